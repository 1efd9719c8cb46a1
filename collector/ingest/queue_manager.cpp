#include "collector/ingest/queue_manager.h"

namespace dorvane::velmora::collector {

namespace {
constexpr const char* kFunction = "QueueManager";
constexpr uint32_t kLargeFrameRetryMs = 20;
}  // namespace

QueueManager::QueueManager(logging::LoggingFile& log, QueueBuffer& queue) : log_(log), queue_(queue) {
    win32::InitializeCriticalSection(&workerLock_);
}

QueueManager::~QueueManager() {
    stop();
    win32::DeleteCriticalSection(&workerLock_);
}

bool QueueManager::startConsumers() {
    if (started_) return true;
    started_ = true;
    log_.logNumber(logging::kLogInfo, kFunction, "Starting decoding threads", int32_t(queue_.laneCount()));
    if (queue_.laneCount() > 1) {
        helpers_ = std::make_unique<FrameDecodeHelpers>(queue_.laneCount() - 1);
        if (helpers_->threadCount() > 0)
            queue_.setDecodeHelpers(helpers_.get());
        else
            log_.log(logging::kLogError, kFunction, "Unable to start the decoding helpers");
    }
    for (size_t lane = 0; lane < queue_.laneCount(); ++lane) {
        // Counted before the thread runs, so a stop that follows at once waits for it.
        {
            win32::CriticalSectionLock guard(&workerLock_);
            ++running_;
        }
        workers_.push_back(std::make_unique<Worker>(Worker{this, lane}));
        win32::HANDLE thread = win32::_beginthreadex(nullptr, 0, &QueueManager::consumerThread,
                                                     workers_.back().get(), 0, nullptr);
        if (thread == nullptr) {
            win32::CriticalSectionLock guard(&workerLock_);
            --running_;
            log_.logNumber(logging::kLogError, kFunction, "Unable to start the decoding thread of lane",
                           int32_t(lane));
            return false;
        }
        win32::CloseHandle(thread);
    }
    return true;
}

int QueueManager::runningWorkers() {
    win32::CriticalSectionLock guard(&workerLock_);
    return running_;
}

unsigned QueueManager::consumerThread(void* worker) {
    const Worker& self = *static_cast<Worker*>(worker);
    self.manager->consumerLoop(self.lane);
    return 0;
}

void QueueManager::consumerLoop(size_t lane) {
    uint32_t sleep = 10;
    while (!stopRequested_.load()) {
        if (queue_.decodePacketsAndDispatch(lane)) {
            sleep = 10;
            continue;
        }
        if (queue_.hasLargeFrames(lane)) {
            // A large frame waits for room at its actions: look again soon, or as soon as data arrives.
            queue_.waitForArrival(lane, kLargeFrameRetryMs);
            continue;
        }
        sleep = nextSleep(sleep);
        queue_.dropIdleFragments(lane);
        log_.logNumber(logging::kLogTrace, kFunction, "No items in queue[1], going to sleep", int32_t(sleep));
        // The back-off is the longest wait: a chunk that arrives ends it, so data after a quiet spell is
        // decoded at once instead of up to 1280 ms later (the listener meanwhile filling the queue).
        if (!stopRequested_.load()) queue_.waitForArrival(lane, sleep);
    }
    queue_.finishLargeFrames(lane);
    log_.logNumber(logging::kLogInfo, kFunction, "Decoding worker thread exiting, lane", int32_t(lane));
    // Last step: after this the manager may be destroyed.
    win32::CriticalSectionLock guard(&workerLock_);
    --running_;
}

void QueueManager::stop() {
    if (stopped_) return;
    stopped_ = true;
    log_.log(logging::kLogInfo, kFunction, "Exiting");
    stopRequested_.store(true);
    queue_.wakeDecoder();
    // A pass held back by a full action would wait for room to the time limit: it stops at once instead.
    queue_.endRoomWait();
    uint64_t begin = win32::GetTickCount64();
    while (runningWorkers() != 0 && win32::GetTickCount64() - begin < 5000) {
        log_.log(logging::kLogWarning, kFunction, "Queue manager exiting, waiting for workers to exit");
        win32::Sleep(500);
    }
    queue_.abortDecoding();
    begin = win32::GetTickCount64();
    while (runningWorkers() != 0 && win32::GetTickCount64() - begin < 10000) {
        log_.log(logging::kLogWarning, kFunction, "Queue manager exiting, waiting for workers to exit");
        win32::Sleep(250);
    }
    if (runningWorkers() != 0) {
        log_.logNumber(logging::kLogError, kFunction, "Decoding workers did not exit in time",
                       runningWorkers());
        // A lane may still be decoding with them: they stay for the rest of the process.
        static_cast<void>(helpers_.release());
    } else if (helpers_ != nullptr) {
        queue_.setDecodeHelpers(nullptr);
        helpers_.reset();
    }
    log_.log(logging::kLogInfo, kFunction, "Exited");
}

}  // namespace dorvane::velmora::collector
