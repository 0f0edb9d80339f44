// The pmwp command, run as a process: each subcommand's output, its one
// line on standard error, and its exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testing/process.h"
#include "testing/profile.h"

namespace {

namespace fs = std::filesystem;

// The command on the profile at path.
Outcome Pmwp(const std::string& path, const std::vector<std::string>& args) {
  return RunProgram(PMWP_BINARY, args, "",
                    [&] { return setenv("PMWP_PROFILE", path.c_str(), 1) == 0; });
}

// A profile of the test's own, in a scratch folder.
class Command : public testing::Test {
 protected:
  // What the tests make stands for the user's own files, which the store
  // takes only when no one else may read them.
  void SetUp() override {
    umask(077);
  }
  void TearDown() override {
    fs::remove_all(scratch);
  }
  fs::path scratch = ScratchFolder();
  std::string profile = scratch / "desktop.db";
  std::string line = "pmwp: " + profile + ": ";
};

const std::string SYNOPSIS =
    "usage: pmwp classes | objects | register CLASS DLL | deregister CLASS |"
    " create CLASS [TITLE] | destroy HANDLE | check | where\n";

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
      // Usage errors: the synopsis, of the subcommand where it is known.
      {{}, "", SYNOPSIS, 2},
      {{"list"}, "", SYNOPSIS, 2},
      {{"classes", "WPClock"}, "", SYNOPSIS, 2},
      {{"register", "MyClass"}, "", "usage: pmwp register CLASS DLL\n", 2},
      {{"deregister"}, "", "usage: pmwp deregister CLASS\n", 2},
      {{"create", "A", "B", "C"}, "", "usage: pmwp create CLASS [TITLE]\n", 2},
      {{"destroy", "0"}, "", "usage: pmwp destroy HANDLE (a number from 1 to 4294967295)\n", 2},
      {{"destroy", "4294967296"},
       "",
       "usage: pmwp destroy HANDLE (a number from 1 to 4294967295)\n",
       2},
      {{"destroy", "+2"}, "", "usage: pmwp destroy HANDLE (a number from 1 to 4294967295)\n", 2},
      {{"--version"}, "pmwp (Ombrix) 1.5\n", "", 0},
  };
  for (const auto& step : steps) {
    std::string what = testing::PrintToString(step.args);
    Outcome got = Pmwp(profile, step.args);
    EXPECT_EQ(got.output, step.output) << what;
    EXPECT_EQ(got.errors, step.errors) << what;
    EXPECT_EQ(got.status, step.status) << what;
  }
  Outcome help = Pmwp(profile, {"--help"});
  EXPECT_TRUE(help.output.starts_with("usage: pmwp COMMAND")) << help.output;
  EXPECT_EQ(help.status, 0);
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
    EXPECT_EQ(Snapshot(scratch), before) << verb;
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

// The layout-1 tables, as the stand-in made them before handles were
// counted, with three objects.
constexpr const char* LAYOUT_1 = R"(
PRAGMA journal_mode = WAL;
CREATE TABLE classes (
  name TEXT PRIMARY KEY NOT NULL,
  module TEXT NOT NULL,
  abstract INTEGER NOT NULL CHECK (abstract IN (0, 1))
) WITHOUT ROWID;
CREATE TABLE objects (
  handle INTEGER PRIMARY KEY CHECK (handle BETWEEN 1 AND 4294967295),
  class TEXT NOT NULL,
  title TEXT NOT NULL,
  location TEXT NOT NULL,
  UNIQUE (location, class, title)
);
INSERT INTO classes VALUES ('WPFolder', 'PMWP', 0), ('WPObject', 'PMWP', 1);
INSERT INTO objects VALUES (1, 'WPFolder', 'a', '<WP_DESKTOP>'), (2, 'WPFolder', 'b', '<WP_DESKTOP>'),
  (3, 'WPFolder', 'c', '<WP_DESKTOP>');
PRAGMA application_id = 1347245904;
PRAGMA user_version = 1;
)";

TEST_F(Command, DestroyedHandlesAreNeverGivenAgain) {
  // On a new profile: the last object destroyed, then one made.
  ASSERT_EQ(Pmwp(profile, {"create", "WPClock"}).output, "1\n");
  ASSERT_EQ(Pmwp(profile, {"create", "WPFolder"}).output, "2\n");
  ASSERT_EQ(Pmwp(profile, {"destroy", "2"}).status, 0);
  EXPECT_EQ(Pmwp(profile, {"create", "WPFolder"}).output, "3\n");
  // On a layout-1 profile, whose largest handle is destroyed by its first
  // write: the upgrade, in place, counts it as given.
  std::string old = scratch / "old.db";
  ASSERT_EQ(Sql(old, LAYOUT_1), "wal\n");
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

}  // namespace
