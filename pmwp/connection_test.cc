// The order of a call: the file judged, then the call's rules, and only
// then any write; a call refused or failed leaves every file as it was, and
// a limit of the process is said as such, never taken for a fault of the
// file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "testing/memory_file.h"
#include "testing/process.h"
#include "testing/profile.h"
#include "testing/scratch.h"

namespace {

namespace fs = std::filesystem;

using Args = std::vector<std::string>;

// Runs program with args on the profile at path, under a limit of the
// process (resource at most limit; none when resource is negative).
// Sets a limit of the process, none when resource is negative. The
// descriptors the test leaves open are closed first, so that a limit on
// them counts from 3 whatever the test holds, and leaves room for the
// dynamic loader's one at a time.
bool Bound(int resource, rlim_t limit) {
  rlimit bound{limit, limit};
  return resource < 0 || (close_range(3, ~0U, 0) == 0 && setrlimit(resource, &bound) == 0);
}

Outcome Limited(const char* program, const std::string& path, const Args& args,
                const std::string& input = "", int resource = -1, rlim_t limit = 0) {
  return RunProgram(program, args, input, [&] {
    return setenv("PMWP_PROFILE", path.c_str(), 1) == 0 && Bound(resource, limit);
  });
}

Outcome Pmwp(const std::string& path, const Args& args, int resource = -1, rlim_t limit = 0) {
  return Limited(PMWP_BINARY, path, args, "", resource, limit);
}

// Runs sql, a transaction, on path in a process that dies as it commits:
// once SQLite has written the file, just before it deletes the journal
// (a program killed then leaves a hot journal). False when sql failed.
bool CommitAndDie(const std::string& path, const char* sql) {
  pid_t pid = fork();
  if (pid == 0) {
    static sqlite3_vfs dying = *sqlite3_vfs_find(nullptr);
    static int (*remove)(sqlite3_vfs*, const char*, int) = dying.xDelete;
    dying.zName = "dying";
    dying.xDelete = [](sqlite3_vfs* vfs, const char* name, int sync) {
      if (std::string(name).ends_with("-journal")) _exit(0);
      return remove(vfs, name, sync);
    };
    sqlite3* db = nullptr;
    if (sqlite3_vfs_register(&dying, 1) != SQLITE_OK || sqlite3_open(path.c_str(), &db) != 0) {
      _exit(1);
    }
    sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    _exit(1);
  }
  return Wait(pid) == 0;
}

class Order : public ScratchProfile {};

TEST_F(Order, RefusedCallsLeaveEveryFileAsItWas) {
  // Each call the shell's rules refuse, on a profile of layout 1 (in either
  // journal mode: it would be upgraded, and switched to the log), on an
  // empty file (it would be laid out), and on none at all: status 1, and
  // every file byte for byte, no journal or profile made (but for the
  // empty log and its index that a reader of a file in log mode makes).
  const struct {
    const char* name;
    std::string sql;  // what makes the profile; none for no file
  } profiles[] = {
      {"layout 1", LAYOUT_1_TABLES},
      {"layout 1 in log mode", std::string("PRAGMA journal_mode = WAL;") + LAYOUT_1_TABLES},
      {"an empty file", ""},
      {"no file", ""},
  };
  const Args calls[] = {
      {"destroy", "7"},          {"create", "WPObject"},
      {"create", "Unknown"},     {"register", "WPFolder", "OTHER"},
      {"deregister", "Unknown"},
  };
  for (const auto& p : profiles) {
    for (const Args& call : calls) {
      SCOPED_TRACE(std::string(p.name) + ": " + call[0] + " " + call[1]);
      fs::remove_all(scratch);
      fs::create_directory(scratch);
      if (!p.sql.empty()) {
        ASSERT_NE(Sql(profile, p.sql.c_str()).substr(0, 6), "error:");
      }
      if (std::string(p.name) == "an empty file") std::ofstream(profile).close();
      auto before = Snapshot(scratch);
      Outcome got = Pmwp(profile, call);
      EXPECT_EQ(got.status, 1) << got.errors;
      EXPECT_EQ(LessReadersLog(Snapshot(scratch), before, profile), before);
    }
  }
  // The tool's own refused create alike.
  Sql(profile, LAYOUT_1_TABLES);
  auto before = Snapshot(scratch);
  Outcome tool = Limited(OMBRIX_BINARY, profile, {}, "1 WPObject\n4\n");
  EXPECT_EQ(tool.status, 3);
  EXPECT_NE(tool.output.find("ERROR!  'WPObject' may not exist!"), std::string::npos)
      << tool.output;
  EXPECT_EQ(Snapshot(scratch), before);
  // The first call that changes it upgrades it, and switches it to the log.
  ASSERT_EQ(Pmwp(profile, {"destroy", "3"}).status, 0);
  EXPECT_EQ(Sql(profile, "PRAGMA user_version; PRAGMA journal_mode"), "2\nwal\n");
}

TEST_F(Order, FailedCallLeavesNothingMade) {
  // A new profile whose first call cannot be written whole (the file size
  // limit, below what a laid-out profile takes; too few descriptors): no
  // profile, journal or folder is left, and the line says why.
  fs::path data = scratch / "data";
  fs::create_directory(data);
  const struct {
    int resource;
    rlim_t limit;
    const char* reason;
  } limits[] = {
      {RLIMIT_FSIZE, 4096, "the file size limit (ulimit -f) is reached"},
      {RLIMIT_NOFILE, 4, "Too many open files"},
  };
  for (const auto& l : limits) {
    SCOPED_TRACE(l.reason);
    Outcome got = RunProgram(PMWP_BINARY, {"register", "A", "B"}, "", [&] {
      return unsetenv("PMWP_PROFILE") == 0 && setenv("XDG_DATA_HOME", data.c_str(), 1) == 0 &&
             Bound(l.resource, l.limit);
    });
    EXPECT_EQ(got.status, 3);
    EXPECT_EQ(got.errors, "pmwp: " + (data / "pmwp/desktop.db").string() + ": " + l.reason + "\n");
    EXPECT_TRUE(fs::is_empty(data));
  }
}

TEST_F(Order, FirstCallsAtOnceAllLandOrSayWhy) {
  // Processes making the first calls on a profile that is not there yet, at
  // once: the refused ones leave nothing, the registering ones all end
  // done or "registered already", the class is there, and no draft is
  // left beside the profile.
  fs::path data = scratch / "data";
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(data);
    fs::create_directory(data);
    const Args calls[] = {
        {"destroy", "7"}, {"register", "A", "B"}, {"create", "WPObject"}, {"register", "A", "B"}};
    std::vector<pid_t> pids;
    std::vector<int> errors;
    for (const Args& call : calls) {
      int err = MemoryFile("");
      errors.push_back(err);
      std::vector<std::string> words(call.begin(), call.end());
      pid_t pid = fork();
      if (pid == 0) {
        dup2(err, STDERR_FILENO);
        unsetenv("PMWP_PROFILE");
        setenv("XDG_DATA_HOME", data.c_str(), 1);
        std::vector<char*> argv{const_cast<char*>(PMWP_BINARY)};
        for (std::string& word : words)
          argv.push_back(word.data());
        argv.push_back(nullptr);
        execv(PMWP_BINARY, argv.data());
        _exit(98);
      }
      pids.push_back(pid);
    }
    const std::string at = "pmwp: " + (data / "pmwp/desktop.db").string() + ": ";
    int done = 0;
    for (std::size_t i = 0; i < pids.size(); ++i) {
      int status = Wait(pids[i]);
      std::string said = Contents(errors[i]);
      close(errors[i]);
      if (calls[i][0] != "register") {
        EXPECT_EQ(status, 1) << said;
        continue;
      }
      done += status == 0 ? 1 : 0;
      if (status != 0) {
        EXPECT_EQ(said, at + "the class 'A' is registered already\n");
      }
    }
    EXPECT_EQ(done, 1);
    EXPECT_EQ(Sql(data / "pmwp/desktop.db", "SELECT count(*) FROM classes WHERE name = 'A'"),
              "1\n");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(data / "pmwp"))
      names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"desktop.db"});
  }
}

TEST_F(Order, AnotherProgramsHotJournalIsJudgedAsItsRollbackLeavesIt) {
  // Another program's database whose unfinished transaction had written
  // the profile's marks into the file: rolled back, it is no profile. So
  // check says so, and a call refuses it without rolling it back. And a
  // journal cut short, which SQLite would not play back, hides nothing: the
  // database beside it is judged as it is.
  const std::string foreign = "not a pmwp profile (its hot journal is left for its owner)";
  const struct {
    const char* name;
    std::function<void()> make;
    std::string reason;
  } cases[] = {
      {"marks written by an unfinished transaction",
       [&] {
         ASSERT_EQ(Sql(profile, "CREATE TABLE notes (x); INSERT INTO notes VALUES (1)"), "");
         ASSERT_TRUE(
             CommitAndDie(profile,
                          "BEGIN; PRAGMA application_id = 1347245904;"
                          " PRAGMA user_version = 2; INSERT INTO notes VALUES (2); COMMIT"));
         std::string header = Bytes(profile).substr(0, 100);
         ASSERT_EQ(header.substr(68, 4), "PMWP") << "the marks did not reach the file";
       },
       foreign},
      {"a journal of 8 bytes",
       [&] {
         ASSERT_EQ(
             Sql(profile, "CREATE TABLE notes (x); INSERT INTO notes VALUES (zeroblob(5000))"), "");
         std::ofstream(profile + "-journal") << "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7";
       },
       foreign},
      {"another profile's journal beside a profile in log mode",
       [&] {
         // Another profile, in rollback mode, whose call died as it
         // committed; its journal put beside this one.
         std::string other = scratch / "other.db";
         ASSERT_EQ(Pmwp(other, {"register", "Other", "OTHER"}).status, 0);
         ASSERT_EQ(Sql(other, "PRAGMA journal_mode = DELETE"), "delete\n");
         ASSERT_TRUE(CommitAndDie(other, "BEGIN; DELETE FROM classes; COMMIT"));
         ASSERT_EQ(Pmwp(profile, {"register", "Mine", "MINE"}).status, 0);
         fs::copy_file(other + "-journal", profile + "-journal");
       },
       "a journal beside it that cannot be its own (the file is in log mode): move the journal "
       "away"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(scratch);
    fs::create_directory(scratch);
    c.make();
    ASSERT_TRUE(fs::exists(profile + "-journal"));
    auto before = Snapshot(scratch);
    const std::string reason = c.reason;
    Outcome check = Pmwp(profile, {"check"});
    EXPECT_EQ(check.output, profile + ": " + reason + "\n");
    EXPECT_EQ(check.status, 4);
    Outcome create = Pmwp(profile, {"create", "WPClock"});
    EXPECT_EQ(create.errors, line + reason + "\n");
    EXPECT_EQ(create.status, 3);
    EXPECT_EQ(Snapshot(scratch), before);
  }
}

TEST_F(Order, CheckTellsSoundFaultyAndCouldNotLook) {
  // Sound: 0, on standard output. A fault of the file: 4, on standard
  // output. A process that cannot look (descriptors or the file size limit
  // run out, no profile named): 3, one line on standard error, nothing on
  // standard output. None changes a file, but for the log's index and an
  // empty log, which a reader makes.
  // Each case on a copy of its own, made while nothing has it open.
  fs::path sound = scratch / "sound.db", foreign = scratch / "foreign.db";
  ASSERT_EQ(Pmwp(sound, {"register", "Mine", "MINE"}).status, 0);
  Sql(foreign, "CREATE TABLE notes (x)");
  const struct {
    const char* name;
    fs::path from;
    int resource;
    rlim_t limit;
    std::string output, errors;  // PATH for the case's profile
    int status;
  } cases[] = {
      {"descriptors", sound, RLIMIT_NOFILE, 4, "", "pmwp: PATH: Too many open files\n", 3},
      {"file size", sound, RLIMIT_FSIZE, 16384, "",
       "pmwp: PATH: the file size limit (ulimit -f) is reached\n", 3},
      {"sound", sound, -1, 0, "PATH: sound\n", "", 0},
      {"foreign", foreign, -1, 0, "PATH: not a pmwp profile\n", "", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path folder = scratch / c.name;
    fs::create_directory(folder);
    fs::copy_file(c.from, folder / "desktop.db");
    const std::string path = folder / "desktop.db";
    auto named = [&path](std::string text) {
      std::size_t at = text.find("PATH");
      return at == std::string::npos ? text : text.replace(at, 4, path);
    };
    auto before = Snapshot(folder);
    Outcome got = Pmwp(path, {"check"}, c.resource, c.limit);
    EXPECT_EQ(got.output, named(c.output));
    EXPECT_EQ(got.errors, named(c.errors));
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(LessReadersLog(Snapshot(folder), before, path), before);
  }
  Outcome none = RunProgram(PMWP_BINARY, {"check"}, "", [] {
    return unsetenv("PMWP_PROFILE") == 0 && unsetenv("HOME") == 0 && unsetenv("XDG_DATA_HOME") == 0;
  });
  EXPECT_EQ(none.output, "");
  EXPECT_EQ(none.errors, "pmwp: no profile: set PMWP_PROFILE or HOME\n");
  EXPECT_EQ(none.status, 3);
}

TEST_F(Order, FaultsInjectedAreNoFaultsOfTheFile) {
  // Under strace's fault injection: a lock call that fails is no fault of
  // the profile (check: 3, one line); a first call
  // killed at any of its first removals of a file leaves, under the
  // profile's name, nothing or a sound profile.
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizers' runtime makes calls of its own, which strace would fail";
#endif
  const char* strace = "/usr/bin/strace";
  if (access(strace, X_OK) != 0) GTEST_SKIP() << "no strace here";
  ASSERT_EQ(Pmwp(profile, {"register", "Mine", "MINE"}).status, 0);
  auto traced = [&](const std::string& path, const std::string& inject, const Args& args) {
    Args all{"-f", "-o", "/dev/null", "-e", "inject=" + inject, PMWP_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    return Limited(strace, path, all);
  };
  // (A lock call: the dynamic loader makes none, so that a dynamic build
  // fails where a static one does.)
  for (const char* inject : {"fcntl:error=EIO:when=1", "fcntl:error=EIO:when=2"}) {
    Outcome got = traced(profile, inject, {"check"});
    EXPECT_EQ(got.status, 3) << inject << ": " << got.output;
    EXPECT_EQ(got.output, "") << inject;
    EXPECT_TRUE(got.errors.starts_with(line)) << inject << ": " << got.errors;
  }
  for (int when = 1; when <= 4; ++when) {
    std::string fresh = scratch / ("new" + std::to_string(when) + ".db");
    traced(fresh, "unlink:signal=KILL:when=" + std::to_string(when), {"create", "WPClock"});
    if (!fs::exists(fresh)) continue;
    EXPECT_EQ(Pmwp(fresh, {"check"}).output, fresh + ": sound\n") << when;
  }
}

TEST_F(Order, LeaseHeldPastTheCallsTimeFailsTheCall) {
  // A holder of a lease on the profile that never lets it go keeps every
  // open of it waiting for the kernel's lease-break time (45 s by
  // default): the call gives up when its own 5 s are over.
  ASSERT_EQ(Pmwp(profile, {"register", "Mine", "MINE"}).status, 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    static_cast<void>(signal(SIGIO, SIG_IGN));
    int fd = open(profile.c_str(), O_RDONLY);
    char held = fd >= 0 && fcntl(fd, F_SETLEASE, F_RDLCK) == 0 ? 'y' : 'n';
    static_cast<void>(write(ready[1], &held, 1));
    pause();
    _exit(0);
  }
  char held = 'n';
  ASSERT_EQ(read(ready[0], &held, 1), 1);
  if (held != 'y') {
    kill(holder, SIGKILL);
    Wait(holder);
    GTEST_SKIP() << "cannot take a lease here";
  }
  auto start = std::chrono::steady_clock::now();
  Outcome got = Pmwp(profile, {"register", "Other", "OTHER"});
  auto took = std::chrono::steady_clock::now() - start;
  kill(holder, SIGKILL);
  Wait(holder);
  close(ready[0]);
  close(ready[1]);
  EXPECT_EQ(got.status, 3);
  EXPECT_TRUE(got.errors.starts_with(line)) << got.errors;
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_EQ(Pmwp(profile, {"register", "Other", "OTHER"}).status, 0);
}

TEST_F(Order, DotsInTheDataFolderAreNoFoldersToMake) {
  // XDG_DATA_HOME, missing, named with a "." or a ".." in it, is made as
  // the same name without them would be.
  for (const char* name : {"new/", "new/.", "new/./", "new/x/.."}) {
    SCOPED_TRACE(name);
    fs::remove_all(scratch / "new");
    Outcome got = RunProgram(PMWP_BINARY, {"register", "A", "B"}, "", [&] {
      return unsetenv("PMWP_PROFILE") == 0 &&
             setenv("XDG_DATA_HOME", (scratch / name).c_str(), 1) == 0;
    });
    EXPECT_EQ(got.status, 0) << got.errors;
    EXPECT_TRUE(fs::exists(scratch / "new/pmwp/desktop.db"));
  }
}

}  // namespace
