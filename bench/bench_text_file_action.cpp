// The text-file action's passes as its worker makes them (connect, the envelopes of the pass, disconnect) in
// the CSV layout into a file on a RAM file system (/dev/shm, else the temporary folder), beside the floor of
// the same work timed in turn in the same loop: the same records formatted into one buffer by the same CSV
// formatter and written with one write to a descriptor held open. Passes of 1, 16 and 256 envelopes of ten
// records each ("ratio" is the floor's time / ours): small passes show what a pass costs beyond its records.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <list>
#include <string>
#include <vector>

#include "bench/paired_timer.h"
#include "collector/actions/action_thread_text_file.h"
#include "collector/formatters/event_formatter_csv.h"
#include "common/logging_file.h"
#include "tools/vl_agent/envelope_builder.h"

namespace {

using namespace dorvane::velmora;
using dorvane::velmora::bench::PairedTimer;

const std::string& benchFolder() {
    static const std::string folder = [] {
        const std::string base = std::filesystem::is_directory("/dev/shm")
                                     ? std::string("/dev/shm")
                                     : std::filesystem::temp_directory_path().string();
        std::string pattern = base + "/velmora-bench-textfile-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        static const std::string removed = pattern;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(removed, ignored);
        });
        return pattern;
    }();
    return folder;
}

configuration::ActionConfig csvAction(const std::string& path) {
    configuration::ActionConfig config(QString::fromStdString(benchFolder()));
    config.type = 1;
    config.name = "Text file";
    config.use_collector = true;
    auto settings = std::make_shared<configuration::ActionTextFile>();
    settings->TextFilename = QString::fromStdString(path);
    settings->TextType = 2;
    settings->FileDelimiter = ";";
    config.textFileSettings = settings;
    return config;
}

std::vector<PBData> sampleEnvelopes(size_t count) {
    vlagent::EnvelopeDescription d;
    d.eventsPerEnvelope = 10;
    vlagent::EnvelopeBuilder builder(d);
    std::vector<PBData> envelopes(count);
    for (PBData& e : envelopes) builder.next(e);
    return envelopes;
}

void BM_TextFilePass(benchmark::State& state) {
    const size_t perPass = size_t(state.range(0));
    const auto envelopes = sampleEnvelopes(perPass);
    dorvane::logging::LoggingFile log;
    const std::string path = benchFolder() + "/events-" + std::to_string(perPass) + ".csv";
    collector::ActionThreadTextFile action(log, csvAction(path), false);
    const int floorFile = ::open((path + ".floor").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    EventFormatterCSV formatter(";");
    std::string batch;
    PairedTimer timer;
    size_t records = 0;
    for (auto _ : state) {
        std::list<QueuedEnvelope> pass;
        for (const PBData& e : envelopes) pass.emplace_back(PBData(e));
        timer.ours(state, [&] {
            if (!action.connect() || action.processRun(pass) != perPass) state.SkipWithError("pass failed");
            action.disconnect();
        });
        timer.reference([&] {
            batch.clear();
            for (const PBData& e : envelopes)
                for (const PBEventLog& r : e.eventlog()) formatter.appendRecord(batch, r);
            if (::write(floorFile, batch.data(), batch.size()) != ssize_t(batch.size()))
                state.SkipWithError("floor write failed");
        });
        records += perPass * 10;
        // Keep the files small: a RAM file system holds them.
        if (records % 100000 < perPass * 10) {
            std::filesystem::resize_file(path, 0);
            if (::ftruncate(floorFile, 0) != 0) state.SkipWithError("floor truncate failed");
        }
    }
    ::close(floorFile);
    timer.report(state, double(perPass * 10), "records");
    state.SetItemsProcessed(int64_t(records));
}

BENCHMARK(BM_TextFilePass)->ArgName("envelopes")->Arg(1)->Arg(16)->Arg(256)->UseManualTime();

}  // namespace
