#pragma once
// Base of every action's worker thread. Owns the action's queue of envelopes, its own copy of the action's
// settings and (when created with the backup switch) its backup handler.
//   addItem (any thread): appends the item under queueLock_ (waking the worker when the action's arrivals
//     start passes, see arrivalsStartPasses); never waits for a delivery pass. Items are QueuedEnvelopes: an
//     envelope for several actions is shared by them, each with its own processed flags (processItem reads
//     the envelope and marks the item). Beyond kMaxQueuedBytes the item goes to the backup file instead, and
//     the backup handler replays it once the queue has room and the target can be reached; until the file has
//     given every item back, later arrivals follow them into it (arrival order is kept). Without a backup
//     handler, or when the file refuses it (its size and free-space limits, a failed write), the item is kept
//     rather than lost, and the action stops taking more (takesMore false); the dispatcher holds new items
//     back meanwhile (each decoding lane may have handed over one chunk's items more before it waits). Such
//     an item waits past the bound in the queue when nothing waits in the file (taking more again once the
//     queue is below half the bound, or retryBackupFile finds the file writable again); when older items
//     wait in the file, it is held back behind them (heldBack_), until retryBackupFile finds the file
//     writable again and writes it there, or the replay has taken every record back (fileTakenBack) and it
//     is queued behind them. Each change of that state is one line in the debug log.
//   Decoding ahead: while the target keeps up (the last pass did not fail, and items left the queue within
//     kKeepingUpMs), the queue need not hold more than the worker's next stretch of work; the rest is better
//     left undecoded, compact in the raw queue, with the listeners pausing the agents. So once the queue
//     holds more than decodeAheadBytes_ the action holds decoding back (holdsDecodingBack, lock-free) until
//     it is below half of that. Only the decoding lanes wait for it (PacketDispatcher::waitForRoom); other
//     callers of addItem are never refused or held, and the bound and the backup file work as above. After
//     a failed pass (the target down or failing), or while a pass is stuck, it holds nothing back: the queue
//     fills up to the bound and then the backup file as described above.
//   setConfig (any thread): hands new settings over under settingsLock_ and returns at once; the worker takes
//     them at the start of its next pass (settingsApplied tells the subclass).
//   doWork (the worker): takes the whole queue and runs processItems on it, then sleeps (polling_interval
//     seconds, or 20 ms doubling to 640 ms when it is 0) before it looks again. A changed interval holds
//     from the pass that takes the settings on, as after a start (the sleep under way when they are handed
//     over ends as it began); other settings leave the sleeps alone. One rule (nextPassAtOnce) says what
//     follows a pass: another pass at once only after one that delivered without a failure, for an action
//     that counts its deliveries (deliveredCount_: the text file); otherwise the sleep. So a
//     syslog or e-mail action makes one pass per interval, however often records arrive: a syslog pass
//     sends what the interval gathered on one connection. The sleep ends early on a stop and, for an action
//     whose arrivals start passes (plain and delimited text files), on an arrival, unless the last pass
//     failed: a target that just failed gets the whole sleep. A failed pass (its connect or an item failed)
//     is followed by the same sleep as any other: what it could not deliver is in the queue for the next
//     pass, and a target that recovers is served by it. No pause of its own.
//   processItems: under configLock_ for the whole pass: connect; deliver item by item through processItem
//     (or runLength items at a time through processRun), taking them out of the pass under queueLock_; the
//     items of a run after a failed one go back to the front of the pass; a failed item goes back to the
//     queue until its timestampExpire has passed; a pass that cannot connect puts every item back, expired
//     or not (the target, not the item, failed), in their order ahead of what arrived meanwhile. A stop, or a
//     subclass that lost its connection (connectionLost_), ends the pass after the item in hand: the rest
//     goes back to the front of the queue. A worker's pass may take the items that arrive while it runs
//     (passTakesArrivals); a caller's pass (addItems) is the same pass over the caller's items only. A failed
//     pass reaches the debug log at level 1 in one line that names the action, its target (deliveryTarget)
//     and the reason (lastError_). A target that stays down would give that line on every pass (every
//     640 ms with a polling interval of 0): the same line for the same action and target is written at most
//     once a minute, with the number of failed passes since it was last written.
//   requestStop / stopThreads / dumpQueueToBackupFile (the owner): the stop's request calls interruptDelivery
//     (a subclass ends a blocking call of its worker, so that the pass ends within the stop's time limit; the
//     owner that stops several actions requests all their stops first, so they wind down side by side);
//     then what a running pass has not started on and what is queued, in that order, is taken under
//     queueLock_ and written to the backup file in one dump, also when the worker is stuck in a call: ahead
//     of the records on disk when they arrived later (an overflow, a replay's working copy), so that the next
//     start delivers everything in the order it arrived; the items held back behind the file's records go
//     behind them. A worker that comes back later writes the item it held there itself. Once every item is
//     written and no pass holds any, the backup replay's working copy goes (releaseHeldCopy): what it kept
//     for the queue is in the backup file now.
// Lock order: configLock_, then heldBackLock_, then settingsLock_, queueLock_ or backupLock_ (never two of
// these three at once); backupLock_ before the backup handler's own lock. A subclass supplies
// connect, isConnected, processItem and disconnect; the base calls disconnect exactly once after every pass
// whose connect succeeded.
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
#include <string>
#include <vector>

#include "collector/actions/backup_handler.h"
#include "common/logging_file.h"
#include "common/repeated_line.h"
#include "common/thread_wrapper.h"
#include "configuration/actions/action_config.h"
#include "libs/protocol/queued_envelope.h"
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

    // What the queue may hold, counted by queuedCost; more goes to the backup file. The replay refills the
    // queue only while it holds less than half of that.
    static constexpr size_t kMaxQueuedBytes = size_t(64) << 20;
    // What the queue holds at most, by the same count, before the decoding waits for a target that keeps up:
    // some tens of milliseconds of a text file's work, so the worker does not run dry while decoding resumes
    // (bench/listener_e2e.sh, 16 connections: the records/s of an unbounded decode-ahead, at some 45-50 MiB
    // peak instead of 113-135).
    static constexpr size_t kDecodeAheadBytes = size_t(4) << 20;
    // A worker that has taken nothing off its queue for this long is not keeping up (a peer that hangs).
    static constexpr uint64_t kKeepingUpMs = 1000;
    // The same failure line of an action is written at most this often (see processItems).
    static constexpr uint64_t kRepeatedLineMs = logging::RepeatedLine::kIntervalMs;
    // The memory an envelope takes while queued, estimated from its encoded size and its record count (and
    // the text of its rendering, when it has one).
    static size_t queuedCost(const PBData& item);
    static size_t queuedCost(const QueuedEnvelope& item);

    // `probes` measure the backup file's limits (tests put their own in place).
    ActionThread(logging::LoggingFile& log, const configuration::ActionConfig& config, bool withBackup,
                 BackupProbes probes = {});
    ~ActionThread() override;

    bool connect() override = 0;
    void setProcessing(bool) override {}
    bool isConnected() override = 0;
    void beginBackupProcessing() override {}
    void endBackupProcessing() override {}
    // The backup replay probes the target under configLock_, so never beside a delivery pass.
    void enterBackupProbe() override { win32::EnterCriticalSection(&configLock_); }
    void leaveBackupProbe() override { win32::LeaveCriticalSection(&configLock_); }
    void addItem(const PBData& item) override;
    void addItem(PBData&& item);          // the same, taking the envelope instead of a copy
    void addItem(QueuedEnvelope&& item);  // the same for an envelope that other actions may share
    // The backup replay's addItem: queued within the bound also while arrivals go to the backup file.
    void addReplayedItem(const PBData& item) override;
    // addItem for the envelopes of one dispatch, in their order (a decoding lane's chunk; `items` is left
    // empty). When the subclass allows it (deliversOnCaller) and the worker has nothing to do (running, not
    // stopping, its queue empty, no pass of its own or replay probe under way, its last pass did not fail,
    // no new settings waiting, no item on its way to the backup file), the caller delivers them itself in
    // one pass, as the worker would and under the same locks; configLock_ is only tried, never waited for.
    // Records then reach the target on the core that decoded them instead of being handed to the worker's.
    // What that pass does not deliver stays queued as after a worker's pass, for the worker's next pass
    // after its sleep, as after its own. Otherwise every item goes to addItem.
    void addItems(std::list<QueuedEnvelope>& items);
    // May be called on an item before addItem, on the caller's thread (a decoding thread; several at once;
    // never under the action's locks): a subclass may do part of the worker's work on the item there (see
    // QueuedEnvelope::Rendering).
    virtual void prepareItem(QueuedEnvelope&) {}
    // The same work on an envelope just parsed, done by the thread that parsed it while the envelope's
    // records are in its cache (a decoding lane's helper; several at once; never under the action's locks);
    // null when there is nothing to do now. `encodedSize`: the payload's size it was parsed from. What it
    // made comes back to prepareDecodedItem.
    virtual std::unique_ptr<QueuedEnvelope::Rendering> renderAhead(const PBData&, size_t encodedSize) {
        (void)encodedSize;
        return nullptr;
    }
    // prepareItem for an item made of a decoded envelope, with the texts renderAhead made of it (`made`, of
    // every action the envelope names): the one that is this action's own is moved to the item; without one,
    // prepareItem.
    virtual void prepareDecodedItem(QueuedEnvelope& item, QueuedEnvelope::Renderings& made) {
        (void)made;
        prepareItem(item);
    }
    bool hasRoom() override;
    bool holdsNoItems() override;
    void fileTakenBack() override;
    void setConfig(const configuration::ActionConfig& config);
    virtual int32_t threadCount() { return 1; }
    virtual std::vector<QueueStatus> getQueueStatus();
    virtual bool repairWorker() { return true; }
    virtual bool isWorkerHealthy() { return true; }
    // One delivery pass over `items` (left empty); returns the number delivered.
    virtual int32_t processItems(std::list<QueuedEnvelope>& items);
    virtual bool processItem(QueuedEnvelope& item) = 0;
    // Delivers `run` (up to runLength items of the pass, in their order) and returns how many of them, from
    // the front, were delivered whole; the item after those failed (processItem's false), and the ones after
    // it were not tried, or were only partly (their processed flags say what is done). The default runs
    // processItem item by item and stops at the first failure.
    virtual size_t processRun(std::list<QueuedEnvelope>& run);
    // How many items a pass hands to processRun at once: 1 unless a subclass delivers several in one step.
    virtual size_t runLength() const { return 1; }
    // A worker's pass goes on with the items that arrived while it ran, for up to kPassStretchMs, when the
    // subclass says so: a target that keeps up then costs one connect and disconnect per stretch, not one
    // per handful of items. New settings, a failed item and a stop end the stretch; the pass's end comes
    // then (the settings, the backup folder, the replay are looked at between passes).
    virtual bool passTakesArrivals() const { return false; }
    static constexpr uint64_t kPassStretchMs = 20;
    void disconnect() override = 0;
    // The backup replay calls into this object: a replay that a stop left running keeps it from being freed.
    bool stopHelpers() override;

    // Starts the worker and then, when the backup handler found a backup file with data, its replay. True
    // when the worker runs.
    bool startThreads();
    // Stops the backup replay, then the worker (each within the thread base's time limit), then hands what is
    // still queued to the backup file. True when the worker has ended.
    bool stopThreads();
    // Takes the queue and the items a running pass has not started on into the backup file, in arrival order
    // with the records already there; afterwards every item this thread gets goes there. Without a backup
    // handler the items are dropped (logged).
    void dumpQueueToBackupFile();

    size_t queueCount();
    // What the queue holds, counted by queuedCost.
    size_t queuedBytes();
    // False while neither the queue nor the backup file can keep another item (any thread, lock-free).
    bool takesMore() const { return !blocked_.load(); }
    // True while the target keeps up and the queue holds enough decoded items (see "Decoding ahead"): the
    // decoding lanes wait (any thread, lock-free). The room event is signalled when the queue falls below
    // half the amount; a hold that lapses because the worker stopped taking items is noticed by polling.
    bool holdsDecodingBack() const;
    // Set once by the owner before the threads start: signalled whenever takesMore becomes true again. The
    // event must outlive the thread's worker and replay.
    void setRoomEvent(win32::HANDLE event) { roomEvent_ = event; }
    // While takesMore is false (the owner, about once a second): moves the newest queued item into the
    // backup file, measuring its limits afresh; when that works the file has room again and takesMore
    // becomes true.
    void retryBackupFile();
    // The name and type of the settings last handed over (never waits for a pass).
    QString actionName();
    int32_t actionType();

    // The start of every pass (the worker, under configLock_): takes the settings handed over by setConfig;
    // true when it did.
    bool applyPendingSettings();

  protected:
    void doWork() override;
    // Part of every stop request, on the owner's thread: ends a call the worker is blocked in (a peer that
    // does not answer). The worker then finds the stop flag set. May come more than once.
    virtual void interruptDelivery() {}
    void onStopRequested() override { interruptDelivery(); }
    // Called under configLock_ once new settings are in actionConfig_.
    virtual void settingsApplied() {}
    // Whether a caller of addItems may deliver on its own thread (under configLock_): a target whose pass
    // costs little to begin and end, and whose output does not show where a pass began.
    virtual bool deliversOnCaller() const { return false; }
    // Whether an arrival starts a pass (under configLock_): a target whose output does not show where a pass
    // began or ended, and whose pass costs little to begin and end (a text file open from pass to pass), may
    // get records as they come. By default the worker gathers what arrives within the polling interval into
    // its next pass (one connection, one mail, one HTML footer per pass): it looks at its queue once per
    // interval, and neither an arrival nor an item put back wakes it.
    virtual bool arrivalsStartPasses() const { return false; }
    // The worker is behind: items wait in its queue or in its pass, and its last pass did not fail, so the
    // threads that queue items may as well take on part of its work (any thread, lock-free). An idle worker
    // takes an item at once and does all of it: then the queueing thread is the slower side (measured: one
    // agent connection). Items for a failing target wait, and may go to the backup file: no work ahead.
    bool workerBehind() const { return behind_.load(std::memory_order_relaxed); }
    // The worker runs and a caller of addItems may deliver on its own thread (see there; any thread,
    // lock-free): an idle worker's items are then delivered by the decoding lane, so the threads that help it
    // may as well take on part of that work.
    bool callerDelivers() const { return callerMayDeliver_.load() && isRunning(); }
    // Where the action delivers, for its failure lines: "host:port (TCP)", a file's path; empty when it has
    // none to name (the worker, under configLock_).
    virtual std::string deliveryTarget() { return std::string(); }
    // The action's name in quotes and, when there is one, " at " and its target (under configLock_).
    std::string actionAndTarget();
    void updateLimitPeriod();
    bool stopping() const { return stopRequested_.load(); }
    // The end of a subclass's own pass over items taken from the queue (their queuedCost summing to
    // `takenCost`): `back` goes to the end of the queue, or to the backup file once the queue was handed
    // over, and the rest of the pass no longer counts.
    void returnFromPass(std::list<QueuedEnvelope>& back, size_t takenCost);

    configuration::ActionConfig actionConfig_;
    std::atomic<uint64_t> deliveredCount_{0};
    int32_t limitValue_ = 0;
    int32_t limitPeriod_ = 0;
    int32_t limitPeriodSeconds_ = 0;
    int32_t limitScale_ = 1;
    bool settingsChanged_ = false;
    // Set by processItem when the connection can no longer be used: the pass ends after that item.
    bool connectionLost_ = false;
    // Set by a pass (the worker) when the target failed and the pass's items wait for a later one: the
    // worker sleeps before the next pass (see doWork), and the queue does not hold decoding back.
    bool passFailed_ = false;
    // Why the last connect or delivery failed, in the sender's words (worker, under configLock_).
    std::string lastError_;
    logging::LoggingFile& log_;
    std::list<QueuedEnvelope> queue_;
    win32::CRITICAL_SECTION queueLock_;
    int32_t inProgressCount_ = 0;
    int64_t lastTakeTime_ = 0;
    int32_t workerNumber_ = 0;
    win32::CRITICAL_SECTION configLock_;
    // kMaxQueuedBytes; tests make it small.
    size_t maxQueuedBytes_ = kMaxQueuedBytes;
    // kDecodeAheadBytes; tests make it small.
    size_t decodeAheadBytes_ = kDecodeAheadBytes;
    // kPassStretchMs; tests make it long, so that a slow machine does not end a stretch they look at.
    uint64_t passStretchMs_ = kPassStretchMs;

  private:
    struct SleepValues {
        uint32_t start;
        uint32_t ceiling;
    };
    // The worker's sleep between passes for a polling interval: start and ceiling in milliseconds.
    static SleepValues sleepValues(int32_t pollingInterval);
    // How a worker's pass ended.
    struct PassEnd {
        int32_t delivered = 0;
        bool failed = false;        // the target failed (passFailed_)
        bool replayLooked = false;  // it looked for records to replay as it ended
    };
    // One pass of the worker over the whole queue, and what follows it (the backup folder, the replay).
    PassEnd workerPass();
    // Whether the worker's next pass comes at once after `end`, or after the sleep (see doWork).
    bool nextPassAtOnce(const PassEnd& end) const;
    // The sleep between passes (see doWork).
    void sleepBetweenPasses(uint32_t ms);
    // failing_, under queueLock_.
    bool lastPassFailed();
    // The worker takes the settings handed over, if any, and follows their backup folder.
    void takeSettings();
    // Before the worker's sleep: when the polling interval in use (pollingInterval_) gives other sleep values
    // than `sleep`, `sleep` takes them and `current` becomes the first sleep of the new interval.
    void followPollingInterval(SleepValues& sleep, uint32_t& current) const;
    // processItems after its start: one pass over inPass_ (under configLock_), taking arrivals until
    // `stretchUntil` (0: none). `failed`: the target failed as a whole or refused an item, and no stop came.
    int32_t runPass(uint64_t stretchUntil, bool& failed);
    // addItems's pass on the caller's thread (under configLock_); `items` untouched when the worker has
    // something to do.
    void deliverOnCaller(std::list<QueuedEnvelope>& items);
    // Writes a failure line of processItems (`message`, then `text`), unless the same line was written less
    // than kRepeatedLineMs ago: then it is counted, and the next one written says how many were left out.
    // Under configLock_ (every pass holds it).
    void logFailure(const char* message, const std::string& text);
    // addItem and addReplayedItem (`replayed`).
    void queueItem(QueuedEnvelope&& item, bool replayed);
    // Under queueLock_: queues `item` when it fits the bound and does not have to follow earlier items into
    // the backup file; `wake` says whether it was the first of the queue.
    bool queueIfFits(QueuedEnvelope& item, size_t cost, bool replayed, bool& wake);
    // Appends `items` to the backup file (or drops them, logged, without one); empties `items`. For what
    // reaches the thread after its queue was handed over.
    void keepInBackup(std::list<QueuedEnvelope>& items, const char* why);
    // The level-1 line for `count` items handed to the backup file of which `written` were written.
    void logLostItems(bool haveHandler, int32_t count, int32_t written);
    // Whether the backup file has given back every record written to it (see ClientBackupHandler::takenBack).
    bool fileTakenBackNow();
    // Under heldBackLock_, once the file has given back every record: arrivals are queued again, the items
    // held back for the file first.
    void queueHeldBack();
    // Moves the items held back for the file on: into the queue once the file has given back every record,
    // else (`toFile`) into the file, oldest first, as far as it takes them. False when none is held back.
    bool moveHeldBack(bool toFile);
    // Puts the items left in the pass at the front of the queue, or into the backup file once the queue was
    // handed over. Empties the pass.
    void returnPassToQueue();
    // Ends the worker's sleep for items that wait in the queue (an arrival, an item put back), unless the
    // action gathers its arrivals (arrivalsStartPasses): its worker takes them at the interval's end.
    void wakeForItems();
    // Starts the backup replay when the worker is idle, the replay is not running and the file holds items.
    void resumeIdleReplay();
    // The failure line's text: actionAndTarget, then the reason when there is one (under configLock_).
    std::string failureText();
    // Under queueLock_: `cost` left the queue.
    void releaseCost(size_t cost);
    // Under queueLock_: the action takes items again; wakes whoever waits for room.
    void unblock();
    // Under queueLock_, after queuedBytes_ or failing_ changed: sets or clears aheadHeld_ (waking whoever
    // waits for room when it clears).
    void updateDecodeAhead();
    // The worker (or stopThreads once it has ended, `workerEnded`), outside configLock_: when the settings
    // name another backup file (the temporary folder changed), new items go there and the former file's
    // records are moved there.
    void followBackupFolder(bool workerEnded = false);
    // The worker, after each pass: returns a drained backlog's memory and wakes the backup replay. True when
    // it looked for records to replay (the pass delivered): resumeIdleReplay would only look again.
    bool afterPass(int32_t delivered);

    // The failure lines of processItems, at most once a minute each (under configLock_).
    logging::RepeatedLine failureLine_;
    // Items of the running pass not yet started on (under queueLock_).
    std::list<QueuedEnvelope> inPass_;
    // The worker took the queue for a pass that has not returned yet: the pass holds items wherever they are
    // (under queueLock_).
    bool takenForPass_ = false;
    // Set once the queue went to the backup file: nothing is queued in memory any more.
    bool handedOver_ = false;
    // queuedCost of queue_ and inPass_ (an estimate: processed flags change an item's size while queued).
    size_t queuedBytes_ = 0;
    // See workerBehind (written under queueLock_).
    std::atomic<bool> behind_{false};
    // The largest queuedBytes_ since the queue was last empty: a drain of much returns the memory.
    size_t peakQueuedBytes_ = 0;

    // The settings last handed over and whether the worker still has to take them (written under
    // settingsLock_; a pass that may stretch reads the flag without it).
    win32::CRITICAL_SECTION settingsLock_;
    configuration::ActionConfig handedConfig_;
    std::atomic<bool> settingsPending_{false};
    // While a worker's pass may take arrivals: until this tick (GetTickCount64); 0 otherwise (the worker).
    uint64_t stretchUntil_ = 0;

    // Under queueLock_: items went to the backup file and the file has not given all of them back yet;
    // meanwhile arrivals go there too, behind them, so that the target gets every item in arrival order.
    bool overflowing_ = false;
    // Under queueLock_: arrivals that the file refused while older items wait in it, oldest first; they
    // follow those items (moveHeldBack). Only while overflowing_. Bounded by what the dispatcher hands over
    // while takesMore is false.
    std::list<QueuedEnvelope> heldBack_;
    // Taken by whoever moves an item past the queue (to the file or to heldBack_), so that items reach the
    // file and heldBack_ in their order.
    win32::CRITICAL_SECTION heldBackLock_;
    // Neither the queue nor the backup file took the last item (written under queueLock_).
    std::atomic<bool> blocked_{false};
    win32::HANDLE roomEvent_ = nullptr;
    // The last pass failed (under queueLock_, written by the worker after each pass, and by a caller's pass
    // that failed): the worker's sleep is not ended by arrivals, and no caller delivers.
    bool failing_ = false;
    // deliversOnCaller as of the settings in use (written under configLock_): addItems looks without it.
    std::atomic<bool> callerMayDeliver_{false};
    // arrivalsStartPasses as of the settings in use (written under configLock_): addItem looks without it.
    std::atomic<bool> arrivalsWake_{true};
    // polling_interval of the settings in use (written under configLock_): the worker's sleeps follow it,
    // whichever pass took the settings.
    std::atomic<int32_t> pollingInterval_;
    // See holdsDecodingBack (written under queueLock_).
    std::atomic<bool> aheadHeld_{false};
    // When items last left the queue, or the hold began (GetTickCount64).
    std::atomic<uint64_t> progressTick_{0};

    bool withBackup_;
    BackupProbes probes_;
    win32::CRITICAL_SECTION backupLock_;
    // Between startThreads and stopThreads the replay may be started (under backupLock_).
    bool replayAllowed_ = false;
    // Set by stopThreads: the worker leaves backupHandler_ as it is (under backupLock_).
    bool backupFrozen_ = false;
    // Present when the thread was created with the backup switch on (under backupLock_).
    std::unique_ptr<ClientBackupHandler> backupHandler_;
    // Some items handed to the backup file could not be written (under backupLock_): a replay's working copy
    // is then kept at the stop, as it may hold them.
    bool keepFailed_ = false;
};

}  // namespace dorvane::velmora::collector
