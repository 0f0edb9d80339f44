#include "workplace/commands.h"

#include <cstdlib>

#include "console/console.h"
#include "workplace/pmwp.h"

namespace {

constexpr const char* DESKTOP = "<WP_DESKTOP>";

// 50 or 60 bytes can still fail to come when memory is exhausted; then the
// command says so and does nothing else.
constexpr const char* NO_MEMORY = "\nOut of memory!\n\n";

char* ObtainBuffer(std::size_t size) {
  return static_cast<char*>(CommandHeap(size));
}

void ReleaseBuffer(char* buffer) {
  std::free(buffer);
}

}  // namespace

// Not new (std::nothrow): libstdc++ builds that form on the throwing one,
// whose exception needs memory of its own, so that under a tight limit it
// can end the process instead of failing.
void* (*CommandHeap)(std::size_t size) = std::malloc;

void CreateObjectCommand() {
  char* className = ObtainBuffer(CLASS_NAME_SIZE);
  if (className == nullptr) {
    ConsoleWrite(NO_MEMORY);
    return;
  }
  ConsoleWrite("\nObject class: ");
  ConsoleReadWord(className, CLASS_NAME_SIZE);
  HOBJECT object = WinCreateObject(className, className, nullptr, DESKTOP, CO_FAILIFEXISTS);
  ConsoleWrite("\nCreating object on desktop...\n");
  if (object != 0) {
    ConsoleWrite("Object created!\n\n");
  } else {
    ConsoleWrite("ERROR!  '");
    ConsoleWrite(className);
    ConsoleWrite("' may not exist!  Or object already created on the desktop\n\n");
  }
  ReleaseBuffer(className);
}

void RegisterClassCommand() {
  char* className = ObtainBuffer(CLASS_NAME_SIZE);
  char* moduleName = ObtainBuffer(MODULE_NAME_SIZE);
  if (className == nullptr || moduleName == nullptr) {
    ReleaseBuffer(className);
    ReleaseBuffer(moduleName);
    ConsoleWrite(NO_MEMORY);
    return;
  }
  ConsoleWrite("\nDLL: ");
  ConsoleReadWord(moduleName, MODULE_NAME_SIZE);
  ConsoleWrite("Class name: ");
  ConsoleReadWord(className, CLASS_NAME_SIZE);
  if (WinRegisterObjectClass(className, moduleName) == 1) {
    ConsoleWrite("Class registered!\n\n");
  } else {
    ConsoleWrite("Error!  DLL/Classname is invalid!\n\n");
  }
  ReleaseBuffer(className);
  ReleaseBuffer(moduleName);
}

void DeregisterClassCommand() {
  char* className = ObtainBuffer(CLASS_NAME_SIZE);
  if (className == nullptr) {
    ConsoleWrite(NO_MEMORY);
    return;
  }
  ConsoleWrite("\nClass name: ");
  ConsoleReadWord(className, CLASS_NAME_SIZE);
  if (WinDeregisterObjectClass(className) == 1) {
    ConsoleWrite("Class deregistered!\n\n");
  } else {
    ConsoleWrite("Error!  Classname is invalid!\n\n");
  }
  ReleaseBuffer(className);
}
