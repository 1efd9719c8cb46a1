#pragma once
// Owns the decoding threads that empty the raw-packet queue: one per lane of the queue (queue_buffer.h).
//   startConsumers: starts the threads (once), and beside them one helper fewer than there are lanes
//     (frame_decode_helpers.h), which the lanes share, so that one busy connection's frames are decoded on as
//     many cores as the lanes have. Each decodes its lane while there is data and, when the lane
//     is empty, backs off: 20, 40, ... 640 ms, then 1280 ms per sleep (clock seam), back to 10 ms once data
//     arrives. A chunk added to the lane ends the sleep early, as does the stop. While idle it also drops
//     fragments of its lane's connections that went quiet. False when a thread could not be started (logged;
//     the lanes of the threads that did start are decoded, the others keep their chunks for the stop).
//   stop: asks every thread to end (a pass waiting for room in an action stops at once, keeping its chunks)
//     and waits up to 5 s, then sets the queue's abort flag (the current passes stop at their next chunk
//     and put what they did not decode back in their lanes, for the stop to keep) and waits up to 10 s more.
//     Each thread finishes its lane's large frames before it ends. Called once by the owner before
//     destruction; the destructor calls it when the owner did not.
// The queue must outlive the manager. Thread-safe: runningWorkers (the threads still running) may be read
// from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "collector/ingest/frame_decode_helpers.h"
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
    struct Worker {
        QueueManager* manager;
        size_t lane;
    };
    static unsigned consumerThread(void* worker);
    void consumerLoop(size_t lane);

    logging::LoggingFile& log_;
    QueueBuffer& queue_;
    std::atomic<bool> stopRequested_{false};
    bool started_ = false;
    bool stopped_ = false;
    std::unique_ptr<FrameDecodeHelpers> helpers_;
    std::vector<std::unique_ptr<Worker>> workers_;  // kept while the manager lives: a thread holds its own
    win32::CRITICAL_SECTION workerLock_;
    int running_ = 0;  // under workerLock_
};

}  // namespace dorvane::velmora::collector
