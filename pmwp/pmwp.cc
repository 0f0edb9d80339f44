// A stand-in for the Workplace Shell library, for machines that have none:
// classes and desktop objects kept in memory for the life of the process.
// Names compare byte for byte; every string kept is a copy.
#include "workplace/pmwp.h"

#include <strings.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace {

struct Registration {
  std::string module;
  bool abstract;  // no object can be made of it
};

std::map<std::string, Registration>& Classes() {
  static std::map<std::string, Registration> classes = {
      {"WPObject", {"PMWP", true}},       {"WPAbstract", {"PMWP", true}},
      {"WPFileSystem", {"PMWP", true}},   {"WPTransient", {"PMWP", true}},
      {"WPFolder", {"PMWP", false}},      {"WPDataFile", {"PMWP", false}},
      {"WPProgram", {"PMWP", false}},     {"WPClock", {"PMWP", false}},
      {"WPShredder", {"PMWP", false}},    {"WPColorPalette", {"PMWP", false}},
      {"WPFontPalette", {"PMWP", false}}, {"WPSchemePalette", {"PMWP", false}},
  };
  return classes;
}

// Desktop objects by class and title; objects outlive their class.
std::set<std::pair<std::string, std::string>>& Desktop() {
  static std::set<std::pair<std::string, std::string>> desktop;
  return desktop;
}

HOBJECT lastHandle = 0;

bool IsLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsNameChar(char c) {
  return IsLetter(c) || (c >= '0' && c <= '9') || c == '_';
}

// A letter or "_", then letters, digits and "_".
bool IsClassName(const char* s) {
  if (!IsLetter(*s) && *s != '_') return false;
  while (IsNameChar(*s))
    ++s;
  return *s == '\0';
}

// One or more printable ASCII characters other than space and \ / : * ? " < > |.
bool IsFolderName(const char* s, const char* end) {
  if (s == end) return false;
  for (; s < end; ++s) {
    if (*s <= ' ' || *s > '~' || std::strchr("\\/:*?\"<>|", *s) != nullptr) return false;
  }
  return true;
}

// [D:\[folder\...]]NAME[.DLL]: NAME of 1 to 8 letters, digits and "_", the
// extension in any letter case.
bool IsModuleName(const char* s) {
  const char* base = std::strrchr(s, '\\');
  if (base != nullptr) {
    if (!IsLetter(s[0]) || s[1] != ':' || s[2] != '\\') return false;
    for (const char* folder = s + 3; folder <= base;) {
      const char* slash = std::strchr(folder, '\\');
      if (!IsFolderName(folder, slash)) return false;
      folder = slash + 1;
    }
    s = base + 1;
  }
  std::size_t n = std::strlen(s);
  if (n > 4 && strcasecmp(s + n - 4, ".DLL") == 0) n -= 4;
  if (n < 1 || n > 8) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (!IsNameChar(s[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" HOBJECT WinCreateObject(const char* className, const char* title, const char* /*setup*/,
                                   const char* location, std::uint32_t flags) {
  if (className == nullptr || title == nullptr || location == nullptr) return 0;
  auto found = Classes().find(className);
  if (found == Classes().end() || found->second.abstract) return 0;
  if (*title == '\0' || std::strcmp(location, "<WP_DESKTOP>") != 0) return 0;
  if (flags != CO_FAILIFEXISTS) return 0;
  if (!Desktop().emplace(className, title).second) return 0;
  if (++lastHandle == 0) ++lastHandle;
  return lastHandle;
}

extern "C" BOOL WinRegisterObjectClass(const char* className, const char* moduleName) {
  if (className == nullptr || moduleName == nullptr) return 0;
  if (!IsClassName(className) || !IsModuleName(moduleName)) return 0;
  return Classes().emplace(className, Registration{moduleName, false}).second ? 1 : 0;
}

extern "C" BOOL WinDeregisterObjectClass(const char* className) {
  if (className == nullptr) return 0;
  return Classes().erase(className) == 1 ? 1 : 0;
}
