// The store end to end on profiles it must refuse or finds damaged: files
// that are no profile, newer layouts, schemas changed by hand, second
// names, journals and logs of other programs or of its own, pages cut or
// overwritten. Each refusal leaves every file as it was.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <utility>

#include "pmwp/store.h"
#include "testing/caller.h"
#include "testing/process.h"
#include "testing/profile.h"
#include "workplace/pmwp.h"

namespace {

TEST_F(Profile, AnythingButAProfileIsLeftAsItWas) {
  std::string noise(8192, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i)
    noise[i] = static_cast<char>(i * 151 % 251);
  const Refusal cases[] = {
      {"noise.db", [&](auto& path) { std::ofstream(path, std::ios::binary) << noise; },
       "file is not a database"},
      {"other.db",
       [](auto& path) { Sql(path, "CREATE TABLE notes (text); INSERT INTO notes VALUES ('x')"); },
       "not a pmwp profile"},
      {"newer.db",
       [](auto& path) {
         Sql(path,
             "PRAGMA application_id = 1347245904; PRAGMA user_version = 3;"
             " CREATE TABLE classes (name); CREATE TABLE objects (handle)");
       },
       "profile of layout 3, newer than 2"},
      {"folder.db", [](auto& path) { std::filesystem::create_directory(path); }, "Is a directory"},
      {"file/desktop.db", [](auto& path) { std::ofstream(path.parent_path()) << "a file"; },
       "Not a directory"},
      {"linked-log.db",
       [](auto& path) {
         ASSERT_EQ(Pmwp(path, {"create", "WPFolder"}).status, 0);
         std::ofstream(path.parent_path() / "notes.txt") << "kept as it is";
         std::filesystem::create_hard_link(path.parent_path() / "notes.txt",
                                           path.string() + "-wal");
       },
       (scratch / "linked-log.db").string() + "-wal has 2 names (hard links)"},
  };
  for (const Refusal& c : cases)
    ExpectRefused(scratch, c);
}

TEST_F(Profile, RefusingAFileLeavesNoTrace) {
  // Another program's log not yet checkpointed, its journal not yet rolled
  // back, a file of two names, and names that are no regular file, too long
  // or that would break the line: refused before anything is written.
  // Folders deep enough that a name of 20 to 120 bytes in them is the
  // longest path SQLite takes (counted once resolved), or one byte more.
  std::size_t most = 512 - std::strlen("-journal");
  std::string deep = scratch;
  std::size_t resolved = std::filesystem::canonical(scratch).string().size();
  for (; resolved + 101 + 1 + 20 <= most; resolved += 101)
    deep += "/" + std::string(100, 'd');
  std::filesystem::create_directories(deep);
  std::string longName = std::string(most - resolved - 1, 'x');
  const Refusal cases[] = {
      {"wal.db",
       [](auto& path) {
         ASSERT_TRUE(SqlAndDie(path,
                               "PRAGMA journal_mode = WAL; CREATE TABLE notes (text);"
                               " INSERT INTO notes VALUES ('x')"));
       },
       "not a pmwp profile"},
      {"newer-wal.db",
       [](auto& path) {
         ASSERT_TRUE(SqlAndDie(path,
                               "PRAGMA journal_mode = WAL; PRAGMA application_id = 1347245904;"
                               " PRAGMA user_version = 3; CREATE TABLE classes (name)"));
       },
       "profile of layout 3, newer than 2"},
      {"hot.db",
       [](auto& path) {
         Sql(path, "CREATE TABLE notes (text)");
         ASSERT_TRUE(SqlAndDie(path, DIES_MID_TRANSACTION));
         ASSERT_TRUE(std::filesystem::exists(path.string() + "-journal"));
       },
       "not a pmwp profile (its hot journal is left for its owner)"},
      {"newer-hot.db",
       [](auto& path) {
         Sql(path,
             "PRAGMA application_id = 1347245904; PRAGMA user_version = 3;"
             " CREATE TABLE classes (name)");
         ASSERT_TRUE(SqlAndDie(path, DIES_MID_TRANSACTION));
         ASSERT_TRUE(std::filesystem::exists(path.string() + "-journal"));
       },
       "profile of layout 3, newer than 2"},
      {"linked.db",
       [this](auto& path) {
         ASSERT_EQ(Pmwp(profile, {"create", "WPClock"}).status, 0);
         ASSERT_EQ(link(profile.c_str(), path.c_str()), 0);
       },
       "the file has 2 names (hard links); a profile must have one"},
      {"fifo.db", [](auto& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
       "not a regular file"},
      {"socket.db",
       [](auto& path) {
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(path.string().size(), sizeof address.sun_path);
         path.string().copy(address.sun_path, sizeof address.sun_path - 1);
         int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         close(fd);
       },
       "not a regular file"},
      {deep.substr(scratch.string().size() + 1) + "/" + longName + "y", [](auto&) {},
       "path too long: " + std::to_string(most + 1) + " bytes once made absolute, at most " +
           std::to_string(most)},
      // SQLite would follow the link, dangling as it is, to that name.
      {"dangling.db",
       [&](auto& path) { std::filesystem::create_symlink(deep + "/" + longName + "y", path); },
       "path too long: " + std::to_string(most + 1) + " bytes once made absolute, at most " +
           std::to_string(most)},
  };
  for (const Refusal& c : cases)
    ExpectRefused(scratch, c);
  // Names shown escaped: a line feed would break the line, an escape
  // sequence reach the terminal, a tab pass for blanks, and a "\" before an
  // "n" read back as a line feed.
  const std::pair<const char*, const char*> escaped[] = {
      {"no\ndir\x1b[31m/x.db", "no\\ndir\\x1b[31m/x.db"},
      {"tab\tdir/x.db", "tab\\tdir/x.db"},
      {"back\\ndir/x.db", "back\\\\ndir/x.db"},
  };
  for (auto [name, shown] : escaped) {
    ExpectRefused(scratch, {name, [](auto&) {}, "No such file or directory"},
                  scratch.string() + "/" + shown);
  }
  // A device, where one can be made; where none can, the run says so.
  if (mknod((scratch / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) {
    ExpectRefused(scratch, {"null", [](auto&) {}, "not a regular file"});
  } else {
    std::string why = "device case not tried: mknod: " + std::string(std::strerror(errno));
    RecordProperty("skipped", why);
    std::cout << "[   NOTE   ] " << why << std::endl;
  }
  // One byte shorter fits.
  std::string fits = deep + "/" + longName;
  Outcome got = Pmwp(fits, {"create", "WPClock"});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.errors, "");
}

TEST_F(Profile, InterruptedTransactionOfItsOwnIsRolledBack) {
  // A transaction that died on a profile put in rollback mode by hand, and
  // one that died on a file that was empty when it began, as a new profile
  // is while it is being made: both are the store's to recover, and the
  // next call goes on.
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"a profile",
       [this] {
         ASSERT_EQ(Pmwp(profile, {"register", "Kept", "MYDLL"}).status, 0);
         ASSERT_EQ(Sql(profile, "PRAGMA journal_mode = DELETE"), "delete\n");
       }},
      {"an empty file", [this] { std::ofstream{profile}; }},
  };
  for (const auto& [name, make] : cases) {
    make();
    ASSERT_TRUE(SqlAndDie(profile, DIES_MID_TRANSACTION));
    ASSERT_TRUE(std::filesystem::exists(profile + "-journal")) << name;
    Outcome got = Pmwp(profile, {"create", "WPClock"});
    EXPECT_EQ(got.status, 0) << name;
    EXPECT_EQ(got.errors, "") << name;
    EXPECT_EQ(Sql(profile, "SELECT count(*) FROM sqlite_schema WHERE name = 'filler'"), "0\n");
    EXPECT_EQ(Sql(profile, "PRAGMA integrity_check"), "ok\n");
    std::filesystem::remove(profile);
  }
}

TEST_F(Profile, JournalThatIsNoJournalIsDiscardedAsSqliteDoes) {
  // A -journal without a journal's header, beside a profile and beside
  // another program's database in rollback mode: SQLite rolls back nothing
  // from it. The profile's calls succeed at once; the database stays.
  ASSERT_EQ(Pmwp(profile, {"create", "WPFolder"}).status, 0);
  std::ofstream(profile + "-journal") << "not a journal";
  Outcome got = Pmwp(profile, {"register", "Mine", "MYDLL"});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.errors, "");
  EXPECT_EQ(Pmwp(profile, {"create", "Mine"}).status, 0);
  ExpectRefused(scratch, {"other.db",
                          [](auto& path) {
                            Sql(path, "CREATE TABLE notes (text)");
                            std::ofstream(path.string() + "-journal") << "not a journal";
                          },
                          "not a pmwp profile (its hot journal is left for its owner)"});
}

TEST_F(Profile, DamagedProfilesFailTheirCallsAndAreNotRewritten) {
  // A profile of many pages: a thousand classes.
  setenv("PMWP_PROFILE", profile.c_str(), 1);
  for (int i = 0; i < 1000; ++i) {
    std::string name = "ManyClassesToFillPages" + std::to_string(i);
    ASSERT_EQ(WinRegisterObjectClass(name.c_str(), "MYDLL"), 1u);
  }
  StoreClose();
  auto size = static_cast<std::size_t>(std::filesystem::file_size(profile));
  ASSERT_GT(size, 8 * 4096u);
  std::string noise(4096, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i)
    noise[i] = static_cast<char>(i * 151 % 251);

  // Cut short at these lengths, or a page overwritten at these offsets.
  const std::size_t cuts[] = {100, 4096, 3 * 4096 + 1000, size / 2, size - 4096};
  const std::size_t pages[] = {100, 4096, size / 2 / 4096 * 4096, size - 4096};
  int damaged = 0;
  for (std::size_t cut : cuts) {
    std::filesystem::path path = scratch / ("cut" + std::to_string(cut));
    std::filesystem::copy_file(profile, path);
    std::filesystem::resize_file(path, cut);
    damaged += RunOnDamaged(path) > 0;
  }
  for (std::size_t offset : pages) {
    std::filesystem::path path = scratch / ("page" + std::to_string(offset));
    std::filesystem::copy_file(profile, path);
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(noise.data(), static_cast<std::streamsize>(4096 - offset % 4096));
    file.close();
    damaged += RunOnDamaged(path) > 0;
  }
  // Most of these SQLite finds damaged; none may pass for sound where it is not.
  EXPECT_GE(damaged, 5);
}

TEST_F(Profile, UnprintableInPathAndReasonIsEscaped) {
  // A folder, and a table added by hand (which the reason names), whose name
  // holds C1 controls as bytes and as UTF-8, bidirectional controls, bytes
  // that are not UTF-8 (lone, overlong, a surrogate, past U+10FFFF, cut
  // short) and text that stays as it is.
  const std::string raw =
      "\x9b"
      "1\xc2\x9b"
      "2\u202e"
      "3\u2067"
      "4\xff"
      "5\xc0\xaf"
      "6\xed\xa0\x80"
      "7\xf4\x90\x80\x80"
      "8\xe6\x97"
      "9\u00e9\u65e5\u672c";
  const std::string shown =
      "\\x9b1\\xc2\\x9b2\\xe2\\x80\\xae3\\xe2\\x81\\xa74\\xff5\\xc0\\xaf6\\xed\\xa0\\x807"
      "\\xf4\\x90\\x80\\x808\\xe6\\x979\u00e9\u65e5\u672c";
  std::filesystem::create_directory(scratch / raw);
  std::string path = scratch / raw / "desktop.db";
  ASSERT_EQ(Pmwp(path, {"create", "WPFolder"}).status, 0);
  ASSERT_EQ(Sql(path, ("CREATE TABLE \"" + raw + "\" (x)").c_str()), "");
  Outcome got = Pmwp(path, {"create", "WPClock"});
  EXPECT_EQ(got.errors, "pmwp: " + scratch.string() + "/" + shown +
                            "/desktop.db: schema changed by hand: table " + shown + "\n");
  EXPECT_EQ(got.status, 3);
}

TEST_F(Profile, BindMountedFileIsASecondNameAndAFolderIsNot) {
  // In a mount namespace of the tool's own: a profile's file bound onto
  // another name is refused untouched; its folder bound elsewhere works,
  // since both names then share one log.
  std::filesystem::path a = scratch / "a", b = scratch / "b", c = scratch / "c";
  for (const auto& folder : {a, b, c})
    std::filesystem::create_directory(folder);
  ASSERT_EQ(Pmwp(a / "p.db", {"create", "WPFolder"}).status, 0);
  std::ofstream(b / "q.db").close();
  auto bound = [](const std::filesystem::path& from, const std::filesystem::path& to) {
    return [=] {
      setenv("PMWP_PROFILE", (to.filename() == "q.db" ? to : to / "p.db").c_str(), 1);
      return unshare(CLONE_NEWNS) == 0 &&
             mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
             mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
    };
  };
  std::string bytes = Bytes(a / "p.db");
  Outcome got = RunProgram(PMWP_BINARY, {"create", "WPClock"}, "", bound(a / "p.db", b / "q.db"));
  if (got.status == 99) GTEST_SKIP() << "cannot bind-mount in a mount namespace here";
  EXPECT_EQ(got.status, 3);
  EXPECT_EQ(got.errors, "pmwp: " + (b / "q.db").string() +
                            ": the file is mounted on its name (a second name); a profile must "
                            "have one\n");
  EXPECT_EQ(Bytes(a / "p.db"), bytes);
  got = RunProgram(PMWP_BINARY, {"create", "WPClock"}, "", bound(a, c));
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.errors, "");
  EXPECT_EQ(Sql(a / "p.db", "SELECT class FROM objects ORDER BY handle"), "WPFolder\nWPClock\n");
}

// A profile whose schema was changed: by a trigger that undoes each call,
// one that never ends, a view, an index, a table without its constraints,
// and the same tables in UTF-16.
TEST_F(Profile, SchemaChangedByHandIsRefusedUntouched) {
  auto changed = [](const char* sql) {
    return [sql](const std::filesystem::path& path) {
      ASSERT_EQ(Pmwp(path, {"create", "WPFolder"}).status, 0);
      ASSERT_EQ(Sql(path, sql), "") << sql;
    };
  };
  const Refusal cases[] = {
      {"undoing.db",
       changed("CREATE TRIGGER undo AFTER INSERT ON objects"
               " BEGIN DELETE FROM objects WHERE handle = new.handle; END"),
       "schema changed by hand: trigger undo"},
      {"endless.db",
       changed("CREATE TRIGGER endless BEFORE INSERT ON classes BEGIN SELECT count(*) FROM"
               " (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT i FROM n);"
               " END"),
       "schema changed by hand: trigger endless"},
      {"view.db", changed("CREATE VIEW titles AS SELECT title FROM objects"),
       "schema changed by hand: view titles"},
      {"index.db", changed("CREATE INDEX by_title ON objects (title)"),
       "schema changed by hand: index by_title"},
      {"loose.db",
       changed("DROP TABLE objects; CREATE TABLE objects (handle INTEGER PRIMARY KEY,"
               " class TEXT NOT NULL, title TEXT NOT NULL, location TEXT NOT NULL)"),
       "schema changed by hand: table objects"},
      // Written straight into sqlite_schema, each row's text kept.
      {"shared-root.db",
       changed("PRAGMA writable_schema = ON; UPDATE sqlite_schema SET rootpage = 2"
               " WHERE name = 'sqlite_autoindex_objects_1'"),
       "schema changed by hand: index sqlite_autoindex_objects_1 has page 2 as its root,"
       " as table classes does"},
      {"twice.db",
       changed("PRAGMA writable_schema = ON; INSERT INTO sqlite_schema"
               " SELECT type, name, tbl_name, rootpage, sql FROM sqlite_schema"
               " WHERE name = 'sqlite_autoindex_objects_1'"),
       "schema changed by hand: index sqlite_autoindex_objects_1 listed twice"},
      {"utf16.db",
       [this](const std::filesystem::path& path) {
         ASSERT_EQ(Pmwp(profile, {"create", "WPFolder"}).status, 0);
         std::string tables = Sql(profile,
                                  "SELECT group_concat(sql, ';') FROM sqlite_schema"
                                  " WHERE sql IS NOT NULL");
         std::string make = "PRAGMA encoding = 'UTF-16le'; PRAGMA journal_mode = WAL;" + tables +
                            "; PRAGMA application_id = 1347245904; PRAGMA user_version = 2";
         ASSERT_EQ(Sql(path, make.c_str()), "wal\n");
       },
       "schema changed by hand: text encoding UTF-16le"},
  };
  for (const Refusal& c : cases)
    ExpectRefused(scratch, c);
}

}  // namespace
