#include "collector/actions/action_thread.h"

#include <malloc.h>

#include <algorithm>
#include <iterator>

#include "common/debug_names.h"
#include "common/log_escape.h"
#include "platform/win32/clock.h"

namespace dorvane::velmora::collector {

namespace {

using Names = logging::DebugNames<"dorvane::velmora::collector::ActionThread">;
constexpr std::string_view kDoWork = Names::of<"doWork">;
constexpr std::string_view kProcessItems = Names::of<"processItems">;
constexpr std::string_view kAddItem = Names::of<"addItem">;
constexpr std::string_view kKeepInBackup = Names::of<"keepInBackup">;
constexpr std::string_view kDumpQueue = Names::of<"dumpQueueToBackupFile">;

// A queue that held this much is given back to the system once it has drained.
constexpr size_t kTrimAfterBytes = size_t(8) << 20;
// What a queued envelope and each of its records take beyond their encoded bytes (objects, string headers,
// list nodes), measured on decoded agent envelopes.
constexpr size_t kEnvelopeOverhead = 256;
constexpr size_t kRecordOverhead = 320;

// "name" as one line of the debug log.
std::string quotedName(const QString& name) { return "\"" + escapeForLog(name.toStdString()) + "\""; }

bool expiredAt(const QueuedEnvelope& item, int64_t now) {
    const PBData& envelope = item.envelope();
    return !envelope.has_timestampexpire() || envelope.timestampexpire() <= now;
}
}  // namespace

size_t ActionThread::queuedCost(const PBData& item) {
    return item.ByteSizeLong() + kEnvelopeOverhead + kRecordOverhead * size_t(item.eventlog_size());
}

size_t ActionThread::queuedCost(const QueuedEnvelope& item) {
    // The size measured when the envelope was taken: a shared envelope is never measured again.
    const QueuedEnvelope::Rendering* rendering = item.rendering();
    const size_t rendered =
        rendering == nullptr ? 0 : rendering->text.size() + rendering->ends.size() * sizeof(uint32_t);
    return item.encodedSize() + rendered + kEnvelopeOverhead +
           kRecordOverhead * size_t(item.envelope().eventlog_size());
}

ActionThread::ActionThread(logging::LoggingFile& log, const configuration::ActionConfig& config,
                           bool withBackup, BackupProbes probes)
    : actionConfig_(config),
      log_(log),
      handedConfig_(config),
      pollingInterval_(config.polling_interval),
      withBackup_(withBackup),
      probes_(std::move(probes)) {
    win32::InitializeCriticalSection(&queueLock_);
    win32::InitializeCriticalSection(&configLock_);
    win32::InitializeCriticalSection(&settingsLock_);
    win32::InitializeCriticalSection(&backupLock_);
    win32::InitializeCriticalSection(&heldBackLock_);
    if (withBackup_)
        backupHandler_ = std::make_unique<ClientBackupHandler>(
            *this, log_, actionConfig_.actionBackupFileName(), QStringLiteral("Velmora Collector"), probes_);
    updateLimitPeriod();
    constexpr std::string_view kFunction = Names::of<"ActionThread">;
    log_.log(logging::kLogInfo, kFunction, "Starting thread for action");
    log_.log(logging::kLogInfo, kFunction, actionConfig_.name.toStdString());
}

ActionThread::~ActionThread() {
    constexpr std::string_view kFunction = Names::of<"~ActionThread">;
    log_.logNumber(logging::kLogInfo, kFunction, "Destroying, item count is", int32_t(queueCount()));
    log_.log(logging::kLogInfo, kFunction, actionConfig_.name.toStdString());
    {
        win32::CriticalSectionLock guard(&backupLock_);
        replayAllowed_ = false;
    }
    if (backupHandler_) backupHandler_->stop();
    dumpQueueToBackupFile();
    backupHandler_.reset();
    win32::DeleteCriticalSection(&heldBackLock_);
    win32::DeleteCriticalSection(&backupLock_);
    win32::DeleteCriticalSection(&settingsLock_);
    win32::DeleteCriticalSection(&queueLock_);
    win32::DeleteCriticalSection(&configLock_);
}

bool ActionThread::stopHelpers() {
    ClientBackupHandler* handler = nullptr;
    {
        win32::CriticalSectionLock guard(&backupLock_);
        replayAllowed_ = false;
        handler = backupHandler_.get();
    }
    return handler == nullptr || handler->stopUnlessGivenUp();
}

bool ActionThread::startThreads() {
    {
        win32::CriticalSectionLock guard(&configLock_);
        callerMayDeliver_ = deliversOnCaller();
        arrivalsWake_ = arrivalsStartPasses();
    }
    // The backup replay starts after the worker: it calls isConnected, connect and addItem of the subclass.
    const bool started = start();
    win32::CriticalSectionLock guard(&backupLock_);
    replayAllowed_ = started;
    backupFrozen_ = false;
    if (started && backupHandler_ && backupHandler_->isReadyToReplay()) backupHandler_->start();
    return started;
}

bool ActionThread::stopThreads() {
    // The backup replay stops first, while the subclass it calls into still exists. From here on the worker
    // no longer replaces the handler, so it can be stopped outside backupLock_ (the replay may call addItem,
    // which takes that lock).
    // A worker blocked in a call to its peer would hold configLock_, which the replay's probe waits for: the
    // request ends that call (interruptDelivery).
    requestStop();
    ClientBackupHandler* handler = nullptr;
    {
        win32::CriticalSectionLock guard(&backupLock_);
        replayAllowed_ = false;
        backupFrozen_ = true;
        handler = backupHandler_.get();
    }
    if (handler != nullptr) handler->stop();
    const bool stopped = stop();
    if (stopped) {
        // Settings the worker did not take yet may name another backup folder: the queue goes there.
        {
            win32::CriticalSectionLock guard(&configLock_);
            applyPendingSettings();
        }
        followBackupFolder(true);
    }
    // Also when the worker is stuck in a call: what it has not started on is taken from under it.
    dumpQueueToBackupFile();
    return stopped;
}

void ActionThread::dumpQueueToBackupFile() {
    std::list<QueuedEnvelope> all;
    std::list<QueuedEnvelope> behind;
    bool first = false;
    bool queueIsOlder = false;
    {
        // No item is on its way from heldBack_ to the file meanwhile: the dump sees each where it is.
        win32::CriticalSectionLock order(&heldBackLock_);
        {
            win32::CriticalSectionLock guard(&queueLock_);
            first = !handedOver_;
            handedOver_ = true;
            all.splice(all.end(), inPass_);
            all.splice(all.end(), queue_);
            behind.swap(heldBack_);
            // Records went to the file behind the queue's items and are not all back: the queue goes first.
            queueIsOlder = overflowing_;
            queuedBytes_ = 0;
            // From here on every item goes to the backup file or is dropped: none waits for this thread.
            unblock();
            updateDecodeAhead();
        }
        // Once per thread: afterwards every item goes to the file as it comes (keepInBackup).
        if (first) {
            const int32_t count = int32_t(all.size() + behind.size());
            int32_t written = 0;
            bool haveHandler = false;
            {
                win32::CriticalSectionLock guard(&backupLock_);
                if (backupHandler_) {
                    haveHandler = true;
                    log_.log(logging::kLogWarning, kDumpQueue, "We have a backup handler for this action");
                    written = backupHandler_->dumpToFile(all, behind, queueIsOlder);
                    if (written < count) keepFailed_ = true;
                }
            }
            logLostItems(haveHandler, count, written);
        }
    }
    // The items a backup replay handed over are now delivered or in the backup file, unless a write failed:
    // its working copy, which kept them until now, may go. Asked outside backupLock_, as the handler asks
    // for the queue's lock; the handler stays, as the worker no longer replaces it (stopThreads, or ended).
    ClientBackupHandler* handler = nullptr;
    {
        win32::CriticalSectionLock guard(&backupLock_);
        if (!keepFailed_) handler = backupHandler_.get();
    }
    if (handler != nullptr) handler->releaseHeldCopy();
}

void ActionThread::keepInBackup(std::list<QueuedEnvelope>& items, const char* why) {
    if (items.empty()) return;
    const int32_t count = int32_t(items.size());
    int32_t written = 0;
    bool haveHandler = false;
    {
        win32::CriticalSectionLock guard(&backupLock_);
        if (backupHandler_) {
            haveHandler = true;
            written = backupHandler_->appendToFile(items);
            if (written < count) keepFailed_ = true;
        }
    }
    items.clear();
    if (haveHandler) log_.logNumber(logging::kLogWarning, kKeepInBackup, why, count);
    logLostItems(haveHandler, count, written);
}

void ActionThread::logLostItems(bool haveHandler, int32_t count, int32_t written) {
    if (!haveHandler && count > 0)
        log_.logNumber(logging::kLogError, kKeepInBackup, "No backup file for this action, items dropped",
                       count);
    else if (written < count)
        log_.logNumber(logging::kLogError, kKeepInBackup,
                       "Items could not be written to the backup file and are lost", count - written);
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

size_t ActionThread::queuedBytes() {
    win32::CriticalSectionLock guard(&queueLock_);
    return queuedBytes_;
}

QString ActionThread::actionName() {
    win32::CriticalSectionLock guard(&settingsLock_);
    return handedConfig_.name;
}

int32_t ActionThread::actionType() {
    win32::CriticalSectionLock guard(&settingsLock_);
    return handedConfig_.type;
}

bool ActionThread::hasRoom() {
    win32::CriticalSectionLock guard(&queueLock_);
    return !handedOver_ && queuedBytes_ < maxQueuedBytes_ / 2;
}

bool ActionThread::holdsNoItems() {
    win32::CriticalSectionLock guard(&queueLock_);
    return queue_.empty() && inPass_.empty() && inProgressCount_ == 0 && !takenForPass_;
}

void ActionThread::addItem(const PBData& item) { addItem(QueuedEnvelope(PBData(item))); }

void ActionThread::addItem(PBData&& item) { addItem(QueuedEnvelope(std::move(item))); }

void ActionThread::addItem(QueuedEnvelope&& item) { queueItem(std::move(item), false); }

void ActionThread::addReplayedItem(const PBData& item) { queueItem(QueuedEnvelope(PBData(item)), true); }

bool ActionThread::queueIfFits(QueuedEnvelope& item, size_t cost, bool replayed, bool& wake) {
    win32::CriticalSectionLock guard(&queueLock_);
    const bool fits = queuedBytes_ == 0 || queuedBytes_ + cost <= maxQueuedBytes_;
    // Once items went to the backup file, later arrivals follow them there (see overflowing_); what the
    // replay brings back is older than anything queued after it.
    if (handedOver_ || !fits || (overflowing_ && !replayed)) return false;
    // Only the first item of a queue the worker has not taken yet wakes it: the event keeps that signal
    // until the worker's next wait, and the worker takes the whole queue once it runs.
    wake = queue_.empty();
    queue_.push_back(std::move(item));
    queuedBytes_ += cost;
    peakQueuedBytes_ = std::max(peakQueuedBytes_, queuedBytes_);
    updateDecodeAhead();
    return true;
}

void ActionThread::queueItem(QueuedEnvelope&& item, bool replayed) {
    const size_t cost = queuedCost(item);
    bool wake = false;
    bool queued = queueIfFits(item, cost, replayed, wake);
    if (queued) {
        if (wake) wakeForItems();  // see doWork
        return;
    }
    // One at a time from here: the file and the items held back to follow its records keep their order.
    win32::CriticalSectionLock order(&heldBackLock_);
    if (!replayed) {
        bool following = false;
        bool holding = false;
        {
            win32::CriticalSectionLock guard(&queueLock_);
            following = overflowing_ && !handedOver_;
            holding = following && !heldBack_.empty();
        }
        // The file has given back every record written to it: arrivals are queued again, after them (and
        // after what was held back to follow them).
        if (following && fileTakenBackNow()) {
            queueHeldBack();
            queued = queueIfFits(item, cost, false, wake);
        } else if (holding) {
            // Behind what waits for the file to take it.
            win32::CriticalSectionLock guard(&queueLock_);
            if (!handedOver_) {
                heldBack_.push_back(std::move(item));
                return;
            }
        }
    }
    if (queued) {
        if (wake) wakeForItems();  // see doWork
        return;
    }
    bool written = false;
    {
        win32::CriticalSectionLock guard(&backupLock_);
        PBData scratch;
        if (backupHandler_) written = backupHandler_->writeToFile(item.standalone(scratch));
        // The replay brings it back once the queue has room again.
        if (written && replayAllowed_) backupHandler_->start();
    }
    win32::CriticalSectionLock guard(&queueLock_);
    if (written) {
        if (!overflowing_)
            log_.logNumber(logging::kLogWarning, kAddItem,
                           "Action queue is full, items go to the backup file", int32_t(queue_.size()));
        overflowing_ = true;
        return;
    }
    if (handedOver_) {
        log_.log(logging::kLogError, kAddItem,
                 "Item arrived after the queue was handed over and could not be kept");
        return;
    }
    // Rather held back than lost; the dispatcher sees takesMore false and sends nothing more until the action
    // can take items again, so what is held back is at most what one dispatch carries.
    if (!blocked_.load())
        log_.logNumber(logging::kLogError, kAddItem,
                       withBackup_ ? "Action queue and backup file are full, new items are held back"
                                   : "Action queue is full, new items are held back",
                       int32_t(queue_.size()));
    blocked_ = true;
    if (overflowing_ && !replayed) {
        // Older items wait in the file: this one waits behind them, until the file takes it or has given them
        // all back (moveHeldBack).
        heldBack_.push_back(std::move(item));
        return;
    }
    // Nothing waits in the file: past the bound, in its place in the queue.
    queue_.push_back(std::move(item));
    queuedBytes_ += cost;
    peakQueuedBytes_ = std::max(peakQueuedBytes_, queuedBytes_);
    updateDecodeAhead();
    wakeForItems();
}

bool ActionThread::fileTakenBackNow() {
    win32::CriticalSectionLock guard(&backupLock_);
    return !backupHandler_ || backupHandler_->takenBack();
}

void ActionThread::queueHeldBack() {
    bool moved = false;
    {
        win32::CriticalSectionLock guard(&queueLock_);
        if (!overflowing_ || handedOver_) return;
        log_.logNumber(logging::kLogWarning, kAddItem, "Backup file taken back, items are queued again",
                       int32_t(queue_.size()));
        overflowing_ = false;
        moved = !heldBack_.empty();
        for (const QueuedEnvelope& held : heldBack_) queuedBytes_ += queuedCost(held);
        queue_.splice(queue_.end(), heldBack_);
        peakQueuedBytes_ = std::max(peakQueuedBytes_, queuedBytes_);
        // Room again as after any drain: below half the bound.
        releaseCost(0);
    }
    if (moved) wakeForItems();  // items queued without addItem, as in returnFromPass
}

bool ActionThread::moveHeldBack(bool toFile) {
    win32::CriticalSectionLock order(&heldBackLock_);
    {
        win32::CriticalSectionLock guard(&queueLock_);
        if (heldBack_.empty()) return false;
        if (handedOver_) return true;  // the stop took them
    }
    if (fileTakenBackNow()) {
        queueHeldBack();
        return true;
    }
    if (!toFile) return true;
    // Oldest first, each behind the last: stops at the first the file refuses.
    bool measured = false;
    for (;;) {
        std::list<QueuedEnvelope> next;
        {
            win32::CriticalSectionLock guard(&queueLock_);
            if (heldBack_.empty() || handedOver_) break;
            next.splice(next.end(), heldBack_, heldBack_.begin());
        }
        bool written = false;
        {
            win32::CriticalSectionLock guard(&backupLock_);
            if (backupHandler_) {
                if (!measured) backupHandler_->measureAgain();
                measured = true;
                PBData scratch;
                written = backupHandler_->writeToFile(next.front().standalone(scratch));
                if (written && replayAllowed_) backupHandler_->start();
            }
        }
        if (written) continue;
        {
            win32::CriticalSectionLock guard(&queueLock_);
            if (!handedOver_) {
                heldBack_.splice(heldBack_.begin(), next);
                return true;
            }
        }
        keepInBackup(next, "Item held back for the backup file when the queue was handed over");
        return true;
    }
    win32::CriticalSectionLock guard(&queueLock_);
    if (handedOver_) return true;
    log_.log(logging::kLogWarning, kAddItem, "Backup file takes items again");
    unblock();
    return true;
}

void ActionThread::fileTakenBack() { moveHeldBack(false); }

void ActionThread::wakeForItems() {
    if (arrivalsWake_.load()) win32::SetEvent(stopEvent_);
}

void ActionThread::returnFromPass(std::list<QueuedEnvelope>& back, size_t takenCost) {
    size_t cost = 0;
    for (const QueuedEnvelope& item : back) cost += queuedCost(item);
    const bool returned = !back.empty();
    std::list<QueuedEnvelope> toBackup;
    {
        win32::CriticalSectionLock guard(&queueLock_);
        if (handedOver_) {
            toBackup.swap(back);
        } else {
            queuedBytes_ += cost;
            queue_.splice(queue_.end(), back);
        }
        releaseCost(takenCost);
    }
    // Items put back without addItem: the worker is told, as addItem tells it of the first of a queue.
    if (returned && toBackup.empty()) wakeForItems();
    keepInBackup(toBackup, "Items of a pass that ended after the queue was handed over");
}

std::vector<ActionThread::QueueStatus> ActionThread::getQueueStatus() {
    win32::CriticalSectionLock guard(&queueLock_);
    return {QueueStatus{int32_t(queue_.size() + inPass_.size()) + inProgressCount_, 1, lastTakeTime_}};
}

void ActionThread::setConfig(const configuration::ActionConfig& config) {
    {
        win32::CriticalSectionLock guard(&settingsLock_);
        if (config == handedConfig_) return;
        handedConfig_ = config;
        settingsPending_ = true;
    }
    // Said as the settings are handed over, once per change; the worker takes them at its next pass.
    log_.logText(logging::kLogWarning, Names::of<"setConfig">, "Configuration for action changed",
                 config.name.toStdString());
}

bool ActionThread::applyPendingSettings() {
    configuration::ActionConfig taken;
    {
        win32::CriticalSectionLock guard(&settingsLock_);
        if (!settingsPending_) return false;
        taken = handedConfig_;
        settingsPending_ = false;
    }
    actionConfig_ = std::move(taken);
    updateLimitPeriod();
    settingsChanged_ = true;
    settingsApplied();
    callerMayDeliver_ = deliversOnCaller();
    arrivalsWake_ = arrivalsStartPasses();
    pollingInterval_ = actionConfig_.polling_interval;
    return true;
}

bool ActionThread::holdsDecodingBack() const {
    return aheadHeld_.load() && win32::GetTickCount64() - progressTick_.load() < kKeepingUpMs;
}

void ActionThread::releaseCost(size_t cost) {
    if (cost != 0) progressTick_ = win32::GetTickCount64();
    queuedBytes_ = cost < queuedBytes_ ? queuedBytes_ - cost : 0;
    if (queue_.empty() && inPass_.empty()) queuedBytes_ = 0;
    // Half the bound, not just below it, so that a slow target does not let the dispatcher through item by
    // item.
    // Not while items are held back to follow the file's records: the file, or the replay's taking its
    // records back, decides (moveHeldBack), once, not every arrival.
    if (blocked_.load() && queuedBytes_ < maxQueuedBytes_ / 2 && heldBack_.empty()) unblock();
    updateDecodeAhead();
}

void ActionThread::unblock() {
    if (!blocked_.exchange(false)) return;
    log_.logNumber(logging::kLogWarning, kAddItem, "Action queue has room again", int32_t(queue_.size()));
    if (roomEvent_ != nullptr) win32::SetEvent(roomEvent_);
}

void ActionThread::updateDecodeAhead() {
    behind_.store(queuedBytes_ > 0 && !failing_, std::memory_order_relaxed);
    const bool held = aheadHeld_.load();
    // Half the amount to resume, so that decoding goes on in stretches rather than chunk by chunk.
    const bool hold = !failing_ && !handedOver_ &&
                      (held ? queuedBytes_ >= decodeAheadBytes_ / 2 : queuedBytes_ > decodeAheadBytes_);
    if (hold == held) return;
    if (hold) progressTick_ = win32::GetTickCount64();
    aheadHeld_ = hold;
    if (!hold && roomEvent_ != nullptr) win32::SetEvent(roomEvent_);
}

void ActionThread::retryBackupFile() {
    if (!withBackup_ || !blocked_.load()) return;
    if (moveHeldBack(true)) return;
    std::list<QueuedEnvelope> newest;
    size_t cost = 0;
    {
        win32::CriticalSectionLock guard(&queueLock_);
        if (queue_.empty() || handedOver_) return;
        newest.splice(newest.end(), queue_, std::prev(queue_.end()));
        cost = queuedCost(newest.front());
    }
    bool written = false;
    {
        win32::CriticalSectionLock guard(&backupLock_);
        if (backupHandler_) {
            backupHandler_->measureAgain();
            PBData scratch;
            written = backupHandler_->writeToFile(newest.front().standalone(scratch));
            if (written && replayAllowed_) backupHandler_->start();
        }
    }
    {
        win32::CriticalSectionLock guard(&queueLock_);
        if (written) {
            log_.log(logging::kLogWarning, kAddItem, "Backup file takes items again");
            // The newest item is in the file now: what arrives after it follows it there.
            overflowing_ = true;
            releaseCost(cost);
            unblock();
            return;
        }
        // Still refused: the item goes back where it was, unless the queue was handed over meanwhile.
        if (!handedOver_) {
            queue_.splice(queue_.end(), newest);
            wakeForItems();  // as in returnFromPass
            return;
        }
    }
    keepInBackup(newest, "Item of a retry that ended after the queue was handed over");
}

void ActionThread::returnPassToQueue() {
    // The rest of the pass moves in one step under the queue lock: a stop that takes the queue meanwhile
    // finds every item either in the pass or in the queue, so the backup file keeps their order.
    std::list<QueuedEnvelope> toBackup;
    {
        win32::CriticalSectionLock guard(&queueLock_);
        if (handedOver_) {
            toBackup.swap(inPass_);
        } else {
            queue_.splice(queue_.begin(), inPass_);
        }
        releaseCost(0);
    }
    keepInBackup(toBackup, "Items of a pass that ended after the queue was handed over");
}

int32_t ActionThread::processItems(std::list<QueuedEnvelope>& items) {
    win32::CriticalSectionLock configGuard(&configLock_);
    applyPendingSettings();
    if (settingsChanged_) {
        setProcessing(true);
        settingsChanged_ = false;
    }
    {
        win32::CriticalSectionLock guard(&queueLock_);
        inPass_.splice(inPass_.end(), items);
    }
    bool failed = false;
    const int32_t delivered = runPass(stretchUntil_, failed);
    if (failed) passFailed_ = true;
    return delivered;
}

int32_t ActionThread::runPass(uint64_t stretchUntil, bool& failed) {
    failed = false;
    lastError_.clear();
    if (!connect()) {
        logFailure("Unable to connect to action", failureText());
        // The target failed, not the items: each is kept, expired or not, however long the target stays
        // down (the queue's bound and the backup file hold them), and tried again by the next pass. Expiry
        // drops only an item that the target itself refused.
        returnPassToQueue();
        failed = !stopping();
        return 0;
    }
    connectionLost_ = false;
    int32_t delivered = 0;
    std::list<QueuedEnvelope> hand;
    const size_t runLimit = std::max<size_t>(1, runLength());
    for (;;) {
        // A worker's pass that has delivered all it took takes what came meanwhile, for a while (see
        // kPassStretchMs); never after a failure, which waits for the next pass.
        const bool stretch = stretchUntil != 0 && !failed && !settingsPending_.load() &&
                             win32::GetTickCount64() < stretchUntil;
        {
            win32::CriticalSectionLock guard(&queueLock_);
            if (stretch && inPass_.empty()) {
                inPass_.splice(inPass_.end(), queue_);
                lastTakeTime_ = win32::time64();
            }
            if (inPass_.empty() || stopping() || connectionLost_) break;
            auto end = inPass_.begin();
            for (size_t n = 0; n < runLimit && end != inPass_.end(); ++n) ++end;
            hand.splice(hand.end(), inPass_, inPass_.begin(), end);
            inProgressCount_ = int32_t(hand.size());
        }
        const size_t whole = std::min(processRun(hand), hand.size());
        // A stop or a lost connection ends the pass: an item that failed then goes back unchanged.
        const bool ending = stopping() || connectionLost_;
        size_t freed = 0;
        for (size_t n = 0; n < whole; ++n) {
            ++delivered;
            freed += queuedCost(hand.front());
            hand.pop_front();
        }
        // The items after a failed one were not tried (or only partly): they stay first in the pass.
        std::list<QueuedEnvelope> untried;
        if (!hand.empty()) untried.splice(untried.end(), hand, std::next(hand.begin()), hand.end());
        bool addedBack = false;
        if (!hand.empty()) {
            QueuedEnvelope& item = hand.front();
            failed = true;
            if (!ending && expiredAt(item, win32::time64())) {
                log_.logNumber(logging::kLogError, kProcessItems,
                               "Error from processItem, but item is expired and will be discarded",
                               int32_t(item.envelope().timestampexpire()));
                freed += queuedCost(item);
                hand.clear();
            } else if (!ending) {
                log_.logNumber(logging::kLogWarning, kProcessItems,
                               "Error from processItem, adding back to queue", int32_t(queueCount()));
                for (bool flag : item.envelope().processed())
                    log_.logNumber(logging::kLogInfo, kProcessItems, "Processed status", flag ? 1 : 0);
                addedBack = true;
            }
        }
        std::list<QueuedEnvelope> toBackup;
        {
            win32::CriticalSectionLock guard(&queueLock_);
            inProgressCount_ = 0;
            if (handedOver_) {
                toBackup.splice(toBackup.end(), hand);
                toBackup.splice(toBackup.end(), untried);
            } else {
                inPass_.splice(inPass_.begin(), untried);
                if (ending)
                    inPass_.splice(inPass_.begin(), hand);
                else
                    queue_.splice(queue_.end(), hand);
            }
            releaseCost(freed);
        }
        if (addedBack)
            log_.logNumber(logging::kLogInfo, kProcessItems, "Added to queue", int32_t(queueCount()));
        // The queue went to the backup file while these items were in hand (a stop that did not wait).
        keepInBackup(toBackup, "Item of a pass that ended after the queue was handed over");
    }
    disconnect();
    setProcessing(false);
    bool interrupted = false;
    {
        win32::CriticalSectionLock guard(&queueLock_);
        interrupted = !inPass_.empty();
    }
    if (interrupted) {
        log_.logNumber(
            2, kProcessItems,
            "Processing interrupted due to shut down or error, moving remaining items back to main queue",
            stopping() ? 1 : 0);
        returnPassToQueue();
    }
    // The sender's reason, once per pass.
    if (failed) logFailure("Delivery to action failed", failureText());
    failed = failed && !stopping();
    return delivered;
}

void ActionThread::addItems(std::list<QueuedEnvelope>& items) {
    if (!items.empty() && isRunning() && !stopping() && callerMayDeliver_.load() &&
        win32::TryEnterCriticalSection(&configLock_)) {
        deliverOnCaller(items);
        win32::LeaveCriticalSection(&configLock_);
    }
    for (QueuedEnvelope& item : items) addItem(std::move(item));
    items.clear();
}

void ActionThread::deliverOnCaller(std::list<QueuedEnvelope>& items) {
    if (!deliversOnCaller() || settingsPending_.load() || settingsChanged_) return;
    {
        win32::CriticalSectionLock guard(&queueLock_);
        // Anything queued, in a pass or going to the backup file comes first, and a failing target is the
        // worker's to retry after its sleep: those items wait their turn in the queue.
        if (handedOver_ || failing_ || overflowing_ || blocked_.load() || takenForPass_ || !queue_.empty() ||
            !inPass_.empty() || inProgressCount_ != 0)
            return;
        // Counted as queued while the pass holds them, as the worker's are.
        for (const QueuedEnvelope& item : items) queuedBytes_ += queuedCost(item);
        peakQueuedBytes_ = std::max(peakQueuedBytes_, queuedBytes_);
        inPass_.splice(inPass_.end(), items);
        lastTakeTime_ = win32::time64();
        updateDecodeAhead();
    }
    bool failed = false;
    runPass(0, failed);
    bool wake = false;
    {
        win32::CriticalSectionLock guard(&queueLock_);
        if (failed) {
            // The worker tries these items after its sleep, which no arrival ends now (sleepBetweenPasses).
            failing_ = true;
            updateDecodeAhead();
        }
        // What the pass left queued is the worker's now: after a failure for its pass after the sleep.
        wake = !failed && !queue_.empty();
    }
    if (wake) wakeForItems();
}

void ActionThread::logFailure(const char* message, const std::string& text) {
    // A target that stays down fails every pass; its line once a minute says as much, with the count.
    failureLine_.logText(log_, logging::kLogError, kProcessItems, message, text);
}

std::string ActionThread::actionAndTarget() {
    std::string text = quotedName(actionConfig_.name);
    const std::string target = deliveryTarget();
    if (!target.empty()) text += " at " + target;
    return text;
}

std::string ActionThread::failureText() {
    return lastError_.empty() ? actionAndTarget() : actionAndTarget() + ": " + lastError_;
}

size_t ActionThread::processRun(std::list<QueuedEnvelope>& run) {
    size_t whole = 0;
    for (QueuedEnvelope& item : run) {
        if (!processItem(item)) break;
        ++whole;
    }
    return whole;
}

bool ActionThread::afterPass(int32_t delivered) {
    bool trim = false;
    {
        win32::CriticalSectionLock guard(&queueLock_);
        if (queue_.empty() && inPass_.empty() && peakQueuedBytes_ >= kTrimAfterBytes) {
            peakQueuedBytes_ = 0;
            trim = true;
        }
    }
    // A drained backlog gives its memory back instead of keeping it as the heap's free space.
    if (trim) ::malloc_trim(0);
    if (delivered == 0) return false;
    // The target takes items again: what went to the backup file comes back now, not at the next retry.
    win32::CriticalSectionLock guard(&backupLock_);
    if (replayAllowed_ && backupHandler_ && backupHandler_->isReadyToReplay()) {
        backupHandler_->wake();
        backupHandler_->start();
    }
    return true;
}

void ActionThread::resumeIdleReplay() {
    if (queueCount() > 0) return;
    // A replay that was ending just as more items went to the file leaves them there with nobody to bring
    // them back; an idle worker with a reachable target picks them up within one polling interval.
    win32::CriticalSectionLock guard(&backupLock_);
    if (replayAllowed_ && backupHandler_ && !backupHandler_->isRunning() && backupHandler_->isReadyToReplay())
        backupHandler_->start();
}

void ActionThread::followBackupFolder(bool workerEnded) {
    std::string name;
    {
        win32::CriticalSectionLock guard(&configLock_);
        name = actionConfig_.actionBackupFileName();
    }
    std::unique_ptr<ClientBackupHandler> former;
    {
        win32::CriticalSectionLock guard(&backupLock_);
        if (!backupHandler_ || backupHandler_->backupFileName() == name) return;
        // A stop in progress owns the handler until the worker has ended.
        if (backupFrozen_ && !workerEnded) return;
        former = std::move(backupHandler_);
        backupHandler_ = std::make_unique<ClientBackupHandler>(*this, log_, name,
                                                               QStringLiteral("Velmora Collector"), probes_);
    }
    // New items already go to the new folder. The former handler's replay ends first (it may wait for
    // configLock_, which is not held here); then its records move over, so that the next start, which looks
    // only in the new folder, finds them.
    former->stop();
    const std::string formerName = former->backupFileName();
    const bool copyHeld = former->holdsCopy();
    const int64_t copyHandedTo = former->copyHandedTo();
    former.reset();
    win32::CriticalSectionLock guard(&backupLock_);
    backupHandler_->adopt(formerName, copyHeld, copyHandedTo);
    if (replayAllowed_ && backupHandler_->isReadyToReplay()) backupHandler_->start();
}

ActionThread::PassEnd ActionThread::workerPass() {
    std::list<QueuedEnvelope> taken;
    {
        win32::CriticalSectionLock guard(&queueLock_);
        log_.logTwoNumbers(logging::kLogDetail, kDoWork, "Processing queue items (a)", workerNumber_,
                           int32_t(queue_.size()));
        taken.swap(queue_);
        takenForPass_ = true;
        lastTakeTime_ = win32::time64();
    }
    passFailed_ = false;
    if (passTakesArrivals()) stretchUntil_ = win32::GetTickCount64() + passStretchMs_;
    PassEnd end;
    end.delivered = processItems(taken);
    stretchUntil_ = 0;
    end.failed = passFailed_;
    {
        win32::CriticalSectionLock guard(&queueLock_);
        takenForPass_ = false;
        // A target that fails takes no part in holding decoding back: its queue fills to the bound.
        failing_ = end.failed;
        updateDecodeAhead();
    }
    log_.logTwoNumbers(logging::kLogDetail, kDoWork, "Processing queue items (b)", workerNumber_,
                       int32_t(queueCount()));
    log_.logTwoNumbers(logging::kLogDetail, kDoWork, "Processed queue items", workerNumber_, end.delivered);
    followBackupFolder();
    end.replayLooked = afterPass(end.delivered);
    return end;
}

bool ActionThread::nextPassAtOnce(const PassEnd& end) const {
    // The action counts deliveries (deliveredCount_, the text file) and this pass delivered without a
    // failure: the items that arrived meanwhile go at once. A failed pass waits out the sleep (what it could
    // not deliver is tried by the next pass), and so does every pass of an action that counts none (syslog,
    // e-mail): it makes one pass per polling interval however often records arrive and however long a pass
    // takes. A pass that delivered nothing never spins.
    return !end.failed && end.delivered > 0 && deliveredCount_.load() != 0;
}

bool ActionThread::lastPassFailed() {
    win32::CriticalSectionLock guard(&queueLock_);
    return failing_;
}

void ActionThread::sleepBetweenPasses(uint32_t ms) {
    const uint64_t until = win32::GetTickCount64() + ms;
    for (uint64_t now = win32::GetTickCount64(); now < until && !stopping(); now = win32::GetTickCount64()) {
        // The event is the stop's, and an arrival's for an action whose arrivals start passes (wakeForItems).
        // A target whose last pass failed, the worker's or a caller's, gets the whole sleep however many
        // records arrive meanwhile; the stop ends any sleep, so a long interval never outlasts its time-out.
        if (win32::WaitForSingleObject(stopEvent_, uint32_t(until - now)) == win32::WAIT_OBJECT_0 &&
            !stopping() && arrivalsWake_.load() && !lastPassFailed())
            return;
    }
}

ActionThread::SleepValues ActionThread::sleepValues(int32_t pollingInterval) {
    if (pollingInterval < 1) return {10, 500};
    const uint32_t ms = uint32_t(pollingInterval) * 1000;
    return {ms, ms};
}

void ActionThread::takeSettings() {
    bool applied = false;
    {
        win32::CriticalSectionLock guard(&configLock_);
        applied = applyPendingSettings();
    }
    if (applied) followBackupFolder();
}

void ActionThread::followPollingInterval(SleepValues& sleep, uint32_t& current) const {
    // Whether the worker took the settings as it woke or a pass took them (processItems), the sleeps follow
    // the interval the action runs on. Left as they were while the interval stays: other settings changed
    // leave the doubling where it had got to.
    const SleepValues now = sleepValues(pollingInterval_.load());
    if (now.start == sleep.start && now.ceiling == sleep.ceiling) return;
    sleep = now;
    // The first sleep of the new interval, as after a start: 20 ms for an interval of 0, n s for n.
    current = sleep.start < sleep.ceiling ? sleep.start * 2 : sleep.start;
}

void ActionThread::doWork() {
    {
        win32::CriticalSectionLock guard(&configLock_);
        arrivalsWake_ = arrivalsStartPasses();  // also for a worker started without startThreads
    }
    SleepValues sleep = sleepValues(pollingInterval_.load());
    uint32_t current = sleep.start;
    log_.logNumber(logging::kLogInfo, kDoWork, "(Worker) Thread starting", workerNumber_);
    while (!stopping()) {
        if (current < sleep.ceiling) current *= 2;
        takeSettings();
        // The passes: the first takes what the sleep gathered; nextPassAtOnce says whether another follows
        // at once (its sleep values derived afresh) or the sleep comes first.
        PassEnd last;
        while (queueCount() > 0 && !stopping()) {
            last = workerPass();
            if (!nextPassAtOnce(last)) break;
            takeSettings();
            sleep = sleepValues(pollingInterval_.load());
            current = sleep.start;
        }
        if (stopping()) break;
        // Straight after a pass that looked, a second look costs three file-system calls and finds the same:
        // records that reach the file later are found at the next wake, within one polling interval.
        if (!last.failed && !last.replayLooked) resumeIdleReplay();
        followPollingInterval(sleep, current);
        sleepBetweenPasses(current);
    }
    followBackupFolder();
    log_.logNumber(logging::kLogInfo, kDoWork, "Worker Thread Exited", workerNumber_);
}

}  // namespace dorvane::velmora::collector
