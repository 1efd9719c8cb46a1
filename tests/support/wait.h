#pragma once
// The tests' own waiting for what another thread or process does: polls a condition in real time until it holds
// or a limit has passed. For the test's waiting only, never for an assertion on how long something took; time
// that the code under test measures runs on its clock (win32::ManualClock), not here.

#include <chrono>
#include <functional>
#include <thread>

namespace velmora_test {

// True as soon as `ready()` holds; false when it still does not once `limit` has passed. `ready` is asked
// first (a condition that already holds costs no sleep) and once more after the last pause. The limit is for a
// test that fails: a generous one costs a passing test nothing.
inline bool waitUntil(const std::function<bool()>& ready,
                      std::chrono::milliseconds limit = std::chrono::seconds(30),
                      std::chrono::milliseconds pause = std::chrono::milliseconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(pause);
    }
    return true;
}

// The same for a test that runs the code under test's event loop on its own thread: `pass` (one round of that
// loop) runs between two questions instead of a sleep; false once `timeoutMs` have passed.
inline bool pumpUntil(const std::function<void()>& pass, const std::function<bool()>& done, int timeoutMs = 5000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        pass();
    }
    return true;
}

}  // namespace velmora_test
