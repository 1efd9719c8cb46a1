// Backup files through the action threads: items queued for an unreachable target go to the backup file when
// the action stops, and arrive once when the action starts again with its target reachable.
#include <gtest/gtest.h>

#include <boost/uuid/string_generator.hpp>
#include <chrono>
#include <mutex>
#include <thread>

#include "collector/actions/action_thread.h"
#include "tests/actions/backup_test_support.h"
#include "tests/support/wait.h"

namespace {

using namespace backup_test;
using dorvane::velmora::QueuedEnvelope;
using dorvane::velmora::collector::ActionThread;
using dorvane::velmora::configuration::ActionConfig;
using velmora_test::waitUntil;

// The far side of an action: reachable or not, and what it received.
struct Target {
    std::atomic<bool> reachable{false};
    std::mutex mutex;
    std::vector<int64_t> delivered;
    std::vector<int64_t> received() {
        std::lock_guard<std::mutex> guard(mutex);
        return delivered;
    }
};

class RoundTripAction : public ActionThread {
  public:
    RoundTripAction(dorvane::logging::LoggingFile& log, const ActionConfig& config, Target& target)
        : ActionThread(log, config, true), target_(target) {}
    ~RoundTripAction() override { stopThreads(); }

    bool connect() override {
        ++connects;
        connected_ = target_.reachable.load();
        return connected_;
    }
    bool isConnected() override { return connected_; }
    bool processItem(QueuedEnvelope& item) override {
        if (!connected_) return false;
        std::lock_guard<std::mutex> guard(target_.mutex);
        target_.delivered.push_back(item.envelope().sequencenr());
        ++deliveredCount_;
        return true;
    }
    void disconnect() override { connected_ = false; }

    std::atomic<int> connects{0};

  private:
    Target& target_;
    bool connected_ = false;
};

// The manual clock, except that the test's own thread sleeps in real time as well. The action threads' polls
// still pass in clock time, but a stop's time limit, which the test's thread waits out in polls of the clock,
// lasts as long as in production: on a loaded machine the worker may not run for a while after it is asked to
// stop, and the clock must not race past the limit meanwhile.
class TestThreadPacedClock final : public win32::Clock {
  public:
    explicit TestThreadPacedClock(win32::ManualClock& inner) : inner_(inner) {}
    int64_t calendarMicros() override { return inner_.calendarMicros(); }
    uint64_t tickMillis() override { return inner_.tickMillis(); }
    void sleep(uint32_t ms) override {
        if (std::this_thread::get_id() == testThread_)
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        inner_.sleep(ms);
    }
    bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t ms,
                 const std::function<bool()>& ready) override {
        return inner_.waitFor(cv, lock, ms, ready);
    }
    bool toLocal(int64_t seconds, std::tm& out) override { return inner_.toLocal(seconds, out); }

  private:
    win32::ManualClock& inner_;
    const std::thread::id testThread_ = std::this_thread::get_id();
};

class BackupRoundTripTest : public BackupHome {
  protected:
    void SetUp() override {
        BackupHome::SetUp();
        config_ = ActionConfig(QString::fromStdString(folder_));
        config_.name = "Syslog to the SIEM";
        config_.type = 2;
        config_.uuid = boost::uuids::string_generator()("0b5e3c4a-1d2f-4a6b-9c8d-7e6f5a4b3c2d");
        config_.polling_interval = 0;
        ASSERT_EQ(config_.actionBackupFileName(), file_);
    }
    static PBData item(int64_t seq) {
        PBData e = envelope(seq);
        e.set_timestampexpire(win32::time64() + 1800);
        return e;
    }
    win32::ManualClock clock_{1700000000};
    TestThreadPacedClock pacedClock_{clock_};
    win32::ScopedClock clockScope_{pacedClock_};
    ActionConfig config_;
    Target target_;
};

TEST_F(BackupRoundTripTest, ItemsQueuedWhileTheTargetIsDownArriveOnceAfterARestart) {
    {
        RoundTripAction action(log_, config_, target_);
        ASSERT_TRUE(action.startThreads());
        for (int64_t seq = 1; seq <= 5; ++seq) action.addItem(item(seq));
        ASSERT_TRUE(waitUntil([&] { return action.connects.load() >= 2; }));  // passes that could not connect
        EXPECT_TRUE(action.stopThreads());
    }  // destroyed: the queue goes to the backup file
    std::string expected;
    for (int64_t seq = 1; seq <= 5; ++seq) expected += asText(record(item(seq)));
    EXPECT_EQ(readFile(file_).size(), expected.size());
    EXPECT_TRUE(target_.received().empty());

    target_.reachable = true;
    {
        RoundTripAction action(log_, config_, target_);
        ASSERT_TRUE(action.startThreads());
        ASSERT_TRUE(waitUntil([&] { return target_.received().size() >= 5; }));
        ASSERT_TRUE(waitUntil([&] { return !events(902).empty(); }));
        EXPECT_TRUE(action.stopThreads());
    }
    EXPECT_EQ(target_.received(), (std::vector<int64_t>{1, 2, 3, 4, 5}));
    const auto done = events(902);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].strings, (std::vector<std::string>{file_, "5"}));
    EXPECT_TRUE(events(904).empty());
    EXPECT_FALSE(exists(file_ + ".processing"));
    EXPECT_EQ(readFile(file_), "");  // nothing left over for the next start
}

// Items that reach the file while no replay runs (one that was just ending as they were written) are brought
// back by the idle action within its polling interval, not left for the next arrival or the next start.
TEST_F(BackupRoundTripTest, ItemsLeftInTheFileWithNoReplayRunningAreDeliveredByTheIdleAction) {
    target_.reachable = true;
    RoundTripAction action(log_, config_, target_);
    ASSERT_TRUE(action.startThreads());
    // The start-up replay finds an empty file and ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<uint8_t> records;
    for (int64_t seq = 1; seq <= 3; ++seq) {
        const std::vector<uint8_t> one = record(item(seq));
        records.insert(records.end(), one.begin(), one.end());
    }
    writeFile(file_, records);
    ASSERT_TRUE(waitUntil([&] { return target_.received().size() >= 3; }));
    EXPECT_TRUE(action.stopThreads());
    EXPECT_EQ(target_.received(), (std::vector<int64_t>{1, 2, 3}));
}

TEST_F(BackupRoundTripTest, ARestartWhileTheTargetIsStillDownKeepsTheFileAsItWas) {
    {
        RoundTripAction action(log_, config_, target_);
        ASSERT_TRUE(action.startThreads());
        for (int64_t seq = 1; seq <= 3; ++seq) action.addItem(item(seq));
        EXPECT_TRUE(action.stopThreads());
    }
    const std::string written = readFile(file_);
    ASSERT_FALSE(written.empty());
    {
        RoundTripAction action(log_, config_, target_);
        ASSERT_TRUE(action.startThreads());
        ASSERT_TRUE(waitUntil([&] { return events(904).size() >= 2; }));
        // Nothing is fed to a target known to be down, so nothing can expire in the queue.
        EXPECT_EQ(action.queueCount(), 0u);
        EXPECT_TRUE(action.stopThreads());
    }
    EXPECT_EQ(readFile(file_), written);
    EXPECT_TRUE(target_.received().empty());
    EXPECT_EQ(events(904).at(0).strings, std::vector<std::string>{file_});
}

}  // namespace
