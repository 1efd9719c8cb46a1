/*
 * Tests CountedStartup, which runs its start function when the user count goes from zero to one
 * and its stop function when it falls back to zero. The first test follows the counts call by
 * call, and the second has eight threads each acquire and release it 2000 times.
 */
#include "common/counted_startup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace dorvane {
namespace {

TEST(CountedStartup, FirstUserStartsLastUserStops) {
    int starts = 0, stops = 0;
    CountedStartup startup([&] { ++starts; }, [&] { ++stops; });
    // A release with no user is ignored; it does not drive the count below zero.
    startup.release();  // without an acquire: nothing
    EXPECT_EQ(stops, 0);
    startup.acquire();
    startup.acquire();
    EXPECT_EQ(starts, 1);
    startup.release();
    EXPECT_EQ(stops, 0);
    startup.release();
    EXPECT_EQ(stops, 1);
    // After the count has fallen to zero, the next acquire calls the start function again.
    startup.acquire();  // a new first user starts it again
    EXPECT_EQ(starts, 2);
    EXPECT_EQ(startup.users(), 1);
}

TEST(CountedStartup, ManyThreadsNeverSeeItHalfStarted) {
    std::atomic<int> running{0};
    std::atomic<bool> broken{false};
    CountedStartup startup(
        [&] {
            // exchange shows whether start ran while it was already running, or stop while it was
            // already stopped; either one sets broken.
            if (running.exchange(1) != 0) broken = true;
        },
        [&] {
            if (running.exchange(0) != 1) broken = true;
        });
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                startup.acquire();
                // Each holder must see the started state between its acquire and its release.
                if (running != 1) broken = true;
                startup.release();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(broken);
    EXPECT_EQ(running, 0);
    EXPECT_EQ(startup.users(), 0);
}

}  // namespace
}  // namespace dorvane
