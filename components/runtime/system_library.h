#pragma once
// Run-time binding of system functions by library and name, in the form of LoadLibraryA/GetProcAddress.
// On Linux a "library" is a table of the functions this system offers in its place: a library with no
// equivalent here does not load, a name it lacks does not bind, and callers then take their neutral path.
// The tables are constant; thread-safe.

#include <cstdint>

namespace dorvane::components {

struct SystemLibrary;

// The library named (case ignored, with or without ".dll"), or null when it has no equivalent here.
const SystemLibrary* loadSystemLibrary(const char* name) noexcept;
// The function of that library, or null. A null library binds nothing.
void* bindSystemFunction(const SystemLibrary* library, const char* name) noexcept;

}  // namespace dorvane::components
