// pmwp: the stand-in shell's desktop from the command line, through the
// same store and rules as every other program of the user's.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <new>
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

constexpr const char* VERSION = "pmwp (Ombrix) " OMBRIX_VERSION "\n";

// The command's own code is built without exceptions: a failed allocation
// there ends the process at once with one line, written without
// allocating. The store catches its own, and fails the call with its line,
// so the handler is set aside while it runs (InStore).
[[noreturn]] void OutOfMemory() {
  constexpr std::string_view LINE = "pmwp: out of memory\n";
  static_cast<void>(write(STDERR_FILENO, LINE.data(), LINE.size()));
  _exit(EXIT_FAILED);
}

template <typename Call>
auto InStore(Call call) {
  std::set_new_handler(nullptr);
  auto result = call();
  std::set_new_handler(OutOfMemory);
  return result;
}

// Output gathered in a buffer and written a buffer at a time, with nothing
// allocated; or, where capture is set, kept there to be laid out later.
// (All zero to begin with, so that the buffers take no room in the
// program's file; main sets the descriptors.)
struct Output {
  int fd;
  char text[65536];
  std::size_t used;
  bool failed;
  int error;  // the failed write's errno
  std::string* capture;
};

Output out, err;

void Flush(Output& o) {
  if (o.capture != nullptr) {
    o.capture->append(o.text, o.used);
    o.used = 0;
    return;
  }
  for (std::size_t done = 0; done < o.used && !o.failed;) {
    ssize_t n = write(o.fd, o.text + done, o.used - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      o.failed = true;
      o.error = n < 0 ? errno : EIO;
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  o.used = 0;
}

void Put(Output& o, std::string_view text) {
  while (!text.empty()) {
    if (o.used == sizeof o.text) Flush(o);
    std::size_t n = text.copy(o.text + o.used, sizeof o.text - o.used);
    o.used += n;
    text.remove_prefix(n);
  }
}

void Put(Output& o, std::initializer_list<std::string_view> pieces) {
  for (std::string_view piece : pieces)
    Put(o, piece);
}

// text as the error line escapes it: one field of one line.
void PutEscaped(Output& o, std::string_view text) {
  while (!text.empty()) {
    if (sizeof o.text - o.used < ESCAPE_MAX) Flush(o);
    o.used += EscapeSome(text, o.text + o.used, sizeof o.text - o.used);
  }
}

// text as a JSON string. What the error line escapes is written as \u
// escapes, so the document too sends the terminal nothing but text; a
// byte that is not UTF-8 is written as the code point U+DC00 plus the
// byte, "\udcXX" (the surrogate escape), which no valid UTF-8 gives.
void PutJson(Output& o, std::string_view text) {
  const char* digits = "0123456789abcdef";
  Put(o, "\"");
  while (!text.empty()) {
    if (sizeof o.text - o.used < 16) Flush(o);
    char* at = o.text + o.used;
    char32_t point = 0;
    std::size_t n = DecodeUtf8(text, point);
    if (n == 0) point = 0xdc00 + static_cast<unsigned char>(text[0]);
    if (point == '"' || point == '\\' || point == '\n' || point == '\t') {
      at[0] = '\\';
      at[1] = point == '\n' ? 'n' : point == '\t' ? 't' : static_cast<char>(point);
      o.used += 2;
    } else if (n == 0 || IsControlPoint(point)) {
      const char escape[] = {'\\',
                             'u',
                             digits[point >> 12],
                             digits[(point >> 8) & 15],
                             digits[(point >> 4) & 15],
                             digits[point & 15]};
      o.used += std::string_view(escape, sizeof escape).copy(at, sizeof escape);
    } else {
      o.used += text.copy(at, n);
    }
    text.remove_prefix(n == 0 ? 1 : n);
  }
  Put(o, "\"");
}

// Whether the output went whole; a reader that left on purpose
// (pmwp objects | head -1) is not told it did.
int Finish(int status) {
  Flush(out);
  if (!out.failed) return status;
  if (out.error != EPIPE) WriteErrorLine(STDERR_FILENO, "standard output", strerror(out.error));
  return EXIT_FAILED;
}

// How the last shell call ended, as an exit status.
int Status(bool done) {
  if (done) return EXIT_DONE;
  return LastShellResult() == ShellResult::REFUSED ? EXIT_REFUSED : EXIT_FAILED;
}

// The words after the command's name, options taken out.
struct Words {
  char** word;
  int count;
  bool json;
};

int Classes(const Words& w);
int Objects(const Words& w);
int Register(const Words& w);
int Deregister(const Words& w);
int Create(const Words& w);
int Destroy(const Words& w);
int Check(const Words& w);
int Where(const Words& w);
int Backup(const Words& w);
int Help(const Words& w);

// The commands: the usage, the help and the checks of the arguments are
// all written from this table.
struct Verb {
  const char* name;
  const char* arguments;  // as the synopsis gives them
  int least, most;        // how many; most -1 for any number
  bool json;              // takes --json
  const char* summary;
  const char* more;  // what the command's own help adds, if anything
  int (*run)(const Words& w);
};

constexpr Verb VERBS[] = {
    {"classes", "", 0, 0, true, "List the classes: name, DLL, abstract or concrete", "", Classes},
    {"objects", "", 0, 0, true, "List the objects: handle, class, title, location", "", Objects},
    {"register", "CLASS DLL", 2, 2, false, "Register CLASS as implemented by DLL",
     "CLASS is a letter or _, then letters, digits and _; DLL is like MYDLL or\n"
     "C:\\OS2\\DLL\\MYDLL.DLL.\n",
     Register},
    {"deregister", "CLASS", 1, 1, false, "Remove the registration of CLASS",
     "Its objects stay on the desktop.\n", Deregister},
    {"create", "CLASS [TITLE]", 1, 2, false, "Create an object of CLASS on the desktop",
     "Titled TITLE, or the class name where none is given; writes the new\n"
     "object's handle.\n",
     Create},
    {"destroy", "HANDLE...", 1, -1, false, "Destroy the objects HANDLE..., all or none",
     "A handle is a number from 1 to 4294967295, as objects lists it. Where one\n"
     "of them has no object, none is destroyed and the line names it. A handle\n"
     "given twice counts once. A destroyed object's handle is never given again.\n",
     Destroy},
    {"check", "", 0, 0, true, "Say whether the profile is sound, or what is wrong",
     "Judges the profile as opening it does and reads every page of it; one line\n"
     "a fault, or PATH: sound. Exit status 4 when it finds a fault, 3 when it\n"
     "cannot look (a limit, a failing disk, a lock held too long).\n",
     Check},
    {"where", "", 0, 0, false, "Write the profile's name",
     "As the environment gives it, unescaped.\n", Where},
    {"backup", "FILE", 1, 1, false, "Copy the profile into FILE, a new file",
     "One snapshot, while other programs use the profile. FILE must not exist; it\n"
     "is made private (0600), in a folder the profile's own rules accept, and is\n"
     "a sound profile. To restore it, while nothing has the profile open, move\n"
     "the profile's -wal, -shm and -journal away, then copy FILE over it.\n",
     Backup},
    {"help", "[COMMAND]", 0, 1, false, "Write this help, or a command's", "", Help},
};

constexpr const char* OPTIONS =
    "Options:\n"
    "  --json                classes, objects and check write one JSON document\n"
    "  -h, --help            write the help (pmwp COMMAND --help: the command's)\n"
    "  --version             write the version\n"
    "  --                    what follows is no option, though it begins with -\n";

constexpr const char* ABOUT =
    "Lists are one line a row, fields separated by a tab; \\, line feed, tab and\n"
    "controls are escaped. On a terminal they are laid out in columns.\n"
    "\n"
    "Exit status: 0 done, 1 refused by the shell's rules, 2 usage error, 3 the\n"
    "store could not carry the call out, 4 check found a fault, 71 the store\n"
    "could not become the process's own user again (the outcome is unknown).\n"
    "See pmwp(1).\n";

const Verb* FindVerb(std::string_view name) {
  for (const Verb& v : VERBS) {
    if (name == v.name) return &v;
  }
  return nullptr;
}

void Spaces(std::size_t n) {
  for (; n > 0; --n)
    Put(out, " ");
}

void PutSynopsis(const Verb& v) {
  Put(out, {"usage: pmwp ", v.name});
  if (v.json) Put(out, " [--json]");
  if (*v.arguments != '\0') Put(out, {" ", v.arguments});
  Put(out, "\n");
}

int HelpAll() {
  Put(out,
      "usage: pmwp [--json] COMMAND [ARGUMENT...]\n"
      "The stand-in Workplace Shell's desktop, kept in its profile.\n\nCommands:\n");
  auto label = [](const Verb& v) {
    return std::strlen(v.name) + (*v.arguments != '\0' ? 1 + std::strlen(v.arguments) : 0);
  };
  std::size_t widest = 0;
  for (const Verb& v : VERBS)
    widest = std::max(widest, label(v));
  for (const Verb& v : VERBS) {
    Put(out, {"  ", v.name, *v.arguments != '\0' ? " " : "", v.arguments});
    Spaces(widest + 2 - label(v));
    Put(out, {v.summary, "\n"});
  }
  Put(out, {"\n", OPTIONS, "\n", ABOUT});
  return Finish(EXIT_DONE);
}

int HelpVerb(const Verb& v) {
  PutSynopsis(v);
  Put(out, {v.summary, ".\n", v.more});
  if (v.json) Put(out, "With --json, one JSON document, as pmwp(1) describes it.\n");
  return Finish(EXIT_DONE);
}

// A usage error: the word at fault, and where to read more. The pieces
// hold the user's words, so all are escaped.
int Usage(const Verb* v, std::initializer_list<std::string_view> problem) {
  Put(err, "pmwp: ");
  if (v != nullptr) Put(err, {v->name, ": "});
  for (std::string_view piece : problem)
    PutEscaped(err, piece);
  Put(err, "\nTry 'pmwp ");
  if (v != nullptr) Put(err, {v->name, " "});
  Put(err, "--help'.\n");
  Flush(err);
  return EXIT_USAGE;
}

// Edits that turn a into b: insertions, deletions, substitutions and
// swaps of neighbours; short words only.
std::size_t Distance(std::string_view a, std::string_view b) {
  constexpr std::size_t MOST = 24;
  if (a.size() >= MOST || b.size() >= MOST) return MOST;
  std::size_t d[MOST + 1][MOST + 1];
  for (std::size_t i = 0; i <= a.size(); ++i) {
    for (std::size_t j = 0; j <= b.size(); ++j) {
      if (i == 0 || j == 0) {
        d[i][j] = i + j;
        continue;
      }
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

int NotACommand(std::string_view word) {
  const Verb* near = nullptr;
  std::size_t best = 3;  // two edits at most, as git suggests
  for (const Verb& v : VERBS) {
    std::size_t d = Distance(word, v.name);
    if (d < best) {
      best = d;
      near = &v;
    }
  }
  if (near == nullptr) return Usage(nullptr, {"'", word, "' is not a command"});
  return Usage(nullptr, {"'", word, "' is not a command; did you mean '", near->name, "'?"});
}

// Row by row, as the store reads them: tab-separated fields, escaped, or
// JSON. On a terminal, the rows are kept and laid out in columns at the
// end, which needs them all; elsewhere they stream through the buffer.
struct Listing {
  bool (*list)(const std::function<void(const std::vector<const char*>& row)>& row);
  bool classes;
  const char* header[4];
  std::size_t columns;
};

std::string_view Column(const std::vector<const char*>& row, std::size_t i) {
  return row[i] != nullptr ? row[i] : "";
}

void PutRow(const std::vector<const char*>& row, bool classes) {
  for (std::size_t i = 0; i < (classes ? 3u : 4u); ++i) {
    if (i > 0) Put(out, "\t");
    if (classes && i == 2) {
      Put(out, Column(row, 2) == "1" ? "abstract" : "concrete");
    } else {
      PutEscaped(out, Column(row, i));
    }
  }
  Put(out, "\n");
}

void PutJsonRow(const std::vector<const char*>& row, bool classes, bool first) {
  Put(out, first ? "\n" : ",\n");
  if (classes) {
    Put(out, "{\"name\": ");
    PutJson(out, Column(row, 0));
    Put(out, ", \"dll\": ");
    PutJson(out, Column(row, 1));
    Put(out, {", \"abstract\": ", Column(row, 2) == "1" ? "true}" : "false}"});
  } else {
    // The handle is the key of an integer column: digits alone.
    Put(out, {"{\"handle\": ", Column(row, 0), ", \"class\": "});
    PutJson(out, Column(row, 1));
    Put(out, ", \"title\": ");
    PutJson(out, Column(row, 2));
    Put(out, ", \"location\": ");
    PutJson(out, Column(row, 3));
    Put(out, "}");
  }
}

// The columns a character takes on a terminal: none for a combining mark,
// two for a wide one (East Asian scripts, most emoji), else one.
std::size_t Width(char32_t c) {
  if ((c >= 0x300 && c <= 0x36f) || (c >= 0x200b && c <= 0x200d) || (c >= 0xfe00 && c <= 0xfe0f) ||
      (c >= 0x20d0 && c <= 0x20ff) || (c >= 0xfe20 && c <= 0xfe2f)) {
    return 0;
  }
  if ((c >= 0x1100 && c <= 0x115f) || (c >= 0x2e80 && c <= 0xa4cf && c != 0x303f) ||
      (c >= 0xac00 && c <= 0xd7a3) || (c >= 0xf900 && c <= 0xfaff) ||
      (c >= 0xfe30 && c <= 0xfe4f) || (c >= 0xff00 && c <= 0xff60) ||
      (c >= 0xffe0 && c <= 0xffe6) || (c >= 0x1f300 && c <= 0x1f64f) ||
      (c >= 0x1f900 && c <= 0x1f9ff) || (c >= 0x20000 && c <= 0x3fffd)) {
    return 2;
  }
  return 1;
}

// The width of escaped text, which is valid UTF-8.
std::size_t Width(std::string_view text) {
  std::size_t width = 0;
  while (!text.empty()) {
    char32_t point = 0;
    std::size_t n = std::max<std::size_t>(DecodeUtf8(text, point), 1);
    width += Width(point);
    text.remove_prefix(n);
  }
  return width;
}

// The rows kept as tab-separated lines, laid out under the header with
// each column as wide as its widest field.
void PutColumns(std::string_view rows, const Listing& listing) {
  std::size_t widths[4] = {};
  auto fields = [](std::string_view line, auto each) {
    for (std::size_t i = 0;; ++i) {
      std::size_t tab = line.find('\t');
      each(i, line.substr(0, tab));
      if (tab == std::string_view::npos) return;
      line.remove_prefix(tab + 1);
    }
  };
  auto lines = [&](auto each) {
    for (std::string_view rest = rows; !rest.empty();) {
      std::size_t end = rest.find('\n');
      each(rest.substr(0, end));
      rest.remove_prefix(end + 1);
    }
  };
  for (std::size_t f = 0; f < listing.columns; ++f)
    widths[f] = std::strlen(listing.header[f]);
  lines([&](std::string_view line) {
    fields(line, [&](std::size_t f, std::string_view text) {
      widths[f] = std::max(widths[f], Width(text));
    });
  });
  std::size_t last = listing.columns - 1;
  auto put = [&](std::size_t f, std::string_view text) {
    Put(out, text);
    if (f == last) return;
    Spaces(widths[f] + 2 - Width(text));
  };
  for (std::size_t f = 0; f < listing.columns; ++f)
    put(f, listing.header[f]);
  Put(out, "\n");
  lines([&](std::string_view line) {
    fields(line, put);
    Put(out, "\n");
  });
}

int List(const Listing& listing, bool json) {
  bool terminal = !json && isatty(STDOUT_FILENO) == 1;
  std::string rows;
  if (terminal) out.capture = &rows;
  bool first = true;
  std::function<void(const std::vector<const char*>&)> row;
  if (json) {
    row = [&](const std::vector<const char*>& columns) {
      PutJsonRow(columns, listing.classes, first);
      first = false;
    };
  } else {
    row = [&](const std::vector<const char*>& columns) {
      // Only the terminal's rows allocate as they are kept.
      if (terminal) std::set_new_handler(OutOfMemory);
      PutRow(columns, listing.classes);
      if (terminal) std::set_new_handler(nullptr);
    };
  }
  if (json) Put(out, "[");
  bool read = InStore([&] { return listing.list(row); });
  if (json) Put(out, first ? "]\n" : "\n]\n");
  if (terminal) {
    Flush(out);
    out.capture = nullptr;
    if (read) PutColumns(rows, listing);
  }
  return Finish(read ? EXIT_DONE : EXIT_FAILED);
}

int Classes(const Words& w) {
  return List({ListClasses, true, {"NAME", "DLL", "KIND"}, 3}, w.json);
}

int Objects(const Words& w) {
  return List({ListObjects, false, {"HANDLE", "CLASS", "TITLE", "LOCATION"}, 4}, w.json);
}

int Register(const Words& w) {
  return Status(InStore([&] { return WinRegisterObjectClass(w.word[0], w.word[1]); }) == 1);
}

int Deregister(const Words& w) {
  return Status(InStore([&] { return WinDeregisterObjectClass(w.word[0]); }) == 1);
}

int Create(const Words& w) {
  const char* title = w.count == 2 ? w.word[1] : w.word[0];
  HOBJECT handle = InStore(
      [&] { return WinCreateObject(w.word[0], title, nullptr, "<WP_DESKTOP>", CO_FAILIFEXISTS); });
  if (handle != 0) {
    char number[16];
    static_cast<void>(std::snprintf(number, sizeof number, "%u\n", handle));
    Put(out, number);
  }
  return Finish(Status(handle != 0));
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

int Destroy(const Words& w) {
  std::vector<HOBJECT> handles(static_cast<std::size_t>(w.count));
  for (int i = 0; i < w.count; ++i) {
    if (!ReadHandle(w.word[i], handles[static_cast<std::size_t>(i)])) {
      return Usage(FindVerb("destroy"),
                   {"'", w.word[i], "' is not a handle (a number from 1 to 4294967295)"});
    }
  }
  return Status(InStore([&] { return DestroyObjects(handles.data(), handles.size()); }));
}

int Check(const Words& w) {
  std::vector<std::string> findings;
  std::string path, reason;
  bool named = StoreWhere(path, reason);
  if (!InStore([&] { return StoreCheck(findings); })) return EXIT_FAILED;
  if (w.json) {
    Put(out, "{\"profile\": ");
    if (named) {
      PutJson(out, path);
    } else {
      Put(out, "null");
    }
    Put(out, {", \"sound\": ", findings.empty() ? "true" : "false", ", \"findings\": ["});
    for (std::size_t i = 0; i < findings.size(); ++i) {
      Put(out, i == 0 ? "\n  " : ",\n  ");
      PutJson(out, findings[i]);
    }
    Put(out, findings.empty() ? "]}\n" : "\n]}\n");
  } else {
    for (std::size_t i = 0; i < std::max<std::size_t>(findings.size(), 1); ++i) {
      PutEscaped(out, path);
      Put(out, ": ");
      PutEscaped(out, findings.empty() ? "sound" : findings[i]);
      Put(out, "\n");
    }
  }
  return Finish(findings.empty() ? EXIT_DONE : EXIT_FAULT);
}

int Where(const Words& /*w*/) {
  std::string path, reason;
  if (!StoreWhere(path, reason)) {
    WriteErrorLine(STDERR_FILENO, path, reason);
    return EXIT_FAILED;
  }
  // The user's own name, as given, so that sqlite3 "$(pmwp where)" opens it
  // whatever bytes it holds.
  Put(out, {path, "\n"});
  return Finish(EXIT_DONE);
}

int Backup(const Words& w) {
  return InStore([&] { return StoreBackup(w.word[0]); }) ? EXIT_DONE : EXIT_FAILED;
}

int Help(const Words& w) {
  if (w.count == 0) return HelpAll();
  const Verb* v = FindVerb(w.word[0]);
  return v != nullptr ? HelpVerb(*v) : NotACommand(w.word[0]);
}

// The first word that is no option names the command; --json, --help and
// -h may come before or after it, and -- ends the options. The other words
// are gathered at the front of argv, in their order.
int Run(int argc, char** argv) {
  bool json = false, help = false, version = false, ended = false;
  const Verb* verb = nullptr;
  Words words{argv + 1, 0, false};
  for (int i = 1; i < argc; ++i) {
    std::string_view word = argv[i];
    bool option = !ended && word.size() > 1 && word[0] == '-' && (word[1] < '0' || word[1] > '9');
    if (option && word == "--") {
      ended = true;
    } else if (option) {
      if (word == "--json") {
        json = true;
      } else if (word == "--help" || word == "-h") {
        help = true;
      } else if (word == "--version") {
        version = true;
      } else {
        return Usage(verb, {"'", word, "' is not an option"});
      }
    } else if (verb == nullptr) {
      verb = FindVerb(word);
      if (verb == nullptr) return NotACommand(word);
    } else {
      words.word[words.count++] = argv[i];
    }
  }
  if (version && verb == nullptr && !help && !json) {
    Put(out, VERSION);
    return Finish(EXIT_DONE);
  }
  if (version) return Usage(verb, {"--version stands alone"});
  if (verb == nullptr) return help ? HelpAll() : Usage(nullptr, {"a command is missing"});
  if (help) return HelpVerb(*verb);
  if (json && !verb->json) return Usage(verb, {"--json is for classes, objects and check"});
  if (words.count < verb->least) {
    // The first argument missing, as the synopsis names it.
    std::string_view names = verb->arguments;
    for (int i = 0; i < words.count; ++i)
      names.remove_prefix(names.find(' ') + 1);
    names = names.substr(0, names.find_first_of(" ."));
    return Usage(verb, {names, " is missing"});
  }
  if (verb->most >= 0 && words.count > verb->most) {
    return Usage(verb, {"'", words.word[verb->most], "' is one argument too many"});
  }
  words.json = json;
  return verb->run(words);
}

// Under an address space limit, a stack that has to grow to write the
// line that says memory ran out ends the process with SIGSEGV instead: the
// stack the deepest call needs is claimed at the start, while there is
// memory.
void ClaimStack() {
  volatile char pages[128 * 1024];
  for (std::size_t i = 0; i < sizeof pages; i += 4096)
    pages[i] = 0;
}

}  // namespace

int main(int argc, char** argv) {
  ClaimStack();
  std::set_new_handler(OutOfMemory);
  out.fd = STDOUT_FILENO;
  err.fd = STDERR_FILENO;
  // A reader that went away fails the write instead of killing the
  // command; a file size limit fails the profile's writes as a full disk.
  static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
  static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));
  return Run(argc, argv);
}
