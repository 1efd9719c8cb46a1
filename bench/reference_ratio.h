#pragma once
// The console output of a benchmark whose rows come in groups: one or more rows of ours ("Ours...") followed
// by the reference row measured on the same data ("OpenSSL/..."). After the usual table it prints, per row
// of ours, its MB/s, the reference's MB/s and the ratio (ours / reference), taken from the median when
// --benchmark_repetitions is given. A row of ours without a reference after it is listed without a ratio.
// Use it as the program's main: `int main(int argc, char** argv) { return runWithRatios(argc, argv); }`.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

namespace velmora_bench {

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& reports) override {
        ConsoleReporter::ReportRuns(reports);
        for (const Run& run : reports) {
            // One figure per row: the single run, or the median of the repetitions.
            if (run.run_type == Run::RT_Aggregate ? run.aggregate_name != "median" : run.repetitions > 1)
                continue;
            const auto rate = run.counters.find("bytes_per_second");
            const double mbps =
                run.error_occurred || rate == run.counters.end() ? 0 : rate->second.value / 1e6;
            std::string name = run.run_name.str();
            if (name.rfind("OpenSSL/", 0) == 0) {
                for (auto& row : pending_) rows_.push_back({row.name, row.mbps, name, mbps});
                pending_.clear();
            } else {
                // Rows of ours share a reference only when they measure the same case (the name after the
                // first '/'); a case of ours without a reference of its own is listed without a ratio.
                if (!pending_.empty() && caseOf(pending_.back().name) != caseOf(name)) {
                    for (auto& row : pending_) rows_.push_back(row);
                    pending_.clear();
                }
                pending_.push_back({name, mbps, "", 0});
            }
        }
    }

    void Finalize() override {
        for (auto& row : pending_) rows_.push_back(row);
        pending_.clear();
        std::printf("\n%-40s %12s %12s %8s  reference\n", "ours", "ours MB/s", "ref MB/s", "ratio");
        for (const auto& row : rows_) {
            if (row.reference.empty() || row.referenceMbps <= 0 || row.mbps <= 0) {
                std::printf("%-40s %12.1f %12s %8s  %s\n", row.name.c_str(), row.mbps, "-", "-",
                            row.reference.empty() ? "(none)" : row.reference.c_str());
            } else {
                std::printf("%-40s %12.1f %12.1f %7.2fx  %s\n", row.name.c_str(), row.mbps, row.referenceMbps,
                            row.mbps / row.referenceMbps, row.reference.c_str());
            }
        }
        ConsoleReporter::Finalize();
    }

  private:
    static std::string caseOf(const std::string& name) {
        const size_t slash = name.find('/');
        return slash == std::string::npos ? name : name.substr(slash + 1);
    }
    struct Row {
        std::string name;
        double mbps;
        std::string reference;
        double referenceMbps;
    };
    std::vector<Row> pending_, rows_;
};

inline int runWithRatios(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace velmora_bench
