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
