#include "pmwp/profile_path.h"

#include <fcntl.h>
#include <limits.h>
#include <sqlite3.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "pmwp/step_facts.h"
#include "pmwp/trust.h"

namespace {

// As the kernel gives up on a name that follows more links.
constexpr int MOST_LINKS = 40;

// Every step is opened as a place, not a file: closing such a descriptor
// releases no lock that a connection of this process holds on the file
// (POSIX drops them all at the close of any other descriptor of it).
constexpr int STEP = O_PATH | O_NOFOLLOW | O_CLOEXEC;
constexpr int FOLDER = O_PATH | O_DIRECTORY | O_CLOEXEC;

// A descriptor that closes itself, so that no way out of the walk, a
// failed allocation's included, leaves one open.
struct Descriptor {
  explicit Descriptor(int opened = -1) : fd(opened) {}
  ~Descriptor() {
    Reset();
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  void Reset(int opened = -1) {
    if (fd >= 0) close(fd);
    fd = opened;
  }
  int fd;
};

using File = std::unique_ptr<std::FILE, decltype(&std::fclose)>;

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool Failed(std::string& reason, const std::string& why) {
  reason = why;
  return false;
}

bool FailedSystem(std::string& reason, const std::string& what = "") {
  return Failed(reason, what + std::strerror(errno));
}

// SQLite's names are at most mxPathname bytes, with room for the
// "-journal" it adds.
std::size_t MostBytes() {
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  return vfs == nullptr ? 0 : static_cast<std::size_t>(vfs->mxPathname) - std::strlen("-journal");
}

template <typename Walk>
bool TooLong(std::size_t bytes, Walk& walk) {
  std::size_t most = MostBytes();
  if (bytes <= most) return false;
  walk.fault = true;
  Failed(walk.reason, "path too long: " + std::to_string(bytes) +
                          " bytes once made absolute, at most " + std::to_string(most));
  return true;
}

// Opens name in folder as a place and looks at it; fd is -1, with errno
// set, when it cannot.
void LookAt(int folder, const std::string& name, Descriptor& step, StepFacts& facts) {
  step.Reset(openat(folder, name.c_str(), STEP));
  if (step.fd >= 0 && !ReadStepFacts(step.fd, facts)) {
    int error = errno;
    step.Reset();
    errno = error;
  }
}

// Reads from /etc the accounts of the uids asked for in accounts. False
// when either file could not be read to its end.
bool ReadAccountsFromEtc(std::vector<Account>& accounts) {
  File passwd(std::fopen("/etc/passwd", "re"), std::fclose);
  File group(std::fopen("/etc/group", "re"), std::fclose);
  return ReadAccounts(passwd.get(), group.get(), accounts);
}

// The state of one walk from "/": the folder reached, what is known, and
// what it made, which it removes again unless it is done.
struct Walk {
  Walk(const Identity& identity, Reached& end, int most, Make makes)
      : as(identity), reached(end), reason(end.reason), makeable(most), make(makes) {}
  ~Walk() {
    if (done) return;
    for (auto made = folders.rbegin(); made != folders.rend(); ++made)
      rmdir(made->c_str());
  }
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  const Identity& as;
  Reached& reached;
  std::string& reason;
  int makeable;                      // folders at the end of the name as given that may be made
  Make make;                         // whether a missing file is made
  std::size_t given = 0;             // where in the pending name the parts given begin
  Descriptor folder;                 // a place descriptor of the folder reached
  std::string resolved;              // its name, with no link in it ("" for "/")
  StepFacts facts;                   // its facts
  std::vector<Account> accounts;     // of the user and of root, once read
  std::vector<std::string> folders;  // made by this walk
  uid_t met = 0;                     // the user whose step a root walk met
  bool fault = false;                // a rule refused a step
  bool again = false;                // a folder went while the walk was in it
  bool done = false;
};

// Why the walk stops, when a system call failed with error. A folder the
// walk stands in that was removed meanwhile (by another process whose new
// profile came to nothing) is no fault: the walk is made again.
bool Stop(Walk& walk, const std::string& why, int error) {
  struct stat st {};
  walk.again =
      error == ENOENT && walk.folder.fd >= 0 && fstat(walk.folder.fd, &st) == 0 && st.st_nlink == 0;
  walk.fault = ErrorOfTheWay(error);
  walk.reason = why;
  return false;
}

bool StopSystem(Walk& walk, const std::string& what = "") {
  int error = errno;
  return Stop(walk, what + std::strerror(error), error);
}

uid_t User(const Walk& walk) {
  return walk.as.user ? walk.as.uid : geteuid();
}

bool JudgeStep(Walk& walk, Step step, const std::string& what, const StepFacts& facts) {
  const Account* owner = nullptr;
  if (NeedsAccount(step, facts)) {
    if (walk.accounts.empty()) {
      walk.accounts.assign(User(walk) == 0 ? 1 : 2, Account{});
      walk.accounts[0].uid = User(walk);
      ReadAccountsFromEtc(walk.accounts);
    }
    for (const Account& account : walk.accounts) {
      if (account.uid == facts.uid) owner = &account;
    }
  }
  std::string why = Refusal(step, what, facts, User(walk), owner);
  walk.fault = !why.empty();
  return why.empty() || Failed(walk.reason, why);
}

// Makes step, named path, the folder reached, once it is judged.
bool Enter(Walk& walk, Descriptor& step, const std::string& path,
           const StepFacts* known = nullptr) {
  if (step.fd < 0) return StopSystem(walk);
  walk.folder.Reset(step.fd);
  step.fd = -1;
  walk.resolved = path;
  if (known != nullptr) {
    walk.facts = *known;
  } else if (!ReadStepFacts(walk.folder.fd, walk.facts)) {
    return StopSystem(walk);
  }
  return !TooLong(path.size(), walk) &&
         JudgeStep(walk, Step::FOLDER, "the folder " + (path.empty() ? "/" : path), walk.facts);
}

// Whether the part that starts at start of the pending name is one of the
// folders the walk may make: a part of the name as given, no further from
// its end than makeable folders ("." being no folder, and ".." undoing the
// part before it).
bool Makeable(const Walk& walk, const std::string& pending, std::size_t start) {
  if (start < walk.given) return false;
  int parts = 0;
  for (std::size_t at = start; at < pending.size();) {
    std::size_t end = std::min(pending.find('/', at), pending.size());
    std::string_view part(pending.data() + at, end - at);
    parts += part.empty() || part == "." ? 0 : part == ".." ? -1 : 1;
    at = end + 1;
  }
  return parts - 1 <= walk.makeable;
}

// Makes the folder part in the folder reached, private to the user
// whatever the umask, unless the name (rest bytes more) could not fit.
void MakeFolder(Walk& walk, const std::string& part, std::size_t rest, Descriptor& made) {
  std::string path = walk.resolved + "/" + part;
  if (TooLong(path.size() + rest, walk)) return;
  walk.folders.reserve(walk.folders.size() + 1);
  bool fresh = mkdirat(walk.folder.fd, part.c_str(), 0700) == 0;
  if (!fresh && errno != EEXIST) return;
  if (fresh) walk.folders.push_back(std::move(path));
  // By name: the folder it is in was judged, so only the user or root
  // can have put anything else there meanwhile.
  if (fresh && fchmodat(walk.folder.fd, part.c_str(), 0700, 0) != 0) return;
  made.Reset(openat(walk.folder.fd, part.c_str(), STEP));
}

// A missing profile is made under a name of its own beside the one it is
// to have, the draft, and given that name only once its first call has
// committed: a call refused or failed leaves no profile. The draft's name
// is the profile's with its last four characters (or all, if fewer) drawn
// at random: no longer, so that it fits wherever the profile's name does,
// and none of SQLite's own names beside the profile.
bool MakeDraft(Walk& walk, const std::string& part) {
  constexpr int MAKE = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  constexpr char LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int tries = 0; tries < 100; ++tries) {
    unsigned char random[4];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      return StopSystem(walk, "cannot name a new profile: ");
    }
    std::string draft = part;
    std::size_t at = draft.size() - std::min(draft.size(), sizeof random);
    for (std::size_t i = at; i < draft.size(); ++i)
      draft[i] = LETTERS[random[i - at] % (sizeof LETTERS - 1)];
    if (draft == part) continue;
    // Named whole before it is made: nothing may fail to allocate after.
    std::string path = walk.resolved + "/" + draft;
    Descriptor made(openat(walk.folder.fd, draft.c_str(), MAKE, 0600));
    if (made.fd < 0 && errno == EEXIST) continue;
    struct stat st {};
    if (made.fd < 0 || fchmod(made.fd, 0600) != 0 || fstat(made.fd, &st) != 0) {
      int error = errno;
      if (made.fd >= 0) unlinkat(walk.folder.fd, draft.c_str(), 0);
      errno = error;
      return StopSystem(walk);
    }
    walk.reached.draft.swap(path);
    walk.reached.made = {st.st_dev, st.st_ino, true};
    return true;
  }
  errno = EEXIST;
  return StopSystem(walk, "cannot name a new profile: ");
}

// The file part of the folder reached: the folder and the files beside it
// judged, then the file (found, or made if it is missing).
bool ReachFile(Walk& walk, const std::string& part, const StepFacts* found) {
  std::string& name = walk.reached.name;
  name = walk.resolved + "/" + part;
  if (TooLong(name.size(), walk) ||
      !JudgeStep(walk, Step::HOLDER, "the folder " + (walk.resolved.empty() ? "/" : walk.resolved),
                 walk.facts)) {
    return false;
  }
  Descriptor step;
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    StepFacts side;
    LookAt(walk.folder.fd, part + suffix, step, side);
    if (step.fd < 0 && errno == ENOENT) continue;
    if (step.fd < 0) return StopSystem(walk, name + suffix + ": ");
    if (!JudgeStep(walk, Step::SIDE, name + suffix, side)) return false;
  }
  StepFacts file;
  if (found != nullptr && walk.make == Make::NEW) {
    return Stop(walk, std::strerror(EEXIST), EEXIST);
  }
  if (found == nullptr && walk.make == Make::NOTHING) {
    walk.fault = true;
    return Failed(walk.reason, "no profile yet: the first call that changes the desktop makes it");
  }
  if (found == nullptr) return MakeDraft(walk, part);
  return JudgeStep(walk, Step::PROFILE, "the file", *found);
}

// Walks the pending name from "/"; false, with the reason, when it stops
// short of the file (walk.met set when a root walk met a user's step).
bool WalkFrom(Walk& walk, std::string pending) {
  Descriptor next(open("/", FOLDER));
  if (!Enter(walk, next, "")) return false;
  std::size_t at = 0;
  for (int links = 0;;) {
    std::size_t start = pending.find_first_not_of('/', at);
    if (start == std::string::npos) return Stop(walk, std::strerror(EISDIR), EISDIR);
    at = std::min(pending.find('/', start), pending.size());
    std::string part = pending.substr(start, at - start);
    bool last = pending.find_first_not_of('/', at) == std::string::npos;
    if (part == ".") continue;
    if (part == "..") {
      std::string parent =
          walk.resolved.substr(0, walk.resolved.empty() ? 0 : walk.resolved.rfind('/'));
      next.Reset(openat(walk.folder.fd, "..", FOLDER));
      if (!Enter(walk, next, parent)) return false;
      continue;
    }
    StepFacts found;
    LookAt(walk.folder.fd, part, next, found);
    if (next.fd < 0 && errno == ENOENT) {
      if (last) return ReachFile(walk, part, nullptr);
      if (Makeable(walk, pending, start)) {
        MakeFolder(walk, part, pending.size() - at, next);
        if (next.fd >= 0 && !ReadStepFacts(next.fd, found)) next.Reset();
      }
    }
    if (next.fd < 0) return walk.reason.empty() && Stop(walk, std::strerror(errno), errno);
    if (!walk.as.user && geteuid() == 0 && found.uid != 0) {
      walk.met = found.uid;
      return false;
    }
    std::string path = walk.resolved + "/" + part;
    if (S_ISLNK(found.mode)) {
      char target[PATH_MAX];
      ssize_t n = readlinkat(next.fd, "", target, sizeof target);
      int error = errno;
      if (!JudgeStep(walk, Step::LINK, "the link " + path, found)) return false;
      if (n <= 0 || n == sizeof target) {
        return Stop(walk, path + ": " + std::strerror(n < 0 ? error : ENAMETOOLONG),
                    n < 0 ? error : ENAMETOOLONG);
      }
      if (++links > MOST_LINKS) return Stop(walk, std::strerror(ELOOP), ELOOP);
      // What the link names is not part of the name as given: no folder
      // is made there.
      walk.given = static_cast<std::size_t>(n) + std::max(walk.given, at) - at;
      pending.replace(0, at, target, static_cast<std::size_t>(n));
      at = 0;
      if (target[0] == '/') {
        next.Reset(open("/", FOLDER));
        if (!Enter(walk, next, "")) return false;
      }
    } else if (last) {
      return ReachFile(walk, part, &found);
    } else if (!S_ISDIR(found.mode)) {
      return Stop(walk, std::strerror(ENOTDIR), ENOTDIR);
    } else if (!Enter(walk, next, path, &found)) {
      return false;
    }
  }
}

// The user uid as root is to act for them: their own groups, read whole.
bool IdentityOf(uid_t uid, Identity& user, std::string& reason) {
  std::vector<Account> accounts(1);
  accounts[0].uid = uid;
  bool whole = ReadAccountsFromEtc(accounts);
  const std::string who = "uid " + std::to_string(uid);
  if (!accounts[0].known) return Failed(reason, who + " has no entry in /etc/passwd");
  if (!whole) {
    return Failed(reason, "cannot tell all the groups of " + who +
                              ": /etc/passwd or /etc/group could not be read to its end");
  }
  user = {true, uid, accounts[0].gid, accounts[0].groups};
  return true;
}

}  // namespace

bool ErrorOfTheWay(int error) {
  constexpr int WAY[] = {ENOENT, ENOTDIR, EISDIR, ELOOP, ENAMETOOLONG, EACCES, EPERM, ENXIO};
  return std::find(std::begin(WAY), std::end(WAY), error) != std::end(WAY);
}

bool LocateProfile(std::string& path, int& makeable, std::string& reason) {
  path = Variable("PMWP_PROFILE");
  makeable = 0;
  if (!path.empty()) return true;
  // Only an absolute XDG_DATA_HOME counts; a relative one is ignored. It is
  // made when missing, as the XDG Base Directory rules ask, but
  // not the folders above it; HOME is never made.
  std::string base = Variable("XDG_DATA_HOME");
  if (!base.empty() && base[0] == '/') {
    path = base + "/pmwp/desktop.db";
    makeable = 2;
    return true;
  }
  base = Variable("HOME");
  if (base.empty()) return Failed(reason, "set PMWP_PROFILE or HOME");
  path = base + "/.local/share/pmwp/desktop.db";
  makeable = 3;
  return true;
}

Walked WalkToProfile(const ActingAs& as, const std::string& path, int makeable, Make make,
                     Reached& reached) {
  reached = {};
  reached.name = path;
  if (path == MEMORY_PROFILE) return Walked::DONE;
  std::string absolute = path;
  if (!path.starts_with('/')) {
    char here[PATH_MAX];
    if (getcwd(here, sizeof here) == nullptr || here[0] != '/') {
      FailedSystem(reached.reason, "cannot make the name absolute: ");
      return Walked::FAILED;
    }
    absolute = std::string(here) + "/" + path;
  }
  // A name that ends in "/" names a folder, never a file to make there.
  if (absolute.ends_with('/')) {
    reached.reason = std::strerror(EISDIR);
    return Walked::REFUSED;
  }
  for (int tries = 1;; ++tries) {
    reached.reason.clear();
    Walk walk(as.who, reached, make != Make::NOTHING ? makeable : 0, make);
    if (WalkFrom(walk, absolute)) {
      walk.done = true;
      reached.folders.swap(walk.folders);
      return Walked::DONE;
    }
    if (walk.again && tries < 10) continue;
    if (walk.reason.empty()) {
      return IdentityOf(walk.met, reached.user, reached.reason) ? Walked::MET_USER : Walked::FAILED;
    }
    return walk.fault ? Walked::REFUSED : Walked::FAILED;
  }
}
