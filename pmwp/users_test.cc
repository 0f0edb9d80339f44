// The store end to end among other users, as root: pmwp run as nobody
// beside files of others, and root acting for the user whose home or
// folder it meets. Skipped without root or the user nobody.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "testing/caller.h"
#include "testing/process.h"
#include "testing/profile.h"

namespace {

TEST_F(OtherUsers, FolderThatCannotBeWrittenFailsEveryCall) {
  // nobody's own profile, in a folder only root may write: SQLite cannot
  // make its log there.
  ASSERT_EQ(Pmwp(profile, {"create", "WPFolder"}).status, 0);
  ASSERT_EQ(chown(profile.c_str(), nobody, nogroup), 0);
  std::string bytes = Bytes(profile);
  for (const Args& args : {Args{"register", "Fresh", "MYDLL"}, Args{"deregister", "WPFolder"}}) {
    Outcome got = RunAsNobody(args, profile);
    EXPECT_EQ(got.status, 3) << args[0];
    EXPECT_EQ(Count(got.errors, "\n"), 1u) << got.errors;
    EXPECT_TRUE(got.errors.starts_with("pmwp: " + profile + ": ")) << got.errors;
  }
  EXPECT_EQ(Bytes(profile), bytes);
}

TEST_F(OtherUsers, WhatOthersOwnOrMayWriteIsRefused) {
  // Each case in a folder of nobody's own: the profile's folder, the file,
  // its log and a link to it, each another's or writable by others; a
  // folder above writable by others; a group that is not nobody's alone.
  std::filesystem::path base = scratch / "n";
  Folder(base, nobody, nogroup, 0755);
  ASSERT_EQ(Pmwp(profile, {"create", "WPFolder"}).status, 0);
  auto copyOwnedBy = [this](const std::filesystem::path& to, uid_t uid) {
    std::filesystem::copy_file(profile, to);
    ASSERT_EQ(chown(to.c_str(), uid, uid), 0);
  };
  auto folder = [&](const char* name) { return (base / name).string(); };
  // nobody's profile of mode, in a folder of nobody's that others may read.
  auto nobodysOfMode = [&](mode_t mode) {
    return [&, mode](const std::filesystem::path& path) {
      Folder(path.parent_path(), nobody, nogroup, 0755);
      copyOwnedBy(path, nobody);
      chmod(path.c_str(), mode);
    };
  };
  const Refusal cases[] = {
      {"n/others-file/desktop.db",
       [&](auto& path) {
         Folder(path.parent_path(), nobody, nogroup, 0700);
         copyOwnedBy(path, OTHER);
         chmod(path.c_str(), 0666);
       },
       "the file is owned by uid 12345"},
      {"n/others-folder/desktop.db",
       [&](auto& path) { Folder(path.parent_path(), OTHER, OTHER, 0755); },
       "the folder " + folder("others-folder") + " is owned by uid 12345"},
      {"n/open-folder/desktop.db",
       [&](auto& path) {
         Folder(path.parent_path(), nobody, nogroup, 0777);
         Planted(path.string() + "-wal", OTHER, "planted");
         Planted(path.string() + "-shm", OTHER, "planted");
       },
       "the folder " + folder("open-folder") + " may be written by others"},
      {"n/sticky-folder/desktop.db", [&](auto& path) { Folder(path.parent_path(), 0, 0, 01777); },
       "the folder " + folder("sticky-folder") + " may be written by others"},
      {"n/planted-log/desktop.db",
       [&](auto& path) {
         Folder(path.parent_path(), nobody, nogroup, 0700);
         copyOwnedBy(path, nobody);
         Planted(path.string() + "-wal", OTHER, "planted");
       },
       folder("planted-log") + "/desktop.db-wal is owned by uid 12345"},
      {"n/others-link/desktop.db",
       [&](auto& path) {
         Folder(path.parent_path(), nobody, nogroup, 0700);
         copyOwnedBy(path.parent_path() / "real.db", nobody);
         std::filesystem::create_symlink("real.db", path);
         ASSERT_EQ(lchown(path.c_str(), OTHER, OTHER), 0);
       },
       "the link " + folder("others-link") + "/desktop.db is owned by uid 12345"},
      {"n/open-above/mine/desktop.db",
       [&](auto& path) {
         Folder(path.parent_path().parent_path(), nobody, nogroup, 0777);
         Folder(path.parent_path(), nobody, nogroup, 0700);
       },
       "the folder " + folder("open-above") + " may be written by others"},
      {"n/shared-group/desktop.db",
       [&](auto& path) { Folder(path.parent_path(), nobody, nogroup, 0770); },
       "the folder " + folder("shared-group") + " may be written by others"},
      {"n/unknown-group/desktop.db",
       [&](auto& path) { Folder(path.parent_path(), nobody, 54321, 0770); },
       "the folder " + folder("unknown-group") + " may be written by others"},
      {"n/open-file/desktop.db", nobodysOfMode(0666),
       "the file may be written by others (chmod 600 makes it private)"},
      {"n/others-write/desktop.db", nobodysOfMode(0646),
       "the file may be written by others (chmod 600 makes it private)"},
      {"n/readable/desktop.db", nobodysOfMode(0644),
       "the file may be read by others (chmod 600 makes it private)"},
      {"n/open-log/desktop.db",
       [&](auto& path) {
         Folder(path.parent_path(), nobody, nogroup, 0755);
         copyOwnedBy(path, nobody);
         Planted(path.string() + "-wal", nobody, "");
       },
       folder("open-log") +
           "/desktop.db-wal may be written by others (chmod 600 makes it private)"},
  };
  auto asNobody = [this](const std::string& path, const Args& args) {
    return RunAsNobody(args, path);
  };
  for (const Refusal& c : cases) {
    ExpectRefused(scratch, c, "", asNobody);
  }
  // The planted files saw nothing, the index included.
  for (const char* side : {"open-folder/desktop.db-wal", "open-folder/desktop.db-shm"}) {
    EXPECT_EQ(Bytes(base / side), "planted") << side;
  }
  // Allowed: a root-owned sticky folder above.
  Folder(base / "sticky", 0, 0, 01777);
  Folder(base / "sticky/mine", nobody, nogroup, 0700);
  Outcome got = RunAsNobody({"create", "WPClock"}, (base / "sticky/mine/desktop.db").string());
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.errors, "");
}

TEST_F(OtherUsers, GroupWriteIsTrustedWhereTheSystemsFilesShowTheGroupPrivate) {
  // In a mount namespace of the tool's own, with /etc/passwd and /etc/group
  // of the test's: nobody's folder of mode 0770, of nobody's own group
  // 54321, which the files show has no other member, then show with one,
  // then cannot be read.
  Folder(scratch / "g", nobody, 54321, 0770);
  std::string me = "nobody:x:" + std::to_string(nobody) + ":54321::/:/bin/sh\n";
  std::filesystem::path passwd = scratch / "passwd", group = scratch / "group";
  std::ofstream(passwd) << "root:x:0:0::/root:/bin/sh\n" << me;
  auto withGroup = [&](const std::string& text, mode_t mode,
                       const std::filesystem::path& name = "g/desktop.db") {
    std::ofstream(group) << "root:x:0:\n" << text;
    chmod(group.c_str(), mode);
    chmod(passwd.c_str(), 0644);
    return RunAsNobody({"create", "WPClock"}, [&] {
      setenv("PMWP_PROFILE", (scratch / name).c_str(), 1);
      bool bound = unshare(CLONE_NEWNS) == 0 &&
                   mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                   mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0 &&
                   mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) == 0;
      if (!bound) _exit(97);
    });
  };
  Outcome got = withGroup("mine:x:54321:nobody\n", 0644);
  if (got.status == 97) GTEST_SKIP() << "cannot bind-mount in a mount namespace here";
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.errors, "");
  const std::string refused = "pmwp: " + (scratch / "g/desktop.db").string() + ": the folder " +
                              (scratch / "g").string() + " may be written by others\n";
  for (const auto& [text, mode] : {std::pair{"mine:x:54321:nobody,daemon\n", 0644},
                                   std::pair{"mine:x:54321:nobody\n", 0600}}) {
    got = withGroup(text, static_cast<mode_t>(mode));
    EXPECT_EQ(got.status, 3) << text << mode;
    EXPECT_EQ(got.errors, refused) << text << mode;
  }
}

TEST_F(OtherUsers, AnAclThatLetsOthersWriteIsRefused) {
  // nobody's folder of mode 0770 whose access ACL lets OTHER write.
  std::filesystem::path folder = scratch / "acl";
  Folder(folder, nobody, nogroup, 0770);
  std::string acl =
      AclBytes({{1, 7, ~0U}, {2, 7, OTHER}, {4, 0, ~0U}, {0x10, 7, ~0U}, {0x20, 0, ~0U}});
  if (setxattr(folder.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
    GTEST_SKIP() << "no ACLs on this file system";
  }
  auto asNobody = [this](const std::string& path, const Args& args) {
    return RunAsNobody(args, path);
  };
  ExpectRefused(scratch,
                {"acl/desktop.db", [](auto&) {},
                 "the folder " + folder.string() + " may be written by others"},
                "", asNobody);
}

TEST_F(OtherUsers, RootActsAsTheUserItMeets) {
  // nobody's links in nobody's home, into a folder only root may enter: to
  // a file there, and (dangling) to a folder there that the default
  // profile's folders would be made in. Root, with nobody's HOME, is
  // nobody from nobody's first folder on: the kernel refuses, and nothing
  // is made.
  // Root's own group may enter it: root, as nobody, has none of its groups.
  std::filesystem::path hidden = scratch / "rootonly";
  Folder(hidden, 0, 0, 0770);
  std::ofstream(hidden / "x.db").close();
  std::string bytes = Bytes(hidden / "x.db");
  for (const auto& [name, link, target] :
       {std::tuple{"file", ".local/share/pmwp/desktop.db", hidden / "x.db"},
        std::tuple{"folder", ".local/share/pmwp", hidden / "made"}}) {
    std::filesystem::path home = scratch / name;
    Folder(home / ".local/share/pmwp", nobody, nogroup, 0700);
    Folder(home / ".local/share", nobody, nogroup, 0700);
    Folder(home / ".local", nobody, nogroup, 0700);
    Folder(home, nobody, nogroup, 0700);
    std::filesystem::remove(home / link);
    std::filesystem::create_symlink(target, home / link);
    ASSERT_EQ(lchown((home / link).c_str(), nobody, nogroup), 0);
    Outcome got = RunAsRoot({"create", "WPClock"}, [&] {
      unsetenv("PMWP_PROFILE");
      unsetenv("XDG_DATA_HOME");
      return setenv("HOME", home.c_str(), 1) == 0;
    });
    EXPECT_EQ(got.status, 3) << name;
    EXPECT_EQ(got.errors,
              "pmwp: " + (home / ".local/share/pmwp/desktop.db").string() + ": Permission denied\n")
        << name;
  }
  EXPECT_EQ(Bytes(hidden / "x.db"), bytes);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(hidden), {}), 1);
}

TEST_F(OtherUsers, RootInAUsersHomeLeavesItTheirs) {
  // As "sudo -E" runs it: root with nobody's HOME, then nobody.
  std::filesystem::path home = scratch / "home";
  Folder(home, nobody, nogroup, 0755);
  auto inHome = [&] {
    unsetenv("PMWP_PROFILE");
    unsetenv("XDG_DATA_HOME");
    setenv("HOME", home.c_str(), 1);
  };
  Outcome root = RunAsRoot({"create", "WPClock"}, [&] {
    inHome();
    return true;
  });
  EXPECT_EQ(root.status, 0);
  // nobody's, in nobody's own group (from /etc/passwd), as nobody would make them.
  for (const char* made :
       {".local", ".local/share", ".local/share/pmwp", ".local/share/pmwp/desktop.db"}) {
    struct stat st {};
    ASSERT_EQ(stat((home / made).c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_uid, nobody) << made;
    EXPECT_EQ(st.st_gid, nogroup) << made;
    EXPECT_EQ(st.st_mode & 07777, S_ISDIR(st.st_mode) ? 0700u : 0600u) << made;
  }
  for (const Args& args : {Args{"register", "MyClass", "MYDLL"}, Args{"create", "MyClass"}}) {
    Outcome own = RunAsNobody(args, inHome);
    EXPECT_EQ(own.status, 0) << args[0];
    EXPECT_EQ(own.errors, "") << args[0];
  }
  // A home of a uid that /etc/passwd does not know: root cannot become them.
  Folder(scratch / "stranger", OTHER, OTHER, 0755);
  Outcome stranger = RunAsRoot({"create", "WPClock"}, [&] {
    unsetenv("PMWP_PROFILE");
    unsetenv("XDG_DATA_HOME");
    return setenv("HOME", (scratch / "stranger").c_str(), 1) == 0;
  });
  EXPECT_EQ(stranger.errors,
            "pmwp: " + (scratch / "stranger/.local/share/pmwp/desktop.db").string() +
                ": uid 12345 has no entry in /etc/passwd\n");
  EXPECT_TRUE(std::filesystem::is_empty(scratch / "stranger"));
}

TEST_F(OtherUsers, RootReadsAUsersProfileAndChangesNothing) {
  // Root's looks at nobody's profile, in nobody's folder: its rows, and
  // nothing changed; what SQLite makes to read is nobody's, as nobody would
  // make it.
  Folder(scratch / "n", nobody, nogroup, 0700);
  const std::string path = scratch / "n/desktop.db";
  for (const Args& args : {Args{"register", "MyClass", "MYDLL"}, Args{"create", "MyClass"}})
    ASSERT_EQ(RunAsNobody(args, path).status, 0) << args[0];
  auto before = Snapshot(scratch);
  std::vector<Outcome> root;
  for (const char* verb : {"objects", "classes", "check"}) {
    root.push_back(RunAsRoot({verb}, [&] { return setenv("PMWP_PROFILE", path.c_str(), 1) == 0; }));
    EXPECT_EQ(root.back().status, 0) << verb;
    EXPECT_EQ(root.back().errors, "") << verb;
    EXPECT_EQ(LessReadersLog(Snapshot(scratch), before, path), before) << verb;
  }
  EXPECT_EQ(root[0].output, "1\tMyClass\tMyClass\t<WP_DESKTOP>\n");
  EXPECT_TRUE(root[1].output.starts_with("MyClass\tMYDLL\tconcrete\n")) << root[1].output;
  EXPECT_EQ(root[2].output, path + ": sound\n");
}

}  // namespace
