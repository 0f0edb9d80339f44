// A stand-in for the Workplace Shell library, for machines that have none.
// The rules of each call are plain code here; what the shell records lives
// in the store, one write transaction per call. Names compare byte for byte.
// A call the rules refuse says why in one line on standard error.
#include "workplace/pmwp.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "pmwp/desktop.h"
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

ShellResult result = ShellResult::DONE;

// A call refused by the shell's rules: one line says why.
void Refused(std::initializer_list<std::string_view> reason) {
  result = ShellResult::REFUSED;
  StoreRefuse(reason);
}

// The end of a call that reached the store, which changed changed rows or
// failed (-1, its line written).
bool Ended(int changed) {
  result = changed > 0    ? ShellResult::DONE
           : changed == 0 ? ShellResult::REFUSED
                          : ShellResult::FAILED;
  return changed > 0;
}

}  // namespace

// An object of a registered, concrete class, unless its twin is there
// already (checked here: a failed insert would cost a write) or the handles
// are all given: the handle counted first, then the object made with it.
// Rows added by hand with a larger handle are counted as given.
constexpr const char* COUNT_HANDLE = R"(
UPDATE handles SET last = max(last, coalesce((SELECT max(handle) FROM objects), 0)) + 1
WHERE EXISTS (SELECT 1 FROM classes WHERE name = ?1 AND abstract = 0)
  AND NOT EXISTS (SELECT 1 FROM objects WHERE location = ?3 AND class = ?1 AND title = ?2)
  AND max(last, coalesce((SELECT max(handle) FROM objects), 0)) < 4294967295)";
constexpr const char* CREATE_OBJECT = R"(
INSERT INTO objects (handle, class, title, location) SELECT last, ?1, ?2, ?3 FROM handles)";

// Why COUNT_HANDLE counted nothing.
enum CreateRefusal { NOT_REGISTERED = 1, ABSTRACT, TWIN, NO_HANDLE_LEFT };
constexpr const char* WHY_NOT_CREATED = R"(
SELECT CASE
  WHEN NOT EXISTS (SELECT 1 FROM classes WHERE name = ?1) THEN 1
  WHEN EXISTS (SELECT 1 FROM classes WHERE name = ?1 AND abstract = 1) THEN 2
  WHEN EXISTS (SELECT 1 FROM objects WHERE location = ?3 AND class = ?1 AND title = ?2) THEN 3
  ELSE 4 END)";

extern "C" HOBJECT WinCreateObject(const char* className, const char* title, const char* /*setup*/,
                                   const char* location, std::uint32_t flags) {
  if (className == nullptr || title == nullptr || location == nullptr) {
    Refused({"a class name, title or location is missing (a null pointer)"});
    return 0;
  }
  if (*className == '\0') {
    Refused({"the class name is empty"});
    return 0;
  }
  if (*title == '\0') {
    Refused({"the title is empty"});
    return 0;
  }
  if (*location == '\0') {
    Refused({"the location is empty"});
    return 0;
  }
  if (std::strcmp(location, DESKTOP) != 0) {
    Refused({"objects can be made only at ", DESKTOP, ", not at '", location, "'"});
    return 0;
  }
  if (flags != CO_FAILIFEXISTS) {
    char hex[16];
    static_cast<void>(std::snprintf(hex, sizeof hex, "0x%x", flags));
    Refused({"the flags ", hex, " are not known: only CO_FAILIFEXISTS (0) is"});
    return 0;
  }
  std::int64_t handle = 0, why = 0;
  int changed = StoreChange({COUNT_HANDLE, CREATE_OBJECT}, {className, title, location}, &handle,
                            WHY_NOT_CREATED, &why);
  if (changed == 0) {
    switch (why) {
      case NOT_REGISTERED:
        Refused({"the class '", className, "' is not registered"});
        break;
      case ABSTRACT:
        Refused({"the class '", className, "' is abstract: no object can be made of it"});
        break;
      case TWIN:
        Refused({"an object of the class '", className, "' titled '", title, "' is at ", location,
                 " already"});
        break;
      default:
        Refused({"no handle is left: all 4294967295 have been given"});
    }
  }
  return Ended(changed) ? static_cast<HOBJECT>(handle) : 0;
}

constexpr const char* REGISTER_CLASS =
    "INSERT INTO classes (name, module, abstract) VALUES (?1, ?2, 0) ON CONFLICT DO NOTHING";

extern "C" BOOL WinRegisterObjectClass(const char* className, const char* moduleName) {
  if (className == nullptr || moduleName == nullptr) {
    Refused({"a class or DLL name is missing (a null pointer)"});
    return 0;
  }
  if (!IsClassName(className)) {
    Refused(
        {"'", className, "' is not a class name: a letter or _ followed by letters, digits and _"});
    return 0;
  }
  if (!IsModuleName(moduleName)) {
    Refused({"'", moduleName, "' is not a DLL name: 1 to 8 letters, digits or _, as in MYDLL.DLL"});
    return 0;
  }
  int changed = StoreChange({REGISTER_CLASS}, {className, moduleName});
  if (changed == 0) Refused({"the class '", className, "' is registered already"});
  return Ended(changed) ? 1 : 0;
}

constexpr const char* DEREGISTER_CLASS = "DELETE FROM classes WHERE name = ?1";

extern "C" BOOL WinDeregisterObjectClass(const char* className) {
  if (className == nullptr) {
    Refused({"a class name is missing (a null pointer)"});
    return 0;
  }
  int changed = StoreChange({DEREGISTER_CLASS}, {className});
  if (changed == 0) Refused({"the class '", className, "' is not registered"});
  return Ended(changed) ? 1 : 0;
}

constexpr const char* DESTROY_OBJECT = "DELETE FROM objects WHERE handle = ?1";

extern "C" BOOL WinDestroyObject(HOBJECT handle) {
  char number[16];
  static_cast<void>(std::snprintf(number, sizeof number, "%u", handle));
  int changed = StoreChange({DESTROY_OBJECT}, {number});
  if (changed == 0) Refused({"no object has the handle ", number});
  return Ended(changed) ? 1 : 0;
}

// The handles are bound as one JSON array: every one has its object, or
// the guard changes no row and nothing is destroyed; why names the first
// that has none, in the order given.
constexpr const char* ALL_HANDLES_EXIST = R"(
UPDATE handles SET last = last WHERE NOT EXISTS (
  SELECT 1 FROM json_each(?1) AS h WHERE NOT EXISTS (SELECT 1 FROM objects WHERE handle = h.value)))";
constexpr const char* DESTROY_OBJECTS =
    "DELETE FROM objects WHERE handle IN (SELECT value FROM json_each(?1))";
constexpr const char* FIRST_MISSING = R"(
SELECT h.value FROM json_each(?1) AS h
WHERE NOT EXISTS (SELECT 1 FROM objects WHERE handle = h.value) ORDER BY h.key LIMIT 1)";

bool DestroyObjects(const HOBJECT* handles, std::size_t count) {
  std::string list = "[";
  try {
    char number[16];
    for (std::size_t i = 0; i < count; ++i) {
      static_cast<void>(std::snprintf(number, sizeof number, i == 0 ? "%u" : ",%u", handles[i]));
      list += number;
    }
    list += ']';
  } catch (const std::bad_alloc&) {
    // As the store fails a call for want of memory.
    result = ShellResult::FAILED;
    StoreRefuse({"out of memory"});
    return false;
  }
  std::int64_t missing = 0;
  int changed = StoreChange({ALL_HANDLES_EXIST, DESTROY_OBJECTS}, {list.c_str()}, nullptr,
                            FIRST_MISSING, &missing);
  if (changed == 0) {
    char number[24];
    static_cast<void>(
        std::snprintf(number, sizeof number, "%lld", static_cast<long long>(missing)));
    Refused({"no object has the handle ", number});
  }
  return Ended(changed);
}

ShellResult LastShellResult() {
  return result;
}

constexpr const char* CLASSES = "SELECT name, module, abstract FROM classes ORDER BY name";

bool ListClasses(const std::function<void(const std::vector<const char*>& row)>& row) {
  return StoreRead(CLASSES, {}, row);
}

constexpr const char* OBJECTS =
    "SELECT handle, class, title, location FROM objects ORDER BY handle";

bool ListObjects(const std::function<void(const std::vector<const char*>& row)>& row) {
  return StoreRead(OBJECTS, {}, row);
}
