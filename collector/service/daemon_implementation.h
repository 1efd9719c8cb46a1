#pragma once
// The collector's service object on the service frame. Exactly one exists: globalDaemon (global_objects.h).
//
// The service object owns the collector's runtime (collector_runtime.h): the start-up builds it, the listener
// threads are started with it, and the shutdown tears it down.
//
// startupRoutine: the collector's start-up (service_startup.h), then the one-second main loop until the
// shutdown is requested. A pass applies the configuration on the first pass and whenever a reload is ready
// that this loop has not yet acknowledged: "Configuration changed, toggle daemons", the dump directory and
// the actions (applyConfiguration), the two listener toggles (listener_toggle.h), then the acknowledgement.
// The first pass queues the chunks the last stop kept (applyConfiguration) once the action threads exist and
// before its toggles start the listeners: the queue decodes them ahead of what agents send after the start,
// however slowly their targets take them, so the listeners start at that pass like at any other.
// When the start-up fails it logs "Unable to initialize daemon"; in the console it then only waits for the
// shutdown, as a service it runs the shutdown sequence itself once it has set startupDone_, and the service
// stops as failed (startup_check.h). It says when it has left its loop (mainLoopLeft()) and sets
// startupDone_ as its last step before that.
// shutdownRoutine: asks both listeners to stop, waits until the main loop has left (so no listener starts
// any more), waits for the listener threads ("Thread count not 0, waiting"), stops the configuration's
// watcher, reports event 115, tears the collector down (cleanupAll) and asks the frame to report
// SERVICE_STOPPED (which the frame sends once its sequence has ended). Every wait ends at the shutdown
// deadline; what a thread still running uses is then kept, and the process exits.
// consoleCtrlHandler: Ctrl-C, Ctrl-Break and the console's close event (SIGINT/SIGTERM, SIGQUIT, SIGHUP) run
// the frame's shutdown sequence on the console control thread and answer TRUE; every other control type
// answers FALSE.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "collector/listeners/listener_control.h"
#include "collector/service/collector_runtime.h"
#include "collector/service/listener_threads.h"
#include "collector/service/listener_toggle.h"
#include "common/daemon_wrapper_platform.h"
#include "platform/win32/service.h"

namespace dorvane::daemon {

class DaemonImplementation : public DaemonWrapperPlatform {
  public:
    DaemonImplementation(const std::string& serviceName, const std::string& exeName,
                         const std::string& baseName);
    void startupRoutine() override;
    void shutdownRoutine() override;

    velmora::collector::ListenerControl& plainListenerControl() { return plainListenerControl_; }
    velmora::collector::ListenerControl& sslListenerControl() { return sslListenerControl_; }
    CollectorRuntime& runtime() { return runtime_; }
    // True once the start-up routine will touch none of the collector's objects any more.
    bool mainLoopLeft() const { return mainLoopLeft_.load(); }

  private:
    void runMainLoop();
    // A configuration pass: the actions (and at the first, the kept chunks), then both toggles.
    void toggleListeners();
    // Sleeps one main-loop period; the shutdown cuts it short.
    void sleepOnePass();
    // Waits (short steps) until `done` or the shutdown deadline; false at the deadline.
    bool waitUntilDeadline(const std::atomic<bool>& done);
    // True when every listener thread has ended before the deadline.
    bool waitForListenerThreads();
    bool listenerThreadsRunning() const;

    CollectorRuntime runtime_;
    velmora::collector::ListenerControl plainListenerControl_;
    velmora::collector::ListenerControl sslListenerControl_;
    velmora::collector::ListenerThreadArgument plainArgument_{&plainListenerControl_, &runtime_};
    velmora::collector::ListenerThreadArgument sslArgument_{&sslListenerControl_, &runtime_};
    ListenerSlot plainListener_;
    ListenerSlot sslListener_;
    std::atomic<bool> mainLoopLeft_{false};
    // The main loop's sleep, cut short by the shutdown.
    std::mutex wakeLock_;
    std::condition_variable wake_;
};

win32::BOOL consoleCtrlHandler(uint32_t ctrlType);

}  // namespace dorvane::daemon
