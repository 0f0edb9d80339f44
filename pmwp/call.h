// A call of the store: its attempts, each in the scope of the user the
// store acts as, tried again while another process holds a lock and the
// call's time lasts, and its one line when it fails.
#pragma once

#include "pmwp/connection.h"
#include "pmwp/identity.h"

// What the store keeps between calls.
struct Store {
  Connection connection;
  Identity as;                   // whom the store acts as on the profile's files
  Walked walked = Walked::DONE;  // how the last attempt's walk ended
  Failure failure;               // why the last attempt failed
  bool outOfMemory = false;
};

// One attempt: its result, or -1 when it failed with store.failure set. A
// view of the caller's function, which passing allocates nothing.
struct Attempt {
  template <typename Function>
  explicit Attempt(Function& function)
      : object(&function),
        call([](void* f, const ActingAs& as) { return (*static_cast<Function*>(f))(as); }) {}
  int operator()(const ActingAs& as) const {
    return call(object, as);
  }
  void* object;
  int (*call)(void*, const ActingAs&);
};

// Runs attempt until it succeeds or fails for good. A profile not open yet
// is opened as the process itself, unless the walk finds it is a user's:
// then again, as them. An open connection goes on as whom it was opened
// for. A failed attempt is undone (its connection closed, as whom it was
// opened for); where retry, one that met another process's lock is made
// again while the call's time lasts. Returns -1 when the call failed.
int Call(Store& store, const Attempt& attempt, bool retry);

// Writes the line "pmwp: PATH: REASON" of a failed call, allocating nothing.
void SayWhy(const Store& store);
