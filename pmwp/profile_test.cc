// The store's end-to-end cases: profiles made, refused, damaged, moved,
// locked, limited and changed by hand, and other users' files (as nobody),
// each call made by the pmwp command, its status and its one line checked,
// or by the library itself where a process must keep the profile open
// between calls, as a dialogue does.
#include "testing/profile.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <tuple>
#include <vector>

#include "pmwp/store.h"
#include "testing/memory_file.h"
#include "testing/process.h"
#include "workplace/pmwp.h"

namespace {

using Args = std::vector<std::string>;

// pmwp with args on profile, as this user.
Outcome Pmwp(const std::string& profile, const Args& args) {
  return RunProgram(PMWP_BINARY, args, "",
                    [&] { return setenv("PMWP_PROFILE", profile.c_str(), 1) == 0; });
}

// Starts pmwp with args on profile, with out and err as its standard output
// and error; returns its process.
pid_t StartPmwp(const std::string& profile, const Args& args, int out, int err) {
  setenv("PMWP_PROFILE", profile.c_str(), 1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  std::vector<std::string> words = {"pmwp"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, PMWP_BINARY, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The line a call on profile writes for reason.
std::string Line(const std::string& profile, const std::string& reason) {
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

Caller StartCaller(const std::string& profile) {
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
bool Call(const Caller& caller, const std::string& call) {
  std::string line = call + "\n";
  char done = '?';
  EXPECT_EQ(write(caller.to, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  EXPECT_EQ(read(caller.from, &done, 1), 1) << call;
  return done == '1';
}

// Ends caller; returns what it wrote to standard error.
std::string End(Caller& caller) {
  close(caller.to);
  EXPECT_EQ(Wait(caller.pid), 0);
  close(caller.from);
  std::string errors = Contents(caller.err);
  close(caller.err);
  return errors;
}

// How many times what occurs in text.
std::size_t Count(const std::string& text, const std::string& what) {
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
void ExpectRefused(const std::filesystem::path& scratch, const Refusal& c,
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
  EXPECT_EQ(Snapshot(scratch), before) << c.name;
}

TEST_F(Profile, AnythingButAProfileIsLeftAsItWas) {
  std::string noise(8192, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i)
    noise[i] = static_cast<char>(i * 151 % 251);
  const Refusal cases[] = {
      {"noise.db", [&](auto& path) { std::ofstream(path, std::ios::binary) << noise; },
       "file is not a database"},
      {"other.db",
       [](auto& path) { Sql(path, "CREATE TABLE notes (text); INSERT INTO notes VALUES ('x')"); },
       "not a pmwp profile"},
      {"newer.db",
       [](auto& path) {
         Sql(path,
             "PRAGMA application_id = 1347245904; PRAGMA user_version = 3;"
             " CREATE TABLE classes (name); CREATE TABLE objects (handle)");
       },
       "profile of layout 3, newer than 2"},
      {"folder.db", [](auto& path) { std::filesystem::create_directory(path); }, "Is a directory"},
      {"file/desktop.db", [](auto& path) { std::ofstream(path.parent_path()) << "a file"; },
       "Not a directory"},
      {"linked-log.db",
       [](auto& path) {
         ASSERT_EQ(Pmwp(path, {"create", "WPFolder"}).status, 0);
         std::ofstream(path.parent_path() / "notes.txt") << "kept as it is";
         std::filesystem::create_hard_link(path.parent_path() / "notes.txt",
                                           path.string() + "-wal");
       },
       (scratch / "linked-log.db").string() + "-wal has 2 names (hard links)"},
  };
  for (const Refusal& c : cases)
    ExpectRefused(scratch, c);
}

TEST_F(Profile, RefusingAFileLeavesNoTrace) {
  // Another program's log not yet checkpointed, its journal not yet rolled
  // back, a file of two names, and names that are no regular file, too long
  // or that would break the line: refused before anything is written.
  // Folders deep enough that a name of 20 to 120 bytes in them is the
  // longest path SQLite takes (counted once resolved), or one byte more.
  std::size_t most = 512 - std::strlen("-journal");
  std::string deep = scratch;
  std::size_t resolved = std::filesystem::canonical(scratch).string().size();
  for (; resolved + 101 + 1 + 20 <= most; resolved += 101)
    deep += "/" + std::string(100, 'd');
  std::filesystem::create_directories(deep);
  std::string longName = std::string(most - resolved - 1, 'x');
  const Refusal cases[] = {
      {"wal.db",
       [](auto& path) {
         ASSERT_TRUE(SqlAndDie(path,
                               "PRAGMA journal_mode = WAL; CREATE TABLE notes (text);"
                               " INSERT INTO notes VALUES ('x')"));
       },
       "not a pmwp profile"},
      {"newer-wal.db",
       [](auto& path) {
         ASSERT_TRUE(SqlAndDie(path,
                               "PRAGMA journal_mode = WAL; PRAGMA application_id = 1347245904;"
                               " PRAGMA user_version = 3; CREATE TABLE classes (name)"));
       },
       "profile of layout 3, newer than 2"},
      {"hot.db",
       [](auto& path) {
         Sql(path, "CREATE TABLE notes (text)");
         ASSERT_TRUE(SqlAndDie(path, DIES_MID_TRANSACTION));
         ASSERT_TRUE(std::filesystem::exists(path.string() + "-journal"));
       },
       "not a pmwp profile (its hot journal is left for its owner)"},
      {"newer-hot.db",
       [](auto& path) {
         Sql(path,
             "PRAGMA application_id = 1347245904; PRAGMA user_version = 3;"
             " CREATE TABLE classes (name)");
         ASSERT_TRUE(SqlAndDie(path, DIES_MID_TRANSACTION));
         ASSERT_TRUE(std::filesystem::exists(path.string() + "-journal"));
       },
       "profile of layout 3, newer than 2"},
      {"linked.db",
       [this](auto& path) {
         ASSERT_EQ(Pmwp(profile, {"create", "WPClock"}).status, 0);
         ASSERT_EQ(link(profile.c_str(), path.c_str()), 0);
       },
       "the file has 2 names (hard links); a profile must have one"},
      {"fifo.db", [](auto& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
       "not a regular file"},
      {"socket.db",
       [](auto& path) {
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(path.string().size(), sizeof address.sun_path);
         path.string().copy(address.sun_path, sizeof address.sun_path - 1);
         int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         close(fd);
       },
       "not a regular file"},
      {deep.substr(scratch.string().size() + 1) + "/" + longName + "y", [](auto&) {},
       "path too long: " + std::to_string(most + 1) + " bytes once made absolute, at most " +
           std::to_string(most)},
      // SQLite would follow the link, dangling as it is, to that name.
      {"dangling.db",
       [&](auto& path) { std::filesystem::create_symlink(deep + "/" + longName + "y", path); },
       "path too long: " + std::to_string(most + 1) + " bytes once made absolute, at most " +
           std::to_string(most)},
  };
  for (const Refusal& c : cases)
    ExpectRefused(scratch, c);
  // Names shown escaped: a line feed would break the line, an escape
  // sequence reach the terminal, a tab pass for blanks, and a "\" before an
  // "n" read back as a line feed.
  const std::pair<const char*, const char*> escaped[] = {
      {"no\ndir\x1b[31m/x.db", "no\\ndir\\x1b[31m/x.db"},
      {"tab\tdir/x.db", "tab\\tdir/x.db"},
      {"back\\ndir/x.db", "back\\\\ndir/x.db"},
  };
  for (auto [name, shown] : escaped) {
    ExpectRefused(scratch, {name, [](auto&) {}, "No such file or directory"},
                  scratch.string() + "/" + shown);
  }
  // A device, where one can be made; where none can, the run says so.
  if (mknod((scratch / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) {
    ExpectRefused(scratch, {"null", [](auto&) {}, "not a regular file"});
  } else {
    std::string why = "device case not tried: mknod: " + std::string(std::strerror(errno));
    RecordProperty("skipped", why);
    std::cout << "[   NOTE   ] " << why << std::endl;
  }
  // One byte shorter fits.
  std::string fits = deep + "/" + longName;
  Outcome got = Pmwp(fits, {"create", "WPClock"});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.errors, "");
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

TEST_F(Profile, InterruptedTransactionOfItsOwnIsRolledBack) {
  // A transaction that died on a profile put in rollback mode by hand, and
  // one that died on a file that was empty when it began, as a new profile
  // is while it is being made: both are the store's to recover, and the
  // next call goes on.
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"a profile",
       [this] {
         ASSERT_EQ(Pmwp(profile, {"register", "Kept", "MYDLL"}).status, 0);
         ASSERT_EQ(Sql(profile, "PRAGMA journal_mode = DELETE"), "delete\n");
       }},
      {"an empty file", [this] { std::ofstream{profile}; }},
  };
  for (const auto& [name, make] : cases) {
    make();
    ASSERT_TRUE(SqlAndDie(profile, DIES_MID_TRANSACTION));
    ASSERT_TRUE(std::filesystem::exists(profile + "-journal")) << name;
    Outcome got = Pmwp(profile, {"create", "WPClock"});
    EXPECT_EQ(got.status, 0) << name;
    EXPECT_EQ(got.errors, "") << name;
    EXPECT_EQ(Sql(profile, "SELECT count(*) FROM sqlite_schema WHERE name = 'filler'"), "0\n");
    EXPECT_EQ(Sql(profile, "PRAGMA integrity_check"), "ok\n");
    std::filesystem::remove(profile);
  }
}

TEST_F(Profile, JournalThatIsNoJournalIsDiscardedAsSqliteDoes) {
  // A -journal without a journal's header, beside a profile and beside
  // another program's database in rollback mode: SQLite rolls back nothing
  // from it. The profile's calls succeed at once; the database stays.
  ASSERT_EQ(Pmwp(profile, {"create", "WPFolder"}).status, 0);
  std::ofstream(profile + "-journal") << "not a journal";
  Outcome got = Pmwp(profile, {"register", "Mine", "MYDLL"});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.errors, "");
  EXPECT_EQ(Pmwp(profile, {"create", "Mine"}).status, 0);
  ExpectRefused(scratch, {"other.db",
                          [](auto& path) {
                            Sql(path, "CREATE TABLE notes (text)");
                            std::ofstream(path.string() + "-journal") << "not a journal";
                          },
                          "not a pmwp profile (its hot journal is left for its owner)"});
}

TEST_F(Profile, WaitsForALockThatSqliteWouldNotWaitFor) {
  // In rollback mode, the switch to the log needs a lock SQLite does not
  // wait for; held for a second, the call must wait and then succeed.
  ASSERT_EQ(Pmwp(profile, {"create", "WPFolder"}).status, 0);
  ASSERT_EQ(Sql(profile, "PRAGMA journal_mode = DELETE"), "delete\n");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(profile.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  int out = MemoryFile("");
  int err = MemoryFile("");
  pid_t pid = StartPmwp(profile, {"create", "WPClock"}, out, err);
  // A second later the call must still be waiting: no output, not ended.
  usleep(1000 * 1000);
  EXPECT_EQ(Contents(out), "") << "not waiting for the lock";
  siginfo_t ended{};
  EXPECT_EQ(waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT), 0);
  EXPECT_EQ(ended.si_pid, 0) << "ended while the lock was held";
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(Wait(pid), 0);
  EXPECT_EQ(Contents(out), "2\n");
  EXPECT_EQ(Contents(err), "");
  for (int fd : {out, err})
    close(fd);
}

// Runs three calls that a sound profile would all carry out, on one that
// may not be, and checks that each call either succeeded and is in the
// profile afterwards, or failed with one "pmwp:" line; and that a profile
// on which every call failed is unchanged. Returns the calls that failed.
int RunOnDamaged(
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

TEST_F(Profile, DamagedProfilesFailTheirCallsAndAreNotRewritten) {
  // A profile of many pages: a thousand classes.
  setenv("PMWP_PROFILE", profile.c_str(), 1);
  for (int i = 0; i < 1000; ++i) {
    std::string name = "ManyClassesToFillPages" + std::to_string(i);
    ASSERT_EQ(WinRegisterObjectClass(name.c_str(), "MYDLL"), 1u);
  }
  StoreClose();
  auto size = static_cast<std::size_t>(std::filesystem::file_size(profile));
  ASSERT_GT(size, 8 * 4096u);
  std::string noise(4096, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i)
    noise[i] = static_cast<char>(i * 151 % 251);

  // Cut short at these lengths, or a page overwritten at these offsets.
  const std::size_t cuts[] = {100, 4096, 3 * 4096 + 1000, size / 2, size - 4096};
  const std::size_t pages[] = {100, 4096, size / 2 / 4096 * 4096, size - 4096};
  int damaged = 0;
  for (std::size_t cut : cuts) {
    std::filesystem::path path = scratch / ("cut" + std::to_string(cut));
    std::filesystem::copy_file(profile, path);
    std::filesystem::resize_file(path, cut);
    damaged += RunOnDamaged(path) > 0;
  }
  for (std::size_t offset : pages) {
    std::filesystem::path path = scratch / ("page" + std::to_string(offset));
    std::filesystem::copy_file(profile, path);
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(noise.data(), static_cast<std::streamsize>(4096 - offset % 4096));
    file.close();
    damaged += RunOnDamaged(path) > 0;
  }
  // Most of these SQLite finds damaged; none may pass for sound where it is not.
  EXPECT_GE(damaged, 5);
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

TEST_F(Profile, UnprintableInPathAndReasonIsEscaped) {
  // A folder, and a table added by hand (which the reason names), whose name
  // holds C1 controls as bytes and as UTF-8, bidirectional controls, bytes
  // that are not UTF-8 (lone, overlong, a surrogate, past U+10FFFF, cut
  // short) and text that stays as it is.
  const std::string raw =
      "\x9b"
      "1\xc2\x9b"
      "2\u202e"
      "3\u2067"
      "4\xff"
      "5\xc0\xaf"
      "6\xed\xa0\x80"
      "7\xf4\x90\x80\x80"
      "8\xe6\x97"
      "9\u00e9\u65e5\u672c";
  const std::string shown =
      "\\x9b1\\xc2\\x9b2\\xe2\\x80\\xae3\\xe2\\x81\\xa74\\xff5\\xc0\\xaf6\\xed\\xa0\\x807"
      "\\xf4\\x90\\x80\\x808\\xe6\\x979\u00e9\u65e5\u672c";
  std::filesystem::create_directory(scratch / raw);
  std::string path = scratch / raw / "desktop.db";
  ASSERT_EQ(Pmwp(path, {"create", "WPFolder"}).status, 0);
  ASSERT_EQ(Sql(path, ("CREATE TABLE \"" + raw + "\" (x)").c_str()), "");
  Outcome got = Pmwp(path, {"create", "WPClock"});
  EXPECT_EQ(got.errors, "pmwp: " + scratch.string() + "/" + shown +
                            "/desktop.db: schema changed by hand: table " + shown + "\n");
  EXPECT_EQ(got.status, 3);
}

TEST_F(Profile, LogThatAReaderKeptGrowingIsCutBack) {
  // A reader that holds a read transaction keeps SQLite from checkpointing
  // past it, and the log grows through a few thousand calls of one
  // process; once it lets go, though it stays open, the next process's
  // calls cut the log back.
  ASSERT_EQ(Pmwp(profile, {"create", "WPFolder"}).status, 0);
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(profile.c_str(), &reader), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM classes", nullptr, nullptr, nullptr),
            SQLITE_OK);
  Caller many = StartCaller(profile);
  for (int i = 0; i < 3000; ++i)
    ASSERT_TRUE(Call(many, "register HeldBack" + std::to_string(i))) << i;
  ASSERT_EQ(End(many), "");
  const std::string log = profile + "-wal";
  EXPECT_GT(std::filesystem::file_size(log), 4u << 20);
  ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  Caller next = StartCaller(profile);
  EXPECT_TRUE(Call(next, "register After1"));
  EXPECT_TRUE(Call(next, "register After2"));
  EXPECT_EQ(End(next), "");
  EXPECT_LT(std::filesystem::file_size(log), 3u << 19);
  sqlite3_close(reader);
}

TEST_F(Profile, BindMountedFileIsASecondNameAndAFolderIsNot) {
  // In a mount namespace of the tool's own: a profile's file bound onto
  // another name is refused untouched; its folder bound elsewhere works,
  // since both names then share one log.
  std::filesystem::path a = scratch / "a", b = scratch / "b", c = scratch / "c";
  for (const auto& folder : {a, b, c})
    std::filesystem::create_directory(folder);
  ASSERT_EQ(Pmwp(a / "p.db", {"create", "WPFolder"}).status, 0);
  std::ofstream(b / "q.db").close();
  auto bound = [](const std::filesystem::path& from, const std::filesystem::path& to) {
    return [=] {
      setenv("PMWP_PROFILE", (to.filename() == "q.db" ? to : to / "p.db").c_str(), 1);
      return unshare(CLONE_NEWNS) == 0 &&
             mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
             mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
    };
  };
  std::string bytes = Bytes(a / "p.db");
  Outcome got = RunProgram(PMWP_BINARY, {"create", "WPClock"}, "", bound(a / "p.db", b / "q.db"));
  if (got.status == 99) GTEST_SKIP() << "cannot bind-mount in a mount namespace here";
  EXPECT_EQ(got.status, 3);
  EXPECT_EQ(got.errors, "pmwp: " + (b / "q.db").string() +
                            ": the file is mounted on its name (a second name); a profile must "
                            "have one\n");
  EXPECT_EQ(Bytes(a / "p.db"), bytes);
  got = RunProgram(PMWP_BINARY, {"create", "WPClock"}, "", bound(a, c));
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.errors, "");
  EXPECT_EQ(Sql(a / "p.db", "SELECT class FROM objects ORDER BY handle"), "WPFolder\nWPClock\n");
}

TEST_F(Profile, MovedWhileOpenFailsOneCallAndCorruptsNothing) {
  // A process has x.db open; x.db is moved to y.db and used there by
  // another while the first goes on, which must notice before it writes,
  // and then start afresh at x.db. Its first call, made before the
  // profile was switched to the log, went to the file itself, and moved
  // with it.
  std::string x = scratch / "x.db", y = scratch / "y.db";
  Caller first = StartCaller(x);
  ASSERT_TRUE(Call(first, "register First"));
  ASSERT_EQ(rename(x.c_str(), y.c_str()), 0);
  for (const Args& args : {Args{"register", "Second", "MYDLL"}, Args{"create", "Second"}}) {
    Outcome second = Pmwp(y, args);
    EXPECT_EQ(second.status, 0) << args[0];
    EXPECT_EQ(second.errors, "") << args[0];
  }
  EXPECT_FALSE(Call(first, "register Third"));
  EXPECT_TRUE(Call(first, "register Fourth"));
  EXPECT_EQ(End(first), Line(x, "the profile was moved or deleted while in use"));
  const char* check =
      "PRAGMA integrity_check;"
      " SELECT group_concat(name) FROM classes WHERE module = 'MYDLL' ORDER BY name";
  EXPECT_EQ(Sql(y, check), "ok\nFirst,Second\n");
  EXPECT_EQ(Sql(x, check), "ok\nFourth\n");
}

TEST_F(Profile, FileMovedOverAnOpenProfileIsNotGivenItsLog) {
  // Another program's database renamed over a profile a process has open:
  // the process's log beside the name, which the database would take for
  // its own, must go with the process's connection.
  std::string other = scratch / "other.db";
  ASSERT_EQ(Sql(other,
                "PRAGMA page_size = 1024; PRAGMA journal_mode = WAL; CREATE TABLE t (a);"
                " INSERT INTO t VALUES ('precious')"),
            "wal\n");
  Caller caller = StartCaller(profile);
  ASSERT_TRUE(Call(caller, "register Alpha"));
  ASSERT_EQ(rename(other.c_str(), profile.c_str()), 0);
  EXPECT_FALSE(Call(caller, "register Beta"));
  EXPECT_FALSE(Call(caller, "register Gamma"));
  EXPECT_EQ(End(caller), Line(profile, "the profile was moved or deleted while in use") +
                             Line(profile, "not a pmwp profile"));
  EXPECT_EQ(Sql(profile, "PRAGMA integrity_check; SELECT a FROM t"), "ok\nprecious\n");
}

TEST_F(Profile, AnotherDialoguesLogIsNeverRemoved) {
  // Processes A and C have x.db open; x.db is moved away with its log. C
  // notices first and makes a new profile at x.db, with a log of its own,
  // which it keeps open; then A notices. A may remove only what is its
  // own: C's log, and what another process records through it, stay.
  std::string x = scratch / "x.db", y = scratch / "y.db";
  Caller a = StartCaller(x);
  Caller c = StartCaller(x);
  ASSERT_TRUE(Call(a, "register A1"));
  ASSERT_TRUE(Call(c, "register C1"));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    ASSERT_EQ(rename((x + suffix).c_str(), (y + suffix).c_str()), 0) << suffix;
  }
  EXPECT_FALSE(Call(c, "register C2"));
  EXPECT_TRUE(Call(c, "register C3"));
  EXPECT_FALSE(Call(a, "register A2"));
  Outcome d = Pmwp(x, {"register", "D1", "MYDLL"});
  EXPECT_EQ(d.status, 0);
  EXPECT_TRUE(Call(c, "register C4"));
  for (Caller* caller : {&c, &a})
    EXPECT_EQ(End(*caller), Line(x, "the profile was moved or deleted while in use"));
  const char* check =
      "PRAGMA integrity_check;"
      " SELECT group_concat(name) FROM (SELECT name FROM classes WHERE module = 'MYDLL'"
      " ORDER BY name)";
  EXPECT_EQ(Sql(x, check), "ok\nC3,C4,D1\n");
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

// A profile whose schema was changed: by a trigger that undoes each call,
// one that never ends, a view, an index, a table without its constraints,
// and the same tables in UTF-16.
TEST_F(Profile, SchemaChangedByHandIsRefusedUntouched) {
  auto changed = [](const char* sql) {
    return [sql](const std::filesystem::path& path) {
      ASSERT_EQ(Pmwp(path, {"create", "WPFolder"}).status, 0);
      ASSERT_EQ(Sql(path, sql), "") << sql;
    };
  };
  const Refusal cases[] = {
      {"undoing.db",
       changed("CREATE TRIGGER undo AFTER INSERT ON objects"
               " BEGIN DELETE FROM objects WHERE handle = new.handle; END"),
       "schema changed by hand: trigger undo"},
      {"endless.db",
       changed("CREATE TRIGGER endless BEFORE INSERT ON classes BEGIN SELECT count(*) FROM"
               " (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT i FROM n);"
               " END"),
       "schema changed by hand: trigger endless"},
      {"view.db", changed("CREATE VIEW titles AS SELECT title FROM objects"),
       "schema changed by hand: view titles"},
      {"index.db", changed("CREATE INDEX by_title ON objects (title)"),
       "schema changed by hand: index by_title"},
      {"loose.db",
       changed("DROP TABLE objects; CREATE TABLE objects (handle INTEGER PRIMARY KEY,"
               " class TEXT NOT NULL, title TEXT NOT NULL, location TEXT NOT NULL)"),
       "schema changed by hand: table objects"},
      // Written straight into sqlite_schema, each row's text kept.
      {"shared-root.db",
       changed("PRAGMA writable_schema = ON; UPDATE sqlite_schema SET rootpage = 2"
               " WHERE name = 'sqlite_autoindex_objects_1'"),
       "schema changed by hand: index sqlite_autoindex_objects_1 has page 2 as its root,"
       " as table classes does"},
      {"twice.db",
       changed("PRAGMA writable_schema = ON; INSERT INTO sqlite_schema"
               " SELECT type, name, tbl_name, rootpage, sql FROM sqlite_schema"
               " WHERE name = 'sqlite_autoindex_objects_1'"),
       "schema changed by hand: index sqlite_autoindex_objects_1 listed twice"},
      {"utf16.db",
       [this](const std::filesystem::path& path) {
         ASSERT_EQ(Pmwp(profile, {"create", "WPFolder"}).status, 0);
         std::string tables = Sql(profile,
                                  "SELECT group_concat(sql, ';') FROM sqlite_schema"
                                  " WHERE sql IS NOT NULL");
         std::string make = "PRAGMA encoding = 'UTF-16le'; PRAGMA journal_mode = WAL;" + tables +
                            "; PRAGMA application_id = 1347245904; PRAGMA user_version = 2";
         ASSERT_EQ(Sql(path, make.c_str()), "wal\n");
       },
       "schema changed by hand: text encoding UTF-16le"},
  };
  for (const Refusal& c : cases)
    ExpectRefused(scratch, c);
}

TEST_F(Profile, ChangeMadeWhileADialogueRunsIsSeen) {
  // A trigger, and a newer layout, made by another program between two
  // calls of one process: the second call refuses, and changes nothing.
  const std::pair<const char*, const char*> cases[] = {
      {"CREATE TRIGGER undo AFTER INSERT ON classes"
       " BEGIN DELETE FROM classes WHERE name = new.name; END",
       "schema changed by hand: trigger undo"},
      {"PRAGMA user_version = 3", "profile of layout 3, newer than 2"},
  };
  for (auto [sql, reason] : cases) {
    std::filesystem::remove(profile);
    Caller caller = StartCaller(profile);
    ASSERT_TRUE(Call(caller, "create WPFolder"));
    ASSERT_EQ(Sql(profile, sql), "") << sql;
    EXPECT_FALSE(Call(caller, "register MyClass"));
    EXPECT_EQ(End(caller), Line(profile, reason));
    EXPECT_EQ(Sql(profile, "SELECT count(*) FROM classes WHERE name = 'MyClass'"), "0\n");
  }
}

}  // namespace
