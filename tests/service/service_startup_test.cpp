// The collector's start-up and teardown in this process (a program of its own: the start-up uses the
// process's global debug log): the configuration and the raw-packet queue built on a private registry, a
// configuration pass handing the dump directory on, chunks still queued at the stop reaching the actions
// before the queue goes, and the service threads and the action manager from the start-up to the teardown.

#include "collector/service/service_startup.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "collector/ingest/queue_buffer.h"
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

TEST_F(StartupAndCleanup, ChunksNotDecodedByTheDeadlineAreKeptAndDecodedFirstAtTheNextStart) {
    const std::string dumps = home_ + "/dumps";
    importReg("[" + velmora_test::kProductKey + "\\collector]\n\"dir_temp\"=\"" + dumps + "\"\n");
    ASSERT_TRUE(daemon::initializeAll(runtime_));
    daemon::applyConfiguration(runtime_);
    velmora::collector::QueueBuffer* queue = runtime_.queue.get();
    ASSERT_NE(queue, nullptr);
    // A backlog the decoding thread cannot finish (small frames that inflate to 4 MiB each); the deadline has
    // already passed.
    velmora::PBData large = ingest_test::envelope(1);
    large.set_group(std::string(4u << 20, 'x'));
    const std::vector<uint8_t> bytes = ingest_test::frame(large, true);
    for (int i = 0; i < 2000; ++i)
        queue->addRawPacket(bytes.data(), static_cast<int32_t>(bytes.size()), "127.0.0.1:50000");
    daemon::cleanupAll(runtime_, win32::time64() - 1, true);
    EXPECT_EQ(runtime_.queue.get(), nullptr);
    dropKeptConfiguration(runtime_);

    const std::string file = dumps + "/vl_collector_raw_packets.dat";
    std::vector<velmora::collector::RawPacket> kept;
    ASSERT_TRUE(velmora::collector::readRawPacketFile(file, kept)) << globalLogText();
    ASSERT_FALSE(kept.empty());
    ASSERT_EQ(events(145).size(), 1u);
    EXPECT_EQ(events(145)[0].strings, (std::vector<std::string>{std::to_string(kept.size()), file}));
    std::string text = globalLogText();
    EXPECT_EQ(text.find("Shutting down with items in queue: 0"),
              text.find("Shutting down with items in queue"))
        << text;

    // The next start queues the file before anything else and removes it; its own stop keeps what is left.
    ASSERT_TRUE(daemon::initializeAll(runtime_));
    EXPECT_FALSE(std::filesystem::exists(file));
    daemon::cleanupAll(runtime_, win32::time64() - 1, true);
    dropKeptConfiguration(runtime_);
    text = globalLogText();
    EXPECT_NE(text.find("Chunks kept at the last stop queued for decoding: " + file + ":" +
                        std::to_string(kept.size())),
              std::string::npos)
        << text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
}

}  // namespace
