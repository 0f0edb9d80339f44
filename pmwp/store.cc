#include "pmwp/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// 'PMWP' in the file's header marks a profile; user_version its layout.
constexpr int APPLICATION_ID = 0x504D5750;
constexpr int LAYOUT = 1;

// Long enough for every other process's call to finish first.
constexpr int BUSY_TIMEOUT_MS = 5000;

constexpr const char* MEMORY = ":memory:";

// A new profile: the layout, and the classes every desktop starts with.
constexpr const char* SCHEMA = R"(
CREATE TABLE classes (
  name TEXT PRIMARY KEY NOT NULL,
  module TEXT NOT NULL,
  abstract INTEGER NOT NULL CHECK (abstract IN (0, 1))
) WITHOUT ROWID;
-- No call removes an object, so the next handle, one past the largest, is
-- never one given before.
CREATE TABLE objects (
  handle INTEGER PRIMARY KEY CHECK (handle BETWEEN 1 AND 4294967295),
  class TEXT NOT NULL,
  title TEXT NOT NULL,
  location TEXT NOT NULL,
  UNIQUE (location, class, title)
);
INSERT INTO classes (name, module, abstract) VALUES
  ('WPObject', 'PMWP', 1), ('WPAbstract', 'PMWP', 1), ('WPFileSystem', 'PMWP', 1),
  ('WPTransient', 'PMWP', 1), ('WPFolder', 'PMWP', 0), ('WPDataFile', 'PMWP', 0),
  ('WPProgram', 'PMWP', 0), ('WPClock', 'PMWP', 0), ('WPShredder', 'PMWP', 0),
  ('WPColorPalette', 'PMWP', 0), ('WPFontPalette', 'PMWP', 0), ('WPSchemePalette', 'PMWP', 0);
PRAGMA application_id = 1347245904;
PRAGMA user_version = 1;
)";

constexpr const char* IDENTITY =
    "SELECT (SELECT application_id FROM pragma_application_id),"
    " (SELECT user_version FROM pragma_user_version), (SELECT count(*) FROM sqlite_schema)";

constexpr const char* BEGIN = "BEGIN IMMEDIATE";
constexpr const char* COMMIT = "COMMIT";

struct Store {
  sqlite3* db = nullptr;
  std::string path;  // as the user named it
  std::vector<std::pair<const char*, sqlite3_stmt*>> prepared;
};

Store store;

// The one way a call fails in the store: roll back, close, say why. Every
// helper below reports its own failure through it and returns false.
bool Fail(const std::string& reason) {
  std::string line = "pmwp: " + (store.path.empty() ? "no profile" : store.path) + ": " + reason;
  line += '\n';
  if (store.db != nullptr && sqlite3_get_autocommit(store.db) == 0) {
    sqlite3_exec(store.db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  StoreClose();
  // Nothing more can be done if standard error is gone too.
  [[maybe_unused]] ssize_t n = write(STDERR_FILENO, line.data(), line.size());
  return false;
}

bool FailDb() {
  return Fail(sqlite3_errmsg(store.db));
}

bool FailSystem(const std::string& what) {
  return Fail(what + std::strerror(errno));
}

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Makes each missing folder of path, up to its last "/", private to the user.
bool MakeFolders(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string folder = path.substr(0, slash);
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      return FailSystem("cannot make " + folder + ": ");
    }
  }
  return true;
}

// Sets store.path, making the default profile's folders.
bool Locate() {
  store.path = Variable("PMWP_PROFILE");
  if (!store.path.empty()) return true;
  // Only an absolute XDG_DATA_HOME counts; a relative one is ignored.
  std::string data = Variable("XDG_DATA_HOME");
  if (data.empty() || data[0] != '/') {
    std::string home = Variable("HOME");
    if (home.empty()) return Fail("set PMWP_PROFILE or HOME");
    data = home + "/.local/share";
  }
  store.path = data + "/pmwp/desktop.db";
  return MakeFolders(store.path);
}

// Reads from the file's header whether it is a profile of this layout or a
// new, empty database; anything else is refused untouched.
bool Identify(bool& fresh) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(store.db, IDENTITY, -1, &stmt, nullptr) != SQLITE_OK ||
      sqlite3_step(stmt) != SQLITE_ROW) {
    std::string error = sqlite3_errmsg(store.db);
    sqlite3_finalize(stmt);
    return Fail(error);
  }
  int id = sqlite3_column_int(stmt, 0);
  int layout = sqlite3_column_int(stmt, 1);
  fresh = id == 0 && layout == 0 && sqlite3_column_int(stmt, 2) == 0;
  sqlite3_finalize(stmt);
  if (fresh || (id == APPLICATION_ID && layout == LAYOUT)) return true;
  if (id == APPLICATION_ID && layout > LAYOUT) {
    return Fail("profile of layout " + std::to_string(layout) + ", newer than " +
                std::to_string(LAYOUT));
  }
  return Fail("not a pmwp profile");
}

bool Exec(const char* sql) {
  return sqlite3_exec(store.db, sql, nullptr, nullptr, nullptr) == SQLITE_OK || FailDb();
}

bool UseWal() {
  sqlite3_stmt* stmt = nullptr;
  bool wal =
      sqlite3_prepare_v2(store.db, "PRAGMA journal_mode = WAL", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW &&
      std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal") == 0;
  if (wal) {
    sqlite3_finalize(stmt);
    return true;
  }
  std::string error = sqlite3_errmsg(store.db);
  sqlite3_finalize(stmt);
  return Fail("cannot use a write-ahead log: " + error);
}

// A new profile is laid out by whichever process takes the write lock
// first; the others find it done.
bool LayOut() {
  bool fresh = false;
  if (!Exec(BEGIN) || !Identify(fresh)) return false;
  return (!fresh || Exec(SCHEMA)) && Exec(COMMIT);
}

bool Open() {
  if (store.db != nullptr) return true;
  if (!Locate()) return false;
  bool memory = store.path == MEMORY;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  std::string name = store.path;
  if (memory) {
    flags |= SQLITE_OPEN_CREATE;
  } else {
    // Made here rather than by SQLite, which would let others read it.
    int fd = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) return FailSystem("");
    close(fd);
    // The name is a file's, never a URI.
    if (name.starts_with("file:")) name.insert(0, "./");
  }
  if (sqlite3_open_v2(name.c_str(), &store.db, flags, nullptr) != SQLITE_OK) return FailDb();
  sqlite3_busy_timeout(store.db, BUSY_TIMEOUT_MS);
  // Look before changing anything: a file that is not ours stays as it is.
  bool fresh = false;
  if (!Identify(fresh)) return false;
  // Rows are small: small pages make each commit's log frames cheaper to
  // write and check, with no fewer commits between two checkpoints. Set
  // before the first write, or it changes nothing.
  if (fresh && !Exec("PRAGMA page_size = 1024")) return false;
  if (!memory && !UseWal()) return false;
  // A commit survives the process at once, and a power loss from the next
  // checkpoint on. The page cache is bounded, so that memory stays flat
  // however large the profile grows.
  if (!Exec("PRAGMA synchronous = NORMAL; PRAGMA cache_size = -256") || (fresh && !LayOut())) {
    return false;
  }
  static bool closesAtExit = std::atexit(StoreClose) == 0;
  static_cast<void>(closesAtExit);
  return true;
}

// Prepared once per opening of the profile.
sqlite3_stmt* Prepared(const char* sql) {
  for (auto [text, stmt] : store.prepared) {
    if (text == sql) return stmt;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(store.db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
      SQLITE_OK) {
    FailDb();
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

}  // namespace

int StoreChange(const char* sql, std::initializer_list<const char*> texts, std::int64_t* inserted) {
  if (!Open()) return -1;
  sqlite3_stmt* stmt = Prepared(sql);
  if (stmt == nullptr || !Run(BEGIN)) return -1;
  int at = 0;
  for (const char* text : texts) {
    sqlite3_bind_text(stmt, ++at, text, -1, SQLITE_TRANSIENT);
  }
  if (!Step(stmt)) return -1;
  int changed = sqlite3_changes(store.db);
  if (inserted != nullptr) *inserted = sqlite3_last_insert_rowid(store.db);
  return Run(COMMIT) ? changed : -1;
}

void StoreClose() {
  for (auto [text, stmt] : store.prepared) {
    sqlite3_finalize(stmt);
  }
  store.prepared.clear();
  sqlite3_close_v2(store.db);
  store.db = nullptr;
}
