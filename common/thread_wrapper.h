#pragma once
// Base of every long-running worker thread. A subclass supplies the body doWork(); start() runs it on a
// thread of its own; stop() asks it to end and waits for it within a time limit.
//
// Stopping is cooperative. stop() sets stopRequested_, signals stopEvent_ (auto-reset) and lets the subclass
// end a call its body is blocked in (onStopRequested) (requestStop does only this), then polls every 250 ms
// of the clock seam until the body has returned or timeoutSeconds_ (10) whole seconds of that clock have
// passed. A body must test stopRequested_, or wait on stopEvent_, often enough to end within the limit. A
// body that does not is never killed (a killed thread can die holding a lock): stop() logs it at level 1 to
// the process's debug log, returns false and leaves the thread running, detached, with its stop flag set.
//
// Lifetime: a running body is never left on freed memory. Deleting a heap object whose body still runs
// (delete, unique_ptr, or shared_ptr made from new) first stops it; when the body still does not end, the
// object is neither destroyed nor freed but kept, with all it owns, until the process exits. The same holds
// for the threads of objects it owns that call back into it (stopHelpers). An object that
// is not its own heap allocation (a member, a local, make_shared) cannot be kept: its destructor waits for a
// body that is still running, without limit, so owners stop such objects in their own destructors.
//
// Threads: start, stop and destruction belong to the owning thread; doWork runs on the new thread.
// running_ and stopRequested_ are atomics read and written by both.

#include <atomic>
#include <cstdint>
#include <new>

#include "platform/win32/sync.h"

namespace dorvane {

class ThreadWrapper {
  public:
    ThreadWrapper();
    virtual ~ThreadWrapper();
    ThreadWrapper(const ThreadWrapper&) = delete;
    ThreadWrapper& operator=(const ThreadWrapper&) = delete;

    // Deleting a running object stops it, and keeps it when it does not stop (see above).
    void operator delete(ThreadWrapper* object, std::destroying_delete_t);

    // Starts the body on a new thread unless it is running. Returns true when the body runs after the call
    // (started now or already running); false when no thread could be created, which is logged at level 1
    // and leaves the object idle.
    bool start();
    // Asks the body to end and waits as described above. True when the body has ended (or never ran);
    // false when it was left running past the time limit.
    bool stop();
    // Only asks: owners that stop several threads together ask all of them first and then stop() each, so
    // the stops run side by side within one time limit.
    void requestStop();

    // stop, unless a stop already gave up on the body (it still runs with its stop flag set): that one is not
    // waited out a second time. True when the body has ended (or never ran).
    bool stopUnlessGivenUp() { return !running_ || (!stopRequested_ && stop()); }

    bool isRunning() const { return running_.load(); }
    uint32_t threadId() const { return threadId_.load(); }

  protected:
    // The thread body. Runs until it returns; tests stopRequested_ often enough to end within the limit.
    virtual void doWork() = 0;
    // Called by requestStop (and so by stop) on the owner's thread, once the stop flag is set while the body
    // runs: a subclass ends a call its body may be blocked in. Called again by a later request.
    virtual void onStopRequested() {}
    // Called when a heap object is deleted, once its own body has ended: a subclass whose members run
    // threads that call into it stops them, and says false when one is still running, so that the object
    // is kept (see Lifetime) instead of being freed under that thread.
    virtual bool stopHelpers() { return true; }

    std::atomic<bool> running_{false};
    std::atomic<bool> stopRequested_{false};
    std::atomic<uint32_t> threadId_{0};
    win32::HANDLE stopEvent_ = nullptr;
    int timeoutSeconds_ = 10;
    win32::HANDLE thread_ = nullptr;

  private:
    static unsigned threadProc(void* object);
};

}  // namespace dorvane
