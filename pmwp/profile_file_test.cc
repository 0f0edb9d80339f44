// The judging of a file from what was read of it, without files, and the
// reading of what only the store checks.
#include "pmwp/profile_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/profile.h"

namespace {

// The other facts keep their defaults (UTF-8, no difference, no journal), so a case built on this
// departs from a good profile only in what it sets itself.
ProfileFacts Marked(int layout = PROFILE_LAYOUT) {
  ProfileFacts facts;
  facts.id = PROFILE_ID;
  facts.layout = layout;
  return facts;
}

TEST(Judge, EveryKindOfFile) {
  ProfileFacts empty;
  empty.empty = true;
  ProfileFacts emptyUtf16 = empty;
  // An empty file counts as new only in UTF-8; this one falls through to the check of the marks
  // and fails there, its id being 0.
  emptyUtf16.encoding = "UTF-16le";
  ProfileFacts foreign;
  foreign.id = 7;
  ProfileFacts unmarked;  // tables, but no marks
  ProfileFacts hotOnEmpty;
  // Judged before the marks are looked at, so an id and layout of 0 do not matter here.
  hotOnEmpty.hot = hotOnEmpty.hotOnEmpty = true;
  ProfileFacts hotProfile = Marked();
  hotProfile.hot = true;
  ProfileFacts hotForeign = foreign;
  hotForeign.hot = true;
  // Layout 3 is one past PROFILE_LAYOUT. That check comes before those of the journal, so the
  // verdict is NEWER and not FOREIGN_HOT.
  ProfileFacts hotNewer = Marked(3);
  hotNewer.hot = true;
  ProfileFacts trigger = Marked();
  trigger.difference = "trigger t";
  ProfileFacts utf16 = Marked();
  // With good marks a wrong encoding means CHANGED, where the unmarked emptyUtf16 gets FOREIGN.
  utf16.encoding = "UTF-16be";
  // Layout 0 is below OLDEST_LAYOUT, so the right id alone does not make it a profile.
  ProfileFacts oldLayout = Marked(0);

  const struct {
    const char* name;
    ProfileFacts facts;
    Verdict verdict;
    std::string reason;
  } cases[] = {
      {"empty", empty, Verdict::NEW, ""},
      {"the store's", Marked(), Verdict::PROFILE, ""},
      {"layout 1, to be upgraded", Marked(1), Verdict::PROFILE, ""},
      {"newer", Marked(3), Verdict::NEWER, "profile of layout 3, newer than 2"},
      {"marked, no layout", oldLayout, Verdict::FOREIGN, "not a pmwp profile"},
      {"another program's", foreign, Verdict::FOREIGN, "not a pmwp profile"},
      {"unmarked tables", unmarked, Verdict::FOREIGN, "not a pmwp profile"},
      {"empty in UTF-16", emptyUtf16, Verdict::FOREIGN, "not a pmwp profile"},
      {"hot on an empty file", hotOnEmpty, Verdict::NEW, ""},
      {"the store's, hot", hotProfile, Verdict::PROFILE, ""},
      {"newer, hot", hotNewer, Verdict::NEWER, "profile of layout 3, newer than 2"},
      {"another program's, hot", hotForeign, Verdict::FOREIGN_HOT,
       "not a pmwp profile (its hot journal is left for its owner)"},
      {"a trigger added", trigger, Verdict::CHANGED, "schema changed by hand: trigger t"},
      {"UTF-16", utf16, Verdict::CHANGED, "schema changed by hand: text encoding UTF-16be"},
  };
  for (const auto& c : cases) {
    // Fresh for each case: JudgeFile leaves reason alone when it accepts a file, and a text kept
    // from the case before would fail the comparison with "".
    std::string reason;
    EXPECT_EQ(JudgeFile(c.facts, reason), c.verdict) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
  }
}

TEST(ReadFacts, RootPageOutsideTheFileIsADifference) {
  // SQLite refuses such a schema row itself, unless a build of it leaves
  // out its extra checks, as this test does: the store's own check must
  // still see it.
  std::filesystem::path folder = ScratchFolder();
  std::filesystem::path path = folder / "outside.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(LayOut(db), SQLITE_OK);
  sqlite3_close(db);
  std::string pages = Sql(path, "PRAGMA page_count");
  // Drops the character that ends the row, so that the bare number can close the message expected
  // below.
  pages.pop_back();
  // Only the root page changes. Type, name, table and SQL still match the expected row, so
  // FirstDifference gets past its first two loops to the check of the roots.
  ASSERT_EQ(Sql(path,
                "PRAGMA writable_schema = ON;"
                " UPDATE sqlite_schema SET rootpage = 4000 WHERE name = 'objects'"),
            "");
  // This switch holds for the whole process, not for one connection, so it is set back once the
  // facts are read. It must be off before ReadFacts makes SQLite parse the schema.
  sqlite3_test_control(SQLITE_TESTCTRL_EXTRA_SCHEMA_CHECKS, 0);
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  ProfileFacts facts;
  // A difference is a fact found, not a failure to read, so the code is still SQLITE_OK.
  EXPECT_EQ(ReadFacts(db, facts), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
  sqlite3_test_control(SQLITE_TESTCTRL_EXTRA_SCHEMA_CHECKS, 1);
  EXPECT_EQ(facts.difference,
            "table objects has page 4000 as its root, outside the file's " + pages);
  std::filesystem::remove_all(folder);
}

}  // namespace
