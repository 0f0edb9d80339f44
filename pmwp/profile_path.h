// Where the profile is, whose it is, and the one walk to it that judges
// every step and makes what is missing. No SQLite connection is needed,
// and nothing here changes whose rights are in force.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "pmwp/identity.h"

// The name of a desktop that lasts only as long as the process.
constexpr const char* MEMORY_PROFILE = ":memory:";

// Finds the profile's name in the environment (MEMORY_PROFILE for a desktop
// in memory). Sets makeable to how many folders, counted in parts at the
// end of the name as it stands, the store may make (none for a name the
// user gave). False, with the reason, when there is none.
bool LocateProfile(std::string& path, int& makeable, std::string& reason);

// Whether a system call's error says how the way to the profile is kept
// (a fault of its name, folders or file) rather than what the process
// could not do just then (a limit, a read-only or failing disk).
bool ErrorOfTheWay(int error);

enum class Walked {
  DONE,      // every step judged; the file found or made
  REFUSED,   // a rule or the name's way refused a step; the reason says why
  FAILED,    // the walk could not look (a limit of the process, say)
  MET_USER,  // a root process acting as itself met a user's step
};

// Which file a name led to: its device and inode number.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool known = false;
};

// Where a walk ended.
struct Reached {
  std::string name;    // the file's name with no link in it
  std::string draft;   // a new profile's name until its first call commits
  std::string reason;  // why the walk did not reach it
  Identity user;       // the user whose step a root walk met
  FileId made;         // the draft, when this walk made one
  // The folders it made on the way, outermost first.
  std::vector<std::string> folders;
};

// What the walk makes: nothing, or a draft of the file if it is missing
// (NEW: and refuses it if it is there).
enum class Make { NOTHING, MISSING, NEW };

// Walks path once, from "/", judging each step for the user the thread
// acts as (as), and makes what is missing when make: the last makeable
// folders of the name as given (never one a link names) with mode 0700,
// and a draft of the file with mode 0600, beside it, for the caller to
// give its name (NEW: a file already there is refused as EEXIST). A
// root process acting as itself stops at
// the first step owned by a user and returns MET_USER, with reached.user set
// to that user, groups included, as /etc/passwd and /etc/group give them:
// the caller walks again acting as them. What a refused or failed walk
// made is removed again. Unless make, a missing file fails as a missing
// folder does.
Walked WalkToProfile(const ActingAs& as, const std::string& path, int makeable, Make make,
                     Reached& reached);
