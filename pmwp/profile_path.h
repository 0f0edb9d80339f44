// Where the profile is, whose it is, and the one walk to it that judges
// every step and makes what is missing. No SQLite connection is needed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

// The name of a desktop that lasts only as long as the process.
constexpr const char* MEMORY_PROFILE = ":memory:";

// Finds the profile's name in the environment (MEMORY_PROFILE for a desktop
// in memory). Sets makeable to how many bytes at the end of the name name
// folders the store may make (none for a name the user gave). False, with
// the reason, when there is none.
bool LocateProfile(std::string& path, std::size_t& makeable, std::string& reason);

// Whom the process acts as on the profile's files: itself, or (a root
// process on a user's profile) that user, their groups included.
struct Identity {
  bool user = false;  // another than the process's own
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// Takes identity on for every file-system access of the process (its
// own for a default Identity). False, with the reason, when the system
// refuses, and the process is then its own.
bool ActAs(const Identity& identity, std::string& reason);

// Goes back to the process's own identity. Allocates nothing; false when
// the system refuses.
bool ActAsOwn();

// Walks path once, from "/", judging each step for the user the process
// acts as, and makes what is missing: the folders named in the last
// makeable bytes of path with mode 0700, and the file with mode 0600. A root process that meets a
// step owned by a user acts as that user from then on (identity says who), and walks again from the
// start. Sets name to the file's name with no link in it, for SQLite to open. False, with the
// reason, before anything is made where it would be refused. Unless make, nothing is made: a
// missing file fails as a missing folder does.
bool PrepareProfile(const std::string& path, std::size_t makeable, Identity& identity,
                    std::string& name, std::string& reason, bool make = true);

// Judges the files SQLite made beside the profile name (its log and the
// log's index), for the user identity names, as the walk judges them.
// False, with the reason, when they may not be used.
bool JudgeBeside(const std::string& name, const Identity& identity, std::string& reason);
