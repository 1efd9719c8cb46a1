#pragma once
// Threads and synchronisation in the form of the Win32 calls: _beginthreadex on pthreads, events on a mutex
// and a condition variable, critical sections as recursive mutexes, interlocked counters. Sleep, INFINITE and
// the calendar and tick clocks come from clock.h, included here.
// Threads, events and files share the HANDLE table of handle.h; CloseHandle closes any of them.
// Threads are detached: nothing joins them, and a thread whose handle is closed runs on to its end. There is
// no way to terminate a thread: a thread that must stop is asked to (a flag, an event) and left alone if it
// does not. Failures return null/false/WAIT_FAILED with the Win32 code in GetLastError. All calls are
// thread-safe. The time-outs of waits run on the clock seam of clock.h, like Sleep.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/win32/clock.h"
#include "platform/win32/errors.h"
#include "platform/win32/handle.h"

namespace win32 {

// ---- Threads

using ThreadStartRoutine = unsigned (*)(void* argument);
inline constexpr uint32_t CREATE_SUSPENDED = 0x4;  // not supported: the call fails with 87

// Starts `start(argument)` on a new thread at once and returns its handle (signalled when the thread ends),
// or null with the last error set (and errno, as the runtime does). `security` is accepted and ignored;
// `stackSize` 0 means the default. When `threadId` is given it receives the new thread's identifier.
HANDLE _beginthreadex(void* security, unsigned stackSize, ThreadStartRoutine start, void* argument,
                      unsigned initFlags, unsigned* threadId);

// The calling thread's system identifier (the kernel thread id), never 0.
uint32_t GetCurrentThreadId();

// ---- Events

// Unnamed events only: a name gives null with ERROR_NOT_SUPPORTED. An auto-reset event releases one waiter
// per SetEvent and resets itself; a manual-reset event stays signalled until ResetEvent.
HANDLE CreateEventA(void* security, bool manualReset, bool initialState, const char* name);
HANDLE CreateEventW(void* security, bool manualReset, bool initialState, const char16_t* name);
bool SetEvent(HANDLE event);
bool ResetEvent(HANDLE event);

// ---- Waiting

inline constexpr uint32_t WAIT_OBJECT_0 = 0;
inline constexpr uint32_t WAIT_FAILED = 0xFFFFFFFF;
// WAIT_TIMEOUT (258) comes from errors.h.

// Waits for a thread to end or an event to be signalled, up to `milliseconds` of the clock seam (INFINITE: no
// limit).
// WAIT_OBJECT_0, WAIT_TIMEOUT, or WAIT_FAILED with ERROR_INVALID_HANDLE for a closed or non-waitable handle.
uint32_t WaitForSingleObject(HANDLE handle, uint32_t milliseconds);
// The same wait with its time-out in real time, whatever clock is installed: for waits whose length is no
// behaviour of their own (a writer's flush cadence), so that they never move or block on a test's clock.
uint32_t waitForSingleObjectRealTime(HANDLE handle, uint32_t milliseconds);

// ---- Critical sections

// A recursive lock. Initialise before use and delete after (both are cheap); the object itself must not move.
// The spin count is honoured as a bounded try-lock spin before blocking.
struct CRITICAL_SECTION {
    std::recursive_mutex mutex;
    std::atomic<uint32_t> spinCount{0};
};
void InitializeCriticalSection(CRITICAL_SECTION* section);
bool InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* section, uint32_t spinCount);
void EnterCriticalSection(CRITICAL_SECTION* section);
bool TryEnterCriticalSection(CRITICAL_SECTION* section);
void LeaveCriticalSection(CRITICAL_SECTION* section);
void DeleteCriticalSection(CRITICAL_SECTION* section);

// Holds a critical section for a scope and leaves it on unwind.
class CriticalSectionLock {
  public:
    explicit CriticalSectionLock(CRITICAL_SECTION* section) : section_(section) {
        EnterCriticalSection(section_);
    }
    ~CriticalSectionLock() { LeaveCriticalSection(section_); }
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

  private:
    CRITICAL_SECTION* section_;
};

// ---- Interlocked counters (full barriers). Increment and Decrement return the value after the change,
// ExchangeAdd the value before it.

int32_t InterlockedIncrement(volatile int32_t* value);
int32_t InterlockedDecrement(volatile int32_t* value);
int32_t InterlockedExchangeAdd(volatile int32_t* value, int32_t add);

// While set to a non-zero code, _beginthreadex fails with that code and starts nothing. For tests only.
void setThreadStartFailureForTests(uint32_t errorCode);

}  // namespace win32
