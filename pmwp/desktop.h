// What the pmwp command needs of the stand-in shell beyond the three calls
// of workplace/pmwp.h: destroying an object, looking at the desktop, and
// why the last call failed.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "workplace/pmwp.h"

extern "C" {

// Destroys the object handle, whose handle is never given again. Returns 1
// on success; anything else is failure.
BOOL WinDestroyObject(HOBJECT handle);
}

// Destroys the objects of the count handles as one call: all of them, or,
// where one of the handles has no object, none, refused with the line that
// names the first such. A handle given twice counts once. True on success.
bool DestroyObjects(const HOBJECT* handles, std::size_t count);

// How the last shell call of this process ended: done, refused by the
// shell's rules (with its line on standard error), or failed because the
// store could not carry it out (with its line too).
enum class ShellResult { DONE, REFUSED, FAILED };
ShellResult LastShellResult();

// Calls row with each registered class, by name: its name, module, and "1"
// when it is abstract, else "0". Makes nothing. False when the store
// cannot read the profile, having written its line.
bool ListClasses(const std::function<void(const std::vector<const char*>& row)>& row);

// Calls row with each object on the desktop, by handle: its handle (in
// decimal), class, title and location. Makes nothing. False as for
// ListClasses.
bool ListObjects(const std::function<void(const std::vector<const char*>& row)>& row);
