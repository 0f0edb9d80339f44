// Profiles for tests, benchmarks and fuzzers: scratch folders to hold them,
// and SQL run on one through a connection of the caller's own.
#pragma once

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>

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
