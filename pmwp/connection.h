// One connection's life: the profile located and walked to, the file
// looked at before SQLite may write it, the connection made, judged inside
// each transaction, and closed. Every function that touches a file runs
// in the scope of the user the store acts as, which it takes as a
// parameter; none of them changes it.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "pmwp/identity.h"
#include "pmwp/profile_path.h"

// Why an attempt failed, and what follows from it.
struct Failure {
  std::string reason;
  bool busy = false;   // another process held a lock: worth waiting for
  bool fault = false;  // what the file holds or how it is kept, not a limit of the process
};

// What tells, from the first page alone, whether anyone changed the
// profile's schema or marks since the store last judged it.
struct Versions {
  std::int64_t schema = -1, layout = -1, id = -1;
  bool operator==(const Versions&) const = default;
};

struct Connection {
  sqlite3* db = nullptr;
  std::string path;  // as the user named it
  Reached reached;   // where the walk ended: the name SQLite opens
  // The log and its index beside the name, named before they are needed
  // (cleaning up after a failed allocation must not allocate), and which
  // files they were when this connection opened them, while it keeps them.
  std::string logName, indexName;
  FileId log, index;
  FileId file;             // the file it opened
  bool wal = false;        // switched to the log (or found in it)
  bool committed = false;  // a call committed through it
  bool kept = false;       // kept open from an earlier call
  std::vector<std::pair<const char*, sqlite3_stmt*>> prepared;
  Versions judged;  // as last judged on this connection
};

// Sets failure from SQLite's result rc (SQLITE_OK: nothing failed) on db;
// returns whether rc is SQLITE_OK.
bool Succeeded(sqlite3* db, int rc, Failure& failure, const std::string& what = "");

// Walks to the profile, making what is missing, looks at the file through
// what cannot write it, and connects to write only once the file is judged
// a new profile or the store's. Writes nothing to it. False when it could
// not; walk tells how the walk ended (MET_USER: the caller tries again, as
// that user).
bool OpenToWrite(Connection& c, const ActingAs& as, Walked& walk, Failure& failure);

// Connects to the file the walk reached (its draft, when it made one) with
// SQLite's flags, the file read as one that may come from anywhere.
bool Connect(Connection& c, const ActingAs& as, int flags, Failure& failure);

// Walks to the profile and connects to it to read only, making nothing.
bool OpenToRead(Connection& c, const ActingAs& as, Walked& walk, Failure& failure);

// Whether the profile's name still leads to the file the connection has
// open; false, with the reason, when it was moved, deleted or replaced.
bool NotMoved(Connection& c, Failure& failure);

// Inside a write transaction, before any change: judges the file again
// when its schema or marks changed since it was last judged, and lays a new
// one out, or upgrades an older layout, in that transaction.
bool JudgeToWrite(Connection& c, const ActingAs& as, Failure& failure);

// Inside a read transaction: judges the file as JudgeToWrite does, but
// changes nothing: an empty file, or a hot journal, fails the read.
bool JudgeToRead(Connection& c, const ActingAs& as, Failure& failure);

// Runs the statement sql (prepared once per connection), texts bound to
// ?1, ?2, ..., and calls row, if given, with each row's columns as texts.
bool RunSql(Connection& c, const ActingAs& as, const char* sql,
            std::initializer_list<const char*> texts, Failure& failure,
            const std::function<void(const std::vector<const char*>&)>* row = nullptr);

// After a commit that changed the profile: switches it to the log, if it
// is not yet, and notes which log and index the connection holds. A
// failure here takes nothing from the commit: the next one tries again.
void AfterCommit(Connection& c, const ActingAs& as);

// After the commit of a new profile's first call: gives the draft the
// profile's name, unless a file has it by then (another process's new
// profile: the failure is then a lock's, and the attempt is made again on
// that profile). Closes the connection. False, with the reason, when it
// could not; the draft is then removed.
bool Publish(Connection& c, const ActingAs& as, Failure& failure);

// Rolls back what is open and closes the connection. As anyone but whom it
// was opened for (as null), it closes without checkpoint and removes
// nothing: SQLite would otherwise write the user's profile and remove their
// log with another's rights. A draft never given its name is removed, with
// the folders made for it.
void CloseConnection(Connection& c, const ActingAs* as);
