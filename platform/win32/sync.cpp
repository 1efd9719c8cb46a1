/*
 * Maps the Win32 thread, event, wait, critical-section and interlocked calls onto pthreads and the
 * standard library. _beginthreadex starts a detached pthread that runs the routine through
 * threadEntry. threadEntry first stores the thread's id in a ThreadObject it shares with the
 * handle table, then marks it finished, so waits on the handle end when the routine returns.
 * Events are EventObjects whose waits and sets meet on one mutex and condition variable. Every
 * wait goes through waitForObject, timed on the clock seam unless the real-time variant is used.
 */
#include "platform/win32/sync.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>

namespace win32 {

namespace {

// Test seam: a non-zero Win32 code here makes _beginthreadex fail with that code.
std::atomic<uint32_t> threadStartFailure{0};

// Waits on `cv` until `ready()` or the time-out, on the clock seam or on the real clock.
bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t milliseconds,
               bool realTime, const std::function<bool()>& ready) {
    // INFINITE goes to the clock seam even for a real-time wait.
    if (!realTime || milliseconds == INFINITE) return win32::waitFor(cv, lock, milliseconds, ready);
    return cv.wait_for(lock, std::chrono::milliseconds(milliseconds), ready);
}

class ThreadObject : public KernelObject {
  public:
    // finished_ is never cleared, so once the thread has ended every wait returns signalled at
    // once.
    WaitResult wait(uint32_t milliseconds, bool realTime) override {
        std::unique_lock<std::mutex> lock(mutex_);
        return waitUntil(ended_, lock, milliseconds, realTime, [this] { return finished_; })
                   ? WaitResult::signalled
                   : WaitResult::timeout;
    }
    void setId(uint32_t id) {
        std::lock_guard<std::mutex> guard(mutex_);
        id_ = id;
        started_.notify_all();
    }
    uint32_t id() {
        std::unique_lock<std::mutex> lock(mutex_);
        // Blocks until the new thread has stored its id; GetCurrentThreadId is never 0, so 0 means
        // not started yet.
        started_.wait(lock, [this] { return id_ != 0; });
        return id_;
    }
    void finish() {
        std::lock_guard<std::mutex> guard(mutex_);
        finished_ = true;
        ended_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable started_;
    std::condition_variable ended_;
    uint32_t id_ = 0;
    bool finished_ = false;
};

struct ThreadStart {
    std::shared_ptr<ThreadObject> object;  // keeps the object alive while the thread runs
    ThreadStartRoutine start;
    void* argument;
};

void* threadEntry(void* raw) {
    // The thread owns the start block from here and frees it when threadEntry returns; the
    // routine's return value is dropped.
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
    start->object->setId(GetCurrentThreadId());
    start->start(start->argument);
    // Marked finished only after the routine returns, which is what signals the thread handle.
    start->object->finish();
    return nullptr;
}

class EventObject : public KernelObject {
  public:
    EventObject(bool manualReset, bool signalled) : manualReset_(manualReset), signalled_(signalled) {}
    WaitResult wait(uint32_t milliseconds, bool realTime) override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!waitUntil(changed_, lock, milliseconds, realTime, [this] { return signalled_; }))
            return WaitResult::timeout;
        // An auto-reset event is consumed under the lock by the waiter that saw it, so one
        // SetEvent releases one waiter.
        if (!manualReset_) signalled_ = false;
        return WaitResult::signalled;
    }
    void set() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            signalled_ = true;
        }
        // Woken after the lock is let go, so that the waiter does not at once block on it again (the object
        // lives on: the caller holds it).
        if (manualReset_) {
            changed_.notify_all();
        } else {
            changed_.notify_one();
        }
    }
    void reset() {
        std::lock_guard<std::mutex> guard(mutex_);
        signalled_ = false;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    const bool manualReset_;
    bool signalled_;
};

std::shared_ptr<EventObject> lookupEvent(HANDLE handle) {
    // A closed handle, or one of another kind such as a thread or a file, gives a null cast and is
    // reported as ERROR_INVALID_HANDLE.
    auto event = std::dynamic_pointer_cast<EventObject>(lookupHandle(handle));
    if (!event) SetLastError(ERROR_INVALID_HANDLE);
    return event;
}

HANDLE createEvent(bool manualReset, bool initialState, bool named) {
    if (named) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    HANDLE handle = registerHandle(std::make_shared<EventObject>(manualReset, initialState));
    // Success clears the last error.
    SetLastError(ERROR_SUCCESS);
    return handle;
}

}  // namespace

HANDLE _beginthreadex(void*, unsigned stackSize, ThreadStartRoutine start, void* argument, unsigned initFlags,
                      unsigned* threadId) {
    auto fail = [](uint32_t code, int err) -> HANDLE {
        SetLastError(code);
        errno = err;
        return nullptr;
    };
    // CREATE_SUSPENDED or any other flag is refused with ERROR_INVALID_PARAMETER and EINVAL.
    if (start == nullptr || initFlags != 0) return fail(ERROR_INVALID_PARAMETER, EINVAL);
    if (uint32_t code = threadStartFailure.load()) return fail(code, EAGAIN);

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (stackSize != 0) {
        // A requested size below PTHREAD_STACK_MIN is raised to it; if pthread_attr_setstacksize
        // still refuses the size, the call fails.
        size_t size = stackSize < PTHREAD_STACK_MIN ? PTHREAD_STACK_MIN : stackSize;
        if (pthread_attr_setstacksize(&attributes, size) != 0) {
            pthread_attr_destroy(&attributes);
            return fail(ERROR_INVALID_PARAMETER, EINVAL);
        }
    }
    auto object = std::make_shared<ThreadObject>();
    auto* startBlock = new ThreadStart{object, start, argument};
    pthread_t thread;
    int err = pthread_create(&thread, &attributes, threadEntry, startBlock);
    pthread_attr_destroy(&attributes);
    if (err != 0) {
        // The thread never started, so the start block is still this function's to free; EAGAIN
        // from pthread_create is reported as ERROR_NOT_ENOUGH_MEMORY.
        delete startBlock;
        return fail(err == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : errnoToWin32(err), err);
    }
    // The handle is registered after the thread starts; a thread that has already ended still
    // leaves the handle signalled, since the shared object records it.
    HANDLE handle = registerHandle(object);
    // Waits until the new thread has run far enough to store its id.
    if (threadId != nullptr) *threadId = object->id();
    return handle;
}

uint32_t GetCurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

HANDLE CreateEventA(void*, bool manualReset, bool initialState, const char* name) {
    return createEvent(manualReset, initialState, name != nullptr);
}

HANDLE CreateEventW(void*, bool manualReset, bool initialState, const char16_t* name) {
    return createEvent(manualReset, initialState, name != nullptr);
}

bool SetEvent(HANDLE event) {
    auto object = lookupEvent(event);
    if (!object) return false;
    object->set();
    return true;
}

bool ResetEvent(HANDLE event) {
    auto object = lookupEvent(event);
    if (!object) return false;
    object->reset();
    return true;
}

namespace {

uint32_t waitForObject(HANDLE handle, uint32_t milliseconds, bool realTime) {
    auto object = lookupHandle(handle);
    if (!object) return WAIT_FAILED;
    // notWaitable falls out of the switch and fails with ERROR_INVALID_HANDLE.
    switch (object->wait(milliseconds, realTime)) {
        case WaitResult::signalled:
            return WAIT_OBJECT_0;
        case WaitResult::timeout:
            return WAIT_TIMEOUT;
        case WaitResult::notWaitable:
            break;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
}

}  // namespace

uint32_t WaitForSingleObject(HANDLE handle, uint32_t milliseconds) {
    return waitForObject(handle, milliseconds, false);
}

uint32_t waitForSingleObjectRealTime(HANDLE handle, uint32_t milliseconds) {
    return waitForObject(handle, milliseconds, true);
}

// Only the spin count is set; the mutex is ready once the struct is constructed.
void InitializeCriticalSection(CRITICAL_SECTION* section) { section->spinCount = 0; }

bool InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* section, uint32_t spinCount) {
    section->spinCount = spinCount;
    return true;
}

void EnterCriticalSection(CRITICAL_SECTION* section) {
    // Tries the lock up to spinCount times, pausing the CPU between tries on x86, before blocking;
    // with spin count 0 it blocks at once. A thread that already holds the section succeeds on the
    // first try, because the mutex is recursive.
    for (uint32_t i = section->spinCount.load(std::memory_order_relaxed); i > 0; --i) {
        if (section->mutex.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    section->mutex.lock();
}

bool TryEnterCriticalSection(CRITICAL_SECTION* section) { return section->mutex.try_lock(); }

void LeaveCriticalSection(CRITICAL_SECTION* section) { section->mutex.unlock(); }

// Nothing to release: the mutex goes with the struct.
void DeleteCriticalSection(CRITICAL_SECTION*) {}

int32_t InterlockedIncrement(volatile int32_t* value) {
    return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST);
}

int32_t InterlockedDecrement(volatile int32_t* value) {
    return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST);
}

int32_t InterlockedExchangeAdd(volatile int32_t* value, int32_t add) {
    // Returns the old value: with *value 5 and add 3 it returns 5 and leaves 8.
    return __atomic_fetch_add(value, add, __ATOMIC_SEQ_CST);
}

void setThreadStartFailureForTests(uint32_t errorCode) { threadStartFailure = errorCode; }

}  // namespace win32
