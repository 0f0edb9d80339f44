// Whose the store's files are, tried as other users and as root: what
// SQLite makes beside a profile is its user's alone from its first moment,
// and root acts for a user with all of that user's groups or not at all.
// Each case runs the library in a child process, as the user it stands
// for, with /etc/passwd and /etc/group of the test's own in a mount
// namespace of the child's.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "pmwp/store.h"
#include "testing/memory_file.h"
#include "testing/profile.h"
#include "testing/rights.h"
#include "workplace/pmwp.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t OTHER = 12345;
constexpr gid_t MINE = 54321;  // nobody's own group, in the test's /etc
constexpr gid_t PROJ = 54322;  // a group nobody shares with OTHER

std::function<void(const char*)> onStep;

class Private : public testing::Test {
 protected:
  void SetUp() override {
    const struct passwd* user = getpwnam("nobody");
    if (geteuid() != 0 || user == nullptr) GTEST_SKIP() << "needs root and the user nobody";
    nobody = user->pw_uid;
    chmod(scratch.c_str(), 0755);
    Etc("", "");
    StoreClose();
    // Every case needs the test's /etc, which a child cannot be given where
    // it may not mount, or where / is no mount point (under chroot).
    if (In(0, 0, {}, [] { return true; }) == 97) {
      GTEST_SKIP() << "cannot bind-mount /etc files in a mount namespace here";
    }
    StoreStepHook = [](const char* step) {
      if (onStep) onStep(step);
    };
  }
  void TearDown() override {
    StoreStepHook = nullptr;
    onStep = nullptr;
    fs::remove_all(scratch);
  }
  // The test's /etc files: nobody in a group of their own and in PROJ,
  // with what more is given after each.
  void Etc(const std::string& morePasswd, const std::string& moreGroup) {
    std::ofstream(passwd) << "root:x:0:0::/root:/bin/sh\nnobody:x:" << nobody << ":" << MINE
                          << "::/:/bin/sh\nother:x:" << OTHER << ":" << OTHER << "::/:/bin/sh\n"
                          << morePasswd;
    std::ofstream(group) << "root:x:0:\n"
                         << moreGroup << "mine:x:" << MINE << ":nobody\nproj:x:" << PROJ
                         << ":nobody,other\n";
    chmod(passwd.c_str(), 0644);
    chmod(group.c_str(), 0644);
  }
  // Starts body in a child with the test's /etc, as uid (with gid and
  // groups) unless it is root; body's standard error goes to errors.
  pid_t Start(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
              const std::function<bool()>& body) {
    err = MemoryFile("");
    pid_t pid = fork();
    if (pid == 0) {
      dup2(err, STDERR_FILENO);
      bool ready = unshare(CLONE_NEWNS) == 0 &&
                   mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                   mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0 &&
                   mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) == 0;
      if (!ready) _exit(97);
      if (uid != 0 &&
          (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) {
        _exit(98);
      }
      bool done = body();
      StoreClose();
      _exit(done ? 0 : 1);
    }
    return pid;
  }
  // Waits for the child; returns its exit status (0 when body said so).
  int Finish(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    errors = Contents(err);
    close(err);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  int In(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
         const std::function<bool()>& body) {
    return Finish(Start(uid, gid, groups, body));
  }
  // A folder of nobody's alone, empty.
  fs::path NobodysFolder() {
    fs::path folder = scratch / "n";
    fs::create_directory(folder);
    EXPECT_EQ(chown(folder.c_str(), nobody, MINE), 0);
    EXPECT_EQ(chmod(folder.c_str(), 0700), 0);
    return folder;
  }
  pid_t StartAsNobody(const std::function<bool()>& body) {
    return Start(nobody, MINE, {MINE, PROJ}, body);
  }
  int AsNobody(const std::function<bool()>& body) {
    return Finish(StartAsNobody(body));
  }
  // errno of OTHER's opening path to read, a member of PROJ; 0 if it opened.
  int OthersOpen(const fs::path& path) {
    return In(OTHER, OTHER, {OTHER, PROJ}, [&] {
      int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
      _exit(fd >= 0 ? 0 : errno);
      return false;
    });
  }
  fs::path scratch = ScratchFolder();
  fs::path passwd = scratch / "passwd", group = scratch / "group";
  uid_t nobody = 0;
  std::string errors;
  int err = -1;
};

void SetDefaultAcl(const fs::path& folder, uid_t user) {
  // Owner rwx, user rw, owning group none, mask rwx, others none.
  std::string acl =
      AclBytes({{1, 7, ~0U}, {2, 6, user}, {4, 0, ~0U}, {0x10, 7, ~0U}, {0x20, 0, ~0U}});
  if (setxattr(folder.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0) {
    GTEST_SKIP() << "no ACLs on this file system";
  }
}

TEST_F(Private, WhatSqliteMakesBesideAProfileIsTheUsersAlone) {
  // An empty file nobody made for the profile, in a set-group-ID folder of
  // PROJ, or a folder whose default ACL lets OTHER read and write: the
  // first call lays it out and switches it to the log, and at the next
  // SQLite makes the log and its index there.
  // While they are in use, OTHER (of PROJ) can open neither. Then the log,
  // left with a call in it, is made readable to PROJ: the next call is
  // refused, and neither the profile nor the log changes.
  struct Case {
    const char* name;
    mode_t folderMode;
    bool acl;
    mode_t fileMode;
  };
  const Case cases[] = {
      {"set-group-ID folder, profile 0660", 02750, false, 0660},
      {"set-group-ID folder, profile 0600", 02750, false, 0600},
      {"default ACL, profile 0660", 0711, true, 0660},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path folder = scratch / std::to_string(&c - cases);
    fs::create_directory(folder);
    ASSERT_EQ(chown(folder.c_str(), nobody, PROJ), 0);
    ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
    fs::path profile = folder / "desktop.db";
    std::ofstream(profile).close();
    ASSERT_EQ(chown(profile.c_str(), nobody, MINE), 0);
    ASSERT_EQ(chmod(profile.c_str(), c.fileMode), 0);
    // Given to the folder once the profile was there: only what is made
    // after has it.
    if (c.acl) SetDefaultAcl(folder, OTHER);
    setenv("PMWP_PROFILE", profile.c_str(), 1);

    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t pid = StartAsNobody([&] {
      char byte = 0;
      bool kept = WinRegisterObjectClass("Kept", "MYDLL") == 1 &&
                  WinRegisterObjectClass("KeptToo", "MYDLL") == 1;
      bool late = write(ready[1], "r", 1) == 1 && read(go[0], &byte, 1) == 1 &&
                  WinRegisterObjectClass("Late", "MYDLL") == 1;
      // Dies with its connection open, as a killed dialogue would.
      _exit(kept && late ? 0 : 1);
      return false;
    });
    // So that a child gone before it is ready is seen, not waited for.
    close(ready[1]);
    int held = err;
    char byte = 0;
    EXPECT_EQ(read(ready[0], &byte, 1), 1);
    for (const char* suffix : {"-wal", "-shm"}) {
      fs::path side = profile.string() + suffix;
      struct stat st {};
      EXPECT_EQ(stat(side.c_str(), &st), 0) << suffix;
      EXPECT_EQ(st.st_uid, nobody) << suffix;
      EXPECT_EQ(st.st_mode & 077, 0u) << suffix << " " << std::oct << st.st_mode;
      EXPECT_EQ(OthersOpen(side), EACCES) << suffix;
    }
    EXPECT_EQ(write(go[1], "g", 1), 1);
    err = held;
    EXPECT_EQ(Finish(pid), 0) << errors;
    for (int fd : {ready[0], go[0], go[1]})
      close(fd);

    fs::path log = profile.string() + "-wal";
    ASSERT_GT(fs::file_size(log), 0u);
    ASSERT_EQ(chown(log.c_str(), nobody, PROJ), 0);
    ASSERT_EQ(chmod(log.c_str(), 0640), 0);
    std::string bytes = Bytes(profile), logBytes = Bytes(log);
    EXPECT_EQ(AsNobody([] { return WinRegisterObjectClass("Other", "MYDLL") == 0; }), 0);
    EXPECT_EQ(errors, "pmwp: " + profile.string() + ": " + log.string() +
                          " may be read by others (chmod 600 makes it private)\n");
    EXPECT_EQ(Bytes(profile), bytes);
    EXPECT_EQ(Bytes(log), logBytes);
  }
}

TEST_F(Private, RootActsWithAllTheUsersGroupsOrNotAtAll) {
  // Root with a profile in nobody's folder acts as nobody, with nobody's
  // groups, for the call, and is itself again after it. Where /etc/passwd
  // or /etc/group cannot be read to its end, some of nobody's groups may be
  // missing: root refuses, and makes nothing.
  const fs::path folder = NobodysFolder(), profile = folder / "desktop.db";
  setenv("PMWP_PROFILE", profile.c_str(), 1);
  int seen = MemoryFile("");
  int status = In(0, 0, {}, [&] {
    std::string during;
    onStep = [&](const char* step) {
      if (std::strcmp(step, "walked") == 0) during = Rights();
    };
    bool registered = WinRegisterObjectClass("Mine", "MYDLL") == 1;
    std::string text = during + "\n" + Rights() + "\n";
    return registered && write(seen, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  });
  ASSERT_EQ(status, 0) << errors;
  EXPECT_EQ(errors, "");
  EXPECT_EQ(Contents(seen), "uid " + std::to_string(nobody) + " gid " + std::to_string(MINE) +
                                " groups " + std::to_string(MINE) + " " + std::to_string(PROJ) +
                                "\n" + Rights() + "\n");
  close(seen);
  EXPECT_TRUE(fs::exists(profile));
  fs::remove(profile);

  const std::string longLine = "big:x:70:" + std::string(3 << 20, 'a') + "\n";
  const std::pair<std::string, std::string> partial[] = {
      {"+::::::\n", ""},
      {"", longLine},
  };
  for (const auto& [morePasswd, moreGroup] : partial) {
    Etc(morePasswd, moreGroup);
    EXPECT_EQ(In(0, 0, {}, [] { return WinRegisterObjectClass("Mine", "MYDLL") == 0; }), 0);
    EXPECT_EQ(errors, "pmwp: " + profile.string() + ": cannot tell all the groups of uid " +
                          std::to_string(nobody) +
                          ": /etc/passwd or /etc/group could not be read to its end\n");
    EXPECT_TRUE(fs::is_empty(folder));
  }
}

// Takes the right to set groups away from this process, as a container
// or a capability bounding set may have: root is then root still, but
// cannot act as another user.
bool WithoutSetgid() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[0].effective &= ~(1U << CAP_SETGID);
  data[0].permitted &= ~(1U << CAP_SETGID);
  return syscall(SYS_capset, &header, data) == 0;
}

TEST_F(Private, RootThatCannotActAsTheUserRefusesAndStaysItself) {
  const fs::path folder = NobodysFolder(), profile = folder / "desktop.db";
  setenv("PMWP_PROFILE", profile.c_str(), 1);
  int status = In(0, 0, {}, [] {
    const std::string own = Rights();
    return WithoutSetgid() && WinRegisterObjectClass("Mine", "MYDLL") == 0 && Rights() == own &&
           WinRegisterObjectClass("Mine", "MYDLL") == 0 && Rights() == own;
  });
  EXPECT_EQ(status, 0) << errors;
  const std::string line = "pmwp: " + profile.string() + ": cannot act as uid " +
                           std::to_string(nobody) + ": Operation not permitted\n";
  EXPECT_EQ(errors, line + line);
  EXPECT_TRUE(fs::is_empty(folder));
}

}  // namespace
