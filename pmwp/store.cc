#include "pmwp/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// 'PMWP' in the file's header marks a profile; user_version its layout.
constexpr int APPLICATION_ID = 0x504D5750;
constexpr int LAYOUT = 1;

// How long a call waits for other processes' locks, from its start: long
// enough for every other process's call to finish first.
constexpr auto BUSY_TIMEOUT = std::chrono::seconds(5);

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
  std::chrono::steady_clock::time_point deadline;  // of the call's waits
  std::string reason;                              // why the last attempt failed
  bool busy = false;                               // because another process held a lock
};

Store store;

// The one way an attempt fails in the store: roll back, close, note why.
// Every helper below reports its own failure through it and returns false.
bool Fail(const std::string& reason, bool busy = false) {
  store.reason = reason;
  store.busy = busy;
  if (store.db != nullptr && sqlite3_get_autocommit(store.db) == 0) {
    sqlite3_exec(store.db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  StoreClose();
  return false;
}

// A lock another process holds, or a log index it is rebuilding, is worth
// waiting for; anything else is not.
bool FailDb(const std::string& what = "") {
  int rc = sqlite3_errcode(store.db) & 0xff;
  return Fail(what + sqlite3_errmsg(store.db), rc == SQLITE_BUSY || rc == SQLITE_PROTOCOL);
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

// The name SQLite will give the file: absolute, with the symbolic links of
// its folders, and of the file itself if it exists, resolved. Whatever does
// not exist yet is added as written.
std::string Resolved(const std::string& path) {
  std::string head = path;
  std::string tail;
  for (;;) {
    if (char* real = realpath(head.empty() ? "." : head.c_str(), nullptr)) {
      std::string full = real;
      std::free(real);
      if (tail.empty()) return full;
      return (full == "/" ? "" : full) + "/" + tail;
    }
    std::size_t slash = head.rfind('/');
    if (slash == 0 || head.empty()) return path;  // nothing of it resolves
    if (!tail.empty()) tail.insert(0, 1, '/');
    tail.insert(0, slash == std::string::npos ? head : head.substr(slash + 1));
    head = slash == std::string::npos ? "" : head.substr(0, slash);
  }
}

// SQLite's names are at most mxPathname bytes, including room for the
// "-journal" it adds; a longer one fails every call, so it is refused before
// anything is made for it.
bool FitsSqlite(const std::string& path) {
  std::size_t most =
      static_cast<std::size_t>(sqlite3_vfs_find(nullptr)->mxPathname) - std::strlen("-journal");
  std::size_t length = Resolved(path).size();
  if (length <= most) return true;
  return Fail("path too long: " + std::to_string(length) + " bytes once made absolute, at most " +
              std::to_string(most));
}

// Sets store.path, making the default profile's folders.
bool Locate() {
  store.path = Variable("PMWP_PROFILE");
  if (store.path == MEMORY) return true;
  if (!store.path.empty()) return FitsSqlite(store.path);
  // Only an absolute XDG_DATA_HOME counts; a relative one is ignored.
  std::string data = Variable("XDG_DATA_HOME");
  if (data.empty() || data[0] != '/') {
    std::string home = Variable("HOME");
    if (home.empty()) return Fail("set PMWP_PROFILE or HOME");
    data = home + "/.local/share";
  }
  store.path = data + "/pmwp/desktop.db";
  return FitsSqlite(store.path) && MakeFolders(store.path);
}

// Makes the profile if it is missing, private to the user (SQLite would let
// others read it), and refuses what cannot be one: anything but a regular
// file, which SQLite would open with a journal made beside it, and a file of
// several names, each of which would get a log and locks of its own.
bool CheckFile() {
  struct stat st {};
  if (stat(store.path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Fail(std::strerror(EISDIR));
    if (!S_ISREG(st.st_mode)) return Fail("not a regular file");
  } else if (errno != ENOENT) {
    return FailSystem("");
  }
  int fd = open(store.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) return FailSystem("");
  bool fstated = fstat(fd, &st) == 0;
  int error = errno;
  close(fd);
  errno = error;
  if (!fstated) return FailSystem("");
  if (!S_ISREG(st.st_mode)) return Fail("not a regular file");
  if (st.st_nlink > 1) {
    return Fail("the file has " + std::to_string(st.st_nlink) +
                " names (hard links); a profile must have one");
  }
  return true;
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

bool Connect(const std::string& name, int flags) {
  int rc = sqlite3_open_v2(name.c_str(), &store.db,
                           flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE, nullptr);
  if (rc != SQLITE_OK) return FailDb();
  sqlite3_busy_handler(store.db, WaitForLock, nullptr);
  return true;
}

// Reads the first n bytes of the file at path, past SQLite, which will not
// read a database whose journal it cannot roll back.
bool ReadStart(const std::string& path, unsigned char* bytes, std::size_t n) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  bool whole = pread(fd, bytes, n, 0) == static_cast<ssize_t>(n);
  close(fd);
  return whole;
}

// SQLite writes its numbers big-endian.
std::uint32_t BigEndian(const unsigned char* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

// What an interrupted transaction, which only a connection that may write
// can roll back, was made on, read past SQLite: the file's identity from its
// header, and whether the file was empty when the transaction began (rolled
// back, it is a new, empty database again, as a profile is while it is being
// made).
void InterruptedOn(int& id, int& layout, bool& fresh) {
  unsigned char header[100] = {};
  if (ReadStart(store.path, header, sizeof header)) {
    id = static_cast<int>(BigEndian(header + 68));
    layout = static_cast<int>(BigEndian(header + 60));
  }
  // The journal's header: its magic number, then at byte 16 the number of
  // pages the file had when the transaction began. SQLite keeps the journal
  // beside the file's resolved name.
  constexpr unsigned char MAGIC[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
  unsigned char journal[20] = {};
  fresh = ReadStart(Resolved(store.path) + "-journal", journal, sizeof journal) &&
          std::memcmp(journal, MAGIC, sizeof MAGIC) == 0 && BigEndian(journal + 16) == 0;
}

// Reads from the file's header whether it is a profile of this layout or a
// new, empty database; anything else is refused. An interrupted transaction
// on a profile is the store's to recover, on anything else its owner's.
bool Identify(bool& fresh) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(store.db, IDENTITY, -1, &stmt, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
  int id = 0;
  int layout = 0;
  bool hot = rc == SQLITE_READONLY_ROLLBACK;
  if (rc == SQLITE_ROW) {
    id = sqlite3_column_int(stmt, 0);
    layout = sqlite3_column_int(stmt, 1);
    fresh = id == 0 && layout == 0 && sqlite3_column_int(stmt, 2) == 0;
  } else if (hot) {
    InterruptedOn(id, layout, fresh);
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_ROW && !hot) return FailDb();
  if (fresh || (id == APPLICATION_ID && layout == LAYOUT)) return true;
  if (id == APPLICATION_ID && layout > LAYOUT) {
    return Fail("profile of layout " + std::to_string(layout) + ", newer than " +
                std::to_string(LAYOUT));
  }
  return Fail(hot ? "not a pmwp profile (its hot journal is left for its owner)"
                  : "not a pmwp profile");
}

bool Exec(const char* sql) {
  return sqlite3_exec(store.db, sql, nullptr, nullptr, nullptr) == SQLITE_OK || FailDb();
}

bool UseWal() {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(store.db, "PRAGMA journal_mode = WAL", -1, &stmt, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
  bool wal = rc == SQLITE_ROW &&
             std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal") == 0;
  sqlite3_finalize(stmt);
  return wal || FailDb("cannot use a write-ahead log: ");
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
  bool fresh = true;
  std::string name = store.path;
  if (!memory) {
    if (!CheckFile()) return false;
    // The name is a file's, never a URI.
    if (name.starts_with("file:")) name.insert(0, "./");
    // Look before changing anything, through a connection that cannot
    // write: a file that is not ours stays as it is, its log and journal
    // included.
    if (!Connect(name, SQLITE_OPEN_READONLY)) return false;
    sqlite3_db_config(store.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    if (!Identify(fresh)) return false;
    StoreClose();
  }
  if (!Connect(name, SQLITE_OPEN_READWRITE | (memory ? SQLITE_OPEN_CREATE : 0))) return false;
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

// Control characters, and "\" that would make them ambiguous, written as
// escapes, so that a line stays one line and sends the terminal nothing.
std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      const char* hex = "0123456789abcdef";
      out += {'\\', 'x', hex[byte >> 4], hex[byte & 15]};
    } else {
      out += c;
    }
  }
  return out;
}

// One attempt at the call, from opening the profile on.
int Attempt(const char* sql, std::initializer_list<const char*> texts, std::int64_t* inserted) {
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

}  // namespace

int StoreChange(const char* sql, std::initializer_list<const char*> texts, std::int64_t* inserted) {
  store.deadline = std::chrono::steady_clock::now() + BUSY_TIMEOUT;
  // Some locks SQLite does not wait for (switching to the log, say): a
  // failed attempt has changed nothing, so it is tried again while time
  // is left.
  for (int attempt = 0;; ++attempt) {
    int changed = Attempt(sql, texts, inserted);
    if (changed >= 0) return changed;
    if (!store.busy || !Pause(attempt)) break;
  }
  std::string line = "pmwp: " + Escaped(store.path.empty() ? "no profile" : store.path) + ": " +
                     Escaped(store.reason) + "\n";
  // Nothing more can be done if standard error is gone too.
  [[maybe_unused]] ssize_t n = write(STDERR_FILENO, line.data(), line.size());
  return -1;
}

void StoreClose() {
  for (auto [text, stmt] : store.prepared) {
    sqlite3_finalize(stmt);
  }
  store.prepared.clear();
  sqlite3_close_v2(store.db);
  store.db = nullptr;
}
