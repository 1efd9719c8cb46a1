// The action thread base with a scripted test action on a set clock: one pass, re-queueing, expiry, the
// connect failure, the stop in mid-pass, settings changes and the limit period.
#include "collector/actions/action_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/logging_file.h"
#include "platform/win32/clock.h"
#include "platform/win32/errors.h"
#include "platform/win32/file.h"
#include "tests/actions/backup_test_support.h"
#include "tests/support/debug_log.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using dorvane::velmora::PBData;
using dorvane::velmora::QueuedEnvelope;
using dorvane::velmora::collector::ActionThread;
using dorvane::velmora::configuration::ActionConfig;
using velmora_test::waitUntil;

PBData item(int64_t seq, int64_t expire) {
    PBData e;
    e.set_hostname("wks");
    e.set_group("g");
    e.set_sequencenr(seq);
    if (expire != 0) e.set_timestampexpire(expire);
    return e;
}

// Delivers by script: results_ gives processItem's answer per call (true when the script is empty), refuseAll
// fails every call while set; gathers makes it an action that gathers its arrivals into one pass per
// interval, countsDeliveries false one that counts no deliveries; stopAfter_ asks the thread to stop after
// that many processItem calls, lostAfter_ reports the connection lost after that many; a closed gate holds
// processItem (a receiver that does not answer).
class TestAction : public ActionThread {
  public:
    TestAction(dorvane::logging::LoggingFile& log, const ActionConfig& config, bool withBackup = false,
               dorvane::velmora::collector::BackupProbes probes = {})
        : ActionThread(log, config, withBackup, std::move(probes)) {}
    ~TestAction() override { stop(); }

    bool connect() override {
        ++connects;
        // A subclass may mark the pass failed itself, as the e-mail action does for its server.
        if (!connectResult && marksFailure) passFailed_ = true;
        return connectResult;
    }
    bool isConnected() override { return true; }
    bool processItem(QueuedEnvelope& e) override {
        ++calls;
        if (gateClosed.load()) {
            inCall = true;
            std::unique_lock<std::mutex> lock(gateLock);
            gateOpened.wait(lock, [this] { return !gateClosed.load(); });
            inCall = false;
            return false;
        }
        bool ok = !refuseAll.load();
        if (ok && !results.empty()) {
            ok = results.front();
            results.pop_front();
        }
        if (ok) {
            delivered.push_back(e.envelope().sequencenr());
            ++deliveredItems;
            if (countsDeliveries) ++deliveredCount_;
            if (arrivalsInPass > 0) {
                --arrivalsInPass;
                addItem(item(100 + calls, 1700009999));
            }
        }
        if (stopAfter > 0 && calls == stopAfter) stopRequested_.store(true);
        if (lostAfter > 0 && calls == lostAfter) connectionLost_ = true;
        return ok;
    }
    void openGate() {
        {
            std::lock_guard<std::mutex> lock(gateLock);
            gateClosed = false;
        }
        gateOpened.notify_all();
    }
    void setBound(size_t bytes) { maxQueuedBytes_ = bytes; }
    // The backup replay hands items over here and asks whether any are still held.
    void addReplayedItem(const PBData& item) override {
        ActionThread::addReplayedItem(item);
        ++replayed;
    }
    bool holdsNoItems() override {
        askedWhetherItHolds = true;
        return ActionThread::holdsNoItems();
    }
    void disconnect() override { ++disconnects; }
    bool arrivalsStartPasses() const override { return !gathers; }
    void setProcessing(bool on) override {
        if (on) ++processingOn;
    }

    std::vector<int64_t> queued() {
        std::vector<int64_t> out;
        win32::CriticalSectionLock guard(&queueLock_);
        for (const auto& e : queue_) out.push_back(e.envelope().sequencenr());
        return out;
    }
    int32_t pass(std::vector<PBData> items) {
        std::list<QueuedEnvelope> list;
        for (PBData& e : items) list.emplace_back(std::move(e));
        return processItems(list);
    }
    // A pass over the whole queue, as the worker takes it.
    int32_t passQueue() {
        std::list<QueuedEnvelope> list;
        {
            win32::CriticalSectionLock guard(&queueLock_);
            list.swap(queue_);
        }
        return processItems(list);
    }
    uint64_t deliveredTotal() const { return deliveredCount_.load(); }
    int32_t limitSeconds() const { return limitPeriodSeconds_; }
    bool changed() const { return settingsChanged_; }

    std::atomic<bool> connectResult{true};
    std::atomic<bool> refuseAll{false};
    std::atomic<int> replayed{0};
    std::atomic<bool> askedWhetherItHolds{false};
    bool marksFailure = false;
    bool gathers = false;
    // Counts what it delivers in deliveredCount_, as the text file does (syslog and e-mail count nothing).
    bool countsDeliveries = true;
    // Items that arrive while the worker delivers: each delivery brings one while some are left.
    int arrivalsInPass = 0;
    std::atomic<int> deliveredItems{0};
    std::atomic<bool> gateClosed{false};
    std::atomic<bool> inCall{false};
    std::mutex gateLock;
    std::condition_variable gateOpened;
    std::deque<bool> results;
    int stopAfter = 0;
    int lostAfter = 0;
    int connects = 0, disconnects = 0, calls = 0, processingOn = 0;
    std::vector<int64_t> delivered;
};

// A backup replay that stalls as it hands its first item over, until the gate opens (a disk or a lock that
// holds it past the stop's time limit); `alive` falls when the action is destroyed.
class StalledReplayAction : public TestAction {
  public:
    using TestAction::TestAction;
    ~StalledReplayAction() override { *alive = false; }
    void addReplayedItem(const PBData& item) override {
        if (stalls.exchange(false)) {
            inReplay = true;
            std::unique_lock<std::mutex> lock(gateLock);
            gateOpened.wait(lock, [this] { return !gateClosed.load(); });
        }
        TestAction::addReplayedItem(item);
        ++handedOver;
    }
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
    std::atomic<bool> stalls{true};
    std::atomic<bool> inReplay{false};
    std::atomic<int> handedOver{0};
};

class ActionThreadTest : public ::testing::Test {
  protected:
    ActionConfig config() {
        ActionConfig c(QString::fromStdString(home_.path().string()));
        c.name = "test action";
        c.type = 1;
        c.polling_interval = 0;
        return c;
    }
    // An hour's polling interval, the clock standing still and the started worker asleep: only an arrival, a
    // stop or the hour advanced by hand moves it.
    ActionConfig hourly() {
        ActionConfig c = config();
        c.polling_interval = 3600;
        return c;
    }
    void startAsleep(TestAction& a) {
        clock_.setMode(win32::ManualClock::Mode::Block);
        ASSERT_TRUE(a.start());
        ASSERT_TRUE(clock_.waitForSleepers(1));
    }
    // stopThreads for a worker that ends on the stop: the clock stands still until the worker has ended
    // (waited for in real time, generously), then moves for the stop's own poll. On a clock that moves by
    // itself the stop's polls move it, and its ten seconds pass in some tens of real milliseconds, which a
    // loaded machine may not give the worker. True when the stop saw the worker end.
    bool stopOnStillClock(TestAction& a) {
        clock_.setMode(win32::ManualClock::Mode::Block);
        auto stopped = std::async(std::launch::async, [&a] { return a.stopThreads(); });
        const bool ended = waitUntil([&] { return !a.isRunning(); });
        clock_.setMode(win32::ManualClock::Mode::Advance);  // lets the stop's own poll pass
        return stopped.get() && ended;
    }
    std::vector<int64_t> backedUp(const ActionConfig& c) {
        std::vector<int64_t> out;
        for (const PBData& e : backup_test::readBackupFile(c.actionBackupFileName()))
            out.push_back(e.sequencenr());
        return out;
    }
    velmora_test::TempDir home_;
    win32::ManualClock clock_{1700000000};
    win32::ScopedClock scope_{clock_};
    dorvane::logging::LoggingFile log_;
};

TEST_F(ActionThreadTest, FailedItemsAreRequeuedUntilTheyExpire) {
    TestAction a(log_, config());
    a.results = {true, false, false, false};
    // 2 fails and is not expired: back on the queue; 3 fails one second before expiry; 4 fails, expired.
    EXPECT_EQ(a.pass({item(1, 0), item(2, 1700000100), item(3, 1700000001), item(4, 1700000000)}), 1);
    EXPECT_EQ(a.queued(), (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(a.connects, 1);
    EXPECT_EQ(a.disconnects, 1);
    clock_.advanceSeconds(1);
    a.results = {false, false};
    a.pass({item(2, 1700000100), item(3, 1700000001)});
    EXPECT_EQ(a.queued(), (std::vector<int64_t>{2, 3, 2}));  // 3 is dropped at its failure after expiry
}

// An item that failed and goes back to the queue is logged with its processed flags, one line each, and the
// queue's count after it (level 3), as an administrator reading the debug log at that level sees it.
TEST_F(ActionThreadTest, AnItemPutBackIsLoggedWithItsFlagsAndTheQueuesCount) {
    ::setenv("VELMORA_HOME", home_.path().c_str(), 1);
    velmora_test::DebugLog log(3, "put-back");
    ASSERT_TRUE(log.opened());
    {
        TestAction a(log.log(), config());
        a.results = {false};
        PBData failing = item(2, 1700000100);
        failing.add_processed(true);
        failing.add_processed(false);
        a.addItem(item(1, 1700000100));
        EXPECT_EQ(a.pass({failing}), 0);
        EXPECT_EQ(a.queued(), (std::vector<int64_t>{1, 2}));
    }
    const std::string text = log.text();
    const std::string function = "[dorvane::velmora::collector::ActionThread::processItems] ";
    const size_t back = text.find(function + "Error from processItem, adding back to queue: 1\n");
    ASSERT_NE(back, std::string::npos) << text;
    const size_t first = text.find(function + "Processed status: 1\n", back);
    const size_t second = text.find(function + "Processed status: 0\n", first);
    const size_t added = text.find(function + "Added to queue: 2\n", second);
    EXPECT_TRUE(first != std::string::npos && second != std::string::npos && added != std::string::npos)
        << text;
}

// The target failed, not the items: a connect that keeps failing, for longer than every item's expiry, keeps
// each item (expired, without expiry or not) in its order, and all of them go once the target is back.
TEST_F(ActionThreadTest, ConnectFailureKeepsEveryItemExpiredOrNotInOrder) {
    TestAction a(log_, config());
    a.connectResult = false;
    EXPECT_EQ(a.pass({item(1, 1700000500), item(2, 1699999999), item(3, 1700000500), item(4, 0)}), 0);
    EXPECT_EQ(a.queued(), (std::vector<int64_t>{1, 2, 3, 4}));
    for (int hour = 0; hour < 3; ++hour) {
        clock_.advanceSeconds(3600);
        EXPECT_EQ(a.passQueue(), 0);
        EXPECT_EQ(a.queued(), (std::vector<int64_t>{1, 2, 3, 4}));
    }
    EXPECT_EQ(a.calls, 0);
    EXPECT_EQ(a.disconnects, 0);
    a.connectResult = true;
    EXPECT_EQ(a.passQueue(), 4);
    EXPECT_EQ(a.delivered, (std::vector<int64_t>{1, 2, 3, 4}));
    EXPECT_TRUE(a.queued().empty());
}

TEST_F(ActionThreadTest, StopInMidPassPutsBackOnlyUndeliveredItems) {
    // A stop, or a connection the action reports lost, ends the pass after the item in hand.
    struct Case {
        const char* name;
        bool thirdSucceeds;
        bool lost;
        std::vector<int64_t> back;
    };
    const Case kCases[] = {
        {"third delivered", true, false, {4, 5, 6, 7, 8, 9, 10}},
        {"third failed", false, false, {3, 4, 5, 6, 7, 8, 9, 10}},
        {"connection lost at the third", false, true, {3, 4, 5, 6, 7, 8, 9, 10}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        TestAction a(log_, config());
        a.results = {true, true, c.thirdSucceeds};
        (c.lost ? a.lostAfter : a.stopAfter) = 3;
        std::vector<PBData> items;
        for (int i = 1; i <= 10; ++i) items.push_back(item(i, 1700000500));
        EXPECT_EQ(a.pass(items), c.thirdSucceeds ? 3 : 2);
        EXPECT_EQ(a.queued(), c.back);
        EXPECT_EQ(a.disconnects, 1);
    }
}

TEST_F(ActionThreadTest, SettingsChangeAndLimitPeriod) {
    struct Case {
        int32_t scale;
        int32_t seconds;
    };
    for (const Case c : {Case{1, 7200}, Case{0, 120}, Case{5, 2}}) {
        ActionConfig cfg = config();
        cfg.limitEnabled = true;
        cfg.limit_period = 2;
        cfg.limit_scale = c.scale;
        TestAction a(log_, cfg);
        EXPECT_EQ(a.limitSeconds(), c.seconds);
    }
    TestAction a(log_, config());
    a.setConfig(config());
    a.pass({});
    EXPECT_EQ(a.processingOn, 0);
    // New settings are handed over at once and taken at the start of the next pass.
    ActionConfig other = config();
    other.polling_interval = 7;
    other.name = "renamed";
    a.setConfig(other);
    EXPECT_EQ(a.actionName(), "renamed");
    EXPECT_FALSE(a.changed());
    a.pass({});
    EXPECT_EQ(a.processingOn, 1);
    EXPECT_FALSE(a.changed());
}

// Settings that differ from those last handed over are logged at level 2 as they are handed over, once per
// change, with the action's name; equal ones, and the pass that takes them, log nothing more.
TEST_F(ActionThreadTest, EachSettingsChangeIsLoggedOnceAsItIsHandedOver) {
    ::setenv("VELMORA_HOME", home_.path().c_str(), 1);
    velmora_test::DebugLog log(2, "settings");
    ASSERT_TRUE(log.opened());
    {
        TestAction a(log.log(), config());
        a.setConfig(config());
        ActionConfig other = config();
        other.name = "renamed";
        a.setConfig(other);
        a.setConfig(other);
        a.pass({});
        ActionConfig back = other;
        back.polling_interval = 9;
        a.setConfig(back);
    }
    const std::string text = log.text();
    const std::string line = "Configuration for action changed: renamed\n";
    const size_t first = text.find("[dorvane::velmora::collector::ActionThread::setConfig] " + line);
    ASSERT_NE(first, std::string::npos) << text;
    const size_t second =
        text.find("[dorvane::velmora::collector::ActionThread::setConfig] " + line, first + 1);
    ASSERT_NE(second, std::string::npos) << text;
    EXPECT_EQ(text.find("Configuration for action changed", text.find('\n', second)), std::string::npos)
        << text;
    EXPECT_EQ(text.find("applyPendingSettings"), std::string::npos) << text;
}

TEST_F(ActionThreadTest, WorkerDeliversQueuedItemsAndStopsWithinTheLimit) {
    TestAction a(log_, config());
    ASSERT_TRUE(a.start());
    for (int i = 1; i <= 5; ++i) a.addItem(item(i, 1700009999));
    for (int i = 0; i < 2000 && a.deliveredTotal() < 5; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The worker, asleep between passes, ends on the stop's event within the stop's first poll, which waits
    // for the clock held still. (On a clock that moves by itself, the stop's ten seconds go by in some tens of
    // real milliseconds, which a loaded machine may not give the worker.)
    clock_.setMode(win32::ManualClock::Mode::Block);
    const uint64_t before = win32::GetTickCount64();
    auto stopped = std::async(std::launch::async, [&a] { return a.stop(); });
    for (int i = 0; i < 10000 && a.isRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(a.isRunning());
    clock_.setMode(win32::ManualClock::Mode::Advance);  // lets the stop's own poll pass
    EXPECT_LE(win32::GetTickCount64() - before, 10000u);
    EXPECT_TRUE(stopped.get());
    EXPECT_EQ(a.delivered, (std::vector<int64_t>{1, 2, 3, 4, 5}));
}

TEST_F(ActionThreadTest, LongPollingIntervalStillStopsAtOnce) {
    TestAction a(log_, hourly());
    ASSERT_NO_FATAL_FAILURE(startAsleep(a));
    const uint64_t before = win32::GetTickCount64();
    auto stopped = std::async(std::launch::async, [&a] { return a.stop(); });
    // The worker ends on the stop event alone, while the clock stands still; one sleeping out its hour would
    // never end here.
    for (int i = 0; i < 5000 && a.isRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(a.isRunning());
    EXPECT_EQ(win32::GetTickCount64(), before);
    clock_.setMode(win32::ManualClock::Mode::Advance);  // lets the stop's own poll pass
    EXPECT_TRUE(stopped.get());
}

// An action whose output does not show its passes (plain and delimited text files) gets records as they come
// however long the polling interval; one that gathers them (syslog, e-mail, legacy HTML) takes what arrived
// within the interval in one pass at its end, and an arrival never wakes it. Either leaves a target that just
// failed alone for the whole interval, however many records arrive meanwhile. The clock stands still
// throughout: only an arrival or the interval's end (advanced by hand) can start a pass.
TEST_F(ActionThreadTest, ArrivalsWakeTheWorkerUnlessItGathersThemOrAfterAFruitlessPass) {
    for (const bool gathers : {false, true}) {
        SCOPED_TRACE(gathers ? "gathers its arrivals" : "arrivals start passes");
        TestAction a(log_, hourly());
        a.gathers = gathers;
        ASSERT_NO_FATAL_FAILURE(startAsleep(a));
        // No pass starts while the worker waits for its interval.
        const auto noPassFor = [&](int connects) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ASSERT_TRUE(clock_.waitForSleepers(1));
            EXPECT_EQ(a.connects, connects) << "no pass before the interval has passed";
        };

        // Five arrivals a second apart: a pass each, or one pass for all of them at the interval's end.
        for (int i = 1; i <= 5; ++i) {
            a.addItem(item(i, 1700009999));
            if (!gathers) {
                EXPECT_TRUE(waitUntil([&] { return a.deliveredTotal() == uint64_t(i); }));
            }
            ASSERT_TRUE(clock_.waitForSleepers(1));
            clock_.advanceSeconds(1);
        }
        if (gathers) {
            ASSERT_NO_FATAL_FAILURE(noPassFor(0));
            EXPECT_EQ(a.queueCount(), 5u);
            clock_.advanceSeconds(3600);
            EXPECT_TRUE(waitUntil([&] { return a.deliveredTotal() == 5; }));
            ASSERT_TRUE(clock_.waitForSleepers(1));
        }
        const int passes = gathers ? 1 : 5;
        EXPECT_EQ(a.connects, passes);

        a.connectResult = false;
        a.addItem(item(6, 1700009999));
        if (gathers) {
            ASSERT_NO_FATAL_FAILURE(noPassFor(passes));
            clock_.advanceSeconds(3600);
        }
        EXPECT_TRUE(waitUntil([&] { return a.connects == passes + 1; }));
        ASSERT_TRUE(clock_.waitForSleepers(1));
        a.addItem(item(7, 1700009999));
        ASSERT_NO_FATAL_FAILURE(noPassFor(passes + 1));
        EXPECT_EQ(a.queueCount(), 2u);
        EXPECT_EQ(a.deliveredTotal(), 5u);

        a.connectResult = true;
        clock_.advanceSeconds(3600);
        EXPECT_TRUE(waitUntil([&] { return a.deliveredTotal() == 7; }));
        clock_.setMode(win32::ManualClock::Mode::Advance);  // lets the stop's own poll pass
        EXPECT_TRUE(a.stop());
        EXPECT_EQ(a.delivered, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7}));
        EXPECT_EQ(a.connects, passes + 2);
    }
}

// What follows a pass that delivered while more arrived: an action that counts its deliveries (the text file)
// passes again at once; one that counts none (syslog, e-mail) leaves the arrivals to its next pass, after the
// whole interval, so it makes one pass per interval however often records arrive. Arrivals wake neither here.
TEST_F(ActionThreadTest, OnlyAnActionThatCountsItsDeliveriesPassesAgainAtOnce) {
    for (const bool counts : {true, false}) {
        SCOPED_TRACE(counts ? "counts its deliveries" : "counts none");
        TestAction a(log_, hourly());
        a.gathers = true;
        a.countsDeliveries = counts;
        a.arrivalsInPass = 1;
        ASSERT_NO_FATAL_FAILURE(startAsleep(a));
        for (int i = 1; i <= 3; ++i) a.addItem(item(i, 1700009999));
        clock_.advanceSeconds(3600);
        ASSERT_TRUE(waitUntil([&] { return a.deliveredItems.load() >= 3; }));
        ASSERT_TRUE(clock_.waitForSleepers(1));
        if (counts) {
            EXPECT_TRUE(waitUntil([&] { return a.deliveredItems.load() == 4; }));
            EXPECT_EQ(a.connects, 2);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ASSERT_TRUE(clock_.waitForSleepers(1));
            EXPECT_EQ(a.connects, 1) << "no pass before the interval has passed";
            EXPECT_EQ(a.queueCount(), 1u);
            clock_.advanceSeconds(3600);
            EXPECT_TRUE(waitUntil([&] { return a.deliveredItems.load() == 4; }));
            ASSERT_TRUE(clock_.waitForSleepers(1));
            EXPECT_EQ(a.connects, 2);
        }
        clock_.setMode(win32::ManualClock::Mode::Advance);  // lets the stop's own poll pass
        EXPECT_TRUE(a.stop());
        EXPECT_EQ(a.delivered, (std::vector<int64_t>{1, 2, 3, 101}));
    }
}

// Only the first arrival of a queue the worker has not taken signals it; the arrivals behind it, whether the
// worker still sleeps, is waking or is in its pass, must all be delivered without waiting for the interval.
TEST_F(ActionThreadTest, EveryArrivalOfABurstIsDeliveredAtOnce) {
    TestAction a(log_, hourly());
    ASSERT_NO_FATAL_FAILURE(startAsleep(a));
    int64_t next = 1;
    for (const int burst : {1, 2, 50, 500}) {
        for (int i = 0; i < burst; ++i) a.addItem(item(next++, 1700009999));
        EXPECT_TRUE(waitUntil([&] { return a.deliveredTotal() == size_t(next - 1); })) << burst;
        ASSERT_TRUE(clock_.waitForSleepers(1));
    }
    clock_.setMode(win32::ManualClock::Mode::Advance);  // lets the stop's own poll pass
    EXPECT_TRUE(a.stop());
    EXPECT_EQ(a.delivered.size(), size_t(next - 1));
}

// A target that keeps failing, as a whole (its connect) or item by item (a receiver that refuses), is tried
// again by the pass after each of the worker's sleeps, and by no other: with a polling interval of 0 the
// sleep doubles up to 640 ms (from the 40 ms it has reached when the first item wakes it), with one of n
// seconds it is n seconds; no pause of the action's own comes on top, however many failures come in a row, so
// a target that recovers is served by the next pass. The clock stands still between the steps advanced by
// hand.
TEST_F(ActionThreadTest, ATargetThatKeepsFailingIsTriedAgainAfterEachSleepOfTheWorker) {
    struct Case {
        const char* name;
        bool connectFails;
        bool subclassMarks;  // the subclass marks the failed pass itself
        int32_t interval;
        std::vector<uint32_t> sleeps;  // before tries 2, 3, ...
    };
    const std::vector<uint32_t> doubling{40, 80, 160, 320, 640, 640, 640, 640};
    for (const Case& c : {Case{"connect fails", true, false, 0, doubling},
                          Case{"the subclass marks it", true, true, 0, doubling},
                          Case{"items fail", false, false, 0, doubling},
                          Case{"connect fails, 5 s interval", true, false, 5, {5000, 5000, 5000, 5000}}}) {
        SCOPED_TRACE(c.name);
        ActionConfig settings = config();
        settings.polling_interval = c.interval;
        TestAction a(log_, settings);
        a.marksFailure = c.subclassMarks;
        clock_.setMode(win32::ManualClock::Mode::Block);
        a.connectResult = !c.connectFails;
        if (!c.connectFails) a.results.assign(c.sleeps.size(), false);
        ASSERT_TRUE(a.start());
        ASSERT_TRUE(clock_.waitForSleepers(1));
        a.addItem(item(1, 1800000000));
        const auto tries = [&] { return c.connectFails ? a.connects : a.calls; };
        ASSERT_TRUE(waitUntil([&] { return tries() == 1; }));
        for (size_t k = 0; k < c.sleeps.size(); ++k) {
            ASSERT_TRUE(clock_.waitForSleepers(1));
            clock_.advance(c.sleeps[k] - 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ASSERT_TRUE(clock_.waitForSleepers(1));
            EXPECT_EQ(tries(), int(k) + 1) << "tried before the sleep of " << c.sleeps[k] << " ms had passed";
            if (k + 1 == c.sleeps.size()) a.connectResult = true;  // the target is back for the next try
            clock_.advance(1);
            ASSERT_TRUE(waitUntil([&] { return tries() == int(k) + 2; })) << "try " << k + 2;
        }
        ASSERT_TRUE(waitUntil([&] { return a.deliveredTotal() == 1; }));
        // The pass that delivered is followed by the usual sleep, which an arrival ends.
        ASSERT_TRUE(clock_.waitForSleepers(1));
        a.addItem(item(2, 1800000000));
        EXPECT_TRUE(waitUntil([&] { return a.deliveredTotal() == 2; }));
        clock_.setMode(win32::ManualClock::Mode::Advance);  // lets the stop's own poll pass
        EXPECT_TRUE(a.stop());
        EXPECT_EQ(a.delivered, (std::vector<int64_t>{1, 2}));
    }
}

// The worker's sleeps after "polling_interval" of the running action changed: from the change on it sleeps
// the new interval each time, n seconds for n and 20, 40, ... 640 ms and then 640 ms for 0, whether the
// interval was raised or lowered and whether the worker's own look or a pass took the settings; a change of
// other settings leaves the sleeps as they were. The action gathers its arrivals and counts no deliveries (as
// syslog and e-mail do) and its target keeps failing: each sleep ends in the next try, on the clock advanced
// by hand. The change is handed over during the last sleep before it.
TEST_F(ActionThreadTest, AfterAPollingIntervalChangeTheWorkerSleepsTheNewIntervalEachTime) {
    struct Case {
        const char* name;
        int32_t from, to;
        bool takenByAPass;             // a pass on another thread takes the settings before the worker looks
        std::vector<uint32_t> before;  // the sleeps before the change
        std::vector<uint32_t> after;   // the sleeps from the pass that follows it on
    };
    const std::vector<uint32_t> doubling{20, 40, 80, 160, 320, 640, 640, 640};
    const Case kCases[] = {
        {"raised from 1 to 5 s", 1, 5, false, {1000, 1000}, {5000, 5000, 5000}},
        {"raised from 5 to 6 s", 5, 6, false, {5000}, {6000, 6000, 6000}},
        {"raised from 60 to 300 s", 60, 300, false, {60000}, {300000, 300000, 300000}},
        {"raised from 0 to 5 s", 0, 5, false, {20, 40, 80}, {5000, 5000, 5000}},
        {"lowered from 5 s to 0", 5, 0, false, {5000}, doubling},
        {"lowered from 5 to 1 s", 5, 1, false, {5000}, {1000, 1000, 1000}},
        {"raised from 1 to 5 s, taken by a pass", 1, 5, true, {1000, 1000}, {5000, 5000, 5000}},
        {"lowered from 5 s to 0, taken by a pass", 5, 0, true, {5000}, doubling},
        {"other settings at 0", 0, 0, false, {20, 40, 80, 160, 320, 640}, {640, 640, 640}},
        {"other settings at 5 s", 5, 5, false, {5000}, {5000, 5000, 5000}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ActionConfig settings = config();
        settings.polling_interval = c.from;
        TestAction a(log_, settings);
        a.gathers = true;
        a.countsDeliveries = false;
        a.connectResult = false;
        clock_.setMode(win32::ManualClock::Mode::Block);
        // Before the action goes, also when the case fails: the stop's own poll must pass.
        struct AdvanceAtEnd {
            win32::ManualClock& clock;
            ~AdvanceAtEnd() { clock.setMode(win32::ManualClock::Mode::Advance); }
        } advancing{clock_};
        a.addItem(item(1, 1800000000));
        ASSERT_TRUE(a.start());
        int tries = 1;
        ASSERT_TRUE(waitUntil([&] { return a.connects == tries; }));
        // One sleep of `ms`: no try before it has passed, the next one as it has. False when it was not.
        const auto sleepOf = [&](uint32_t ms, bool change) {
            if (!clock_.waitForSleepers(1)) return false;
            if (change) {
                ActionConfig next = settings;
                next.polling_interval = c.to;
                next.name = "changed";
                a.setConfig(next);
                if (c.takenByAPass) {
                    EXPECT_EQ(a.pass({}), 0);
                    ++tries;
                }
            }
            clock_.advance(ms - 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (!clock_.waitForSleepers(1) || a.connects != tries) {
                ADD_FAILURE() << "tried before the sleep of " << ms << " ms had passed";
                return false;
            }
            clock_.advance(1);
            if (!waitUntil([&] { return a.connects > tries; }, std::chrono::seconds(10))) {
                ADD_FAILURE() << "no try once the sleep of " << ms << " ms had passed";
                return false;
            }
            tries = a.connects;
            return true;
        };
        bool asExpected = true;
        for (size_t k = 0; asExpected && k < c.before.size(); ++k)
            asExpected = sleepOf(c.before[k], k + 1 == c.before.size());
        for (size_t k = 0; asExpected && k < c.after.size(); ++k) {
            SCOPED_TRACE("sleep " + std::to_string(k + 1) + " after the change");
            asExpected = sleepOf(c.after[k], false);
        }
        EXPECT_EQ(a.actionName(), "changed");
    }
}

TEST_F(ActionThreadTest, SettingsAndItemsNeverWaitForAPassAndTheStopTakesTheQueueFromAStuckWorker) {
    ActionConfig c = config();
    TestAction a(log_, c, true);
    a.gateClosed = true;  // the first item's delivery does not come back
    ASSERT_TRUE(a.startThreads());
    for (int i = 1; i <= 5; ++i) a.addItem(item(i, 1700009999));
    ASSERT_TRUE(waitUntil([&] { return a.inCall.load(); }));

    // While the pass holds its lock: new settings and new items are taken at once.
    ActionConfig other = c;
    other.name = "renamed";
    auto handedOver = std::async(std::launch::async, [&] {
        a.setConfig(other);
        a.addItem(item(6, 1700009999));
        return a.actionName();
    });
    ASSERT_EQ(handedOver.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(handedOver.get(), "renamed");

    // The stop gives up on the worker, yet everything it had not started on is in the backup file.
    EXPECT_FALSE(a.stopThreads());
    EXPECT_EQ(backedUp(c), (std::vector<int64_t>{2, 3, 4, 5, 6}));
    EXPECT_EQ(a.queueCount(), 0u);
    // The worker comes back later with the item it held: it goes there too, and so does anything new.
    a.openGate();
    ASSERT_TRUE(waitUntil([&] { return !a.isRunning(); }));
    a.addItem(item(7, 1700009999));
    EXPECT_EQ(backedUp(c), (std::vector<int64_t>{2, 3, 4, 5, 6, 1, 7}));
}

TEST_F(ActionThreadTest, ItemsBeyondTheBoundWaitInTheBackupFileAndAreDeliveredOnceWhenTheTargetIsBack) {
    ActionConfig c = config();
    TestAction a(log_, c, true);
    const size_t cost = ActionThread::queuedCost(item(1, 1700009999));
    a.setBound(4 * cost);
    a.connectResult = false;
    for (int i = 1; i <= 30; ++i) a.addItem(item(i, 1700009999));
    EXPECT_EQ(a.queueCount(), 4u);
    EXPECT_EQ(backedUp(c).size(), 26u);

    a.connectResult = true;
    ASSERT_TRUE(a.startThreads());
    ASSERT_TRUE(waitUntil([&] { return a.deliveredTotal() >= 30; }));
    EXPECT_TRUE(stopOnStillClock(a));
    std::vector<int64_t> delivered = a.delivered;
    std::sort(delivered.begin(), delivered.end());
    std::vector<int64_t> expected;
    for (int i = 1; i <= 30; ++i) expected.push_back(i);
    EXPECT_EQ(delivered, expected);
    EXPECT_TRUE(backedUp(c).empty());
}

// Items replayed from the backup file keep its working copy on disk until they are delivered, or written to
// the backup file again by the stop; either way the next start gets each of them once.
TEST_F(ActionThreadTest, ReplayedItemsKeepTheWorkingCopyUntilDeliveredOrWrittenAtTheStop) {
    const ActionConfig c = config();
    const std::string file = c.actionBackupFileName();
    const std::string copy = file + ".processing";
    const std::vector<int64_t> all = {1, 2, 3, 4, 5};
    for (const bool stopFirst : {false, true}) {
        SCOPED_TRACE(stopFirst ? "stopped before delivery" : "delivered");
        std::vector<uint8_t> bytes;
        for (int64_t n : all) {
            const auto r = backup_test::record(item(n, 4000000000));
            bytes.insert(bytes.end(), r.begin(), r.end());
        }
        backup_test::writeFile(file, bytes);
        {
            TestAction a(log_, c, true);
            a.refuseAll = true;  // the target takes nothing yet
            ASSERT_TRUE(a.startThreads());
            ASSERT_TRUE(waitUntil([&] {
                return a.replayed.load() == 5 &&
                       (a.askedWhetherItHolds.load() || !std::filesystem::exists(copy));
            }));
            EXPECT_TRUE(std::filesystem::exists(copy));  // the only place on disk that keeps them
            EXPECT_TRUE(backedUp(c).empty());
            if (!stopFirst) {
                a.refuseAll = false;
                ASSERT_TRUE(waitUntil([&] { return a.deliveredTotal() == 5; }));
                EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists(copy); }));
                std::vector<int64_t> delivered = a.delivered;
                std::sort(delivered.begin(), delivered.end());
                EXPECT_EQ(delivered, all);
            }
            EXPECT_TRUE(stopOnStillClock(a));
            EXPECT_FALSE(std::filesystem::exists(copy));
            std::vector<int64_t> kept = backedUp(c);
            std::sort(kept.begin(), kept.end());
            EXPECT_EQ(kept, stopFirst ? all : std::vector<int64_t>{});
        }
        // The next start delivers what the stop kept, once.
        TestAction next(log_, c, true);
        ASSERT_TRUE(next.startThreads());
        if (stopFirst) {
            ASSERT_TRUE(waitUntil([&] { return next.deliveredTotal() == 5; }));
            std::vector<int64_t> delivered = next.delivered;
            std::sort(delivered.begin(), delivered.end());
            EXPECT_EQ(delivered, all);
        }
        EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists(copy) && backedUp(c).empty(); }));
        EXPECT_TRUE(stopOnStillClock(next));
        EXPECT_EQ(next.deliveredTotal(), stopFirst ? 5u : 0u);
    }
}

// A replay that outlives the stop's time limit still calls into its action: releasing the action then keeps
// it, as a worker that would not stop keeps its own, instead of freeing it under the replay.
TEST_F(ActionThreadTest, AnActionWhoseReplayOutlivesTheStopIsKeptNotFreed) {
    const ActionConfig c = config();
    std::vector<uint8_t> bytes;
    for (int64_t n : {1, 2, 3}) {
        const auto r = backup_test::record(item(n, 4000000000));
        bytes.insert(bytes.end(), r.begin(), r.end());
    }
    backup_test::writeFile(c.actionBackupFileName(), bytes);
    // A kept action's replay goes on writing to its log after this test has ended: like the collector's own
    // log, that one lasts as long as the process.
    static auto* const processLog = new dorvane::logging::LoggingFile;
    auto* stalled = new StalledReplayAction(*processLog, c, true);
    std::shared_ptr<ActionThread> action(stalled);
    const auto alive = stalled->alive;
    stalled->gateClosed = true;
    ASSERT_TRUE(action->startThreads());
    ASSERT_TRUE(waitUntil([&] { return stalled->inReplay.load(); }));
    // The clock runs the stop's ten seconds at once: it gives up on the replay.
    action->stopThreads();
    // Released on a thread of its own, so that a release that waits on the stalled replay fails the test
    // instead of holding it.
    std::promise<void> done;
    std::future<void> released = done.get_future();
    std::thread([&action, &done] {
        action.reset();
        done.set_value();
    }).detach();
    ASSERT_EQ(released.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the release waits on the replay";
    ASSERT_TRUE(alive->load()) << "the action was freed under its replay";
    // The replay goes on with its action, and what it held goes to the backup file, none of it lost.
    stalled->openGate();
    ASSERT_TRUE(waitUntil([&] { return stalled->handedOver.load() > 0; }));
    EXPECT_TRUE(waitUntil([&] {
        std::vector<int64_t> kept = backedUp(c);
        std::sort(kept.begin(), kept.end());
        return kept == std::vector<int64_t>{1, 2, 3};
    }));
    EXPECT_TRUE(alive->load());
}

// An action whose target is down overflows into its backup file, and then the file system's free space falls
// below the reserve: arrivals are held back behind the records that wait in the file (the dispatcher is told
// to wait), until the file takes them again ("room on the disk") or the target is back and the replay has
// taken the file's records back ("target back"). Every item is delivered once, in the order it arrived, and
// each change of that state is one line in the debug log, not one per arrival.
TEST_F(ActionThreadTest, ABackupFileRefusedForDiskSpaceKeepsTheArrivalOrderAndSaysSoOncePerChange) {
    ::setenv("VELMORA_HOME", home_.path().c_str(), 1);
    for (const bool targetBackFirst : {false, true}) {
        SCOPED_TRACE(targetBackFirst ? "target back" : "room on the disk");
        std::filesystem::remove_all(home_.path() / "logs");
        velmora_test::DebugLog log(3, "disk full");
        ASSERT_TRUE(log.opened());
        std::atomic<bool> diskLow{false};
        dorvane::velmora::collector::BackupProbes probes;
        probes.freeSpace = [&](const char*, uint64_t* freeBytes) {
            *freeBytes = diskLow.load() ? uint64_t(10) << 20 : uint64_t(10) << 30;
            return true;
        };
        ActionConfig c = config();
        c.name = targetBackFirst ? "disk full, target back" : "disk full, room again";
        std::filesystem::remove(c.actionBackupFileName());
        // Records of a little over 1 MiB: the limits are measured again for each.
        const auto big = [](int64_t n) {
            PBData e = item(n, 4000000000);
            e.set_hostname(std::string(1100 * 1024, 'h'));
            return e;
        };
        std::vector<int64_t> expected;
        {
            TestAction a(log.log(), c, true, probes);
            a.setBound(4 * ActionThread::queuedCost(big(1)));
            a.connectResult = false;
            int64_t next = 1;
            // Fed as the dispatcher feeds: only while the action takes more.
            const auto feed = [&](int64_t last) {
                for (; next <= last; ++next) {
                    ASSERT_TRUE(waitUntil([&] { return a.takesMore(); })) << "held at item " << next;
                    a.addItem(big(next));
                    expected.push_back(next);
                }
            };
            feed(7);  // 1 to 4 queued, 5 to 7 in the file
            EXPECT_EQ(a.queued(), (std::vector<int64_t>{1, 2, 3, 4}));
            EXPECT_EQ(backedUp(c).size(), 3u);
            diskLow = true;
            // What one dispatch carries while the action says it is full: a chunk of items at once.
            for (int64_t n = 8; n <= 11; ++n, ++next) {
                a.addItem(big(n));
                expected.push_back(n);
            }
            EXPECT_FALSE(a.takesMore());
            a.retryBackupFile();  // the disk is still full: nothing moves
            EXPECT_FALSE(a.takesMore());
            EXPECT_EQ(backedUp(c).size(), 3u);
            if (targetBackFirst) {
                // The replay takes the file's records back with the disk still full; then the held items
                // follow them, and arrivals are queued again.
                a.connectResult = true;
                ASSERT_TRUE(a.startThreads());
                ASSERT_TRUE(waitUntil([&] { return a.takesMore(); }));
                diskLow = false;
                feed(20);
            } else {
                diskLow = false;
                a.retryBackupFile();
                EXPECT_TRUE(a.takesMore());
                EXPECT_EQ(backedUp(c).size(), 7u);
                feed(12);
                a.connectResult = true;
                ASSERT_TRUE(a.startThreads());
            }
            ASSERT_TRUE(waitUntil([&] { return a.deliveredTotal() >= expected.size(); }))
                << a.deliveredTotal();
            EXPECT_TRUE(stopOnStillClock(a));
            EXPECT_EQ(a.delivered, expected);
        }
        EXPECT_TRUE(backedUp(c).empty());
        const std::string text = log.text();
        const auto lines = [&](const std::string& part) {
            size_t n = 0;
            for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
            return n;
        };
        EXPECT_EQ(lines("Action queue and backup file are full, new items are held back"), 1u) << text;
        EXPECT_GE(lines(targetBackFirst ? "Backup file taken back, items are queued again"
                                        : "Backup file takes items again"),
                  1u)
            << text;
        EXPECT_LE(lines("Action queue has room again"), 1u) << text;
    }
}

// The number of times `part` occurs in `text`.
size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A backup file that cannot be opened (its folder is a plain file) while the target is down: the action
// holds its items back and the manager asks it about once a second per waiting decoding lane to retry the
// file. Each of the file's failure lines follows the rule of the other failure lines: the same line at most
// once a minute, the next one counting the passes between. Nothing else changes: the items stay queued in
// their order, none is lost, and the action still takes no more.
TEST_F(ActionThreadTest, ABackupFileThatCannotBeOpenedSaysSoOnceAMinuteWhileTheTargetIsDown) {
    ::setenv("VELMORA_HOME", home_.path().c_str(), 1);
    velmora_test::DebugLog log(2, "unopenable backup file");
    ASSERT_TRUE(log.opened());
    const std::string plain = (home_.path() / "not-a-folder").string();
    backup_test::writeFile(plain, {'x'});
    ActionConfig c(QString::fromStdString(plain));
    c.name = "unopenable";
    c.type = 1;
    c.polling_interval = 0;
    TestAction a(log.log(), c, true);
    a.setBound(2 * ActionThread::queuedCost(item(1, 4000000000)));
    a.connectResult = false;
    for (int64_t n = 1; n <= 3; ++n) a.addItem(item(n, 4000000000));
    ASSERT_FALSE(a.takesMore());

    const std::string size =
        "[dorvane::velmora::collector::ClientBackupHandler::backupFileSizeIsValid] "
        "Unable to read file size due to error: 6";
    const std::string append =
        "[dorvane::velmora::collector::ClientBackupHandler::writeToFile] Unable to append to backup file: 6";
    const std::string counted = " (40 more failed passes like it since the last line)";
    // Five seconds of the manager's retries, eight a second.
    for (int pass = 0; pass < 40; ++pass) {
        clock_.advance(125);
        a.retryBackupFile();
    }
    std::string text = log.text();
    EXPECT_EQ(occurrences(text, size), 1u) << text;
    EXPECT_EQ(occurrences(text, append), 1u) << text;
    EXPECT_EQ(occurrences(text, counted), 0u) << text;

    // The minute is over: each line once more, with the passes left out since.
    clock_.advance(ActionThread::kRepeatedLineMs - 40 * 125);
    a.retryBackupFile();
    text = log.text();
    EXPECT_EQ(occurrences(text, size), 2u) << text;
    EXPECT_EQ(occurrences(text, append), 2u) << text;
    EXPECT_EQ(occurrences(text, size + counted + "\n"), 1u) << text;
    EXPECT_EQ(occurrences(text, append + counted + "\n"), 1u) << text;
    // And the next pass within the new minute is counted again, not written.
    clock_.advance(125);
    a.retryBackupFile();
    EXPECT_EQ(occurrences(log.text(), append), 2u);

    EXPECT_EQ(a.queued(), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_FALSE(a.takesMore());
    EXPECT_EQ(occurrences(text, "Action queue and backup file are full, new items are held back"), 1u)
        << text;
}

// The normal path of the backup file's lines: a file that works takes the items beyond the bound without a
// failure line; a write that fails once says so at once, in the same words as ever, and the retry that
// finds the file writable again says that.
TEST_F(ActionThreadTest, ABackupFileThatWorksOrFailsOnceLogsAsBefore) {
    ::setenv("VELMORA_HOME", home_.path().c_str(), 1);
    velmora_test::DebugLog log(2, "working backup file");
    ASSERT_TRUE(log.opened());
    const ActionConfig c = config();
    std::filesystem::remove(c.actionBackupFileName());
    const std::string backup = c.actionBackupFileName();
    std::atomic<bool> failing{false};
    win32::testing::setWriteFaults([&](const std::string& path, uint32_t) {
        return failing.load() && path == backup ? win32::testing::WriteFault{0, win32::ERROR_DISK_FULL}
                                                : win32::testing::WriteFault{};
    });
    {
        TestAction a(log.log(), c, true);
        a.setBound(2 * ActionThread::queuedCost(item(1, 4000000000)));
        a.connectResult = false;
        for (int64_t n = 1; n <= 4; ++n) a.addItem(item(n, 4000000000));
        EXPECT_EQ(backedUp(c), (std::vector<int64_t>{3, 4}));
        failing = true;
        a.addItem(item(5, 4000000000));
        EXPECT_FALSE(a.takesMore());
        failing = false;
        clock_.advance(1000);
        a.retryBackupFile();
        EXPECT_TRUE(a.takesMore());
        EXPECT_EQ(backedUp(c), (std::vector<int64_t>{3, 4, 5}));
    }
    win32::testing::setWriteFaults({});
    const std::string text = log.text();
    EXPECT_EQ(occurrences(text, "Action queue is full, items go to the backup file: 2\n"), 1u) << text;
    EXPECT_EQ(occurrences(text,
                          "[dorvane::velmora::collector::ClientBackupHandler::writeToFile] Unable to "
                          "append to backup file: 112\n"),
              1u)
        << text;
    EXPECT_EQ(occurrences(text, "Backup file takes items again"), 1u) << text;
    EXPECT_EQ(occurrences(text, "Unable to read"), 0u) << text;
}

// The stop's dump in the debug log: once per thread (stopThreads and the destructor both hand the queue
// over), the owner says it has a backup handler (level 2), then the handler names the file and counts the
// items it writes (level 3 each); an action without a backup handler says none of it.
TEST_F(ActionThreadTest, TheStopsDumpIsLoggedOncePerThreadWithTheFilesName) {
    ::setenv("VELMORA_HOME", home_.path().c_str(), 1);
    const std::string owner = "[dorvane::velmora::collector::ActionThread::dumpQueueToBackupFile] ";
    const std::string handler = "[dorvane::velmora::collector::ClientBackupHandler::dumpToFile] ";
    for (const int threshold : {2, 3}) {
        for (const bool withBackup : {true, false}) {
            SCOPED_TRACE("level " + std::to_string(threshold) + (withBackup ? ", backup" : ", no backup"));
            std::filesystem::remove_all(home_.path() / "logs");
            velmora_test::DebugLog log(threshold, "dump");
            ASSERT_TRUE(log.opened());
            const ActionConfig c = config();
            std::filesystem::remove(c.actionBackupFileName());
            {
                TestAction a(log.log(), c, withBackup);
                a.connectResult = false;
                for (int i = 1; i <= 3; ++i) a.addItem(item(i, 4000000000));
                ASSERT_TRUE(a.startThreads());
                EXPECT_TRUE(stopOnStillClock(a));
            }
            std::istringstream text(log.text());
            // The lines of both, without their time.
            std::vector<std::string> dumpLines;
            for (std::string line; std::getline(text, line);) {
                const size_t function = line.find("][");
                if (function == std::string::npos) continue;
                line.erase(0, function + 1);
                if (line.rfind(owner, 0) == 0 || line.rfind(handler, 0) == 0) dumpLines.push_back(line);
            }
            std::vector<std::string> expected;
            if (withBackup) expected.push_back(owner + "We have a backup handler for this action");
            if (withBackup && threshold >= 3) {
                expected.push_back(handler + c.actionBackupFileName());
                expected.push_back(handler + "Dumping records from queue into backup file: 3");
            }
            EXPECT_EQ(dumpLines, expected);
        }
    }
}

}  // namespace
