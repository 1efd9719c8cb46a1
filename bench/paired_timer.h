#pragma once
// Times our code and its reference alternately inside one benchmark loop, on the same data, so both see the
// same load of the machine; report() prints both rates and their ratio (ours / reference) as counters.
// The benchmark must be registered with UseManualTime(): its own time is ours.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace dorvane::velmora::bench {

class PairedTimer {
  public:
    template <typename F>
    void ours(benchmark::State& state, F&& work) {
        const double seconds = time(work);
        ours_ += seconds;
        state.SetIterationTime(seconds);
    }
    template <typename F>
    void reference(F&& work) {
        reference_ += time(work);
    }
    // `items` per iteration (records, frames, bytes), named by `unit`: counters "<unit>/s", "ref <unit>/s"
    // and "ratio".
    void report(benchmark::State& state, double items, const char* unit) const {
        const double n = double(state.iterations()) * items;
        const std::string name(unit);
        if (ours_ > 0) state.counters[name + "/s"] = n / ours_;
        if (reference_ > 0) state.counters["ref " + name + "/s"] = n / reference_;
        if (ours_ > 0 && reference_ > 0) state.counters["ratio"] = reference_ / ours_;
    }

  private:
    template <typename F>
    static double time(F& work) {
        const auto start = std::chrono::steady_clock::now();
        work();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    double ours_ = 0;
    double reference_ = 0;
};

}  // namespace dorvane::velmora::bench
