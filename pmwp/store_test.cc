// The store under the shell calls: where the profile is made, what it
// holds for other programs to read, and how a call fails when the store
// cannot carry it out.
#include "pmwp/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "testing/memory_file.h"
#include "testing/profile.h"
#include "testing/rights.h"
#include "workplace/pmwp.h"

namespace {

namespace fs = std::filesystem;

HOBJECT Create(const char* className) {
  return WinCreateObject(className, className, nullptr, "<WP_DESKTOP>", CO_FAILIFEXISTS);
}

unsigned Mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// A scratch folder of the test's own, and no profile named until a test names one.
class Store : public testing::Test {
 protected:
  void SetUp() override {
    // What the tests make stands for the user's own files, which the store
    // takes only when no one else may read them.
    umask(077);
    scratch = ScratchFolder();
    unsetenv("PMWP_PROFILE");
    unsetenv("XDG_DATA_HOME");
    setenv("HOME", (scratch / "home").c_str(), 1);
    StoreClose();
  }
  void TearDown() override {
    StoreClose();
    fs::remove_all(scratch);
  }
  fs::path scratch;
};

TEST_F(Store, MakesTheDefaultProfilePrivately) {
  // HOME's share folder, or XDG_DATA_HOME's when it is absolute.
  // HOME, or XDG_DATA_HOME, must exist: the folders below are made.
  std::string err = StandardError([] { EXPECT_EQ(Create("WPClock"), 0u); });
  EXPECT_EQ(err, "pmwp: " + (scratch / "home/.local/share/pmwp/desktop.db").string() +
                     ": No such file or directory\n");
  EXPECT_TRUE(fs::is_empty(scratch));
  fs::create_directory(scratch / "home");
  fs::create_directory(scratch / "data");
  fs::path home = scratch / "home" / ".local/share/pmwp/desktop.db";
  EXPECT_NE(Create("WPClock"), 0u);
  StoreClose();
  EXPECT_EQ(Mode(home), 0600u);
  for (fs::path folder = home.parent_path(); folder != scratch / "home";
       folder = folder.parent_path()) {
    EXPECT_EQ(Mode(folder), 0700u) << folder;
  }
  setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
  EXPECT_NE(Create("WPClock"), 0u);
  StoreClose();
  EXPECT_EQ(Mode(scratch / "data/pmwp/desktop.db"), 0600u);
  setenv("XDG_DATA_HOME", "relative", 1);
  EXPECT_EQ(Create("WPClock"), 0u);  // back in HOME's, where it exists
  EXPECT_FALSE(fs::exists("relative"));
}

TEST_F(Store, FoldersAreMadeOnlyWhereTheNameAsGivenSays) {
  // ~/.local a link to a folder that does not exist (yet): nothing is made
  // where it points, however long its name; once it exists, the folders
  // below it are. A missing XDG_DATA_HOME is made, private, where its
  // parent exists, and its parents never are.
  fs::create_directories(scratch / "home");
  fs::create_directories(scratch / "elsewhere");
  const fs::path profile = scratch / "home/.local/share/pmwp/desktop.db";
  for (const std::string& target : {std::string("l"), std::string(100, 'l')}) {
    fs::path link = scratch / "home/.local";
    fs::remove(link);
    fs::create_symlink(scratch / "elsewhere" / target, link);
    std::string err = StandardError([] { EXPECT_EQ(Create("WPClock"), 0u); });
    EXPECT_EQ(err, "pmwp: " + profile.string() + ": No such file or directory\n") << target;
    EXPECT_TRUE(fs::is_empty(scratch / "elsewhere")) << target;
  }
  fs::create_directory(scratch / "elsewhere" / std::string(100, 'l'));
  EXPECT_NE(Create("WPClock"), 0u);
  std::string err;
  StoreClose();
  EXPECT_TRUE(fs::exists(scratch / "elsewhere" / std::string(100, 'l') / "share/pmwp/desktop.db"));

  // A name ending in "/" names a folder: no file is made there.
  setenv("PMWP_PROFILE", (scratch / "trailing/").c_str(), 1);
  err = StandardError([] { EXPECT_EQ(Create("WPClock"), 0u); });
  EXPECT_EQ(err, "pmwp: " + (scratch / "trailing/").string() + ": Is a directory\n");
  EXPECT_FALSE(fs::exists(scratch / "trailing"));
  unsetenv("PMWP_PROFILE");

  setenv("XDG_DATA_HOME", (scratch / "absent/data").c_str(), 1);
  err = StandardError([] { EXPECT_EQ(Create("WPClock"), 0u); });
  EXPECT_EQ(err, "pmwp: " + (scratch / "absent/data/pmwp/desktop.db").string() +
                     ": No such file or directory\n");
  EXPECT_FALSE(fs::exists(scratch / "absent"));
  setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
  EXPECT_NE(Create("WPClock"), 0u);
  StoreClose();
  EXPECT_EQ(Mode(scratch / "data"), 0700u);
  EXPECT_EQ(Mode(scratch / "data/pmwp/desktop.db"), 0600u);
}

TEST_F(Store, UnreadableJournalFailsAtOnceAndSaysWhy) {
  // The user's own journal of mode 000 beside the profile, left by a call
  // cut short in rollback mode: SQLite, unable to open it, would take it
  // for another process at work and wait out the whole timeout.
  fs::path profile = scratch / "desktop.db";
  setenv("PMWP_PROFILE", profile.c_str(), 1);
  ASSERT_NE(Create("WPFolder"), 0u);
  StoreClose();
  ASSERT_EQ(Sql(profile, "PRAGMA journal_mode = DELETE"), "delete\n");
  ASSERT_TRUE(SqlAndDie(profile, DIES_MID_TRANSACTION));
  fs::path journal = profile.string() + "-journal";
  ASSERT_TRUE(fs::exists(journal));
  ASSERT_EQ(chmod(journal.c_str(), 0), 0);
  auto start = std::chrono::steady_clock::now();
  std::string err = StandardError([] { EXPECT_EQ(Create("WPClock"), 0u); });
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(err, "pmwp: " + profile.string() + ": " + journal.string() +
                     " cannot be read and written by its owner (chmod 600 makes it so)\n");
  // Mended, the call goes on and the cut transaction is rolled back.
  ASSERT_EQ(chmod(journal.c_str(), 0600), 0);
  EXPECT_NE(Create("WPClock"), 0u);
  StoreClose();
  EXPECT_EQ(Sql(profile, "SELECT count(*) FROM sqlite_schema WHERE name = 'filler'"), "0\n");
}

TEST_F(Store, LeaseHolderIsWaitedForAsByAnyOpen) {
  // Another process of the user's holds a read lease on the profile: an
  // open to write waits until it lets go, as any open does, instead of
  // failing at once.
  fs::path profile = scratch / "desktop.db";
  setenv("PMWP_PROFILE", profile.c_str(), 1);
  ASSERT_NE(Create("WPFolder"), 0u);
  StoreClose();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    static int leased = open(profile.c_str(), O_RDONLY);
    static_cast<void>(signal(SIGIO, [](int) { fcntl(leased, F_SETLEASE, F_UNLCK); }));
    char held = fcntl(leased, F_SETLEASE, F_RDLCK) == 0 ? 'y' : 'n';
    if (write(ready[1], &held, 1) != 1) _exit(1);
    for (;;)
      pause();
  }
  char held = 0;
  ASSERT_EQ(read(ready[0], &held, 1), 1);
  std::string err;
  if (held == 'y') err = StandardError([] { EXPECT_NE(Create("WPClock"), 0u); });
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  if (held != 'y') GTEST_SKIP() << "no leases here";
  EXPECT_EQ(err, "");
}

TEST_F(Store, WithoutProfileEveryCallFailsAndSaysSo) {
  unsetenv("HOME");
  std::string err = StandardError([] {
    EXPECT_EQ(Create("WPClock"), 0u);
    EXPECT_EQ(WinRegisterObjectClass("MyClass", "MYDLL"), 0u);
  });
  EXPECT_EQ(err,
            "pmwp: no profile: set PMWP_PROFILE or HOME\n"
            "pmwp: no profile: set PMWP_PROFILE or HOME\n");
}

TEST_F(Store, ProfileLastsAndReadsPlainly) {
  fs::path profile = scratch / "desktop.db";
  setenv("PMWP_PROFILE", profile.c_str(), 1);
  ASSERT_EQ(WinRegisterObjectClass("MyClass", "C:\\OS2\\DLL\\MYDLL.DLL"), 1u);
  ASSERT_EQ(WinDeregisterObjectClass("WPClock"), 1u);
  StoreClose();
  HOBJECT handle = Create("MyClass");
  EXPECT_NE(handle, 0u);
  EXPECT_EQ(Create("WPClock"), 0u);
  StoreClose();

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(profile.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT (SELECT application_id FROM pragma_application_id),"
                               " (SELECT user_version FROM pragma_user_version),"
                               " (SELECT journal_mode FROM pragma_journal_mode),"
                               " (SELECT count(*) FROM classes),"
                               " (SELECT module || abstract FROM classes WHERE name = 'MyClass'),"
                               " handle, class, title, location FROM objects",
                               -1, &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 0x504D5750);
  EXPECT_EQ(sqlite3_column_int(stmt, 1), 2);
  auto text = [&](int column) {
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, column)));
  };
  EXPECT_EQ(text(2), "wal");
  EXPECT_EQ(sqlite3_column_int(stmt, 3), 12);  // eleven built in, less WPClock, and MyClass
  EXPECT_EQ(text(4), "C:\\OS2\\DLL\\MYDLL.DLL0");
  EXPECT_EQ(sqlite3_column_int64(stmt, 5), handle);
  EXPECT_EQ(text(6), "MyClass");
  EXPECT_EQ(text(7), "MyClass");
  EXPECT_EQ(text(8), "<WP_DESKTOP>");
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

TEST_F(Store, HandlesRunOutAtThirtyTwoBits) {
  fs::path profile = scratch / "desktop.db";
  setenv("PMWP_PROFILE", profile.c_str(), 1);
  ASSERT_NE(Create("WPFolder"), 0u);
  StoreClose();
  // As if all but one handle had been given.
  ASSERT_EQ(Sql(profile, "INSERT INTO objects VALUES (4294967294, 'WPFolder', 'Last', 'x')"), "");
  std::string err = StandardError([] {
    EXPECT_EQ(Create("WPClock"), 4294967295u);
    EXPECT_EQ(Create("WPShredder"), 0u);
  });
  EXPECT_EQ(err,
            "pmwp: " + profile.string() + ": no handle is left: all 4294967295 have been given\n");
}

TEST_F(Store, LockHeldPastTheTimeoutFailsTheCallOnly) {
  fs::path profile = scratch / "desktop.db";
  setenv("PMWP_PROFILE", profile.c_str(), 1);
  ASSERT_NE(Create("WPFolder"), 0u);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(profile.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto start = std::chrono::steady_clock::now();
  std::string err = StandardError([] { EXPECT_EQ(Create("WPClock"), 0u); });
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(err, "pmwp: " + profile.string() + ": database is locked\n");
  EXPECT_GE(waited, std::chrono::seconds(4));
  EXPECT_LT(waited, std::chrono::seconds(30));
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  // Nothing was made; the next call opens the profile again and succeeds.
  EXPECT_NE(Create("WPClock"), 0u);
}

TEST_F(Store, RelativeNameWithoutAWorkingFolderIsRefused) {
  fs::path gone = scratch / "gone";
  fs::create_directory(gone);
  fs::path here = fs::current_path();
  fs::current_path(gone);
  fs::remove(gone);
  setenv("PMWP_PROFILE", "pmwp-stray.db", 1);
  bool there = fs::exists("/pmwp-stray.db");
  std::string err = StandardError([] { EXPECT_EQ(Create("WPClock"), 0u); });
  fs::current_path(here);
  EXPECT_EQ(err, "pmwp: pmwp-stray.db: cannot make the name absolute: No such file or directory\n");
  EXPECT_EQ(fs::exists("/pmwp-stray.db"), there);
}

// Whether a process other than this one sees a read lock on the part of
// the file at path where SQLite's readers take theirs.
bool ReadLockHeld(const fs::path& path) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0x40000002;  // after the pending and reserved bytes
    lock.l_len = 510;
    _exit(fd >= 0 && fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(Store, OpeningKeepsTheLocksOfTheProcesssOwnConnections) {
  // A program that links the store and reads the profile through a
  // connection of its own: closing any descriptor of the file would drop
  // that connection's locks, and with them the log's safety.
  fs::path profile = scratch / "desktop.db";
  setenv("PMWP_PROFILE", profile.c_str(), 1);
  ASSERT_NE(Create("WPFolder"), 0u);
  StoreClose();
  sqlite3* mine = nullptr;
  ASSERT_EQ(sqlite3_open(profile.c_str(), &mine), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(mine, "BEGIN; SELECT count(*) FROM classes", nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_TRUE(ReadLockHeld(profile));
  EXPECT_NE(Create("WPClock"), 0u);
  EXPECT_TRUE(ReadLockHeld(profile));
  StoreClose();
  EXPECT_TRUE(ReadLockHeld(profile));
  sqlite3_close(mine);
}

TEST_F(Store, PathIsMeasuredAsSqliteWillResolveIt) {
  // A short relative name in a deep working folder, and a short name through
  // a link to a deep folder, are long once resolved.
  fs::path deep = scratch;
  for (int i = 0; i < 5; ++i)
    deep /= std::string(100, 'd');
  fs::create_directories(deep);
  fs::create_directory_symlink(deep, scratch / "link");
  fs::path here = fs::current_path();
  fs::current_path(deep);
  for (const std::string& path : {std::string("x.db"), (scratch / "link/x.db").string()}) {
    setenv("PMWP_PROFILE", path.c_str(), 1);
    std::string err = StandardError([] { EXPECT_EQ(Create("WPClock"), 0u); });
    EXPECT_TRUE(err.starts_with("pmwp: " + path + ": path too long: ")) << err;
    EXPECT_FALSE(fs::exists(deep / "x.db"));
  }
  fs::current_path(here);
}

// The races of opening made certain: another program's action, run at one
// step of the store's opening, as if it had come just then.
std::function<void(const std::string&)> onStep;

class Race : public Store {
 protected:
  void SetUp() override {
    Store::SetUp();
    profile = scratch / "desktop.db";
    setenv("PMWP_PROFILE", profile.c_str(), 1);
    StoreStepHook = [](const char* step) {
      if (onStep) onStep(step);
    };
  }
  void TearDown() override {
    StoreStepHook = nullptr;
    onStep = nullptr;
    Store::TearDown();
  }
  // Runs action once, the first time the store reaches step.
  static void At(const std::string& step, const std::function<void()>& action) {
    onStep = [step, action, done = false](const std::string& reached) mutable {
      if (reached != step || done) return;
      done = true;
      action();
    };
  }
  fs::path profile;
};

TEST_F(Race, RootActsAsTheUserWhoseFolderIsSwappedAfterTheWalk) {
  // Root with nobody's HOME. Once root has walked to nobody's profile,
  // nobody puts a link to a folder only root may enter in place of the
  // profile's folder: SQLite opens by name, as nobody, and is refused.
  const passwd* user = getpwnam("nobody");
  if (geteuid() != 0 || user == nullptr) GTEST_SKIP() << "needs root and the user nobody";
  unsetenv("PMWP_PROFILE");
  fs::path hidden = scratch / "rootonly";
  fs::create_directories(hidden);
  chmod(hidden.c_str(), 0700);
  std::ofstream(hidden / "desktop.db").close();
  chmod(scratch.c_str(), 0755);
  fs::path share = scratch / "home/.local/share";
  fs::create_directories(share / "pmwp");
  for (fs::path path = share / "pmwp"; path != scratch; path = path.parent_path()) {
    ASSERT_EQ(chown(path.c_str(), user->pw_uid, user->pw_gid), 0);
  }
  const std::string own = Rights();
  std::string during;
  At("walked", [&] {
    during = Rights();
    fs::rename(share / "pmwp", share / "mine");
    fs::create_symlink(hidden, share / "pmwp");
  });
  std::string err = StandardError([] {
    EXPECT_EQ(Create("WPClock"), 0u);
    EXPECT_EQ(Create("WPClock"), 0u);
  });
  std::string line = "pmwp: " + (share / "pmwp/desktop.db").string() + ": ";
  EXPECT_EQ(err, line + "unable to open database file\n" + line + "Permission denied\n");
  EXPECT_EQ(fs::file_size(hidden / "desktop.db"), 0u);
  EXPECT_EQ(std::distance(fs::directory_iterator(hidden), {}), 1);
  EXPECT_TRUE(during.starts_with("uid " + std::to_string(user->pw_uid) + " gid " +
                                 std::to_string(user->pw_gid) + " "))
      << during;
  EXPECT_EQ(Rights(), own) << "root again between calls";
}

TEST_F(Race, FifoPutInThePlaceOfTheFileIsRefusedAtOnce) {
  // Once the file was judged, the user puts a FIFO in its place, which
  // SQLite would open by name and wait on until someone wrote to it.
  ASSERT_NE(Create("WPFolder"), 0u);
  StoreClose();
  At("walked", [&] {
    fs::rename(profile, scratch / "kept.db");
    ASSERT_EQ(mkfifo(profile.c_str(), 0600), 0);
  });
  std::string err = StandardError([] { EXPECT_EQ(Create("WPClock"), 0u); });
  EXPECT_EQ(err, "pmwp: " + profile.string() +
                     ": unable to open database file (No such device or address)\n");
  err = StandardError([] { EXPECT_EQ(Create("WPClock"), 0u); });
  EXPECT_EQ(err, "pmwp: " + profile.string() + ": not a regular file\n");
}

// The file's header bytes 18 and 19: 1 in rollback mode, 2 in log mode.
std::string JournalMode(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  char header[20] = {};
  in.read(header, sizeof header);
  return std::to_string(header[18]) + std::to_string(header[19]);
}

TEST_F(Race, FileChangedAfterItWasLookedAtIsJudgedBeforeAnyWrite) {
  // An empty file that another program writes a table into, and another
  // program's database moved over the profile, between the look and the
  // opening to write: refused, still in rollback mode, byte for byte.
  fs::path other = scratch / "other.db";
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"written to",
       [&] {
         std::ofstream(profile).close();
         At("looked", [&] { Sql(profile, "CREATE TABLE notes (text)"); });
       }},
      {"moved over",
       [&] {
         ASSERT_NE(Create("WPFolder"), 0u);
         StoreClose();
         Sql(other, "CREATE TABLE notes (text); INSERT INTO notes VALUES ('x')");
         At("looked", [&] { fs::rename(other, profile); });
       }},
  };
  for (const auto& [name, prepare] : cases) {
    fs::remove(profile);
    prepare();
    std::string err = StandardError([] { EXPECT_EQ(Create("WPClock"), 0u); });
    EXPECT_EQ(err, "pmwp: " + profile.string() + ": not a pmwp profile\n") << name;
    EXPECT_EQ(JournalMode(profile), "11") << name;
    EXPECT_EQ(Sql(profile, "SELECT name FROM sqlite_schema"), "notes\n") << name;
  }
}

TEST_F(Race, JournalRecoveredMeanwhileIsWaitedFor) {
  // A new profile's first transaction died, leaving a hot journal on what
  // was an empty file. As the store reads past SQLite what the journal was
  // made on, another process rolls it back and lays a profile out, into its
  // log, which it keeps open: the store must look again, not refuse.
  fs::path reference = scratch / "reference.db";
  setenv("PMWP_PROFILE", reference.c_str(), 1);
  ASSERT_NE(Create("WPFolder"), 0u);
  StoreClose();
  std::string layout =
      Sql(reference, "SELECT group_concat(sql, ';') FROM sqlite_schema WHERE sql IS NOT NULL");
  layout = "PRAGMA journal_mode = WAL; BEGIN;" + layout +
           "; PRAGMA application_id = 1347245904; PRAGMA user_version = 2; COMMIT";
  setenv("PMWP_PROFILE", profile.c_str(), 1);
  std::ofstream(profile).close();
  ASSERT_TRUE(SqlAndDie(profile, DIES_MID_TRANSACTION));
  ASSERT_TRUE(fs::exists(profile.string() + "-journal"));
  sqlite3* recovering = nullptr;
  At("hot", [&] {
    ASSERT_EQ(sqlite3_open(profile.c_str(), &recovering), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(recovering, layout.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(recovering);
    ASSERT_FALSE(fs::exists(profile.string() + "-journal"));
  });
  std::string err =
      StandardError([] { EXPECT_EQ(WinRegisterObjectClass("MyClass", "MYDLL"), 1u); });
  EXPECT_EQ(err, "");
  sqlite3_close(recovering);
  StoreClose();
  EXPECT_EQ(Sql(profile, "PRAGMA integrity_check; SELECT name FROM classes"), "ok\nMyClass\n");
}

}  // namespace
