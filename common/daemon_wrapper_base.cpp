/*
 * Implements the frame's shutdown sequence, its mode test and its error text; one atomic pointer
 * records the frame for the control handler, and the sequence is a fixed run of virtual steps
 * bounded by one deadline.
 */
#include "common/daemon_wrapper_base.h"

#include <strings.h>

#include "platform/win32/clock.h"

namespace dorvane::daemon {
namespace {

constexpr int64_t kShutdownSeconds = 10;
constexpr uint32_t kPollMilliseconds = 500;

std::atomic<DaemonWrapperBase*> controlObject{nullptr};

}  // namespace

DaemonWrapperBase::DaemonWrapperBase(const std::string& serviceName, const std::string& exeName,
                                     const std::string& baseName)
    : serviceName_(serviceName), exeName_(exeName), baseName_(baseName) {
    controlObject = this;
}

DaemonWrapperBase::~DaemonWrapperBase() {
    DaemonWrapperBase* self = this;
    // Clears the registration only while it still names this object, so destroying an older frame
    // leaves a newer one registered.
    controlObject.compare_exchange_strong(self, nullptr);
}

DaemonWrapperBase* DaemonWrapperBase::controlInstance() { return controlObject.load(); }

bool DaemonWrapperBase::isServiceInvocation(int argc, const char* const* argv) const {
    if (argc >= 2 && argv[1] != nullptr) {
        const std::string first = argv[1];
        if (first == "--daemon") return true;
        if (first == "--nodaemon") return false;
    }
    if (argc < 1 || argv[0] == nullptr) return true;
    if (strcasecmp(argv[0], exeName_.c_str()) == 0) return false;
    return strcasecmp(argv[0], baseName_.c_str()) != 0;
}

void DaemonWrapperBase::beginShutdown() {
    // exchange tests and sets in one step, so of two concurrent requests only one runs the
    // sequence.
    if (sequenceStarted_.exchange(true)) return;
    sequenceRunning_ = true;
    const int64_t now = win32::time64();
    shutdownStart_ = now;
    // A start at time 1000 gives the deadline 1010; both waits below share it.
    shutdownDeadline_ = now + kShutdownSeconds;
    // Set before shutdownRoutine, so the start-up routine can end while the sequence waits for it.
    shutdownRequested_ = true;
    shutdownRoutine();
    waitForStartupRoutine();
    waitWhileBusy();
    shutdownAndCleanup();
    finishShutdown();
    sequenceRunning_ = false;
    shutdownComplete_ = true;
}

void DaemonWrapperBase::waitForStartupRoutine() {
    // A timeout is only noted in the error text; the sequence goes on to the busy wait and the
    // cleanup.
    if (!win32::waitUntil([this] { return startupDone_.load(); }, shutdownDeadline_, kPollMilliseconds))
        writeError("Shutdown timeout exceeded");
}

void DaemonWrapperBase::waitWhileBusy() {
    if (busyCount_ == 0) return;
    // One period before the first look, also when the deadline has passed already.
    win32::Sleep(kPollMilliseconds);
    // The result is ignored: workers still busy at the deadline do not hold up the cleanup.
    win32::waitUntil([this] { return busyCount_ == 0; }, shutdownDeadline_, kPollMilliseconds);
}

std::string DaemonWrapperBase::errorText() const {
    std::lock_guard<std::mutex> lock(errorLock_);
    return errorStream_.str();
}

void DaemonWrapperBase::writeError(const std::string& text) {
    std::lock_guard<std::mutex> lock(errorLock_);
    errorStream_ << text << "\n";
}

}  // namespace dorvane::daemon
