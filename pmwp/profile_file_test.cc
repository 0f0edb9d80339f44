// The judging of a file from what was read of it, without files.
#include "pmwp/profile_file.h"

#include <gtest/gtest.h>

#include <string>

namespace {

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
  emptyUtf16.encoding = "UTF-16le";
  ProfileFacts foreign;
  foreign.id = 7;
  ProfileFacts unmarked;  // tables, but no marks
  ProfileFacts hotOnEmpty;
  hotOnEmpty.hot = hotOnEmpty.hotOnEmpty = true;
  ProfileFacts hotProfile = Marked();
  hotProfile.hot = true;
  ProfileFacts hotForeign = foreign;
  hotForeign.hot = true;
  ProfileFacts hotNewer = Marked(3);
  hotNewer.hot = true;
  ProfileFacts trigger = Marked();
  trigger.difference = "trigger t";
  ProfileFacts utf16 = Marked();
  utf16.encoding = "UTF-16be";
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
    std::string reason;
    EXPECT_EQ(Judge(c.facts, reason), c.verdict) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
  }
}

}  // namespace
