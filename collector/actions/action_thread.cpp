#include "collector/actions/action_thread.h"

#include "platform/win32/clock.h"

namespace dorvane::velmora::collector {

namespace {
constexpr const char* kDoWork = "dorvane::velmora::collector::ActionThread::doWork";
constexpr const char* kProcessItems = "dorvane::velmora::collector::ActionThread::processItems";

struct SleepValues {
    uint32_t start;
    uint32_t ceiling;
};
SleepValues sleepValues(int32_t pollingInterval) {
    if (pollingInterval < 1) return {10, 500};
    const uint32_t ms = uint32_t(pollingInterval) * 1000;
    return {ms, ms};
}
}  // namespace

ActionThread::ActionThread(logging::LoggingFile& log, const configuration::ActionConfig& config,
                           bool withBackup)
    : actionConfig_(config), log_(log), withBackup_(withBackup) {
    win32::InitializeCriticalSection(&queueLock_);
    win32::InitializeCriticalSection(&configLock_);
    if (withBackup_)
        backupHandler_ = std::make_unique<ClientBackupHandler>(
            *this, log_, actionConfig_.actionBackupFileName(), QStringLiteral("Velmora Collector"));
    updateLimitPeriod();
    constexpr const char* kFunction = "dorvane::velmora::collector::ActionThread::ActionThread";
    log_.log(3, kFunction, "Starting thread for action");
    log_.log(3, kFunction, actionConfig_.name.toStdString());
}

ActionThread::~ActionThread() {
    constexpr const char* kFunction = "dorvane::velmora::collector::ActionThread::~ActionThread";
    log_.logNumber(3, kFunction, "Destroying, item count is", int32_t(queueCount()));
    log_.log(3, kFunction, actionConfig_.name.toStdString());
    dumpQueueToBackupFile();
    win32::DeleteCriticalSection(&queueLock_);
    win32::DeleteCriticalSection(&configLock_);
}

bool ActionThread::startThreads() {
    // The backup replay starts after the worker: it calls isConnected, connect and addItem of the subclass.
    const bool started = start();
    if (started && backupHandler_ && backupHandler_->isReadyToReplay()) backupHandler_->start();
    return started;
}

bool ActionThread::stopThreads() {
    // The backup replay stops first, while the subclass it calls into still exists.
    if (backupHandler_) backupHandler_->stop();
    return stop();
}

void ActionThread::dumpQueueToBackupFile() {
    if (!backupHandler_) return;
    log_.log(2, "dorvane::velmora::collector::ActionThread::dumpQueueToBackupFile",
             "We have a backup handler for this action");
    backupHandler_->stop();
    backupHandler_->dumpToFile(queue_);
    backupHandler_.reset();
}

void ActionThread::updateLimitPeriod() {
    if (actionConfig_.limitEnabled) {
        limitValue_ = actionConfig_.limit_value;
        limitPeriod_ = actionConfig_.limit_period;
        limitScale_ = actionConfig_.limit_scale;
        limitPeriodSeconds_ = limitScale_ == 0   ? limitPeriod_ * 60
                              : limitScale_ == 1 ? limitPeriod_ * 3600
                                                 : limitPeriod_;
    } else {
        limitValue_ = 0;
        limitPeriod_ = 0;
    }
}

size_t ActionThread::queueCount() {
    win32::CriticalSectionLock guard(&queueLock_);
    return queue_.size();
}

QString ActionThread::actionName() {
    win32::CriticalSectionLock guard(&configLock_);
    return actionConfig_.name;
}

int32_t ActionThread::actionType() {
    win32::CriticalSectionLock guard(&configLock_);
    return actionConfig_.type;
}

void ActionThread::addItem(const PBData& item) {
    win32::CriticalSectionLock guard(&queueLock_);
    queue_.push_back(item);
}

void ActionThread::requeue(std::list<PBData>& items) {
    win32::CriticalSectionLock guard(&queueLock_);
    queue_.splice(queue_.end(), items);
}

std::vector<ActionThread::QueueStatus> ActionThread::getQueueStatus() {
    win32::CriticalSectionLock guard(&queueLock_);
    return {QueueStatus{int32_t(queue_.size()) + inProgressCount_, 1, lastTakeTime_}};
}

void ActionThread::setConfig(const configuration::ActionConfig& config) {
    win32::CriticalSectionLock guard(&configLock_);
    if (config == actionConfig_) return;
    log_.logText(2, "dorvane::velmora::collector::ActionThread::setConfig",
                 "Configuration for action changed", config.name.toStdString());
    actionConfig_ = config;
    updateLimitPeriod();
    settingsChanged_ = true;
}

int32_t ActionThread::processItems(std::list<PBData>& items) {
    win32::CriticalSectionLock configGuard(&configLock_);
    if (settingsChanged_) {
        setProcessing(true);
        settingsChanged_ = false;
    }
    int32_t delivered = 0;
    const int64_t now = win32::time64();
    auto expired = [now](const PBData& item) {
        return !item.has_timestampexpire() || item.timestampexpire() <= now;
    };
    if (!connect()) {
        log_.log(1, kProcessItems, "Unable to connect to action");
        // Items are kept while the target is down, but not past their expiry.
        for (auto it = items.begin(); it != items.end();) {
            if (expired(*it)) {
                log_.logNumber(1, kProcessItems,
                               "Error from processItem, but item is expired and will be discarded",
                               int32_t(it->timestampexpire()));
                it = items.erase(it);
            } else {
                ++it;
            }
        }
        win32::CriticalSectionLock queueGuard(&queueLock_);
        log_.logNumber(
            2, kProcessItems,
            "Processing interrupted due to shut down or error, moving remaining items back to main queue",
            stopRequested_.load() ? 1 : 0);
        queue_.splice(queue_.end(), items);
        return delivered;
    }
    while (!items.empty()) {
        PBData& item = items.front();
        const bool ok = processItem(item);
        if (ok) {
            ++delivered;
            items.pop_front();
        }
        if (stopRequested_.load()) {
            // Only an item whose delivery failed goes back with the rest (it is still at the front of
            // `items`); a delivered one is done and would otherwise be delivered twice.
            disconnect();
            setProcessing(false);
            win32::CriticalSectionLock queueGuard(&queueLock_);
            log_.logNumber(
                2, kProcessItems,
                "Processing interrupted due to shut down or error, moving remaining items back to main queue",
                1);
            queue_.splice(queue_.end(), items);
            return delivered;
        }
        if (ok) continue;
        if (!expired(item)) {
            log_.logNumber(2, kProcessItems, "Error from processItem, adding back to queue",
                           int32_t(queueCount()));
            for (bool flag : item.processed())
                log_.logNumber(3, kProcessItems, "Processed status", flag ? 1 : 0);
            addItem(item);
            log_.logNumber(3, kProcessItems, "Added to queue", int32_t(queueCount()));
        } else {
            log_.logNumber(1, kProcessItems,
                           "Error from processItem, but item is expired and will be discarded",
                           int32_t(item.timestampexpire()));
        }
        items.pop_front();
    }
    disconnect();
    setProcessing(false);
    return delivered;
}

void ActionThread::doWork() {
    SleepValues sleep{};
    {
        win32::CriticalSectionLock guard(&configLock_);
        sleep = sleepValues(actionConfig_.polling_interval);
    }
    uint32_t current = sleep.start;
    log_.logNumber(3, kDoWork, "(Worker) Thread starting", workerNumber_);
    while (!stopRequested_.load()) {
        if (current < sleep.ceiling) current *= 2;
        while (queueCount() > 0) {
            std::list<PBData> taken;
            {
                win32::CriticalSectionLock guard(&queueLock_);
                log_.logTwoNumbers(4, kDoWork, "Processing queue items (a)", workerNumber_,
                                   int32_t(queue_.size()));
                taken.swap(queue_);
                lastTakeTime_ = win32::time64();
                inProgressCount_ = int32_t(taken.size());
            }
            const uint64_t deliveredBefore = deliveredCount_.load();
            const int32_t done = processItems(taken);
            log_.logTwoNumbers(4, kDoWork, "Processing queue items (b)", workerNumber_,
                               int32_t(queueCount()));
            log_.logTwoNumbers(4, kDoWork, "Processed queue items", workerNumber_, done);
            {
                win32::CriticalSectionLock guard(&queueLock_);
                inProgressCount_ = 0;
            }
            // Another pass at once only after progress: items that keep failing wait for the next sleep
            // instead of spinning.
            if (deliveredCount_.load() == deliveredBefore && done == 0) break;
            {
                win32::CriticalSectionLock guard(&configLock_);
                sleep = sleepValues(actionConfig_.polling_interval);
            }
            current = sleep.start;
            if (stopRequested_.load()) break;
        }
        if (stopRequested_.load()) break;
        // The stop event ends the sleep early, so a long polling interval never outlasts the stop time-out.
        win32::WaitForSingleObject(stopEvent_, current);
    }
    log_.logNumber(3, kDoWork, "Worker Thread Exited", workerNumber_);
}

}  // namespace dorvane::velmora::collector
