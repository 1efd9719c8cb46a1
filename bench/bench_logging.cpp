// Debug-log calls per second from 1 and 8 threads with the writer thread running, beside two references
// that write the same lines from the caller under a mutex: flushed line by line (what every caller would pay
// without the queue and the writer, and what the log's own lines may do), and through a 64 KiB stdio buffer
// written out when full (the cheapest way a caller can put lines into a file). The buffered writer is timed
// in the same loop as ours, 64 calls each in turn ("ratio": its time / ours, per thread); and the cost of a
// call that the threshold drops. Same lines, same machine, same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "bench/paired_timer.h"
#include "common/logging_file.h"
#include "platform/win32/clock.h"

namespace {

const std::filesystem::path& benchHome() {
    static const std::filesystem::path home = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "velmora-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        // Registered before the log exists, so it runs after the log's own exit-time close.
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(benchHome(), ignored);
        });
        ::setenv("VELMORA_HOME", pattern.c_str(), 1);
        return std::filesystem::path(pattern);
    }();
    return home;
}

dorvane::logging::LoggingFile& debugLog() {
    benchHome();
    static dorvane::logging::LoggingFile log;
    static const bool opened = [] {
        dorvane::logging::loggingMode = {true, false};  // service mode: files only
        return log.openDebugLog(QString());
    }();
    if (!opened) std::abort();
    return log;
}

const char* const kFunction = "dorvane::velmora::collector::ActionThread::processItems";

void BM_LogCall(benchmark::State& state) {
    auto& log = debugLog();
    log.setThreshold(5);
    int32_t i = 0;
    for (auto _ : state)
        log.logTwoNumbers(3, kFunction, "Processed item of action", state.thread_index(), ++i);
    state.SetItemsProcessed(state.iterations());
}

void BM_LogCallFiltered(benchmark::State& state) {
    auto& log = debugLog();
    log.setThreshold(3);
    int32_t i = 0;
    for (auto _ : state)
        log.logTwoNumbers(5, kFunction, "Processed item of action", state.thread_index(), ++i);
    state.SetItemsProcessed(state.iterations());
    log.setThreshold(5);
}

// The line of the references, formatted as the log formats it.
int formatLine(char* line, size_t size, int thread, int32_t number) {
    std::tm fields{};
    win32::localTime(win32::time64(), fields);
    return std::snprintf(line, size, "[%d.%.2d.%.2d %.2d:%.2d:%.2d][%s] %s: %d:%d\n", fields.tm_year + 1900,
                         fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec,
                         kFunction, "Processed item of action", thread, number);
}

// Reference: the same line, formatted the same way, written and flushed by the caller under one lock.
void BM_DirectWriteReference(benchmark::State& state) {
    static std::mutex lock;
    static FILE* file = std::fopen((benchHome() / "direct.log").c_str(), "ab");
    int32_t i = 0;
    for (auto _ : state) {
        char line[256];
        const int n = formatLine(line, sizeof line, state.thread_index(), ++i);
        std::lock_guard<std::mutex> guard(lock);
        std::fwrite(line, 1, static_cast<size_t>(n), file);
        std::fflush(file);
    }
    state.SetItemsProcessed(state.iterations());
}

// Ours beside the buffered writer, timed in turn in the same loop of every thread.
void BM_LogCallBesideBufferedWriter(benchmark::State& state) {
    constexpr int kCallsPerTiming = 64;
    static std::mutex lock;
    static FILE* file = [] {
        FILE* f = std::fopen((benchHome() / "buffered.log").c_str(), "ab");
        if (f == nullptr || std::setvbuf(f, nullptr, _IOFBF, size_t(64) << 10) != 0) std::abort();
        return f;
    }();
    auto& log = debugLog();
    log.setThreshold(5);
    dorvane::velmora::bench::PairedTimer timer;
    int32_t i = 0, j = 0;
    for (auto _ : state) {
        timer.ours(state, [&] {
            for (int k = 0; k < kCallsPerTiming; ++k)
                log.logTwoNumbers(3, kFunction, "Processed item of action", state.thread_index(), ++i);
        });
        timer.reference([&] {
            for (int k = 0; k < kCallsPerTiming; ++k) {
                char line[256];
                const int n = formatLine(line, sizeof line, state.thread_index(), ++j);
                std::lock_guard<std::mutex> guard(lock);
                std::fwrite(line, 1, static_cast<size_t>(n), file);
            }
        });
    }
    timer.report(state, kCallsPerTiming, "calls");
    // Rates add up over the threads; the ratio is each thread's, averaged.
    state.counters["ratio"] = benchmark::Counter(state.counters["ratio"].value, benchmark::Counter::kAvgThreads);
    state.SetItemsProcessed(state.iterations() * kCallsPerTiming);
}

BENCHMARK(BM_LogCall)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_LogCallBesideBufferedWriter)->Threads(1)->Threads(8)->UseManualTime();
BENCHMARK(BM_DirectWriteReference)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_LogCallFiltered)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
