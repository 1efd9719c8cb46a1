/*
 * Paces the action manager's thread probes on the tick count: doWork polls every 5 s and calls
 * workerThreadMaintenance once more than 120000 ms have passed since the last probe.
 */
#include "collector/service_threads/thread_maintenance.h"

#include "common/debug_names.h"
#include "platform/win32/clock.h"

namespace dorvane::velmora::collector {

namespace {
using Names = logging::DebugNames<"dorvane::velmora::collector::ThreadMaintenance">;
}  // namespace

ThreadMaintenance::~ThreadMaintenance() { stop(); }

void ThreadMaintenance::doWork() {
    uint64_t noted = win32::GetTickCount64();
    while (!stopRequested_.load()) {
        win32::WaitForSingleObject(stopEvent_, 5000);
        if (stopRequested_.load()) break;
        if (win32::GetTickCount64() - noted > 120000) {
            log_.log(logging::kLogDetail, Names::of<"doWork">, "Performing worker thread maintenance");
            manager_.workerThreadMaintenance();
            // The time is measured from the end of the probe. With 5 s polls, the first probe
            // comes at the first poll past 120 s, about 125 s.
            noted = win32::GetTickCount64();
        }
    }
}

}  // namespace dorvane::velmora::collector
