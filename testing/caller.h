// The store's end-to-end tests: the pmwp command run on a profile (the
// including program defines PMWP_BINARY, its path), a caller process that
// keeps a profile open between its calls as a dialogue does, the fixtures
// that give each test a scratch folder (and, as root, the user nobody),
// and the checks that a refused or damaged profile is left as it was.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "pmwp/store.h"
#include "testing/memory_file.h"
#include "testing/process.h"
#include "testing/profile.h"
#include "workplace/pmwp.h"

using Args = std::vector<std::string>;

// pmwp with args on profile, as this user.
inline Outcome Pmwp(const std::string& profile, const Args& args) {
  return RunProgram(PMWP_BINARY, args, "",
                    [&] { return setenv("PMWP_PROFILE", profile.c_str(), 1) == 0; });
}

// The line a call on profile writes for reason.
inline std::string Line(const std::string& profile, const std::string& reason) {
  return "pmwp: " + profile + ": " + reason + "\n";
}

// A process of the test's own that keeps the profile open between its
// calls, as a dialogue does: each call sent to it ("register NAME",
// "create NAME", "deregister NAME") is made through the library, and
// answered with whether it succeeded.
struct Caller {
  pid_t pid = -1;
  int to = -1, from = -1;
  int err = MemoryFile("");  // its standard error
};

inline Caller StartCaller(const std::string& profile) {
  // The child must not inherit a connection of this process's.
  StoreClose();
  Caller caller;
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) std::abort();
  caller.pid = fork();
  if (caller.pid == 0) {
    setenv("PMWP_PROFILE", profile.c_str(), 1);
    dup2(caller.err, STDERR_FILENO);
    close(in[1]);
    close(out[0]);
    std::FILE* calls = fdopen(in[0], "r");
    char verb[16], name[256];
    while (calls != nullptr && std::fscanf(calls, "%15s %255s", verb, name) == 2) {
      std::string v = verb;
      bool done = v == "register" ? WinRegisterObjectClass(name, "MYDLL") == 1
                  : v == "deregister"
                      ? WinDeregisterObjectClass(name) == 1
                      : WinCreateObject(name, name, nullptr, "<WP_DESKTOP>", CO_FAILIFEXISTS) != 0;
      if (write(out[1], done ? "1" : "0", 1) != 1) break;
    }
    // As a dialogue ends.
    StoreClose();
    _exit(0);
  }
  close(in[0]);
  close(out[1]);
  caller.to = in[1];
  caller.from = out[0];
  return caller;
}

// Has caller make call; says whether it succeeded.
inline bool Call(const Caller& caller, const std::string& call) {
  std::string line = call + "\n";
  char done = '?';
  EXPECT_EQ(write(caller.to, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  EXPECT_EQ(read(caller.from, &done, 1), 1) << call;
  return done == '1';
}

// Ends caller; returns what it wrote to standard error.
inline std::string End(Caller& caller) {
  close(caller.to);
  EXPECT_EQ(Wait(caller.pid), 0);
  close(caller.from);
  std::string errors = Contents(caller.err);
  close(caller.err);
  return errors;
}

// How many times what occurs in text.
inline std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
    ++n;
  return n;
}

// Desktops that last, each in a scratch folder of the test's own.
class Profile : public testing::Test {
 protected:
  // What the tests make stands for the user's own files, which the store
  // takes only when no one else may read them.
  void SetUp() override {
    umask(077);
  }
  void TearDown() override {
    StoreClose();
    // A small file system mounted here by a test that stopped short.
    umount2((scratch / "small").c_str(), MNT_DETACH);
    std::filesystem::remove_all(scratch);
  }
  std::filesystem::path scratch = ScratchFolder();
  std::string profile = scratch / "desktop.db";
};

struct Refusal {
  std::string name;  // of the profile, under the scratch folder
  std::function<void(const std::filesystem::path&)> make;
  std::string reason;
};

using Runner = std::function<Outcome(const std::string& profile, const Args& args)>;

// Three calls on a profile that is refused, and a look at it: each fails
// with its one line (which shows the path as shown, if given), and nothing
// in the scratch folder changes. The calls are run by run, pmwp as this
// user unless given.
inline void ExpectRefused(const std::filesystem::path& scratch, const Refusal& c,
                          const std::string& shown = "", const Runner& run = Runner(Pmwp)) {
  std::filesystem::path path = scratch / c.name;
  c.make(path);
  auto before = Snapshot(scratch);
  for (const Args& args : {Args{"create", "WPClock"}, Args{"register", "MyClass", "MYDLL"},
                           Args{"deregister", "WPFolder"}, Args{"objects"}}) {
    Outcome got = run(path, args);
    EXPECT_EQ(got.output, "") << c.name << " " << args[0];
    EXPECT_EQ(got.status, 3) << c.name << " " << args[0];
    EXPECT_EQ(got.errors, Line(shown.empty() ? path.string() : shown, c.reason))
        << c.name << " " << args[0];
  }
  // A look reads the file, and a call judges one its first bytes cannot
  // judge, through a connection that cannot write: in log mode, that
  // connection may leave the empty log and index SQLite made to read.
  EXPECT_EQ(LessReadersLog(Snapshot(scratch), before, path), before) << c.name;
}

// Runs three calls that a sound profile would all carry out, on one that
// may not be, and checks that each call either succeeded and is in the
// profile afterwards, or failed with one "pmwp:" line; and that a profile
// on which every call failed is unchanged. Returns the calls that failed.
inline int RunOnDamaged(
    const std::filesystem::path& path, const std::function<void()>& before_check = [] {}) {
  std::string bytes = Bytes(path);
  const std::pair<Args, const char*> calls[] = {
      {{"create", "WPClock"}, "SELECT count(*) FROM objects WHERE class = 'WPClock'"},
      {{"register", "Fresh", "MYDLL"}, "SELECT count(*) FROM classes WHERE name = 'Fresh'"},
      {{"deregister", "WPFolder"}, "SELECT 1 - count(*) FROM classes WHERE name = 'WPFolder'"},
  };
  std::vector<Outcome> got;
  for (const auto& [args, check] : calls)
    got.push_back(Pmwp(path, args));
  int failed = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto& [args, check] = calls[i];
    if (got[i].status == 0) {
      EXPECT_EQ(got[i].errors, "") << args[0];
      before_check();
      EXPECT_EQ(Sql(path, check), "1\n") << "reported done, but not in the profile: " << check;
      continue;
    }
    // A failure of the store (never a refusal by the rules): one line.
    ++failed;
    EXPECT_EQ(got[i].status, 3) << args[0] << ": " << got[i].errors;
    EXPECT_EQ(Count(got[i].errors, "\n"), 1u) << got[i].errors;
    EXPECT_TRUE(got[i].errors.starts_with("pmwp: " + path.string() + ": ")) << got[i].errors;
  }
  if (failed == 3) {
    EXPECT_EQ(Bytes(path), bytes);
  }
  return failed;
}

// pmwp run as the user nobody, from a copy that nobody may run wherever
// the build tree is (under /root, say), beside files of other users:
// numeric uid OTHER, whom no one trusts.
class OtherUsers : public Profile {
 protected:
  static constexpr uid_t OTHER = 12345;
  void SetUp() override {
    const passwd* user = getpwnam("nobody");
    if (geteuid() != 0 || user == nullptr) GTEST_SKIP() << "needs root and the user nobody";
    nobody = user->pw_uid;
    nogroup = user->pw_gid;
    chmod(scratch.c_str(), 0755);
    std::filesystem::copy_file(PMWP_BINARY, tool);
    chmod(tool.c_str(), 0755);
  }
  // Runs pmwp with args as nobody, with the environment that prepare sets.
  Outcome RunAsNobody(const Args& args, const std::function<void()>& prepare) {
    return RunProgram(tool.c_str(), args, "", [&] {
      prepare();
      return setgroups(0, nullptr) == 0 && setgid(nogroup) == 0 && setuid(nobody) == 0;
    });
  }
  Outcome RunAsNobody(const Args& args, const std::string& path) {
    return RunAsNobody(args, [&] { setenv("PMWP_PROFILE", path.c_str(), 1); });
  }
  // Runs pmwp with args as root, with the environment that prepare sets.
  Outcome RunAsRoot(const Args& args, const std::function<bool()>& prepare) {
    return RunProgram(tool.c_str(), args, "", prepare);
  }
  // A folder made for a case: its owner, group and mode.
  static void Folder(const std::filesystem::path& path, uid_t uid, gid_t gid, mode_t mode) {
    std::filesystem::create_directories(path);
    ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }
  // A file holding text, with its owner and mode.
  static void Planted(const std::filesystem::path& path, uid_t uid, const char* text) {
    std::ofstream(path) << text;
    ASSERT_EQ(chown(path.c_str(), uid, uid), 0);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  }
  std::filesystem::path tool = scratch / "pmwp";
  uid_t nobody = 0;
  gid_t nogroup = 0;
};
