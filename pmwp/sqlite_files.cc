#include "pmwp/sqlite_files.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

// The oldest SQLite with all the store uses: SQLITE_OPEN_EXRESCODE came last.
constexpr int SQLITE_VERSION_NUMBER_NEEDED = 3037000;
constexpr const char* SQLITE_VERSION_NEEDED = "3.37.0";

std::chrono::steady_clock::time_point deadline;

// What SQLite's system calls met since the call began, which SQLite
// itself reports less plainly: a write or truncation past the file size
// limit (a mere I/O error to SQLite), a read that failed (which SQLite may
// report as damage), and the error of the first open that failed.
bool sizeLimited = false;
int readError = 0;
int openError = 0;

// SQLite's own write, truncation and read calls, as it had them.
constexpr const char* NOTED[7] = {"write", "pwrite", "pwrite64", "ftruncate",
                                  "read",  "pread",  "pread64"};
constexpr int FIRST_READ = 4;
sqlite3_syscall_ptr sqliteNoted[7] = {};

template <int I, typename Result, typename... Args>
Result Noting(Args... args) {
  Result result = reinterpret_cast<Result (*)(Args...)>(sqliteNoted[I])(args...);
  if (result < 0 && errno == EFBIG) sizeLimited = true;
  if (result < 0 && I >= FIRST_READ && errno != EINTR && errno != EAGAIN) readError = errno;
  return result;
}

// A descriptor that is known to be a regular file or a folder, made
// blocking; else closed (no file of SQLite's: no lock of its to lose by
// closing it), with ENXIO, or the error that kept it from being looked at.
int FileOrFolder(int fd) {
  struct stat st {};
  int got = fcntl(fd, F_GETFL);
  bool looked = got >= 0 && fstat(fd, &st) == 0;
  int error = errno;
  if (!looked || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) ||
      fcntl(fd, F_SETFL, got & ~O_NONBLOCK) != 0) {
    if (looked) error = S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) ? errno : ENXIO;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// The file that place (an O_PATH descriptor of a regular file) is, opened
// with flags through the descriptor itself, not by its name, which may
// lead elsewhere by now. A lease on it is waited for while the call's time
// lasts, never blocking in open: the lease's holder has the kernel's
// lease-break time, far longer than a call's.
int OpenLeased(int place, int flags) {
  char self[32];
  static_cast<void>(std::snprintf(self, sizeof self, "/proc/self/fd/%d", place));
  flags &= ~(O_CREAT | O_EXCL | O_NOFOLLOW);
  for (int count = 0;; ++count) {
    int fd = open(self, flags | O_NONBLOCK);
    if (fd >= 0 || errno != EWOULDBLOCK || !PauseInCallTime(count)) return fd;
  }
}

// SQLite opens files by name. A FIFO or device that the user puts in the
// file's place after it was judged would hold an open for reading until
// someone writes to it: SQLite's opens wait for nothing, and get only
// files and folders (SQLite opens a folder to sync it), but for the two
// devices SQLite opens itself: its source of random numbers, and
// /dev/null, which it opens to keep a profile off descriptors 0 to 2. What
// SQLite makes beside the profile (its log, the log's index, a journal) it
// makes with the profile's mode, in the folder's group and under the
// folder's default ACL: here it is made 0600, its user's alone from its
// first moment, whatever those are.
int OpenForSqlite(const char* name, int flags, int mode) {
  if (std::strcmp(name, "/dev/urandom") == 0 || std::strcmp(name, "/dev/null") == 0) {
    return open(name, flags, mode);
  }
  flags |= O_NOCTTY;
  int fd = open(name, flags | O_NONBLOCK, mode & 0600);
  if (fd < 0 && errno == EWOULDBLOCK) {
    // A lease, which only a regular file has.
    int place = open(name, O_PATH | O_CLOEXEC | (flags & O_NOFOLLOW));
    if (place < 0) return -1;
    struct stat st {};
    if (fstat(place, &st) == 0 && S_ISREG(st.st_mode)) {
      fd = OpenLeased(place, flags);
    } else {
      errno = ENXIO;
    }
    int error = errno;
    close(place);  // a place: it holds no lock
    errno = error;
  }
  if (fd >= 0) fd = FileOrFolder(fd);
  // The first: SQLite may try again otherwise (an index it cannot make on
  // a read-only disk, then opened to read), and fail for a lesser reason.
  if (fd < 0 && openError == 0) openError = errno;
  return fd < 0 ? -1 : fd;
}

// SQLite gives what it made the profile's mode once it is open: never more
// than its user's alone.
int FchmodForSqlite(int fd, mode_t mode) {
  return fchmod(fd, mode & 0600);
}

}  // namespace

void StartCallTime() {
  deadline = std::chrono::steady_clock::now() + CALL_WAIT;
  sizeLimited = false;
  readError = openError = 0;
}

bool MetFileSizeLimit() {
  return sizeLimited;
}

int ReadError() {
  return readError;
}

int OpenError() {
  return openError;
}

bool PauseInCallTime(int count) {
  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return false;
  auto pause = std::chrono::milliseconds(count < 5 ? 1 << count : 25);
  std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, left));
  return true;
}

bool SetUpSqlite(std::string& reason) {
  int rc = sqlite3_initialize();
  if (rc != SQLITE_OK) {
    reason = sqlite3_errstr(rc);
    return false;
  }
  if (sqlite3_libversion_number() < SQLITE_VERSION_NUMBER_NEEDED) {
    reason = std::string("SQLite ") + sqlite3_libversion() +
             " is too old: " + SQLITE_VERSION_NEEDED + " or later is needed";
    return false;
  }
  static bool wrapped = false;
  if (!wrapped) {
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    auto open = reinterpret_cast<sqlite3_syscall_ptr>(OpenForSqlite);
    auto fchmod = reinterpret_cast<sqlite3_syscall_ptr>(FchmodForSqlite);
    if (vfs == nullptr || vfs->iVersion < 3 ||
        vfs->xSetSystemCall(vfs, "open", open) != SQLITE_OK ||
        vfs->xSetSystemCall(vfs, "fchmod", fchmod) != SQLITE_OK) {
      reason = "cannot keep what SQLite opens and makes private";
      return false;
    }
    // Those SQLite was built to use (the others it does not have).
    const sqlite3_syscall_ptr noting[7] = {
        reinterpret_cast<sqlite3_syscall_ptr>(Noting<0, ssize_t, int, const void*, size_t>),
        reinterpret_cast<sqlite3_syscall_ptr>(Noting<1, ssize_t, int, const void*, size_t, off_t>),
        reinterpret_cast<sqlite3_syscall_ptr>(
            Noting<2, ssize_t, int, const void*, size_t, off64_t>),
        reinterpret_cast<sqlite3_syscall_ptr>(Noting<3, int, int, off_t>),
        reinterpret_cast<sqlite3_syscall_ptr>(Noting<4, ssize_t, int, void*, size_t>),
        reinterpret_cast<sqlite3_syscall_ptr>(Noting<5, ssize_t, int, void*, size_t, off_t>),
        reinterpret_cast<sqlite3_syscall_ptr>(Noting<6, ssize_t, int, void*, size_t, off64_t>)};
    for (int i = 0; i < 7; ++i) {
      sqliteNoted[i] = vfs->xGetSystemCall(vfs, NOTED[i]);
      if (sqliteNoted[i] != nullptr) vfs->xSetSystemCall(vfs, NOTED[i], noting[i]);
    }
    wrapped = true;
  }
  return true;
}
