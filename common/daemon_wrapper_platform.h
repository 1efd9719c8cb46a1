#pragma once
// The service frame's service half: the service control dispatcher, the service main function, the control
// handler and the status reports (platform/win32/service.h).
//
// start: in console mode runs startupRoutine on the calling thread and returns true when it returns; in
// service mode enters the dispatcher, whose service thread registers the control handler, reports
// SERVICE_START_PENDING then SERVICE_RUNNING and runs startupRoutine; start returns true once the service has
// reported SERVICE_STOPPED, false (with the reason in errorText()) when the dispatcher cannot run it.
// STOP reports SERVICE_STOP_PENDING and runs the shutdown sequence on the control thread; PARAMCHANGE
// (SIGHUP, a service manager's reload) reopens the process's debug log by its path, so that a log moved away
// by a rotation goes on in a new file of its old name (the event log opens its file for every report and
// needs nothing); every other control is ignored. The sequence's shutdownAndCleanup reports
// SERVICE_STOP_PENDING (wait hint 3 s). reportStopped, which the implementation's shutdownRoutine calls, is
// held back while the sequence runs and reported when the sequence has ended, so SERVICE_STOPPED is reported
// once and always last. In console mode there is no status handle: the reports change status() and send
// nothing.
// The constructor registers the object for the service main function (one frame object per process).

#include <cstdint>
#include <mutex>
#include <string>

#include "common/daemon_wrapper_base.h"
#include "platform/win32/service.h"

namespace dorvane::daemon {

class DaemonWrapperPlatform : public DaemonWrapperBase {
  public:
    DaemonWrapperPlatform(const std::string& serviceName, const std::string& exeName,
                          const std::string& baseName);
    ~DaemonWrapperPlatform() override;

    bool start() override;
    bool stop() override;
    void reportCheckpoint() override;
    void reportStopped() override;
    void onControl(uint32_t control) override;
    void shutdownAndCleanup() override;

    bool setupServiceControlHandler();
    void serviceMain();

    static void serviceMainEntry(uint32_t argc, char16_t** argv);
    static void controlHandlerEntry(uint32_t control);

    // The start could not work: `cause` for the service manager's status line, `code` (not 0) as the
    // service's exit code.
    void setStartFailure(uint32_t code, const std::string& cause);
    // The process's exit code after the service has stopped: 0, or the code of a start failure.
    int exitCode() const;

    // A copy of the status record as last set.
    win32::SERVICE_STATUS status() const;
    bool hasStatusHandle() const;

  protected:
    void finishShutdown() override;
    // Reports status_ when a status handle exists; the result of SetServiceStatus (false without a handle).
    // Call with statusLock_ held.
    bool reportStatusLocked();

    std::u16string serviceNameW_;
    mutable std::recursive_mutex statusLock_;
    win32::SERVICE_STATUS status_{};
    win32::SERVICE_STATUS_HANDLE statusHandle_ = nullptr;

  private:
    bool stoppedReportPending_ = false;
    bool stoppedReported_ = false;
    uint32_t startFailure_ = 0;  // under statusLock_
};

}  // namespace dorvane::daemon
