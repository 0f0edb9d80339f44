// What a file is, read through SQLite into a plain struct, and the store's
// judgement of it: a new profile, the store's own, or one to refuse.
#pragma once

#include <sqlite3.h>

#include <string>

#include "pmwp/identity.h"

// 'PMWP' in the file's header marks a profile; user_version is its layout:
// the store makes PROFILE_LAYOUT, and upgrades an older one in place at its
// first write.
constexpr int PROFILE_ID = 0x504D5750;
constexpr int PROFILE_LAYOUT = 2;
constexpr int OLDEST_LAYOUT = 1;

struct ProfileFacts {
  bool hot = false;              // an unfinished transaction kept SQLite from reading it
  bool hotOnEmpty = false;       // that transaction began on an empty file
  bool anothersJournal = false;  // that journal cannot be the file's own
  int id = 0;                    // application_id
  int layout = 0;                // user_version
  bool empty = false;            // no table, index or any other object
  std::string encoding = "UTF-8";
  std::string difference;  // the first object that is not as the store makes it
};

enum class Verdict { NEW, PROFILE, NEWER, FOREIGN, FOREIGN_HOT, CHANGED };

// What the store makes of a file with these facts; for a refusal, says why.
Verdict JudgeFile(const ProfileFacts& facts, std::string& reason);

// Reads the facts of the database open on db. Returns SQLITE_OK, or
// SQLite's code for why they could not be read. A hot journal, which keeps
// a connection that cannot write from reading, only sets hot.
int ReadFacts(sqlite3* db, ProfileFacts& facts);

// Judges the file from its first bytes, read past SQLite (as the user the
// thread acts as), where they can
// tell: an empty file, or one marked as a profile (whose schema is judged
// later, under the write lock), with neither a journal nor a log that
// holds anything beside it. False when they cannot tell.
bool JudgeStart(const ActingAs& as, const std::string& resolved, Verdict& verdict,
                std::string& reason);

// Reads what rolling a hot journal back would leave, past SQLite, from the
// file that SQLite knows as resolved and its journal: the marks in its
// header (as the journal holds page 1, if it does), and whether the
// transaction began on an empty file. Returns SQLITE_BUSY when the journal
// is gone meanwhile (another process is at work on the file).
int ReadPastSqlite(const ActingAs& as, const std::string& resolved, ProfileFacts& facts);

// Settings for a file that may come from anywhere: its schema runs no
// function, trigger or view of its own, and nothing can corrupt it on
// purpose. Returns an SQLite result code.
int DefendAgainst(sqlite3* db);

// Lays a new profile out on db, in a transaction of the caller's: its
// tables, the classes every desktop starts with, and its marks. Returns an
// SQLite result code.
int LayOut(sqlite3* db);

// Upgrades the profile of layout 1 open on db to PROFILE_LAYOUT, in a write
// transaction of the caller's, so that a crash leaves it whole in one
// layout or the other. Returns an SQLite result code.
int Upgrade(sqlite3* db);
