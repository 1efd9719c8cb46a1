/*
 * Runs the collector's periodic health checks. doWork paces them and calls checkNetworkQueue, then
 * checkConnectionCount, then decides on an all-clear from the timestamps the queue check leaves.
 * All three timestamps start at construction time, so the first checks and the first all-clear are
 * timed from then.
 */
#include "collector/service_threads/thread_health_check.h"

#include "common/debug_names.h"
#include "platform/win32/clock.h"

namespace dorvane::velmora::collector {

namespace {

using Names = logging::DebugNames<"dorvane::velmora::collector::ThreadHealthCheck">;
constexpr std::string_view kDoChecks = Names::of<"doChecks">;
}  // namespace

ThreadHealthCheck::ThreadHealthCheck(logging::LoggingFile& log, QueueBuffer& queue,
                                     PublishedListener& plainListener, PublishedListener& sslListener)
    : log_(log),
      eventLog_("Velmora Collector"),
      queue_(queue),
      plainListener_(plainListener),
      sslListener_(sslListener),
      lastCheckTime_(win32::time64()),
      lastQueueAlertTime_(lastCheckTime_),
      lastAllClearTime_(lastCheckTime_) {}

ThreadHealthCheck::~ThreadHealthCheck() { stop(); }

size_t ThreadHealthCheck::checkNetworkQueue() {
    const size_t count = queue_.rawPacketCount();
    // At or below kQueueHigh the streak resets; each check above it adds one. Example: counts of
    // 800 on three checks in a row report at the third, and a 700 in between restarts the count.
    if (count <= kQueueHigh) {
        queueAlertCount_ = 0;
        return count;
    }
    ++queueAlertCount_;
    if (queueAlertCount_ >= 3) {
        // Example: 2600 chunks give the error with the threshold text "2500" and a 3600 s repeat
        // interval; 900 chunks give the warning with "750" and 7200 s.
        const bool critical = count > kQueueCritical;
        eventLog_.reportEvent(logging::EventId::NetworkQueueThreshold,
                              critical ? logging::kSeverityError : logging::kSeverityWarning,
                              {critical ? "2500" : "750", uint32_t(count)}, {critical ? 3600 : 7200, 0});
    }
    // Set on every high check, reported or not, so even one or two high checks hold back the
    // all-clear for 900 s.
    lastQueueAlertTime_ = win32::time64();
    return count;
}

size_t ThreadHealthCheck::checkConnectionCount() {
    size_t total = 0;
    for (PublishedListener* slot : {&plainListener_, &sslListener_}) {
        std::shared_ptr<ConnectionLister> listener = slot->get();
        // A listener that is not published adds nothing to the total.
        if (!listener) continue;
        const auto connections = listener->listConnections();
        for (size_t i = 0; i < connections.size(); ++i) {
            const auto& c = connections[i];
            log_.log(logging::kLogInfo, Names::of<"checkConnectionCount">,
                     std::to_string(i) + ":" + c.remoteAddress + ":" + c.hostName + ":" + c.detail + ":" +
                         std::to_string(c.secondsSinceData));
        }
        total += connections.size();
    }
    return total;
}

void ThreadHealthCheck::doWork() {
    eventLog_.reportEvent(logging::EventId::HealthCheckStarted, logging::kSeverityInformation);
    while (!stopRequested_.load()) {
        win32::WaitForSingleObject(stopEvent_, 10000);
        if (stopRequested_.load()) break;
        // The thread wakes every 10 s against a 60 s spacing, so checks run about every 60 to 70
        // s. lastCheckTime_ is taken after the checks, so their own duration adds to the spacing.
        if (win32::time64() - lastCheckTime_ < 60) continue;
        log_.log(logging::kLogInfo, kDoChecks, "Performing health checks now");
        const size_t queued = checkNetworkQueue();
        const size_t connections = checkConnectionCount();
        const int64_t now = win32::time64();
        if (now - lastQueueAlertTime_ > 900 && now - lastAllClearTime_ > 900) {
            eventLog_.reportEvent(logging::EventId::HealthCheckAllClear, logging::kSeverityInformation,
                                  {uint32_t(queued), uint32_t(connections)});
            lastAllClearTime_ = now;
        }
        log_.log(logging::kLogInfo, kDoChecks, "Performing health checks done");
        lastCheckTime_ = win32::time64();
    }
}

}  // namespace dorvane::velmora::collector
