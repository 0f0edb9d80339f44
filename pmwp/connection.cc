#include "pmwp/connection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pmwp/profile_file.h"
#include "pmwp/sqlite_files.h"
#include "pmwp/store.h"

namespace {

bool Fail(Failure& failure, const std::string& reason, bool fault = false) {
  failure.reason = reason;
  failure.fault = fault;
  return false;
}

void AtStep(const char* name) {
  if (StoreStepHook != nullptr) StoreStepHook(name);
}

// What a failed SQLite call says, in the words of what the process met:
// the log's index is mapped into memory, so a full address space is an
// I/O error to SQLite; a file size limit is one too.
std::string Reason(sqlite3* db, int rc, const char* message) {
  int error = db != nullptr ? sqlite3_system_errno(db) : 0;
  if ((rc & 0xff) == SQLITE_NOMEM || ((rc & 0xff) == SQLITE_IOERR && error == ENOMEM)) {
    return "out of memory";
  }
  if ((rc & 0xff) == SQLITE_IOERR && (error == EFBIG || MetFileSizeLimit())) {
    return "the file size limit (ulimit -f) is reached";
  }
  if ((rc & 0xff) == SQLITE_IOERR && error != 0) {
    return std::string(message) + " (" + std::strerror(error) + ")";
  }
  if (ReadError() != 0) return std::string(message) + " (" + std::strerror(ReadError()) + ")";
  if ((rc & 0xff) == SQLITE_CANTOPEN && OpenError() != 0) {
    return std::string(message) + " (" + std::strerror(OpenError()) + ")";
  }
  return message;
}

bool FailDb(Connection& c, Failure& failure, const std::string& what = "") {
  return Succeeded(c.db, sqlite3_extended_errcode(c.db), failure, what);
}

}  // namespace

bool Connect(Connection& c, const ActingAs& /*as*/, int flags, Failure& failure) {
  const std::string& name = c.reached.draft.empty() ? c.reached.name : c.reached.draft;
  int rc = sqlite3_open_v2(name.c_str(), &c.db, flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                           nullptr);
  if (rc != SQLITE_OK) {
    // The walk found the file there a moment ago: gone now, it was another
    // process's, made and removed again by a call of its that failed. The
    // next attempt walks afresh.
    FailDb(c, failure);
    struct stat st {};
    failure.busy = failure.busy || ((rc & 0xff) == SQLITE_CANTOPEN &&
                                    stat(name.c_str(), &st) != 0 && errno == ENOENT);
    return false;
  }
  sqlite3_busy_handler(
      c.db, [](void* /*unused*/, int count) { return PauseInCallTime(count) ? 1 : 0; }, nullptr);
  // Closing a connection that only looks must not checkpoint another
  // program's log into its file.
  if ((flags & SQLITE_OPEN_READONLY) != 0) {
    rc = sqlite3_db_config(c.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
  if (rc == SQLITE_OK) rc = DefendAgainst(c.db);
  return Succeeded(c.db, rc, failure);
}

namespace {

bool Walk(Connection& c, const ActingAs& as, Make make, Walked& walk, Failure& failure) {
  int makeable = 0;
  if (!LocateProfile(c.path, makeable, failure.reason) || !SetUpSqlite(failure.reason)) {
    walk = Walked::FAILED;
    return false;
  }
  // The walk judged every step of the name SQLite is given (absolute, with
  // no link in it) for the user the process now acts as: none of them can
  // be changed by anyone but that user or root, and the kernel checks
  // SQLite's own opens as that user. So SQLite opens what was judged, or
  // what the user put there since, which the user could open anyway. What
  // SQLite makes there is made private, and what was there already was
  // judged before SQLite read a byte of it.
  walk = WalkToProfile(as, c.path, makeable, make, c.reached);
  if (walk != Walked::DONE) return Fail(failure, c.reached.reason, walk == Walked::REFUSED);
  c.logName = c.reached.name + "-wal";
  c.indexName = c.reached.name + "-shm";
  AtStep("walked");
  return true;
}

// A verdict that refuses the file: a fault of the file.
bool Accepted(Verdict verdict, const std::string& reason, Failure& failure) {
  return verdict == Verdict::NEW || verdict == Verdict::PROFILE || Fail(failure, reason, true);
}

// Judges the file from its first bytes, read past SQLite, where they tell;
// else through a connection that cannot write, closed again, so that a
// file that is not the store's stays as it is, its log and journal
// included: nothing is rolled back before what it would leave is judged.
bool Look(Connection& c, const ActingAs& as, Failure& failure) {
  std::string reason;
  Verdict verdict = Verdict::NEW;
  if (JudgeStart(as, c.reached.name, verdict, reason)) return Accepted(verdict, reason, failure);
  if (!Connect(c, as, SQLITE_OPEN_READONLY, failure)) return false;
  ProfileFacts facts;
  int rc = ReadFacts(c.db, facts);
  if (rc == SQLITE_OK && facts.hot) {
    AtStep("hot");
    rc = ReadPastSqlite(as, c.reached.name, facts);
  }
  if (!Succeeded(c.db, rc, failure)) return false;
  CloseConnection(c, &as);
  return Accepted(JudgeFile(facts, reason), reason, failure);
}

bool ReadVersions(Connection& c, const ActingAs& as, Versions& versions, Failure& failure) {
  std::int64_t* into[] = {&versions.schema, &versions.layout, &versions.id};
  const char* sqls[] = {"PRAGMA schema_version", "PRAGMA user_version", "PRAGMA application_id"};
  for (int i = 0; i < 3; ++i) {
    auto read = [&](const std::vector<const char*>& columns) {
      *into[i] = columns[0] != nullptr ? std::strtoll(columns[0], nullptr, 10) : -1;
    };
    const std::function<void(const std::vector<const char*>&)> row = read;
    if (!RunSql(c, as, sqls[i], {}, failure, &row)) return false;
  }
  return true;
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
// Says whether it removed it.
bool RemoveIfOwn(const std::string& name, const FileId& id) {
  struct stat st {};
  return id.known && stat(name.c_str(), &st) == 0 && st.st_dev == id.dev && st.st_ino == id.ino &&
         unlink(name.c_str()) == 0;
}

// Removes a draft that was never given its name, and the folders made for
// it, unless something else is in them now: a new profile whose first call
// was refused or failed leaves nothing.
void Discard(Connection& c) {
  if (c.reached.draft.empty()) return;
  // A journal beside the draft is of nothing but the draft.
  if (RemoveIfOwn(c.reached.draft, c.reached.made)) {
    unlink((c.reached.draft + "-journal").c_str());
  }
  c.reached.draft.clear();
  for (auto folder = c.reached.folders.rbegin(); folder != c.reached.folders.rend(); ++folder)
    rmdir(folder->c_str());
  c.reached.folders.clear();
}

}  // namespace

bool Succeeded(sqlite3* db, int rc, Failure& failure, const std::string& what) {
  if (rc == SQLITE_OK) return true;
  int primary = rc & 0xff;
  failure.busy = primary == SQLITE_BUSY || primary == SQLITE_PROTOCOL;
  // Damage is a fault of the file only where every read of it went well;
  // an open that failed, only for how the way to it is.
  bool fault = ((primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) && ReadError() == 0) ||
               (primary == SQLITE_CANTOPEN && ErrorOfTheWay(OpenError()));
  const char* message =
      db != nullptr && sqlite3_extended_errcode(db) == rc ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Fail(failure, what + Reason(db, rc, message), fault);
}

bool NotMoved(Connection& c, Failure& failure) {
  int answer = 0;
  int rc = sqlite3_file_control(c.db, "main", SQLITE_FCNTL_HAS_MOVED, &answer);
  if (rc == SQLITE_NOTFOUND) return true;  // a desktop in memory
  if (rc != SQLITE_OK) {
    return Fail(failure,
                std::string("cannot tell whether the profile was moved: ") + sqlite3_errstr(rc));
  }
  // The name as the user gave it, links and all, must lead there too.
  struct stat st {};
  if (answer == 0 && c.file.known &&
      (stat(c.path.c_str(), &st) != 0 || st.st_dev != c.file.dev || st.st_ino != c.file.ino)) {
    answer = 1;
  }
  if (answer == 0) return true;
  // A connection made for this call meets a move as a lock: the next
  // attempt opens what is there. One kept from an earlier call fails it.
  failure.busy = !c.kept;
  return Fail(failure, "the profile was moved or deleted while in use");
}

bool OpenToWrite(Connection& c, const ActingAs& as, Walked& walk, Failure& failure) {
  if (!Walk(c, as, Make::MISSING, walk, failure)) return false;
  bool memory = c.path == MEMORY_PROFILE;
  bool draft = !c.reached.draft.empty();
  if (!memory && !draft && !Look(c, as, failure)) return false;
  if (!memory) AtStep("looked");
  if (!Connect(c, as, SQLITE_OPEN_READWRITE | (memory ? SQLITE_OPEN_CREATE : 0), failure)) {
    return false;
  }
  c.judged = {};
  // Rows are small: small pages make each commit's log frames cheaper to
  // write and check, with no fewer commits between two checkpoints (set
  // before the first write, or it changes nothing). A commit survives the
  // process at once, and a power loss from the next checkpoint on. The page
  // cache is bounded, so that memory stays flat however large the profile
  // grows. A log that a reader kept from being checkpointed is cut back,
  // once it can be, to about what the thousand pages between two
  // checkpoints take. None of these writes the file.
  // A draft, which no one else uses and a crash leaves for nothing, needs
  // no journal of its own beside it.
  const char* settings =
      "PRAGMA page_size = 1024; PRAGMA synchronous = NORMAL; PRAGMA cache_size = -256;"
      " PRAGMA journal_size_limit = 1048576";
  if (!Succeeded(c.db, sqlite3_exec(c.db, settings, nullptr, nullptr, nullptr), failure) ||
      (draft &&
       !Succeeded(c.db,
                  sqlite3_exec(c.db, "PRAGMA journal_mode = MEMORY", nullptr, nullptr, nullptr),
                  failure))) {
    return false;
  }
  if (!memory) c.file = Identify(c.reached.name);
  AtStep("opened");
  return true;
}

bool OpenToRead(Connection& c, const ActingAs& as, Walked& walk, Failure& failure) {
  return Walk(c, as, Make::NOTHING, walk, failure) && Connect(c, as, SQLITE_OPEN_READONLY, failure);
}

bool JudgeToWrite(Connection& c, const ActingAs& as, Failure& failure) {
  Versions now;
  if (!NotMoved(c, failure) || !ReadVersions(c, as, now, failure)) return false;
  if (now == c.judged) return true;
  ProfileFacts facts;
  std::string reason;
  if (!Succeeded(c.db, ReadFacts(c.db, facts), failure)) return false;
  Verdict verdict = JudgeFile(facts, reason);
  if (!Accepted(verdict, reason, failure)) return false;
  // Laid out or upgraded here, under the write lock, in the call's own
  // transaction: a call that is refused or fails rolls it back with the
  // rest.
  if (verdict == Verdict::NEW) {
    if (!Succeeded(c.db, LayOut(c.db), failure)) return false;
  } else if (facts.layout < PROFILE_LAYOUT && !Succeeded(c.db, Upgrade(c.db), failure)) {
    return false;
  }
  if (!ReadVersions(c, as, now, failure)) return false;
  c.judged = now;
  return true;
}

bool JudgeToRead(Connection& c, const ActingAs& as, Failure& failure) {
  Versions now;
  if (c.judged != Versions{}) {
    if (!ReadVersions(c, as, now, failure)) return false;
    if (now == c.judged) return true;
  }
  ProfileFacts facts;
  std::string reason;
  int rc = ReadFacts(c.db, facts);
  if (rc == SQLITE_OK && facts.hot) rc = ReadPastSqlite(as, c.reached.name, facts);
  if (!Succeeded(c.db, rc, failure)) return false;
  switch (JudgeFile(facts, reason)) {
    case Verdict::PROFILE:
      // Recovering it would write; this read may not. No fault of the
      // file either: the next call recovers it.
      if (facts.hot) return Fail(failure, "a call was cut short here; the next call recovers it");
      return true;
    case Verdict::NEW:
      return Fail(failure, "an empty file; the first call that changes it lays the profile out",
                  true);
    default:
      return Fail(failure, reason, true);
  }
}

bool RunSql(Connection& c, const ActingAs& /*as*/, const char* sql,
            std::initializer_list<const char*> texts, Failure& failure,
            const std::function<void(const std::vector<const char*>&)>* row) {
  sqlite3_stmt* stmt = nullptr;
  for (const auto& [text, prepared] : c.prepared) {
    if (text == sql) stmt = prepared;
  }
  if (stmt == nullptr) {
    c.prepared.reserve(c.prepared.size() + 1);
    int rc = sqlite3_prepare_v3(c.db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return FailDb(c, failure);
    }
    c.prepared.emplace_back(sql, stmt);
  }
  int at = 0;
  for (const char* text : texts) {
    if (++at > sqlite3_bind_parameter_count(stmt)) break;
    // A text whose copy found no memory would be bound as NULL. (The
    // connection's message is not always set by a failed bind.)
    int rc = sqlite3_bind_text(stmt, at, text, -1, SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) return Succeeded(nullptr, rc, failure);
  }
  std::vector<const char*> columns(
      row != nullptr ? static_cast<std::size_t>(sqlite3_column_count(stmt)) : 0);
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    if (row == nullptr) continue;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      columns[i] = reinterpret_cast<const char*>(sqlite3_column_text(stmt, static_cast<int>(i)));
    }
    (*row)(columns);
  }
  if (rc != SQLITE_DONE) return FailDb(c, failure);
  sqlite3_reset(stmt);
  return true;
}

void AfterCommit(Connection& c, const ActingAs& /*as*/) {
  c.committed = true;
  if (c.path == MEMORY_PROFILE) return;
  if (!c.wal) {
    sqlite3_stmt* stmt = nullptr;
    const unsigned char* mode = nullptr;
    if (sqlite3_prepare_v2(c.db, "PRAGMA journal_mode = WAL", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      mode = sqlite3_column_text(stmt, 0);
    }
    c.wal = mode != nullptr && std::strcmp(reinterpret_cast<const char*>(mode), "wal") == 0;
    sqlite3_finalize(stmt);
  }
  // Once a call has committed in the log, the connection holds the log and
  // index open; the name was checked to lead to its file just before.
  if (c.wal && !c.log.known) {
    c.log = Identify(c.logName);
    c.index = Identify(c.indexName);
  }
}

bool Publish(Connection& c, const ActingAs& as, Failure& failure) {
  if (c.reached.draft.empty()) return true;
  // Closed first, so that nothing of SQLite's is open on the draft's name.
  // Whatever needs memory is had before the name is given: once it is,
  // the call is done, and nothing may fail it.
  std::string folder = c.reached.name.substr(0, c.reached.name.rfind('/') + 1);
  // Switched to the log here, on the draft, so that a process killed
  // during the switch leaves no journal under the profile's name; closed
  // as a connection that committed, which checkpoints and removes the
  // draft's log and index.
  sqlite3_exec(c.db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
  c.committed = true;
  std::string draft;
  draft.swap(c.reached.draft);
  CloseConnection(c, &as);
  int rc = renameat2(AT_FDCWD, draft.c_str(), AT_FDCWD, c.reached.name.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && errno == EINVAL) {
    // A file system that cannot rename without replacing: a second name,
    // then the first one taken away.
    rc = link(draft.c_str(), c.reached.name.c_str());
    if (rc == 0) unlink(draft.c_str());
  }
  if (rc != 0) {
    int error = errno;
    c.reached.draft.swap(draft);
    Discard(c);
    // Made meanwhile by another process: the next attempt makes the call
    // on that profile instead.
    failure.busy = error == EEXIST;
    return Fail(failure, std::strerror(error));
  }
  // The new name made lasting, as the commit is.
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
  return true;
}

void CloseConnection(Connection& c, const ActingAs* as) {
  if (c.db != nullptr && as != nullptr && sqlite3_get_autocommit(c.db) == 0) {
    sqlite3_exec(c.db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  int moved = 0;
  bool unknown = c.db != nullptr &&
                 sqlite3_file_control(c.db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK;
  // A connection that committed nothing writes nothing as it closes
  // either: no checkpoint of others' calls into the file, and the log and
  // index left as a reader leaves them.
  if (c.db != nullptr && (as == nullptr || !c.committed)) {
    sqlite3_db_config(c.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  } else if (c.db != nullptr && c.path != MEMORY_PROFILE && (moved != 0 || unknown)) {
    // A file moved away may be in use under its new name, with a log of
    // its own there: checkpointing this connection's log into it would
    // corrupt it. The calls in this log since the last checkpoint are
    // lost instead. The log and its index beside the name, when they are
    // still this connection's (of the moved file), go too: left there,
    // they would be taken for the log of whatever file comes to have the
    // name. Another connection's, made there since, stay. (Setting an
    // option SQLite has known since 3.16 cannot fail.)
    sqlite3_db_config(c.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    RemoveIfOwn(c.logName, c.log);
    RemoveIfOwn(c.indexName, c.index);
  }
  // Every statement of the connection, also one that a failed allocation
  // kept off the list: one left would keep the connection, and its read
  // lock, alive.
  while (c.db != nullptr) {
    sqlite3_stmt* stmt = sqlite3_next_stmt(c.db, nullptr);
    if (stmt == nullptr) break;
    sqlite3_finalize(stmt);
  }
  sqlite3_close_v2(c.db);
  c.db = nullptr;
  Discard(c);
  c.prepared.clear();
  c.log = c.index = c.file = {};
  c.wal = false;
  c.committed = false;
  c.kept = false;
  c.judged = {};
}
