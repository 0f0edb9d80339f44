// Whom the store trusts: the rules on a step's facts, and what the system's
// files say of a user's groups, as tables. No root and no files needed.
#include "pmwp/trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "testing/profile.h"

namespace {

// Must equal the uid on the alice line of PASSWD. ReadAccounts looks accounts up by uid, so with
// another number Alice would stay unknown and have no private group.
constexpr uid_t ALICE = 1001;

// Each user here has a gid of their own, so nobody but alice has 1001 as first group. Cases append
// lines to break that one condition at a time.
const std::string PASSWD =
    "root:x:0:0:root:/root:/bin/sh\n"
    "alice:x:1001:1001::/home/alice:/bin/sh\n"
    "bob:x:1002:1002::/home/bob:/bin/sh\n";
// The empty member list of gid 1001 makes that group alice's alone, while staff lists her after
// bob, which gives her 50 as a second group.
const std::string GROUP =
    "root:x:0:\n"
    "tty:x:5:\n"
    "staff:x:50:bob,alice\n"
    "alice:x:1001:\n"
    "bob:x:1002:\n";

// Alice's account as the two texts give it; a null text cannot be read.
Account Alice(const char* passwd, const char* group, bool* whole = nullptr) {
  // A null text becomes a null FILE, which ReadAccounts takes as a file it could not read. The
  // cast is sound because mode "r" does not write to the text.
  auto open = [](const char* text) {
    return text == nullptr ? nullptr : fmemopen(const_cast<char*>(text), std::strlen(text), "r");
  };
  std::FILE* p = open(passwd);
  std::FILE* g = open(group);
  // The second account keeps uid 0, so the root line fills it during the same pass. Only alice's
  // is returned.
  std::vector<Account> accounts(2);
  accounts[0].uid = ALICE;
  bool read = ReadAccounts(p, g, accounts);
  if (whole != nullptr) *whole = read;
  // ReadAccounts leaves both files open, so they are closed here. A null one is skipped, as fclose
  // may not be given null.
  for (std::FILE* file : {p, g}) {
    if (file != nullptr) static_cast<void>(std::fclose(file));  // read only
  }
  return accounts[0];
}

TEST(Accounts, GroupIsPrivateOnlyWhereTheFilesShowIt) {
  struct Case {
    const char* name;
    std::string passwd, group;
    bool privateGroup;
  };
  // A group is private when gid 1001 has an entry, lists no name but those of uid 1001, and is no
  // other uid's first group. alice2 shares uid 1001, so her name counts as alice's; carol is uid
  // 1003, so her entry takes the privacy away. The C library reads 01001, +1001 and ' 1001' all as
  // 1001, so such a spelling hides no member. Every group entry counts, not just the first with
  // that gid.
  const Case cases[] = {
      {"her own group, unlisted", PASSWD, GROUP, true},
      {"listing her alone", PASSWD, GROUP + "alice2:x:1001:alice\n", true},
      {"listing her with a trailing blank", PASSWD, "alice:x:1001:alice \n", true},
      {"listing her second name", PASSWD + "alice2:x:1001:1001::/:/bin/sh\n",
       "alice:x:1001:alice2\n", true},
      {"listing bob", PASSWD, "alice:x:1001:bob\n", false},
      {"listing bob under gid 01001", PASSWD, GROUP + "more:x:01001:bob\n", false},
      {"listing bob under gid +1001", PASSWD, GROUP + "more:x:+1001:bob\n", false},
      {"listing bob under gid ' 1001'", PASSWD, GROUP + "more:x: 1001:bob\n", false},
      {"bob's own group", PASSWD + "carol:x:1003:1001::/:/bin/sh\n", GROUP, false},
      {"carol's, written 01001", PASSWD + "carol:x:1003:01001::/:/bin/sh\n", GROUP, false},
      {"a gid /etc/group does not know", PASSWD, "root:x:0:\n", false},
      {"entries from elsewhere", PASSWD, GROUP + "+:::\n", false},
      {"users from elsewhere", PASSWD + "+::::::\n", GROUP, false},
      {"she is not in /etc/passwd", "root:x:0:0::/:/bin/sh\n", GROUP, false},
  };
  for (const Case& c : cases) {
    Account alice = Alice(c.passwd.c_str(), c.group.c_str());
    EXPECT_EQ(alice.privateGroup, c.privateGroup) << c.name;
  }
  // Without passwd alice is never known and group is not even read. Without group she is known,
  // but the failed read alone keeps her group from counting as private.
  EXPECT_FALSE(Alice(nullptr, GROUP.c_str()).privateGroup) << "unreadable passwd";
  EXPECT_FALSE(Alice(PASSWD.c_str(), nullptr).privateGroup) << "unreadable group";
}

TEST(Accounts, FilesNotReadToTheirEndAreSaidToBe) {
  // Her groups after the stop would be missing: root must not act for her.
  std::string longLine = "big:x:70:" + std::string(3 << 20, 'a') + "\n";
  // A '+' name stops the reading at once, in passwd before group is begun. The long line is over 3
  // MiB, while the buffer doubles from 1024 bytes to at most 1 MiB, so the last ERANGE ends the
  // read as a failure.
  const std::pair<std::string, std::string> partial[] = {
      {PASSWD + "+::::::\n", GROUP},
      {PASSWD, GROUP + "+:::\n" + "late:x:60:alice\n"},
      {PASSWD, GROUP + longLine + "late:x:60:alice\n"},
  };
  for (const auto& [passwd, group] : partial) {
    // Starts out true, so that the check passes only if the call itself set it to false.
    bool whole = true;
    Alice(passwd.c_str(), group.c_str(), &whole);
    // The cut to 80 characters keeps the megabytes of the long line out of a failure message.
    EXPECT_FALSE(whole) << passwd << group.substr(0, 80);
  }
  bool whole = true;
  // The comma makes the call finish before whole is looked at, and the extra parentheses keep the
  // macro from taking the two as separate arguments.
  EXPECT_FALSE((Alice(PASSWD.c_str(), nullptr, &whole), whole));
  EXPECT_TRUE((Alice(PASSWD.c_str(), GROUP.c_str(), &whole), whole));
}

TEST(Accounts, GroupsAreHersAsTheCLibraryListsThem) {
  Account alice =
      Alice(PASSWD.c_str(),
            (GROUP + "# staff:x:51:alice\nlate:x:60: alice\nblank:x:61:alice \n").c_str());
  EXPECT_TRUE(alice.known);
  EXPECT_EQ(alice.gid, 1001u);
  // Her first gid leads, then the others in file order. The '#' line is a comment to the C
  // library, so 51 is missing. It skips the blank before a name, which gives her 60, but keeps the
  // one after it, so "alice " does not give her 61.
  EXPECT_EQ(alice.groups, (std::vector<gid_t>{1001, 50, 60}));
  // A line too long for any buffer the reader takes is a file not read.
  std::string longLine = "big:x:70:" + std::string(3 << 20, 'a') + "\n";
  // Her own entry comes before the long line and was read, yet a later failure still withdraws the
  // private group.
  EXPECT_FALSE(Alice(PASSWD.c_str(), (GROUP + longLine).c_str()).privateGroup);
  EXPECT_FALSE(Alice("", GROUP.c_str()).known);
}

// The size is passed along because an ACL holds zero bytes, at which a plain C string would end.
std::vector<AclEntry> Entries(const std::string& acl, bool expectRead = true) {
  std::vector<AclEntry> entries;
  EXPECT_EQ(ParseAcl(reinterpret_cast<const unsigned char*>(acl.data()), acl.size(), entries),
            expectRead);
  return entries;
}

TEST(Acl, OnlyEntriesThatLetOthersReadOrWriteAreKept) {
  // Each triple is tag, permissions, id. Tags 1, 0x10 and 0x20 are dropped whatever they permit.
  // Permissions are masked with 4 | 2 = 6, so the entry for 778 comes to 1 & 6 = 0 and is dropped
  // too, which leaves four.
  std::vector<AclEntry> entries = Entries(AclBytes({{1, 7, ~0U},
                                                    {2, 6, 12345},
                                                    {2, 4, 777},
                                                    {2, 1, 778},
                                                    {4, 2, ~0U},
                                                    {8, 7, 50},
                                                    {0x10, 7, ~0U},
                                                    {0x20, 5, ~0U}}));
  // An ASSERT, since the lines below index the vector and must not run on a shorter one.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].tag, ACL_USER);
  EXPECT_EQ(entries[0].id, 12345u);
  EXPECT_EQ(entries[0].perm, ACL_READ | ACL_WRITE);
  EXPECT_EQ(entries[1].id, 777u);
  EXPECT_EQ(entries[1].perm, ACL_READ);
  EXPECT_EQ(entries[2].tag, ACL_GROUP_OBJ);
  EXPECT_EQ(entries[2].perm, ACL_WRITE);
  EXPECT_EQ(entries[3].tag, ACL_GROUP);
  EXPECT_EQ(entries[3].id, 50u);
  // Four bytes are a whole header, but they read as version 1 where ParseAcl takes only 2. The
  // length is given because the literal holds zeros.
  Entries(std::string("\x01\0\0\0", 4), false);
  // Three more bytes do not make an 8-byte entry, so the size alone rules this out.
  Entries(AclBytes({}) + "abc", false);
}

TEST(Rules, EachStepByItsFacts) {
  Account alice;
  alice.uid = ALICE;
  alice.known = true;
  alice.gid = 1001;
  alice.privateGroup = true;
  Account shared = alice;
  shared.privateGroup = false;
  // By default a step is alice's own, in her own group, with one name and no ACL, so a case states
  // just what differs.
  auto facts = [](mode_t mode, uid_t uid = ALICE, gid_t gid = 1001) {
    StepFacts f;
    f.mode = mode;
    f.uid = uid;
    f.gid = gid;
    return f;
  };
  // With hasAcl set, the group bits of mode act as the mask: under 0750 an entry that grants
  // writing has no effect, under 0770 it does.
  auto acl = [&](mode_t mode, std::vector<AclEntry> entries) {
    StepFacts f = facts(mode);
    f.hasAcl = true;
    f.entries = std::move(entries);
    return f;
  };
  constexpr unsigned RW = ACL_READ | ACL_WRITE;
  // An ACL that could not be read counts against the step even though alice's group is private,
  // because it might name anyone.
  StepFacts unreadAcl = facts(S_IFDIR | 0770);
  unreadAcl.aclUnread = true;
  StepFacts twoNames = facts(S_IFREG | 0600);
  twoNames.links = 2;
  StepFacts mounted = facts(S_IFREG | 0600);
  mounted.mountRoot = true;
  const std::string others = "/d may be written by others";
  const std::string mend = " (chmod 600 makes it private)";
  const std::string readable = "/d may be read by others" + mend;
  struct Case {
    Step step;
    StepFacts facts;
    const Account* owner;
    std::string refusal;
  };
  // Order decides which refusal is given: kind and number of names come before the owner, writing
  // before reading, and the owner's own bits last. So 0666 is reported as writable though it is
  // readable too, and 0000 gets as far as the owner's bits. The sticky exemption needs both root
  // as owner and Step::FOLDER: 01777 passes there, but not as HOLDER or when alice owns it. A null
  // owner makes group write count as others'.
  const Case cases[] = {
      {Step::FOLDER, facts(S_IFDIR | 0755), &alice, ""},
      {Step::FOLDER, facts(S_IFDIR | 0755, 0, 0), nullptr, ""},
      {Step::FOLDER, facts(S_IFDIR | 0755, 12345), nullptr, "/d is owned by uid 12345"},
      {Step::FOLDER, facts(S_IFDIR | 0757), &alice, others},
      {Step::FOLDER, facts(S_IFDIR | 01777, 0, 0), nullptr, ""},
      {Step::HOLDER, facts(S_IFDIR | 01777, 0, 0), nullptr, others},
      {Step::FOLDER, facts(S_IFDIR | 01777), &alice, others},
      // Group write: only the owner's own group, shown private.
      {Step::FOLDER, facts(S_IFDIR | 0770), &alice, ""},
      {Step::HOLDER, facts(S_IFDIR | 0770), &shared, others},
      {Step::FOLDER, facts(S_IFDIR | 0770, ALICE, 5), &alice, others},
      {Step::FOLDER, facts(S_IFDIR | 0770), nullptr, others},
      // The access ACL, whose mask the group bits show.
      {Step::FOLDER, acl(S_IFDIR | 0770, {{ACL_USER, 12345, RW}}), &alice, others},
      {Step::FOLDER, acl(S_IFDIR | 0770, {{ACL_USER, ALICE, RW}}), &alice, ""},
      {Step::FOLDER, acl(S_IFDIR | 0770, {{ACL_GROUP, 1001, RW}, {ACL_GROUP_OBJ, 0, RW}}), &alice,
       ""},
      {Step::FOLDER, acl(S_IFDIR | 0770, {{ACL_GROUP, 50, RW}}), &alice, others},
      {Step::FOLDER, acl(S_IFDIR | 0770, {{ACL_GROUP_OBJ, 0, RW}}), &shared, others},
      {Step::FOLDER, acl(S_IFDIR | 0750, {{ACL_USER, 12345, RW}}), &alice, ""},
      // Reading a folder is no one's business; reading a file is.
      {Step::FOLDER, acl(S_IFDIR | 0770, {{ACL_USER, 12345, ACL_READ}}), &alice, ""},
      {Step::PROFILE, acl(S_IFREG | 0640, {{ACL_USER, 12345, ACL_READ}}), &alice, readable},
      {Step::PROFILE, acl(S_IFREG | 0600, {{ACL_USER, 12345, RW}}), &alice, ""},
      {Step::FOLDER, unreadAcl, &alice, others},
      {Step::LINK, facts(S_IFLNK | 0777, 0, 0), nullptr, ""},
      {Step::LINK, facts(S_IFLNK | 0777, 12345), nullptr, "/d is owned by uid 12345"},
      {Step::PROFILE, facts(S_IFREG | 0600), &alice, ""},
      {Step::PROFILE, facts(S_IFREG | 0660), &alice, ""},
      {Step::PROFILE, facts(S_IFREG | 0644), &alice, readable},
      {Step::PROFILE, facts(S_IFREG | 0640), &shared, readable},
      {Step::PROFILE, facts(S_IFREG | 0640, ALICE, 5), &alice, readable},
      {Step::PROFILE, facts(S_IFREG | 0620), &alice, ""},
      {Step::PROFILE, facts(S_IFREG | 0666), &alice, others + mend},
      {Step::PROFILE, facts(S_IFREG | 0646), &alice, others + mend},
      {Step::PROFILE, facts(S_IFREG | 0620), &shared, others + mend},
      {Step::PROFILE, facts(S_IFREG | 0400), &alice,
       "/d cannot be read and written by its owner (chmod 600 makes it so)"},
      {Step::PROFILE, facts(S_IFREG | 0600, 0, 0), nullptr, "/d is owned by uid 0"},
      {Step::PROFILE, facts(S_IFDIR | 0700), &alice, "Is a directory"},
      {Step::PROFILE, facts(S_IFIFO | 0600), &alice, "not a regular file"},
      {Step::PROFILE, twoNames, &alice, "/d has 2 names (hard links); a profile must have one"},
      {Step::PROFILE, mounted, &alice,
       "/d is mounted on its name (a second name); a profile must have one"},
      {Step::SIDE, facts(S_IFREG | 0600), &alice, ""},
      {Step::SIDE, facts(S_IFREG | 0666), &alice, others + mend},
      {Step::SIDE, facts(S_IFREG | 0604), &alice, readable},
      {Step::SIDE, facts(S_IFREG | 0000), &alice,
       "/d cannot be read and written by its owner (chmod 600 makes it so)"},
      {Step::SIDE, facts(S_IFREG | 0600, 12345), nullptr, "/d is owned by uid 12345"},
      {Step::SIDE, facts(S_IFSOCK | 0600), &alice, "/d is not a regular file"},
      {Step::SIDE, twoNames, &alice, "/d has 2 names (hard links)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Refusal(c.step, "/d", c.facts, ALICE, c.owner), c.refusal)
        << static_cast<int>(c.step) << " " << std::oct << c.facts.mode;
  }
  // Whether the owner's account is needed: group write, or a file's group
  // read, that no other rule decides.
  EXPECT_TRUE(NeedsAccount(Step::PROFILE, facts(S_IFREG | 0640)));
  // Others may read 0644 anyway, so it is refused whoever is in the group, and the account could
  // not change that.
  EXPECT_FALSE(NeedsAccount(Step::PROFILE, facts(S_IFREG | 0644)));
  EXPECT_FALSE(NeedsAccount(Step::SIDE, facts(S_IFREG | 0600)));
  EXPECT_TRUE(NeedsAccount(Step::FOLDER, facts(S_IFDIR | 0770)));
  EXPECT_FALSE(NeedsAccount(Step::FOLDER, facts(S_IFDIR | 0750)));
  // The others' write bit in 01777 settles this before the sticky bit is looked at.
  EXPECT_FALSE(NeedsAccount(Step::FOLDER, facts(S_IFDIR | 01777, 0, 0)));
  // 0775 leaves writing to the group but not to others, and a sticky HOLDER has no exemption, so
  // the answer rests on whether root's group is private.
  EXPECT_TRUE(NeedsAccount(Step::HOLDER, facts(S_IFDIR | 01775, 0, 0)));
  EXPECT_FALSE(NeedsAccount(Step::LINK, facts(S_IFLNK | 0777)));
}

}  // namespace
