// Debug-log calls per second from 1 and 8 threads with the writer thread running, beside a reference that
// writes each line straight to a file under a mutex (what every caller would pay without the queue and the
// writer), and the cost of a call that the threshold drops. Same lines, same machine, same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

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

// Reference: the same line, formatted the same way, written and flushed by the caller under one lock.
void BM_DirectWriteReference(benchmark::State& state) {
    static std::mutex lock;
    static FILE* file = std::fopen((benchHome() / "direct.log").c_str(), "ab");
    int32_t i = 0;
    for (auto _ : state) {
        std::tm fields{};
        win32::localTime(win32::time64(), fields);
        char line[256];
        const int n = std::snprintf(line, sizeof line, "[%d.%.2d.%.2d %.2d:%.2d:%.2d][%s] %s: %d:%d\n",
                                    fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday, fields.tm_hour,
                                    fields.tm_min, fields.tm_sec, kFunction, "Processed item of action",
                                    state.thread_index(), ++i);
        std::lock_guard<std::mutex> guard(lock);
        std::fwrite(line, 1, static_cast<size_t>(n), file);
        std::fflush(file);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_LogCall)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_DirectWriteReference)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_LogCallFiltered)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
