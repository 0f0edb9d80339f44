// pmwp: the stand-in shell's desktop from the command line, through the
// same store and rules as every other program of the user's.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pmwp/desktop.h"
#include "pmwp/escape.h"
#include "pmwp/store.h"

namespace {

// The exit statuses, as pmwp(1) lists them; the store itself ends the
// process with 71 where it cannot become the process's own user again.
constexpr int EXIT_DONE = 0;
constexpr int EXIT_REFUSED = 1;  // the shell's rules refused the call
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_FAILED = 3;  // the store could not carry the call out
constexpr int EXIT_FAULT = 4;   // check found the profile at fault

constexpr const char* SYNOPSIS =
    "usage: pmwp classes | objects | register CLASS DLL | deregister CLASS |"
    " create CLASS [TITLE] | destroy HANDLE | check | where";

constexpr const char* HELP =
    "usage: pmwp COMMAND [ARGUMENT...]\n"
    "The stand-in Workplace Shell's desktop, kept in its profile.\n"
    "\n"
    "  classes               list the registered classes: name, DLL, abstract or concrete\n"
    "  objects               list the objects: handle, class, title, location\n"
    "  register CLASS DLL    register CLASS as implemented by DLL\n"
    "  deregister CLASS      remove the registration of CLASS\n"
    "  create CLASS [TITLE]  create an object of CLASS on the desktop, titled TITLE\n"
    "                        (the class name if none is given)\n"
    "  destroy HANDLE        destroy the object HANDLE\n"
    "  check                 say whether the profile is sound, or what is wrong\n"
    "  where                 write the profile's name\n"
    "  --help, --version\n"
    "\n"
    "Lists are one line a row, fields separated by a tab. Exit status: 0 done,\n"
    "1 refused by the shell's rules, 2 usage error, 3 the store could not carry\n"
    "the call out, 4 check found a fault. See pmwp(1).\n";

constexpr const char* VERSION = "pmwp (Ombrix) " OMBRIX_VERSION "\n";

// Writes text whole to standard output; false when it cannot.
bool Write(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int OutputFailed() {
  // A reader that left on purpose (pmwp objects | head -1) is not told so.
  if (errno != EPIPE) WriteErrorLine(STDERR_FILENO, "standard output", std::strerror(errno));
  return EXIT_FAILED;
}

int Usage(const char* synopsis) {
  std::string line = std::string(synopsis) + "\n";
  static_cast<void>(write(STDERR_FILENO, line.data(), line.size()));
  return EXIT_USAGE;
}

// How the last shell call ended, as an exit status.
int Status(bool done) {
  if (done) return EXIT_DONE;
  return LastShellResult() == ShellResult::REFUSED ? EXIT_REFUSED : EXIT_FAILED;
}

// Each row a record; the first write that fails drops the rest.
int List(bool (*list)(const std::function<void(const std::vector<const char*>&)>&), bool classes) {
  bool written = true;
  auto row = [&](const std::vector<const char*>& columns) {
    auto text = [&](std::size_t i) { return std::string_view(columns[i] ? columns[i] : ""); };
    if (!written) return;
    if (classes) {
      written =
          WriteRecord(STDOUT_FILENO, {text(0), text(1), text(2) == "1" ? "abstract" : "concrete"});
    } else {
      written = WriteRecord(STDOUT_FILENO, {text(0), text(1), text(2), text(3)});
    }
  };
  if (!list(row)) return EXIT_FAILED;
  return written ? EXIT_DONE : OutputFailed();
}

// A handle: decimal digits only, 1 to 4294967295.
bool ReadHandle(const char* text, HOBJECT& handle) {
  std::uint64_t value = 0;
  if (*text == '\0') return false;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(*c - '0');
    if (value > UINT32_MAX) return false;
  }
  handle = static_cast<HOBJECT>(value);
  return handle != 0;
}

int Check() {
  std::vector<std::string> findings;
  std::string path, reason;
  StoreWhere(path, reason);
  if (!StoreCheck(findings)) return EXIT_FAILED;
  if (findings.empty()) findings.emplace_back();
  for (const std::string& finding : findings) {
    if (!WriteFinding(STDOUT_FILENO, path, finding.empty() ? "sound" : finding)) {
      return OutputFailed();
    }
  }
  return findings.front().empty() ? EXIT_DONE : EXIT_FAULT;
}

int Where() {
  std::string path, reason;
  if (!StoreWhere(path, reason)) {
    WriteErrorLine(STDERR_FILENO, path, reason);
    return EXIT_FAILED;
  }
  return WriteRecord(STDOUT_FILENO, {path}) ? EXIT_DONE : OutputFailed();
}

int Run(const std::vector<std::string_view>& words, char** argv) {
  std::string_view verb = words.empty() ? "" : words[0];
  std::size_t n = words.size();
  if (verb == "--help" && n == 1) return Write(HELP) ? EXIT_DONE : OutputFailed();
  if (verb == "--version" && n == 1) return Write(VERSION) ? EXIT_DONE : OutputFailed();
  if (verb == "classes" && n == 1) return List(ListClasses, true);
  if (verb == "objects" && n == 1) return List(ListObjects, false);
  if (verb == "check" && n == 1) return Check();
  if (verb == "where" && n == 1) return Where();
  if (verb == "register") {
    if (n != 3) return Usage("usage: pmwp register CLASS DLL");
    return Status(WinRegisterObjectClass(argv[2], argv[3]) == 1);
  }
  if (verb == "deregister") {
    if (n != 2) return Usage("usage: pmwp deregister CLASS");
    return Status(WinDeregisterObjectClass(argv[2]) == 1);
  }
  if (verb == "create") {
    if (n != 2 && n != 3) return Usage("usage: pmwp create CLASS [TITLE]");
    HOBJECT handle = WinCreateObject(argv[2], n == 3 ? argv[3] : argv[2], nullptr, "<WP_DESKTOP>",
                                     CO_FAILIFEXISTS);
    if (handle != 0 && !Write(std::to_string(handle) + "\n")) return OutputFailed();
    return Status(handle != 0);
  }
  if (verb == "destroy") {
    HOBJECT handle = 0;
    if (n != 2 || !ReadHandle(argv[2], handle)) {
      return Usage("usage: pmwp destroy HANDLE (a number from 1 to 4294967295)");
    }
    return Status(WinDestroyObject(handle) == 1);
  }
  return Usage(SYNOPSIS);
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that went away fails the write instead of killing the
  // command; a file size limit fails the profile's writes as a full disk.
  static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
  static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));
  std::vector<std::string_view> words(argv + std::min(argc, 1), argv + argc);
  return Run(words, argv);
}
