// The health-check thread on a set clock: the queue thresholds of event 133, the all-clear 136, the
// connection listing through published listeners, and the maintenance thread's 120 s repair.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "collector/service_threads/thread_health_check.h"
#include "platform/win32/clock.h"
#include "platform/win32/eventlog.h"
#include "tests/support/home_test.h"
#include "tests/win32/event_log_reader.h"

namespace {

using namespace dorvane::velmora::collector;

class FakeListener : public ConnectionLister {
  public:
    explicit FakeListener(size_t n) : n_(n) {}
    std::vector<ConnectionInfo> listConnections() override {
        return std::vector<ConnectionInfo>(n_, ConnectionInfo{"127.0.0.1", "wks", "", 5000, 3, true});
    }

  private:
    size_t n_;
};

class HealthCheckTest : public velmora_test::HomeTest {
  protected:
    std::vector<eventlog_test::Entry> events(uint32_t id) {
        std::vector<eventlog_test::Entry> out;
        if (!std::filesystem::exists(win32::eventLogFilePath())) return out;
        for (auto& e : eventlog_test::readEventLog(win32::eventLogFilePath()))
            if (e.id == id) out.push_back(e);
        return out;
    }
    void fill(size_t n) {
        const uint8_t byte = 1;
        while (queue_.rawPacketCount() < n) queue_.addRawPacket(&byte, 1, "k:1");
    }
    win32::ManualClock clock_{1700000000};
    win32::ScopedClock scope_{clock_};
    dorvane::logging::LoggingFile log_;
    QueueBuffer queue_{log_};
    PublishedListener plain_, ssl_;
};

TEST_F(HealthCheckTest, QueueAlertsNeedThreeConsecutiveHighChecks) {
    ThreadHealthCheck health(log_, queue_, plain_, ssl_);
    fill(800);
    health.checkNetworkQueue();
    health.checkNetworkQueue();
    EXPECT_TRUE(events(133).empty());
    health.checkNetworkQueue();
    auto high = events(133);
    ASSERT_EQ(high.size(), 1u);
    EXPECT_EQ(high[0].strings, (std::vector<std::string>{"750", "800"}));
    EXPECT_EQ(high[0].type, 2);  // warning
    health.checkNetworkQueue();  // same text within 7200 s: suppressed
    EXPECT_EQ(events(133).size(), 1u);

    // A quiet check resets the count; a jump to 3000 again needs three checks and is an error.
    queue_.decodePacketsAndDispatch();
    health.checkNetworkQueue();
    fill(3000);
    health.checkNetworkQueue();
    health.checkNetworkQueue();
    EXPECT_EQ(events(133).size(), 1u);
    health.checkNetworkQueue();
    auto all = events(133);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].strings, (std::vector<std::string>{"2500", "3000"}));
    EXPECT_EQ(all[1].type, 1);  // error
}

TEST_F(HealthCheckTest, ConnectionsAreCountedFromPublishedListeners) {
    ThreadHealthCheck health(log_, queue_, plain_, ssl_);
    EXPECT_EQ(health.checkConnectionCount(), 0u);
    plain_.publish(std::make_shared<FakeListener>(2));
    auto tls = std::make_shared<FakeListener>(3);
    ssl_.publish(tls);
    EXPECT_EQ(health.checkConnectionCount(), 5u);
    ssl_.clear();
    EXPECT_EQ(health.checkConnectionCount(), 2u);
}

TEST_F(HealthCheckTest, ThreadReportsStartAndAllClearAfterFifteenMinutes) {
    clock_.setUtcOffset(0);  // event times in UTC: 1700000000 is 2023-11-14T22:13:20
    plain_.publish(std::make_shared<FakeListener>(2));
    ThreadHealthCheck health(log_, queue_, plain_, ssl_);
    ASSERT_TRUE(health.start());
    // Only the health thread moves the set clock (each 10 s wait passes at once): checks at 60, 120, ... s,
    // the first all-clear at the check at 960 s, the first more than 900 s after start-up.
    std::vector<eventlog_test::Entry> clear;
    for (int i = 0; i < 20000 && clear.empty(); ++i) {
        clear = events(136);
        if (clear.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(health.stop());
    auto started = events(135);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].time.substr(0, 19), "2023-11-14T22:13:20");
    ASSERT_FALSE(clear.empty());
    EXPECT_EQ(clear[0].time.substr(0, 19), "2023-11-14T22:29:20");
    EXPECT_EQ(clear[0].strings, (std::vector<std::string>{"0", "2"}));
}

}  // namespace
