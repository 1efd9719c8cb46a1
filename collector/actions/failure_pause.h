#pragma once
// The pause of an action's worker after delivery passes that failed: `first` after the first failure,
// doubled after each further one in a row up to `limit`, back to none after a pass without failure. So a
// target that keeps refusing is asked less and less often, and one that recovers is served at once again.
// Plain value; the worker alone uses it.

#include <algorithm>
#include <cstdint>

namespace dorvane::velmora::collector {

class FailurePause {
  public:
    constexpr FailurePause(uint32_t firstMs, uint32_t limitMs) : first_(firstMs), limit_(limitMs) {}

    // A pass failed: the pause to take before the next one.
    uint32_t afterFailure() {
        const uint32_t next = current_ == 0 ? first_ : current_ > limit_ / 2 ? limit_ : current_ * 2;
        current_ = std::min(next, limit_);
        return current_;
    }
    // A pass delivered without failure.
    void reset() { current_ = 0; }
    // The pause of the last failure; 0 after a success.
    uint32_t current() const { return current_; }

  private:
    uint32_t first_;
    uint32_t limit_;
    uint32_t current_ = 0;
};

}  // namespace dorvane::velmora::collector
