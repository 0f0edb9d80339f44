// The store end to end while processes keep a profile open between calls,
// as dialogues do: locks waited for, a log a reader kept growing, a
// profile moved, replaced or changed by hand under an open connection.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "testing/caller.h"
#include "testing/memory_file.h"
#include "testing/process.h"
#include "testing/profile.h"

namespace {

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
