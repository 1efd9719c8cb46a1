#pragma once
// The collector's service object on the service frame. Exactly one exists: globalDaemon (global_objects.h).
//
// startupRoutine: the collector's start-up (service_startup.h: event source, debug log, temporary
// directory, configuration, debug-log threshold) and then the one-second main loop until the shutdown is
// requested; when the start-up fails it logs "Unable to initialize daemon" and only waits for the shutdown.
// It says when it has left its loop (mainLoopLeft()) and sets startupDone_ as its last step.
// shutdownRoutine: asks both listeners to stop, waits for the listener threads (the busy count) until the
// shutdown deadline, reports event 115, tears the collector down and asks the frame to report
// SERVICE_STOPPED (which the frame sends once its sequence has ended).
// consoleCtrlHandler: Ctrl-C and Ctrl-Break (SIGINT/SIGTERM, SIGQUIT) run the frame's shutdown sequence on
// the console control thread and answer TRUE; every other control type answers FALSE.

#include <atomic>
#include <cstdint>
#include <string>

#include "collector/service/listener_control.h"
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
    // True once the start-up routine will touch none of the collector's objects any more.
    bool mainLoopLeft() const { return mainLoopLeft_.load(); }

  private:
    // Waits (500 ms steps) until `done` or the shutdown deadline; false at the deadline.
    bool waitUntilDeadline(const std::atomic<bool>& done);
    void waitForListenerThreads();

    velmora::collector::ListenerControl plainListenerControl_;
    velmora::collector::ListenerControl sslListenerControl_;
    std::atomic<bool> mainLoopLeft_{false};
};

win32::BOOL consoleCtrlHandler(uint32_t ctrlType);

}  // namespace dorvane::daemon
