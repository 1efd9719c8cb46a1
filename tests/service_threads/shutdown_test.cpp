// The shutdown's part of the service threads and the action threads: stopped in the shutdown's order (health
// check, maintenance, action manager), all of them end well within the ten seconds the shutdown allows. The
// clock moves only while the stopping thread waits, so every other thread's timed wait ends early only when
// it is woken: a thread that noticed its stop only at the end of a long sleep would hold the shutdown until
// its stop limit and show here as ten seconds or more.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/uuid/string_generator.hpp>
#include <chrono>
#include <thread>

#include "collector/actions/actions_manager.h"
#include "collector/ingest/queue_buffer.h"
#include "collector/service_threads/thread_health_check.h"
#include "collector/service_threads/thread_maintenance.h"
#include "platform/win32/clock.h"

namespace {

using dorvane::velmora::PBData;
using namespace dorvane::velmora::collector;
using dorvane::velmora::configuration::ActionConfig;

class StopwatchClock final : public win32::Clock {
  public:
    int64_t calendarMicros() override { return 1700000000000000 + int64_t(ticks_.load()) * 1000; }
    uint64_t tickMillis() override { return ticks_.load(); }
    void sleep(uint32_t ms) override {
        if (std::this_thread::get_id() == owner_) {
            // A tenth in real time, so that a woken thread has time to end before the next poll looks.
            std::this_thread::sleep_for(std::chrono::milliseconds(ms / 10));
            ticks_ += ms;
            return;
        }
        // Other threads: their time passes only as the stopping thread waits.
        const uint64_t deadline = ticks_.load() + ms;
        while (ticks_.load() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t ms,
                 const std::function<bool()>& ready) override {
        if (ms == win32::INFINITE) {
            cv.wait(lock, ready);
            return true;
        }
        if (std::this_thread::get_id() == owner_) {
            if (cv.wait_for(lock, std::chrono::milliseconds(1), ready)) return true;
            ticks_ += ms;
            return ready();
        }
        const uint64_t deadline = ticks_.load() + ms;
        while (ticks_.load() < deadline)
            if (cv.wait_for(lock, std::chrono::milliseconds(1), ready)) return true;
        return ready();
    }

  private:
    std::atomic<uint64_t> ticks_{1000000};
    const std::thread::id owner_ = std::this_thread::get_id();
};

class TestAction : public ActionThread {
  public:
    using ActionThread::ActionThread;
    ~TestAction() override { stop(); }
    bool connect() override { return true; }
    bool isConnected() override { return true; }
    bool processItem(dorvane::velmora::QueuedEnvelope&) override { return true; }
    void disconnect() override {}
};

ActionConfig action(const char* id, int32_t pollingInterval) {
    ActionConfig c;
    c.name = id;
    c.uuid = boost::uuids::string_generator()(std::string(id));
    c.type = 1;
    c.use_collector = true;
    c.polling_interval = pollingInterval;
    return c;
}

TEST(ServiceThreadsShutdown, EveryThreadStopsWithinTheShutdownTime) {
    StopwatchClock clock;
    win32::ScopedClock scope(clock);
    dorvane::logging::LoggingFile log;
    QueueBuffer queue(log);
    auto manager = std::make_unique<ActionsManager>(
        log, false, [](dorvane::logging::LoggingFile& l, const ActionConfig& c, bool b) {
            return std::make_unique<TestAction>(l, c, b);
        });
    // A long polling interval and the shortest one: both must wake on their stop.
    manager->updateActions({action("00000000-0000-0000-0000-00000000000a", 3600),
                            action("00000000-0000-0000-0000-00000000000b", 0)});
    auto health =
        std::make_unique<ThreadHealthCheck>(log, queue, publishedPlainListener(), publishedSslListener());
    auto maintenance = std::make_unique<ThreadMaintenance>(log, *manager);
    ASSERT_TRUE(maintenance->start());
    ASSERT_TRUE(health->start());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // every thread is in its wait now

    const uint64_t before = win32::GetTickCount64();
    EXPECT_TRUE(health->stop());
    health.reset();
    EXPECT_TRUE(maintenance->stop());
    maintenance.reset();
    auto slow = manager->thread("00000000-0000-0000-0000-00000000000a");
    manager.reset();
    EXPECT_FALSE(slow->isRunning());
    // Each stop waits a 250 ms poll or a few; a thread sleeping out its interval would need ten seconds.
    EXPECT_LT(win32::GetTickCount64() - before, 10000u);
}

}  // namespace
