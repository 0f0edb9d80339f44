#include "pmwp/step_facts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>

bool ReadStepFacts(int fd, StepFacts& facts) {
  constexpr unsigned NEEDED = STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_NLINK;
  struct statx st {};
  if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, NEEDED, &st) != 0) return false;
  if ((st.stx_mask & NEEDED) != NEEDED) {
    errno = ENODATA;
    return false;
  }
  facts = {};
  facts.mode = st.stx_mode;
  facts.uid = st.stx_uid;
  facts.gid = st.stx_gid;
  facts.links = st.stx_nlink;
  facts.mountRoot = (st.stx_attributes_mask & st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  mode_t group = S_ISDIR(facts.mode) ? S_IWGRP : S_IRGRP | S_IWGRP;
  if ((facts.mode & group) == 0 || S_ISLNK(facts.mode)) return true;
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
  facts.aclUnread = !ParseAcl(acl, static_cast<std::size_t>(n), facts.entries);
  return true;
}
