// A stand-in for the Workplace Shell library, for machines that have none.
// The rules of each call are plain code here; what the shell records lives
// in the store, one write transaction per call. Names compare byte for byte.
#include "workplace/pmwp.h"

#include <strings.h>

#include <cstring>

#include "pmwp/store.h"

namespace {

constexpr const char* DESKTOP = "<WP_DESKTOP>";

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

// An object of a registered, concrete class, unless its twin is there
// already (checked here: a failed insert would cost a write) or the
// handles are all given.
constexpr const char* CREATE_OBJECT = R"(
INSERT INTO objects (class, title, location)
SELECT ?1, ?2, ?3
WHERE EXISTS (SELECT 1 FROM classes WHERE name = ?1 AND abstract = 0)
  AND NOT EXISTS (SELECT 1 FROM objects WHERE location = ?3 AND class = ?1 AND title = ?2)
  AND coalesce((SELECT max(handle) FROM objects), 0) < 4294967295)";

extern "C" HOBJECT WinCreateObject(const char* className, const char* title, const char* /*setup*/,
                                   const char* location, std::uint32_t flags) {
  if (className == nullptr || title == nullptr || location == nullptr) return 0;
  if (*title == '\0' || std::strcmp(location, DESKTOP) != 0) return 0;
  if (flags != CO_FAILIFEXISTS) return 0;
  std::int64_t handle = 0;
  if (StoreChange(CREATE_OBJECT, {className, title, location}, &handle) != 1) return 0;
  return static_cast<HOBJECT>(handle);
}

constexpr const char* REGISTER_CLASS =
    "INSERT INTO classes (name, module, abstract) VALUES (?1, ?2, 0) ON CONFLICT DO NOTHING";

extern "C" BOOL WinRegisterObjectClass(const char* className, const char* moduleName) {
  if (className == nullptr || moduleName == nullptr) return 0;
  if (!IsClassName(className) || !IsModuleName(moduleName)) return 0;
  return StoreChange(REGISTER_CLASS, {className, moduleName}) == 1 ? 1 : 0;
}

constexpr const char* DEREGISTER_CLASS = "DELETE FROM classes WHERE name = ?1";

extern "C" BOOL WinDeregisterObjectClass(const char* className) {
  if (className == nullptr) return 0;
  return StoreChange(DEREGISTER_CLASS, {className}) == 1 ? 1 : 0;
}
