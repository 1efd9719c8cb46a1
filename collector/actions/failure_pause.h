#pragma once
// A pause after failures: `first` after the first failure, doubled after each further one in a row up to
// `limit`, back to none after a success. So a target that keeps refusing is asked less and less often, and
// one that recovers is served at once again. An action's worker keeps one for its target as a whole;
// `next` grows a pause kept elsewhere (the e-mail action's, per refused mail). Plain value.

#include <algorithm>
#include <cstdint>

namespace dorvane::velmora::collector {

class FailurePause {
  public:
    constexpr FailurePause(uint32_t firstMs, uint32_t limitMs) : first_(firstMs), limit_(limitMs) {}

    // The pause after one more failure, when the one before was `previousMs` (0: none yet).
    constexpr uint32_t next(uint32_t previousMs) const {
        const uint32_t grown = previousMs == 0 ? first_ : previousMs > limit_ / 2 ? limit_ : previousMs * 2;
        return std::min(grown, limit_);
    }
    // A pass failed: the pause to take before the next one.
    uint32_t afterFailure() {
        current_ = next(current_);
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
