#include "collector/service/daemon_implementation.h"

#include "collector/service/global_objects.h"
#include "collector/service/service_startup.h"
#include "platform/win32/clock.h"

namespace dorvane::daemon {
namespace {

constexpr const char* kStartupFunction = "dorvane::daemon::DaemonImplementation::startupRoutine";
constexpr const char* kShutdownFunction = "dorvane::daemon::DaemonImplementation::shutdownRoutine";
constexpr uint32_t kMainLoopMilliseconds = 1000;
constexpr uint32_t kShutdownPollMilliseconds = 500;
constexpr uint32_t kEventServiceStopped = 115;

}  // namespace

DaemonImplementation::DaemonImplementation(const std::string& serviceName, const std::string& exeName,
                                           const std::string& baseName)
    : DaemonWrapperPlatform(serviceName, exeName, baseName) {
    plainListenerControl_.stopRequested = false;
    plainListenerControl_.active = false;
    sslListenerControl_.stopRequested = false;
    sslListenerControl_.active = false;
}

void DaemonImplementation::startupRoutine() {
    const bool initialized = initializeAll();
    if (!initialized) globalDebugLog.log(1, kStartupFunction, "Unable to initialize daemon");
    globalDebugLog.log(3, "mainServiceRoutine", "start");
    while (!shutdownRequested_) win32::Sleep(kMainLoopMilliseconds);
    mainLoopLeft_ = true;
    globalDebugLog.log(3, kStartupFunction, "Main service routing stopping, application ready to shut down");
    startupDone_ = true;
    globalDebugLog.log(3, kStartupFunction, "Done");
}

bool DaemonImplementation::waitUntilDeadline(const std::atomic<bool>& done) {
    while (!done) {
        if (win32::time64() > shutdownDeadline_) return false;
        win32::Sleep(kShutdownPollMilliseconds);
    }
    return true;
}

void DaemonImplementation::waitForListenerThreads() {
    for (;;) {
        const uint32_t count = busyCount_;
        if (count == 0) return;
        if (win32::time64() > shutdownDeadline_) {
            // Threads still running keep what they use: the objects they share are not freed below.
            globalDebugLog.logNumber(1, kShutdownFunction,
                                     "Listener threads still running at the shutdown deadline",
                                     static_cast<int32_t>(count));
            return;
        }
        globalDebugLog.logNumber(3, kShutdownFunction, "Thread count not 0, waiting",
                                 static_cast<int32_t>(count));
        win32::Sleep(kShutdownPollMilliseconds);
    }
}

void DaemonImplementation::shutdownRoutine() {
    globalDebugLog.log(3, kShutdownFunction, "Stop request received, service needs to shut down");
    sslListenerControl_.stopRequested = true;
    plainListenerControl_.stopRequested = true;
    waitForListenerThreads();
    globalLogging.report(kEventServiceStopped, logging::kSeverityInformation, 0, 0);
    // The main loop reads the collector's objects until it has left: free nothing before that.
    if (waitUntilDeadline(mainLoopLeft_)) {
        cleanupAll();
    } else {
        globalDebugLog.log(1, kShutdownFunction,
                           "Main loop still running at the shutdown deadline, objects kept");
    }
    globalDebugLog.log(3, "mainShutdownRoutine", "All components have terminated");
    reportStopped();
}

win32::BOOL consoleCtrlHandler(uint32_t ctrlType) {
    if (ctrlType != win32::CTRL_C_EVENT && ctrlType != win32::CTRL_BREAK_EVENT) return win32::FALSE;
    globalDaemon.beginShutdown();
    return win32::TRUE;
}

}  // namespace dorvane::daemon
