#pragma once
// Base of every action's worker thread. Owns the action's queue of envelopes, its own copy of the action's
// settings and (when created with the backup switch) its backup handler.
//   addItem (any thread): appends a copy under queueLock_; never waits for a delivery pass.
//   doWork (the worker): sleeps (polling_interval seconds, or 20 ms doubling to 640 ms when it is 0; ended
//     early by a stop), takes the whole queue and runs processItems on it.
//   processItems: under configLock_ for the whole pass: connect; deliver item by item through processItem;
//     a failed item goes back to the queue until its timestampExpire has passed; a pass that cannot connect
//     puts its items back (expired ones are dropped there too); a stop puts the undelivered rest back.
//   setConfig (the main loop): takes new settings when they differ; waits for a running pass.
// Lock order: configLock_, then queueLock_. A subclass supplies connect, isConnected, processItem and
// disconnect; the base calls disconnect exactly once after every pass whose connect succeeded.
// The owner starts a thread with startThreads once it is fully constructed and stops it with stopThreads
// before releasing it, so that neither the worker nor a backup replay ever calls into a half-built or
// half-destroyed object; destruction hands what is still queued to the backup handler, if any (without one it
// is lost).
// Limits: the limit members mirror the settings (limitPeriodSeconds_ in seconds); subclasses read them under
// configLock_.

#include <QString>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "collector/actions/backup_handler.h"
#include "common/logging_file.h"
#include "common/thread_wrapper.h"
#include "configuration/actions/action_config.h"
#include "pb_main.pb.h"
#include "platform/win32/sync.h"

namespace dorvane::velmora::collector {

class ActionThread : public ThreadWrapper, public BackupClient {
  public:
    struct QueueStatus {
        int32_t queuedItems = 0;
        int32_t threadCount = 1;
        int64_t lastTakeTime = 0;
    };

    ActionThread(logging::LoggingFile& log, const configuration::ActionConfig& config, bool withBackup);
    ~ActionThread() override;

    virtual bool connect() = 0;
    virtual void setProcessing(bool) {}
    virtual bool isConnected() = 0;
    virtual void beginBackupProcessing() {}
    virtual void endBackupProcessing() {}
    // The backup replay probes the target under configLock_, so never beside a delivery pass.
    void enterBackupProbe() override { win32::EnterCriticalSection(&configLock_); }
    void leaveBackupProbe() override { win32::LeaveCriticalSection(&configLock_); }
    virtual void addItem(const PBData& item);
    virtual void setConfig(const configuration::ActionConfig& config);
    virtual int32_t threadCount() { return 1; }
    virtual std::vector<QueueStatus> getQueueStatus();
    virtual bool repairWorker() { return true; }
    virtual bool isWorkerHealthy() { return true; }
    // One delivery pass over `items`; returns the number delivered.
    virtual int32_t processItems(std::list<PBData>& items);
    virtual bool processItem(PBData& item) = 0;
    virtual void disconnect() = 0;

    // Starts the worker and then, when the backup handler found a backup file with data, its replay. True
    // when the worker runs.
    bool startThreads();
    // Stops the backup replay, then the worker (each within the thread base's time limit). True when the
    // worker has ended.
    bool stopThreads();

    size_t queueCount();
    // The settings' name and type, read under configLock_.
    QString actionName();
    int32_t actionType();

  protected:
    void doWork() override;
    void updateLimitPeriod();
    void dumpQueueToBackupFile();
    // Puts `items` back at the end of the queue, in order.
    void requeue(std::list<PBData>& items);

    configuration::ActionConfig actionConfig_;
    std::atomic<uint64_t> deliveredCount_{0};
    int32_t limitValue_ = 0;
    int32_t limitPeriod_ = 0;
    int32_t limitPeriodSeconds_ = 0;
    int32_t limitScale_ = 1;
    bool settingsChanged_ = false;
    logging::LoggingFile& log_;
    std::list<PBData> queue_;
    win32::CRITICAL_SECTION queueLock_;
    int32_t inProgressCount_ = 0;
    int64_t lastTakeTime_ = 0;
    int32_t workerNumber_ = 0;
    win32::CRITICAL_SECTION configLock_;

  private:
    bool withBackup_;
    // Present when the thread was created with the backup switch on.
    std::unique_ptr<ClientBackupHandler> backupHandler_;
};

}  // namespace dorvane::velmora::collector
