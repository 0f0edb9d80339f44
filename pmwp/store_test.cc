// The store under the shell calls: where the profile is made, what it
// holds for other programs to read, and how a call fails when the store
// cannot carry it out.
#include "pmwp/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "testing/memory_file.h"
#include "testing/profile.h"
#include "workplace/pmwp.h"

namespace {

namespace fs = std::filesystem;

HOBJECT Create(const char* className) {
  return WinCreateObject(className, className, nullptr, "<WP_DESKTOP>", CO_FAILIFEXISTS);
}

// Runs call with standard error going to a file; returns what it wrote there.
template <typename Call>
std::string StandardError(Call call) {
  int saved = dup(STDERR_FILENO);
  int err = MemoryFile("");
  dup2(err, STDERR_FILENO);
  call();
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string written = Contents(err);
  close(err);
  return written;
}

unsigned Mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// A scratch folder of the test's own, and no profile named until a test names one.
class Store : public testing::Test {
 protected:
  void SetUp() override {
    scratch = ScratchFolder();
    unsetenv("PMWP_PROFILE");
    unsetenv("XDG_DATA_HOME");
    setenv("HOME", (scratch / "home").c_str(), 1);
    StoreClose();
  }
  void TearDown() override {
    StoreClose();
    fs::remove_all(scratch);
  }
  fs::path scratch;
};

TEST_F(Store, MakesTheDefaultProfilePrivately) {
  // HOME's share folder, or XDG_DATA_HOME's when it is absolute.
  fs::path home = scratch / "home" / ".local/share/pmwp/desktop.db";
  EXPECT_NE(Create("WPClock"), 0u);
  StoreClose();
  EXPECT_EQ(Mode(home), 0600u);
  for (fs::path folder = home.parent_path(); folder != scratch; folder = folder.parent_path()) {
    EXPECT_EQ(Mode(folder), 0700u) << folder;
  }
  setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
  EXPECT_NE(Create("WPClock"), 0u);
  StoreClose();
  EXPECT_EQ(Mode(scratch / "data/pmwp/desktop.db"), 0600u);
  setenv("XDG_DATA_HOME", "relative", 1);
  EXPECT_EQ(Create("WPClock"), 0u);  // back in HOME's, where it exists
  EXPECT_FALSE(fs::exists("relative"));
}

TEST_F(Store, WithoutProfileEveryCallFailsAndSaysSo) {
  unsetenv("HOME");
  std::string err = StandardError([] {
    EXPECT_EQ(Create("WPClock"), 0u);
    EXPECT_EQ(WinRegisterObjectClass("MyClass", "MYDLL"), 0u);
  });
  EXPECT_EQ(err,
            "pmwp: no profile: set PMWP_PROFILE or HOME\n"
            "pmwp: no profile: set PMWP_PROFILE or HOME\n");
}

TEST_F(Store, RefusalsByTheRulesAreSilent) {
  setenv("PMWP_PROFILE", (scratch / "desktop.db").c_str(), 1);
  std::string err = StandardError([] {
    EXPECT_EQ(Create("WPObject"), 0u);
    EXPECT_EQ(WinRegisterObjectClass("9Bad", "MYDLL"), 0u);
    EXPECT_EQ(WinRegisterObjectClass("WPClock", "PMWP"), 0u);
    EXPECT_EQ(WinDeregisterObjectClass("NoSuchClass"), 0u);
  });
  EXPECT_EQ(err, "");
}

TEST_F(Store, ProfileLastsAndReadsPlainly) {
  fs::path profile = scratch / "desktop.db";
  setenv("PMWP_PROFILE", profile.c_str(), 1);
  ASSERT_EQ(WinRegisterObjectClass("MyClass", "C:\\OS2\\DLL\\MYDLL.DLL"), 1u);
  ASSERT_EQ(WinDeregisterObjectClass("WPClock"), 1u);
  StoreClose();
  HOBJECT handle = Create("MyClass");
  EXPECT_NE(handle, 0u);
  EXPECT_EQ(Create("WPClock"), 0u);
  StoreClose();

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(profile.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT (SELECT application_id FROM pragma_application_id),"
                               " (SELECT user_version FROM pragma_user_version),"
                               " (SELECT journal_mode FROM pragma_journal_mode),"
                               " (SELECT count(*) FROM classes),"
                               " (SELECT module || abstract FROM classes WHERE name = 'MyClass'),"
                               " handle, class, title, location FROM objects",
                               -1, &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 0x504D5750);
  EXPECT_EQ(sqlite3_column_int(stmt, 1), 1);
  auto text = [&](int column) {
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, column)));
  };
  EXPECT_EQ(text(2), "wal");
  EXPECT_EQ(sqlite3_column_int(stmt, 3), 12);  // eleven built in, less WPClock, and MyClass
  EXPECT_EQ(text(4), "C:\\OS2\\DLL\\MYDLL.DLL0");
  EXPECT_EQ(sqlite3_column_int64(stmt, 5), handle);
  EXPECT_EQ(text(6), "MyClass");
  EXPECT_EQ(text(7), "MyClass");
  EXPECT_EQ(text(8), "<WP_DESKTOP>");
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

TEST_F(Store, HandlesRunOutAtThirtyTwoBits) {
  fs::path profile = scratch / "desktop.db";
  setenv("PMWP_PROFILE", profile.c_str(), 1);
  ASSERT_NE(Create("WPFolder"), 0u);
  StoreClose();
  // As if all but one handle had been given.
  ASSERT_EQ(Sql(profile, "INSERT INTO objects VALUES (4294967294, 'WPFolder', 'Last', 'x')"), "");
  std::string err = StandardError([] {
    EXPECT_EQ(Create("WPClock"), 4294967295u);
    EXPECT_EQ(Create("WPShredder"), 0u);
  });
  EXPECT_EQ(err, "");
}

TEST_F(Store, LockHeldPastTheTimeoutFailsTheCallOnly) {
  fs::path profile = scratch / "desktop.db";
  setenv("PMWP_PROFILE", profile.c_str(), 1);
  ASSERT_NE(Create("WPFolder"), 0u);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(profile.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto start = std::chrono::steady_clock::now();
  std::string err = StandardError([] { EXPECT_EQ(Create("WPClock"), 0u); });
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(err, "pmwp: " + profile.string() + ": database is locked\n");
  EXPECT_GE(waited, std::chrono::seconds(4));
  EXPECT_LT(waited, std::chrono::seconds(30));
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  // Nothing was made; the next call opens the profile again and succeeds.
  EXPECT_NE(Create("WPClock"), 0u);
}

TEST_F(Store, PathIsMeasuredAsSqliteWillResolveIt) {
  // A short relative name in a deep working folder, and a short name through
  // a link to a deep folder, are long once resolved.
  fs::path deep = scratch;
  for (int i = 0; i < 5; ++i)
    deep /= std::string(100, 'd');
  fs::create_directories(deep);
  fs::create_directory_symlink(deep, scratch / "link");
  fs::path here = fs::current_path();
  fs::current_path(deep);
  for (const std::string& path : {std::string("x.db"), (scratch / "link/x.db").string()}) {
    setenv("PMWP_PROFILE", path.c_str(), 1);
    std::string err = StandardError([] { EXPECT_EQ(Create("WPClock"), 0u); });
    EXPECT_TRUE(err.starts_with("pmwp: " + path + ": path too long: ")) << err;
    EXPECT_FALSE(fs::exists(deep / "x.db"));
  }
  fs::current_path(here);
}

}  // namespace
