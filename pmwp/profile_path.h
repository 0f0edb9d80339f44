// Where the profile is, whose it is, and the one walk to it that judges
// every step and makes what is missing. No SQLite connection is needed,
// and nothing here changes whose rights are in force.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "pmwp/identity.h"

// The name of a desktop that lasts only as long as the process.
constexpr const char* MEMORY_PROFILE = ":memory:";

// Finds the profile's name in the environment (MEMORY_PROFILE for a desktop
// in memory). Sets makeable to how many folders, counted in parts at the
// end of the name as it stands, the store may make (none for a name the
// user gave). False, with the reason, when there is none.
bool LocateProfile(std::string& path, int& makeable, std::string& reason);

enum class Walked {
  DONE,     // every step judged; the file found or made
  REFUSED,  // the reason says why; nothing was made
  OWNER,    // a root process acting as itself met a user's step
};

// Walks path once, from "/", judging each step for the user the thread
// acts as (as: whom the caller made it act as), and makes what is missing:
// the last makeable folders of the name as given (never one a link names)
// with mode 0700, and the file with mode 0600. Sets name to the file's name
// with no link in it, for SQLite to open. A root process acting as itself
// stops at the first step owned by a user and returns OWNER, with owner set
// to that user, groups included, as /etc/passwd and /etc/group give them:
// the caller walks again acting as them. What a refused walk made is
// removed again. Unless make, nothing is made: a missing file fails as a
// missing folder does.
Walked PrepareProfile(const std::string& path, int makeable, const Identity& as, Identity& owner,
                      std::string& name, std::string& reason, bool make = true);
