/* The least a program can do for the tool's two-call dialogue: open the
 * profile with the same SQLite, commit at synchronous=NORMAL, register a
 * class and deregister it, each in a transaction of its own, and close.
 *   two_calls PROFILE CLASS
 * Exits 0 when both changes were made. */
#include <sqlite3.h>
#include <stddef.h>

/* Linked statically, SQLite's extension loader gets a dlopen that refuses,
 * as the tool's does (-Wl,--wrap=dlopen). */
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
void* __wrap_dlopen(const char* file, int mode) {
  (void)file;
  (void)mode;
  return NULL;
}

static int Change(sqlite3* db, const char* sql, const char* a, const char* b) {
  sqlite3_stmt* stmt = NULL;
  int ok = sqlite3_prepare_v2(db, sql, -1, &stmt, NULL) == SQLITE_OK &&
           sqlite3_bind_text(stmt, 1, a, -1, SQLITE_STATIC) == SQLITE_OK &&
           (b == NULL || sqlite3_bind_text(stmt, 2, b, -1, SQLITE_STATIC) == SQLITE_OK) &&
           sqlite3_step(stmt) == SQLITE_DONE && sqlite3_changes(db) == 1;
  sqlite3_finalize(stmt);
  return ok;
}

int main(int argc, char** argv) {
  sqlite3* db = NULL;
  if (argc != 3 || sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, NULL) != SQLITE_OK) return 1;
  int ok = sqlite3_exec(db, "PRAGMA synchronous = NORMAL", NULL, NULL, NULL) == SQLITE_OK &&
           Change(db, "INSERT INTO classes (name, module, abstract) VALUES (?1, ?2, 0)", argv[2],
                  "MYDLL") &&
           Change(db, "DELETE FROM classes WHERE name = ?1", argv[2], NULL);
  return sqlite3_close(db) == SQLITE_OK && ok ? 0 : 1;
}
