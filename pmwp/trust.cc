#include "pmwp/trust.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Lines longer than this are not read: the file then counts as unreadable.
constexpr std::size_t LONGEST_LINE = std::size_t{1} << 20;

// Calls use with every entry of file, as next (fgetpwent_r or fgetgrent_r)
// reads it: the C library's own reading of each line. False when the file
// could not be read to its end, or use found an entry it cannot judge.
template <typename Entry, typename Next, typename Use>
bool EachEntry(std::FILE* file, Next next, Use use) {
  if (file == nullptr) return false;
  std::vector<char> buffer(1024);
  for (;;) {
    Entry entry{};
    Entry* got = nullptr;
    int rc = next(file, &entry, buffer.data(), buffer.size(), &got);
    if (rc == ERANGE && buffer.size() < LONGEST_LINE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (got == nullptr) return rc == ENOENT && std::ferror(file) == 0;
    if (!use(entry)) return false;
  }
}

// A name of '+' or '-' brings in entries from elsewhere (NIS), which these
// files cannot show.
bool FromElsewhere(const char* name) {
  return name[0] == '+' || name[0] == '-';
}

std::uint32_t LittleEndian(const unsigned char* bytes, int size) {
  std::uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i)
    value = (value << 8U) | std::uint32_t{bytes[i]};
  return value;
}

bool PrivateTo(gid_t gid, const Account* owner) {
  return owner != nullptr && owner->known && owner->privateGroup && owner->gid == gid;
}

// What a rule asks of someone else: to write, or to read.
struct Access {
  mode_t group, others;  // the mode's bits
  unsigned perm;         // an ACL entry's
  const char* verb;
};
constexpr Access WRITE = {S_IWGRP, S_IWOTH, ACL_WRITE, "written"};
constexpr Access READ = {S_IRGRP, S_IROTH, ACL_READ, "read"};

// Whether anyone but the owner may have access to what facts describe:
// others by the mode, or a user or group that is not the owner's alone by
// the group bits or the access ACL. A root-owned sticky folder on the way,
// in which no one can move or replace what is another's, is allowed.
bool OthersMay(const Access& access, Step step, const StepFacts& facts, const Account* owner) {
  if (step == Step::FOLDER && facts.uid == 0 && (facts.mode & S_ISVTX) != 0) return false;
  if ((facts.mode & access.others) != 0) return true;
  // With an ACL, the group bits are its mask: without the access there, no
  // named entry and not the owning group has it.
  if ((facts.mode & access.group) == 0) return false;
  if (facts.aclUnread) return true;
  if (!facts.hasAcl) return !PrivateTo(facts.gid, owner);
  return std::any_of(facts.entries.begin(), facts.entries.end(), [&](const AclEntry& entry) {
    if ((entry.perm & access.perm) == 0) return false;
    switch (entry.tag) {
      case ACL_USER:
        return entry.id != facts.uid;
      case ACL_GROUP_OBJ:
        return !PrivateTo(facts.gid, owner);
      default:
        return !PrivateTo(entry.id, owner);
    }
  });
}

bool IsFile(Step step) {
  return step == Step::PROFILE || step == Step::SIDE;
}

}  // namespace

bool ReadAccounts(std::FILE* passwd, std::FILE* group, std::vector<Account>& accounts) {
  // Each account's names: its groups list the first, any may be a member
  // of its own group.
  std::vector<std::vector<std::string>> names(accounts.size());
  // The group of every entry, with its uid, for whose group is whose.
  std::vector<std::pair<gid_t, uid_t>> groupOf;
  std::vector<bool> shared(accounts.size(), false);
  std::vector<bool> listed(accounts.size(), false);
  bool read = EachEntry<struct passwd>(passwd, fgetpwent_r, [&](const struct passwd& entry) {
    if (FromElsewhere(entry.pw_name)) return false;
    for (std::size_t i = 0; i < accounts.size(); ++i) {
      if (entry.pw_uid != accounts[i].uid) continue;
      if (!accounts[i].known) accounts[i].gid = entry.pw_gid;
      accounts[i].known = true;
      names[i].emplace_back(entry.pw_name);
    }
    groupOf.emplace_back(entry.pw_gid, entry.pw_uid);
    return true;
  });
  for (Account& account : accounts) {
    account.groups.clear();
    if (account.known) account.groups.push_back(account.gid);
  }
  read = read && EachEntry<struct group>(group, fgetgrent_r, [&](const struct group& entry) {
           if (FromElsewhere(entry.gr_name)) return false;
           for (std::size_t i = 0; i < accounts.size(); ++i) {
             Account& account = accounts[i];
             if (!account.known) continue;
             bool own = entry.gr_gid == account.gid;
             listed[i] = listed[i] || own;
             bool member = false;
             for (char** m = entry.gr_mem; m != nullptr && *m != nullptr; ++m) {
               // Her groups are those the C library gives her. It keeps blanks
               // after a name, which no user's name ends in, so "alice " gives
               // nobody the group, and was meant for alice.
               member = member || *m == names[i][0];
               std::string name = *m;
               name.erase(name.find_last_not_of(" \t\r\v\f") + 1);
               if (own && std::find(names[i].begin(), names[i].end(), name) == names[i].end()) {
                 shared[i] = true;
               }
             }
             if (member && std::find(account.groups.begin(), account.groups.end(), entry.gr_gid) ==
                               account.groups.end()) {
               account.groups.push_back(entry.gr_gid);
             }
           }
           return true;
         });
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    Account& account = accounts[i];
    bool othersHaveIt = std::any_of(groupOf.begin(), groupOf.end(), [&](const auto& entry) {
      return entry.first == account.gid && entry.second != account.uid;
    });
    account.privateGroup = read && account.known && listed[i] && !shared[i] && !othersHaveIt;
  }
  return read;
}

bool ParseAcl(const unsigned char* bytes, std::size_t size, std::vector<AclEntry>& entries) {
  constexpr std::uint32_t VERSION = 2;
  if (size < 4 || (size - 4) % 8 != 0 || LittleEndian(bytes, 4) != VERSION) return false;
  entries.clear();
  for (std::size_t at = 4; at < size; at += 8) {
    std::uint32_t tag = LittleEndian(bytes + at, 2);
    std::uint32_t perm = LittleEndian(bytes + at + 2, 2) & (ACL_READ | ACL_WRITE);
    if (perm != 0 && (tag == ACL_USER || tag == ACL_GROUP_OBJ || tag == ACL_GROUP)) {
      entries.push_back({tag, LittleEndian(bytes + at + 4, 4), perm});
    }
  }
  return true;
}

bool NeedsAccount(Step step, const StepFacts& facts) {
  auto groupAlone = [&facts](const Access& access) {
    return (facts.mode & (access.group | access.others)) == access.group;
  };
  if (step == Step::LINK || (facts.mode & S_IWOTH) != 0) return false;
  if (IsFile(step)) return (facts.mode & S_IROTH) == 0 && (groupAlone(WRITE) || groupAlone(READ));
  return groupAlone(WRITE) &&
         !(step == Step::FOLDER && facts.uid == 0 && (facts.mode & S_ISVTX) != 0);
}

std::string Refusal(Step step, const std::string& what, const StepFacts& facts, uid_t user,
                    const Account* owner) {
  std::string owned = what + " is owned by uid " + std::to_string(facts.uid);
  switch (step) {
    case Step::LINK:
      return facts.uid == user || facts.uid == 0 ? "" : owned;
    case Step::PROFILE:
      if (S_ISDIR(facts.mode)) return std::strerror(EISDIR);
      if (!S_ISREG(facts.mode)) return "not a regular file";
      if (facts.links > 1) {
        return what + " has " + std::to_string(facts.links) +
               " names (hard links); a profile must have one";
      }
      if (facts.mountRoot) {
        return what + " is mounted on its name (a second name); a profile must have one";
      }
      break;
    case Step::SIDE:
      if (!S_ISREG(facts.mode)) return what + " is not a regular file";
      // A second name would share the log with another file.
      if (facts.links > 1)
        return what + " has " + std::to_string(facts.links) + " names (hard links)";
      break;
    case Step::FOLDER:
    case Step::HOLDER:
      if (facts.uid != user && facts.uid != 0) return owned;
      break;
  }
  if (!IsFile(step)) {
    return OthersMay(WRITE, step, facts, owner) ? what + " may be written by others" : "";
  }
  // The desktop is its user's alone, as a private key is: no one else may
  // read it, nor hold a lock on it, which takes no more than reading.
  if (facts.uid != user) return owned;
  for (const Access& access : {WRITE, READ}) {
    if (OthersMay(access, step, facts, owner)) {
      return what + " may be " + access.verb + " by others (chmod 600 makes it private)";
    }
  }
  if ((facts.mode & (S_IRUSR | S_IWUSR)) != (S_IRUSR | S_IWUSR)) {
    return what + " cannot be read and written by its owner (chmod 600 makes it so)";
  }
  return "";
}
