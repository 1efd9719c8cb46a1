// The decoding threads: their back-off while the queue is empty, decoding what listeners add over several
// lanes in each connection's order, and the stop.
#include "collector/ingest/queue_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "tests/ingest/ingest_test_support.h"
#include "tests/support/wait.h"

namespace {

using dorvane::velmora::collector::QueueBuffer;
using dorvane::velmora::collector::QueueManager;
using namespace ingest_test;

// Each call feeds its result back in: 10 doubles to 20, then 40 and so on, and the seventh call
// reaches 1280. The eighth and ninth calls stay at 1280, which shows the cap.
TEST(QueueManagerBackoff, DoublesFrom10msToACapOf1280ms) {
    std::vector<uint32_t> sleeps;
    uint32_t sleep = 10;
    for (int i = 0; i < 9; ++i) sleeps.push_back(sleep = QueueManager::nextSleep(sleep));
    EXPECT_EQ(sleeps, (std::vector<uint32_t>{20, 40, 80, 160, 320, 640, 1280, 1280, 1280}));
}

// Reuses IngestHome's log_, dumpDir_ and dumpFiles() for every queue test below.
class QueueManagerTest : public IngestHome {};

TEST_F(QueueManagerTest, DecodingThreadDeliversWhatListenersAddAndStops) {
    CountingDispatcher dispatcher;
    QueueBuffer queue(log_, &dispatcher);
    QueueManager manager(log_, queue);
    ASSERT_TRUE(manager.startConsumers());
    // With no lane count given to QueueBuffer, startConsumers starts a single decoding thread.
    EXPECT_EQ(manager.runningWorkers(), 1);
    std::vector<std::thread> listeners;
    for (int l = 0; l < 4; ++l) {
        listeners.emplace_back([&queue, l] {
            for (int i = 0; i < 50; ++i) {
                // The sequence number carries listener and index: listener 2's frame 7 is 2007.
                // The check below splits it back with / 1000 and % 1000, which holds because i
                // stays below 1000.
                const auto f = frame(envelope(l * 1000 + i));
                const std::string key = "10.0.0." + std::to_string(l) + ":5000";
                // Cutting every frame at byte 7 makes the decoder join a fragment with the next
                // chunk of the same key before it can decode anything.
                queue.addRawPacket(f.data(), 7, key);  // split in two chunks
                queue.addRawPacket(f.data() + 7, int32_t(f.size() - 7), key);
            }
        });
    }
    for (auto& t : listeners) t.join();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls for up to 20 seconds until all 4 × 50 records arrive. On timeout the size assertion
    // below fails instead of the test hanging.
    while (dispatcher.received().size() < 200 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    manager.stop();
    EXPECT_EQ(manager.runningWorkers(), 0);
    auto got = dispatcher.sequenceNumbers();
    ASSERT_EQ(got.size(), 200u);
    // Per connection, stream order.
    std::vector<int> next(4, 0);
    // next[c] is the index expected next from connection c. A loss or reorder within one
    // connection fails, but records of different connections may interleave freely.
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
    // Waits until the decoding thread is inside its back-off sleep, so the stop is tested against
    // a sleeping thread rather than one still starting.
    clock.waitForSleepers(1);
    manager.stop();
    EXPECT_EQ(manager.runningWorkers(), 0);
    // Nothing was added, so the dispatcher must never have been called.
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
    // One whole frame. The test can only pass if adding it wakes the sleeper, because the blocked
    // clock never ends the sleep.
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

// Notes which thread each hand-over came from.
class ThreadNotingDispatcher : public CountingDispatcher {
  public:
    // Several lane threads call this at once, so the thread id is recorded under the lock before
    // the items are forwarded.
    void dispatchItems(std::vector<PBData>&& items) override {
        {
            std::lock_guard<std::mutex> guard(threadsLock_);
            threads_.insert(std::this_thread::get_id());
        }
        CountingDispatcher::dispatchItems(std::move(items));
    }
    size_t threadCount() {
        std::lock_guard<std::mutex> guard(threadsLock_);
        return threads_.size();
    }

  private:
    std::mutex threadsLock_;
    std::set<std::thread::id> threads_;
};

TEST_F(QueueManagerTest, LanesKeepEachConnectionsOrderWhileManyConnectionsAreFedAtOnce) {
    // Eight listener threads of four connections each, their chunks cut anywhere in the frames. Halfway each
    // connection closes inside a frame and a new connection with the same address and port goes on: the
    // cut frame is dropped by the close marker, and the new stream starts clean wherever its lane is.
    constexpr size_t kLanes = 4;
    // kCut is 30: frames 0 to 29 go whole into the first stream, half of frame 30 ends it, and
    // frames 31 to 59 form the second stream. That leaves 59 decodable frames per connection.
    constexpr int kListeners = 8, kPerListener = 4, kFrames = 60, kCut = kFrames / 2;
    ThreadNotingDispatcher dispatcher;
    QueueBuffer queue(log_, &dispatcher, kLanes);
    ASSERT_EQ(queue.laneCount(), kLanes);
    // Points dumps at dumpDir_, so the empty check at the end would see any dump file the queue
    // writes.
    queue.dumps().setDumpDirectory(dumpDir_);
    QueueManager manager(log_, queue);
    ASSERT_TRUE(manager.startConsumers());
    // One decoding thread per lane.
    EXPECT_EQ(manager.runningWorkers(), int(kLanes));
    std::vector<std::thread> listeners;
    for (int l = 0; l < kListeners; ++l) {
        listeners.emplace_back([&queue, l] {
            std::vector<uint8_t> first[kPerListener], second[kPerListener];
            for (int c = 0; c < kPerListener; ++c) {
                const int connection = l * kPerListener + c;
                for (int n = 0; n < kFrames; ++n) {
                    // The flag is set on every third frame, shifted by c, so connections differ in
                    // which frames carry it.
                    const auto f = frame(envelope(connection * 1000 + n), (n + c) % 3 == 0);
                    if (n < kCut) first[c].insert(first[c].end(), f.begin(), f.end());
                    if (n == kCut) first[c].insert(first[c].end(), f.begin(), f.begin() + long(f.size() / 2));
                    if (n > kCut) second[c].insert(second[c].end(), f.begin(), f.end());
                }
            }
            size_t step = 0;
            // The arrays decay to pointers here, so the comparison with first below tells the two
            // phases apart.
            for (auto* streams : {first, second}) {
                size_t at[kPerListener] = {};
                for (bool any = true; any;) {
                    any = false;
                    for (int c = 0; c < kPerListener; ++c) {
                        if (at[c] >= streams[c].size()) continue;
                        any = true;
                        // The step counter is shared by all of this listener's connections. Sizes
                        // run 1, 132, 263, … 656, then 87 (786 % 700 + 1), each clipped to the
                        // bytes left. This cuts frames at arbitrary points.
                        const size_t take = std::min(1 + (step++ * 131) % 700, streams[c].size() - at[c]);
                        const std::string key =
                            "10.1." + std::to_string(l) + "." + std::to_string(c) + ":6000";
                        queue.addRawPacket(streams[c].data() + at[c], int32_t(take), key);
                        at[c] += take;
                        // The marker follows the last byte of the first stream, which ends in half
                        // a frame. The same key then carries the second stream.
                        if (streams == first && at[c] == streams[c].size()) queue.addCloseMarker(key);
                    }
                }
            }
        });
    }
    for (auto& t : listeners) t.join();
    // 8 × 4 × 59 = 1888 records.
    constexpr size_t kExpected = size_t(kListeners * kPerListener * (kFrames - 1));
    EXPECT_TRUE(velmora_test::waitUntil([&] { return dispatcher.sequenceNumbers().size() >= kExpected; }));
    manager.stop();
    EXPECT_EQ(manager.runningWorkers(), 0);
    EXPECT_EQ(queue.rawPacketBytes(), 0u);
    // Nothing is left after the stop: no queued bytes and no fragment, so the half frame held at
    // each close was discarded.
    EXPECT_EQ(queue.fragmentCount(), 0u);
    std::map<int64_t, std::vector<int64_t>> perConnection;
    // The connection number is l * 4 + c, so 32 connections are expected.
    for (auto n : dispatcher.sequenceNumbers()) perConnection[n / 1000].push_back(n % 1000);
    ASSERT_EQ(perConnection.size(), size_t(kListeners * kPerListener));
    std::vector<int64_t> expected;
    for (int n = 0; n < kFrames; ++n)
        if (n != kCut) expected.push_back(n);
    for (const auto& [connection, got] : perConnection)
        EXPECT_EQ(got, expected) << "connection " << connection;
    // The connections were spread evenly: every lane's thread decoded some.
    EXPECT_EQ(dispatcher.threadCount(), kLanes);
    // Dropping the cut frames at the closes wrote no dump file.
    EXPECT_TRUE(dumpFiles().empty());
}

}  // namespace
