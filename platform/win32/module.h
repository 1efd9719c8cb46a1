#pragma once
// The program's own file: GetModuleFileName for the running executable (the only module this layer knows).

#include <cstdint>

namespace win32 {

// The full path of the running program (/proc/self/exe) for a null module; other modules fail with
// ERROR_MOD_NOT_FOUND. As on Windows: `size` is the buffer's capacity in characters; the result is the
// path's length without its NUL; a path that does not fit is cut to size - 1 characters plus the NUL and the
// call returns `size` with ERROR_INSUFFICIENT_BUFFER. 0 on failure with the last error set.
uint32_t GetModuleFileNameA(void* module, char* buffer, uint32_t size);
uint32_t GetModuleFileNameW(void* module, char16_t* buffer, uint32_t size);

}  // namespace win32
