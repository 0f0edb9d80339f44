// Runs fuzzed sequences of the three shell calls against the stand-in and
// against a plain model of its rules, which must agree on every result;
// a handle may never be given twice. Each sequence runs on a desktop in
// memory, then on a profile file that is closed and opened again between
// calls, which must change nothing.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "pmwp/store.h"
#include "testing/profile.h"
#include "workplace/pmwp.h"

namespace {

struct Call {
  int function;  // 0 create, 1 register, 2 deregister
  std::string className, title, location, moduleName;
  std::uint32_t flags;
  bool validClass, validModule;  // whether the names pass the naming rules
};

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
        return c.validClass && c.validModule && classes.emplace(c.className, false).second ? 1 : 0;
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

// A name that passes the naming rules: a letter or "_", then letters,
// digits and "_".
std::string ValidName(FuzzedDataProvider& fdp) {
  static const std::string first = "ABCWXYZabcxyz_";
  static const std::string rest = first + "0123456789";
  std::string name(1, first[fdp.ConsumeIntegralInRange<std::size_t>(0, first.size() - 1)]);
  for (std::size_t n = fdp.ConsumeIntegralInRange<std::size_t>(0, 3); n > 0; --n)
    name += rest[fdp.ConsumeIntegralInRange<std::size_t>(0, rest.size() - 1)];
  return name;
}

// Names in play, and whether each passes the naming rules.
using Names = std::vector<std::pair<std::string, bool>>;

Call NextCall(FuzzedDataProvider& fdp, const Names& named) {
  Call c{fdp.ConsumeIntegralInRange(0, 2), "", "", "<WP_DESKTOP>", "MYDLL", 0, true, true};
  // Mostly names already in play, so that calls meet each other's work.
  switch (fdp.ConsumeIntegralInRange(0, 3)) {
    case 0:
      c.className = ValidName(fdp);
      break;
    case 1:
      // Any bytes behind a first one that no class name may start with.
      c.className = (fdp.ConsumeBool() ? "9" : "\xe9") + Text(fdp, 12);
      c.validClass = false;
      break;
    default:
      std::tie(c.className, c.validClass) =
          named[fdp.ConsumeIntegralInRange<std::size_t>(0, named.size() - 1)];
  }
  if (c.function == 1) {
    static const char* const modules[] = {
        "MYDLL", "C:\\OS2\\DLL\\X.DLL", "a_1.dll", "TOOLONGNAME", "MY DLL", ""};
    std::size_t m = fdp.ConsumeIntegralInRange<std::size_t>(0, 5);
    c.moduleName = modules[m];
    c.validModule = m < 3;
  }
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
  Names named = {{"WPClock", true}, {"WPFolder", true}, {"WPObject", true}, {"", false}};
  std::vector<Call> calls;
  while (fdp.remaining_bytes() > 0 && calls.size() < 32) {
    Call c = NextCall(fdp, named);
    if (c.function == 1) named.emplace_back(c.className, c.validClass);
    calls.push_back(c);
  }
  Check(calls, ":memory:", false);
  std::filesystem::path profile = Scratch() / "desktop.db";
  for (const char* suffix : {"", "-wal", "-shm"})
    std::filesystem::remove(profile.string() + suffix);
  Check(calls, profile, true);
  return 0;
}
