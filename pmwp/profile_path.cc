#include "pmwp/profile_path.h"

#include <fcntl.h>
#include <limits.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// As SQLite's own resolution gives up on a loop of links.
constexpr int MOST_LINKS = 100;

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool Failed(std::string& reason, const std::string& why) {
  reason = why;
  return false;
}

bool FailedSystem(std::string& reason, const std::string& what) {
  return Failed(reason, what + std::strerror(errno));
}

// The folder part of an absolute path: "/" for "/x".
std::string FolderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string Absolute(const std::string& path) {
  if (path.starts_with('/')) return path;
  char here[PATH_MAX];
  if (getcwd(here, sizeof here) == nullptr) return path;
  return std::string(here) + "/" + path;
}

// Whether uid names a user other than the one running the store, whom the
// store must not trust with what it reads and writes. Root trusts everyone.
bool Stranger(uid_t uid) {
  uid_t self = geteuid();
  return self != 0 && uid != self && uid != 0;
}

// Whether uid is not the user running the store, for what must be the
// user's own: the file and the files beside it.
bool NotMine(uid_t uid) {
  uid_t self = geteuid();
  return self != 0 && uid != self;
}

// The fields of each line of a colon-separated system file (/etc/passwd,
// /etc/group).
std::vector<std::vector<std::string>> Records(const char* file) {
  std::vector<std::vector<std::string>> records;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields(1);
    for (char c : line) {
      if (c == ':') {
        fields.emplace_back();
      } else {
        fields.back() += c;
      }
    }
    records.push_back(std::move(fields));
  }
  return records;
}

// Whether group gid has no member but user owner: nobody else has it as
// their own group, nor is listed in it (a user-private group, as Debian
// makes them). Read from the files themselves: the static tool has no
// name service.
bool PrivateGroup(gid_t gid, uid_t owner) {
  std::string id = std::to_string(gid);
  std::string name;
  for (const auto& user : Records("/etc/passwd")) {
    if (user.size() < 4) continue;
    if (user[2] == std::to_string(owner)) {
      name = user[0];
    } else if (user[3] == id) {
      return false;
    }
  }
  for (const auto& group : Records("/etc/group")) {
    if (group.size() < 4 || group[2] != id || group[3].empty()) continue;
    std::size_t start = 0;
    for (;;) {
      std::size_t comma = group[3].find(',', start);
      if (group[3].substr(start, comma - start) != name) return false;
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return true;
}

// An access ACL that lets a user other than the owner, or a group that
// is not the owner's alone, write: the mode's group bits show only its mask.
bool AclLetsOthersWrite(const std::string& path, const struct stat& st) {
  if ((st.st_mode & S_IWGRP) == 0) return false;  // the mask forbids every named entry to write
  unsigned char acl[4 + 8 * 64];
  ssize_t n = lgetxattr(path.c_str(), "system.posix_acl_access", acl, sizeof acl);
  if (n < 0) return errno == ERANGE;  // too many entries to read is too many to trust
  // Little-endian numbers of 2 or 4 bytes.
  auto number = [&acl](ssize_t at, int bytes) {
    std::uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
      value = (value << 8U) | std::uint32_t{acl[at + i]};
    return value;
  };
  constexpr std::uint32_t USER = 2, GROUP_OWNER = 4, GROUP = 8, WRITE = 2;
  for (ssize_t at = 4; at + 8 <= n; at += 8) {
    std::uint32_t tag = number(at, 2);
    std::uint32_t id = number(at + 4, 4);
    if ((number(at + 2, 2) & WRITE) == 0) continue;
    if (tag == USER && id != st.st_uid) return true;
    if (tag == GROUP && !PrivateGroup(id, st.st_uid)) return true;
    if (tag == GROUP_OWNER && !PrivateGroup(st.st_gid, st.st_uid)) return true;
  }
  return false;
}

// Whether someone other than its owner may write into the folder st is;
// a root-owned sticky folder, in which no one can move or replace what is
// another's, is allowed where sticky is.
bool OthersMayWrite(const std::string& path, const struct stat& st, bool sticky) {
  if (sticky && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0) return false;
  if ((st.st_mode & S_IWOTH) != 0) return true;
  if (AclLetsOthersWrite(path, st)) return true;
  return (st.st_mode & S_IWGRP) != 0 && !PrivateGroup(st.st_gid, st.st_uid);
}

std::string OwnedBy(const std::string& what, const struct stat& st) {
  return what + " is owned by uid " + std::to_string(st.st_uid);
}

// Root trusts every user, but follows none out of what that user owns:
// once the way passes through a user's folder or link (way is then that
// user), all that comes after must be theirs too, or a link of theirs could
// make root write wherever they chose.
bool CheckWay(const std::string& what, const struct stat& st, uid_t& way, std::string& reason) {
  if (geteuid() != 0) return true;
  if (way == 0 && st.st_uid != 0) way = st.st_uid;
  if (way == 0 || st.st_uid == way) return true;
  return Failed(reason, OwnedBy(what, st) + ", but the way to it by uid " + std::to_string(way));
}

// Checks each folder of an absolute path, and the path itself when it is a
// link: links must be trusted, folders trusted and not writable by others.
// The one that holds the file may not be sticky. Stops at the first that
// does not exist. Sets way as CheckWay does.
bool CheckFolders(const std::string& path, bool resolved, uid_t& way, std::string& reason) {
  std::string holder = FolderOf(path);
  std::vector<std::string> names{"/"};
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    names.push_back(path.substr(0, slash));
  }
  names.push_back(path);
  for (const std::string& name : names) {
    struct stat st {};
    if (lstat(name.c_str(), &st) != 0) return true;
    if (S_ISLNK(st.st_mode)) {
      std::string what = "the link " + name;
      if (Stranger(st.st_uid)) return Failed(reason, OwnedBy(what, st));
      if (!CheckWay(what, st, way, reason)) return false;
      continue;
    }
    if (name == path) break;  // the file, checked on its own
    std::string what = "the folder " + name;
    if (Stranger(st.st_uid)) return Failed(reason, OwnedBy(what, st));
    if (!CheckWay(what, st, way, reason)) return false;
    if (OthersMayWrite(name, st, !resolved || name != holder)) {
      return Failed(reason, what + " may be written by others");
    }
  }
  return true;
}

// SQLite's names are at most mxPathname bytes, including room for the
// "-journal" it adds; a longer one fails every call, so it is refused
// before anything is made for it.
bool FitsSqlite(const std::string& resolved, std::string& reason) {
  std::size_t most =
      static_cast<std::size_t>(sqlite3_vfs_find(nullptr)->mxPathname) - std::strlen("-journal");
  if (resolved.size() <= most) return true;
  return Failed(reason, "path too long: " + std::to_string(resolved.size()) +
                            " bytes once made absolute, at most " + std::to_string(most));
}

// Opens the folder at an absolute path with no link in it, one folder at a
// time and following no link, so that nothing swapped in meanwhile leads
// elsewhere. When make is set, missing folders are made, private to the
// user whatever the umask, and, when root makes them in another user's
// folder, given to that user. Returns the folder's descriptor, or -1.
int OpenFolder(const std::string& folder, bool make, std::string& reason) {
  constexpr int FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = open("/", FLAGS);
  if (fd < 0) {
    FailedSystem(reason, "/: ");
    return -1;
  }
  for (std::size_t start = 1; start < folder.size();) {
    std::size_t slash = std::min(folder.find('/', start), folder.size());
    std::string name = folder.substr(0, slash);
    std::string part = folder.substr(start, slash - start);
    start = slash + 1;
    bool made = make && mkdirat(fd, part.c_str(), 0700) == 0;
    if (make && !made && errno != EEXIST) {
      FailedSystem(reason, "cannot make " + name + ": ");
      close(fd);
      return -1;
    }
    int next = openat(fd, part.c_str(), FLAGS);
    struct stat parent {};
    struct stat st {};
    bool ok = next >= 0 || FailedSystem(reason, "");
    if (ok && made) {
      // What was made must still be there, and is then made the user's.
      ok = (fstat(fd, &parent) == 0 && fstat(next, &st) == 0 && st.st_uid == geteuid()) ||
           Failed(reason, "cannot make " + name + ": replaced while being made");
      ok = ok && (fchmod(next, 0700) == 0 || FailedSystem(reason, "cannot make " + name + ": "));
      ok = ok && (geteuid() != 0 || parent.st_uid == 0 ||
                  fchown(next, parent.st_uid, parent.st_gid) == 0 ||
                  FailedSystem(reason, "cannot give " + name + " to its folder's owner: "));
    }
    close(fd);
    if (!ok) {
      if (next >= 0) close(next);
      return -1;
    }
    fd = next;
  }
  return fd;
}

// Refuses what cannot be a profile: anything but a regular file, which
// SQLite would open with a journal made beside it, a file of several names,
// each of which would get a log and locks of its own, and another user's.
bool CheckFile(const struct stat& st, uid_t way, std::string& reason) {
  if (S_ISDIR(st.st_mode)) return Failed(reason, std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) return Failed(reason, "not a regular file");
  if (st.st_nlink > 1) {
    return Failed(reason, "the file has " + std::to_string(st.st_nlink) +
                              " names (hard links); a profile must have one");
  }
  if (NotMine(st.st_uid)) return Failed(reason, OwnedBy("the file", st));
  return CheckWay("the file", st, way, reason);
}

// A file mounted on its name (a bind mount) is a second name that no link
// count shows, and SQLite would keep a log beside each.
bool CheckNotMounted(int fd, std::string& reason) {
  struct statx stx {};
  if (statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &stx) != 0) return true;
  if ((stx.stx_attributes_mask & stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) == 0) return true;
  return Failed(reason, "the file is mounted on its name (a second name); a profile must have one");
}

// The log, its index and the journal that SQLite keeps beside the file
// must be the user's too: another's would see or feed every change.
bool CheckSideFiles(const std::string& resolved, uid_t way, std::string& reason) {
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    std::string side = resolved + suffix;
    struct stat st {};
    if (lstat(side.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode)) return Failed(reason, side + " is not a regular file");
    if (NotMine(st.st_uid)) return Failed(reason, OwnedBy(side, st));
    if (!CheckWay(side, st, way, reason)) return false;
  }
  return true;
}

// Opens the file in its folder, making it private to the user if it is
// missing (SQLite would let others read it; root gives it to the folder's
// owner), checks what was opened, and notes which file it is.
bool OpenFile(int folder, const std::string& resolved, uid_t way, ProfileIdentity& identity,
              std::string& reason) {
  constexpr int FLAGS = O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
  std::string name = resolved.substr(resolved.rfind('/') + 1);
  bool made = true;
  int fd = openat(folder, name.c_str(), FLAGS | O_CREAT | O_EXCL, 0600);
  if (fd < 0 && errno == EEXIST) {
    made = false;
    fd = openat(folder, name.c_str(), FLAGS);
  }
  if (fd < 0) return FailedSystem(reason, "");
  struct stat st {};
  struct stat holder {};
  bool ok = (fstat(fd, &st) == 0 && fstat(folder, &holder) == 0) || FailedSystem(reason, "");
  if (ok && made) {
    ok = (fchmod(fd, 0600) == 0 || FailedSystem(reason, "")) &&
         (geteuid() != 0 || holder.st_uid == 0 || fchown(fd, holder.st_uid, holder.st_gid) == 0 ||
          FailedSystem(reason, "cannot give the file to its folder's owner: ")) &&
         (fstat(fd, &st) == 0 || FailedSystem(reason, ""));
  }
  ok = ok && CheckFile(st, way, reason) && CheckNotMounted(fd, reason);
  identity = {st.st_dev, st.st_ino};
  close(fd);
  return ok;
}

}  // namespace

bool LocateProfile(std::string& path, bool& isDefault, std::string& reason) {
  path = Variable("PMWP_PROFILE");
  isDefault = false;
  if (!path.empty()) return true;
  // Only an absolute XDG_DATA_HOME counts; a relative one is ignored.
  std::string data = Variable("XDG_DATA_HOME");
  if (data.empty() || data[0] != '/') {
    std::string home = Variable("HOME");
    if (home.empty()) return Failed(reason, "set PMWP_PROFILE or HOME");
    data = home + "/.local/share";
  }
  path = data + "/pmwp/desktop.db";
  isDefault = true;
  return true;
}

std::string ResolvedPath(const std::string& path) {
  std::string absolute = Absolute(path);
  // The parts still to walk, last first.
  std::vector<std::string> parts;
  auto push = [&parts](const std::string& text) {
    std::vector<std::string> more;
    for (std::size_t start = 0; start <= text.size();) {
      std::size_t slash = text.find('/', start);
      if (slash == std::string::npos) slash = text.size();
      if (slash > start) more.push_back(text.substr(start, slash - start));
      start = slash + 1;
    }
    parts.insert(parts.end(), more.rbegin(), more.rend());
  };
  push(absolute);
  std::string done;
  for (int links = 0; !parts.empty();) {
    std::string part = std::move(parts.back());
    parts.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      done.resize(done.empty() ? 0 : done.rfind('/'));
      continue;
    }
    std::string next = done;
    next.append("/").append(part);
    struct stat st {};
    if (lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && links < MOST_LINKS) {
      std::string target(PATH_MAX, '\0');
      ssize_t n = readlink(next.c_str(), target.data(), target.size());
      if (n > 0) {
        ++links;
        target.resize(static_cast<std::size_t>(n));
        if (target.starts_with('/')) done.clear();
        push(target);
        continue;
      }
    }
    done = std::move(next);
  }
  return done.empty() ? "/" : done;
}

bool PrepareProfile(const std::string& path, bool makeFolders, ProfileIdentity& identity,
                    std::string& reason) {
  if (path == MEMORY_PROFILE) return true;
  std::string resolved = ResolvedPath(path);
  if (!FitsSqlite(resolved, reason)) return false;
  // The way as named, then as resolved: whose it is when root follows it.
  // A user's way as named must lead root to that user's folder.
  uid_t named = 0;
  uid_t way = 0;
  if (!CheckFolders(Absolute(path), false, named, reason) ||
      !CheckFolders(resolved, true, way, reason)) {
    return false;
  }
  struct stat st {};
  if (named != 0 && stat(FolderOf(resolved).c_str(), &st) == 0 &&
      !CheckWay("the folder " + FolderOf(resolved), st, named, reason)) {
    return false;
  }
  if (named != 0) way = named;
  if (stat(resolved.c_str(), &st) == 0) {
    if (!CheckFile(st, way, reason)) return false;
  } else if (errno != ENOENT) {
    return FailedSystem(reason, "");
  }
  int folder = OpenFolder(FolderOf(resolved), makeFolders, reason);
  if (folder < 0) return false;
  // Folders just made are checked too: one made in a folder that others
  // may write must not be trusted for having been made by the user.
  uid_t again = 0;
  bool ok = CheckFolders(resolved, true, again, reason) && CheckSideFiles(resolved, way, reason) &&
            OpenFile(folder, resolved, way, identity, reason);
  close(folder);
  return ok;
}
