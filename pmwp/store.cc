#include "pmwp/store.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "pmwp/call.h"
#include "pmwp/escape.h"
#include "pmwp/profile_file.h"
#include "pmwp/sqlite_files.h"

void (*StoreStepHook)(const char* step) = nullptr;

namespace {

Store store;

using Row = std::function<void(const std::vector<const char*>&)>;

bool InMemory() {
  return store.connection.path == MEMORY_PROFILE;
}

// Whether the environment names a desktop in memory.
bool LocatedInMemory() {
  std::string path, reason;
  int makeable = 0;
  return LocateProfile(path, makeable, reason) && path == MEMORY_PROFILE;
}

// Opens the profile to write, if it is not open yet; whatever is open at
// exit is closed then.
bool OpenedToWrite(const ActingAs& as) {
  if (store.connection.db != nullptr) return true;
  if (!OpenToWrite(store.connection, as, store.walked, store.failure)) return false;
  static bool closesAtExit = std::atexit(StoreClose) == 0;
  static_cast<void>(closesAtExit);
  return true;
}

// Runs sql in the open connection.
bool Exec(const ActingAs& as, const char* sql) {
  return RunSql(store.connection, as, sql, {}, store.failure);
}

// One attempt at a change: the file judged (laid out or upgraded if need
// be) and the statements run in one write transaction, which is committed
// only when the call changed something. A call refused, or one that fails,
// is rolled back whole, a new profile's layout and an upgrade with it; a
// new profile, made as a draft, is given its name only once its first call
// has committed.
int AttemptChange(const ActingAs& as, std::initializer_list<const char*> sqls,
                  std::initializer_list<const char*> texts, std::int64_t* inserted, const char* why,
                  std::int64_t* refusal) {
  Connection& c = store.connection;
  // A move is looked for before the transaction too: beginning one on a
  // moved file may fail for want of its name, which would say less.
  if (!OpenedToWrite(as) || !NotMoved(c, store.failure) || !Exec(as, "BEGIN IMMEDIATE") ||
      !JudgeToWrite(c, as, store.failure)) {
    return -1;
  }
  int changed = 0;
  bool ran = true;
  for (const char* sql : sqls) {
    ran = RunSql(c, as, sql, texts, store.failure);
    if (!ran) break;
    changed = sqlite3_changes(c.db);
    if (changed == 0) break;
  }
  if (ran && inserted != nullptr) *inserted = sqlite3_last_insert_rowid(c.db);
  if (ran && changed == 0 && why != nullptr) {
    const Row answer = [refusal](const std::vector<const char*>& columns) {
      if (refusal != nullptr && columns[0] != nullptr)
        *refusal = std::strtoll(columns[0], nullptr, 10);
    };
    ran = RunSql(c, as, why, texts, store.failure, &answer);
  }
  if (!ran) return -1;
  if (changed == 0) {
    // Refused: nothing is kept, not even a draft.
    sqlite3_exec(c.db, "ROLLBACK", nullptr, nullptr, nullptr);
    c.judged = {};
    if (!c.reached.draft.empty()) CloseConnection(c, &as);
    return 0;
  }
  bool draft = !c.reached.draft.empty();
  if (!Exec(as, "COMMIT") || !Publish(c, as, store.failure)) return -1;
  // A new profile, once named, is opened as any other is, and kept open as
  // a dialogue keeps its profile. The call is done whatever comes of that,
  // memory run out included.
  try {
    Failure ignored;
    Walked walked = Walked::DONE;
    if (draft && !OpenToWrite(c, as, walked, ignored)) CloseConnection(c, &as);
  } catch (const std::bad_alloc&) {
    CloseConnection(c, &as);
  }
  if (c.db != nullptr) AfterCommit(c, as);
  return changed;
}

// Begins a read transaction: through the connection of this process's
// calls when it has one (judged as a call judges it; a desktop in memory
// laid out as a call lays it out), else through one of its own that
// cannot write, which the caller closes once done.
bool BeginRead(const ActingAs& as) {
  Connection& c = store.connection;
  if (c.db != nullptr) return Exec(as, "BEGIN") && JudgeToRead(c, as, store.failure);
  if (LocatedInMemory()) {
    return OpenedToWrite(as) && Exec(as, "BEGIN IMMEDIATE") && JudgeToWrite(c, as, store.failure);
  }
  return OpenToRead(c, as, store.walked, store.failure) && Exec(as, "BEGIN") &&
         JudgeToRead(c, as, store.failure);
}

// Closes the connection a read made of its own.
void EndRead(const ActingAs& as) {
  Connection& c = store.connection;
  if (c.db != nullptr && sqlite3_db_readonly(c.db, "main") == 1) CloseConnection(c, &as);
}

// One attempt at a read, in one read transaction.
int AttemptRead(const ActingAs& as, const char* sql, std::initializer_list<const char*> texts,
                const Row& row) {
  if (!BeginRead(as) || !RunSql(store.connection, as, sql, texts, store.failure, &row) ||
      !Exec(as, "COMMIT")) {
    return -1;
  }
  EndRead(as);
  return 0;
}

// One attempt at a backup: the profile judged in a read transaction, then
// copied as one snapshot into a file the walk to target makes (judged by
// the profile's own rules, private from its first moment), which must
// then be judged a profile itself; else it is removed again.
int AttemptBackup(const ActingAs& as, const std::string& target) {
  Connection& c = store.connection;
  if (!BeginRead(as) || !Exec(as, "COMMIT")) return -1;
  Connection copy;
  copy.path = target;
  if (WalkToProfile(as, target, 0, Make::NEW, copy.reached) != Walked::DONE) {
    const std::string& why = copy.reached.reason;
    store.failure = {target + ": " + (why.empty() ? "a folder on the way is another user's" : why)};
    if (why == std::strerror(EEXIST)) store.failure.reason += " (a backup is made into a new file)";
    return -1;
  }
  // Into a draft of it, whose name is bound: no SQL is made of it. The copy
  // is given its name only once it is judged a profile.
  Failure failure;
  ProfileFacts facts;
  std::string reason;
  bool ok = RunSql(c, as, "VACUUM INTO ?1", {copy.reached.draft.c_str()}, failure) &&
            Connect(copy, as, SQLITE_OPEN_READONLY, failure) &&
            Succeeded(copy.db, ReadFacts(copy.db, facts), failure);
  if (ok && JudgeFile(facts, reason) != Verdict::PROFILE) {
    ok = false;
    failure = {"the copy is no profile: " + reason, false, true};
  }
  ok = ok && Publish(copy, as, failure);
  CloseConnection(copy, &as);
  EndRead(as);
  if (ok) return 0;
  store.failure = {target + ": " + failure.reason, failure.busy, failure.fault};
  return -1;
}

}  // namespace

bool StoreBackup(const char* target) {
  StartCallTime();
  // The name is copied inside the attempt, where a failed allocation is
  // caught.
  auto attempt = [&](const ActingAs& as) { return AttemptBackup(as, target); };
  int done = Call(store, Attempt(attempt), true);
  if (done < 0) SayWhy(store);
  return done == 0;
}

int StoreChange(std::initializer_list<const char*> sqls, std::initializer_list<const char*> texts,
                std::int64_t* inserted, const char* why, std::int64_t* refusal) {
  StartCallTime();
  auto attempt = [&](const ActingAs& as) {
    return AttemptChange(as, sqls, texts, inserted, why, refusal);
  };
  int changed = Call(store, Attempt(attempt), true);
  if (changed < 0) SayWhy(store);
  return changed;
}

void StoreClose() {
  if (store.connection.db == nullptr) return;
  // Closed as whom it was opened for: closing may checkpoint and remove the
  // log, as that user would.
  ActingAs acting(store.as, store.connection.path);
  CloseConnection(store.connection, acting.ok ? &acting : nullptr);
}

bool StoreRead(const char* sql, std::initializer_list<const char*> texts, const Row& row) {
  StartCallTime();
  auto attempt = [&](const ActingAs& as) { return AttemptRead(as, sql, texts, row); };
  int read = Call(store, Attempt(attempt), false);
  if (read < 0) SayWhy(store);
  return read == 0;
}

bool StoreCheck(std::vector<std::string>& findings) {
  StartCallTime();
  findings.clear();
  // A connection this process keeps would show what it judged, not the
  // file as it is now.
  if (store.connection.db != nullptr && !InMemory()) StoreClose();
  const Row found = [&](const std::vector<const char*>& columns) {
    std::string line = columns[0] != nullptr ? columns[0] : "";
    if (line != "ok") findings.push_back(std::move(line));
  };
  auto attempt = [&](const ActingAs& as) {
    return AttemptRead(as, "PRAGMA integrity_check", {}, found);
  };
  int read = Call(store, Attempt(attempt), false);
  // What the file holds or how it is kept is a finding; anything else
  // (a lock held too long, memory or descriptors run out, a failing disk)
  // means the store could not look. Where a read failed, what was read is
  // no finding either.
  try {
    if (ReadError() != 0 && (read == 0 || store.failure.fault)) {
      findings.clear();
      read = -1;
      store.failure = {std::string("cannot read the profile: ") + std::strerror(ReadError())};
    }
    if (read < 0 && store.failure.fault && !store.outOfMemory) {
      findings.push_back(store.failure.reason);
    }
  } catch (const std::bad_alloc&) {
    store.outOfMemory = true;
  }
  bool looked = read == 0 || !findings.empty();
  if (!looked) SayWhy(store);
  return looked;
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
  std::string_view path = store.connection.path;
  std::string found;
  try {
    std::string ignored;
    if (path.empty() && StoreWhere(found, ignored)) path = found;
  } catch (const std::bad_alloc&) {
  }
  WriteErrorLine(STDERR_FILENO, path.empty() ? std::string_view("no profile") : path, reason);
}
