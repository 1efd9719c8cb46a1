// The action thread base with a scripted test action on a set clock: one pass, re-queueing, expiry, the
// connect failure, the stop in mid-pass, settings changes and the limit period.
#include "collector/actions/action_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "platform/win32/clock.h"

namespace {

using dorvane::velmora::PBData;
using dorvane::velmora::collector::ActionThread;
using dorvane::velmora::configuration::ActionConfig;

PBData item(int64_t seq, int64_t expire) {
    PBData e;
    e.set_hostname("wks");
    e.set_group("g");
    e.set_sequencenr(seq);
    if (expire != 0) e.set_timestampexpire(expire);
    return e;
}

// Delivers by script: results_ gives processItem's answer per call (true when the script is empty);
// stopAfter_ asks the thread to stop after that many processItem calls.
class TestAction : public ActionThread {
  public:
    TestAction(dorvane::logging::LoggingFile& log, const ActionConfig& config)
        : ActionThread(log, config, false) {}
    ~TestAction() override { stop(); }

    bool connect() override {
        ++connects;
        return connectResult;
    }
    bool isConnected() override { return true; }
    bool processItem(PBData& e) override {
        ++calls;
        bool ok = true;
        if (!results.empty()) {
            ok = results.front();
            results.pop_front();
        }
        if (ok) {
            delivered.push_back(e.sequencenr());
            ++deliveredCount_;
        }
        if (stopAfter > 0 && calls == stopAfter) stopRequested_.store(true);
        return ok;
    }
    void disconnect() override { ++disconnects; }
    void setProcessing(bool on) override {
        if (on) ++processingOn;
    }

    std::vector<int64_t> queued() {
        std::vector<int64_t> out;
        win32::CriticalSectionLock guard(&queueLock_);
        for (const auto& e : queue_) out.push_back(e.sequencenr());
        return out;
    }
    int32_t pass(std::vector<PBData> items) {
        std::list<PBData> list(items.begin(), items.end());
        return processItems(list);
    }
    uint64_t deliveredTotal() const { return deliveredCount_.load(); }
    int32_t limitSeconds() const { return limitPeriodSeconds_; }
    bool changed() const { return settingsChanged_; }

    bool connectResult = true;
    std::deque<bool> results;
    int stopAfter = 0;
    int connects = 0, disconnects = 0, calls = 0, processingOn = 0;
    std::vector<int64_t> delivered;
};

class ActionThreadTest : public ::testing::Test {
  protected:
    ActionConfig config() {
        ActionConfig c;
        c.name = "test action";
        c.type = 1;
        c.polling_interval = 0;
        return c;
    }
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

TEST_F(ActionThreadTest, ConnectFailureKeepsUnexpiredItemsInOrder) {
    TestAction a(log_, config());
    a.connectResult = false;
    EXPECT_EQ(a.pass({item(1, 1700000500), item(2, 1699999999), item(3, 1700000500), item(4, 0)}), 0);
    // Expired ones (and those without expiry) are dropped even though the target is down.
    EXPECT_EQ(a.queued(), (std::vector<int64_t>{1, 3}));
    EXPECT_EQ(a.calls, 0);
    EXPECT_EQ(a.disconnects, 0);
}

TEST_F(ActionThreadTest, StopInMidPassPutsBackOnlyUndeliveredItems) {
    struct Case {
        const char* name;
        bool thirdSucceeds;
        std::vector<int64_t> back;
    };
    const Case kCases[] = {
        {"third delivered", true, {4, 5, 6, 7, 8, 9, 10}},
        {"third failed", false, {3, 4, 5, 6, 7, 8, 9, 10}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        TestAction a(log_, config());
        a.results = {true, true, c.thirdSucceeds};
        a.stopAfter = 3;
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

TEST_F(ActionThreadTest, WorkerDeliversQueuedItemsAndStopsWithinTheLimit) {
    TestAction a(log_, config());
    ASSERT_TRUE(a.start());
    for (int i = 1; i <= 5; ++i) a.addItem(item(i, 1700009999));
    for (int i = 0; i < 2000 && a.deliveredTotal() < 5; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const uint64_t before = win32::GetTickCount64();
    EXPECT_TRUE(a.stop());
    EXPECT_LE(win32::GetTickCount64() - before, 10000u);
    EXPECT_EQ(a.delivered, (std::vector<int64_t>{1, 2, 3, 4, 5}));
}

TEST_F(ActionThreadTest, LongPollingIntervalStillStopsAtOnce) {
    ActionConfig cfg = config();
    cfg.polling_interval = 3600;
    TestAction a(log_, cfg);
    clock_.setMode(win32::ManualClock::Mode::Block);
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(clock_.waitForSleepers(1));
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

}  // namespace
