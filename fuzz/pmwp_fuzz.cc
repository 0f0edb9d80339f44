// Runs fuzzed sequences of the shell calls against the stand-in and against
// a plain model of its rules, which must agree on every result: the three
// calls of workplace/pmwp.h, destroying an object, and the listings of
// classes and objects, looked at now and then and at the end of each
// sequence. A handle is never given twice, even after its object is
// destroyed. Class and DLL names are drawn from the fuzzed bytes, as long as
// the tool's buffers take, DLL names through every part of their form
// (drive, folders, name, extension), so that the naming rules are fuzzed
// too. Sequences run on a desktop in memory, brought back before each to
// what a new one holds; one input in 64 on a new profile file instead,
// closed before a call as often as not and at the end, which must change
// nothing.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pmwp/desktop.h"
#include "pmwp/store.h"
#include "testing/profile.h"
#include "workplace/commands.h"
#include "workplace/pmwp.h"

namespace {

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

constexpr const char* DESKTOP = "<WP_DESKTOP>";

// What a sequence may do: the shell calls, and a look at both listings.
enum Function { CREATE, REGISTER, DEREGISTER, DESTROY, LIST };

struct Call {
  int function;
  std::string className, title, location, moduleName;
  std::uint32_t flags;
  HOBJECT handle;  // the object to destroy
};

// The desktop as the rules make it, over maps.
struct Model {
  struct Class {
    std::string module;
    bool abstract;
  };
  std::map<std::string, Class> classes;
  std::map<HOBJECT, std::pair<std::string, std::string>> objects;  // class and title, by handle
  std::vector<HOBJECT> given;                                      // every handle, in order

  Model() {
    for (const char* name : {"WPObject", "WPAbstract", "WPFileSystem", "WPTransient"})
      classes[name] = {"PMWP", true};
    for (const char* name : {"WPFolder", "WPDataFile", "WPProgram", "WPClock", "WPShredder",
                             "WPColorPalette", "WPFontPalette", "WPSchemePalette"})
      classes[name] = {"PMWP", false};
  }
};

void Expect(bool holds) {
  if (!holds) std::abort();
}

// 1 for a success, 0 for a failure: the stand-in gives nothing else.
bool Succeeded(BOOL result) {
  Expect(result <= 1);
  return result == 1;
}

using Rows = std::vector<std::vector<std::string>>;

// The rows a listing gives, as texts.
Rows Listed(bool (*list)(const std::function<void(const std::vector<const char*>&)>&)) {
  Rows rows;
  Expect(list([&](const std::vector<const char*>& row) {
    rows.emplace_back();
    for (const char* column : row) {
      Expect(column != nullptr);
      rows.back().emplace_back(column);
    }
  }));
  return rows;
}

// Both listings give the model's classes, by name, and objects, by handle.
void ExpectListings(const Model& model) {
  Rows classes, objects;
  for (const auto& [name, c] : model.classes)
    classes.push_back({name, c.module, c.abstract ? "1" : "0"});
  for (const auto& [handle, object] : model.objects)
    objects.push_back({std::to_string(handle), object.first, object.second, DESKTOP});
  Expect(Listed(ListClasses) == classes);
  Expect(Listed(ListObjects) == objects);
}

// Runs c on the stand-in and on the model, which must agree: a call
// succeeds as the rules allow (no handle ever given twice) or is refused,
// never failed.
void Run(const Call& c, Model& model) {
  bool allowed = false, done = false;
  switch (c.function) {
    case CREATE: {
      auto found = model.classes.find(c.className);
      auto object = std::make_pair(c.className, c.title);
      allowed = found != model.classes.end() && !found->second.abstract && !c.title.empty() &&
                c.location == DESKTOP && c.flags == CO_FAILIFEXISTS &&
                std::none_of(model.objects.begin(), model.objects.end(),
                             [&](const auto& o) { return o.second == object; });
      HOBJECT handle = WinCreateObject(c.className.c_str(), c.title.c_str(), nullptr,
                                       c.location.c_str(), c.flags);
      done = handle != 0;
      if (done) {
        Expect(std::find(model.given.begin(), model.given.end(), handle) == model.given.end());
        model.given.push_back(handle);
        model.objects[handle] = object;
      }
      break;
    }
    case REGISTER:
      allowed = ValidClass(c.className) && ValidModule(c.moduleName) &&
                !model.classes.contains(c.className);
      done = Succeeded(WinRegisterObjectClass(c.className.c_str(), c.moduleName.c_str()));
      if (allowed) model.classes[c.className] = {c.moduleName, false};
      break;
    case DEREGISTER:
      allowed = model.classes.erase(c.className) == 1;
      done = Succeeded(WinDeregisterObjectClass(c.className.c_str()));
      break;
    case DESTROY:
      allowed = model.objects.erase(c.handle) == 1;
      done = Succeeded(WinDestroyObject(c.handle));
      break;
    default:
      ExpectListings(model);
      return;
  }
  Expect(done == allowed);
  Expect(LastShellResult() == (done ? ShellResult::DONE : ShellResult::REFUSED));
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

Call NextCall(FuzzedDataProvider& fdp, const std::vector<std::string>& named,
              const std::vector<HOBJECT>& given) {
  // One of the four calls, or one time in 17 a look at the listings.
  Call c{fdp.ConsumeIntegralInRange(0, 16) / 4, "", "", DESKTOP, "MYDLL", 0, 0};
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
  if (c.function == REGISTER) c.moduleName = ModuleName(fdp);
  if (c.function == CREATE) {
    c.title = fdp.ConsumeBool() ? c.className : Text(fdp, 8);
    if (fdp.ConsumeIntegralInRange(0, 7) == 0) c.location = Text(fdp, 14);
    if (fdp.ConsumeIntegralInRange(0, 7) == 0) c.flags = fdp.ConsumeIntegral<std::uint32_t>();
  }
  // Mostly a handle given already, whose object may be gone; else the
  // next one to be given, or any.
  if (c.function == DESTROY) {
    switch (fdp.ConsumeIntegralInRange(0, 3)) {
      case 0:
        c.handle = fdp.ConsumeIntegral<HOBJECT>();
        break;
      case 1:
        c.handle = given.empty() ? 1 : given.back() + 1;
        break;
      default:
        c.handle =
            given.empty() ? 0 : given[fdp.ConsumeIntegralInRange<std::size_t>(0, given.size() - 1)];
    }
  }
  return c;
}

// The scratch profile file, in a folder of its own, removed at exit; in
// memory where the system has a file system there: the reopening is the
// subject, not the disk.
const std::string& ScratchProfile() {
  static const std::filesystem::path folder = [] {
    if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
    return ScratchFolder();
  }();
  static const bool removed = std::atexit([] { std::filesystem::remove_all(folder); }) == 0;
  static const std::string profile = (folder / "desktop.db").string();
  static_cast<void>(removed);
  return profile;
}

// Brings the desktop the store has open back to what a new one holds,
// through the store itself: far cheaper than laying a new one out for every
// sequence. Its rows are the model's own start.
void Reset() {
  static const std::string classes = [] {
    std::string sql = "INSERT INTO classes (name, module, abstract) VALUES ";
    for (const auto& [name, c] : Model().classes)
      sql += "('" + name + "', '" + c.module + "', " + (c.abstract ? "1), " : "0), ");
    return sql.substr(0, sql.size() - 2);
  }();
  for (const char* sql : {"DELETE FROM objects", "DELETE FROM classes", classes.c_str(),
                          "UPDATE handles SET last = 0"})
    Expect(StoreChange({sql}, {}) >= 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One input in 64 runs on a new profile file, which the store lays out
  // for the model to check; the rest on a desktop in memory that stays open
  // from one input to the next, brought back before each, also when it is
  // new: an input that allocates more than it frees, even once its
  // statements are prepared, has libFuzzer look for leaks, at length. The
  // file is chosen by a hash of the input, so that a saved input replays
  // alike and the share of the slower inputs stays the same however the
  // corpus grows. The store reads PMWP_PROFILE as it opens the profile: the
  // desktop in memory is closed, and so gone, for a file.
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  bool onFile = std::hash<std::string_view>{}(bytes) % 64 == 0;
  if (onFile) {
    StoreClose();
    for (const char* suffix : {"", "-wal", "-shm"})
      std::filesystem::remove(ScratchProfile() + suffix);
    setenv("PMWP_PROFILE", ScratchProfile().c_str(), 1);
    // Made by a change that leaves every row as it was: a profile not made
    // yet has nothing to list.
    Expect(StoreChange({"UPDATE handles SET last = last"}, {}) == 1);
  } else {
    setenv("PMWP_PROFILE", ":memory:", 1);
    Reset();
  }
  FuzzedDataProvider fdp(data, size);
  Model model;
  std::vector<std::string> named = {"WPClock", "WPFolder", "WPObject", ""};
  // Sixteen calls reach every meeting of the rules (a class registered, its
  // object made, destroyed and made again, the class dropped and registered
  // anew) and keep the sequences fast.
  for (int calls = 0; fdp.remaining_bytes() > 0 && calls < 16; ++calls) {
    // A file is closed before a call as often as not, for the call to open
    // it again.
    if (onFile && fdp.ConsumeBool()) StoreClose();
    Call c = NextCall(fdp, named, model.given);
    if (c.function == REGISTER) named.push_back(c.className);
    Run(c, model);
  }
  // A file closed and opened again holds what the calls left, soundly.
  if (onFile) StoreClose();
  ExpectListings(model);
  if (onFile) {
    std::vector<std::string> findings;
    Expect(StoreCheck(findings) && findings.empty());
  }
  return 0;
}
