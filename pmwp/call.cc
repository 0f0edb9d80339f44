#include "pmwp/call.h"

#include <unistd.h>

#include <new>
#include <string_view>

#include "pmwp/escape.h"
#include "pmwp/sqlite_files.h"

namespace {

// One attempt, from start to end in the scope of whom the profile is
// opened for: every file-system call of the store and of SQLite in it runs
// with their rights, and a failed attempt is undone as them.
int AsOpener(Store& store, const Attempt& attempt) {
  ActingAs acting(store.as, store.connection.path);
  if (!acting.ok) {
    // The connection, if any, was opened as the user; closed now with the
    // process's own rights, it may neither checkpoint nor remove.
    CloseConnection(store.connection, nullptr);
    store.failure = {acting.reason};
    store.outOfMemory = acting.reason.empty();
    return -1;
  }
  int result = -1;
  try {
    result = attempt(acting);
  } catch (const std::bad_alloc&) {
    store.outOfMemory = true;
  }
  if (result < 0) CloseConnection(store.connection, &acting);
  return result;
}

}  // namespace

int Call(Store& store, const Attempt& attempt, bool retry) {
  store.outOfMemory = false;
  // SQLite reports memory it cannot get as SQLITE_NOMEM; the store's own
  // strings and lists throw std::bad_alloc, caught in each attempt (this
  // library alone is built with exceptions) or here, outside any, so that
  // it fails the call like any other reason and never reaches the caller
  // of the C interface.
  try {
    if (store.connection.db == nullptr) store.as = {};
    for (int count = 0;;) {
      store.walked = Walked::DONE;
      store.failure = {};
      int result = AsOpener(store, attempt);
      if (result >= 0) store.connection.kept = store.connection.db != nullptr;
      if (result >= 0 || store.outOfMemory) return result;
      if (store.walked == Walked::MET_USER) {
        store.as = std::move(store.connection.reached.user);
        continue;
      }
      if (!retry || !store.failure.busy || !PauseInCallTime(count++)) return -1;
    }
  } catch (const std::bad_alloc&) {
    CloseConnection(store.connection, nullptr);
    store.outOfMemory = true;
    return -1;
  }
}

void SayWhy(const Store& store) {
  const std::string& path = store.connection.path;
  WriteErrorLine(STDERR_FILENO, path.empty() ? std::string_view("no profile") : path,
                 store.outOfMemory ? std::string_view("out of memory")
                                   : std::string_view(store.failure.reason));
}
