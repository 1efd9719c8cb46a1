#pragma once
// Time for a component's wait passes on a test clock in Block mode: the clock moves a step only while the
// component's thread sleeps on it (a wait pass with nothing to do), so the component sees time pass only when
// it was idle, however slowly the machine runs the test's other threads. stepWhenIdle moves it once;
// ClockSteps does so on a thread of its own until it ends.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/win32/clock.h"

namespace velmora_test {

// Waits (real time, at most `waitMs`) for a sleeper on `clock`, runs `beforeStep`, moves the clock `stepMs`
// and gives the sleeper a moment to wake, so that one sleep is not taken for two. False when none slept.
inline bool stepWhenIdle(win32::ManualClock& clock, uint64_t stepMs, uint32_t waitMs = 20,
                         const std::function<void()>& beforeStep = nullptr) {
    if (!clock.waitForSleepers(1, waitMs)) return false;
    if (beforeStep) beforeStep();
    clock.advance(stepMs);
    for (int i = 0; i < 500 && clock.sleepers() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    return true;
}

class ClockSteps {
  public:
    explicit ClockSteps(win32::ManualClock& clock, uint64_t stepMs,
                        std::function<void()> beforeStep = nullptr)
        : thread_([this, &clock, stepMs, beforeStep = std::move(beforeStep)] {
              while (!stop_) stepWhenIdle(clock, stepMs, 20, beforeStep);
          }) {}
    ~ClockSteps() {
        stop_ = true;
        thread_.join();
    }
    ClockSteps(const ClockSteps&) = delete;
    ClockSteps& operator=(const ClockSteps&) = delete;

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;  // last: it starts once the members above exist
};

}  // namespace velmora_test
