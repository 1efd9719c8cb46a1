// The decoding thread: its back-off while the queue is empty, decoding what listeners add, and the stop.
#include "collector/ingest/queue_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/ingest/ingest_test_support.h"

namespace {

using dorvane::velmora::collector::QueueBuffer;
using dorvane::velmora::collector::QueueManager;
using namespace ingest_test;

TEST(QueueManagerBackoff, DoublesFrom10msToACapOf1280ms) {
    std::vector<uint32_t> sleeps;
    uint32_t sleep = 10;
    for (int i = 0; i < 9; ++i) sleeps.push_back(sleep = QueueManager::nextSleep(sleep));
    EXPECT_EQ(sleeps, (std::vector<uint32_t>{20, 40, 80, 160, 320, 640, 1280, 1280, 1280}));
}

class QueueManagerTest : public IngestHome {};

TEST_F(QueueManagerTest, DecodingThreadDeliversWhatListenersAddAndStops) {
    CountingDispatcher dispatcher;
    QueueBuffer queue(log_, &dispatcher);
    QueueManager manager(log_, queue);
    ASSERT_TRUE(manager.startConsumers());
    EXPECT_EQ(manager.runningWorkers(), 1);
    std::vector<std::thread> listeners;
    for (int l = 0; l < 4; ++l) {
        listeners.emplace_back([&queue, l] {
            for (int i = 0; i < 50; ++i) {
                const auto f = frame(envelope(l * 1000 + i));
                const std::string key = "10.0.0." + std::to_string(l) + ":5000";
                queue.addRawPacket(f.data(), 7, key);  // split in two chunks
                queue.addRawPacket(f.data() + 7, int32_t(f.size() - 7), key);
            }
        });
    }
    for (auto& t : listeners) t.join();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (dispatcher.received().size() < 200 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    manager.stop();
    EXPECT_EQ(manager.runningWorkers(), 0);
    auto got = dispatcher.sequenceNumbers();
    ASSERT_EQ(got.size(), 200u);
    // Per connection, stream order.
    std::vector<int> next(4, 0);
    for (auto n : got) {
        EXPECT_EQ(n % 1000, next[n / 1000]);
        ++next[n / 1000];
    }
}

TEST_F(QueueManagerTest, StopOnAManualClockEndsTheIdleThread) {
    win32::ManualClock clock(1700000000);
    win32::ScopedClock scope(clock);
    CountingDispatcher dispatcher;
    QueueBuffer queue(log_, &dispatcher);
    QueueManager manager(log_, queue);
    ASSERT_TRUE(manager.startConsumers());
    clock.waitForSleepers(1);
    manager.stop();
    EXPECT_EQ(manager.runningWorkers(), 0);
    EXPECT_EQ(dispatcher.calls(), 0);
}

TEST_F(QueueManagerTest, AChunkEndsTheIdleSleepAtOnce) {
    // The clock stands still: the decoding thread's back-off never ends by itself.
    win32::ManualClock clock(1700000000, win32::ManualClock::Mode::Block);
    win32::ScopedClock scope(clock);
    CountingDispatcher dispatcher;
    QueueBuffer queue(log_, &dispatcher);
    QueueManager manager(log_, queue);
    ASSERT_TRUE(manager.startConsumers());
    ASSERT_TRUE(clock.waitForSleepers(1));
    const auto f = frame(envelope(7));
    queue.addRawPacket(f.data(), int32_t(f.size()), "10.0.0.1:5000");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (dispatcher.calls() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(dispatcher.sequenceNumbers(), std::vector<int64_t>{7});
    // The stop ends the wait too; its own polls need the clock to move.
    clock.setMode(win32::ManualClock::Mode::Advance);
    manager.stop();
    EXPECT_EQ(manager.runningWorkers(), 0);
}

}  // namespace
