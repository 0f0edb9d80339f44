// Profiles for tests, benchmarks and fuzzers: scratch folders to hold them,
// and SQL run on one through a connection of the caller's own.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>

// A new, empty folder under TMPDIR or /tmp; the caller removes it.
inline std::filesystem::path ScratchFolder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string name = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/pmwp-XXXXXX";
  if (mkdtemp(name.data()) == nullptr) std::abort();
  return name;
}

// Runs sql on the database at path. Returns the rows it gave as the sqlite3
// shell lists them ("a|b", a line a row), or "error: " and SQLite's message.
inline std::string Sql(const std::filesystem::path& path, const char* sql) {
  auto row = [](void* rows, int n, char** values, char** /*names*/) {
    auto* text = static_cast<std::string*>(rows);
    for (int i = 0; i < n; ++i) {
      if (i > 0) *text += '|';
      if (values[i] != nullptr) *text += values[i];
    }
    *text += '\n';
    return 0;
  };
  sqlite3* db = nullptr;
  std::string rows;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
      sqlite3_exec(db, sql, row, &rows, nullptr) != SQLITE_OK) {
    rows = "error: " + std::string(sqlite3_errmsg(db));
  }
  sqlite3_close(db);
  return rows;
}

// What the file at path holds.
inline std::string Bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Every file, folder and link below root: its owner (uid:gid), type and
// mode in octal, a link's target, and a regular file's size and a hash of
// what it holds; but no hash of a log's shared-memory index, whose content
// any reader may change.
inline std::map<std::string, std::string> Snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    std::string name = entry.path();
    struct stat st {};
    if (lstat(name.c_str(), &st) != 0) std::abort();
    std::ostringstream kind;
    kind << st.st_uid << ':' << st.st_gid << ' ' << std::oct << st.st_mode << std::dec;
    if (S_ISLNK(st.st_mode)) kind << " -> " << std::filesystem::read_symlink(name).string();
    if (S_ISREG(st.st_mode)) {
      kind << ", " << st.st_size << " bytes";
      if (!name.ends_with("-shm")) kind << ", " << std::hash<std::string>{}(Bytes(name));
    }
    files[name] = kind.str();
  }
  return files;
}

// after, less the empty log and the log index that a reader of the profile
// at path in log mode may have made beside it since before: made as SQLite
// makes them, of the profile's owner, group and mode. Of any other, or
// there before, they stay, to differ.
inline std::map<std::string, std::string> LessReadersLog(
    std::map<std::string, std::string> after, const std::map<std::string, std::string>& before,
    const std::string& path) {
  auto profile = after.find(path);
  if (profile == after.end()) return after;
  std::string whose = profile->second.substr(0, profile->second.find(','));
  for (const auto& [side, made] :
       {std::pair{"-wal", whose + ", 0 bytes,"}, std::pair{"-shm", whose + ","}}) {
    auto found = after.find(path + side);
    if (found != after.end() && !before.contains(found->first) && found->second.starts_with(made))
      after.erase(found);
  }
  return after;
}

// A transaction that has written part of itself to the file, then died: it
// leaves a hot journal for whoever opens the file next to roll back.
constexpr const char* DIES_MID_TRANSACTION =
    "PRAGMA cache_size = 10; BEGIN;"
    " CREATE TABLE filler (x);"
    " WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000)"
    " INSERT INTO filler SELECT randomblob(100) FROM n;";

// Runs sql on a new connection to path in a process that then dies without
// closing it, as a program killed at that moment would. False when sql
// failed.
inline bool SqlAndDie(const std::filesystem::path& path, const char* sql) {
  pid_t pid = fork();
  if (pid == 0) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    _exit(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The layout-1 tables, as the stand-in made them before handles were
// counted, with three objects, in the journal mode the file has.
constexpr const char* LAYOUT_1_TABLES = R"(
CREATE TABLE classes (
  name TEXT PRIMARY KEY NOT NULL,
  module TEXT NOT NULL,
  abstract INTEGER NOT NULL CHECK (abstract IN (0, 1))
) WITHOUT ROWID;
CREATE TABLE objects (
  handle INTEGER PRIMARY KEY CHECK (handle BETWEEN 1 AND 4294967295),
  class TEXT NOT NULL,
  title TEXT NOT NULL,
  location TEXT NOT NULL,
  UNIQUE (location, class, title)
);
INSERT INTO classes VALUES ('WPFolder', 'PMWP', 0), ('WPObject', 'PMWP', 1);
INSERT INTO objects VALUES (1, 'WPFolder', 'a', '<WP_DESKTOP>'), (2, 'WPFolder', 'b', '<WP_DESKTOP>'),
  (3, 'WPFolder', 'c', '<WP_DESKTOP>');
PRAGMA application_id = 1347245904;
PRAGMA user_version = 1;
)";

// The bytes of a POSIX ACL as the kernel keeps it in system.posix_acl_*:
// the header, then each entry's tag, permissions and id.
inline std::string AclBytes(std::initializer_list<std::array<std::uint32_t, 3>> entries) {
  std::string bytes("\x02\0\0\0", 4);
  for (const auto& [tag, perm, id] : entries) {
    for (std::uint32_t value : {tag, tag >> 8, perm, perm >> 8, id, id >> 8, id >> 16, id >> 24})
      bytes += static_cast<char>(value & 0xff);
  }
  return bytes;
}
