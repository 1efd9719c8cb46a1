#pragma once
// The health-check thread: wakes every 10 s (clock seam; a stop ends the wait) and, when 60 s have passed
// since its last checks, looks at the raw-packet queue and the listeners' connections.
//   Queue above 750 chunks for 3 consecutive checks: event 133 (warning, same text once per 7200 s); above
//   2500: event 133 (error, same text once per 3600 s). A check at or below 750 resets the count.
//   No high queue for 900 s and no all-clear for 900 s: event 136 with the queue count and connection count.
// Event 135 when the thread starts. Started and stopped by the service core (ThreadWrapper).

#include <cstdint>

#include "collector/ingest/queue_buffer.h"
#include "collector/listeners/published_listener.h"
#include "common/logging.h"
#include "common/logging_file.h"
#include "common/thread_wrapper.h"

namespace dorvane::velmora::collector {

class ThreadHealthCheck : public ThreadWrapper {
  public:
    static constexpr size_t kQueueHigh = 750;
    static constexpr size_t kQueueCritical = 2500;

    ThreadHealthCheck(logging::LoggingFile& log, QueueBuffer& queue, PublishedListener& plainListener,
                      PublishedListener& sslListener);
    ~ThreadHealthCheck() override;

    size_t checkNetworkQueue();
    size_t checkConnectionCount();

  protected:
    void doWork() override;

  private:
    logging::LoggingFile& log_;
    logging::Logging eventLog_;
    QueueBuffer& queue_;
    PublishedListener& plainListener_;
    PublishedListener& sslListener_;
    int32_t queueAlertCount_ = 0;
    int64_t lastCheckTime_;
    int64_t lastQueueAlertTime_;
    int64_t lastAllClearTime_;
};

}  // namespace dorvane::velmora::collector
