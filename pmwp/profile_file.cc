#include "pmwp/profile_file.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// The tables alone: what a profile's schema must be, object for object.
constexpr const char* TABLES = R"(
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
)";

constexpr const char* IDENTITY =
    "SELECT (SELECT application_id FROM pragma_application_id),"
    " (SELECT user_version FROM pragma_user_version), (SELECT count(*) FROM sqlite_schema),"
    " (SELECT encoding FROM pragma_encoding)";

constexpr const char* OBJECTS =
    "SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY rowid";

// One object of a schema: type, name, table and the SQL that made it.
using Entry = std::vector<std::string>;

std::string Text(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

// The statement is finalized, and the desktop in memory closed, however the
// reading ends, a list that found no memory included.
using Statement = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;
using Connection = std::unique_ptr<sqlite3, decltype(&sqlite3_close)>;

int Entries(sqlite3* db, std::vector<Entry>& entries) {
  sqlite3_stmt* prepared = nullptr;
  int rc = sqlite3_prepare_v2(db, OBJECTS, -1, &prepared, nullptr);
  Statement stmt(prepared, sqlite3_finalize);
  while (rc == SQLITE_OK && (rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    entries.push_back(
        {Text(stmt.get(), 0), Text(stmt.get(), 1), Text(stmt.get(), 2), Text(stmt.get(), 3)});
    rc = SQLITE_OK;
  }
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// The schema the store makes, as SQLite records it, read from a desktop in
// memory once per process.
int StoreEntries(const std::vector<Entry>*& entries) {
  static std::vector<Entry> made;
  if (made.empty()) {
    sqlite3* opened = nullptr;
    int rc = sqlite3_open(":memory:", &opened);
    Connection db(opened, sqlite3_close);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db.get(), TABLES, nullptr, nullptr, nullptr);
    std::vector<Entry> read;
    if (rc == SQLITE_OK) rc = Entries(db.get(), read);
    if (rc != SQLITE_OK) return rc;
    made = std::move(read);
  }
  entries = &made;
  return SQLITE_OK;
}

// The first object of the file's schema that the store did not make as it
// is, else the first the store makes that the file lacks; empty if none.
int FirstDifference(sqlite3* db, std::string& difference) {
  const std::vector<Entry>* expected = nullptr;
  std::vector<Entry> found;
  int rc = StoreEntries(expected);
  if (rc == SQLITE_OK) rc = Entries(db, found);
  if (rc != SQLITE_OK) return rc;
  for (const Entry& entry : found) {
    if (std::find(expected->begin(), expected->end(), entry) == expected->end()) {
      difference = entry[0] + " " + entry[1];
      return SQLITE_OK;
    }
  }
  for (const Entry& entry : *expected) {
    if (std::find(found.begin(), found.end(), entry) == found.end()) {
      difference = "no " + entry[0] + " " + entry[1];
      return SQLITE_OK;
    }
  }
  return SQLITE_OK;
}

// Reads the first n bytes of the file at path, past SQLite's pager but
// through its file layer: a descriptor of the file closed by hand would
// drop every lock that this process's connections hold on it, which
// SQLite's own closing keeps until they are released. kind is the file's
// SQLITE_OPEN_MAIN_DB or SQLITE_OPEN_MAIN_JOURNAL.
bool ReadStart(const std::string& path, int kind, unsigned char* bytes, int n) {
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  if (vfs == nullptr) return false;
  std::vector<std::max_align_t> space(
      (static_cast<std::size_t>(vfs->szOsFile) + sizeof(std::max_align_t) - 1) /
      sizeof(std::max_align_t));
  auto* file = reinterpret_cast<sqlite3_file*>(space.data());
  int flags = 0;
  if (vfs->xOpen(vfs, path.c_str(), file, kind | SQLITE_OPEN_READONLY, &flags) != SQLITE_OK) {
    // A file that failed to open may still need closing.
    if (file->pMethods != nullptr) file->pMethods->xClose(file);
    return false;
  }
  bool whole = file->pMethods->xRead(file, bytes, n, 0) == SQLITE_OK;
  file->pMethods->xClose(file);
  return whole;
}

// SQLite writes its numbers big-endian.
std::uint32_t BigEndian(const unsigned char* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

// The classes every desktop starts with, and the marks that make the file a
// profile.
constexpr const char* START = R"(
INSERT INTO classes (name, module, abstract) VALUES
  ('WPObject', 'PMWP', 1), ('WPAbstract', 'PMWP', 1), ('WPFileSystem', 'PMWP', 1),
  ('WPTransient', 'PMWP', 1), ('WPFolder', 'PMWP', 0), ('WPDataFile', 'PMWP', 0),
  ('WPProgram', 'PMWP', 0), ('WPClock', 'PMWP', 0), ('WPShredder', 'PMWP', 0),
  ('WPColorPalette', 'PMWP', 0), ('WPFontPalette', 'PMWP', 0), ('WPSchemePalette', 'PMWP', 0);
PRAGMA application_id = 1347245904;
PRAGMA user_version = 1;
)";

}  // namespace

Verdict Judge(const ProfileFacts& facts, std::string& reason) {
  // Rolled back, a transaction that began on an empty file leaves an empty
  // file: a new profile.
  if (facts.hot && facts.hotOnEmpty) return Verdict::NEW;
  bool marked = facts.id == PROFILE_ID;
  if (marked && facts.layout > PROFILE_LAYOUT) {
    reason = "profile of layout " + std::to_string(facts.layout) + ", newer than " +
             std::to_string(PROFILE_LAYOUT);
    return Verdict::NEWER;
  }
  // A profile's own unfinished transaction is the store's to recover; its
  // schema is judged once that is done.
  if (facts.hot) {
    if (marked && facts.layout == PROFILE_LAYOUT) return Verdict::PROFILE;
    reason = "not a pmwp profile (its hot journal is left for its owner)";
    return Verdict::FOREIGN_HOT;
  }
  if (facts.empty && facts.id == 0 && facts.layout == 0 && facts.encoding == "UTF-8") {
    return Verdict::NEW;
  }
  if (!marked || facts.layout != PROFILE_LAYOUT) {
    reason = "not a pmwp profile";
    return Verdict::FOREIGN;
  }
  if (facts.encoding != "UTF-8") {
    reason = "schema changed by hand: text encoding " + facts.encoding;
    return Verdict::CHANGED;
  }
  if (!facts.difference.empty()) {
    reason = "schema changed by hand: " + facts.difference;
    return Verdict::CHANGED;
  }
  return Verdict::PROFILE;
}

int ReadFacts(sqlite3* db, ProfileFacts& facts) {
  sqlite3_stmt* prepared = nullptr;
  int rc = sqlite3_prepare_v2(db, IDENTITY, -1, &prepared, nullptr);
  Statement stmt(prepared, sqlite3_finalize);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_ROW) {
    facts.id = sqlite3_column_int(stmt.get(), 0);
    facts.layout = sqlite3_column_int(stmt.get(), 1);
    facts.empty = sqlite3_column_int(stmt.get(), 2) == 0;
    facts.encoding = Text(stmt.get(), 3);
  }
  stmt.reset();
  if (rc == SQLITE_READONLY_ROLLBACK) {
    facts.hot = true;
    return SQLITE_OK;
  }
  if (rc != SQLITE_ROW) return rc;
  if (facts.id == PROFILE_ID && facts.layout == PROFILE_LAYOUT) {
    return FirstDifference(db, facts.difference);
  }
  return SQLITE_OK;
}

int ReadPastSqlite(const std::string& resolved, ProfileFacts& facts) {
  unsigned char header[100] = {};
  if (ReadStart(resolved, SQLITE_OPEN_MAIN_DB, header, sizeof header)) {
    facts.id = static_cast<int>(BigEndian(header + 68));
    facts.layout = static_cast<int>(BigEndian(header + 60));
  }
  // The journal's header: its magic number, then at byte 16 the number of
  // pages the file had when the transaction began. SQLite saw it hot; gone
  // or no longer valid, it was rolled back or finished meanwhile by another
  // process, whose work is to be waited for and looked at again.
  constexpr unsigned char MAGIC[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
  unsigned char journal[20] = {};
  if (!ReadStart(resolved + "-journal", SQLITE_OPEN_MAIN_JOURNAL, journal, sizeof journal) ||
      std::memcmp(journal, MAGIC, sizeof MAGIC) != 0) {
    return SQLITE_BUSY;
  }
  facts.hotOnEmpty = BigEndian(journal + 16) == 0;
  return SQLITE_OK;
}

void DefendAgainst(sqlite3* db) {
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
}

int LayOut(sqlite3* db) {
  int rc = sqlite3_exec(db, TABLES, nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? sqlite3_exec(db, START, nullptr, nullptr, nullptr) : rc;
}
