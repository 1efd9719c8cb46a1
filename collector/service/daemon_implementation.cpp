#include "collector/service/daemon_implementation.h"

#include "collector/service/global_objects.h"
#include "collector/service/listener_threads.h"
#include "collector/service/service_startup.h"
#include "common/debug_names.h"
#include "configuration/configuration_velmora_collector.h"
#include "platform/win32/clock.h"

namespace dorvane::daemon {
namespace {

using Names = logging::DebugNames<"dorvane::daemon::DaemonImplementation">;

constexpr std::string_view kStartupFunction = Names::of<"startupRoutine">;
constexpr std::string_view kShutdownFunction = Names::of<"shutdownRoutine">;
constexpr std::string_view kTogglePlainFunction = Names::of<"togglePlainListener">;
constexpr std::string_view kToggleSslFunction = Names::of<"toggleSslListener">;
constexpr uint32_t kMainLoopMilliseconds = 1000;
constexpr uint32_t kShutdownPollMilliseconds = 500;
// The main loop wakes at once when the shutdown begins; only a pass in progress is waited for.
constexpr uint32_t kMainLoopLeftPollMilliseconds = 20;

using velmora::configuration::ConfigurationVelmoraCollector;

}  // namespace

DaemonImplementation::DaemonImplementation(const std::string& serviceName, const std::string& exeName,
                                           const std::string& baseName)
    : DaemonWrapperPlatform(serviceName, exeName, baseName),
      plainListener_(kTogglePlainFunction, &velmora::collector::threadListenerPlain, plainListenerControl_),
      sslListener_(kToggleSslFunction, &velmora::collector::threadListenerSsl, sslListenerControl_) {
    plainListenerControl_.stopRequested = false;
    plainListenerControl_.active = false;
    sslListenerControl_.stopRequested = false;
    sslListenerControl_.active = false;
    plainListener_.argument = &plainArgument_;
    sslListener_.argument = &sslArgument_;
}

void DaemonImplementation::startupRoutine() {
    const bool initialized = initializeAll(runtime_);
    if (!initialized) globalDebugLog.log(logging::kLogError, kStartupFunction, "Unable to initialize daemon");
    globalDebugLog.log(logging::kLogInfo, "mainServiceRoutine", "start");
    if (initialized) {
        runMainLoop();
    } else if (!serviceMode_) {
        while (!shutdownRequested_) sleepOnePass();
    }
    mainLoopLeft_ = true;
    globalDebugLog.log(logging::kLogInfo, kStartupFunction,
                       "Main service routing stopping, application ready to shut down");
    startupDone_ = true;
    globalDebugLog.log(logging::kLogInfo, kStartupFunction, "Done");
    // A service whose start could not work stops at once, as failed (reportStartupProblem set its exit
    // code), so that its service manager shows why and may start it again; a stop that came meanwhile has
    // run the sequence already.
    if (!initialized && serviceMode_) beginShutdown();
}

void DaemonImplementation::runMainLoop() {
    ConfigurationVelmoraCollector* configuration = runtime_.configuration.get();
    const boost::uuids::uuid subscriber = configuration->registerNewSubscriber();
    bool firstPass = true;
    while (!shutdownRequested_) {
        // The watcher sets changeReady only once it has re-read everything.
        if (firstPass || (!configuration->isAcknowledged(subscriber) && configuration->isChangeReady())) {
            globalDebugLog.log(logging::kLogInfo, "mainServiceRoutine",
                               "Configuration changed, toggle daemons");
            toggleListeners();
            configuration->acknowledgeChange(subscriber);
            firstPass = false;
        }
        sleepOnePass();
    }
    // The configuration is deleted only after this loop has said it has left (mainLoopLeft_).
    configuration->unregisterSubscriber(subscriber);
}

void DaemonImplementation::toggleListeners() {
    // The action threads first: a listener that starts acknowledges records, which must find their actions.
    // The first pass also queues the chunks the last stop kept, before any listener runs: the queue decodes
    // them ahead of what the listeners take, so the toggles need not wait for them (their targets' pace would
    // keep the ports closed).
    applyConfiguration(runtime_);
    const velmora::configuration::NetworkSettings network = runtime_.configuration->networkSettings();
    toggleListener(plainListener_, network.plainEnable, shutdownRequested_, globalDebugLog);
    toggleListener(sslListener_, network.secureEnable, shutdownRequested_, globalDebugLog);
}

void DaemonImplementation::sleepOnePass() {
    std::unique_lock guard(wakeLock_);
    win32::waitFor(wake_, guard, kMainLoopMilliseconds, [this] { return shutdownRequested_.load(); });
}

bool DaemonImplementation::waitUntilDeadline(const std::atomic<bool>& done) {
    return win32::waitUntil([&done] { return done.load(); }, shutdownDeadline_,
                            kMainLoopLeftPollMilliseconds);
}

bool DaemonImplementation::listenerThreadsRunning() const {
    return busyCount_ != 0 || plainListener_.threadRunning() || sslListener_.threadRunning();
}

bool DaemonImplementation::waitForListenerThreads() {
    while (listenerThreadsRunning()) {
        const int32_t count = static_cast<int32_t>(busyCount_.load());
        if (win32::time64() > shutdownDeadline_) {
            // Threads still running keep what they use: the objects they share are not freed.
            globalDebugLog.logNumber(logging::kLogError, kShutdownFunction,
                                     "Listener threads still running at the shutdown deadline", count);
            return false;
        }
        globalDebugLog.logNumber(logging::kLogInfo, kShutdownFunction, "Thread count not 0, waiting", count);
        // A thread that was only starting clears the stop request as it comes up: ask again.
        sslListenerControl_.stopRequested = true;
        plainListenerControl_.stopRequested = true;
        win32::Sleep(kShutdownPollMilliseconds);
    }
    return true;
}

void DaemonImplementation::shutdownRoutine() {
    globalDebugLog.log(logging::kLogInfo, kShutdownFunction,
                       "Stop request received, service needs to shut down");
    sslListenerControl_.stopRequested = true;
    plainListenerControl_.stopRequested = true;
    {
        // shutdownRequested_ is set already; taking the lock orders this wake-up after the loop's test.
        std::lock_guard guard(wakeLock_);
    }
    wake_.notify_all();
    // Once the main loop has left, no listener thread starts any more; it also still reads the configuration.
    const bool loopLeft = waitUntilDeadline(mainLoopLeft_);
    const bool listenersStopped = waitForListenerThreads();
    if (runtime_.configuration != nullptr) runtime_.configuration->stopWatcher();
    globalLogging.reportEvent(logging::EventId::ServiceStopped, logging::kSeverityInformation);
    if (loopLeft) {
        cleanupAll(runtime_, shutdownDeadline_, listenersStopped);
    } else {
        globalDebugLog.log(logging::kLogError, kShutdownFunction,
                           "Main loop still running at the shutdown deadline, objects kept");
    }
    globalDebugLog.log(logging::kLogInfo, "mainShutdownRoutine", "All components have terminated");
    reportStopped();
}

win32::BOOL consoleCtrlHandler(uint32_t ctrlType) {
    // Closing the terminal (SIGHUP) stops the collector in order too, rather than ending it on the spot with
    // everything still queued.
    if (ctrlType != win32::CTRL_C_EVENT && ctrlType != win32::CTRL_BREAK_EVENT &&
        ctrlType != win32::CTRL_CLOSE_EVENT)
        return win32::FALSE;
    globalDaemon.beginShutdown();
    return win32::TRUE;
}

}  // namespace dorvane::daemon
