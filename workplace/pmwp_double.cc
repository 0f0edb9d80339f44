#include "workplace/pmwp_double.h"

std::vector<PmwpCall> pmwpCalls;
HOBJECT pmwpCreateResult = 1;
BOOL pmwpRegisterResult = 1;
BOOL pmwpDeregisterResult = 1;

namespace {

std::string Copy(const char* s) {
  return s != nullptr ? s : "(null)";
}

}  // namespace

extern "C" HOBJECT WinCreateObject(const char* className, const char* title, const char* setup,
                                   const char* location, std::uint32_t flags) {
  pmwpCalls.push_back({"WinCreateObject",
                       {Copy(className), Copy(title), Copy(setup), Copy(location)},
                       flags,
                       className == title});
  return pmwpCreateResult;
}

extern "C" BOOL WinRegisterObjectClass(const char* className, const char* moduleName) {
  pmwpCalls.push_back({"WinRegisterObjectClass", {Copy(className), Copy(moduleName)}, 0, false});
  return pmwpRegisterResult;
}

extern "C" BOOL WinDeregisterObjectClass(const char* className) {
  pmwpCalls.push_back({"WinDeregisterObjectClass", {Copy(className)}, 0, false});
  return pmwpDeregisterResult;
}
