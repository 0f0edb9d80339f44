// Runs fuzzed sequences of the three shell calls against the stand-in and
// against a plain model of its rules, which must agree on every result;
// a handle may never be given twice. Class and DLL names are drawn from the
// fuzzed bytes, as long as the tool's buffers take, DLL names through every
// part of their form (drive, folders, name, extension), so that the naming
// rules are fuzzed too. Each sequence runs on a desktop in memory, then on a
// profile file that is closed and opened again between calls, which must
// change nothing.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pmwp/store.h"
#include "testing/profile.h"
#include "workplace/commands.h"
#include "workplace/pmwp.h"

namespace {

struct Call {
  int function;  // 0 create, 1 register, 2 deregister
  std::string className, title, location, moduleName;
  std::uint32_t flags;
};

// The naming rules, read plainly off their description.
bool IsLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsNameChar(char c) {
  return IsLetter(c) || (c >= '0' && c <= '9') || c == '_';
}

// A letter or "_", then letters, digits and "_".
bool ValidClass(std::string_view name) {
  return !name.empty() && (IsLetter(name[0]) || name[0] == '_') &&
         std::all_of(name.begin(), name.end(), IsNameChar);
}

// 1 to 8 letters, digits or "_", then ".DLL" in any letter case, or not.
bool ValidBase(std::string_view name) {
  auto plain = [](std::string_view n) {
    return !n.empty() && n.size() <= 8 && std::all_of(n.begin(), n.end(), IsNameChar);
  };
  if (plain(name)) return true;
  if (name.size() < 4) return false;
  std::string_view ext = name.substr(name.size() - 4);
  bool dll = ext[0] == '.' && (ext[1] == 'D' || ext[1] == 'd') &&
             (ext[2] == 'L' || ext[2] == 'l') && (ext[3] == 'L' || ext[3] == 'l');
  return dll && plain(name.substr(0, name.size() - 4));
}

// One or more printable ASCII characters other than space and \ / : * ? " < > |.
bool ValidFolder(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte > ' ' && byte < 0x7f &&
           std::string_view(R"(\/:*?"<>|)").find(c) == std::string_view::npos;
  });
}

// A name as above; or a drive letter and ":", then "\" after it and after
// each folder, then the name.
bool ValidModule(std::string_view name) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    std::size_t cut = name.find('\\', at);
    parts.push_back(name.substr(at, cut == std::string_view::npos ? cut : cut - at));
    if (cut == std::string_view::npos) break;
    at = cut + 1;
  }
  if (parts.size() == 1) return ValidBase(parts[0]);
  if (parts[0].size() != 2 || !IsLetter(parts[0][0]) || parts[0][1] != ':') return false;
  return std::all_of(parts.begin() + 1, parts.end() - 1, ValidFolder) && ValidBase(parts.back());
}

// The rules, over maps and sets.
struct Model {
  std::map<std::string, bool> classes;                    // name, abstract
  std::set<std::pair<std::string, std::string>> desktop;  // class, title

  Model() {
    for (const char* name : {"WPObject", "WPAbstract", "WPFileSystem", "WPTransient"})
      classes[name] = true;
    for (const char* name : {"WPFolder", "WPDataFile", "WPProgram", "WPClock", "WPShredder",
                             "WPColorPalette", "WPFontPalette", "WPSchemePalette"})
      classes[name] = false;
  }

  // 1 for a success (a handle that is not zero), 0 for a failure.
  std::uint32_t Apply(const Call& c) {
    switch (c.function) {
      case 0: {
        auto found = classes.find(c.className);
        if (found == classes.end() || found->second || c.title.empty() ||
            c.location != "<WP_DESKTOP>" || c.flags != CO_FAILIFEXISTS)
          return 0;
        return desktop.emplace(c.className, c.title).second ? 1 : 0;
      }
      case 1:
        if (!ValidClass(c.className) || !ValidModule(c.moduleName)) return 0;
        return classes.emplace(c.className, false).second ? 1 : 0;
      default:
        return classes.erase(c.className) == 1 ? 1 : 0;
    }
  }
};

std::uint32_t Apply(const Call& c) {
  switch (c.function) {
    case 0:
      return WinCreateObject(c.className.c_str(), c.title.c_str(), nullptr, c.location.c_str(),
                             c.flags);
    case 1:
      return WinRegisterObjectClass(c.className.c_str(), c.moduleName.c_str());
    default:
      return WinDeregisterObjectClass(c.className.c_str());
  }
}

// A string of the fuzzer's, up to its first NUL, as the calls see it.
std::string Text(FuzzedDataProvider& fdp, std::size_t most) {
  std::string text = fdp.ConsumeRandomLengthString(most);
  return text.substr(0, text.find('\0'));
}

// Up to most characters drawn from the fuzzer's bytes: each byte picks one
// of common, or more rarely one of rare, or lets the next byte stand for
// itself (any but NUL).
std::string Drawn(FuzzedDataProvider& fdp, std::size_t most, std::string_view common,
                  std::string_view rare) {
  std::string drawn;
  for (auto n = fdp.ConsumeIntegralInRange<std::size_t>(0, most);
       n > 0 && fdp.remaining_bytes() > 0; --n) {
    auto pick = fdp.ConsumeIntegral<std::uint8_t>();
    if (pick < 0xF0) {
      drawn += common[pick % common.size()];
    } else if (pick < 0xFC) {
      drawn += rare[pick % rare.size()];
    } else {
      drawn += static_cast<char>(fdp.ConsumeIntegralInRange<int>(1, 255));
    }
  }
  return drawn;
}

constexpr std::string_view LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::string_view NAME_CHARS =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_";
// Printable ASCII that no name may hold, and the characters next to the
// ranges of those that may.
constexpr std::string_view NOT_NAME_CHARS = " .-$@[`{/:^\\\x7f";
// What a folder name may hold, and what it may not.
constexpr std::string_view FOLDER_CHARS =
    "!#$%&'()+,-.0123456789;=@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_`abcdefghijklmnopqrstuvwxyz{}~";
constexpr std::string_view NOT_FOLDER_CHARS = " \\/:*?\"<>|\x7f\x1f";

// A class name as long as the tool's buffer takes, though short as often as
// not, so that fresh names are often right.
std::string ClassName(FuzzedDataProvider& fdp) {
  return Drawn(fdp, fdp.ConsumeBool() ? 8 : CLASS_NAME_SIZE - 1, NAME_CHARS, NOT_NAME_CHARS);
}

// A DLL name as long as the tool's buffer takes, made of the parts of its
// form, each drawn so that it mostly comes out right: a drive letter and
// ":\", folders each followed by "\", a name and an extension.
std::string ModuleName(FuzzedDataProvider& fdp) {
  std::string name;
  if (fdp.ConsumeBool()) {
    // A letter, or now and then a character next to the letters' ranges.
    name += fdp.ConsumeIntegralInRange(0, 7) != 0
                ? LETTERS[fdp.ConsumeIntegralInRange<std::size_t>(0, LETTERS.size() - 1)]
                : "@[`{1_:\\"[fdp.ConsumeIntegralInRange(0, 7)];
    name += fdp.ConsumeIntegralInRange(0, 7) != 0 ? ":\\" : Drawn(fdp, 2, ":\\", "/_1");
    for (int folders = fdp.ConsumeIntegralInRange(0, 3); folders > 0; --folders)
      name += Drawn(fdp, 10, FOLDER_CHARS, NOT_FOLDER_CHARS) + "\\";
  }
  name += Drawn(fdp, 10, NAME_CHARS, NOT_NAME_CHARS);
  constexpr std::string_view extensions[] = {"", ".DLL", ".dll", ".DlL", ".DL", ".DLLL", ".EXE"};
  auto e = fdp.ConsumeIntegralInRange<std::size_t>(0, std::size(extensions));
  name += e < std::size(extensions) ? std::string(extensions[e]) : Drawn(fdp, 5, ".DLdl", "Xx ");
  return name.substr(0, MODULE_NAME_SIZE - 1);
}

Call NextCall(FuzzedDataProvider& fdp, const std::vector<std::string>& named) {
  Call c{fdp.ConsumeIntegralInRange(0, 2), "", "", "<WP_DESKTOP>", "MYDLL", 0};
  // Mostly names already in play, so that calls meet each other's work.
  switch (fdp.ConsumeIntegralInRange(0, 3)) {
    case 0:
      c.className = ClassName(fdp);
      break;
    case 1:
      c.className = Text(fdp, CLASS_NAME_SIZE - 1);
      break;
    default:
      c.className = named[fdp.ConsumeIntegralInRange<std::size_t>(0, named.size() - 1)];
  }
  if (c.function == 1) c.moduleName = ModuleName(fdp);
  if (c.function == 0) {
    c.title = fdp.ConsumeBool() ? c.className : Text(fdp, 8);
    if (fdp.ConsumeIntegralInRange(0, 7) == 0) c.location = Text(fdp, 14);
    if (fdp.ConsumeIntegralInRange(0, 7) == 0) c.flags = fdp.ConsumeIntegral<std::uint32_t>();
  }
  return c;
}

// Runs the calls on the profile, reopening it before each when asked, and
// checks each result against the model's.
void Check(const std::vector<Call>& calls, const std::string& profile, bool reopen) {
  setenv("PMWP_PROFILE", profile.c_str(), 1);
  StoreClose();
  Model model;
  std::set<HOBJECT> handles;
  for (const Call& c : calls) {
    if (reopen) StoreClose();
    std::uint32_t got = Apply(c);
    if (c.function == 0 && got != 0 && !handles.insert(got).second) std::abort();
    if ((got != 0) != (model.Apply(c) != 0)) std::abort();
    if (c.function != 0 && got > 1) std::abort();
  }
  StoreClose();
}

const std::filesystem::path& Scratch() {
  static const std::filesystem::path scratch = [] {
    // A file system in memory where there is one: the reopening is the
    // subject, not the disk.
    if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
    return ScratchFolder();
  }();
  return scratch;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);
  std::vector<std::string> named = {"WPClock", "WPFolder", "WPObject", ""};
  std::vector<Call> calls;
  while (fdp.remaining_bytes() > 0 && calls.size() < 32) {
    Call c = NextCall(fdp, named);
    if (c.function == 1) named.push_back(c.className);
    calls.push_back(c);
  }
  Check(calls, ":memory:", false);
  std::filesystem::path profile = Scratch() / "desktop.db";
  for (const char* suffix : {"", "-wal", "-shm"})
    std::filesystem::remove(profile.string() + suffix);
  Check(calls, profile, true);
  return 0;
}
