// The collector's start-up and teardown in this process (a program of its own: the start-up uses the
// process's global debug log): the configuration and the raw-packet queue built on a private registry, a
// configuration pass handing the dump directory on, chunks still queued at the stop reaching the actions
// before the queue goes, and the service threads and the action manager from the start-up to the teardown.

#include "collector/service/service_startup.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "collector/ingest/queue_buffer.h"
#include "collector/ingest/queue_manager.h"
#include "collector/ingest/raw_packet_file.h"
#include "collector/service/collector_runtime.h"
#include "collector/service/global_objects.h"
#include "configuration/configuration_velmora_collector.h"
#include "platform/win32/clock.h"
#include "service_test_home.h"
#include "tests/ingest/ingest_test_support.h"

using namespace dorvane;
using service_test::readFile;
using service_test::ServiceCoreHome;

namespace {

// ---- start-up and teardown in this process

class StartupAndCleanup : public ServiceCoreHome {
  protected:
    void SetUp() override {
        ServiceCoreHome::SetUp();
        // The start-up writes to the process's global log, which it opens only once per process: each case
        // points it at its own home's files (the same files as log_). It is never closed here, since a
        // closed log stays closed for the process.
        log_.close();
        ASSERT_TRUE(globalDebugLog.openDebugLog(QString()));
    }
    std::string globalLogText() {
        globalDebugLog.drainQueue();
        return readFile(globalDebugLog.currentPath());
    }

    daemon::CollectorRuntime runtime_;
};

TEST_F(StartupAndCleanup, ChunksStillQueuedAtTheStopReachTheActionsBeforeTheQueueGoes) {
    const std::string dumps = home_ + "/dumps";
    importReg("[" + velmora_test::kProductKey + "\\collector]\n\"dir_temp\"=\"" + dumps + "\"\n");
    ASSERT_TRUE(daemon::initializeAll(runtime_));
    ASSERT_NE(runtime_.configuration, nullptr);
    velmora::collector::QueueBuffer* queue = runtime_.queue.get();
    ASSERT_NE(queue, nullptr);

    daemon::applyConfiguration(runtime_);
    EXPECT_EQ(queue->dumps().dumpDirectory(), dumps);

    // Received and acknowledged to the agent just before the stop.
    const std::vector<uint8_t> bytes = ingest_test::concat({ingest_test::frame(ingest_test::envelope(1)),
                                                            ingest_test::frame(ingest_test::envelope(2)),
                                                            ingest_test::frame(ingest_test::envelope(3))});
    queue->addRawPacket(bytes.data(), static_cast<int32_t>(bytes.size()), "127.0.0.1:50000");
    daemon::cleanupAll(runtime_, win32::time64() + 10, true);

    EXPECT_EQ(runtime_.configuration, nullptr);
    EXPECT_EQ(runtime_.queue.get(), nullptr);
    const std::string text = globalLogText();
    const size_t dispatched = text.find("Dispatch complete data items: 3");
    const size_t actionsDeleted = text.find("[cleanupAll] Delete actions manager");
    ASSERT_NE(dispatched, std::string::npos) << text;
    EXPECT_LT(dispatched, actionsDeleted);
    EXPECT_EQ(text.find("Shutting down with items in queue: 1"), std::string::npos) << text;
}

TEST_F(StartupAndCleanup, ServiceThreadsAndTheActionManagerLiveFromStartUpToCleanup) {
    importReg("[" + velmora_test::kProductKey + "\\collector]\n\"dir_temp\"=\"" + home_ + "/dumps\"\n");
    ASSERT_TRUE(daemon::initializeAll(runtime_));
    // The health-check thread reports itself at its start.
    EXPECT_TRUE(service_test::waitUntil([this] { return events(135).size() == 1; }));
    daemon::applyConfiguration(runtime_);

    // The decoding thread dispatches through the action manager: an action it does not run is reported.
    velmora::collector::QueueBuffer* queue = runtime_.queue.get();
    ASSERT_NE(queue, nullptr);
    const std::vector<uint8_t> bytes = ingest_test::frame(ingest_test::envelope(1));
    queue->addRawPacket(bytes.data(), static_cast<int32_t>(bytes.size()), "127.0.0.1:50000");
    ASSERT_TRUE(service_test::waitUntil([this] { return events(144).size() == 1; }));
    EXPECT_EQ(events(144)[0].strings, std::vector<std::string>{"0b5e3c4a-1d2f-4a6b-9c8d-7e6f5a4b3c2d"});

    daemon::cleanupAll(runtime_, win32::time64() + 10, true);
    const std::string text = globalLogText();
    // Every service thread stopped in time: nothing was kept.
    EXPECT_EQ(text.find("kept"), std::string::npos) << text;
    EXPECT_EQ(text.find("left running"), std::string::npos) << text;
    const size_t health = text.find("[cleanupAll] Delete/Stop health check thread");
    const size_t maintenance = text.find("[cleanupAll] Delete/Stop maintenance thread");
    const size_t actions = text.find("ActionsManager::~ActionsManager] Done");
    ASSERT_NE(actions, std::string::npos) << text;
    EXPECT_LT(health, maintenance);
    EXPECT_LT(maintenance, actions);
}

// A stop past its deadline keeps the configuration (its watcher may still run): the test ends it.
void dropKeptConfiguration(daemon::CollectorRuntime& runtime) {
    if (auto* configuration = runtime.configuration.get()) {
        configuration->stopWatcher();
        ASSERT_TRUE(service_test::waitUntil([&] { return !configuration->watcherRunning(); }));
        runtime.configuration.reset();
    }
}

// The records of `first` to `last` (event numbers), `perFrame` to an envelope, one frame each, in one chunk,
// for the action ingest_test::envelope names.
std::vector<uint8_t> recordFrames(int first, int last, int perFrame) {
    std::vector<uint8_t> bytes;
    for (int n = first; n <= last;) {
        velmora::PBData e = ingest_test::envelope(n);
        for (int k = 0; k < perFrame && n <= last; ++k, ++n)
            e.add_eventlog()->CopyFrom(ingest_test::eventLogRecord("wks-" + std::to_string(n)));
        for (int k = 0; k < e.eventlog_size(); ++k) {
            e.mutable_eventlog(k)->set_eventnumber(int64_t(e.sequencenr()) + k);
            e.mutable_eventlog(k)->set_message("record");
        }
        const std::vector<uint8_t> frame = ingest_test::frame(e);
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    return bytes;
}

// The event numbers that begin the lines of a CSV text file (";" after the number), in their order.
std::vector<int64_t> recordNumbers(const std::string& text) {
    std::vector<int64_t> out;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        const size_t semicolon = text.find(';', at);
        if (semicolon != std::string::npos && semicolon < end && semicolon > at)
            out.push_back(std::atoll(text.substr(at, semicolon - at).c_str()));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

// A stop past its deadline keeps what was not decoded (event 145); the next start decodes it first: every
// record in it reaches its action (a text file) once, ahead of what an agent sends after the start, and
// nothing names an action that does not exist (event 144), though the agent sends at once. The kept chunks
// wait in the file until the first configuration pass has made the action threads.
TEST_F(StartupAndCleanup, ChunksNotDecodedByTheDeadlineAreKeptAndDecodedFirstAtTheNextStart) {
    const std::string dumps = home_ + "/dumps";
    const std::string output = home_ + "/out/events.txt";
    std::filesystem::create_directories(home_ + "/out");
    importReg("[" + velmora_test::kProductKey + "\\collector]\n\"dir_temp\"=\"" + dumps + "\"\n\n[" +
              velmora_test::kProductKey +
              "\\Targets\\Kept]\n\"type\"=dword:00000001\n\"Position\"=dword:00000001\n"
              "\"enable\"=dword:00000001\n\"use_collector\"=dword:00000001\n"
              "\"uuid\"=\"0b5e3c4a-1d2f-4a6b-9c8d-7e6f5a4b3c2d\"\n\"TextFilename\"=\"" +
              output + "\"\n\"TextType\"=dword:00000002\n\"FileDelimiter\"=\";\"\n");
    ASSERT_TRUE(daemon::initializeAll(runtime_));
    daemon::applyConfiguration(runtime_);
    velmora::collector::QueueBuffer* queue = runtime_.queue.get();
    ASSERT_NE(queue, nullptr);
    // Acknowledged just before a stop whose deadline has passed, by when the decoding threads have ended
    // without reaching them: the records 1 to 60 on two connections.
    runtime_.queueManager->stop();
    std::vector<std::vector<uint8_t>> records;
    for (int first = 1; first <= 60; first += 20) {
        records.push_back(recordFrames(first, first + 19, 4));
        queue->addRawPacket(records.back().data(), int32_t(records.back().size()),
                            first <= 20 ? "127.0.0.1:50000" : "127.0.0.1:50001");
    }
    daemon::cleanupAll(runtime_, win32::time64() - 1, true);
    EXPECT_EQ(runtime_.queue.get(), nullptr);
    dropKeptConfiguration(runtime_);

    const std::string file = dumps + "/vl_collector_raw_packets.dat";
    std::vector<velmora::collector::RawPacket> kept;
    ASSERT_TRUE(velmora::collector::readRawPacketFile(file, kept)) << globalLogText();
    ASSERT_EQ(kept.size(), records.size());
    EXPECT_FALSE(std::filesystem::exists(output));
    ASSERT_EQ(events(145).size(), 1u);
    EXPECT_EQ(events(145)[0].strings, (std::vector<std::string>{std::to_string(kept.size()), file}));
    std::string text = globalLogText();
    EXPECT_EQ(text.find("Shutting down with items in queue: 0"),
              text.find("Shutting down with items in queue"))
        << text;

    // The next start: the file waits until the first configuration pass has made the action threads.
    ASSERT_TRUE(daemon::initializeAll(runtime_));
    EXPECT_TRUE(std::filesystem::exists(file));
    daemon::applyConfiguration(runtime_);
    EXPECT_FALSE(std::filesystem::exists(file));
    // The listeners start at this pass, the kept chunks still queued: an agent sends record 1000 at once.
    const std::vector<uint8_t> after = recordFrames(1000, 1000, 1);
    runtime_.queue->addRawPacket(after.data(), int32_t(after.size()), "127.0.0.1:50002");
    const bool arrived =
        service_test::waitUntil([&] { return recordNumbers(readFile(output)).size() >= 61; });
    daemon::cleanupAll(runtime_, win32::time64() + 10, true);
    text = globalLogText();
    ASSERT_TRUE(arrived) << readFile(output) << text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
    // Each record once, each connection's in its order, and the one sent after the start last.
    const std::vector<int64_t> numbers = recordNumbers(readFile(output));
    ASSERT_EQ(numbers.size(), 61u) << readFile(output);
    EXPECT_EQ(numbers.back(), 1000);
    std::vector<int64_t> first, second;
    for (size_t i = 0; i + 1 < numbers.size(); ++i) (numbers[i] <= 20 ? first : second).push_back(numbers[i]);
    std::vector<int64_t> expectedFirst, expectedSecond;
    for (int n = 1; n <= 60; ++n) (n <= 20 ? expectedFirst : expectedSecond).push_back(n);
    EXPECT_EQ(first, expectedFirst);
    EXPECT_EQ(second, expectedSecond);
    EXPECT_NE(text.find("Chunks kept at the last stop queued for decoding: " + file + ":" +
                        std::to_string(kept.size())),
              std::string::npos)
        << text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
    EXPECT_TRUE(events(144).empty()) << events(144)[0].strings[0];
    // Everything was decoded: the normal stop kept nothing.
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(events(145).size(), 1u);
}

}  // namespace
