// The narrow interface to the Workplace Shell library: the three calls the
// commands make. The shell library that is linked in provides them.
#pragma once

#include <cstdint>

using HOBJECT = std::uint32_t;  // an object handle; 0 means none
using BOOL = std::uint32_t;

// The one creation flag the tool uses: fail when the object exists already.
constexpr std::uint32_t CO_FAILIFEXISTS = 0;

extern "C" {

// Creates an object of class className titled title at location, with an
// optional setup string (may be null). Returns its handle, or 0 on failure.
// Keeps no pointer to its arguments.
HOBJECT WinCreateObject(const char* className, const char* title, const char* setup,
                        const char* location, std::uint32_t flags);

// Registers className as implemented by the DLL moduleName. Returns 1 on
// success; anything else is failure.
BOOL WinRegisterObjectClass(const char* className, const char* moduleName);

// Removes the registration of className. Returns 1 on success; anything else
// is failure.
BOOL WinDeregisterObjectClass(const char* className);
}
