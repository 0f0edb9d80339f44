/*
 * Defines the shell's three functions for the linker, all reporting through one recorder; the
 * globals outlive a test, so leftovers persist until reset.
 */
#include "workplace/pmwp_double.h"

#include <utility>

std::vector<PmwpCall> pmwpCalls;
HOBJECT pmwpCreateResult = 1;
BOOL pmwpRegisterResult = 1;
BOOL pmwpDeregisterResult = 1;
std::function<void()> pmwpOnCall;

namespace {

std::string Copy(const char* s) {
  return s != nullptr ? s : "(null)";
}

void Record(PmwpCall call) {
  pmwpCalls.push_back(std::move(call));
  // Runs after the push, so the hook finds its own call at pmwpCalls.back().
  if (pmwpOnCall) pmwpOnCall();
}

}  // namespace

extern "C" HOBJECT WinCreateObject(const char* className, const char* title, const char* setup,
                                   const char* location, std::uint32_t flags) {
  // The last field compares addresses, so equal text in two buffers gives false.
  Record({"WinCreateObject",
          {Copy(className), Copy(title), Copy(setup), Copy(location)},
          flags,
          className == title});
  return pmwpCreateResult;
}

extern "C" BOOL WinRegisterObjectClass(const char* className, const char* moduleName) {
  Record({"WinRegisterObjectClass", {Copy(className), Copy(moduleName)}, 0, false});
  return pmwpRegisterResult;
}

extern "C" BOOL WinDeregisterObjectClass(const char* className) {
  Record({"WinDeregisterObjectClass", {Copy(className)}, 0, false});
  // Read after the hook has run, so a hook can still change this call's answer.
  return pmwpDeregisterResult;
}
