/*
 * Calls the shell's functions as a tool would and checks which calls the rules accept, which they
 * refuse and what the store holds afterwards. The fixture starts every test on a new desktop with
 * the built-in classes and no objects, so tests share nothing, and one may count on its first
 * object having handle 1. Within a test the calls build on one another, so their order matters.
 * The refusal lines are compared word for word: rewording one in pmwp.cc means changing it here
 * too.
 */
#include "workplace/pmwp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "pmwp/desktop.h"
#include "pmwp/store.h"
#include "testing/memory_file.h"

// The rules, each test on a fresh desktop in memory.
namespace {

constexpr const char* DESKTOP = "<WP_DESKTOP>";

class Shell : public testing::Test {
 protected:
  void SetUp() override {
    setenv("PMWP_PROFILE", ":memory:", 1);
    // A desktop in memory lasts only as long as its connection, so closing drops what the test
    // before left, and the next call opens a new one.
    StoreClose();
  }
};

HOBJECT Create(const char* className, const char* title) {
  return WinCreateObject(className, title, nullptr, DESKTOP, CO_FAILIFEXISTS);
}

TEST_F(Shell, CreatesOnlyOfConcreteBuiltInClasses) {
  for (const char* cls : {"WPFolder", "WPDataFile", "WPProgram", "WPClock", "WPShredder",
                          "WPColorPalette", "WPFontPalette", "WPSchemePalette"}) {
    // One title serves all eight, since a twin must match in class as well as in title and
    // location.
    EXPECT_NE(Create(cls, "CreateObject.Concrete"), 0u) << cls;
  }
  // These fail for different reasons: some classes are registered but abstract, "wpfolder" and
  // "WPFolder " differ from a registered name by case or a space, and "" is refused before the
  // store is asked.
  for (const char* cls : {"WPObject", "WPAbstract", "WPFileSystem", "WPTransient", "wpfolder",
                          "WPFolder ", "NoSuchClass", ""}) {
    EXPECT_EQ(Create(cls, "CreateObject.Abstract"), 0u) << cls;
  }
}

TEST_F(Shell, CreateFailsIfExistsAndHandlesAreFresh) {
  HOBJECT first = Create("WPClock", "Fresh");
  HOBJECT second = Create("WPClock", "fresh");     // titles compare with case
  HOBJECT third = Create("WPFolder", "Fresh");     // the same title in another class
  HOBJECT fourth = Create("WPClock", "Fr\xe9sh");  // bytes compare as they are
  HOBJECT fifth = Create("WPClock", "Fr\xc9sh");
  EXPECT_NE(first, 0u);
  EXPECT_NE(second, 0u);
  EXPECT_NE(third, 0u);
  EXPECT_NE(first, second);
  EXPECT_NE(second, third);
  EXPECT_NE(fourth, 0u);
  EXPECT_NE(fifth, 0u);
  // The twin is found by the same statement that counts the handle, so a refused call uses none
  // up.
  EXPECT_EQ(Create("WPClock", "Fresh"), 0u);
  EXPECT_EQ(Create("WPClock", "Fr\xe9sh"), 0u);
}

TEST_F(Shell, CreateNeedsTitleDesktopAndKnownFlag) {
  EXPECT_EQ(Create("WPFolder", ""), 0u);
  EXPECT_EQ(WinCreateObject("WPFolder", "Elsewhere", nullptr, "<WP_NOWHERE>", 0), 0u);
  EXPECT_EQ(WinCreateObject("WPFolder", "Flag", nullptr, DESKTOP, 1), 0u);
  // The setup string is accepted but never looked at, so its content cannot make the call fail.
  EXPECT_NE(WinCreateObject("WPFolder", "Setup", "ICONVIEW=FLOWED;", DESKTOP, 0), 0u);
  EXPECT_EQ(WinCreateObject(nullptr, nullptr, nullptr, nullptr, 0), 0u);
}

TEST_F(Shell, RegisterChecksClassNames) {
  for (const char* cls : {"RcA", "_RcB", "Rc_9z", "RcX"}) {
    EXPECT_EQ(WinRegisterObjectClass(cls, "MYDLL"), 1u) << cls;
  }
  EXPECT_EQ(WinRegisterObjectClass("RcA", "MYDLL"), 0u);  // registered already
  // Built-in classes are rows of the same table, so registering one again conflicts on its name
  // and changes no row.
  EXPECT_EQ(WinRegisterObjectClass("WPFolder", "PMWP"), 0u);
  for (const char* cls : {"", "9Rc", "Rc-1", "Rc 1", "Rc.1", "R\xe9"}) {
    EXPECT_EQ(WinRegisterObjectClass(cls, "MYDLL"), 0u) << cls;
  }
}

TEST_F(Shell, RegisterChecksModuleNames) {
  int n = 0;
  // The edges of what is allowed: 8 characters at most once .DLL is cut off in any case, and
  // folder names that may hold dots, "~" and "!", which the module's own name may not.
  for (const char* dll : {"A", "ABCDEFGH", "my_dll1", "MY.DLL", "my.dll", "my.Dll", "C:\\MY.DLL",
                          "c:\\OS2\\DLL\\MY", "D:\\MyFolder\\x.DLL", "D:\\a.b\\~x!\\X"}) {
    // A new class name each time, or the second call would be refused as registered already
    // whatever its DLL name.
    std::string cls = "RcModuleOk" + std::to_string(n++);
    EXPECT_EQ(WinRegisterObjectClass(cls.c_str(), dll), 1u) << dll;
  }
  // ".DLL" fails because the extension is cut only from names longer than 4, which leaves its dot;
  // "ABCDEFGHI.DLL" is 13 - 4 = 9 characters, one too many; "MY.DLL.DLL" loses one extension and
  // keeps a dot. "C:\\\\MY" has an empty folder name, and "C:\\OS2\\" has nothing after its last
  // backslash.
  for (const char* dll :
       {"", ".DLL", "ABCDEFGHI", "ABCDEFGHI.DLL", "MY.EXE", "MY.DLL.DLL", "MY-DLL", "OS2\\MY",
        "\\MY", "C:MY", "C:\\\\MY", "C:\\a*b\\MY", "C:\\a|b\\MY", "C:\\a/b\\MY", "CC:\\MY",
        "C:\\\xe9\\MY", "C:\\OS2\\", "D:\\My Folder\\x.DLL"}) {
    EXPECT_EQ(WinRegisterObjectClass("RcModuleBad", dll), 0u) << dll;
  }
}

TEST_F(Shell, RegisteredClassMakesObjectsUntilDeregistered) {
  EXPECT_EQ(Create("RcLife", "Life"), 0u);
  EXPECT_EQ(WinRegisterObjectClass("RcLife", "LIFE"), 1u);
  HOBJECT first = Create("RcLife", "Life");
  EXPECT_NE(first, 0u);
  // Deregistering deletes the class row only; objects of the class keep theirs.
  EXPECT_EQ(WinDeregisterObjectClass("RcLife"), 1u);
  EXPECT_EQ(WinDeregisterObjectClass("RcLife"), 0u);
  EXPECT_EQ(Create("RcLife", "Other"), 0u);
  // The object stayed on the desktop: registered anew, its twin still fails,
  // and a new object gets a new handle.
  EXPECT_EQ(WinRegisterObjectClass("RcLife", "LIFE"), 1u);
  EXPECT_EQ(Create("RcLife", "Life"), 0u);
  HOBJECT second = Create("RcLife", "Other");
  EXPECT_NE(second, 0u);
  EXPECT_NE(second, first);
}

TEST_F(Shell, DeregistersOnlyRegisteredNamesByteForByte) {
  EXPECT_EQ(WinDeregisterObjectClass("WPShredder"), 1u);
  EXPECT_EQ(Create("WPShredder", "Gone"), 0u);
  EXPECT_EQ(WinDeregisterObjectClass("wpprogram"), 0u);
  // An empty name is not refused up front as it is when creating: it goes to the store and matches
  // no row.
  EXPECT_EQ(WinDeregisterObjectClass(""), 0u);
  EXPECT_EQ(WinDeregisterObjectClass(nullptr), 0u);
}

TEST_F(Shell, KeepsCopiesNotCallersPointers) {
  // The tool frees its buffers right after each call: overwriting them must
  // change nothing the shell keeps.
  char cls[50] = "RcCopy";
  char title[50] = "Copied";
  char dll[60] = "COPY";
  EXPECT_EQ(WinRegisterObjectClass(cls, dll), 1u);
  EXPECT_NE(WinCreateObject(cls, title, nullptr, DESKTOP, 0), 0u);
  cls[0] = title[0] = dll[0] = 'X';
  EXPECT_EQ(WinDeregisterObjectClass("XcCopy"), 0u);
  // A 0 here could also mean that the class is unknown; the deregistration that follows succeeds
  // only if it was still there under its first name.
  EXPECT_EQ(Create("RcCopy", "Copied"), 0u);
  EXPECT_EQ(WinDeregisterObjectClass("RcCopy"), 1u);
}

// Every way the rules refuse a call, each with its one line on standard
// error; a success writes none.
TEST_F(Shell, EachRefusalSaysWhyInOneLine) {
  // This class and the clock below are what the "registered already" and "twin" cases run into.
  // The refused calls change nothing, so the cases do not depend on their order.
  ASSERT_EQ(WinRegisterObjectClass("Mine", "MINE"), 1u);
  ASSERT_NE(Create("WPClock", "Clock"), 0u);
  const struct {
    const char* name;
    std::function<bool()> call;  // true when the call failed
    const char* reason;
  } cases[] = {
      {"not registered", [] { return Create("NoSuchClass", "x") == 0; },
       "the class 'NoSuchClass' is not registered"},
      {"abstract", [] { return Create("WPObject", "x") == 0; },
       "the class 'WPObject' is abstract: no object can be made of it"},
      {"twin", [] { return Create("WPClock", "Clock") == 0; },
       "an object of the class 'WPClock' titled 'Clock' is at <WP_DESKTOP> already"},
      {"empty class name", [] { return Create("", "") == 0; }, "the class name is empty"},
      {"empty title", [] { return Create("WPClock", "") == 0; }, "the title is empty"},
      {"empty location",
       [] { return WinCreateObject("WPClock", "x", nullptr, "", CO_FAILIFEXISTS) == 0; },
       "the location is empty"},
      {"elsewhere", [] { return WinCreateObject("WPClock", "x", nullptr, "<WP_NOWHERE>", 0) == 0; },
       "objects can be made only at <WP_DESKTOP>, not at '<WP_NOWHERE>'"},
      {"flags", [] { return WinCreateObject("WPClock", "x", nullptr, DESKTOP, 0x12) == 0; },
       "the flags 0x12 are not known: only CO_FAILIFEXISTS (0) is"},
      {"null", [] { return WinCreateObject(nullptr, "x", nullptr, DESKTOP, 0) == 0; },
       "a class name, title or location is missing (a null pointer)"},
      {"bad class name", [] { return WinRegisterObjectClass("9Bad", "MYDLL") == 0; },
       "'9Bad' is not a class name: a letter or _ followed by letters, digits and _"},
      {"bad DLL name", [] { return WinRegisterObjectClass("Good", "MY-DLL") == 0; },
       "'MY-DLL' is not a DLL name: 1 to 8 letters, digits or _, as in MYDLL.DLL"},
      {"registered already", [] { return WinRegisterObjectClass("Mine", "MINE") == 0; },
       "the class 'Mine' is registered already"},
      {"register null", [] { return WinRegisterObjectClass(nullptr, "MINE") == 0; },
       "a class or DLL name is missing (a null pointer)"},
      {"deregister unknown", [] { return WinDeregisterObjectClass("mine") == 0; },
       "the class 'mine' is not registered"},
      {"deregister null", [] { return WinDeregisterObjectClass(nullptr) == 0; },
       "a class name is missing (a null pointer)"},
      {"destroy unknown", [] { return WinDestroyObject(99) == 0; }, "no object has the handle 99"},
  };
  for (const auto& c : cases) {
    bool failed = false;
    std::string err = StandardError([&] { failed = c.call(); });
    EXPECT_TRUE(failed) << c.name;
    // The returned 0 is the same for a refusal and for a store that failed; only this tells them
    // apart.
    EXPECT_EQ(LastShellResult(), ShellResult::REFUSED) << c.name;
    EXPECT_EQ(err, "pmwp: :memory:: " + std::string(c.reason) + "\n") << c.name;
  }
  // Handles used up: as if all had been given.
  ASSERT_EQ(StoreChange({"UPDATE handles SET last = 4294967295"}, {}), 1);
  // The class is registered and concrete and the title has no twin, so the limit on handles is the
  // only reason left.
  std::string err = StandardError([] { EXPECT_EQ(Create("WPFolder", "Last"), 0u); });
  EXPECT_EQ(err, "pmwp: :memory:: no handle is left: all 4294967295 have been given\n");
  // Successes say nothing.
  err = StandardError([] {
    EXPECT_EQ(WinRegisterObjectClass("Other", "OTHER"), 1u);
    EXPECT_EQ(WinDeregisterObjectClass("Other"), 1u);
    // Handle 1 is the clock made at the start, the first object on this desktop.
    EXPECT_EQ(WinDestroyObject(1), 1u);
  });
  EXPECT_EQ(err, "");
  // The success replaced the REFUSED that the failed creation had left.
  EXPECT_EQ(LastShellResult(), ShellResult::DONE);
}

TEST_F(Shell, DestroyedObjectsHandleIsNeverGivenAgain) {
  HOBJECT first = Create("WPClock", "Clock");
  HOBJECT second = Create("WPFolder", "Folder");
  ASSERT_NE(second, 0u);
  EXPECT_EQ(WinDestroyObject(second), 1u);
  EXPECT_EQ(WinDestroyObject(second), 0u);
  HOBJECT third = Create("WPFolder", "Folder");  // its twin gone, it can be made again
  // The last handle given is kept apart from the objects and only grows: with 1 and 2 given and 2
  // destroyed, the next is still 3.
  EXPECT_GT(third, second);
  EXPECT_EQ(WinDestroyObject(first), 1u);
  EXPECT_EQ(WinDestroyObject(third), 1u);
  // With no object left the largest handle in the table counts as 0, so only the kept count of 3
  // makes this one 4 and not 1.
  EXPECT_GT(Create("WPFolder", "Folder"), third);  // the desktop empty meanwhile
}

}  // namespace
