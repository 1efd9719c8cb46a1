/*
 * Counts the users of a shared start-up behind one critical section, which every member but the
 * destructor holds for its whole body.
 */
#include "common/counted_startup.h"

namespace dorvane {

CountedStartup::CountedStartup(std::function<void()> start, std::function<void()> stop)
    : start_(std::move(start)), stop_(std::move(stop)) {
    win32::InitializeCriticalSection(&lock_);
}

CountedStartup::~CountedStartup() { win32::DeleteCriticalSection(&lock_); }

void CountedStartup::acquire() {
    win32::CriticalSectionLock hold(&lock_);
    // Post-increment: only the step of the count from 0 to 1 runs start.
    if (users_++ == 0 && start_) start_();
}

void CountedStartup::release() {
    win32::CriticalSectionLock hold(&lock_);
    if (users_ == 0) return;
    if (--users_ == 0 && stop_) stop_();
}

int CountedStartup::users() {
    win32::CriticalSectionLock hold(&lock_);
    return users_;
}

}  // namespace dorvane
