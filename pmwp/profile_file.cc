#include "pmwp/profile_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "pmwp/past_pager.h"

namespace {

// The tables, as SQLite records the statements that made them.
constexpr const char* CLASSES = R"(CREATE TABLE classes (
  name TEXT PRIMARY KEY NOT NULL,
  module TEXT NOT NULL,
  abstract INTEGER NOT NULL CHECK (abstract IN (0, 1))
) WITHOUT ROWID)";
constexpr const char* OBJECTS = R"(CREATE TABLE objects (
  handle INTEGER PRIMARY KEY CHECK (handle BETWEEN 1 AND 4294967295),
  class TEXT NOT NULL,
  title TEXT NOT NULL,
  location TEXT NOT NULL,
  UNIQUE (location, class, title)
))";
// The last handle given (layout 2 on): an object destroyed takes its
// handle with it, so the largest handle on the desktop cannot tell.
constexpr const char* HANDLES = R"(CREATE TABLE handles (
  one INTEGER PRIMARY KEY CHECK (one = 1),
  last INTEGER NOT NULL CHECK (last BETWEEN 0 AND 4294967295)
))";

// A row of sqlite_schema: type, name, table, SQL (none for an index a
// constraint made) and root page.
struct Entry {
  std::string type, name, table, sql;
  std::int64_t root = 0;
};

// What a profile's schema must be, row for row: layout 1 has the first
// three rows, layout 2 all four.
struct Expected {
  const char *type, *name, *table, *sql;
};
constexpr Expected SCHEMA[] = {
    {"table", "classes", "classes", CLASSES},
    {"table", "objects", "objects", OBJECTS},
    {"index", "sqlite_autoindex_objects_1", "objects", ""},
    {"table", "handles", "handles", HANDLES},
};

std::span<const Expected> SchemaOf(int layout) {
  return std::span(SCHEMA).first(layout == 1 ? 3 : 4);
}

bool Same(const Entry& entry, const Expected& expected) {
  return entry.type == expected.type && entry.name == expected.name &&
         entry.table == expected.table && entry.sql == expected.sql;
}

// Plain statements, each parsed quickly: no pragma virtual table, whose
// setting up costs more than all of them.
constexpr const char* ROWS = "SELECT type, name, tbl_name, sql, rootpage FROM sqlite_schema";

std::string Text(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

// The statement is finalized however the reading ends, a list that found
// no memory included.
using Statement = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

// Runs sql, which gives one row of one value, into value.
template <typename Value>
int One(sqlite3* db, const char* sql, Value& value) {
  sqlite3_stmt* prepared = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &prepared, nullptr);
  Statement stmt(prepared, sqlite3_finalize);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_ROW) return rc;
  if constexpr (std::is_same_v<Value, std::string>) {
    value = Text(stmt.get(), 0);
  } else {
    value = static_cast<Value>(sqlite3_column_int64(stmt.get(), 0));
  }
  return SQLITE_OK;
}

// The rows of the file's schema, in the order SQLite keeps them.
int Entries(sqlite3* db, std::vector<Entry>& entries) {
  sqlite3_stmt* prepared = nullptr;
  int rc = sqlite3_prepare_v2(db, ROWS, -1, &prepared, nullptr);
  Statement stmt(prepared, sqlite3_finalize);
  while (rc == SQLITE_OK && (rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    entries.push_back({Text(stmt.get(), 0), Text(stmt.get(), 1), Text(stmt.get(), 2),
                       Text(stmt.get(), 3), sqlite3_column_int64(stmt.get(), 4)});
    rc = SQLITE_OK;
  }
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// The first row of the file's schema that the store did not make as it is,
// else the first the store makes that the file lacks, else a row listed
// twice, else a root page that is outside the file or another row's (as an
// edit through writable_schema could leave them); empty if none. What the
// pages themselves hold is not looked at.
void FirstDifference(const std::vector<Entry>& found, std::int64_t pages, int layout,
                     std::string& difference) {
  auto name = [](const Entry& entry) { return entry.type + " " + entry.name; };
  std::span<const Expected> schema = SchemaOf(layout);
  for (const Entry& entry : found) {
    auto same = [&entry](const Expected& expected) { return Same(entry, expected); };
    if (std::none_of(schema.begin(), schema.end(), same)) {
      difference = name(entry);
      return;
    }
  }
  for (const Expected& expected : schema) {
    auto same = [&expected](const Entry& entry) { return Same(entry, expected); };
    if (std::none_of(found.begin(), found.end(), same)) {
      difference = std::string("no ") + expected.type + " " + expected.name;
      return;
    }
  }
  for (std::size_t i = 0; i < found.size(); ++i) {
    const Entry& entry = found[i];
    if (entry.root < 2 || entry.root > pages) {
      difference = name(entry) + " has page " + std::to_string(entry.root) +
                   " as its root, outside the file's " + std::to_string(pages);
      return;
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (found[j].name == entry.name) {
        difference = name(entry) + " listed twice";
        return;
      }
      if (found[j].root == entry.root) {
        difference = name(entry) + " has page " + std::to_string(entry.root) + " as its root, as " +
                     name(found[j]) + " does";
        return;
      }
    }
  }
}

// The marks in a database header: application_id and user_version.
void ReadMarks(const unsigned char* header, ProfileFacts& facts) {
  facts.id = static_cast<int>(BigEndian(header + 68));
  facts.layout = static_cast<int>(BigEndian(header + 60));
}

// The classes every desktop starts with, and the marks that make the file a
// profile.
constexpr const char* START = R"(
INSERT INTO classes (name, module, abstract) VALUES
  ('WPObject', 'PMWP', 1), ('WPAbstract', 'PMWP', 1), ('WPFileSystem', 'PMWP', 1),
  ('WPTransient', 'PMWP', 1), ('WPFolder', 'PMWP', 0), ('WPDataFile', 'PMWP', 0),
  ('WPProgram', 'PMWP', 0), ('WPClock', 'PMWP', 0), ('WPShredder', 'PMWP', 0),
  ('WPColorPalette', 'PMWP', 0), ('WPFontPalette', 'PMWP', 0), ('WPSchemePalette', 'PMWP', 0);
INSERT INTO handles (one, last) VALUES (1, 0);
PRAGMA application_id = 1347245904;
PRAGMA user_version = 2;
)";

// Layout 1 to 2: the handles given so far are those up to the largest on
// the desktop, since layout 1 never removed an object.
constexpr const char* UPGRADE = R"(
INSERT INTO handles (one, last) SELECT 1, coalesce(max(handle), 0) FROM objects;
PRAGMA user_version = 2;
)";

}  // namespace

Verdict JudgeFile(const ProfileFacts& facts, std::string& reason) {
  // Rolled back, a transaction that began on an empty file leaves an empty
  // file: a new profile.
  if (facts.hot && facts.hotOnEmpty) return Verdict::NEW;
  bool marked = facts.id == PROFILE_ID;
  bool known = facts.layout >= OLDEST_LAYOUT && facts.layout <= PROFILE_LAYOUT;
  if (marked && facts.layout > PROFILE_LAYOUT) {
    reason = "profile of layout " + std::to_string(facts.layout) + ", newer than " +
             std::to_string(PROFILE_LAYOUT);
    return Verdict::NEWER;
  }
  // Another file's journal, played back, would write that file's pages
  // into this one.
  if (facts.hot && facts.anothersJournal) {
    reason =
        "a journal beside it that cannot be its own (the file is in log mode): move the "
        "journal away";
    return Verdict::FOREIGN_HOT;
  }
  // A profile's own unfinished transaction is the store's to recover; its
  // schema is judged once that is done.
  if (facts.hot) {
    if (marked && known) return Verdict::PROFILE;
    reason = "not a pmwp profile (its hot journal is left for its owner)";
    return Verdict::FOREIGN_HOT;
  }
  if (facts.empty && facts.id == 0 && facts.layout == 0 && facts.encoding == "UTF-8") {
    return Verdict::NEW;
  }
  if (!marked || !known) {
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
  // One snapshot: read in a transaction of their own, the statements could
  // each see the file before and after another process's commit.
  bool own = sqlite3_get_autocommit(db) != 0;
  int rc = own ? sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) : SQLITE_OK;
  // The first read of the file meets a hot journal, if there is one.
  if (rc == SQLITE_OK) rc = One(db, "PRAGMA application_id", facts.id);
  std::vector<Entry> found;
  std::int64_t pages = 0;
  if (rc == SQLITE_OK) rc = One(db, "PRAGMA user_version", facts.layout);
  if (rc == SQLITE_OK) rc = One(db, "PRAGMA encoding", facts.encoding);
  if (rc == SQLITE_OK) rc = One(db, "PRAGMA page_count", pages);
  if (rc == SQLITE_OK) rc = Entries(db, found);
  // Ending a transaction that only read cannot fail to keep anything.
  if (own) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  if (rc == SQLITE_READONLY_ROLLBACK) {
    facts.hot = true;
    return SQLITE_OK;
  }
  if (rc != SQLITE_OK) return rc;
  facts.empty = found.empty();
  if (facts.id == PROFILE_ID && facts.layout >= OLDEST_LAYOUT && facts.layout <= PROFILE_LAYOUT) {
    FirstDifference(found, pages, facts.layout, facts.difference);
  }
  return SQLITE_OK;
}

bool JudgeStart(const ActingAs& /*as*/, const std::string& resolved, Verdict& verdict,
                std::string& reason) {
  // A journal, or a log with anything in it, may hold what the file does
  // not show yet.
  struct stat st {};
  if (stat((resolved + "-journal").c_str(), &st) == 0 ||
      (stat((resolved + "-wal").c_str(), &st) == 0 && st.st_size > 0)) {
    return false;
  }
  unsigned char header[100] = {};
  std::int64_t size = 0;
  if (!ReadStart(resolved, SQLITE_OPEN_MAIN_DB, header, sizeof header, &size)) return false;
  if (size == 0) {
    verdict = Verdict::NEW;
    return true;
  }
  // Where SQLite would read the file otherwise than whole (short of a
  // header, or not one of its own), it is left for SQLite to say.
  constexpr char MAGIC[] = "SQLite format 3";
  if (size < static_cast<std::int64_t>(sizeof header) ||
      std::memcmp(header, MAGIC, sizeof MAGIC) != 0) {
    return false;
  }
  ProfileFacts facts;
  ReadMarks(header, facts);
  if (facts.id != PROFILE_ID || facts.layout < OLDEST_LAYOUT || BigEndian(header + 56) != 1) {
    return false;  // another program's, or its text not in UTF-8: SQLite tells
  }
  // Marked as a profile: what it holds is judged under the write lock,
  // before anything is written.
  verdict = JudgeFile(facts, reason);
  return true;
}

int ReadPastSqlite(const ActingAs& /*as*/, const std::string& resolved, ProfileFacts& facts) {
  // SQLite saw the journal hot. Gone, or its first byte zero, it was rolled
  // back or finished meanwhile by another process, whose work is to be
  // waited for and looked at again.
  Journal journal;
  if (ReadJournal(resolved + "-journal", journal) != SQLITE_OK) return SQLITE_BUSY;
  // What rolling it back leaves is what the file is judged as: an empty
  // file when the transaction began on one, else the first page as the
  // journal holds it, when it does. A journal SQLite would not play back
  // (no journal's header, cut short) changes nothing: SQLite discards it.
  const std::vector<unsigned char>& page1 = journal.page1;
  std::vector<unsigned char> file(std::max<std::size_t>(page1.size(), 100));
  std::int64_t size = 0;
  if (!ReadStart(resolved, SQLITE_OPEN_MAIN_DB, file.data(), static_cast<int>(file.size()),
                 &size)) {
    return SQLITE_BUSY;
  }
  ReadMarks(file.data(), facts);
  if (!journal.playable) return SQLITE_OK;
  facts.hotOnEmpty = journal.pages == 0;
  if (!page1.empty()) ReadMarks(page1.data(), facts);
  // SQLite keeps no rollback journal for a file in log mode but while it
  // switches one to the log: a journal of page 1 alone, of a file of the
  // same size, whose header the switch changes (the journal mode, the
  // change counter and the version it is valid for) and nothing else. Any
  // other journal beside such a file is another file's.
  if (file[18] == 2 && file[19] == 2) {
    constexpr std::size_t SWITCHED[] = {18, 19, 24, 25, 26, 27, 92, 93, 94, 95};
    std::vector<unsigned char> mask = file;
    for (std::size_t at : SWITCHED) {
      if (at < page1.size()) mask[at] = page1[at];
    }
    facts.anothersJournal =
        journal.others || page1.empty() || mask != page1 ||
        size != std::int64_t{journal.pages} * static_cast<std::int64_t>(page1.size());
  }
  return SQLITE_OK;
}

int DefendAgainst(sqlite3* db) {
  int rc = sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  return rc;
}

int LayOut(sqlite3* db) {
  int rc = SQLITE_OK;
  for (const char* sql : {CLASSES, OBJECTS, HANDLES, START}) {
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  }
  return rc;
}

int Upgrade(sqlite3* db) {
  int rc = sqlite3_exec(db, HANDLES, nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? sqlite3_exec(db, UPGRADE, nullptr, nullptr, nullptr) : rc;
}
