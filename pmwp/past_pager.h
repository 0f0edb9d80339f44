// Files read past SQLite's pager but through its file layer: a profile's
// first bytes, and a rollback journal as SQLite would play it back. A
// descriptor of the file closed by hand would drop every lock that this
// process's connections hold on it; SQLite's own closing keeps them.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

// SQLite writes its numbers big-endian.
std::uint32_t BigEndian(const unsigned char* bytes);

// Reads the first n bytes of the file at path (kind: SQLITE_OPEN_MAIN_DB or
// SQLITE_OPEN_MAIN_JOURNAL), and its size when size is given. What the file
// lacks of n bytes reads as zeros. False when it cannot be opened or read.
bool ReadStart(const std::string& path, int kind, unsigned char* bytes, int n,
               std::int64_t* size = nullptr);

// What a hot journal holds, read as SQLite plays it back.
struct Journal {
  bool playable = false;             // SQLite would play it back
  std::uint32_t pages = 0;           // the file's pages when its transaction began
  std::vector<unsigned char> page1;  // page 1 as the journal holds it; empty if it does not
  bool others = false;               // it holds pages other than 1
};

// Reads the journal at path. Returns SQLITE_BUSY when it is gone or its
// first byte is zero (finished meanwhile by another process), else
// SQLITE_OK.
int ReadJournal(const std::string& path, Journal& journal);
