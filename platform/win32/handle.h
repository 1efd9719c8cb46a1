#pragma once
// Kernel-object handles: the one HANDLE type of threads, events and files, and CloseHandle for all of them.
// A HANDLE is an opaque value from a process-wide table, never a pointer into the object: a stale or foreign
// value fails with ERROR_INVALID_HANDLE (6) instead of touching freed memory. Values are never reused.
// An object lives while a handle names it or an operation (or a running thread) still uses it, so closing a
// handle while another thread waits on it or writes through it is safe. Everything here is thread-safe.

#include <cstdint>
#include <memory>

namespace win32 {

enum class WaitResult { signalled, timeout, notWaitable };

// Base of every object a HANDLE can name. Waitable objects (threads, events) override wait.
class KernelObject {
  public:
    virtual ~KernelObject() = default;
    // Waits up to `milliseconds` (INFINITE, from clock.h: no limit) for the object to be signalled, on the
    // clock seam or, with `realTime`, on the real clock. Objects that cannot be waited on (files) answer
    // notWaitable at once.
    virtual WaitResult wait(uint32_t milliseconds, bool realTime);
};

using HANDLE = void*;
inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~uintptr_t{0});

// Closes a handle; the object goes when its last user lets it go. False with ERROR_INVALID_HANDLE for a value
// that names no open handle (null, INVALID_HANDLE_VALUE, closed already).
bool CloseHandle(HANDLE handle);

// For the layer's own facilities: enter an object into the table, and look one up (null with
// ERROR_INVALID_HANDLE when the value names no open handle).
HANDLE registerHandle(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> lookupHandle(HANDLE handle);

// The number of open handles, for tests that look for leaks.
size_t openHandleCount();

}  // namespace win32
