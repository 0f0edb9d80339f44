#include "pmwp/profile_path.h"

#include <fcntl.h>
#include <limits.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// Whether someone other than its owner may write into the folder st is;
// a root-owned sticky folder, in which no one can move or replace what is
// another's, is allowed where sticky is.
bool OthersMayWrite(const struct stat& st, bool sticky) {
  if (sticky && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0) return false;
  if ((st.st_mode & S_IWOTH) != 0) return true;
  return (st.st_mode & S_IWGRP) != 0 && !PrivateGroup(st.st_gid, st.st_uid);
}

std::string OwnedBy(const std::string& what, const struct stat& st) {
  return what + " is owned by uid " + std::to_string(st.st_uid);
}

// Checks each folder of an absolute path, as named: links must be trusted,
// folders trusted and not writable by others. The one that holds the file
// may not be sticky. Stops at the first that does not exist.
bool CheckFolders(const std::string& path, bool resolved, std::string& reason) {
  std::string holder = FolderOf(path);
  std::vector<std::string> folders{"/"};
  for (std::size_t slash = holder.find('/', 1); slash != std::string::npos;
       slash = holder.find('/', slash + 1)) {
    folders.push_back(holder.substr(0, slash));
  }
  if (holder != "/") folders.push_back(holder);
  for (const std::string& folder : folders) {
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0) return true;
    if (S_ISLNK(st.st_mode)) {
      if (Stranger(st.st_uid)) return Failed(reason, OwnedBy("the link " + folder, st));
      continue;
    }
    if (Stranger(st.st_uid)) return Failed(reason, OwnedBy("the folder " + folder, st));
    if (OthersMayWrite(st, !resolved || folder != holder)) {
      return Failed(reason, "the folder " + folder + " may be written by others");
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

// Gives what root made in another user's folder to that user, who would
// otherwise be locked out of it.
bool GiveToFolderOwner(int fd, const std::string& path, std::string& reason) {
  if (geteuid() != 0) return true;
  struct stat folder {};
  if (stat(FolderOf(path).c_str(), &folder) != 0) return FailedSystem(reason, "");
  if (folder.st_uid == 0) return true;
  int rc = fd >= 0 ? fchown(fd, folder.st_uid, folder.st_gid)
                   : lchown(path.c_str(), folder.st_uid, folder.st_gid);
  return rc == 0 || FailedSystem(reason, "cannot give " + path + " to its folder's owner: ");
}

// Makes each missing folder of path, up to its last "/", private to the
// user whatever the umask.
bool MakeFolders(const std::string& path, std::string& reason) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string folder = path.substr(0, slash);
    if (mkdir(folder.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return FailedSystem(reason, "cannot make " + folder + ": ");
    }
    if (chmod(folder.c_str(), 0700) != 0)
      return FailedSystem(reason, "cannot make " + folder + ": ");
    if (!GiveToFolderOwner(-1, folder, reason)) return false;
  }
  return true;
}

// Refuses what cannot be a profile: anything but a regular file, which
// SQLite would open with a journal made beside it, a file of several names,
// each of which would get a log and locks of its own, and another user's.
bool CheckFile(const struct stat& st, std::string& reason) {
  if (S_ISDIR(st.st_mode)) return Failed(reason, std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) return Failed(reason, "not a regular file");
  if (st.st_nlink > 1) {
    return Failed(reason, "the file has " + std::to_string(st.st_nlink) +
                              " names (hard links); a profile must have one");
  }
  if (NotMine(st.st_uid)) return Failed(reason, OwnedBy("the file", st));
  return true;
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
bool CheckSideFiles(const std::string& resolved, std::string& reason) {
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    std::string side = resolved + suffix;
    struct stat st {};
    if (lstat(side.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode)) return Failed(reason, side + " is not a regular file");
    if (NotMine(st.st_uid)) return Failed(reason, OwnedBy(side, st));
  }
  return true;
}

// Opens the file, making it private to the user if it is missing (SQLite
// would let others read it), and checks what was opened.
bool OpenFile(const std::string& path, std::string& reason) {
  constexpr int FLAGS = O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  bool made = true;
  int fd = open(path.c_str(), FLAGS | O_CREAT | O_EXCL, 0600);
  if (fd < 0 && errno == EEXIST) {
    made = false;
    fd = open(path.c_str(), FLAGS);
  }
  if (fd < 0) return FailedSystem(reason, "");
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 || FailedSystem(reason, "");
  ok = ok && CheckFile(st, reason) && CheckNotMounted(fd, reason);
  if (ok && made) {
    ok = (fchmod(fd, 0600) == 0 || FailedSystem(reason, "")) && GiveToFolderOwner(fd, path, reason);
  }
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

bool PrepareProfile(const std::string& path, bool makeFolders, std::string& reason) {
  if (path == MEMORY_PROFILE) return true;
  std::string resolved = ResolvedPath(path);
  if (!FitsSqlite(resolved, reason)) return false;
  std::string absolute = Absolute(path);
  if (!CheckFolders(absolute, false, reason) || !CheckFolders(resolved, true, reason)) return false;
  struct stat st {};
  if (lstat(absolute.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && Stranger(st.st_uid)) {
    return Failed(reason, OwnedBy("the link " + absolute, st));
  }
  if (stat(path.c_str(), &st) == 0) {
    if (!CheckFile(st, reason)) return false;
  } else if (errno != ENOENT) {
    return FailedSystem(reason, "");
  }
  if (makeFolders && !MakeFolders(resolved, reason)) return false;
  // Folders just made are checked too: one made in a folder that others
  // may write must not be trusted for having been made by the user.
  return CheckFolders(resolved, true, reason) && CheckSideFiles(resolved, reason) &&
         OpenFile(resolved, reason);
}
