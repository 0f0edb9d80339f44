#include "pmwp/profile_path.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <sqlite3.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pmwp/trust.h"

namespace {

// As the kernel gives up on a name that follows more links.
constexpr int MOST_LINKS = 40;

// Every step is opened as a place, not a file: closing such a descriptor
// releases no lock that a connection of this process holds on the file
// (POSIX drops them all at the close of any other descriptor of it).
constexpr int STEP = O_PATH | O_NOFOLLOW | O_CLOEXEC;

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool Failed(std::string& reason, const std::string& why) {
  reason = why;
  return false;
}

bool FailedSystem(std::string& reason, const std::string& what = "") {
  return Failed(reason, what + std::strerror(errno));
}

// SQLite's names are at most mxPathname bytes, with room for the
// "-journal" it adds.
std::size_t MostBytes() {
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  return vfs == nullptr ? 0 : static_cast<std::size_t>(vfs->mxPathname) - std::strlen("-journal");
}

bool TooLong(std::size_t bytes, std::string& reason) {
  std::size_t most = MostBytes();
  if (bytes <= most) return false;
  Failed(reason, "path too long: " + std::to_string(bytes) + " bytes once made absolute, at most " +
                     std::to_string(most));
  return true;
}

// What fd is: one look through statx, and the access ACL only when the
// group bits could let someone else write.
bool Look(int fd, StepFacts& facts) {
  struct statx st {};
  if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &st) != 0) return false;
  facts = {};
  facts.mode = st.stx_mode;
  facts.uid = st.stx_uid;
  facts.gid = st.stx_gid;
  facts.links = st.stx_nlink;
  facts.mountRoot = (st.stx_attributes_mask & st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  if ((facts.mode & S_IWGRP) == 0 || S_ISLNK(facts.mode)) return true;
  // A descriptor of a place has no attributes of its own to read; its name
  // in /proc leads to the file itself. Any failure but "no ACL" is a doubt.
  char self[32];
  static_cast<void>(std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd));
  unsigned char acl[4 + 8 * 64];
  ssize_t n = getxattr(self, "system.posix_acl_access", acl, sizeof acl);
  if (n < 0) {
    facts.aclUnread = errno != ENODATA && errno != EOPNOTSUPP;
    return true;
  }
  facts.hasAcl = true;
  facts.aclUnread = !ParseAcl(acl, static_cast<std::size_t>(n), facts.writers);
  return true;
}

// The state of one walk from "/": the folder reached, and what is known.
struct Walk {
  Identity& as;
  std::string& reason;
  std::size_t makeable = 0;       // bytes at the end of the name whose folders may be made
  int folder = -1;                // a place descriptor of the folder reached
  std::string resolved;           // its name, with no link in it ("" for "/")
  StepFacts facts;                // its facts
  std::vector<Account> accounts;  // of the user and of root, once read
  bool make = true;               // whether a missing file is made
};

enum Outcome { DONE, FAILED, AGAIN };

Outcome Stop(Walk& walk, const std::string& why) {
  walk.reason = why;
  return FAILED;
}

uid_t User(const Walk& walk) {
  return walk.as.user ? walk.as.uid : geteuid();
}

// Reads the accounts of user and of root from /etc, as whoever the walk
// acts as.
void ReadAccountsOf(Walk& walk, uid_t user) {
  walk.accounts.assign(user == 0 ? 1 : 2, Account{});
  walk.accounts[0].uid = user;
  std::FILE* passwd = std::fopen("/etc/passwd", "re");
  std::FILE* group = std::fopen("/etc/group", "re");
  ReadAccounts(passwd, group, walk.accounts);
  for (std::FILE* file : {passwd, group}) {
    if (file != nullptr) static_cast<void>(std::fclose(file));  // read only
  }
}

bool Judge(Walk& walk, Step step, const std::string& what, const StepFacts& facts) {
  const Account* owner = nullptr;
  if (NeedsAccount(step, facts)) {
    if (walk.accounts.empty() || walk.accounts[0].uid != User(walk)) {
      ReadAccountsOf(walk, User(walk));
    }
    for (const Account& account : walk.accounts) {
      if (account.uid == facts.uid) owner = &account;
    }
  }
  std::string why = Refusal(step, what, facts, User(walk), owner);
  return why.empty() || Failed(walk.reason, why);
}

// Opens name in folder as a place and looks at it. Returns the descriptor,
// or -1 with errno set.
int LookAt(int folder, const std::string& name, StepFacts& facts) {
  int fd = openat(folder, name.c_str(), STEP);
  if (fd < 0 || Look(fd, facts)) return fd;
  int error = errno;
  close(fd);
  errno = error;
  return -1;
}

// Makes fd, named path, the folder reached, once it is judged.
bool Enter(Walk& walk, int fd, const std::string& path, const StepFacts* known = nullptr) {
  if (fd < 0) return FailedSystem(walk.reason);
  if (walk.folder >= 0) close(walk.folder);
  walk.folder = fd;
  walk.resolved = path;
  if (known != nullptr) {
    walk.facts = *known;
  } else if (!Look(fd, walk.facts)) {
    return FailedSystem(walk.reason);
  }
  return !TooLong(path.size(), walk.reason) &&
         Judge(walk, Step::FOLDER, "the folder " + (path.empty() ? "/" : path), walk.facts);
}

// Makes the folder part in the folder reached, private to the user
// whatever the umask, unless the name (rest bytes more) could not fit.
// Returns its place descriptor, or -1.
int MakeFolder(Walk& walk, const std::string& part, std::size_t rest) {
  if (TooLong(walk.resolved.size() + 1 + part.size() + rest, walk.reason)) return -1;
  bool made = mkdirat(walk.folder, part.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) return -1;
  // By name: the folder it is in was judged, so only the user or root
  // can have put anything else there meanwhile.
  if (made && fchmodat(walk.folder, part.c_str(), 0700, 0) != 0) {
    int error = errno;
    unlinkat(walk.folder, part.c_str(), AT_REMOVEDIR);
    errno = error;
    return -1;
  }
  return openat(walk.folder, part.c_str(), STEP);
}

// A root process that meets a user's step acts as that user from then on.
bool BecomeOwner(Walk& walk, uid_t uid) {
  ReadAccountsOf(walk, uid);
  const Account& owner = walk.accounts[0];
  if (!owner.known) {
    return Failed(walk.reason, "uid " + std::to_string(uid) + " has no entry in /etc/passwd");
  }
  walk.as = {true, uid, owner.gid, owner.groups};
  return ActAs(walk.as, walk.reason);
}

// The file part of the folder reached: the folder and the files beside it
// judged, then the file (found, or made if it is missing).
bool Finish(Walk& walk, const std::string& part, const StepFacts* found, std::string& name) {
  name = walk.resolved + "/" + part;
  if (TooLong(name.size(), walk.reason) ||
      !Judge(walk, Step::HOLDER, "the folder " + (walk.resolved.empty() ? "/" : walk.resolved),
             walk.facts)) {
    return false;
  }
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    StepFacts side;
    int fd = LookAt(walk.folder, part + suffix, side);
    if (fd < 0 && errno == ENOENT) continue;
    if (fd < 0) return FailedSystem(walk.reason, name + suffix + ": ");
    close(fd);
    if (!Judge(walk, Step::SIDE, name + suffix, side)) return false;
  }
  StepFacts file;
  if (found == nullptr && !walk.make) {
    errno = ENOENT;
    return FailedSystem(walk.reason);
  }
  if (found == nullptr) {
    constexpr int MAKE = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd = openat(walk.folder, part.c_str(), MAKE, 0600);
    if (fd >= 0) {
      // A file just made: no connection of this process can hold a lock
      // on it, so its descriptor may be closed.
      bool ok = fchmod(fd, 0600) == 0 || FailedSystem(walk.reason);
      if (!ok) unlinkat(walk.folder, part.c_str(), 0);
      close(fd);
      return ok;
    }
    // Made meanwhile, by another of the user's processes, it is judged.
    if (errno != EEXIST || (fd = LookAt(walk.folder, part, file)) < 0) {
      return FailedSystem(walk.reason);
    }
    close(fd);
    found = &file;
  }
  return Judge(walk, Step::PROFILE, "the file", *found);
}

Outcome Run(Walk& walk, const std::string& absolute, std::string& name) {
  constexpr int FOLDER = O_PATH | O_DIRECTORY | O_CLOEXEC;
  if (!Enter(walk, open("/", FOLDER), "")) return FAILED;
  std::string pending = absolute;
  std::size_t at = 0;
  for (int links = 0;;) {
    std::size_t start = pending.find_first_not_of('/', at);
    if (start == std::string::npos) return Stop(walk, std::strerror(EISDIR));
    at = std::min(pending.find('/', start), pending.size());
    std::string part = pending.substr(start, at - start);
    bool last = pending.find_first_not_of('/', at) == std::string::npos;
    if (part == ".") continue;
    if (part == "..") {
      std::string parent =
          walk.resolved.substr(0, walk.resolved.empty() ? 0 : walk.resolved.rfind('/'));
      if (!Enter(walk, openat(walk.folder, "..", FOLDER), parent)) return FAILED;
      continue;
    }
    StepFacts found;
    int next = LookAt(walk.folder, part, found);
    if (next < 0 && errno == ENOENT) {
      if (last) return Finish(walk, part, nullptr, name) ? DONE : FAILED;
      if (pending.size() - start <= walk.makeable) {
        next = MakeFolder(walk, part, pending.size() - at);
        if (next >= 0 && !Look(next, found)) {
          close(next);
          next = -1;
        }
      }
    }
    if (next < 0) return walk.reason.empty() ? Stop(walk, std::strerror(errno)) : FAILED;
    if (!walk.as.user && geteuid() == 0 && found.uid != 0) {
      close(next);
      return BecomeOwner(walk, found.uid) ? AGAIN : FAILED;
    }
    std::string path = walk.resolved + "/" + part;
    if (S_ISLNK(found.mode)) {
      char target[PATH_MAX];
      ssize_t n = readlinkat(next, "", target, sizeof target);
      int error = errno;
      close(next);
      if (!Judge(walk, Step::LINK, "the link " + path, found)) return FAILED;
      if (n <= 0 || n == sizeof target) return Stop(walk, path + ": " + std::strerror(error));
      if (++links > MOST_LINKS) return Stop(walk, std::strerror(ELOOP));
      pending.replace(0, at, target, static_cast<std::size_t>(n));
      at = 0;
      if (target[0] == '/' && !Enter(walk, open("/", FOLDER), "")) return FAILED;
    } else if (last) {
      close(next);
      return Finish(walk, part, &found, name) ? DONE : FAILED;
    } else if (!S_ISDIR(found.mode)) {
      close(next);
      return Stop(walk, std::strerror(ENOTDIR));
    } else if (!Enter(walk, next, path, &found)) {
      return FAILED;
    }
  }
}

}  // namespace

bool LocateProfile(std::string& path, std::size_t& makeable, std::string& reason) {
  path = Variable("PMWP_PROFILE");
  makeable = 0;
  if (!path.empty()) return true;
  // Only an absolute XDG_DATA_HOME counts; a relative one is ignored.
  std::string base = Variable("XDG_DATA_HOME");
  std::string below = "/pmwp/desktop.db";
  if (base.empty() || base[0] != '/') {
    base = Variable("HOME");
    if (base.empty()) return Failed(reason, "set PMWP_PROFILE or HOME");
    below.insert(0, "/.local/share");
  }
  // The folders below HOME (or XDG_DATA_HOME) may be made; it must exist.
  path = base + below;
  makeable = below.size() - 1;
  return true;
}

namespace {

// The process's own groups, kept while it acts as another.
std::vector<gid_t> ownGroups;
bool acting = false;

}  // namespace

bool ActAs(const Identity& identity, std::string& reason) {
  if (!identity.user) return ActAsOwn() || FailedSystem(reason, "cannot act as root again: ");
  if (!acting) {
    int n = getgroups(0, nullptr);
    ownGroups.resize(static_cast<std::size_t>(std::max(n, 0)));
    if (n < 0 || getgroups(n, ownGroups.data()) != n) {
      return FailedSystem(reason, "cannot read the groups: ");
    }
  }
  acting = true;
  // setfsgid and setfsuid return the id they replaced: asked again with an
  // id that cannot be set, each tells the one in force.
  bool ok = setgroups(identity.groups.size(), identity.groups.data()) == 0;
  int error = ok ? EPERM : errno;
  if (ok) {
    setfsgid(identity.gid);
    setfsuid(identity.uid);
    ok = setfsgid(static_cast<gid_t>(-1)) == static_cast<int>(identity.gid) &&
         setfsuid(static_cast<uid_t>(-1)) == static_cast<int>(identity.uid);
  }
  if (ok) return true;
  ActAsOwn();
  errno = error;
  return FailedSystem(reason, "cannot act as uid " + std::to_string(identity.uid) + ": ");
}

bool ActAsOwn() {
  if (!acting) return true;
  // The file-system uid first, which gives back the rights setgroups needs.
  setfsuid(geteuid());
  setfsgid(getegid());
  acting = setgroups(ownGroups.size(), ownGroups.data()) != 0;
  return !acting;
}

bool PrepareProfile(const std::string& path, std::size_t makeable, Identity& identity,
                    std::string& name, std::string& reason, bool make) {
  identity = {};
  reason.clear();
  if (!ActAs(identity, reason)) return false;
  name = path;
  if (path == MEMORY_PROFILE) return true;
  std::string absolute = path;
  if (!path.starts_with('/')) {
    char here[PATH_MAX];
    if (getcwd(here, sizeof here) == nullptr || here[0] != '/') {
      return FailedSystem(reason, "cannot make the name absolute: ");
    }
    absolute = std::string(here) + "/" + path;
  }
  // Root walks again as the user it met, from the start: what it may
  // reach is then what the kernel lets that user reach.
  Walk walk{identity, reason, make ? makeable : 0, -1, "", {}, {}, make};
  Outcome outcome = Run(walk, absolute, name);
  if (outcome == AGAIN) outcome = Run(walk, absolute, name);
  if (walk.folder >= 0) close(walk.folder);
  return outcome == DONE;
}

bool JudgeBeside(const std::string& name, const Identity& identity, std::string& reason) {
  Identity as = identity;
  Walk walk{as, reason, 0, -1, "", {}, {}};
  for (const char* suffix : {"-wal", "-shm"}) {
    StepFacts side;
    int fd = LookAt(AT_FDCWD, name + suffix, side);
    if (fd < 0 && errno == ENOENT) continue;
    if (fd < 0) return FailedSystem(reason, name + suffix + ": ");
    close(fd);
    if (!Judge(walk, Step::SIDE, name + suffix, side)) return false;
  }
  return true;
}
