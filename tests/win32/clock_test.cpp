/*
 * Tests the platform clock layer, in which time64, _time64, GetTickCount, GetTickCount64, Sleep,
 * waitUntil, waitFor and the SYSTEMTIME/FILETIME conversions all read whichever clock is
 * installed. A ManualClock is installed for a scope by ScopedClock, and scopes nest, with the
 * system clock in force when none is active. In its default advance mode, sleeps and timed waits
 * move the manual clock forward at once instead of blocking. In Block mode they really block until
 * the test advances the clock, so the test must first call waitForSleepers to be sure the sleeper
 * has registered.
 */
#include "platform/win32/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace win32 {
namespace {

constexpr int64_t k2023_11_14_22_13_20 = 1700000000;  // a Tuesday, UTC

TEST(Clock, ManualClockDrivesEveryReading) {
    ManualClock manual(k2023_11_14_22_13_20);
    // One hour east of UTC, so GetLocalTime below reads 22 + 1 = 23 for the hour.
    manual.setUtcOffset(3600);
    ScopedClock scope(manual);

    EXPECT_EQ(time64(), k2023_11_14_22_13_20);
    int64_t out = 0;
    EXPECT_EQ(_time64(&out), k2023_11_14_22_13_20);
    EXPECT_EQ(out, k2023_11_14_22_13_20);
    const uint32_t ticks = GetTickCount();

    // 1500 ms moves the calendar by one whole second (time64 truncates) and leaves 500 in
    // wMilliseconds, while the tick count moves by the full 1500.
    manual.advance(1500);
    EXPECT_EQ(time64(), k2023_11_14_22_13_20 + 1);
    EXPECT_EQ(GetTickCount(), ticks + 1500);

    SYSTEMTIME utc{};
    GetSystemTime(&utc);
    EXPECT_EQ(utc.wYear, 2023);
    EXPECT_EQ(utc.wMonth, 11);
    EXPECT_EQ(utc.wDay, 14);
    // With wDayOfWeek counting from Sunday as 0, a Tuesday is 2.
    EXPECT_EQ(utc.wDayOfWeek, 2);
    EXPECT_EQ(utc.wHour, 22);
    EXPECT_EQ(utc.wMinute, 13);
    EXPECT_EQ(utc.wSecond, 21);
    EXPECT_EQ(utc.wMilliseconds, 500);
    SYSTEMTIME local{};
    GetLocalTime(&local);
    EXPECT_EQ(local.wHour, 23);

    // A calendar change does not move the tick count.
    manual.setCalendarSeconds(0);
    EXPECT_EQ(time64(), 0);
    EXPECT_EQ(GetTickCount(), ticks + 1500);
}

TEST(Clock, TickCountWrapsAfter32Bits) {
    ManualClock manual;
    // Starts the tick count at 0xFFFFFFFA; adding 10 gives 0x100000004, whose low 32 bits (the
    // value GetTickCount returns) are 4, while GetTickCount64 keeps the carry.
    manual.setTickMillis(0xFFFFFFFFull - 5);
    ScopedClock scope(manual);
    EXPECT_EQ(GetTickCount(), 0xFFFFFFFAu);
    manual.advance(10);
    EXPECT_EQ(GetTickCount(), 4u);
    EXPECT_EQ(GetTickCount64(), 0x100000004ull);
}

TEST(Clock, ScopedClockRestoresThePrevious) {
    ManualClock outer(100);
    {
        ScopedClock a(outer);
        {
            ManualClock inner(200);
            ScopedClock b(inner);
            EXPECT_EQ(time64(), 200);
        }
        EXPECT_EQ(time64(), 100);
    }
    // Once both scopes have ended, no manual clock is installed, so the reading comes from the
    // real system time.
    EXPECT_GT(time64(), k2023_11_14_22_13_20);  // the system clock again
}

TEST(Clock, AdvanceModeLetsLongSleepsPassAtOnce) {
    ManualClock manual(1000);
    ScopedClock scope(manual);
    const uint64_t start = GetTickCount64();
    for (int i = 0; i < 40; ++i) Sleep(250);  // ten seconds of 250 ms polls
    Sleep(600 * 1000);
    // 40 sleeps of 250 ms add 10000 ms, plus 600000 ms for the long sleep, for 610000 ms in total;
    // the calendar moves by 610 whole seconds.
    EXPECT_EQ(GetTickCount64() - start, 610000u);
    EXPECT_EQ(time64(), 1000 + 610);
}

// A poll on the clock: a condition that holds costs no sleep; one that comes true ends the wait at the next
// question; one that never does ends once the calendar is past the deadline (a whole second, like the loops
// it stands for).
TEST(Clock, WaitUntilPollsUntilDoneOrPastTheDeadline) {
    ManualClock manual(1000);
    ScopedClock scope(manual);
    int asked = 0;
    // The condition holds on the first question, so no poll interval is slept and the calendar
    // stays at 1000.
    EXPECT_TRUE(waitUntil([&] { return ++asked > 0; }, 1000, 250));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(time64(), 1000);

    asked = 0;
    const uint64_t start = GetTickCount64();
    EXPECT_TRUE(waitUntil([&] { return ++asked == 4; }, 1010, 250));
    // Answered true on the fourth question, after three sleeps of 250 ms, which is 750 ms.
    EXPECT_EQ(GetTickCount64() - start, 750u);

    asked = 0;
    // The deadline is second 1002, and with 100 ms polls the wait ends at the first question once
    // time64 reads 1003, so about 30 questions are asked.
    EXPECT_FALSE(waitUntil([&] { return ++asked < 0; }, time64() + 2, 100));
    EXPECT_EQ(time64(), 1000 + 3);  // the first question after the deadline's second has passed
    EXPECT_GT(asked, 20);
    EXPECT_TRUE(waitUntil([] { return true; }, 0, 100)) << "a condition that holds wins over a past deadline";
}

TEST(Clock, AdvanceModeTimedWaitTimesOutByMovingTheClock) {
    ManualClock manual;
    ScopedClock scope(manual);
    std::mutex mutex;
    std::condition_variable cv;
    std::unique_lock lock(mutex);
    const uint64_t start = GetTickCount64();
    // In advance mode, a wait whose predicate never holds returns false after moving the clock by
    // the whole timeout, here 1800000 ms.
    EXPECT_FALSE(waitFor(cv, lock, 1800 * 1000, [] { return false; }));
    EXPECT_EQ(GetTickCount64() - start, 1800u * 1000);
    // A predicate that already holds returns true without moving the clock, so the elapsed time
    // stays at the earlier 1800000 ms.
    EXPECT_TRUE(waitFor(cv, lock, 5000, [] { return true; }));
    EXPECT_EQ(GetTickCount64() - start, 1800u * 1000);
}

TEST(Clock, BlockModeSleeperWakesWhenTheTestAdvances) {
    ManualClock manual(0, ManualClock::Mode::Block);
    ScopedClock scope(manual);
    std::atomic<bool> done{false};
    std::thread worker([&] {
        Sleep(5000);
        done = true;
    });
    // Waits until the worker is blocked in Sleep; advancing the clock earlier would happen before
    // the sleep begins and would not wake it.
    ASSERT_TRUE(manual.waitForSleepers(1));
    // One millisecond short of the 5000 ms sleep, so the worker stays blocked and is still counted
    // as a sleeper.
    manual.advance(4999);
    EXPECT_FALSE(done.load());
    EXPECT_EQ(manual.sleepers(), 1);
    manual.advance(1);
    worker.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(manual.sleepers(), 0);
}

TEST(Clock, BlockModeTimedWaitEndsOnNotifyOrOnDeadline) {
    ManualClock manual(0, ManualClock::Mode::Block);
    ScopedClock scope(manual);
    std::mutex mutex;
    std::condition_variable cv;
    bool flag = false;
    bool result = true;

    std::thread timeout([&] {
        std::unique_lock lock(mutex);
        result = waitFor(cv, lock, 600 * 1000, [&] { return flag; });
    });
    ASSERT_TRUE(manual.waitForSleepers(1));
    // 600 seconds equals the 600 * 1000 ms timeout, so the wait ends with the predicate still
    // false.
    manual.advanceSeconds(600);
    timeout.join();
    EXPECT_FALSE(result);

    const uint64_t before = GetTickCount64();
    std::thread notified([&] {
        std::unique_lock lock(mutex);
        result = waitFor(cv, lock, 10000, [&] { return flag; });
    });
    ASSERT_TRUE(manual.waitForSleepers(1));
    {
        std::lock_guard lock(mutex);
        flag = true;
    }
    cv.notify_all();
    notified.join();
    EXPECT_TRUE(result);
    EXPECT_EQ(GetTickCount64(), before);
}

TEST(Clock, SystemClockWaitsForReal) {
    std::mutex mutex;
    std::condition_variable cv;
    std::unique_lock lock(mutex);
    const uint64_t start = GetTickCount64();
    // No ScopedClock is installed here, so the wait really blocks for at least 20 ms.
    EXPECT_FALSE(waitFor(cv, lock, 20, [] { return false; }));
    EXPECT_GE(GetTickCount64() - start, 20u);
}

TEST(Clock, FileTimeConversions) {
    // SYSTEMTIME fields run year, month, day of week, day, hour, minute, second, milliseconds; a
    // FILETIME counts 100 ns intervals since 1601.
    const SYSTEMTIME y2k{2000, 1, 6, 1, 0, 0, 0, 0};
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&y2k, &ft));
    const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    EXPECT_EQ(ticks, 125911584000000000ull);
    EXPECT_EQ(fileTimeToUnixMicros(ft), 946684800ll * 1000000);

    SYSTEMTIME back{};
    const FILETIME later = unixMicrosToFileTime(951782399ll * 1000000 + 123000);  // 2000-02-28 23:59:59.123
    ASSERT_TRUE(FileTimeToSystemTime(&later, &back));
    EXPECT_EQ(back.wYear, 2000);
    EXPECT_EQ(back.wMonth, 2);
    EXPECT_EQ(back.wDay, 28);
    EXPECT_EQ(back.wDayOfWeek, 1);
    EXPECT_EQ(back.wSecond, 59);
    EXPECT_EQ(back.wMilliseconds, 123);

    // These are rejected: February 29 in a non-leap year, a date before the 1601 FILETIME epoch,
    // month 13, and hour 24.
    const SYSTEMTIME invalid[] = {{2001, 2, 0, 29, 0, 0, 0, 0},
                                  {1600, 12, 0, 31, 0, 0, 0, 0},
                                  {2000, 13, 0, 1, 0, 0, 0, 0},
                                  {2000, 1, 0, 1, 24, 0, 0, 0}};
    for (const SYSTEMTIME& s : invalid) EXPECT_FALSE(SystemTimeToFileTime(&s, &ft));
    // 2000 is a leap year because it is divisible by 400, so February 29 is accepted.
    const SYSTEMTIME leap{2000, 2, 0, 29, 0, 0, 0, 0};
    EXPECT_TRUE(SystemTimeToFileTime(&leap, &ft));

    ManualClock manual;
    manual.setUtcOffset(-5 * 3600);
    ScopedClock scope(manual);
    FILETIME local{};
    const FILETIME noon = unixMicrosToFileTime(946728000ll * 1000000);  // 2000-01-01 12:00 UTC
    ASSERT_TRUE(FileTimeToLocalFileTime(&noon, &local));
    ASSERT_TRUE(FileTimeToSystemTime(&local, &back));
    // 12:00 UTC shifted by the -5 hour offset gives 7 local, and converting back restores the
    // original instant exactly.
    EXPECT_EQ(back.wHour, 7);
    FILETIME utcAgain{};
    ASSERT_TRUE(LocalFileTimeToFileTime(&local, &utcAgain));
    EXPECT_EQ(fileTimeToUnixMicros(utcAgain), fileTimeToUnixMicros(noon));
}

}  // namespace
}  // namespace win32
