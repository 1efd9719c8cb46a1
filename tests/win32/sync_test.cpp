/*
 * Exercises the win32 thread, handle, event, critical-section and interlocked functions from
 * ordinary test threads. Threads start through _beginthreadex with a Counter that records the
 * running thread's id and can hold the routine on a manual-reset event, so a test can look at a
 * thread both while it runs and after it ends. Handle tests compare openHandleCount before and
 * after, and check that closed, null and INVALID_HANDLE_VALUE handles fail with
 * ERROR_INVALID_HANDLE. Timed waits run under a ManualClock installed by ScopedClock, so their
 * timeouts follow clock.advance rather than real time.
 */
#include "platform/win32/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace win32;

// Shared between a test and countingRoutine; the atomics let the test read what the started thread
// wrote without a data race.
struct Counter {
    std::atomic<int> calls{0};
    // Written by the started thread and compared with the id that _beginthreadex hands back.
    std::atomic<uint32_t> threadId{0};
    HANDLE release = nullptr;  // when set, the routine waits for this event before returning
};

// Thread routine: records its own thread id, blocks on release when one is set, and only then
// counts the call, so calls stays 0 while the routine is held.
unsigned countingRoutine(void* argument) {
    auto* counter = static_cast<Counter*>(argument);
    counter->threadId = GetCurrentThreadId();
    if (counter->release != nullptr) WaitForSingleObject(counter->release, INFINITE);
    counter->calls++;
    return 7;
}

TEST(Threads, RunOnTheirOwnThreadAndSignalTheirHandleAtTheEnd) {
    const size_t handlesBefore = openHandleCount();
    Counter counter;
    unsigned id = 0;
    // Stack size 0 and no creation flags start the thread at once; id receives the new thread's
    // id.
    HANDLE thread = _beginthreadex(nullptr, 0, countingRoutine, &counter, 0, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(counter.calls, 1);
    EXPECT_NE(id, 0u);
    // The id written by _beginthreadex and the id the routine saw for itself must agree.
    EXPECT_EQ(counter.threadId, id);
    EXPECT_NE(id, GetCurrentThreadId());
    // The handle stays signalled: every later wait returns at once.
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(thread));
    // Closing the only handle brings the open-handle count back to where it started, so the
    // finished thread leaves no handle behind.
    EXPECT_EQ(openHandleCount(), handlesBefore);
}

TEST(Threads, AThreadWhoseHandleIsClosedRunsOnToItsEnd) {
    Counter counter;
    // Manual reset (true) and initially unsignalled (false): the routine blocks until SetEvent
    // below.
    counter.release = CreateEventA(nullptr, true, false, nullptr);
    HANDLE thread = _beginthreadex(nullptr, 64 * 1024, countingRoutine, &counter, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // The routine is still held on release, so a zero-time wait on the thread times out.
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
    // The handle is closed while the thread is still blocked; the rest of the test checks that the
    // thread still finishes.
    EXPECT_TRUE(CloseHandle(thread));
    EXPECT_TRUE(SetEvent(counter.release));
    // Polls for up to about 10 s in 1 ms steps, since with the handle closed there is nothing left
    // to wait on.
    for (int i = 0; i < 10000 && counter.calls == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(counter.calls, 1);
    // Closed only after calls reached 1, by which point the routine has finished its wait on this
    // event.
    CloseHandle(counter.release);
}

TEST(Threads, FailuresAreReportedAndStartNothing) {
    Counter counter;
    SetLastError(0);
    // CREATE_SUSPENDED is refused with ERROR_INVALID_PARAMETER instead of creating a suspended
    // thread.
    EXPECT_EQ(_beginthreadex(nullptr, 0, countingRoutine, &counter, CREATE_SUSPENDED, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A null routine fails the same way.
    EXPECT_EQ(_beginthreadex(nullptr, 0, nullptr, &counter, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // Forces thread starts to fail with the given error code until it is set back to 0 below.
    setThreadStartFailureForTests(ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(_beginthreadex(nullptr, 0, countingRoutine, &counter, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    setThreadStartFailureForTests(0);
    // None of the three failed starts ran the routine.
    EXPECT_EQ(counter.calls, 0);
}

TEST(Handles, StaleAndForeignValuesFailWithInvalidHandle) {
    HANDLE event = CreateEventA(nullptr, false, false, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_TRUE(CloseHandle(event));
    // A closed handle's old value, null and INVALID_HANDLE_VALUE all get the same treatment.
    for (HANDLE bad : {event, static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
        // Cleared first so the check below proves that this call set the error.
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(bad));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetLastError(0);
        EXPECT_EQ(WaitForSingleObject(bad, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(SetEvent(bad));
    }
    // A new handle never reuses a closed one's value.
    HANDLE next = CreateEventA(nullptr, false, false, nullptr);
    EXPECT_NE(next, event);
    CloseHandle(next);
}

TEST(Events, AutoResetReleasesOneWaitAndResetsItself) {
    HANDLE event = CreateEventA(nullptr, false, false, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    SetEvent(event);
    SetEvent(event);  // a second set on a signalled event changes nothing
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);

    // The wide-character variant with initial state true starts signalled; the first wait consumes
    // the signal.
    HANDLE initiallySet = CreateEventW(nullptr, false, true, nullptr);
    EXPECT_EQ(WaitForSingleObject(initiallySet, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(initiallySet, 0), WAIT_TIMEOUT);
    CloseHandle(event);
    CloseHandle(initiallySet);
}

TEST(Events, ManualResetStaysSignalledUntilReset) {
    HANDLE event = CreateEventA(nullptr, true, false, nullptr);
    SetEvent(event);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ResetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(event);
}

TEST(Events, NamedEventsAreNotSupported) {
    // Any name is refused with ERROR_NOT_SUPPORTED, by both the narrow and the wide variant.
    EXPECT_EQ(CreateEventA(nullptr, false, false, "Global\\x"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(CreateEventW(nullptr, false, false, u"x"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST(Events, SetFromAnotherThreadWakesAnEndlessWait) {
    HANDLE event = CreateEventA(nullptr, false, false, nullptr);
    // The waiter runs on its own thread; SetEvent may come before or after it starts waiting, and
    // the auto-reset event stays signalled until taken, so both orders end in WAIT_OBJECT_0.
    auto waiter = std::async(std::launch::async, [event] { return WaitForSingleObject(event, INFINITE); });
    SetEvent(event);
    EXPECT_EQ(waiter.get(), WAIT_OBJECT_0);
    CloseHandle(event);
}

TEST(Events, TimedWaitsRunOnTheClockSeam) {
    // A clock under the test's control; waitForSleepers lets the test know a waiter has reached
    // its timed wait before the clock moves.
    ManualClock clock(1700000000, ManualClock::Mode::Block);
    ScopedClock use(clock);
    HANDLE event = CreateEventA(nullptr, false, false, nullptr);

    // A wait of 60 s times out when 60 s of the clock have passed, not before.
    auto waiter = std::async(std::launch::async, [event] { return WaitForSingleObject(event, 60000); });
    // Advancing before the waiter sleeps could let it take its deadline from the later time, so
    // the test first waits for one sleeper.
    ASSERT_TRUE(clock.waitForSleepers(1));
    // 59999 of 60000 ms: one short, so a 20 ms real-time check must still see the wait running.
    clock.advance(59999);
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    // The last millisecond reaches the deadline and the wait returns WAIT_TIMEOUT.
    clock.advance(1);
    EXPECT_EQ(waiter.get(), WAIT_TIMEOUT);

    // A set event ends a long wait without the clock moving.
    auto second = std::async(std::launch::async, [event] { return WaitForSingleObject(event, 600000); });
    // Waiting for the sleeper makes SetEvent wake a wait already in progress rather than one that
    // finds the event set on entry.
    ASSERT_TRUE(clock.waitForSleepers(1));
    SetEvent(event);
    EXPECT_EQ(second.get(), WAIT_OBJECT_0);
    CloseHandle(event);
}

TEST(CriticalSections, AreRecursiveAndExcludeOtherThreads) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    // Re-entry by the owner counts up, so two leaves are needed before another thread can enter.
    EXPECT_TRUE(TryEnterCriticalSection(&section));  // the owner may enter again
    EXPECT_FALSE(std::async(std::launch::async, [&] { return TryEnterCriticalSection(&section); }).get());
    LeaveCriticalSection(&section);
    // After one leave the section is still held once, so another thread is still shut out.
    EXPECT_FALSE(std::async(std::launch::async, [&] { return TryEnterCriticalSection(&section); }).get());
    LeaveCriticalSection(&section);
    // After the second leave another thread enters and leaves again, leaving the section free for
    // DeleteCriticalSection.
    EXPECT_TRUE(std::async(std::launch::async, [&] {
                    bool entered = TryEnterCriticalSection(&section);
                    if (entered) LeaveCriticalSection(&section);
                    return entered;
                }).get());
    DeleteCriticalSection(&section);
}

TEST(CriticalSections, GuardUpdatesFromManyThreadsWithAndWithoutSpinning) {
    // Runs once without spinning and once with a spin count of 4000, so both waiting paths guard
    // the same plain counter.
    for (uint32_t spin : {0u, 4000u}) {
        CRITICAL_SECTION section;
        ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&section, spin));
        long long total = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 20000; ++i) {
                    // Held for one iteration; without it the plain total += 1 from 8 threads could
                    // lose updates.
                    CriticalSectionLock lock(&section);
                    total += 1;
                }
            });
        }
        for (auto& thread : threads) thread.join();
        // 8 threads × 20000 increments = 160000.
        EXPECT_EQ(total, 8 * 20000) << "spin " << spin;
        DeleteCriticalSection(&section);
    }
}

TEST(Interlocked, CountersStayExactUnderContention) {
    volatile int32_t value = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50000; ++i) {
                // Two increments and one decrement net +1 per step, so 8 × 50000 = 400000 if no
                // update is lost.
                InterlockedIncrement(&value);
                InterlockedIncrement(&value);
                InterlockedDecrement(&value);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(value, 8 * 50000);
    // Increment and decrement return the new value.
    EXPECT_EQ(InterlockedIncrement(&value), 8 * 50000 + 1);
    EXPECT_EQ(InterlockedDecrement(&value), 8 * 50000);
    // ExchangeAdd returns the value before the addition, 400000, and leaves 400005.
    EXPECT_EQ(InterlockedExchangeAdd(&value, 5), 8 * 50000);
    EXPECT_EQ(value, 8 * 50000 + 5);
}

}  // namespace
