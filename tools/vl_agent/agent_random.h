#pragma once
// The test agent's source of randomness: a seeded 64-bit Mersenne Twister, whose sequence the C++ standard
// fixes, with range helpers of our own (the standard distributions may differ between library versions). The
// same seed gives the same envelopes on every machine. Not thread-safe; one per generator.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace dorvane::velmora::vlagent {

class AgentRandom {
  public:
    explicit AgentRandom(uint64_t seed) : engine_(seed) {}

    uint64_t next() { return engine_(); }
    // Uniform in [low, high]; `high` >= `low`.
    int64_t range(int64_t low, int64_t high);
    bool chance(int percent) { return range(0, 99) < percent; }
    template <class T>
    const T& pick(const std::vector<T>& values) {
        return values[size_t(range(0, int64_t(values.size()) - 1))];
    }
    // Words of plain English-like text, `length` bytes long.
    std::string text(size_t length);
    std::string bytes(size_t length);

  private:
    std::mt19937_64 engine_;
};

}  // namespace dorvane::velmora::vlagent
