// How SQLite opens and modes the files of a profile: through the store's
// own open and fchmod, so that it opens only files and folders, waits no
// longer than the call's time, and makes whatever it makes private.
#pragma once

#include <chrono>
#include <string>

// How long a call waits for other processes' locks, from its start: long
// enough for every other process's call to finish first.
constexpr auto CALL_WAIT = std::chrono::seconds(5);

// Starts the call's time: every wait of the store ends by then.
void StartCallTime();

// Whether one of SQLite's writes met the file size limit (ulimit -f)
// since the call's time started: SQLite calls that a mere I/O error.
bool MetFileSizeLimit();

// The error of the last read of SQLite's that failed since the call's time
// started (0 if none): what it read then, it may have taken for damage.
int ReadError();

// The error of the first open of SQLite's that failed since the call's time
// started (0 if none), which SQLite reports as "unable to open".
int OpenError();

// Sleeps a little longer each time (count: how many times so far), up to
// 25 ms, unless the call's time is up; says whether it slept.
bool PauseInCallTime(int count);

// Sets SQLite up (on first use, which needs memory), gives it the store's
// open and fchmod, and refuses a library older than what the store relies
// on. False, with the reason, when it cannot.
bool SetUpSqlite(std::string& reason);
