// The test agent's network mode against a clear-text listener pumped on its own thread: every envelope of
// several connections reaches the raw-packet queue and decodes, and every byte is acknowledged.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "collector/listeners/listener_plain.h"
#include "components/api/exports.h"
#include "tests/ingest/ingest_test_support.h"
#include "tools/vl_agent/load_runner.h"

namespace dorvane::velmora::collector {
namespace {

// Runs a clear-text listener on a thread of its own: that thread sets up the component, listens on
// port 0 so the system picks a free port, publishes that port (or -1 if listening fails), then
// pumps until stop_ is set, and finally stops listening and tears the component down. The
// constructor waits until port_ leaves 0, so port() already holds its final value when
// construction returns.
class ListenerOnItsThread {
  public:
    ListenerOnItsThread(logging::LoggingFile& log, QueueBuffer& queue) {
        thread_ = std::thread([this, &log, &queue] {
            ::_Quillnet_IPDaemon_StaticInit(nullptr);
            {
                configuration::NetworkSettings network;
                network.plainEnable = true;
                network.plainPort = 0;
                ListenerPlain listener(log, queue, network, configuration::SecuritySettings{});
                // -1 rather than 0 on failure, so the constructor's wait for a nonzero port still
                // ends and the test's port check fails instead of hanging.
                port_ = listener.startListening() ? listener.localPort() : -1;
                while (!stop_) listener.pump();
                listener.stopListening();
            }
            ::_Quillnet_IPDaemon_StaticDestroy();
        });
        while (port_ == 0) std::this_thread::yield();
    }
    // The pump loop only sees stop_ on its next turn, so join waits for that turn; the listener is
    // destroyed on its own thread before the component's static teardown.
    ~ListenerOnItsThread() {
        stop_ = true;
        thread_.join();
    }
    int port() const { return port_; }

  private:
    std::atomic<int> port_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class AgentToListenerTest : public ingest_test::IngestHome {};

TEST_F(AgentToListenerTest, EveryEnvelopeOfEveryConnectionArrivesAndIsAcknowledged) {
    QueueBuffer queue(log_);
    ingest_test::CountingDispatcher dispatcher;
    queue.setDispatcher(&dispatcher);
    ListenerOnItsThread listener(log_, queue);
    ASSERT_GT(listener.port(), 0);

    vlagent::AgentOptions options;
    options.connectHost = "127.0.0.1";
    options.connectPort = uint16_t(listener.port());
    options.connections = 4;
    // 203 envelopes over 4 connections give 51, 51, 51 and 50, and 203 envelopes of 3 events give
    // 609 records; both splits are checked below.
    options.count = 203;  // not a multiple of 4
    options.envelope.eventsPerEnvelope = 3;
    options.deflate = true;
    const vlagent::LoadReport report = vlagent::runLoad(options);
    ASSERT_TRUE(report.ok()) << report.summary();
    EXPECT_EQ(report.envelopes, 203);
    EXPECT_EQ(report.records, 609);
    EXPECT_EQ(report.acknowledgedBytes, report.bytesSent);
    EXPECT_EQ(report.sessions[0].envelopes, 51);
    EXPECT_EQ(report.sessions[3].envelopes, 50);

    // decodePacketsAndDispatch is called until it returns false, so everything the listener queued
    // has been dispatched before the counts are read.
    while (queue.decodePacketsAndDispatch()) {
    }
    const auto received = dispatcher.received();
    ASSERT_EQ(received.size(), 203u);
    std::map<std::string, int> perHost;
    for (const auto& e : received) ++perHost[e.hostname()];
    // Each connection's envelopes carry a host name ending in its connection number, so the
    // per-host counts repeat the 51/51/51/50 split.
    EXPECT_EQ(perHost, (std::map<std::string, int>{
                           {"WKS-0001-1", 51}, {"WKS-0001-2", 51}, {"WKS-0001-3", 51}, {"WKS-0001-4", 50}}));
}

TEST_F(AgentToListenerTest, ARefusedConnectionIsAnError) {
    vlagent::SessionPlan plan;
    plan.host = "127.0.0.1";
    // Port 1 is expected to refuse the connection, so runSession must report the error text rather
    // than succeed.
    plan.port = 1;  // nothing listens there
    const auto result = vlagent::runSession(plan);
    EXPECT_NE(result.error.find("cannot connect to 127.0.0.1:1"), std::string::npos) << result.error;
}

}  // namespace
}  // namespace dorvane::velmora::collector
