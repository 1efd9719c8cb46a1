#pragma once
// The service frame's common half: the program's names, its mode, the flags shared by the start-up and the
// shutdown, the busy count of the implementation's worker threads and the shutdown sequence.
//
// One frame object exists per process; its constructor registers it for the control handler. The
// implementation supplies startupRoutine (the program's work; returns only once shutdownRequested_ is set,
// setting startupDone_ as it returns) and shutdownRoutine (stops the work). The shutdown sequence fixes a
// deadline ten seconds ahead, runs shutdownRoutine, waits for the start-up routine and then while the busy
// count is not zero (both bounded by the deadline), and ends with shutdownAndCleanup. The sequence runs once
// per process: a second request (another STOP, a second Ctrl-C) returns at once. When it has ended,
// shutdownComplete() turns true: the entry point waits for that, not for the implementation's own steps,
// so the process never ends while the sequence is still running.
//
// Errors of the frame go to an in-memory text (errorText()); the frame logs, throws and reports nothing.
// Threads: the flags and the count are atomics; the sequence runs on the thread that asked for it.
// Times come from the clock seam (platform/win32/clock.h).

#include <atomic>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>

namespace dorvane::daemon {

class DaemonWrapperBase {
  public:
    DaemonWrapperBase(const std::string& serviceName, const std::string& exeName,
                      const std::string& baseName);
    virtual ~DaemonWrapperBase();
    DaemonWrapperBase(const DaemonWrapperBase&) = delete;
    DaemonWrapperBase& operator=(const DaemonWrapperBase&) = delete;

    virtual bool start() = 0;
    virtual bool stop() = 0;
    virtual void startupRoutine() = 0;
    virtual void shutdownRoutine() = 0;
    virtual void reportCheckpoint() {}
    virtual void reportStopped() {}
    virtual void onControl(uint32_t control) = 0;
    virtual void shutdownAndCleanup() = 0;

    // The mode test of the entry point: true for service mode. "--daemon" / "--nodaemon" as the first
    // argument (exact case) decide; otherwise argv[0] equal to the program file name (without case) gives
    // console mode, equal to the base name too, anything else (a path in front included) service mode.
    bool isServiceInvocation(int argc, const char* const* argv) const;

    // The shutdown sequence (see above); returns when it has ended, or at once when it ran already.
    void beginShutdown();
    void waitForStartupRoutine();
    void waitWhileBusy();

    // Worker threads that must end before the last status raise the count while they run.
    void incrementBusyCount() { busyCount_.fetch_add(1); }
    void decrementBusyCount() { busyCount_.fetch_sub(1); }
    uint32_t busyCount() const { return busyCount_.load(); }

    bool serviceMode() const { return serviceMode_; }
    void setServiceMode(bool serviceMode) { serviceMode_ = serviceMode; }
    bool shutdownRequested() const { return shutdownRequested_.load(); }
    bool startupDone() const { return startupDone_.load(); }
    int64_t shutdownStart() const { return shutdownStart_.load(); }
    int64_t shutdownDeadline() const { return shutdownDeadline_.load(); }
    // True once the whole shutdown sequence has ended.
    bool shutdownComplete() const { return shutdownComplete_.load(); }
    // What the frame wrote to its error stream so far.
    std::string errorText() const;

    const std::string& serviceName() const { return serviceName_; }
    const std::string& exeName() const { return exeName_; }
    const std::string& baseName() const { return baseName_; }

    // The object registered for the control handler (the last one constructed), or null.
    static DaemonWrapperBase* controlInstance();

  protected:
    void writeError(const std::string& text);
    // Runs after shutdownAndCleanup, before shutdownComplete() turns true (the last status report).
    virtual void finishShutdown() {}
    // True while the shutdown sequence runs.
    bool shutdownSequenceRunning() const { return sequenceRunning_.load(); }

    std::string serviceName_;
    std::string exeName_;
    std::string baseName_;
    mutable std::mutex errorLock_;
    std::ostringstream errorStream_;
    bool serviceMode_ = false;
    std::atomic<bool> shutdownRequested_{false};
    std::atomic<bool> startupDone_{false};
    std::atomic<uint32_t> busyCount_{0};
    std::atomic<int64_t> shutdownStart_{0};
    std::atomic<int64_t> shutdownDeadline_{0};

  private:
    std::atomic<bool> sequenceStarted_{false};
    std::atomic<bool> sequenceRunning_{false};
    std::atomic<bool> shutdownComplete_{false};
};

}  // namespace dorvane::daemon
