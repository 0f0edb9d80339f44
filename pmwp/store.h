// The stand-in shell's store: its classes and desktop objects in an SQLite
// profile that every process naming the same file shares, found by
// LocateProfile (pmwp/profile_path.h).
#pragma once

#include <cstdint>
#include <initializer_list>

// Runs sql, with texts bound to ?1, ?2, ... in order, as one write
// transaction of the profile, which the first call opens (making it if it is
// missing). Returns the number of rows changed and, when inserted is given,
// sets it to the last row inserted. When the store cannot carry the
// statement out, returns -1 having changed nothing, written one line
// "pmwp: PATH: REASON" to standard error and closed the profile, so that the
// next call tries afresh.
int StoreChange(const char* sql, std::initializer_list<const char*> texts,
                std::int64_t* inserted = nullptr);

// Closes the profile, if it is open. The next call opens it again, reading
// the environment afresh. Runs by itself at exit.
void StoreClose();

// For tests: when set, called with the name of each step of opening the
// profile, so that a test can act there as another process would: "walked"
// (every step of the way was judged), "hot" (a hot journal was seen),
// "looked" (the file was judged through a connection that cannot write) and
// "opened" (before it is judged again under the write lock).
extern void (*StoreStepHook)(const char* step);
