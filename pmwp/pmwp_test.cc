#include "workplace/pmwp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "pmwp/store.h"

// The rules, each test on a fresh desktop in memory.
namespace {

constexpr const char* DESKTOP = "<WP_DESKTOP>";

class Shell : public testing::Test {
 protected:
  void SetUp() override {
    setenv("PMWP_PROFILE", ":memory:", 1);
    StoreClose();
  }
};

HOBJECT Create(const char* className, const char* title) {
  return WinCreateObject(className, title, nullptr, DESKTOP, CO_FAILIFEXISTS);
}

TEST_F(Shell, CreatesOnlyOfConcreteBuiltInClasses) {
  for (const char* cls : {"WPFolder", "WPDataFile", "WPProgram", "WPClock", "WPShredder",
                          "WPColorPalette", "WPFontPalette", "WPSchemePalette"}) {
    EXPECT_NE(Create(cls, "CreateObject.Concrete"), 0u) << cls;
  }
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
  EXPECT_EQ(Create("WPClock", "Fresh"), 0u);
  EXPECT_EQ(Create("WPClock", "Fr\xe9sh"), 0u);
}

TEST_F(Shell, CreateNeedsTitleDesktopAndKnownFlag) {
  EXPECT_EQ(Create("WPFolder", ""), 0u);
  EXPECT_EQ(WinCreateObject("WPFolder", "Elsewhere", nullptr, "<WP_NOWHERE>", 0), 0u);
  EXPECT_EQ(WinCreateObject("WPFolder", "Flag", nullptr, DESKTOP, 1), 0u);
  EXPECT_NE(WinCreateObject("WPFolder", "Setup", "ICONVIEW=FLOWED;", DESKTOP, 0), 0u);
  EXPECT_EQ(WinCreateObject(nullptr, nullptr, nullptr, nullptr, 0), 0u);
}

TEST_F(Shell, RegisterChecksClassNames) {
  for (const char* cls : {"RcA", "_RcB", "Rc_9z", "RcX"}) {
    EXPECT_EQ(WinRegisterObjectClass(cls, "MYDLL"), 1u) << cls;
  }
  EXPECT_EQ(WinRegisterObjectClass("RcA", "MYDLL"), 0u);  // registered already
  EXPECT_EQ(WinRegisterObjectClass("WPFolder", "PMWP"), 0u);
  for (const char* cls : {"", "9Rc", "Rc-1", "Rc 1", "Rc.1", "R\xe9"}) {
    EXPECT_EQ(WinRegisterObjectClass(cls, "MYDLL"), 0u) << cls;
  }
}

TEST_F(Shell, RegisterChecksModuleNames) {
  int n = 0;
  for (const char* dll : {"A", "ABCDEFGH", "my_dll1", "MY.DLL", "my.dll", "my.Dll", "C:\\MY.DLL",
                          "c:\\OS2\\DLL\\MY", "D:\\MyFolder\\x.DLL", "D:\\a.b\\~x!\\X"}) {
    std::string cls = "RcModuleOk" + std::to_string(n++);
    EXPECT_EQ(WinRegisterObjectClass(cls.c_str(), dll), 1u) << dll;
  }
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
  EXPECT_EQ(Create("RcCopy", "Copied"), 0u);
  EXPECT_EQ(WinDeregisterObjectClass("RcCopy"), 1u);
}

}  // namespace
