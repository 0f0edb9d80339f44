#include "pmwp/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pmwp/escape.h"
#include "pmwp/identity.h"
#include "pmwp/profile_file.h"
#include "pmwp/profile_path.h"

namespace {

// How long a call waits for other processes' locks, from its start: long
// enough for every other process's call to finish first.
constexpr auto BUSY_TIMEOUT = std::chrono::seconds(5);

// The oldest SQLite with all the store uses: SQLITE_OPEN_EXRESCODE came last.
constexpr int SQLITE_VERSION_NUMBER_NEEDED = 3037000;
constexpr const char* SQLITE_VERSION_NEEDED = "3.37.0";

constexpr const char* BEGIN = "BEGIN IMMEDIATE";
constexpr const char* COMMIT = "COMMIT";

// What tells, from the first page alone, whether anyone changed the
// profile's schema or marks since the store last judged it.
constexpr const char* VERSIONS[] = {"PRAGMA schema_version", "PRAGMA user_version",
                                    "PRAGMA application_id"};

// Which file a name led to: its device and inode number.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool known = false;
};

struct Versions {
  std::int64_t schema = -1, layout = -1, id = -1;
  bool operator==(const Versions&) const = default;
};

struct Store {
  sqlite3* db = nullptr;
  std::string path;      // as the user named it
  std::string resolved;  // as SQLite names it, and the log beside it
  Identity as;           // whom the process acts as on the profile's files
  bool owner = false;    // the walk found them: the attempt is made again, as them
  // The log and its index beside resolved, named before they are needed
  // (cleaning up after a failed allocation must not allocate), and which
  // files they were when this connection opened them, while it keeps them.
  std::string logName, indexName;
  FileId log, index;
  std::vector<std::pair<std::string, sqlite3_stmt*>> prepared;
  std::chrono::steady_clock::time_point deadline;  // of the call's waits
  Versions judged;                                 // as last judged on this connection
  std::string reason;                              // why the last attempt failed
  bool busy = false;                               // because another process held a lock
};

Store store;

}  // namespace

void (*StoreStepHook)(const char* step) = nullptr;

namespace {

void AtStep(const char* name) {
  if (StoreStepHook != nullptr) StoreStepHook(name);
}

// Asks SQLite whether the profile's name no longer leads to the file the
// connection has open: moved, deleted or replaced. Returns SQLite's code:
// SQLITE_NOTFOUND for a desktop in memory, which has no file to move.
int AskMoved(bool& moved) {
  int answer = 0;
  int rc = sqlite3_file_control(store.db, "main", SQLITE_FCNTL_HAS_MOVED, &answer);
  moved = rc == SQLITE_OK && answer != 0;
  return rc;
}

// Whether it moved, a file whose case cannot be told counted as moved.
bool Moved() {
  bool moved = false;
  int rc = AskMoved(moved);
  return moved || (rc != SQLITE_OK && rc != SQLITE_NOTFOUND);
}

FileId Identify(const std::string& name) {
  struct stat st {};
  if (stat(name.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino, true};
}

// Removes the file at name if it is, at this moment, the one id names. The
// connection still holds that file open, so no other file can have its
// device and inode number now: the name leads to the connection's own.
// SQLite never renames a log into place, so only another connection that
// removes this one and makes its own could come between the two steps.
void RemoveIfOwn(const std::string& name, const FileId& id) {
  struct stat st {};
  if (id.known && stat(name.c_str(), &st) == 0 && st.st_dev == id.dev && st.st_ino == id.ino) {
    unlink(name.c_str());
  }
}

// Notes why an attempt failed; the caller cleans up.
bool Fail(const std::string& reason, bool busy = false) {
  store.reason = reason;
  store.busy = busy;
  return false;
}

// The log's index is mapped into memory: when the address space is full,
// SQLite calls that an I/O error.
std::string Reason(int rc, const char* message) {
  bool memory = (rc & 0xff) == SQLITE_IOERR && store.db != nullptr &&
                sqlite3_system_errno(store.db) == ENOMEM;
  return memory ? "out of memory" : message;
}

// A lock another process holds, or a log index it is rebuilding, is worth
// waiting for; anything else is not.
bool FailDb(const std::string& what = "") {
  int rc = sqlite3_extended_errcode(store.db);
  return Fail(what + Reason(rc, sqlite3_errmsg(store.db)),
              (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_PROTOCOL);
}

bool FailCode(int rc) {
  if (rc == SQLITE_OK) return true;
  return Fail(Reason(rc, sqlite3_errstr(rc)),
              (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_PROTOCOL);
}

// Closes the connection. As anyone but whom it was opened for (asOpener
// false), it closes without checkpoint and removes nothing: SQLite would
// otherwise write the user's profile and remove their log with another's
// rights.
void CloseConnection(bool asOpener = true) {
  if (store.db != nullptr && !asOpener) {
    sqlite3_db_config(store.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
  // A file moved away may be in use under its new name, with a log of its
  // own there: checkpointing this connection's log into it would corrupt
  // it. The calls in this log since the last checkpoint are lost instead.
  // The log and its index beside the name, when they are still this
  // connection's (of the moved file), go too: left there, they would be
  // taken for the log of whatever file comes to have the name. Another
  // connection's, made there since, stay. (Setting an option SQLite has
  // known since 3.16 cannot fail.)
  if (store.db != nullptr && asOpener && Moved()) {
    sqlite3_db_config(store.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    RemoveIfOwn(store.logName, store.log);
    RemoveIfOwn(store.indexName, store.index);
  }
  store.log = store.index = {};
  store.logName.clear();
  store.indexName.clear();
  // Every statement of the connection, also one that a failed allocation
  // kept off the list: one left would keep the connection, and its read
  // lock, alive.
  while (store.db != nullptr) {
    sqlite3_stmt* stmt = sqlite3_next_stmt(store.db, nullptr);
    if (stmt == nullptr) break;
    sqlite3_finalize(stmt);
  }
  store.prepared.clear();
  sqlite3_close_v2(store.db);
  store.db = nullptr;
}

// Sleeps a little longer each time, up to 25 ms, unless the call's time is
// up; says whether it slept.
bool Pause(int count) {
  auto left = store.deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return false;
  auto pause = std::chrono::milliseconds(count < 5 ? 1 << count : 25);
  std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, left));
  return true;
}

// Waits for another process's lock, until the call's time is up.
int WaitForLock(void* /*unused*/, int count) {
  return Pause(count) ? 1 : 0;
}

// SQLite opens files by name. A FIFO or device that the user puts in the
// file's place after it was judged would hold an open for reading until
// someone writes to it: SQLite's opens wait for nothing, and get only
// files and folders (SQLite opens a folder to sync it), but for the two
// devices SQLite opens itself: its source of random numbers, and
// /dev/null, which it opens to keep a profile off descriptors 0 to 2. What
// SQLite makes beside the profile (its log, the log's index, a journal) it
// makes with the profile's mode, in the folder's group and under the
// folder's default ACL: here it is made 0600, its user's alone from its
// first moment, whatever those are.
int OpenForSqlite(const char* name, int flags, int mode) {
  if (std::strcmp(name, "/dev/urandom") == 0 || std::strcmp(name, "/dev/null") == 0) {
    return open(name, flags, mode);
  }
  flags |= O_NOCTTY;
  mode &= 0600;
  int fd = open(name, flags | O_NONBLOCK, mode);
  if (fd < 0 && errno == EWOULDBLOCK) {
    // A lease, which only a regular file has: its holder is waited for,
    // as for any open.
    fd = open(name, O_PATH | O_CLOEXEC | (flags & O_NOFOLLOW));
    struct stat st {};
    bool file = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (fd >= 0) close(fd);  // a place: it holds no lock
    if (!file) {
      errno = EWOULDBLOCK;
      return -1;
    }
    fd = open(name, flags, mode);
  }
  struct stat st {};
  int got = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) || got < 0 ||
                  fcntl(fd, F_SETFL, got & ~O_NONBLOCK) != 0)) {
    close(fd);  // no file of SQLite's: no lock of its to lose
    errno = ENXIO;
    return -1;
  }
  return fd;
}

// SQLite gives what it made the profile's mode once it is open: never more
// than its user's alone.
int FchmodForSqlite(int fd, mode_t mode) {
  return fchmod(fd, mode & 0600);
}

// Sets SQLite up (on first use, which needs memory), and refuses a library
// older than what the store relies on.
bool SetUp() {
  if (!FailCode(sqlite3_initialize())) return false;
  if (sqlite3_libversion_number() < SQLITE_VERSION_NUMBER_NEEDED) {
    return Fail(std::string("SQLite ") + sqlite3_libversion() +
                " is too old: " + SQLITE_VERSION_NEEDED + " or later is needed");
  }
  static bool wrapped = false;
  if (!wrapped) {
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    auto open = reinterpret_cast<sqlite3_syscall_ptr>(OpenForSqlite);
    auto fchmod = reinterpret_cast<sqlite3_syscall_ptr>(FchmodForSqlite);
    if (vfs == nullptr || vfs->iVersion < 3 ||
        vfs->xSetSystemCall(vfs, "open", open) != SQLITE_OK ||
        vfs->xSetSystemCall(vfs, "fchmod", fchmod) != SQLITE_OK) {
      return Fail("cannot keep what SQLite opens and makes private");
    }
    wrapped = true;
  }
  return true;
}

bool Connect(const std::string& name, int flags) {
  int rc = sqlite3_open_v2(name.c_str(), &store.db,
                           flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE, nullptr);
  if (rc != SQLITE_OK) return FailDb();
  sqlite3_busy_handler(store.db, WaitForLock, nullptr);
  return FailCode(DefendAgainst(store.db));
}

bool Exec(const char* sql) {
  return sqlite3_exec(store.db, sql, nullptr, nullptr, nullptr) == SQLITE_OK || FailDb();
}

bool UseWal() {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(store.db, "PRAGMA journal_mode = WAL", -1, &stmt, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
  const unsigned char* mode = rc == SQLITE_ROW ? sqlite3_column_text(stmt, 0) : nullptr;
  bool wal = mode != nullptr && std::strcmp(reinterpret_cast<const char*>(mode), "wal") == 0;
  // The reason is read before the statement is let go, which clears it.
  if (!wal && rc == SQLITE_ROW) {
    Fail("cannot use a write-ahead log: the journal mode stays " +
         std::string(mode != nullptr ? reinterpret_cast<const char*>(mode) : "unknown"));
  } else if (!wal) {
    FailDb("cannot use a write-ahead log: ");
  }
  sqlite3_finalize(stmt);
  return wal;
}

// Prepared once per opening of the profile.
sqlite3_stmt* Prepared(const char* sql) {
  for (const auto& [text, stmt] : store.prepared) {
    if (text == sql) return stmt;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(store.db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
      SQLITE_OK) {
    FailDb();
    sqlite3_finalize(stmt);
    return nullptr;
  }
  store.prepared.emplace_back(sql, stmt);
  return stmt;
}

// Runs a prepared statement to its end.
bool Step(sqlite3_stmt* stmt) {
  int rc = SQLITE_ROW;
  while (rc == SQLITE_ROW)
    rc = sqlite3_step(stmt);
  if (rc != SQLITE_DONE) return FailDb();
  sqlite3_reset(stmt);
  return true;
}

bool Run(const char* sql) {
  sqlite3_stmt* stmt = Prepared(sql);
  return stmt != nullptr && Step(stmt);
}

bool ReadVersions(Versions& versions) {
  std::int64_t* into[] = {&versions.schema, &versions.layout, &versions.id};
  for (int i = 0; i < 3; ++i) {
    sqlite3_stmt* stmt = Prepared(VERSIONS[i]);
    if (stmt == nullptr) return false;
    if (sqlite3_step(stmt) != SQLITE_ROW) return FailDb();
    *into[i] = sqlite3_column_int64(stmt, 0);
    sqlite3_reset(stmt);
  }
  return true;
}

// Inside the call's write transaction, before any change: the file is
// judged again whenever its schema or marks changed since it was last
// judged (by another program, say), and a new one is laid out by whichever
// process takes the write lock first.
bool Judged() {
  bool moved = false;
  int rc = AskMoved(moved);
  if (rc != SQLITE_OK && rc != SQLITE_NOTFOUND) {
    return Fail(std::string("cannot tell whether the profile was moved: ") + sqlite3_errstr(rc));
  }
  if (moved) return Fail("the profile was moved or deleted while in use");
  Versions now;
  if (!ReadVersions(now)) return false;
  if (now == store.judged) return true;
  ProfileFacts facts;
  if (!FailCode(ReadFacts(store.db, facts))) return false;
  switch (Judge(facts, store.reason)) {
    case Verdict::PROFILE:
      // An older layout is upgraded here, under the write lock, before the
      // call writes: in the same transaction as the call's first write.
      if (facts.layout < PROFILE_LAYOUT && (!FailCode(Upgrade(store.db)) || !ReadVersions(now))) {
        return false;
      }
      break;
    case Verdict::NEW:
      if (!FailCode(LayOut(store.db)) || !ReadVersions(now)) return false;
      break;
    default:
      return Fail(store.reason);
  }
  store.judged = now;
  return true;
}

// Walks to the profile as PrepareProfile does. A walk that finds it is a
// user's notes whose: the attempt is then made again, as them.
bool WalkTo(int makeable, bool make) {
  Identity owner;
  switch (
      PrepareProfile(store.path, makeable, store.as, owner, store.resolved, store.reason, make)) {
    case Walked::DONE:
      return true;
    case Walked::OWNER:
      store.as = std::move(owner);
      store.owner = true;
      return false;
    default:
      return false;
  }
}

// Opens the profile, to write only once it is judged a new profile or the
// store's.
bool Open() {
  if (store.db != nullptr) return true;
  int makeable = 0;
  if (!LocateProfile(store.path, makeable, store.reason)) return false;
  if (!SetUp()) return false;
  bool memory = store.path == MEMORY_PROFILE;
  bool fresh = true;
  // The walk judged every step of the name SQLite is given (absolute, with
  // no link in it) for the user the process now acts as: none of them can
  // be changed by anyone but that user or root, and the kernel checks
  // SQLite's own opens as that user. So SQLite opens what was judged, or
  // what the user put there since, which the user could open anyway. What
  // SQLite makes there is made private (OpenForSqlite), and what was there
  // already was judged before SQLite read a byte of it.
  if (!WalkTo(makeable, true)) return false;
  AtStep("walked");
  // A file is judged first from its first bytes where they tell, else
  // through a connection that cannot write, so that a file that is not
  // ours stays as it is, its log and journal included; only a new profile
  // or the store's is opened to write.
  Verdict verdict = Verdict::NEW;
  if (!memory && JudgeStart(store.resolved, verdict, store.reason)) {
    if (verdict != Verdict::NEW && verdict != Verdict::PROFILE) return false;
    fresh = verdict == Verdict::NEW;
  } else if (!memory) {
    // Closing this connection must not checkpoint another program's log
    // into its file.
    if (!Connect(store.resolved, SQLITE_OPEN_READONLY) ||
        !FailCode(sqlite3_db_config(store.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr))) {
      return false;
    }
    ProfileFacts facts;
    if (!FailCode(ReadFacts(store.db, facts))) return false;
    if (facts.hot) {
      AtStep("hot");
      if (!FailCode(ReadPastSqlite(store.resolved, facts))) return false;
    }
    verdict = Judge(facts, store.reason);
    if (verdict != Verdict::NEW && verdict != Verdict::PROFILE) return false;
    fresh = verdict == Verdict::NEW;
    CloseConnection();
  }
  if (!memory) AtStep("looked");
  if (!Connect(store.resolved, SQLITE_OPEN_READWRITE | (memory ? SQLITE_OPEN_CREATE : 0))) {
    return false;
  }
  store.judged = {};
  // Rows are small: small pages make each commit's log frames cheaper to
  // write and check, with no fewer commits between two checkpoints. Set
  // before the first write, or it changes nothing. A commit survives the
  // process at once, and a power loss from the next checkpoint on. The page
  // cache is bounded, so that memory stays flat however large the profile
  // grows. A log that a reader kept from being checkpointed is cut back,
  // once it can be, to about what the thousand pages between two
  // checkpoints take.
  if ((fresh && !Exec("PRAGMA page_size = 1024")) ||
      !Exec("PRAGMA synchronous = NORMAL; PRAGMA cache_size = -256;"
            " PRAGMA journal_size_limit = 1048576")) {
    return false;
  }
  AtStep("opened");
  // The file may have changed since it was looked at: it is judged again
  // under the write lock, and laid out if new, before anything else is
  // written to it, the switch to the log included. (A file renamed over
  // the profile between this commit and the switch is switched all the
  // same: SQLite leaves that gap open.)
  if (!Run(BEGIN) || !Judged() || !Run(COMMIT)) return false;
  if (!memory) {
    if (!UseWal()) return false;
    store.logName = store.resolved + "-wal";
    store.indexName = store.resolved + "-shm";
  }
  static bool closesAtExit = std::atexit(StoreClose) == 0;
  static_cast<void>(closesAtExit);
  return true;
}

void Undo(bool asOpener);

// Opens the profile to read only, making nothing: the walk makes no folder
// and no file, and SQLite's connection cannot write (nor checkpoint as it
// closes). A desktop in memory has no file to keep as it is: it is opened
// as a call opens it.
bool OpenToRead() {
  int makeable = 0;
  if (!LocateProfile(store.path, makeable, store.reason)) return false;
  if (store.path == MEMORY_PROFILE) return Open();
  if (!SetUp() || !WalkTo(makeable, false)) return false;
  AtStep("walked");
  return Connect(store.resolved, SQLITE_OPEN_READONLY) &&
         FailCode(sqlite3_db_config(store.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr));
}

// Inside a read transaction of the connection OpenToRead made: the file is
// judged as opening to write judges it, its schema included. (The files
// beside it were judged by the walk; what SQLite makes there is private.)
bool JudgedToRead() {
  ProfileFacts facts;
  if (!FailCode(ReadFacts(store.db, facts))) return false;
  if (facts.hot && !FailCode(ReadPastSqlite(store.resolved, facts))) return false;
  switch (Judge(facts, store.reason)) {
    case Verdict::PROFILE:
      if (facts.hot) {
        return Fail(
            "a call was cut short here; the next call that changes the profile recovers it");
      }
      return true;
    case Verdict::NEW:
      return Fail("an empty file; the first call that changes it lays the profile out");
    default:
      return false;
  }
}

// Reads in one read transaction: through the connection of this process's
// calls when it has one (judged as a call judges it), else through one of
// its own, closed afterwards. Returns 0, or -1 when it failed.
int ReadOnce(const std::function<bool()>& read) {
  bool own = store.db == nullptr;
  bool ok = !own || OpenToRead();
  bool kept = !own || store.path == MEMORY_PROFILE;
  if (ok && kept) {
    ok = Run(BEGIN) && Judged() && read() && Run(COMMIT);
  } else if (ok) {
    ok = Exec("BEGIN") && JudgedToRead() && read() && Exec("COMMIT");
  }
  if (ok && !kept) Undo(true);
  return ok ? 0 : -1;
}

// Binds texts to stmt's parameters, as many as it has.
bool Bind(sqlite3_stmt* stmt, std::initializer_list<const char*> texts) {
  int at = 0;
  for (const char* text : texts) {
    if (++at > sqlite3_bind_parameter_count(stmt)) break;
    // A text whose copy found no memory would be bound as NULL. (The
    // connection's message is not always set by a failed bind.)
    if (!FailCode(sqlite3_bind_text(stmt, at, text, -1, SQLITE_TRANSIENT))) return false;
  }
  return true;
}

// Runs the query sql, texts bound, and calls row with each row.
bool Rows(const char* sql, std::initializer_list<const char*> texts,
          const std::function<void(const std::vector<const char*>&)>& row) {
  sqlite3_stmt* stmt = Prepared(sql);
  if (stmt == nullptr || !Bind(stmt, texts)) return false;
  std::vector<const char*> columns(static_cast<std::size_t>(sqlite3_column_count(stmt)));
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      columns[i] = reinterpret_cast<const char*>(sqlite3_column_text(stmt, static_cast<int>(i)));
    }
    row(columns);
  }
  if (rc != SQLITE_DONE) return FailDb();
  sqlite3_reset(stmt);
  return true;
}

// One attempt at the call, from opening the profile on. A failure leaves
// the cleaning up to the caller.
int Attempt(std::initializer_list<const char*> sqls, std::initializer_list<const char*> texts,
            std::int64_t* inserted, const char* why, std::int64_t* refusal) {
  if (!Open() || !Run(BEGIN) || !Judged()) return -1;
  int changed = 0;
  for (const char* sql : sqls) {
    sqlite3_stmt* stmt = Prepared(sql);
    if (stmt == nullptr || !Bind(stmt, texts) || !Step(stmt)) return -1;
    changed = sqlite3_changes(store.db);
    if (changed == 0) break;
  }
  if (inserted != nullptr) *inserted = sqlite3_last_insert_rowid(store.db);
  if (changed == 0 && why != nullptr) {
    auto answer = [refusal](const std::vector<const char*>& columns) {
      if (refusal != nullptr && columns[0] != nullptr)
        *refusal = std::strtoll(columns[0], nullptr, 10);
    };
    if (!Rows(why, texts, answer)) return -1;
  }
  if (!Run(COMMIT)) return -1;
  // Once a call has committed, the connection holds its log and index
  // open; the name was checked to lead to its file just before.
  if (!store.log.known && !store.logName.empty()) {
    store.log = Identify(store.logName);
    store.index = Identify(store.indexName);
  }
  return changed;
}

// The one place a failed attempt is undone: the profile is closed, for the
// next attempt or call to open afresh.
void Undo(bool asOpener) {
  if (store.db != nullptr && asOpener && sqlite3_get_autocommit(store.db) == 0) {
    sqlite3_exec(store.db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  CloseConnection(asOpener);
}

// Runs attempt (-1: it failed) as whom the profile is opened for, from start
// to end: every file-system call of the store and of SQLite in it runs with
// their rights, and a failed attempt is undone as them. Sets outOfMemory
// when an allocation failed.
int AsOpener(const std::function<int()>& attempt, bool& outOfMemory) {
  ActingAs acting(store.as, store.path);
  if (!acting.ok) {
    // The connection, if any, was opened as the user; closed now with the
    // process's own rights, it may neither checkpoint nor remove.
    Undo(false);
    store.reason = acting.reason;
    outOfMemory = acting.reason.empty();
    return -1;
  }
  int result = -1;
  try {
    result = attempt();
  } catch (const std::bad_alloc&) {
    outOfMemory = true;
  }
  if (result < 0) Undo(true);
  return result;
}

// Runs attempt until it succeeds or fails for good. A profile not open yet
// is opened as the process itself, unless the walk finds it is a user's:
// then again, as them. An open connection goes on as whom it was opened
// for. Where retry, a lock SQLite does not wait for (switching to the log,
// say) is waited for while the call's time lasts: a failed attempt has
// changed nothing.
int Call(const std::function<int()>& attempt, bool& outOfMemory, bool retry) {
  if (store.db == nullptr) store.as = {};
  int result = -1;
  for (int count = 0; result < 0 && !outOfMemory;) {
    store.owner = false;
    store.busy = false;
    result = AsOpener(attempt, outOfMemory);
    if (result >= 0 || store.owner) continue;
    if (!retry || !store.busy || !Pause(count++)) break;
  }
  return result;
}

// Ends a call of the store: a failure writes its line.
bool Finish(bool ok, bool outOfMemory) {
  if (ok) return true;
  WriteErrorLine(STDERR_FILENO,
                 store.path.empty() ? std::string_view("no profile") : std::string_view(store.path),
                 outOfMemory ? std::string_view("out of memory") : std::string_view(store.reason));
  return false;
}

}  // namespace

int StoreChange(std::initializer_list<const char*> sqls, std::initializer_list<const char*> texts,
                std::int64_t* inserted, const char* why, std::int64_t* refusal) {
  store.deadline = std::chrono::steady_clock::now() + BUSY_TIMEOUT;
  int changed = -1;
  bool outOfMemory = false;
  // SQLite reports memory it cannot get as SQLITE_NOMEM; the store's own
  // strings and lists throw std::bad_alloc, caught in each attempt (this
  // library alone is built with exceptions) or here, outside any, so that
  // it fails the call like any other reason and never reaches the caller
  // of the C interface. The line itself is written without allocating.
  try {
    changed = Call([&] { return Attempt(sqls, texts, inserted, why, refusal); }, outOfMemory, true);
  } catch (const std::bad_alloc&) {
    Undo(false);
    outOfMemory = true;
  }
  return Finish(changed >= 0, outOfMemory) ? changed : -1;
}

void StoreClose() {
  if (store.db == nullptr) return;
  // Closed as whom it was opened for: closing may checkpoint and remove the
  // log, as that user would.
  ActingAs acting(store.as, store.path);
  CloseConnection(acting.ok);
}

bool StoreRead(const char* sql, std::initializer_list<const char*> texts,
               const std::function<void(const std::vector<const char*>& columns)>& row) {
  store.deadline = std::chrono::steady_clock::now() + BUSY_TIMEOUT;
  bool outOfMemory = false;
  int read = -1;
  try {
    read =
        Call([&] { return ReadOnce([&] { return Rows(sql, texts, row); }); }, outOfMemory, false);
  } catch (const std::bad_alloc&) {
    Undo(false);
    outOfMemory = true;
  }
  return Finish(read == 0, outOfMemory);
}

// What integrity_check finds; "ok" alone when it finds nothing.
constexpr const char* INTEGRITY = "PRAGMA integrity_check";

bool StoreCheck(std::vector<std::string>& findings) {
  store.deadline = std::chrono::steady_clock::now() + BUSY_TIMEOUT;
  findings.clear();
  bool outOfMemory = false;
  try {
    // What opening refuses is a finding, as is a file SQLite calls
    // damaged; a lock held too long or memory run out is no finding.
    if (store.db != nullptr && store.path != MEMORY_PROFILE) StoreClose();
    auto found = [&](const std::vector<const char*>& columns) {
      std::string line = columns[0] != nullptr ? columns[0] : "";
      if (line != "ok") findings.push_back(line);
    };
    int read = Call([&] { return ReadOnce([&] { return Rows(INTEGRITY, {}, found); }); },
                    outOfMemory, false);
    if (read < 0 && (store.busy || outOfMemory)) return Finish(false, outOfMemory);
    if (read < 0) findings.push_back(store.reason);
    return true;
  } catch (const std::bad_alloc&) {
    Undo(false);
    return Finish(false, true);
  }
}

bool StoreWhere(std::string& path, std::string& reason) {
  int makeable = 0;
  if (LocateProfile(path, makeable, reason)) return true;
  path = "no profile";
  return false;
}

void StoreRefuse(std::initializer_list<std::string_view> reason) {
  // The profile's name as the store found it, else as the environment
  // gives it now.
  std::string_view path = store.path;
  std::string found;
  try {
    std::string ignored;
    if (path.empty() && StoreWhere(found, ignored)) path = found;
  } catch (const std::bad_alloc&) {
  }
  WriteErrorLine(STDERR_FILENO, path.empty() ? std::string_view("no profile") : path, reason);
}
