// Whom the store trusts with what it reads and writes: pure functions of a
// file's facts and of what /etc/passwd and /etc/group say of its owner.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

// What /etc/passwd and /etc/group say of one user.
struct Account {
  uid_t uid = 0;
  bool known = false;         // has an entry in /etc/passwd
  gid_t gid = 0;              // the group of its first entry
  bool privateGroup = false;  // gid is known, and nobody else has it or is listed in it
  std::vector<gid_t> groups;  // gid, then every group that lists the first entry's name
};

// Reads passwd and group as the C library reads them into one account per
// uid asked for. A file that cannot be read (null) leaves every group
// unknown: a group is private only where the files show it to be. False
// when either file was not read to its end (unreadable, a line too long,
// an entry from elsewhere): the groups found may then be fewer than the
// C library would give.
bool ReadAccounts(std::FILE* passwd, std::FILE* group, std::vector<Account>& accounts);

// The tags of an ACL's entries that name who else may read or write, as
// the kernel stores them, and their permission bits.
constexpr unsigned ACL_USER = 2, ACL_GROUP_OBJ = 4, ACL_GROUP = 8;
constexpr unsigned ACL_READ = 4, ACL_WRITE = 2;

// An entry of an access ACL that lets someone else read or write.
struct AclEntry {
  unsigned tag = 0;   // ACL_USER, ACL_GROUP_OBJ or ACL_GROUP
  unsigned id = 0;    // the user or group, for ACL_USER and ACL_GROUP
  unsigned perm = 0;  // ACL_READ, ACL_WRITE or both
};

// Reads those entries from the bytes of a system.posix_acl_access
// attribute; false when the bytes are not an ACL this reader knows.
bool ParseAcl(const unsigned char* bytes, std::size_t size, std::vector<AclEntry>& entries);

// What a step on the way to the profile is, as fstat, statx and the ACL show.
struct StepFacts {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  nlink_t links = 1;
  bool mountRoot = false;  // the file is mounted on its name
  bool hasAcl = false;     // an access ACL, whose entries follow
  bool aclUnread = false;  // it may have one, which could not be read
  std::vector<AclEntry> entries;
};

enum class Step {
  LINK,     // a symbolic link on the way
  FOLDER,   // a folder on the way
  HOLDER,   // the folder that holds the profile
  PROFILE,  // the file itself
  SIDE,     // a file SQLite keeps beside it: -wal, -shm, -journal
};

// Whether a rule about the step needs its owner's account: only group
// write (to any step) or group read (of a file), by the mode or the ACL,
// does.
bool NeedsAccount(Step step, const StepFacts& facts);

// Why the step named what may not be on the way to the profile of user
// (uid), or empty when it may. owner is the account of facts.uid, or null
// when NeedsAccount said it is not needed.
std::string Refusal(Step step, const std::string& what, const StepFacts& facts, uid_t user,
                    const Account* owner);
