// The stand-in shell's store: its classes and desktop objects in an SQLite
// profile that every process naming the same file shares, found by
// LocateProfile (pmwp/profile_path.h).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// Runs each statement of sqls in order, with texts bound to ?1, ?2, ..., as
// one write transaction of the profile, which the first call opens (making
// it if it is missing), and stops at the first that changes no row.
// Returns the number of rows the last statement run changed and, when
// inserted is given, sets it to the last row inserted. When that is none
// (the call is refused), runs why, if given (a query of one integer, the
// same texts bound), in the same transaction, sets refusal to its answer,
// and rolls the transaction back: a refused call changes no file. When the
// store cannot carry the call out, returns -1 having changed nothing,
// written one line "pmwp: PATH: REASON" to standard error and closed the
// profile, so that the next call tries afresh.
int StoreChange(std::initializer_list<const char*> sqls, std::initializer_list<const char*> texts,
                std::int64_t* inserted = nullptr, const char* why = nullptr,
                std::int64_t* refusal = nullptr);

// Runs the query sql, texts bound, on the profile judged as opening it
// judges it, and calls row with each row's columns as texts (null for
// NULL). row runs inside the store's scope: with the file-system rights of
// the profile's user, when root reads a user's. Makes nothing: no folder,
// no profile, no change to one; a profile this process has open is read
// through its connection. Returns false when the store cannot read, having
// written its line as StoreChange does.
bool StoreRead(const char* sql, std::initializer_list<const char*> texts,
               const std::function<void(const std::vector<const char*>& columns)>& row);

// Judges the profile as opening it does, making nothing, and reads every
// page of it (PRAGMA integrity_check). Sets findings to what is wrong with
// what the file holds or how it is kept, one line each, none when the
// profile is sound. Returns false when it could not look (no profile named,
// a lock held too long, memory, descriptors or disk run out), having
// written its line.
bool StoreCheck(std::vector<std::string>& findings);

// Copies the profile, as one snapshot while other processes use it, into
// target, a file that must not exist: made private (0600) from its first
// moment, in a folder judged by the profile's own rules, with the rights
// of the profile's user, and judged a profile once written. A profile in
// memory is copied as well. False, having written its line and left no
// copy, when it cannot; an existing target is left as it is.
bool StoreBackup(const char* target);

// Sets path to the profile's name as the environment gives it, or to
// "no profile" and reason to why there is none; false then.
bool StoreWhere(std::string& path, std::string& reason);

// Writes the line "pmwp: PATH: REASON" for a call that the shell's rules
// refuse, reason given in pieces, without allocating but for finding PATH.
void StoreRefuse(std::initializer_list<std::string_view> reason);

// Closes the profile, if it is open. The next call opens it again, reading
// the environment afresh. Runs by itself at exit.
void StoreClose();

// For tests: when set, called with the name of each step of opening the
// profile, so that a test can act there as another process would: "walked"
// (every step of the way was judged), "hot" (a hot journal was seen),
// "looked" (the file was judged before any connection may write it) and
// "opened" (before it is judged again under the write lock).
extern void (*StoreStepHook)(const char* step);
