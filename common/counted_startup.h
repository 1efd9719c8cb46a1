#pragma once
// A process-wide start-up shared by several users, counted under one lock: the first acquire runs the start
// function, the last release the stop function, each while the lock is held, so a user that acquires while
// another releases never finds the facility half started or half stopped. The listeners and the reverse name
// lookup share the address-information component's process-wide start-up this way (its lock is the
// process's `ipInfoLock`). A release without a matching acquire does nothing. Thread-safe.

#include <functional>

#include "platform/win32/sync.h"

namespace dorvane {

class CountedStartup {
  public:
    CountedStartup(std::function<void()> start, std::function<void()> stop);
    ~CountedStartup();
    CountedStartup(const CountedStartup&) = delete;
    CountedStartup& operator=(const CountedStartup&) = delete;

    void acquire();
    void release();
    int users();

  private:
    win32::CRITICAL_SECTION lock_;
    int users_ = 0;
    std::function<void()> start_;
    std::function<void()> stop_;
};

}  // namespace dorvane
