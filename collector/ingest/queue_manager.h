#pragma once
// Owns the one decoding thread that empties the raw-packet queue.
//   startConsumers: starts the thread (once). The thread decodes while there is data and, when the queue is
//     empty, backs off: 20, 40, ... 640 ms, then 1280 ms per sleep (clock seam), back to 10 ms once data
//     arrives. A chunk added to the queue ends the sleep early, as does the stop. While idle it also drops
//     fragments of connections that went quiet.
//   stop: asks the thread to end (a pass waiting for room in an action stops at once, keeping its chunks)
//     and waits up to 5 s, then sets the queue's abort flag (the current pass
//     stops at its next chunk and puts what it did not decode back in the queue, for the stop to keep) and
//     waits up to 10 s more. Called once by the owner before destruction;
//     the destructor calls it when the owner did not.
// The queue must outlive the manager. Thread-safe: runningWorkers may be read from any thread.

#include <cstdint>
#include <map>

#include "collector/ingest/queue_buffer.h"
#include "common/logging_file.h"
#include "platform/win32/sync.h"

namespace dorvane::velmora::collector {

class QueueManager {
  public:
    QueueManager(logging::LoggingFile& log, QueueBuffer& queue);
    ~QueueManager();
    QueueManager(const QueueManager&) = delete;
    QueueManager& operator=(const QueueManager&) = delete;

    bool startConsumers();
    void stop();
    int runningWorkers();

    // The back-off after an empty queue: doubled while below 1000 ms.
    static uint32_t nextSleep(uint32_t current) { return current < 1000 ? current * 2 : current; }

  private:
    static unsigned consumerThread(void* self);
    void consumerLoop();

    logging::LoggingFile& log_;
    QueueBuffer& queue_;
    std::atomic<bool> stopRequested_{false};
    bool started_ = false;
    bool stopped_ = false;
    win32::CRITICAL_SECTION workerLock_;
    std::map<uint16_t, uint16_t> workerCounts_;
};

}  // namespace dorvane::velmora::collector
