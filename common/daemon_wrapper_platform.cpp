/*
 * Drives the service frame through the Win32 service manager: start hands the dispatcher the
 * static serviceMainEntry, which finds the registered object and runs serviceMain, and the control
 * handler routes controls through the base class's registration to onControl. Every read and write
 * of status_, statusHandle_, the start failure and the stop flags happens under statusLock_. A
 * SERVICE_STOPPED reported while the shutdown sequence runs is parked in stoppedReportPending_
 * until finishShutdown sends it, and shutdownAndCleanup reports stop-pending with the
 * start-failure exit code without losing that parked state.
 */
#include "common/daemon_wrapper_platform.h"

#include <atomic>

#include "common/logging_file.h"
#include "common/win32_error_text.h"
#include "platform/win32/errors.h"

namespace dorvane::daemon {
namespace {

std::atomic<DaemonWrapperPlatform*> serviceObject{nullptr};

// Both process-type bits are set together in every status this service reports.
constexpr uint32_t kServiceType = win32::SERVICE_WIN32_OWN_PROCESS | win32::SERVICE_WIN32_SHARE_PROCESS;
constexpr uint32_t kControlsAccepted =
    win32::SERVICE_ACCEPT_STOP | win32::SERVICE_ACCEPT_SHUTDOWN | win32::SERVICE_ACCEPT_PARAMCHANGE;
constexpr uint32_t kCleanupWaitHintMs = 3000;

std::string lastErrorText() { return win32ErrorText(win32::GetLastError()); }

}  // namespace

DaemonWrapperPlatform::DaemonWrapperPlatform(const std::string& serviceName, const std::string& exeName,
                                             const std::string& baseName)
    : DaemonWrapperBase(serviceName, exeName, baseName) {
    // Each byte becomes one UTF-16 unit: an ASCII name converts exactly, other bytes become the
    // Latin-1 code points of the same value.
    for (unsigned char c : serviceName_) serviceNameW_.push_back(static_cast<char16_t>(c));
    serviceObject = this;
}

DaemonWrapperPlatform::~DaemonWrapperPlatform() {
    DaemonWrapperPlatform* self = this;
    // Leaves a newer object's registration in place.
    serviceObject.compare_exchange_strong(self, nullptr);
}

bool DaemonWrapperPlatform::start() {
    if (!serviceMode_) {
        startupRoutine();
        return true;
    }
    const win32::SERVICE_TABLE_ENTRYW table[] = {{serviceNameW_.c_str(), &serviceMainEntry},
                                                 {nullptr, nullptr}};
    if (!win32::StartServiceCtrlDispatcherW(table)) {
        writeError("ERROR: StartServiceCtrlDispatcher error " + lastErrorText() + " in " +
                   "dorvane::daemon::DaemonWrapperPlatform::start");
        return false;
    }
    return true;
}

bool DaemonWrapperPlatform::stop() {
    beginShutdown();
    return true;
}

void DaemonWrapperPlatform::reportCheckpoint() {
    std::lock_guard<std::recursive_mutex> lock(statusLock_);
    // Each checkpoint report raises the counter by one from whatever state was last set.
    status_.dwCheckPoint += 1;
    reportStatusLocked();
}

void DaemonWrapperPlatform::reportStopped() {
    std::lock_guard<std::recursive_mutex> lock(statusLock_);
    if (stoppedReported_) return;
    status_.dwWaitHint = 0;
    status_.dwCurrentState = win32::SERVICE_STOPPED;
    // The stopped state stays in status_ but goes out only from finishShutdown.
    if (shutdownSequenceRunning()) {
        // SERVICE_STOPPED must be the last status: the sequence still reports after the shutdown routine.
        stoppedReportPending_ = true;
        return;
    }
    stoppedReported_ = true;
    reportStatusLocked();
}

void DaemonWrapperPlatform::finishShutdown() {
    std::lock_guard<std::recursive_mutex> lock(statusLock_);
    // Sends only a held-back stop, and never a second one.
    if (!stoppedReportPending_ || stoppedReported_) return;
    stoppedReportPending_ = false;
    stoppedReported_ = true;
    status_.dwWaitHint = 0;
    status_.dwCurrentState = win32::SERVICE_STOPPED;
    reportStatusLocked();
}

void DaemonWrapperPlatform::onControl(uint32_t control) {
    if (control == win32::SERVICE_CONTROL_PARAMCHANGE) {
        if (logging::LoggingFile* log = logging::LoggingFile::current(); log != nullptr) log->reopenFiles();
        return;
    }
    if (control != win32::SERVICE_CONTROL_STOP) return;
    {
        std::lock_guard<std::recursive_mutex> lock(statusLock_);
        // A stop already sent or held back is not overwritten by stop-pending.
        if (!stoppedReported_ && !stoppedReportPending_) {
            status_.dwCurrentState = win32::SERVICE_STOP_PENDING;
            status_.dwCheckPoint = 0;
            status_.dwWaitHint = 0;
            reportStatusLocked();
        }
    }
    // Called after the lock is released, so other threads can still take statusLock_ while the
    // sequence waits up to its deadline.
    beginShutdown();
}

void DaemonWrapperPlatform::shutdownAndCleanup() {
    std::lock_guard<std::recursive_mutex> lock(statusLock_);
    if (stoppedReported_) return;
    // Kept because a held-back reportStopped has already written SERVICE_STOPPED into status_.
    const uint32_t pendingState = status_.dwCurrentState;
    // A start that could not work ends as a failed service, whatever stopped it.
    status_.dwWin32ExitCode = startFailure_ != 0 ? win32::ERROR_SERVICE_SPECIFIC_ERROR : 0;
    status_.dwServiceSpecificExitCode = startFailure_;
    status_.dwCurrentState = win32::SERVICE_STOP_PENDING;
    status_.dwWaitHint = kCleanupWaitHintMs;
    status_.dwCheckPoint = 0;
    // Called directly rather than through reportStatusLocked so that a failure can be written to
    // the error text.
    if (statusHandle_ != nullptr && !win32::SetServiceStatus(statusHandle_, &status_)) {
        writeError(
            "ERROR: SetServiceStatus error in dorvane::daemon::DaemonWrapperPlatform::shutdownAndCleanup - " +
            lastErrorText());
    }
    // A SERVICE_STOPPED held back for the end of the sequence stays the state to report.
    if (stoppedReportPending_) status_.dwCurrentState = pendingState;
}

bool DaemonWrapperPlatform::setupServiceControlHandler() {
    win32::SERVICE_STATUS_HANDLE handle =
        win32::RegisterServiceCtrlHandlerW(serviceNameW_.c_str(), &controlHandlerEntry);
    if (handle == nullptr) {
        writeError(
            "ERROR: RegisterServiceCtrlHandler failed in "
            "dorvane::daemon::DaemonWrapperPlatform::setupServiceControlHandler(" +
            lastErrorText() + ")");
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(statusLock_);
    statusHandle_ = handle;
    return true;
}

void DaemonWrapperPlatform::serviceMain() {
    // Without a control handler no status can be reported, so the service thread returns at once.
    if (!setupServiceControlHandler()) return;
    {
        std::lock_guard<std::recursive_mutex> lock(statusLock_);
        // Exit codes, checkpoint and wait hint start at 0.
        status_ =
            win32::SERVICE_STATUS{kServiceType, win32::SERVICE_START_PENDING, kControlsAccepted, 0, 0, 0, 0};
        reportStatusLocked();
        status_.dwCurrentState = win32::SERVICE_RUNNING;
        // Running is reported right after start-pending, before startupRoutine has done any work.
        reportStatusLocked();
    }
    startupRoutine();
    // The service thread has no further work; the control thread finishes the service.
}

void DaemonWrapperPlatform::serviceMainEntry(uint32_t, char16_t**) {
    if (DaemonWrapperPlatform* object = serviceObject.load(); object != nullptr) object->serviceMain();
}

void DaemonWrapperPlatform::controlHandlerEntry(uint32_t control) {
    // Goes through the base class's registration, not through serviceObject.
    if (DaemonWrapperBase* object = controlInstance(); object != nullptr) object->onControl(control);
}

void DaemonWrapperPlatform::setStartFailure(uint32_t code, const std::string& cause) {
    std::lock_guard<std::recursive_mutex> lock(statusLock_);
    startFailure_ = code;
    // The code is kept even without a handle, so a console run still gets it from exitCode().
    if (statusHandle_ != nullptr) win32::SetServiceStatusText(statusHandle_, cause);
}

int DaemonWrapperPlatform::exitCode() const {
    std::lock_guard<std::recursive_mutex> lock(statusLock_);
    return static_cast<int>(startFailure_);
}

win32::SERVICE_STATUS DaemonWrapperPlatform::status() const {
    std::lock_guard<std::recursive_mutex> lock(statusLock_);
    return status_;
}

bool DaemonWrapperPlatform::hasStatusHandle() const {
    std::lock_guard<std::recursive_mutex> lock(statusLock_);
    return statusHandle_ != nullptr;
}

bool DaemonWrapperPlatform::reportStatusLocked() {
    if (statusHandle_ == nullptr) return false;
    return win32::SetServiceStatus(statusHandle_, &status_);
}

}  // namespace dorvane::daemon
