// Chunks acknowledged but not decoded at a stop: kept in the raw-packet file in order, with the fragments
// held, and decoded first by the next start, so every acknowledged record arrives exactly once.
#include "collector/ingest/raw_packet_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <thread>

#include "collector/ingest/queue_manager.h"
#include "common/event_ids.h"
#include "platform/win32/file.h"
#include "tests/ingest/ingest_test_support.h"
#include "tests/support/files.h"
#include "tests/support/wait.h"

namespace {

using dorvane::velmora::collector::QueueBuffer;
using dorvane::velmora::collector::RawPacket;
using namespace dorvane::velmora::collector;
using namespace ingest_test;

// Stops the queue's decoding after a number of chunks, as a stop at the deadline does.
class StoppingDispatcher : public CountingDispatcher {
  public:
    StoppingDispatcher(QueueBuffer*& queue, int stopAfter) : queue_(queue), stopAfter_(stopAfter) {}
    void dispatchItems(std::vector<PBData>&& items) override {
        CountingDispatcher::dispatchItems(std::move(items));
        if (--stopAfter_ == 0) queue_->abortDecoding();
    }

  private:
    QueueBuffer*& queue_;
    int stopAfter_;
};

class RawPacketFileTest : public IngestHome {
  protected:
    // `agents` agents' streams of `frames` each, cut every `cut` bytes, interleaved.
    void queueBacklog(QueueBuffer& queue, int frames, size_t cut, int agents = 3) {
        std::vector<std::vector<uint8_t>> streams(static_cast<size_t>(agents));
        for (int agent = 0; agent < agents; ++agent)
            for (int n = 0; n < frames; ++n) {
                const auto f = frame(envelope(agent * 100000 + n), n % 3 == 0);
                streams[agent].insert(streams[agent].end(), f.begin(), f.end());
            }
        for (size_t at = 0;; at += cut) {
            bool any = false;
            for (int agent = 0; agent < agents; ++agent) {
                if (at >= streams[agent].size()) continue;
                any = true;
                queue.addRawPacket(streams[agent].data() + at,
                                   int32_t(std::min(cut, streams[agent].size() - at)),
                                   "10.0.0." + std::to_string(agent) + ":7000");
            }
            if (!any) break;
        }
    }
};

TEST_F(RawPacketFileTest, AStopWithABacklogLosesNoAcknowledgedRecord) {
    constexpr int kFrames = 400;
    QueueBuffer* first = nullptr;
    StoppingDispatcher before(first, 150);
    QueueBuffer queue1(log_, &before);
    first = &queue1;
    queueBacklog(queue1, kFrames, 333);
    queue1.decodePacketsAndDispatch();  // stops after 150 chunks, mid-frame for some agents
    ASSERT_GT(queue1.rawPacketCount(), 0u);
    ASSERT_GT(queue1.fragmentCount(), 0u);
    const size_t waiting = queue1.rawPacketCount() + queue1.fragmentCount();
    const mode_t umask = ::umask(0022);  // the usual one: files others may read unless said otherwise
    EXPECT_EQ(keepUndecodedChunks(queue1, dumpDir_, log_), waiting);
    ::umask(umask);
    EXPECT_EQ(queue1.rawPacketCount(), 0u);
    const std::string file = dumpDir_ + "/" + kRawPacketFileName;
    ASSERT_TRUE(std::filesystem::exists(file));
    // Agents' records: the service's user's alone.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].id, dorvane::logging::eventNumber(dorvane::logging::EventId::RawPacketsKept));
    EXPECT_EQ(ev[0].strings[1], file);

    // The next start.
    CountingDispatcher after;
    QueueBuffer queue2(log_, &after);
    EXPECT_GT(replayKeptChunks(queue2, dumpDir_, log_), 0u);
    queue2.decodePacketsAndDispatch();
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(queue2.fragmentCount(), 0u);

    std::map<int64_t, std::vector<int64_t>> perAgent;
    for (auto n : before.sequenceNumbers()) perAgent[n / 100000].push_back(n % 100000);
    for (auto n : after.sequenceNumbers()) perAgent[n / 100000].push_back(n % 100000);
    ASSERT_EQ(perAgent.size(), 3u);
    for (const auto& [agent, got] : perAgent) {
        SCOPED_TRACE(agent);
        ASSERT_EQ(got.size(), size_t(kFrames));
        for (int n = 0; n < kFrames; ++n) EXPECT_EQ(got[n], n);
    }
    EXPECT_TRUE(dumpFiles().empty());
}

// Lets `allowed` chunks through, then holds every decoding thread back until the stop, as a full action does.
class HoldingDispatcher : public CountingDispatcher {
  public:
    explicit HoldingDispatcher(int allowed) : allowed_(allowed) {}
    bool waitForRoom(const std::function<bool()>& stopWaiting) override {
        if (allowed_.fetch_sub(1) > 0) return true;
        ++held_;
        while (!stopWaiting()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return false;
    }
    int held() const { return held_.load(); }

  private:
    std::atomic<int> allowed_;
    std::atomic<int> held_{0};
};

TEST_F(RawPacketFileTest, AStopWithChunksInSeveralLanesKeepsThemAllUndecoded) {
    // Six agents over three lanes, each lane's thread stopped with fragments held and chunks queued: the
    // file keeps every lane's, and a start with another number of lanes delivers each agent's rest in order.
    constexpr int kFrames = 300, kAgents = 6;
    constexpr size_t kLanes = 3;
    HoldingDispatcher before(60);
    QueueBuffer queue1(log_, &before, kLanes);
    queueBacklog(queue1, kFrames, 333, kAgents);
    for (int agent = 0; agent < kAgents; ++agent)
        queue1.addCloseMarker("10.0.0." + std::to_string(agent) + ":7000");
    QueueManager manager(log_, queue1);
    ASSERT_TRUE(manager.startConsumers());
    ASSERT_TRUE(velmora_test::waitUntil([&before] { return before.held() == int(kLanes); }));
    manager.stop();
    ASSERT_EQ(manager.runningWorkers(), 0);
    ASSERT_GT(queue1.fragmentCount(), 0u);
    const size_t waiting = queue1.rawPacketCount() + queue1.fragmentCount();
    EXPECT_EQ(keepUndecodedChunks(queue1, dumpDir_, log_), waiting);
    EXPECT_EQ(queue1.rawPacketCount(), 0u);
    EXPECT_EQ(queue1.rawPacketBytes(), 0u);

    CountingDispatcher after;
    QueueBuffer queue2(log_, &after, 2);
    EXPECT_GT(replayKeptChunks(queue2, dumpDir_, log_), 0u);
    queue2.decodePacketsAndDispatch();
    EXPECT_EQ(queue2.fragmentCount(), 0u);
    std::map<int64_t, std::vector<int64_t>> perAgent;
    for (auto n : before.sequenceNumbers()) perAgent[n / 100000].push_back(n % 100000);
    for (auto n : after.sequenceNumbers()) perAgent[n / 100000].push_back(n % 100000);
    ASSERT_EQ(perAgent.size(), size_t(kAgents));
    std::vector<int64_t> all(kFrames);
    for (int n = 0; n < kFrames; ++n) all[size_t(n)] = n;
    for (const auto& [agent, got] : perAgent) EXPECT_EQ(got, all) << "agent " << agent;
    EXPECT_TRUE(dumpFiles().empty());
}

// The chunks a stop kept, as the next start finds them: `connections` connections of `frames` frames each
// (every third deflated), sequence numbers connection * 100000 + n, cut every `cut` bytes.
void writeKeptFile(const std::string& path, int connections, int frames, size_t cut) {
    std::vector<RawPacket> packets;
    for (int c = 0; c < connections; ++c) {
        std::vector<uint8_t> stream;
        for (int n = 0; n < frames; ++n) {
            const auto f = frame(envelope(c * 100000 + n), n % 3 == 0);
            stream.insert(stream.end(), f.begin(), f.end());
        }
        const std::string key = "10.0.0." + std::to_string(c) + ":7000";
        for (size_t at = 0; at < stream.size(); at += cut)
            packets.emplace_back(stream.data() + at, int32_t(std::min(cut, stream.size() - at)), key);
    }
    ASSERT_TRUE(writeRawPacketFile(path, packets));
}

// What agents send after the start: `frames` frames on `key`, sequence numbers from `first` on.
void queueAfterTheStart(QueueBuffer& queue, const std::string& key, int64_t first, int frames) {
    for (int n = 0; n < frames; ++n) {
        const auto f = frame(envelope(first + n));
        queue.addRawPacket(f.data(), int32_t(f.size()), key);
    }
}

constexpr int64_t kAfterTheStart = 900000;

// A kept record is one below kAfterTheStart; the first of the others comes only after the last of those.
void expectKeptFirst(const std::vector<int64_t>& numbers) {
    size_t lastKept = 0, firstAfter = numbers.size();
    for (size_t i = 0; i < numbers.size(); ++i) {
        if (numbers[i] < kAfterTheStart) lastKept = i;
        if (numbers[i] >= kAfterTheStart && firstAfter == numbers.size()) firstAfter = i;
    }
    EXPECT_LT(lastKept, firstAfter) << "a record queued after the start went ahead of a kept one";
}

// Takes its time over every kept record, as a slow target does, so that the lanes of what comes after the
// start would run ahead if nothing held them.
class SlowOnKeptDispatcher : public HoldingDispatcher {
  public:
    using HoldingDispatcher::HoldingDispatcher;
    void dispatchItems(std::vector<PBData>&& items) override {
        for (const PBData& e : items)
            if (e.sequencenr() < kAfterTheStart) std::this_thread::sleep_for(std::chrono::microseconds(300));
        HoldingDispatcher::dispatchItems(std::move(items));
    }
};

// The listeners run from the start while the kept chunks are decoded: what agents send meanwhile, on new
// connections (routed to lanes of their own) and on a kept connection's address and port, waits in the queue
// and reaches the dispatcher only after every kept record, whichever lane it is in.
TEST_F(RawPacketFileTest, KeptChunksReachTheDispatcherAheadOfWhatIsQueuedAfterThemInEveryLane) {
    constexpr int kFrames = 150;
    writeKeptFile(dumpDir_ + "/" + kRawPacketFileName, 2, kFrames, 257);
    SlowOnKeptDispatcher dispatcher(1 << 30);
    QueueBuffer queue(log_, &dispatcher, 4);
    EXPECT_GT(replayKeptChunks(queue, dumpDir_, log_), 0u);
    QueueManager manager(log_, queue);
    ASSERT_TRUE(manager.startConsumers());
    queueAfterTheStart(queue, "10.0.1.1:8000", kAfterTheStart, 40);
    queueAfterTheStart(queue, "10.0.1.2:8000", kAfterTheStart + 1000, 40);
    queueAfterTheStart(queue, "10.0.0.0:7000", kAfterTheStart + 2000, 40);  // a kept connection's key again
    const size_t all = 2 * kFrames + 3 * 40;
    EXPECT_TRUE(velmora_test::waitUntil([&] { return dispatcher.received().size() >= all; }))
        << dispatcher.received().size() << " of " << all;
    manager.stop();
    const std::vector<int64_t> numbers = dispatcher.sequenceNumbers();
    ASSERT_EQ(numbers.size(), all);
    expectKeptFirst(numbers);
    std::map<int64_t, std::vector<int64_t>> perConnection;
    for (int64_t n : numbers) perConnection[n / 1000].push_back(n % 1000);
    for (const auto& [connection, got] : perConnection)
        EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << "connection " << connection;
}

// A stop while the kept chunks are still being decoded (their action full) keeps what was not decoded, the
// kept chunks' rest and all that waited behind them, and the start after it delivers each record once.
TEST_F(RawPacketFileTest, AStopWhileKeptChunksAreDecodedKeepsTheRestAndWhatWaitedBehindThem) {
    constexpr int kFrames = 150;
    const std::string file = dumpDir_ + "/" + kRawPacketFileName;
    writeKeptFile(file, 2, kFrames, 257);
    HoldingDispatcher before(30);
    QueueBuffer queue(log_, &before, 4);
    EXPECT_GT(replayKeptChunks(queue, dumpDir_, log_), 0u);
    QueueManager manager(log_, queue);
    ASSERT_TRUE(manager.startConsumers());
    queueAfterTheStart(queue, "10.0.1.1:8000", kAfterTheStart, 40);
    ASSERT_TRUE(velmora_test::waitUntil([&before] { return before.held() == 2; }));
    manager.stop();
    ASSERT_EQ(manager.runningWorkers(), 0);
    for (int64_t n : before.sequenceNumbers()) ASSERT_LT(n, kAfterTheStart) << "decoded ahead of a kept one";
    EXPECT_GT(keepUndecodedChunks(queue, dumpDir_, log_), 0u);

    CountingDispatcher after;
    QueueBuffer next(log_, &after, 2);
    EXPECT_GT(replayKeptChunks(next, dumpDir_, log_), 0u);
    while (next.decodePacketsAndDispatch()) {
    }
    EXPECT_TRUE(next.isSettled());
    std::map<int64_t, std::vector<int64_t>> perConnection;
    for (auto n : before.sequenceNumbers()) perConnection[n / 1000].push_back(n % 1000);
    for (auto n : after.sequenceNumbers()) perConnection[n / 1000].push_back(n % 1000);
    std::vector<int64_t> kept(kFrames), sentAfter(40);
    for (int n = 0; n < kFrames; ++n) kept[size_t(n)] = n;
    for (int n = 0; n < 40; ++n) sentAfter[size_t(n)] = n;
    EXPECT_EQ(perConnection[0], kept);
    EXPECT_EQ(perConnection[100], kept);
    EXPECT_EQ(perConnection[kAfterTheStart / 1000], sentAfter);
    EXPECT_EQ(perConnection.size(), 3u);
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(RawPacketFileTest, ADamagedFileGivesWhatPrecedesTheDamageAndIsSetAside) {
    const std::string path = dumpDir_ + "/" + kRawPacketFileName;
    const auto f1 = frame(envelope(1)), f2 = frame(envelope(2));
    std::vector<RawPacket> packets = {RawPacket(f1.data(), int32_t(f1.size()), "10.0.0.1:1"),
                                      RawPacket(f2.data(), int32_t(f2.size()), "10.0.0.1:1")};
    ASSERT_TRUE(writeRawPacketFile(path, packets));
    const auto whole = std::filesystem::file_size(path);
    struct Case {
        const char* name;
        uint64_t keep;  // bytes of the file kept
        std::vector<int64_t> expected;
        bool damaged;
    };
    const Case kCases[] = {
        {"whole", whole, {1, 2}, false},
        {"second record cut", whole - 5, {1}, true},
        {"only the magic", 8, {}, false},
        {"magic cut", 5, {}, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeRawPacketFile(path, packets));
        std::filesystem::resize_file(path, c.keep);
        CountingDispatcher dispatcher;
        QueueBuffer queue(log_, &dispatcher);
        replayKeptChunks(queue, dumpDir_, log_);
        queue.decodePacketsAndDispatch();
        EXPECT_EQ(dispatcher.sequenceNumbers(), c.expected);
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_EQ(std::filesystem::exists(path + ".damaged"), c.damaged);
        std::filesystem::remove(path + ".damaged");
    }
    // Nothing to keep: no file.
    QueueBuffer empty(log_);
    EXPECT_EQ(keepUndecodedChunks(empty, dumpDir_, log_), 0u);
    EXPECT_FALSE(std::filesystem::exists(path));
}

// The stop cannot write the raw-packet file (the disk fills in the middle): chunks kept by an earlier stop
// stay in the file as they were, for the next start, and no partial file is left beside it; the loss is
// logged.
TEST_F(RawPacketFileTest, AFailedWriteLeavesTheKeptFileAsItWas) {
    const std::string file = dumpDir_ + "/" + kRawPacketFileName;
    const auto kept = frame(envelope(1));
    ASSERT_TRUE(writeRawPacketFile(file, {RawPacket(kept.data(), int32_t(kept.size()), "10.0.0.1:7000")}));
    const std::string before = velmora_test::readFile(file);

    win32::testing::setWriteFaults([&](const std::string& path, uint32_t size) {
        return path == file + ".new" ? win32::testing::WriteFault{size / 2, win32::ERROR_DISK_FULL}
                                     : win32::testing::WriteFault{};
    });
    QueueBuffer queue(log_);
    const auto more = frame(envelope(2));
    queue.addRawPacket(more.data(), int32_t(more.size()), "10.0.0.2:7000");
    EXPECT_EQ(keepUndecodedChunks(queue, dumpDir_, log_), 0u);
    win32::testing::setWriteFaults({});
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
    EXPECT_FALSE(std::filesystem::exists(file + ".new"));

    CountingDispatcher after;
    QueueBuffer next(log_, &after);
    EXPECT_EQ(replayKeptChunks(next, dumpDir_, log_), 1u);
    next.decodePacketsAndDispatch();
    EXPECT_EQ(after.sequenceNumbers(), std::vector<int64_t>{1});
}

}  // namespace
