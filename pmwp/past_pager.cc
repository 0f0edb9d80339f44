#include "pmwp/past_pager.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

namespace {

// A file open through SQLite's file layer.
struct PastPager {
  std::vector<std::max_align_t> space;
  sqlite3_file* file = nullptr;
  std::int64_t size = 0;
  ~PastPager() {
    // A file that failed to open may still need closing.
    if (file != nullptr && file->pMethods != nullptr) file->pMethods->xClose(file);
  }
};

// Opens the file at path to read; kind is its SQLITE_OPEN_MAIN_DB or
// SQLITE_OPEN_MAIN_JOURNAL. False when it cannot be opened or sized.
bool OpenPastPager(const std::string& path, int kind, PastPager& past) {
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  if (vfs == nullptr) return false;
  past.space.resize((static_cast<std::size_t>(vfs->szOsFile) + sizeof(std::max_align_t) - 1) /
                    sizeof(std::max_align_t));
  past.file = reinterpret_cast<sqlite3_file*>(past.space.data());
  int flags = 0;
  sqlite3_int64 size = 0;
  if (vfs->xOpen(vfs, path.c_str(), past.file, kind | SQLITE_OPEN_READONLY, &flags) != SQLITE_OK ||
      past.file->pMethods->xFileSize(past.file, &size) != SQLITE_OK) {
    return false;
  }
  past.size = size;
  return true;
}

// Reads n bytes at offset; false unless all of them are there.
bool ReadAt(PastPager& past, std::int64_t offset, unsigned char* bytes, int n) {
  return offset >= 0 && offset + n <= past.size &&
         past.file->pMethods->xRead(past.file, bytes, n, offset) == SQLITE_OK;
}

// Reads the records of a journal as SQLite plays them back. False when it
// is no journal SQLite would play back.
bool ReadRecords(PastPager& journal, std::uint32_t& pages, std::vector<unsigned char>& page1,
                 bool& others) {
  constexpr unsigned char MAGIC[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
  constexpr std::uint32_t UNCOUNTED = 0xffffffff;  // records to be counted by the size
  unsigned char head[28];
  if (!ReadAt(journal, 0, head, sizeof head) || std::memcmp(head, MAGIC, sizeof MAGIC) != 0) {
    return false;
  }
  std::uint32_t sector = BigEndian(head + 20), pageSize = BigEndian(head + 24);
  auto power = [](std::uint32_t n, std::uint32_t low) {
    return n >= low && n <= 65536 && (n & (n - 1)) == 0;
  };
  if (!power(sector, 32) || !power(pageSize, 512)) return false;
  pages = BigEndian(head + 16);
  others = false;
  std::int64_t record = 4 + std::int64_t{pageSize} + 4;
  std::vector<unsigned char> data(pageSize);
  // Segment by segment, each after a header of its own, as long as each
  // record's checksum holds.
  for (std::int64_t at = 0;
       ReadAt(journal, at, head, sizeof head) && std::memcmp(head, MAGIC, sizeof MAGIC) == 0;) {
    std::uint32_t count = BigEndian(head + 8), nonce = BigEndian(head + 12);
    std::int64_t next = at + sector;
    if (count == UNCOUNTED) count = static_cast<std::uint32_t>((journal.size - next) / record);
    for (std::uint32_t i = 0; i < count; ++i, next += record) {
      unsigned char number[4], sum[4];
      if (!ReadAt(journal, next, number, 4) ||
          !ReadAt(journal, next + 4, data.data(), static_cast<int>(pageSize)) ||
          !ReadAt(journal, next + 4 + pageSize, sum, 4)) {
        return true;
      }
      std::uint32_t checksum = nonce;
      for (std::int64_t j = std::int64_t{pageSize} - 200; j > 0; j -= 200)
        checksum += data[static_cast<std::size_t>(j)];
      if (checksum != BigEndian(sum)) return true;
      if (BigEndian(number) != 1) {
        others = true;
      } else if (page1.empty()) {
        page1 = data;
      }
    }
    // The next header starts at the next sector.
    at = (next + sector - 1) / sector * sector;
    if (count == 0) break;
  }
  return true;
}

}  // namespace

std::uint32_t BigEndian(const unsigned char* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

bool ReadStart(const std::string& path, int kind, unsigned char* bytes, int n, std::int64_t* size) {
  PastPager past;
  if (!OpenPastPager(path, kind, past)) return false;
  if (size != nullptr) *size = past.size;
  int there = static_cast<int>(std::min<std::int64_t>(n, past.size));
  return there == 0 || ReadAt(past, 0, bytes, there);
}

int ReadJournal(const std::string& path, Journal& journal) {
  PastPager past;
  unsigned char first = 0;
  if (!OpenPastPager(path, SQLITE_OPEN_MAIN_JOURNAL, past) || !ReadAt(past, 0, &first, 1) ||
      first == 0) {
    return SQLITE_BUSY;
  }
  journal.playable = ReadRecords(past, journal.pages, journal.page1, journal.others);
  return SQLITE_OK;
}
