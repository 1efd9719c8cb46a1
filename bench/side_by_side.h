#pragma once
// For benchmarks whose two sides are whole runs (a server started, a workload, figures read off): every
// iteration runs our side and the reference once each, in turns (ours first in odd iterations, the reference
// first in even ones), so both get the same repetitions under the same load of the machine. report() sets,
// per figure, the counters "<figure>" (the median of ours), "ref <figure>" (the reference's median) and
// "<figure> ratio" (ours / reference), and keeps a line of them for the table printed at the end of the run.
// Register the benchmark with ->Iterations(N)->UseRealTime() (N of 3 or more: a median of one run says
// little).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace dorvane::velmora::bench {

// Named figures of one run of one side (rates, bytes per connection, ...).
using Figures = std::map<std::string, double>;

class SideBySide {
  public:
    // One iteration: both sides once, in turns. A side returns its figures, or an empty map after it reported
    // an error with state.SkipWithError.
    void iterate(benchmark::State& state, const std::function<Figures()>& ours,
                 const std::function<Figures()>& reference) {
        const bool oursFirst = (iteration_++ % 2) == 0;
        for (int turn = 0; turn < 2 && !state.error_occurred(); ++turn) {
            const bool isOurs = (turn == 0) == oursFirst;
            const Figures figures = isOurs ? ours() : reference();
            for (const auto& [name, value] : figures) (isOurs ? ours_ : reference_)[name].push_back(value);
        }
    }

    // Sets the counters from the medians and notes the benchmark's line for the closing table.
    void report(benchmark::State& state, const std::string& name) const {
        for (const auto& [figure, values] : ours_) {
            const double mine = median(values);
            state.counters[figure] = mine;
            const auto reference = reference_.find(figure);
            if (reference == reference_.end()) continue;
            const double theirs = median(reference->second);
            state.counters["ref " + figure] = theirs;
            if (theirs > 0) state.counters[figure + " ratio"] = mine / theirs;
            table().push_back({name, figure, mine, theirs, values.size(), reference->second.size()});
        }
    }

    // The whole benchmark: every iteration both sides in turns, then the report under `name`.
    static void run(benchmark::State& state, const std::string& name, const std::function<Figures()>& ours,
                    const std::function<Figures()>& reference) {
        SideBySide runs;
        for (auto _ : state) runs.iterate(state, ours, reference);
        runs.report(state, name);
    }

    // Prints every reported figure beside its reference: call after RunSpecifiedBenchmarks (see main()).
    static void printTable() {
        if (table().empty()) return;
        std::printf("\n%-42s %-26s %12s %12s %7s %s\n", "benchmark", "figure (medians)", "ours", "reference",
                    "ratio", "runs");
        for (const Line& l : table()) {
            char ratio[16] = "-";
            if (l.reference > 0) std::snprintf(ratio, sizeof ratio, "%.2fx", l.ours / l.reference);
            std::printf("%-42s %-26s %12.1f %12.1f %7s %zu/%zu\n", l.benchmark.c_str(), l.figure.c_str(),
                        l.ours, l.reference, ratio, l.oursRuns, l.referenceRuns);
        }
    }

    // The benchmark's main: the usual run, then the table of ours beside the reference.
    static int main(int argc, char** argv) {
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
        benchmark::RunSpecifiedBenchmarks();
        printTable();
        benchmark::Shutdown();
        return 0;
    }

  private:
    struct Line {
        std::string benchmark, figure;
        double ours, reference;
        size_t oursRuns, referenceRuns;
    };
    static std::vector<Line>& table() {
        static std::vector<Line> lines;
        return lines;
    }
    static double median(std::vector<double> values) {
        std::sort(values.begin(), values.end());
        const size_t n = values.size();
        return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    }

    int iteration_ = 0;
    std::map<std::string, std::vector<double>> ours_, reference_;
};

}  // namespace dorvane::velmora::bench
