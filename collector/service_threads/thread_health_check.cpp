#include "collector/service_threads/thread_health_check.h"

#include "platform/win32/clock.h"

namespace dorvane::velmora::collector {

namespace {
constexpr const char* kDoChecks = "dorvane::velmora::collector::ThreadHealthCheck::doChecks";
}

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
    if (count <= kQueueHigh) {
        queueAlertCount_ = 0;
        return count;
    }
    ++queueAlertCount_;
    if (queueAlertCount_ >= 3) {
        const bool critical = count > kQueueCritical;
        logging::ReportScope scope(eventLog_);
        eventLog_.addString(critical ? "2500" : "750");
        eventLog_.addNumber(uint32_t(count));
        eventLog_.report(133, critical ? logging::kSeverityError : logging::kSeverityWarning,
                         critical ? 3600 : 7200, 0);
    }
    lastQueueAlertTime_ = win32::time64();
    return count;
}

size_t ThreadHealthCheck::checkConnectionCount() {
    size_t total = 0;
    for (PublishedListener* slot : {&plainListener_, &sslListener_}) {
        std::shared_ptr<ConnectionLister> listener = slot->get();
        if (!listener) continue;
        const auto connections = listener->listConnections();
        for (size_t i = 0; i < connections.size(); ++i) {
            const auto& c = connections[i];
            log_.log(3, "dorvane::velmora::collector::ThreadHealthCheck::checkConnectionCount",
                     std::to_string(i) + ":" + c.remoteAddress + ":" + c.hostName + ":" + c.detail + ":" +
                         std::to_string(c.secondsSinceData));
        }
        total += connections.size();
    }
    return total;
}

void ThreadHealthCheck::doWork() {
    {
        logging::ReportScope scope(eventLog_);
        eventLog_.report(135, logging::kSeverityInformation, 0, 0);
    }
    while (!stopRequested_.load()) {
        win32::WaitForSingleObject(stopEvent_, 10000);
        if (stopRequested_.load()) break;
        if (win32::time64() - lastCheckTime_ < 60) continue;
        log_.log(3, kDoChecks, "Performing health checks now");
        const size_t queued = checkNetworkQueue();
        const size_t connections = checkConnectionCount();
        const int64_t now = win32::time64();
        if (now - lastQueueAlertTime_ > 900 && now - lastAllClearTime_ > 900) {
            logging::ReportScope scope(eventLog_);
            eventLog_.addNumber(uint32_t(queued));
            eventLog_.addNumber(uint32_t(connections));
            eventLog_.report(136, logging::kSeverityInformation, 0, 0);
            lastAllClearTime_ = now;
        }
        log_.log(3, kDoChecks, "Performing health checks done");
        lastCheckTime_ = win32::time64();
    }
}

}  // namespace dorvane::velmora::collector
