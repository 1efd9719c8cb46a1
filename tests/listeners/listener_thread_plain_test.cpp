// The clear-text listener's thread following a configuration read from a private registry: it starts
// listening, restarts on a port change, ignores a cipher-list change, re-applies security settings, ends when
// the listener is switched off, when its stop flag is set, and when its port cannot be bound.
#include "collector/listeners/listener_thread_plain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "collector/service_threads/thread_health_check.h"
#include "configuration/configuration_velmora_collector.h"
#include "platform/win32/clock.h"
#include "tests/components/net/net_test_support.h"
#include "tests/configuration/configuration_test_home.h"
#include "tests/support/free_port.h"
#include "tests/support/wait.h"
#include "tests/win32/event_log_reader.h"

namespace dorvane::velmora::collector {
namespace {

using components::test::connectTo;
using components::test::readSome;
using components::test::writeAll;
using velmora_test::waitUntil;

// The configuration without its watcher: the test applies each change itself, as the watcher would.
class DrivenConfiguration : public configuration::ConfigurationVelmoraCollector {
  public:
    using ConfigurationVelmoraCollector::ConfigurationVelmoraCollector;
    void applyChange() {
        ASSERT_TRUE(hasChanged());
        reload();
        changeReady_ = true;
    }
};

int freePort() { return velmora_test::freeTcpPortOutsideEphemeralRange(); }

class ListenerThreadTest : public velmora_test::ConfigurationTestHome {
  protected:
    void SetUp() override {
        ConfigurationTestHome::SetUp();
        win32::testing::setSyslogSink([](int, const std::string&, const std::string&) {});
        port_ = freePort();
        setDword("collector", "plain_enable", 1);
        setDword("collector", "plain_port", uint32_t(port_));
        setDword("Notify", "trigger", 0);
        config_ = std::make_unique<DrivenConfiguration>(productKey());
        config_->stopWatcher();
        config_->reload();
        queue_ = std::make_unique<QueueBuffer>(log_);
        context_.control = &control_;
        context_.queue = queue_.get();
        context_.log = &log_;
        context_.published = &published_;
        context_.configuration = config_.get();
        context_.threadStarted = [this] { ++threads_; };
        context_.threadEnded = [this] { --threads_; };
    }
    void TearDown() override {
        stop();
        queue_.reset();
        config_.reset();
        win32::testing::setSyslogSink({});
        ConfigurationTestHome::TearDown();
    }
    void start() {
        // The port was free when the test picked it; should anything bind it before the listener does, the
        // thread reports 111 (and would try the port again) and the test starts it afresh on another free
        // port.
        for (int attempt = 0; attempt < 5; ++attempt) {
            thread_ = std::thread([this] { runListenerPlain(&context_); });
            // Active once the listener exists; listening after its first pass (114, then 112).
            ASSERT_TRUE(waitUntil([this] {
                const auto ids = listenerEvents();
                return bindFailed() ||
                       (control_.active.load() && std::find(ids.begin(), ids.end(), 112u) != ids.end());
            }));
            if (!bindFailed()) return;
            stop();
            std::filesystem::remove(home_ + "/eventlog/Application.jsonl");
            ended_ = false;
            port_ = freePort();
            setDword("collector", "plain_port", uint32_t(port_));
            config_->reload();
        }
        FAIL() << "no free port could be bound";
    }
    bool bindFailed() {
        const auto ids = listenerEvents();
        return std::find(ids.begin(), ids.end(), 111u) != ids.end();
    }
    void stop() {
        control_.stopRequested = true;
        if (thread_.joinable()) thread_.join();
    }
    void change(const std::function<void()>& edit) {
        edit();
        setDword("Notify", "trigger", ++trigger_);
        config_->applyChange();
    }
    // Connects to `port` and has one chunk acknowledged; "" when nothing listens.
    std::string ackOn(int port, const std::string& data) {
        const int fd = connectTo(port);
        if (fd < 0) return "";
        writeAll(fd, data);
        const std::string reply = readSome(fd, 1 + std::to_string(data.size()).size() + 2, 30000);
        ::close(fd);
        return reply;
    }
    std::vector<uint32_t> listenerEvents() {
        std::vector<uint32_t> ids;
        const std::string file = home_ + "/eventlog/Application.jsonl";
        if (!std::filesystem::exists(file)) return ids;
        for (const auto& e : eventlog_test::readEventLog(file))
            if (e.id >= 111 && e.id <= 114) ids.push_back(e.id);
        return ids;
    }

    int port_ = 0;
    int trigger_ = 0;
    logging::LoggingFile log_;
    std::unique_ptr<DrivenConfiguration> config_;
    std::unique_ptr<QueueBuffer> queue_;
    ListenerControl control_;
    PublishedListener published_;
    std::atomic<int> threads_{0};
    std::atomic<bool> ended_{false};
    ListenerThreadContext context_;
    std::thread thread_;
    // A test that lets the thread's time pass on a clock of its own installs it here: the thread has ended
    // (TearDown) before the clock goes.
    win32::ManualClock clock_;
    std::optional<win32::ScopedClock> useClock_;
};

TEST_F(ListenerThreadTest, ServesUntilItsStopFlagAndCleansUp) {
    context_.threadEnded = [this] {
        --threads_;
        ended_ = true;
    };
    start();
    EXPECT_TRUE(control_.active);
    EXPECT_EQ(threads_, 1);
    EXPECT_EQ(ackOn(port_, "abc"), "1:3\n");
    ASSERT_NE(published_.get(), nullptr);
    EXPECT_TRUE(
        waitUntil([&] { return published_.get()->listConnections().empty(); }));  // the agent has gone
    EXPECT_EQ(config_->subscribers().size(), 1u);

    stop();
    EXPECT_TRUE(ended_);
    EXPECT_EQ(threads_, 0);
    EXPECT_FALSE(control_.active);
    EXPECT_EQ(published_.get(), nullptr);
    EXPECT_TRUE(config_->subscribers().empty());
    EXPECT_EQ(connectTo(port_), -1);
}

TEST_F(ListenerThreadTest, FollowsTheConfiguration) {
    start();
    EXPECT_EQ(ackOn(port_, "abc"), "1:3\n");
    // The first pass is a restart: it stops (114), then starts (112).
    EXPECT_EQ(listenerEvents(), (std::vector<uint32_t>{114, 112}));
    const auto subscriber = config_->subscribers().at(0);

    // Only the cipher list: no restart, but acknowledged.
    change([] { setText("collector", "secure_publickey_supported_ciphers", "AES256"); });
    ASSERT_TRUE(waitUntil([&] { return config_->isAcknowledged(subscriber); }));
    EXPECT_EQ(listenerEvents().size(), 2u);

    // Security settings only: still no restart.
    change([] { setDword("collector", "security_level", 0); });
    ASSERT_TRUE(waitUntil([&] { return config_->isAcknowledged(subscriber); }));
    EXPECT_EQ(listenerEvents().size(), 2u);
    EXPECT_EQ(ackOn(port_, "abcd"), "1:4\n");

    // A new port: the old one is closed, the new one serves.
    const int newPort = freePort();
    change([&] { setDword("collector", "plain_port", uint32_t(newPort)); });
    ASSERT_TRUE(waitUntil([&] { return config_->isAcknowledged(subscriber); }));
    EXPECT_EQ(listenerEvents(), (std::vector<uint32_t>{114, 112, 114, 112}));
    EXPECT_EQ(ackOn(newPort, "x"), "1:1\n");
    EXPECT_EQ(connectTo(port_), -1);

    // Switched off: the thread ends by itself.
    change([] { setDword("collector", "plain_enable", 0); });
    ASSERT_TRUE(waitUntil([&] { return !control_.active.load(); }));
    thread_.join();
    EXPECT_EQ(threads_, 0);
    EXPECT_EQ(published_.get(), nullptr);
    EXPECT_TRUE(config_->subscribers().empty());
    EXPECT_EQ(connectTo(newPort), -1);
}

TEST_F(ListenerThreadTest, TheHealthCheckListsTheConnectionsOfThePublishedListener) {
    start();
    PublishedListener noTls;
    ThreadHealthCheck health(log_, *queue_, published_, noTls);
    EXPECT_EQ(health.checkConnectionCount(), 0u);
    const int a = connectTo(port_), b = connectTo(port_);
    writeAll(a, "abc");
    EXPECT_EQ(readSome(a, 4, 30000), "1:3\n");
    writeAll(b, "de");
    EXPECT_EQ(readSome(b, 4, 30000), "1:2\n");
    EXPECT_EQ(health.checkConnectionCount(), 2u);
    ::close(a);
    ::close(b);
    EXPECT_TRUE(waitUntil([&] { return health.checkConnectionCount() == 0; }));
    stop();
    EXPECT_EQ(health.checkConnectionCount(), 0u);  // nothing published any more
}

// A port in use: event 111 once (after the first start's 114), and once the port is free the thread listens
// (112) and serves, without ending in between.
TEST_F(ListenerThreadTest, APortInUseIsTriedAgainUntilItIsFree) {
    // The port is tried again every 10 s of the clock the thread reads; its waits for events let that time
    // pass on the test's clock.
    useClock_.emplace(clock_);
    auto taken = std::make_unique<components::test::Listener>();
    port_ = taken->port();
    setDword("collector", "plain_port", uint32_t(port_));
    config_->reload();
    thread_ = std::thread([this] { runListenerPlain(&context_); });
    ASSERT_TRUE(waitUntil([&] { return bindFailed(); }));
    EXPECT_TRUE(control_.active);
    EXPECT_EQ(threads_, 1);
    taken.reset();
    ASSERT_TRUE(waitUntil([&] { return listenerEvents().size() == 3; }, std::chrono::seconds(30)));
    EXPECT_EQ(listenerEvents(), (std::vector<uint32_t>{114, 111, 112}));
    EXPECT_EQ(ackOn(port_, "abc"), "1:3\n");
    stop();
    EXPECT_FALSE(control_.active);
    EXPECT_EQ(threads_, 0);
}

}  // namespace
}  // namespace dorvane::velmora::collector
