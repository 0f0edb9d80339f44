// The store end to end under the limits a process may be given: standard
// output and error closed, a full disk, names longer than SQLite or
// PATH_MAX allow, any umask.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "pmwp/store.h"
#include "testing/caller.h"
#include "testing/memory_file.h"
#include "testing/process.h"
#include "testing/profile.h"
#include "workplace/pmwp.h"

namespace {

TEST_F(Profile, ClosedOutputAndErrorNeverReachTheProfile) {
  // With standard output and error closed, the profile must not be opened
  // on descriptor 1 or 2, where the handle written and a refusal's line
  // would land.
  auto closed = [&] {
    return setenv("PMWP_PROFILE", profile.c_str(), 1) == 0 && close(1) == 0 && close(2) == 0;
  };
  EXPECT_EQ(RunProgram(PMWP_BINARY, {"register", "MyClass", "MYDLL"}, "", closed).status, 0);
  // Its handle cannot be written: done all the same, with a failed output.
  EXPECT_EQ(RunProgram(PMWP_BINARY, {"create", "MyClass"}, "", closed).status, 3);
  EXPECT_EQ(RunProgram(PMWP_BINARY, {"create", "MyClass"}, "", closed).status, 1);
  EXPECT_EQ(Sql(profile, "PRAGMA integrity_check; SELECT class FROM objects"), "ok\nMyClass\n");
}

TEST_F(Profile, DefaultProfileTooLongMakesNoFolder) {
  std::string home = scratch / std::string(250, 'h') / std::string(250, 'h');
  std::filesystem::create_directories(home);
  Outcome got = RunProgram(PMWP_BINARY, {"create", "WPClock"}, "", [&] {
    return unsetenv("PMWP_PROFILE") == 0 && unsetenv("XDG_DATA_HOME") == 0 &&
           setenv("HOME", home.c_str(), 1) == 0;
  });
  EXPECT_EQ(got.status, 3);
  EXPECT_EQ(got.output, "");
  EXPECT_TRUE(
      got.errors.starts_with("pmwp: " + home + "/.local/share/pmwp/desktop.db: path too long: "))
      << got.errors;
  EXPECT_EQ(std::count(got.errors.begin(), got.errors.end(), '\n'), 1);
  EXPECT_TRUE(std::filesystem::is_empty(home));
}

TEST_F(Profile, FullDiskFailsTheCallsThatNeedRoom) {
  std::filesystem::path mount_point = scratch / "small";
  std::filesystem::create_directory(mount_point);
  if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here";
  }
  std::filesystem::path path = mount_point / "desktop.db";
  ASSERT_EQ(Pmwp(path, {"create", "WPFolder"}).status, 0);
  // Fill what is left, then ask for more.
  std::filesystem::path filler = mount_point / "filler";
  {
    std::ofstream fill(filler, std::ios::binary);
    std::string block(4096, 'x');
    while (fill.write(block.data(), static_cast<std::streamsize>(block.size())))
      ;
  }
  int failed = RunOnDamaged(path, [&] { std::filesystem::remove(filler); });
  EXPECT_GT(failed, 0);
  std::filesystem::remove(filler);
  // The disk fills as the profile grows: calls of one process succeed
  // until it is full.
  setenv("PMWP_PROFILE", path.c_str(), 1);
  std::size_t registered = 0;
  std::string errors = StandardError([&] {
    for (int i = 0; i < 200; ++i) {
      std::string name = "FillingTheDiskWithClassNames" + std::to_string(i);
      registered += WinRegisterObjectClass(name.c_str(), "MYDLL") == 1;
    }
    StoreClose();
  });
  EXPECT_GT(registered, 0u);
  EXPECT_LT(registered, 200u);
  EXPECT_EQ(Count(errors, "pmwp: "), 200 - registered);
  EXPECT_EQ(Sql(path, "SELECT count(*) FROM classes WHERE name GLOB 'Filling*'"),
            std::to_string(registered) + "\n");
  EXPECT_EQ(Sql(path, "PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(umount(mount_point.c_str()), 0);
}

// The default profile under home is 0600, and every folder of its way up
// to top, 0700.
void ExpectPrivateModes(const std::filesystem::path& home, const std::filesystem::path& top,
                        mode_t mask) {
  std::filesystem::path file = home / ".local/share/pmwp/desktop.db";
  for (auto path = file.parent_path(); path != top; path = path.parent_path()) {
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << path << " " << mask;
  }
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << mask;
}

TEST_F(OtherUsers, StrictUmaskLeavesTheProfileUsable) {
  // nobody under umasks that take the owner's own rights away, then under
  // none: folders 0700 and the file 0600 all the same.
  for (mode_t mask : {0777u, 0477u}) {
    std::filesystem::path home = scratch / ("home" + std::to_string(mask));
    Folder(home, nobody, nogroup, 0755);
    auto inHome = [&home](mode_t m) {
      return [&home, m] {
        umask(m);
        unsetenv("PMWP_PROFILE");
        unsetenv("XDG_DATA_HOME");
        setenv("HOME", home.c_str(), 1);
      };
    };
    Outcome got = RunAsNobody({"create", "WPClock"}, inHome(mask));
    EXPECT_EQ(got.status, 0) << mask;
    EXPECT_EQ(got.errors, "") << mask;
    got = RunAsNobody({"register", "MyClass", "MYDLL"}, inHome(0));
    EXPECT_EQ(got.status, 0) << mask;
    ExpectPrivateModes(home, home, mask);
  }
}

TEST_F(OtherUsers, LongNamesAreWalkedWholeAtLinearCost) {
  // Names longer than PATH_MAX by their "./" parts: another's link after
  // 3,000 of them is still seen; 65,000 of them before nobody's own folder
  // cost no more than a small address space.
  std::filesystem::path base = scratch / "n";
  Folder(base, nobody, nogroup, 0755);
  std::filesystem::create_symlink("elsewhere.db", base / "link.db");
  ASSERT_EQ(lchown((base / "link.db").c_str(), OTHER, OTHER), 0);
  auto run = [&](int parts, const char* rest, rlim_t space) {
    std::string name;
    for (int i = 0; i < parts; ++i)
      name += "./";
    name += rest;
    return RunAsNobody({"create", "WPClock"}, [&, name] {
      rlimit limit{space, space};
      setrlimit(RLIMIT_AS, &limit);
      setenv("PMWP_PROFILE", name.c_str(), 1);
      chdir(scratch.c_str());
    });
  };
  Outcome got = run(3000, "n/link.db", RLIM_INFINITY);
  EXPECT_EQ(got.status, 3);
  EXPECT_TRUE(got.errors.ends_with(": the link " + (base / "link.db").string() +
                                   " is owned by uid 12345\n"))
      << got.errors.substr(got.errors.size() - std::min<std::size_t>(got.errors.size(), 200));
#if !defined(__SANITIZE_ADDRESS__)
  got = run(65000, "n/desktop.db", rlim_t{256} << 20);
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.errors, "");
#endif
}

TEST_F(Profile, ModesArePrivateWhateverTheUmask) {
  for (mode_t mask : {0277u, 0200u, 0u}) {
    std::filesystem::path home = scratch / ("home" + std::to_string(mask));
    std::filesystem::create_directory(home);
    auto prepare = [&] {
      umask(mask);
      unsetenv("PMWP_PROFILE");
      unsetenv("XDG_DATA_HOME");
      return setenv("HOME", home.c_str(), 1) == 0;
    };
    Outcome got = RunProgram(PMWP_BINARY, {"create", "WPClock"}, "", prepare);
    EXPECT_EQ(got.status, 0) << mask;
    got = RunProgram(PMWP_BINARY, {"register", "MyClass", "MYDLL"}, "", prepare);
    EXPECT_EQ(got.status, 0) << mask;
    EXPECT_EQ(got.errors, "") << mask;
    ExpectPrivateModes(home, home, mask);
  }
}

}  // namespace
