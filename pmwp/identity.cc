#include "pmwp/identity.h"

#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "pmwp/escape.h"

namespace {

// setfsuid and setfsgid say only which id they replaced: asked with one
// that cannot be set, each tells the one in force and changes nothing.
uid_t FsUid() {
  return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
}

gid_t FsGid() {
  return static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1)));
}

// The groups of this thread alone, as setfsuid and setfsgid change its ids
// alone (the C library's setgroups would change every thread's).
bool SetGroups(const std::vector<gid_t>& groups) {
  return syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}

// Whether the thread's groups, read into room, are exactly groups (sorted).
bool HasGroups(const std::vector<gid_t>& groups, std::vector<gid_t>& room) {
  int n = getgroups(static_cast<int>(room.size()), room.data());
  if (n < 0 || static_cast<std::size_t>(n) != groups.size()) return false;
  std::sort(room.begin(), room.begin() + n);
  return std::equal(groups.begin(), groups.end(), room.begin());
}

// Makes the thread its own again and reads it back; false when it is not.
// Groups that were never changed (setgroups refused) are left alone: a
// process that may not set them could not set them back either. Allocates
// nothing.
bool GoBack(const std::vector<gid_t>& own, std::vector<gid_t>& room) {
  // The file-system uid first: root's rights are what setgroups needs.
  setfsuid(geteuid());
  setfsgid(getegid());
  bool back = HasGroups(own, room) || SetGroups(own);
  return back && FsUid() == geteuid() && FsGid() == getegid() && HasGroups(own, room);
}

// setfsuid and setfsgid set no errno: what failed is said by what was
// read back.
[[noreturn]] void Lost(std::string_view path) {
  WriteErrorLine(STDERR_FILENO, path,
                 "cannot act as the process's own user again (the kernel kept another's ids or"
                 " groups); stopped: whether this call was carried out is unknown");
  _exit(IDENTITY_LOST);
}

// Whether a scope lives on this thread.
thread_local bool acting = false;

}  // namespace

ActingAs::ActingAs(const Identity& identity, const std::string& name) : who(identity), path(name) {
  if (acting) {
    nested = true;
    ok = false;
    reason = "cannot act as a user within another's scope";
    return;
  }
  acting = true;
  if (!identity.user) return;
  // Room for every list read back is taken now: going back allocates
  // nothing, so it cannot fail for want of memory.
  std::vector<gid_t> wanted;
  try {
    int n = getgroups(0, nullptr);
    own.resize(static_cast<std::size_t>(std::max(n, 0)));
    if (n < 0 || getgroups(n, own.data()) != n) {
      ok = false;
      reason = "cannot read the process's groups: ";
      reason += std::strerror(errno);
      return;
    }
    std::sort(own.begin(), own.end());
    wanted = identity.groups;
    std::sort(wanted.begin(), wanted.end());
    readBack.resize(std::max(own.size(), wanted.size()) + 1);
  } catch (const std::bad_alloc&) {
    ok = false;
    reason.clear();  // says "out of memory"
    return;
  }
  switched = true;
  bool set = SetGroups(identity.groups);
  int error = set ? EPERM : errno;
  if (set) {
    setfsgid(identity.gid);
    setfsuid(identity.uid);
    set = FsGid() == identity.gid && FsUid() == identity.uid && HasGroups(wanted, readBack);
  }
  if (set) return;
  if (!GoBack(own, readBack)) Lost(path);
  switched = false;
  ok = false;
  char why[96];
  static_cast<void>(std::snprintf(why, sizeof why, "cannot act as uid %u: %s",
                                  static_cast<unsigned>(identity.uid), std::strerror(error)));
  try {
    reason = why;
  } catch (const std::bad_alloc&) {
  }
}

ActingAs::~ActingAs() {
  if (switched && !GoBack(own, readBack)) Lost(path);
  if (!nested) acting = false;
}
