// Memory that runs out anywhere in a call, as SQLite tests itself: the Nth
// allocation fails, SQLite's (through its allocator hook) or the store's own
// (through operator new), for every N until the call no longer reaches it.
// Each call that fails must write one line, change nothing, leave no
// descriptor open, and leave the store able to carry out the next call; a
// read that succeeds gives all it read, and no read makes anything.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "pmwp/desktop.h"
#include "pmwp/store.h"
#include "testing/memory_file.h"
#include "testing/profile.h"
#include "workplace/pmwp.h"

namespace {

// Allocations left until the one that fails; 0 when none is to fail.
long countdown = 0;
// Whether every allocation after that one fails too, as when memory is
// exhausted, rather than that one alone.
bool persistent = false;
bool failed = false;

bool FailNow() {
  if (failed && persistent) return true;
  if (countdown == 0 || --countdown > 0) return false;
  failed = true;
  return true;
}

void Arm(long n, bool always) {
  failed = false;
  persistent = always;
  countdown = n;
}

// Stops failing; says whether an allocation failed.
bool Disarm() {
  countdown = 0;
  persistent = false;
  return failed;
}

sqlite3_mem_methods sqliteMemory;

void* SqliteMalloc(int n) {
  return FailNow() ? nullptr : sqliteMemory.xMalloc(n);
}

void* SqliteRealloc(void* p, int n) {
  return FailNow() ? nullptr : sqliteMemory.xRealloc(p, n);
}

// Before anything initializes SQLite.
const bool hooked = [] {
  sqlite3_config(SQLITE_CONFIG_GETMALLOC, &sqliteMemory);
  sqlite3_mem_methods hook = sqliteMemory;
  hook.xMalloc = SqliteMalloc;
  hook.xRealloc = SqliteRealloc;
  return sqlite3_config(SQLITE_CONFIG_MALLOC, &hook) == SQLITE_OK;
}();

void* Allocate(std::size_t size) {
  return FailNow() ? nullptr : std::malloc(size == 0 ? 1 : size);
}

}  // namespace

// The store's own allocations. Every form is replaced, so that each pairs
// with its own release (AddressSanitizer checks that they match); the
// releases are kept out of line, where g++ would take the free() inside
// for a mismatch.
void* operator new(std::size_t size) {
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t& /*unused*/) noexcept {
  return Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t& /*unused*/) noexcept {
  return Allocate(size);
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t /*unused*/) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p, std::size_t /*unused*/) noexcept {
  std::free(p);
}

namespace {

namespace fs = std::filesystem;

// What the profile at path holds, read without writing: its marks, schema
// and rows; empty if there is no file or nothing in it.
std::string Dump(const fs::path& path) {
  sqlite3* db = nullptr;
  std::string rows;
  auto row = [](void* out, int n, char** values, char** /*names*/) {
    auto* text = static_cast<std::string*>(out);
    for (int i = 0; i < n; ++i)
      *text += (values[i] != nullptr ? values[i] : "NULL") + std::string("|");
    *text += '\n';
    return 0;
  };
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    if (sqlite3_exec(db,
                     "SELECT * FROM pragma_application_id, pragma_user_version;"
                     " SELECT type, name, sql FROM sqlite_schema ORDER BY name",
                     row, &rows, nullptr) != SQLITE_OK ||
        (rows.find("table|classes") != std::string::npos &&
         sqlite3_exec(db,
                      "SELECT * FROM classes ORDER BY name; SELECT * FROM objects ORDER BY handle",
                      row, &rows, nullptr) != SQLITE_OK)) {
      rows += std::string("error: ") + sqlite3_errmsg(db);
    }
  }
  sqlite3_close(db);
  // An empty database is what a new profile is before it is laid out.
  return rows == "0|0|\n" ? "" : rows;
}

// The process's open descriptors, one "FD -> TARGET" line each, but for the
// one that lists them.
std::string OpenDescriptors() {
  std::string open;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return "cannot list /proc/self/fd";
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.' || entry->d_name == std::to_string(dirfd(dir))) continue;
    std::error_code error;
    fs::path target = fs::read_symlink(fs::path("/proc/self/fd") / entry->d_name, error);
    open += std::string(entry->d_name) + " -> " + target.string() + "\n";
  }
  closedir(dir);
  return open;
}

// Where the store finds its profile for a round: at path (PMWP_PROFILE), or,
// when home is given, under home, as a user's first run finds it, which
// makes the folders up to it.
void Locate(const fs::path& path, const fs::path& home) {
  if (home.empty()) {
    setenv("PMWP_PROFILE", path.c_str(), 1);
    return;
  }
  unsetenv("PMWP_PROFILE");
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", home.c_str(), 1);
}

// What the last read gave: its rows, or the check's findings, a line each.
// Its room is made before any allocation fails, so that filling it
// allocates nothing.
std::string gave;
std::vector<std::string> findings;

void Give(const std::vector<const char*>& row) {
  for (const char* column : row)
    gave.append(column != nullptr ? column : "NULL").push_back('|');
  gave.push_back('\n');
}

struct Call {
  const char* name;
  std::function<bool()> run;  // true when the call succeeds
  bool reads = false;         // makes nothing, and gives what it read
  bool open = false;          // through the connection a call left open
  bool refusedOnNew = false;  // a new profile has no object for it, or no rows
};

// The existing profile's object has the handle 1; a new profile has none.
// A read through an open profile is swept on the existing one alone: the
// change that opens a new one lays it out.
const Call CALLS[] = {
    {"create",
     [] { return WinCreateObject("WPClock", "Clock", nullptr, "<WP_DESKTOP>", CO_FAILIFEXISTS); }},
    {"register", [] { return WinRegisterObjectClass("Fresh", "FRESH") == 1; }},
    {"deregister", [] { return WinDeregisterObjectClass("WPShredder") == 1; }},
    {"destroy", [] { return WinDestroyObject(1) == 1; }, false, false, true},
    {"list classes", [] { return ListClasses(Give); }, true, false, true},
    {"list objects", [] { return ListObjects(Give); }, true, false, true},
    {"list classes, the profile open", [] { return ListClasses(Give); }, true, true},
};

const Call CHECK = {"check",
                    [] {
                      bool done = StoreCheck(findings);
                      for (const std::string& finding : findings)
                        gave.append(finding).push_back('\n');
                      return done;
                    },
                    true};

// What became of a call whose Nth allocation failed.
struct Round {
  bool hit = false;  // an allocation failed
  bool done = false;
  std::string gave;                   // what the call read
  std::string after;                  // the profile after the call
  bool next = false;                  // the next call, on a failure, succeeded
  std::string errors;                 // standard error, of the call
  std::string nextErrors;             // and of the next call
  bool made = false;                  // folders left in home with no profile in them
  std::string openBefore, openAfter;  // the process's descriptors
};

// Runs call on the profile at path (under home, if given) with allocation n
// failing (none when 0), then, if it failed, the same call again; closes
// the profile.
Round RunFailing(const fs::path& path, const Call& call, long n, bool always,
                 const fs::path& home = {}) {
  Round round;
  Locate(path, home);
  round.openBefore = OpenDescriptors();
  // Opened by a change that leaves every row as it was.
  if (call.open && StoreChange({"UPDATE handles SET last = last"}, {}) != 1) {
    ADD_FAILURE() << call.name << ": the profile could not be opened";
  }
  int saved = dup(STDERR_FILENO);
  int errors = MemoryFile("");
  dup2(errors, STDERR_FILENO);
  gave.clear();
  gave.reserve(4096);
  Arm(n, always);
  round.done = call.run();
  round.hit = Disarm();
  round.gave = gave;
  round.errors = Contents(errors);
  round.after = Dump(path);
  round.made = !home.empty() && !fs::exists(path) && !fs::is_empty(home);
  round.next = !round.done && call.run();
  StoreClose();
  dup2(saved, STDERR_FILENO);
  close(saved);
  round.nextErrors = Contents(errors).substr(round.errors.size());
  close(errors);
  round.openAfter = OpenDescriptors();
  return round;
}

// A scratch folder in memory where there is one: a sweep makes thousands
// of profiles, and a disk's syncs would take most of its time.
fs::path MemoryScratch() {
  const char* tmp = std::getenv("TMPDIR");
  if (fs::is_directory("/dev/shm")) setenv("TMPDIR", "/dev/shm", 1);
  fs::path folder = ScratchFolder();
  if (tmp != nullptr) setenv("TMPDIR", tmp, 1);
  if (tmp == nullptr) unsetenv("TMPDIR");
  return folder;
}

class OutOfMemory : public testing::Test {
 protected:
  void TearDown() override {
    fs::remove_all(scratch);
  }

  // The profile each round starts from: none, or a copy of one with an
  // object and a class of its own.
  void Reset(bool onExisting) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
      fs::remove(profile.string() + suffix);
    if (!home.empty()) fs::remove_all(home / ".local");
    if (!onExisting) return;
    if (!fs::exists(existing)) {
      ASSERT_TRUE(RunFailing(existing,
                             {"make",
                              [] {
                                return WinCreateObject("WPFolder", "Folder", nullptr,
                                                       "<WP_DESKTOP>", CO_FAILIFEXISTS) &&
                                       WinRegisterObjectClass("Mine", "MINE") == 1;
                              }},
                             0, false)
                      .done);
    }
    if (!home.empty()) {
      for (const char* folder : {".local", ".local/share", ".local/share/pmwp"})
        ASSERT_EQ(mkdir((home / folder).c_str(), 0700), 0) << folder;
    }
    fs::copy_file(existing, profile);
  }

  // Locates the profile through HOME, in a folder of mode 0770 that the
  // process's own group may write: the walk then reads /etc/passwd and
  // /etc/group to tell whether that group is the user's alone, and makes
  // the folders below it.
  void UseGroupWritableHome() {
    home = scratch / "home";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(chmod(home.c_str(), 0770), 0);
    profile = home / ".local/share/pmwp/desktop.db";
  }

  // Fails each allocation of call in turn, one alone or (always) every one
  // from it on, until the call makes no more. A profile whose way the walk
  // refuses (a group-writable home whose group the system's files do not
  // show to be the user's alone) is refused the same way in every round
  // that memory does not stop first.
  void Sweep(const Call& call, bool onExisting, bool always) {
    std::string what = std::string(call.name) + (onExisting ? " on an existing" : " on a new") +
                       " profile, " + (always ? "every allocation from the " : "allocation ");
    Reset(onExisting);
    std::string before = Dump(profile);
    Round clean = RunFailing(profile, call, 0, false, home);
    ASSERT_EQ(clean.openAfter, clean.openBefore) << what;
    bool refused = !clean.done;
    if (home.empty()) {
      ASSERT_EQ(refused, call.refusedOnNew && !onExisting) << what << ": " << clean.errors;
    } else if (refused) {
      ASSERT_TRUE(clean.errors.ends_with(" may be written by others\n")) << what << clean.errors;
    }
    if (refused) {
      ASSERT_EQ(std::count(clean.errors.begin(), clean.errors.end(), '\n'), 1) << what;
    }
    std::string changed = clean.after;
    if (call.reads) {
      ASSERT_EQ(changed, before) << what;
    } else if (!refused) {
      ASSERT_NE(changed, before) << what;
    }
    // A new profile is laid out when it is opened, in a transaction of its
    // own: a call that fails after that leaves a profile that holds nothing
    // yet, as one that made no change would. A read makes nothing.
    std::string laidOut = before;
    if (!onExisting && !call.reads) {
      Reset(false);
      laidOut = RunFailing(profile, {"nothing", [] { return WinDeregisterObjectClass("None"); }}, 0,
                           false, home)
                    .after;
    }
    const std::string prefix = "pmwp: " + profile.string() + ": ";
    for (long n = 1;; ++n) {
      Reset(onExisting);
      Round round = RunFailing(profile, call, n, always, home);
      std::string at = what + std::to_string(n) + " failing";
      ASSERT_EQ(round.openAfter, round.openBefore) << at << ": descriptors left open";
      if (call.reads) {
        ASSERT_EQ(fs::exists(profile), onExisting) << at;
      }
      if (!round.hit) {
        ASSERT_EQ(round.done, !refused) << at;
        // The hooks did see the call's allocations (a read makes fewer: it
        // opens nothing through an open profile, and stops at the walk
        // where there is no profile).
        if (!refused) {
          ASSERT_GT(n, call.reads ? 10 : 100) << what;
        }
        return;
      }
      if (round.done) {
        // An allocation SQLite can do without: the call, or read, whole.
        ASSERT_FALSE(refused) << at;
        ASSERT_EQ(round.errors, "") << at;
        ASSERT_EQ(round.after, changed) << at;
        ASSERT_EQ(round.gave, clean.gave) << at << ": the read gave other rows or findings";
        continue;
      }
      // One line, of the profile (or of none, before its name is had), that
      // ends with why: what failed, if the store tells, then the memory; or
      // the refusal of the way to it.
      ASSERT_EQ(std::count(round.errors.begin(), round.errors.end(), '\n'), 1) << at;
      ASSERT_TRUE(round.errors == clean.errors || round.errors.starts_with(prefix) ||
                  round.errors == "pmwp: no profile: out of memory\n")
          << at << ": " << round.errors;
      ASSERT_TRUE(round.errors == clean.errors || round.errors.ends_with(": out of memory\n"))
          << at << ": " << round.errors;
      ASSERT_TRUE(round.after == before || round.after == laidOut) << at;
      ASSERT_FALSE(round.made) << at << ": the walk failed and left its folders";
      ASSERT_EQ(round.next, !refused) << at;
      ASSERT_EQ(round.nextErrors, refused ? clean.errors : "") << at;
    }
  }

  fs::path scratch = MemoryScratch();
  fs::path existing = scratch / "existing.db";
  fs::path profile = scratch / "desktop.db";
  fs::path home;  // where the profile is located through HOME, if it is
};

TEST_F(OutOfMemory, EachAllocationOfEachCallMayFail) {
  ASSERT_TRUE(hooked);
  for (bool onExisting : {false, true}) {
    for (const Call& call : CALLS) {
      if (onExisting || !call.open) Sweep(call, onExisting, false);
    }
  }
}

TEST_F(OutOfMemory, EachAllocationOfTheCheckMayFail) {
  // Memory run out is no finding: the check fails with its line, as a
  // read does.
  ASSERT_TRUE(hooked);
  for (bool onExisting : {false, true})
    Sweep(CHECK, onExisting, false);
}

TEST_F(OutOfMemory, EachAllocationOnAGroupWritableWayMayFail) {
  // The walk reads the system's account files, looks at each step and makes
  // the folders it may: a failed allocation anywhere in it must leave none
  // of their descriptors open and none of the folders made. Where the
  // process's group is not its own alone, the way is refused, in every
  // round, with the same care.
  ASSERT_TRUE(hooked);
  UseGroupWritableHome();
  for (bool onExisting : {false, true}) {
    Sweep(CALLS[1], onExisting, false);
    Sweep(CALLS[1], onExisting, true);
  }
}

TEST_F(OutOfMemory, CleaningUpAfterAMoveNeedsNoMemory) {
  // A profile moved while open: the call that notices, and cleans up after
  // the connection, may meet memory gone for good at any allocation.
  ASSERT_TRUE(hooked);
  for (long n = 1;; ++n) {
    Reset(true);
    std::string open = OpenDescriptors();
    setenv("PMWP_PROFILE", profile.c_str(), 1);
    ASSERT_TRUE(CALLS[1].run());
    fs::rename(profile, scratch / "moved.db");
    int saved = dup(STDERR_FILENO);
    int errors = MemoryFile("");
    dup2(errors, STDERR_FILENO);
    Arm(n, true);
    bool done = CALLS[2].run();
    bool hit = Disarm();
    StoreClose();
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string line = Contents(errors);
    close(errors);
    fs::remove(scratch / "moved.db");
    ASSERT_EQ(OpenDescriptors(), open) << n << ": descriptors left open";
    ASSERT_FALSE(done) << n;
    ASSERT_TRUE(line == "pmwp: " + profile.string() + ": out of memory\n" ||
                line == "pmwp: " + profile.string() +
                            ": the profile was moved or deleted while in use\n")
        << n << ": " << line;
    if (!hit) break;
  }
}

TEST_F(OutOfMemory, SqlitesFirstAllocationMayFail) {
  // In a process of its own, with SQLite not yet set up: every allocation
  // from the Nth on fails, SQLite's setting itself up included.
  ASSERT_TRUE(hooked);
  for (long n = 1;; ++n) {
    Reset(true);
    setenv("PMWP_PROFILE", profile.c_str(), 1);
    pid_t pid = fork();
    if (pid == 0) {
      sqlite3_shutdown();
      int errors = MemoryFile("");
      dup2(errors, STDERR_FILENO);
      std::string open = OpenDescriptors();
      Arm(n, true);
      bool done = CALLS[1].run();
      bool hit = Disarm();
      StoreClose();
      bool closed = OpenDescriptors() == open;
      std::string line = Contents(errors);
      bool oneLine =
          line.ends_with(": out of memory\n") && std::count(line.begin(), line.end(), '\n') == 1;
      if (!closed) _exit(2);
      // Done is done: an allocation that fails once the call has committed
      // (switching a new profile to the log, which the next call makes
      // again) takes nothing from it.
      _exit(done && line.empty() ? 1 : hit && !done && oneLine ? 0 : 2);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << n << ": ended by signal " << WTERMSIG(status);
    ASSERT_NE(WEXITSTATUS(status), 2) << n;
    if (WEXITSTATUS(status) == 1) break;
  }
}

TEST_F(OutOfMemory, ErrorLineNeedsNoMemory) {
  // Memory gone for good: whatever the store does after the failure, its
  // line and its cleaning up, must do without. The calls differ only in
  // their statement, so one stands for all.
  ASSERT_TRUE(hooked);
  for (bool onExisting : {false, true})
    Sweep(CALLS[1], onExisting, true);
}

}  // namespace
