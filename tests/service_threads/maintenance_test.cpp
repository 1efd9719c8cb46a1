// The maintenance thread probes the action threads once more than 120 s of the set clock have passed.
#include <gtest/gtest.h>

#include <boost/uuid/string_generator.hpp>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "collector/service_threads/thread_maintenance.h"
#include "platform/win32/clock.h"
#include "tests/support/scoped_home.h"

namespace {

using dorvane::velmora::PBData;
using namespace dorvane::velmora::collector;
using dorvane::velmora::configuration::ActionConfig;

// Its worker waits without a time-out, so the maintenance thread alone moves the set clock: every 5 s wait
// of it lets 5 s pass at once.
class ProbedAction : public ActionThread {
  public:
    using ActionThread::ActionThread;
    ~ProbedAction() override { stop(); }
    bool connect() override { return true; }
    bool isConnected() override { return true; }
    bool processItem(dorvane::velmora::QueuedEnvelope&) override { return true; }
    void disconnect() override {}
    bool isWorkerHealthy() override {
        std::lock_guard<std::mutex> guard(lock);
        probeTicks.push_back(win32::GetTickCount64());
        return true;
    }
    size_t probes() {
        std::lock_guard<std::mutex> guard(lock);
        return probeTicks.size();
    }

    std::mutex lock;
    std::vector<uint64_t> probeTicks;

  protected:
    void doWork() override { win32::WaitForSingleObject(stopEvent_, win32::INFINITE); }
};

TEST(Maintenance, ProbesOnceMoreThan120SecondsHavePassed) {
    // The probe reports its all-clear to the event log: into this test's own home.
    velmora_test::ScopedHome home;
    win32::ManualClock clock(1700000000);
    win32::ScopedClock scope(clock);
    dorvane::logging::LoggingFile log;
    ProbedAction* probed = nullptr;
    ActionsManager manager(log, false, [&](dorvane::logging::LoggingFile& l, const ActionConfig& c, bool b) {
        auto a = std::make_unique<ProbedAction>(l, c, b);
        probed = a.get();
        return a;
    });
    ActionConfig c;
    c.uuid = boost::uuids::string_generator()(std::string("00000000-0000-0000-0000-00000000000a"));
    c.type = 1;
    c.use_collector = true;
    manager.updateActions({c});
    ASSERT_NE(probed, nullptr);

    const uint64_t started = win32::GetTickCount64();
    ThreadMaintenance maintenance(log, manager);
    ASSERT_TRUE(maintenance.start());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (probed->probes() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(maintenance.stop());
    ASSERT_GE(probed->probes(), 2u);
    // 120 s exactly is not enough: the first probe follows the 25th wait, the next one 125 s later.
    EXPECT_EQ(probed->probeTicks[0] - started, 125000u);
    EXPECT_EQ(probed->probeTicks[1] - probed->probeTicks[0], 125000u);
}

}  // namespace
