#include "common/thread_wrapper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <thread>

#include "common/logging_file.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using dorvane::ThreadWrapper;
using namespace std::chrono_literals;

using velmora_test::waitUntil;

// A worker with a body chosen by the test. What the body shares with the test lives outside the object, so
// the test can watch a body that outlives its owner.
struct Shared {
    std::atomic<int> runs{0};
    std::atomic<int> ended{0};
    std::atomic<bool> release{false};
    std::atomic<bool> destroyed{false};
    std::atomic<int> stopHooks{0};  // onStopRequested calls, each of which also releases a blocked body
};

class Worker : public ThreadWrapper {
  public:
    enum class Body { cooperative, returnsAtOnce, ignoresTheFlag, blockedInACall };
    Worker(Body body, std::shared_ptr<Shared> shared) : body_(body), shared_(std::move(shared)) {}
    ~Worker() override { shared_->destroyed = true; }

    win32::HANDLE threadHandle() const { return thread_; }
    bool stopRequested() const { return stopRequested_; }
    long progress() const { return progress_; }

  protected:
    void doWork() override {
        shared_->runs++;
        switch (body_) {
            case Body::cooperative:
                while (!stopRequested_) win32::WaitForSingleObject(stopEvent_, win32::INFINITE);
                break;
            case Body::returnsAtOnce:
                break;
            case Body::blockedInACall:
                // A call that only the stop's hook ends (a peer that does not answer).
                while (!shared_->release) std::this_thread::sleep_for(1ms);
                break;
            case Body::ignoresTheFlag:
                // Touches its own members all along: ASan sees it if they are freed under it.
                while (!shared_->release) {
                    progress_ = progress_ + 1;
                    std::this_thread::sleep_for(1ms);
                }
                break;
        }
        shared_->ended++;
    }

    void onStopRequested() override {
        shared_->stopHooks++;
        if (body_ == Body::blockedInACall) shared_->release = true;
    }

  private:
    Body body_;
    std::shared_ptr<Shared> shared_;
    std::atomic<long> progress_{0};
};

// Runs stop() on its own thread under a blocking test clock, letting 250 ms pass each time stop() sleeps and
// the body has ended; returns stop()'s result.
bool stopWhenEnded(ThreadWrapper& worker, win32::ManualClock& clock, const Shared& shared, int endedBefore) {
    auto result = std::async(std::launch::async, [&] { return worker.stop(); });
    while (result.wait_for(0ms) != std::future_status::ready) {
        if (clock.sleepers() > 0 && shared.ended > endedBefore) clock.advance(250);
        std::this_thread::sleep_for(100us);
    }
    return result.get();
}

class ThreadBase : public ::testing::Test {
  protected:
    win32::ManualClock clock_{1700000000, win32::ManualClock::Mode::Block};
    win32::ScopedClock useClock_{clock_};
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

TEST_F(ThreadBase, StopOfANeverStartedThreadReturnsAtOnce) {
    Worker worker(Worker::Body::cooperative, shared_);
    const uint64_t ticks = clock_.tickMillis();
    // With a blocking clock any sleep would hang here; the async guard turns that into a failure.
    auto result = std::async(std::launch::async, [&] { return worker.stop(); });
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(result.get());
    EXPECT_EQ(clock_.tickMillis(), ticks);
    EXPECT_EQ(shared_->runs, 0);
    EXPECT_FALSE(worker.isRunning());
}

TEST_F(ThreadBase, ABodyThatEndsWhenAskedIsSeenStoppedAtTheFirstPoll) {
    Worker worker(Worker::Body::cooperative, shared_);
    ASSERT_TRUE(worker.start());
    ASSERT_TRUE(waitUntil([&] { return shared_->runs == 1; }));
    EXPECT_NE(worker.threadId(), 0u);
    EXPECT_NE(worker.threadHandle(), nullptr);

    const uint64_t ticks = clock_.tickMillis();
    auto result = std::async(std::launch::async, [&] { return worker.stop(); });
    ASSERT_TRUE(clock_.waitForSleepers(1));  // stop() is in its first 250 ms sleep
    ASSERT_TRUE(waitUntil([&] { return !worker.isRunning(); }));
    clock_.advance(250);
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(result.get());
    EXPECT_EQ(clock_.tickMillis() - ticks, 250u);  // exactly one poll
    EXPECT_EQ(worker.threadHandle(), nullptr);     // the handle is closed
    EXPECT_FALSE(worker.stopRequested());          // ready to start again
}

// A request tells the subclass, which ends the call its body is blocked in; without a body there is no one to
// tell.
TEST_F(ThreadBase, AStopRequestLetsTheSubclassEndABlockingCall) {
    Worker idle(Worker::Body::blockedInACall, shared_);
    idle.requestStop();
    EXPECT_EQ(shared_->stopHooks, 0);

    Worker worker(Worker::Body::blockedInACall, shared_);
    ASSERT_TRUE(worker.start());
    ASSERT_TRUE(waitUntil([&] { return shared_->runs == 1; }));
    worker.requestStop();
    EXPECT_EQ(shared_->stopHooks, 1);
    ASSERT_TRUE(waitUntil([&] { return shared_->ended == 1; }));
    EXPECT_TRUE(stopWhenEnded(worker, clock_, *shared_, 0));
}

TEST_F(ThreadBase, ABodyThatReturnedByItselfLeavesNothingToStop) {
    Worker worker(Worker::Body::returnsAtOnce, shared_);
    ASSERT_TRUE(worker.start());
    ASSERT_TRUE(waitUntil([&] { return !worker.isRunning() && shared_->ended == 1; }));
    auto result = std::async(std::launch::async, [&] { return worker.stop(); });
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(result.get());
}

TEST_F(ThreadBase, StartWhileRunningDoesNothingAndStartAfterStopRunsTheBodyAgain) {
    Worker worker(Worker::Body::cooperative, shared_);
    ASSERT_TRUE(worker.start());
    ASSERT_TRUE(waitUntil([&] { return shared_->runs == 1; }));
    win32::HANDLE first = worker.threadHandle();
    EXPECT_TRUE(worker.start());  // already running: the same thread goes on
    EXPECT_EQ(worker.threadHandle(), first);
    EXPECT_TRUE(stopWhenEnded(worker, clock_, *shared_, 0));
    EXPECT_EQ(shared_->runs, 1);

    ASSERT_TRUE(worker.start());
    ASSERT_TRUE(waitUntil([&] { return shared_->runs == 2; }));
    EXPECT_TRUE(worker.isRunning());
    EXPECT_TRUE(stopWhenEnded(worker, clock_, *shared_, 1));
    EXPECT_EQ(shared_->ended, 2);
}

TEST_F(ThreadBase, AThreadThatCannotBeCreatedIsReportedAndNotMarkedRunning) {
    Worker worker(Worker::Body::cooperative, shared_);
    win32::setThreadStartFailureForTests(win32::ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_FALSE(worker.start());
    win32::setThreadStartFailureForTests(0);
    EXPECT_FALSE(worker.isRunning());
    EXPECT_EQ(shared_->runs, 0);
    // stop() has nothing to wait for; a later start works.
    auto result = std::async(std::launch::async, [&] { return worker.stop(); });
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(result.get());
    ASSERT_TRUE(worker.start());
    EXPECT_TRUE(stopWhenEnded(worker, clock_, *shared_, 0));
}

TEST_F(ThreadBase, DeletingARunningWorkerStopsItFirst) {
    auto* worker = new Worker(Worker::Body::cooperative, shared_);
    ASSERT_TRUE(worker->start());
    ASSERT_TRUE(waitUntil([&] { return shared_->runs == 1; }));
    auto deleted = std::async(std::launch::async, [worker] { delete worker; });
    while (deleted.wait_for(0ms) != std::future_status::ready) {
        if (clock_.sleepers() > 0 && shared_->ended == 1) clock_.advance(250);
        std::this_thread::sleep_for(100us);
    }
    deleted.get();
    EXPECT_EQ(shared_->ended, 1);
    EXPECT_TRUE(shared_->destroyed);
}

using velmora_test::readFile;

TEST(ThreadBaseLimit, ABodyThatIgnoresTheFlagIsLeftRunningAndOutlivesItsOwnerSafely) {
    // Clock time passes only through the stop's own polls (each one moves it by 250 ms).
    win32::ManualClock clock(1700000000, win32::ManualClock::Mode::Advance);
    win32::ScopedClock useClock(clock);
    velmora_test::TempDir home;
    ::setenv("VELMORA_HOME", home.path().c_str(), 1);
    dorvane::logging::loggingMode = {true, false};
    dorvane::logging::LoggingFile log;
    ASSERT_TRUE(log.openDebugLog(QString()));

    auto shared = std::make_shared<Shared>();
    auto* worker = new Worker(Worker::Body::ignoresTheFlag, shared);
    ASSERT_TRUE(worker->start());
    ASSERT_TRUE(waitUntil([&] { return worker->progress() > 0; }));

    const uint64_t ticks = clock.tickMillis();
    EXPECT_FALSE(worker->stop());
    const uint64_t waited = clock.tickMillis() - ticks;
    EXPECT_GE(waited, 10000u);  // the limit is met after between 10 and 11 whole seconds
    EXPECT_LE(waited, 11250u);
    EXPECT_TRUE(worker->isRunning());  // not killed
    EXPECT_TRUE(worker->stopRequested());

    // Deleting the owner neither waits out the limit again nor frees what the body still uses.
    const uint64_t beforeDelete = clock.tickMillis();
    delete worker;
    EXPECT_EQ(clock.tickMillis(), beforeDelete);
    EXPECT_FALSE(shared->destroyed);
    const long progress = worker->progress();  // still valid memory: the object was kept
    EXPECT_TRUE(waitUntil([&] { return worker->progress() > progress + 3; }));
    shared->release = true;
    EXPECT_TRUE(waitUntil([&] { return shared->ended == 1; }));

    log.close();
    const std::string text = readFile(home.file("logs/vl_collector_svc_1.log"));
    EXPECT_NE(
        text.find("[dorvane::ThreadWrapper::stop] Thread did not stop within its time limit and is left "
                  "running, thread id: "),
        std::string::npos)
        << text;
}

}  // namespace
