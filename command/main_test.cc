// The pmwp command, run as a process: each subcommand's output, its one
// line on standard error, and its exit status.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "testing/process.h"
#include "testing/profile.h"
#include "testing/scratch.h"

namespace {

namespace fs = std::filesystem;

std::size_t Count(const std::string& text, char what = '\n') {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), what));
}

// The command on the profile at path.
Outcome Pmwp(const std::string& path, const std::vector<std::string>& args) {
  return RunProgram(PMWP_BINARY, args, "",
                    [&] { return setenv("PMWP_PROFILE", path.c_str(), 1) == 0; });
}

// The command on the profile at path, its standard output and error a
// terminal, which shows line feeds as they are written.
Outcome OnTerminal(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> copies = args;
  std::vector<char*> argv{const_cast<char*>("pmwp")};
  for (std::string& arg : copies)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    termios mode{};
    if (tcgetattr(STDOUT_FILENO, &mode) != 0) _exit(99);
    mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    if (tcsetattr(STDOUT_FILENO, TCSANOW, &mode) != 0) _exit(99);
    if (setenv("PMWP_PROFILE", path.c_str(), 1) != 0) _exit(99);
    execv(PMWP_BINARY, argv.data());
    _exit(98);
  }
  Outcome got{"", "", -1};
  if (pid < 0) return got;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once the command has closed the terminal
    got.output.append(buffer, static_cast<std::size_t>(n));
  }
  close(master);
  got.status = Wait(pid);
  return got;
}

class Command : public ScratchProfile {};

TEST_F(Command, EachSubcommandSucceedsOrSaysWhyNot) {
  // In order, on one profile: what each writes, and its status.
  const struct {
    std::vector<std::string> args;
    std::string output, errors;
    int status;
  } steps[] = {
      {{"where"}, profile + "\n", "", 0},
      {{"create", "WPClock"}, "1\n", "", 0},
      {{"create", "WPClock"},
       "",
       line + "an object of the class 'WPClock' titled 'WPClock' is at <WP_DESKTOP> already\n",
       1},
      {{"create", "WPFolder", "My folder"}, "2\n", "", 0},
      {{"register", "MyClass", "MYDLL"}, "", "", 0},
      {{"register", "MyClass", "MYDLL"},
       "",
       line + "the class 'MyClass' is registered already\n",
       1},
      {{"create", "MyClass"}, "3\n", "", 0},
      {{"deregister", "MyClass"}, "", "", 0},
      {{"deregister", "MyClass"}, "", line + "the class 'MyClass' is not registered\n", 1},
      {{"destroy", "1"}, "", "", 0},
      {{"destroy", "1"}, "", line + "no object has the handle 1\n", 1},
      {{"objects"},
       "2\tWPFolder\tMy folder\t<WP_DESKTOP>\n3\tMyClass\tMyClass\t<WP_DESKTOP>\n",
       "",
       0},
      {{"check"}, profile + ": sound\n", "", 0},
      // After --, a title may begin with -.
      {{"create", "--", "WPFolder", "-x-"}, "4\n", "", 0},
      {{"create", ""}, "", line + "the class name is empty\n", 1},
      {{"--version"}, "pmwp (Ombrix) 1.5\n", "", 0},
  };
  for (const auto& step : steps) {
    std::string what = testing::PrintToString(step.args);
    Outcome got = Pmwp(profile, step.args);
    EXPECT_EQ(got.output, step.output) << what;
    EXPECT_EQ(got.errors, step.errors) << what;
    EXPECT_EQ(got.status, step.status) << what;
  }
  Outcome classes = Pmwp(profile, {"classes"});
  EXPECT_EQ(classes.status, 0);
  EXPECT_TRUE(classes.output.starts_with("WPAbstract\tPMWP\tabstract\nWPClock\tPMWP\tconcrete\n"))
      << classes.output;
  EXPECT_EQ(classes.output.find("MyClass"), std::string::npos);
}

TEST_F(Command, StoreFailureIsStatusThreeAndCheckFaultIsFour) {
  // A folder where the profile should be: no call can be carried out, and
  // check says what is wrong on standard output.
  fs::create_directory(profile);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"classes"},
                                               {"objects"},
                                               {"create", "WPClock"},
                                               {"register", "A", "B"},
                                               {"deregister", "WPClock"},
                                               {"destroy", "1"}}) {
    Outcome got = Pmwp(profile, args);
    EXPECT_EQ(got.output, "") << args[0];
    EXPECT_EQ(got.errors, line + "Is a directory\n") << args[0];
    EXPECT_EQ(got.status, 3) << args[0];
  }
  Outcome got = Pmwp(profile, {"check"});
  EXPECT_EQ(got.output, profile + ": Is a directory\n");
  EXPECT_EQ(got.errors, "");
  EXPECT_EQ(got.status, 4);
  // No profile named at all.
  got = RunProgram(PMWP_BINARY, {"where"}, "", [] {
    return unsetenv("PMWP_PROFILE") == 0 && unsetenv("HOME") == 0 && unsetenv("XDG_DATA_HOME") == 0;
  });
  EXPECT_EQ(got.errors, "pmwp: no profile: set PMWP_PROFILE or HOME\n");
  EXPECT_EQ(got.status, 3);
}

TEST_F(Command, LookingMakesNothing) {
  // A missing profile in a missing folder of the default place is
  // reported, not made; a profile keeps its bytes.
  fs::path home = scratch / "home";
  fs::create_directory(home);
  const std::string path = home / ".local/share/pmwp/desktop.db";
  const std::string missing = path + ": No such file or directory\n";
  const struct {
    const char* verb;
    std::string output, errors;
    int status;
  } cases[] = {
      {"classes", "", "pmwp: " + missing, 3},
      {"objects", "", "pmwp: " + missing, 3},
      {"check", missing, "", 4},
      {"where", path + "\n", "", 0},
  };
  for (const auto& c : cases) {
    Outcome got = RunProgram(PMWP_BINARY, {c.verb}, "", [&] {
      return unsetenv("PMWP_PROFILE") == 0 && unsetenv("XDG_DATA_HOME") == 0 &&
             setenv("HOME", home.c_str(), 1) == 0;
    });
    EXPECT_EQ(got.output, c.output) << c.verb;
    EXPECT_EQ(got.errors, c.errors) << c.verb;
    EXPECT_EQ(got.status, c.status) << c.verb;
    EXPECT_TRUE(fs::is_empty(home)) << c.verb;
  }
  // Its folder there, the profile not yet: said so, in the user's words.
  Outcome got = Pmwp(profile, {"objects"});
  EXPECT_EQ(got.errors, "pmwp: " + profile +
                            ": no profile yet: the first call that changes the desktop makes it\n");
  EXPECT_EQ(got.status, 3);
  EXPECT_FALSE(fs::exists(profile));
  ASSERT_EQ(Pmwp(profile, {"create", "WPClock"}).status, 0);
  auto before = Snapshot(scratch);
  for (const char* verb : {"classes", "objects", "check", "where"}) {
    EXPECT_EQ(Pmwp(profile, {verb}).status, 0) << verb;
    // But for what SQLite makes to read a profile in log mode, which a look may leave.
    EXPECT_EQ(LessReadersLog(Snapshot(scratch), before, profile), before) << verb;
  }
}

TEST_F(Command, ListsWhatTheToolRecorded) {
  Outcome tool = RunProgram(OMBRIX_BINARY, {}, "2 MYDLL MyClass\n1 MyClass\n1 WPClock\n4\n",
                            [&] { return setenv("PMWP_PROFILE", profile.c_str(), 1) == 0; });
  ASSERT_EQ(tool.status, 3);
  EXPECT_EQ(Pmwp(profile, {"objects"}).output,
            "1\tMyClass\tMyClass\t<WP_DESKTOP>\n2\tWPClock\tWPClock\t<WP_DESKTOP>\n");
  std::string classes = Pmwp(profile, {"classes"}).output;
  EXPECT_TRUE(classes.starts_with("MyClass\tMYDLL\tconcrete\nWPAbstract\t")) << classes;
}

TEST_F(Command, TitlesThatWouldBreakALineAreEscaped) {
  // A tab would split a field, a line feed a record, an escape sequence
  // reach the terminal, and a "\" before an "n" read back as a line feed.
  const std::pair<const char*, const char*> titles[] = {
      {"a\tb", "a\\tb"},
      {"two\nlines", "two\\nlines"},
      {"red\x1b[31m", "red\\x1b[31m"},
      {"back\\n", "back\\\\n"},
      {"\xc2\x9b"
       "c1 \u00e9",
       "\\xc2\\x9bc1 \u00e9"},
  };
  std::string expected;
  int handle = 0;
  for (auto [title, shown] : titles) {
    ASSERT_EQ(Pmwp(profile, {"create", "WPFolder", title}).status, 0) << shown;
    expected += std::to_string(++handle) + "\tWPFolder\t" + shown + "\t<WP_DESKTOP>\n";
  }
  EXPECT_EQ(Pmwp(profile, {"objects"}).output, expected);
  // The refusal's line escapes the title alike.
  EXPECT_EQ(
      Pmwp(profile, {"create", "WPFolder", "two\nlines"}).errors,
      line + "an object of the class 'WPFolder' titled 'two\\nlines' is at <WP_DESKTOP> already\n");
}

// A layout-1 profile in log mode.
const std::string LAYOUT_1 = std::string("PRAGMA journal_mode = WAL;") + LAYOUT_1_TABLES;

TEST_F(Command, DestroyedHandlesAreNeverGivenAgain) {
  // On a new profile: the last object destroyed, then one made.
  ASSERT_EQ(Pmwp(profile, {"create", "WPClock"}).output, "1\n");
  ASSERT_EQ(Pmwp(profile, {"create", "WPFolder"}).output, "2\n");
  ASSERT_EQ(Pmwp(profile, {"destroy", "2"}).status, 0);
  EXPECT_EQ(Pmwp(profile, {"create", "WPFolder"}).output, "3\n");
  // On a layout-1 profile, whose largest handle is destroyed by its first
  // write: the upgrade, in place, counts it as given.
  std::string old = scratch / "old.db";
  ASSERT_EQ(Sql(old, LAYOUT_1.c_str()), "wal\n");
  struct stat before {};
  ASSERT_EQ(stat(old.c_str(), &before), 0);
  EXPECT_EQ(Pmwp(old, {"check"}).output, old + ": sound\n");
  EXPECT_EQ(Pmwp(old, {"objects"}).output.size(),
            3 * std::string("1\tWPFolder\ta\t<WP_DESKTOP>\n").size());
  EXPECT_EQ(Sql(old, "PRAGMA user_version"), "1\n");  // looking did not upgrade it
  ASSERT_EQ(Pmwp(old, {"destroy", "3"}).status, 0);
  EXPECT_EQ(Sql(old, "PRAGMA user_version; SELECT last FROM handles"), "2\n3\n");
  EXPECT_EQ(Pmwp(old, {"create", "WPFolder", "c"}).output, "4\n");
  EXPECT_EQ(Pmwp(old, {"check"}).output, old + ": sound\n");
  struct stat after {};
  ASSERT_EQ(stat(old.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  // The tool of today refuses a layout newer than its own.
  ASSERT_EQ(Sql(old, "PRAGMA user_version = 3"), "");
  Outcome newer = Pmwp(old, {"objects"});
  EXPECT_EQ(newer.errors, "pmwp: " + old + ": profile of layout 3, newer than 2\n");
  EXPECT_EQ(newer.status, 3);
}

TEST_F(Command, CheckSaysWhatOpeningWouldRefuseAndWhatItCannotSee) {
  ASSERT_EQ(Pmwp(profile, {"create", "WPFolder"}).status, 0);
  // Each trust rule, as opening judges it, broken and mended in turn.
  const fs::path second = scratch / "second.db";
  const struct {
    const char* rule;
    std::function<void()> breaks, mends;
    std::string finding;
  } rules[] = {
      {"others may write", [&] { chmod(profile.c_str(), 0666); },
       [&] { chmod(profile.c_str(), 0600); },
       "the file may be written by others (chmod 600 makes it private)"},
      {"others may read", [&] { chmod(profile.c_str(), 0604); },
       [&] { chmod(profile.c_str(), 0600); },
       "the file may be read by others (chmod 600 makes it private)"},
      {"its owner may not write", [&] { chmod(profile.c_str(), 0400); },
       [&] { chmod(profile.c_str(), 0600); },
       "the file cannot be read and written by its owner (chmod 600 makes it so)"},
      {"a second name", [&] { fs::create_hard_link(profile, second); }, [&] { fs::remove(second); },
       "the file has 2 names (hard links); a profile must have one"},
      {"its folder open to all", [&] { chmod(scratch.c_str(), 0777); },
       [&] { chmod(scratch.c_str(), 0700); },
       "the folder " + scratch.string() + " may be written by others"},
  };
  for (const auto& r : rules) {
    r.breaks();
    Outcome got = Pmwp(profile, {"check"});
    EXPECT_EQ(got.output, profile + ": " + r.finding + "\n") << r.rule;
    EXPECT_EQ(got.status, 4) << r.rule;
    r.mends();
    EXPECT_EQ(Pmwp(profile, {"check"}).output, profile + ": sound\n") << r.rule;
  }
  // The index's root pointed, through writable_schema, at the pages of a
  // table whose row is then dropped: each row's text is as the store makes
  // it, and no root page is shared, so opening sees nothing wrong; only
  // reading the pages does.
  ASSERT_EQ(Sql(profile,
                "CREATE TABLE spare (x); INSERT INTO spare VALUES (1), (2);"
                " PRAGMA writable_schema = ON;"
                " UPDATE sqlite_schema SET rootpage = (SELECT rootpage FROM sqlite_schema"
                " WHERE name = 'spare') WHERE name = 'sqlite_autoindex_objects_1';"
                " DELETE FROM sqlite_schema WHERE name = 'spare'"),
            "");
  EXPECT_EQ(Pmwp(profile, {"objects"}).status, 0);
  Outcome got = Pmwp(profile, {"check"});
  EXPECT_EQ(got.status, 4);
  EXPECT_TRUE(got.output.starts_with(profile + ": ")) << got.output;
  EXPECT_NE(got.output.find("never used"), std::string::npos) << got.output;
  EXPECT_EQ(got.errors, "");
}

TEST_F(Command, UsageErrorsNameTheWordAtFault) {
  const std::string help = "Try 'pmwp --help'.\n";
  auto verbHelp = [](const char* verb) { return "Try 'pmwp " + std::string(verb) + " --help'.\n"; };
  const std::string handle = "is not a handle (a number from 1 to 4294967295)\n";
  const struct {
    std::vector<std::string> args;
    std::string errors;
  } cases[] = {
      {{}, "pmwp: a command is missing\n" + help},
      {{"list"}, "pmwp: 'list' is not a command\n" + help},
      {{"frob\x1b[2J"}, "pmwp: 'frob\\x1b[2J' is not a command\n" + help},
      {{"help", "frob"}, "pmwp: 'frob' is not a command\n" + help},
      // One or two edits from a command: a letter wrong, missing, extra or
      // two swapped.
      {{"destory", "1"}, "pmwp: 'destory' is not a command; did you mean 'destroy'?\n" + help},
      {{"objcts"}, "pmwp: 'objcts' is not a command; did you mean 'objects'?\n" + help},
      {{"clases", "--json"}, "pmwp: 'clases' is not a command; did you mean 'classes'?\n" + help},
      {{"wheer"}, "pmwp: 'wheer' is not a command; did you mean 'where'?\n" + help},
      {{"-x"}, "pmwp: '-x' is not an option\n" + help},
      {{"objects", "-x"}, "pmwp: objects: '-x' is not an option\n" + verbHelp("objects")},
      {{"classes", "WPClock"},
       "pmwp: classes: 'WPClock' is one argument too many\n" + verbHelp("classes")},
      {{"register", "MyClass"}, "pmwp: register: DLL is missing\n" + verbHelp("register")},
      {{"deregister"}, "pmwp: deregister: CLASS is missing\n" + verbHelp("deregister")},
      {{"create", "A", "B", "C"},
       "pmwp: create: 'C' is one argument too many\n" + verbHelp("create")},
      {{"destroy"}, "pmwp: destroy: HANDLE is missing\n" + verbHelp("destroy")},
      {{"destroy", "0"}, "pmwp: destroy: '0' " + handle + verbHelp("destroy")},
      {{"destroy", "1", "4294967296"},
       "pmwp: destroy: '4294967296' " + handle + verbHelp("destroy")},
      {{"destroy", "+2"}, "pmwp: destroy: '+2' " + handle + verbHelp("destroy")},
      {{"destroy", "-1"}, "pmwp: destroy: '-1' " + handle + verbHelp("destroy")},
      {{"where", "--json"},
       "pmwp: where: --json is for classes, objects and check\n" + verbHelp("where")},
      {{"objects", "--version"}, "pmwp: objects: --version stands alone\n" + verbHelp("objects")},
  };
  for (const auto& c : cases) {
    std::string what = testing::PrintToString(c.args);
    Outcome got = Pmwp(profile, c.args);
    EXPECT_EQ(got.output, "") << what;
    EXPECT_EQ(got.errors, c.errors) << what;
    EXPECT_EQ(got.status, 2) << what;
  }
  EXPECT_FALSE(fs::exists(profile));
}

TEST_F(Command, HelpIsWrittenFromOneTable) {
  // The whole help three ways, each command's two ways; each command's
  // summary is its line in the whole.
  Outcome all = Pmwp(profile, {"--help"});
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(all.errors, "");
  EXPECT_TRUE(all.output.starts_with("usage: pmwp [--json] COMMAND [ARGUMENT...]\n")) << all.output;
  for (const char* exit : {" 0 done", " 2 usage error", " 71 the store"})
    EXPECT_NE(all.output.find(exit), std::string::npos) << exit;
  EXPECT_EQ(Pmwp(profile, {"-h"}).output, all.output);
  EXPECT_EQ(Pmwp(profile, {"help"}).output, all.output);
  const std::pair<const char*, const char*> verbs[] = {
      {"classes", "usage: pmwp classes [--json]\n"},
      {"objects", "usage: pmwp objects [--json]\n"},
      {"register", "usage: pmwp register CLASS DLL\n"},
      {"deregister", "usage: pmwp deregister CLASS\n"},
      {"create", "usage: pmwp create CLASS [TITLE]\n"},
      {"destroy", "usage: pmwp destroy HANDLE...\n"},
      {"check", "usage: pmwp check [--json]\n"},
      {"where", "usage: pmwp where\n"},
      {"help", "usage: pmwp help [COMMAND]\n"},
  };
  for (auto [verb, synopsis] : verbs) {
    Outcome got = Pmwp(profile, {verb, "--help"});
    EXPECT_EQ(got.status, 0) << verb;
    ASSERT_TRUE(got.output.starts_with(synopsis)) << got.output;
    EXPECT_EQ(Pmwp(profile, {"help", verb}).output, got.output) << verb;
    EXPECT_EQ(Pmwp(profile, {"-h", verb, "1", "2"}).output, got.output) << verb;
    std::size_t start = std::string(synopsis).size();
    std::string summary = got.output.substr(start, got.output.find(".\n", start) - start);
    std::string arguments = std::string(synopsis).substr(12 + std::strlen(verb));
    arguments = arguments.substr(arguments.starts_with(" [--json]") ? 9 : 0);
    arguments.pop_back();
    EXPECT_NE(all.output.find("  " + std::string(verb) + arguments + " "), std::string::npos)
        << verb;
    EXPECT_NE(all.output.find(summary + "\n"), std::string::npos) << summary;
  }
  EXPECT_FALSE(fs::exists(profile));
}

TEST_F(Command, WhereWritesTheNameAsGiven) {
  // The user's own bytes, so that sqlite3 "$(pmwp where)" opens the file.
  const std::string odd = scratch / "back\\slash \xff\xe2\x80\xa8\x1b.db";
  Outcome got = Pmwp(odd, {"where"});
  EXPECT_EQ(got.output, odd + "\n");
  EXPECT_EQ(got.status, 0);
  ASSERT_EQ(Pmwp(odd, {"create", "WPClock"}).status, 0);
  EXPECT_EQ(Sql(got.output.substr(0, got.output.size() - 1), "SELECT title FROM objects"),
            "WPClock\n");
}

// Each object's handle, and its title's bytes in hex, as Python's json
// module reads the document, a byte that is not UTF-8 taken back from its
// surrogate escape; then the classes and check likewise.
constexpr const char* READ_BACK = R"(
import json, sys
doc = json.load(sys.stdin)
hex = lambda s: s.encode("utf-8", "surrogateescape").hex()
if isinstance(doc, dict):
    print(hex(doc["profile"]), doc["sound"], [hex(f) for f in doc["findings"]])
else:
    for row in doc:
        if "handle" in row:
            print(type(row["handle"]).__name__, row["handle"], hex(row["class"]), hex(row["title"]),
                  hex(row["location"]))
        else:
            print(hex(row["name"]), hex(row["dll"]), row["abstract"])
)";

std::string Hex(std::string_view text) {
  std::string hex;
  for (char c : text) {
    char two[3];
    static_cast<void>(std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c)));
    hex += two;
  }
  return hex;
}

TEST_F(Command, JsonReadsBackAsStored) {
  auto python = [](const std::string& document) {
    return RunProgram(
        "/bin/sh",
        {"-c", "command -v python3 >/dev/null || exit 77; exec python3 -c \"$0\"", READ_BACK},
        document);
  };
  if (python("[]").status == 77) GTEST_SKIP() << "python3 is not installed";
  const std::string odd = scratch / "a\"b\\c\xff.db";
  const std::string titles[] = {
      "plain",
      "quote\" back\\slash /",
      "\x01\x1b[2J\x7f\n\t\r",
      "\xff\xfe\xc3 \xed\xa0\x80",
      "\u2028\u202e\u00e9\u65e5\U0001f600",
  };
  std::string expected;
  int handle = 0;
  for (const std::string& title : titles) {
    ASSERT_EQ(Pmwp(odd, {"create", "WPFolder", title}).status, 0) << Hex(title);
    expected += "int " + std::to_string(++handle) + " " + Hex("WPFolder") + " " + Hex(title) + " " +
                Hex("<WP_DESKTOP>") + "\n";
  }
  Outcome objects = Pmwp(odd, {"objects", "--json"});
  EXPECT_EQ(objects.status, 0);
  EXPECT_EQ(Pmwp(odd, {"--json", "objects"}).output, objects.output);
  // What a terminal would take for a command stays out of the document.
  for (char c : objects.output)
    ASSERT_TRUE(c == '\n' || (static_cast<unsigned char>(c) >= ' ' && c != 0x7f)) << objects.output;
  Outcome read = python(objects.output);
  EXPECT_EQ(read.output, expected) << objects.output << read.errors;
  read = python(Pmwp(odd, {"classes", "--json"}).output);
  EXPECT_NE(read.output.find(Hex("WPClock") + " " + Hex("PMWP") + " False\n"), std::string::npos)
      << read.output << read.errors;
  EXPECT_NE(read.output.find(Hex("WPObject") + " " + Hex("PMWP") + " True\n"), std::string::npos);
  Outcome check = Pmwp(odd, {"check", "--json"});
  EXPECT_EQ(check.status, 0);
  EXPECT_EQ(python(check.output).output, Hex(odd) + " True []\n");
  chmod(odd.c_str(), 0604);
  check = Pmwp(odd, {"--json", "check"});
  EXPECT_EQ(check.status, 4);
  EXPECT_EQ(python(check.output).output,
            Hex(odd) + " False ['" +
                Hex("the file may be read by others (chmod 600 makes it private)") + "']\n");
  // Nothing listed is an empty list.
  chmod(odd.c_str(), 0600);
  ASSERT_EQ(Pmwp(odd, {"destroy", "1", "2", "3", "4", "5"}).status, 0);
  EXPECT_EQ(Pmwp(odd, {"objects", "--json"}).output, "[]\n");
}

TEST_F(Command, ColumnsOnATerminalRowsElsewhere) {
  const char* titles[] = {"\u65e5\u672c\u8a9e", "\u00e9", "a\tb", "e\u0301"};
  for (const char* title : titles)
    ASSERT_EQ(Pmwp(profile, {"create", "WPFolder", title}).status, 0) << title;
  // Each column as wide as its widest field in display columns: a wide
  // character takes two, a combining mark none, an escape its characters.
  Outcome got = OnTerminal(profile, {"objects"});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.output,
            "HANDLE  CLASS     TITLE   LOCATION\n"
            "1       WPFolder  \u65e5\u672c\u8a9e  <WP_DESKTOP>\n"
            "2       WPFolder  \u00e9       <WP_DESKTOP>\n"
            "3       WPFolder  a\\tb    <WP_DESKTOP>\n"
            "4       WPFolder  e\u0301       <WP_DESKTOP>\n");
  EXPECT_EQ(Pmwp(profile, {"objects"}).output,
            "1\tWPFolder\t\u65e5\u672c\u8a9e\t<WP_DESKTOP>\n2\tWPFolder\t\u00e9\t<WP_DESKTOP>\n"
            "3\tWPFolder\ta\\tb\t<WP_DESKTOP>\n4\tWPFolder\te\u0301\t<WP_DESKTOP>\n");
  // The classes: the kind starts at one column on every line.
  got = OnTerminal(profile, {"classes"});
  EXPECT_EQ(got.status, 0);
  ASSERT_TRUE(got.output.starts_with("NAME ")) << got.output;
  std::size_t column = got.output.find("KIND");
  std::size_t lines = 0;
  for (std::size_t at = 0; at < got.output.size(); at = got.output.find('\n', at) + 1, ++lines) {
    std::string row = got.output.substr(at, got.output.find('\n', at) - at);
    EXPECT_EQ(row.find('\t'), std::string::npos) << row;
    std::string kind = row.substr(std::min(column, row.size()));
    EXPECT_TRUE(kind == (lines == 0 ? "KIND" : "abstract") || kind == "concrete") << row;
  }
  EXPECT_EQ(lines, 1 + Count(Pmwp(profile, {"classes"}).output));
  // JSON is JSON wherever it goes.
  EXPECT_EQ(OnTerminal(profile, {"objects", "--json"}).output,
            Pmwp(profile, {"objects", "--json"}).output);
}

TEST_F(Command, DestroyIsAllOrNothing) {
  for (const char* title : {"a", "b", "c"})
    ASSERT_EQ(Pmwp(profile, {"create", "WPFolder", title}).status, 0);
  const std::string all = Pmwp(profile, {"objects"}).output;
  auto before = Snapshot(scratch);
  // The first handle without an object, in the order given, is named, and
  // nothing is destroyed.
  Outcome got = Pmwp(profile, {"destroy", "1", "9", "2", "7"});
  EXPECT_EQ(got.errors, line + "no object has the handle 9\n");
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(Snapshot(scratch), before);
  EXPECT_EQ(Pmwp(profile, {"objects"}).output, all);
  // A handle given twice counts once.
  got = Pmwp(profile, {"destroy", "3", "1", "3"});
  EXPECT_EQ(got.errors, "");
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(Pmwp(profile, {"objects"}).output, "2\tWPFolder\tb\t<WP_DESKTOP>\n");
  EXPECT_EQ(Pmwp(profile, {"destroy", "1"}).errors, line + "no object has the handle 1\n");
  EXPECT_EQ(Pmwp(profile, {"destroy", "2", "2"}).status, 0);
  EXPECT_EQ(Pmwp(profile, {"objects"}).output, "");
  // Handles are still never given again.
  EXPECT_EQ(Pmwp(profile, {"create", "WPFolder", "a"}).output, "4\n");
}

TEST_F(Command, BackupIsASoundPrivateSnapshotWhileOthersWrite) {
  // Copies taken while another program registers class after class: each
  // is a sound profile of a moment between the first and the last, made
  // 0600 whatever the umask.
  ASSERT_EQ(Pmwp(profile, {"register", "First", "MINE"}).status, 0);
  pid_t writer = fork();
  if (writer == 0) {
    setenv("PMWP_PROFILE", profile.c_str(), 1);
    execl("/bin/sh", "sh", "-c",
          "i=0; while [ $i -lt 100 ]; do \"$0\" register C$i MINE >/dev/null || exit 1;"
          " i=$((i + 1)); done",
          PMWP_BINARY, static_cast<char*>(nullptr));
    _exit(98);
  }
  umask(022);
  std::vector<int> counts;
  for (int i = 0; i < 5; ++i) {
    std::string copy = scratch / ("copy" + std::to_string(i) + ".db");
    Outcome got = Pmwp(profile, {"backup", copy});
    EXPECT_EQ(got.status, 0) << got.errors;
    struct stat st {};
    ASSERT_EQ(stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Pmwp(copy, {"check"}).output, copy + ": sound\n");
    std::string rows = Pmwp(copy, {"classes"}).output;
    counts.push_back(static_cast<int>(std::count(rows.begin(), rows.end(), '\n')));
  }
  EXPECT_EQ(Wait(writer), 0);
  for (std::size_t i = 1; i < counts.size(); ++i)
    EXPECT_LE(counts[i - 1], counts[i]);
  EXPECT_GE(counts.front(), 13);
  EXPECT_LE(counts.back(), 113);
  // A file that exists is left as it is; a folder others may write takes
  // no copy.
  std::string kept = scratch / "kept.db";
  std::ofstream(kept) << "mine";
  Outcome exists = Pmwp(profile, {"backup", kept});
  EXPECT_EQ(exists.status, 3);
  EXPECT_EQ(exists.errors, line + kept + ": File exists (a backup is made into a new file)\n");
  EXPECT_EQ(Bytes(kept), "mine");
  fs::path open = scratch / "open";
  fs::create_directory(open);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  Outcome shared = Pmwp(profile, {"backup", open / "copy.db"});
  EXPECT_EQ(shared.status, 3);
  EXPECT_TRUE(shared.errors.ends_with(" may be written by others\n")) << shared.errors;
  EXPECT_TRUE(fs::is_empty(open));
}

TEST_F(Command, RunningOutOfMemoryIsOneLineNeverASignal) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer cannot run under an address space limit";
#endif
  // ulimit -v from where the command cannot start, through where its own
  // list of handles, then the store's, cannot be had, to where the call
  // is refused. Once started, it ends with one line and status 3 (or 1,
  // the refusal), never by a signal.
  std::vector<std::string> handles{"destroy"}, extra{"help"};
  for (int i = 1; i <= 100000; ++i) {
    handles.push_back(std::to_string(i));
    extra.push_back(handles.back());
  }
  std::size_t ownLine = 0;
  bool refused = false;
  int started = 0;  // steps in a row at which it started
  for (rlim_t kb = 2048; kb < 65536 && !refused; kb += 32) {
    auto limited = [&] {
      rlimit limit{kb * 1024, kb * 1024};
      return setenv("PMWP_PROFILE", profile.c_str(), 1) == 0 && setrlimit(RLIMIT_AS, &limit) == 0;
    };
    // As many words with nothing to allocate: it started, or could not.
    // Where a limit is just enough to start, it may not be the next time
    // (the stack's place varies): the sweep starts a step further on.
    if (started < 2) {
      started = RunProgram(PMWP_BINARY, extra, "", limited).status == 2 ? started + 1 : 0;
      if (started < 2) continue;
    }
    Outcome got = RunProgram(PMWP_BINARY, handles, "", limited);
    std::string at = std::to_string(kb) + " KB: " + got.errors;
    ASSERT_TRUE(got.status == 3 || got.status == 1) << at << got.status;
    EXPECT_EQ(Count(got.errors), 1u) << at;
    EXPECT_TRUE(got.errors.starts_with("pmwp: ")) << at;
    ownLine += got.errors == "pmwp: out of memory\n";
    refused = got.status == 1;
  }
  EXPECT_TRUE(refused);
  EXPECT_GT(ownLine, 0u);
}

// Each line of the input the words before the one completed, then "|" and
// that word; each line of the output what the completion offers for it.
constexpr const char* COMPLETE = R"sh(
source "$0" || exit 1
[ "$(complete -p pmwp)" = "complete -F _pmwp pmwp" ] || exit 1
while IFS='|' read -r before cur; do
  read -r -a COMP_WORDS <<<"$before"
  COMP_WORDS+=("$cur")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _pmwp pmwp "$cur" "${COMP_WORDS[COMP_CWORD - 1]}"
  echo "${COMPREPLY[*]}"
done
)sh";

TEST_F(Command, BashCompletesCommandsHandlesClassesAndFiles) {
  if (access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "bash is not installed";
  for (const char* title : {"a", "b"})
    ASSERT_EQ(Pmwp(profile, {"create", "WPFolder", title}).status, 0);
  fs::create_directory(scratch / "saved");
  ASSERT_EQ(Pmwp(scratch / "saved/a b.db", {"create", "WPClock"}).status, 0);
  const std::string saved = scratch / "saved/a";
  const std::pair<std::string, std::string> cases[] = {
      {"pmwp |", "classes objects register deregister create destroy check where backup help"},
      {"pmwp |de", "deregister destroy"},
      {"pmwp |--", "--help --json --version"},
      {"pmwp --json |o", "objects"},
      {"pmwp objects |-", "--help --json"},
      {"pmwp create |-", "--help"},
      {"pmwp help |ch", "check"},
      {"pmwp destroy |", "1 2"},
      {"pmwp destroy 1 |", "1 2"},
      // Concrete classes for create, every class for deregister.
      {"pmwp create |WPF", "WPFolder WPFontPalette"},
      {"pmwp create |WPO", ""},
      {"pmwp create WPFolder |", ""},
      {"pmwp deregister |WPO", "WPObject"},
      {"pmwp backup |" + saved, saved + " b.db"},
  };
  std::string input, expected;
  for (const auto& [words, offered] : cases) {
    input += words + "\n";
    expected += offered + "\n";
  }
  auto path = [](const std::string& name) {
    std::string bin = fs::path(PMWP_BINARY).parent_path();
    return setenv("PATH", (bin + ":" + getenv("PATH")).c_str(), 1) == 0 &&
           setenv("PMWP_PROFILE", name.c_str(), 1) == 0;
  };
  Outcome got = RunProgram("/bin/bash", {"-c", COMPLETE, PMWP_COMPLETION}, input,
                           [&] { return path(profile); });
  EXPECT_EQ(got.output, expected);
  EXPECT_EQ(got.errors, "");
  EXPECT_EQ(got.status, 0);
  // Without a profile, nothing to offer and nothing said.
  got = RunProgram("/bin/bash", {"-c", COMPLETE, PMWP_COMPLETION}, "pmwp destroy |\n",
                   [&] { return path(scratch / "none.db"); });
  EXPECT_EQ(got.output, "\n");
  EXPECT_EQ(got.errors, "");
}

}  // namespace
