// The TLS listener admitting agents it has never seen while it keeps 50,000 shared secrets: every admission
// changes the secrets cache. Ours/NewUuidAdmission hands the change to the cache's store (its own thread
// appends it); Reference/WholeFileSaveOnListenerThread adds what the listener did before, the whole cache
// written and synced on the listener thread at each change. Each iteration models one pass of the listener
// thread: a new agent is admitted, then a known agent that arrived with it is authenticated; known_worst_ms
// is the longest such known agent waited. admissions_per_s counts new agents per second.
// Floor/NewUuidAdmission times ours and the floor of the same work in turn in one loop: the two agents' lines
// split at their colons, a plain std::unordered_map of the kept secrets that takes the new one and finds the
// known one, and the new line appended to a file with one write (no sync; ours syncs on its store's thread).
// "ratio" is the floor's time / ours.
//
// VELMORA_HOME is a temporary folder of this run (the cache and the installation key live below it).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "bench/paired_timer.h"
#include "collector/ingest/queue_buffer.h"
#include "collector/listeners/agent_secrets_file.h"
#include "collector/listeners/agent_secrets_store.h"
#include "collector/listeners/listener_ssl.h"
#include "common/global_constants.h"
#include "common/logging_file.h"
#include "common/string_helpers.h"
#include "components/api/exports.h"

namespace {

using namespace dorvane;
using namespace dorvane::velmora;
using collector::ListenerSsl;
using collector::SharedSecrets;

constexpr int kKept = 50000;

// The run's own installation folder, set before anything reads it.
const std::string& benchHome() {
    static const std::string home = [] {
        char pattern[] = "/tmp/bench_secrets_XXXXXX";
        const char* made = ::mkdtemp(pattern);
        const std::string folder = made ? made : "/tmp/bench_secrets";
        ::setenv("VELMORA_HOME", folder.c_str(), 1);
        std::filesystem::create_directories(folder + "/secure");
        std::filesystem::create_directories(folder + "/logs");
        return folder;
    }();
    return home;
}

std::string uuidOf(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "%08x-aaaa-4bbb-8ccc-%012d", n, n);
    return text;
}
std::string secretOf(int n) { return std::string(56, 's') + std::to_string(10000000 + n).substr(0, 8); }
std::string lineOf(int n) { return "host-" + std::to_string(n) + ":" + uuidOf(n) + ":" + secretOf(n); }

// A listener holding kKept secrets (loaded from its cache file) and a copy of them.
struct Setup {
    logging::LoggingFile log;
    std::unique_ptr<collector::QueueBuffer> queue;
    std::unique_ptr<ListenerSsl> listener;
    SharedSecrets copy;
    std::string path;

    Setup() {
        benchHome();
        ::_QuillnetSSL_CertMgr_StaticInit(nullptr);
        ::_QuillnetSSL_IPDaemonS_StaticInit(nullptr);
        path = expandEnvironmentA(qstringToLocal8Bit(secretsCacheFile));
        std::filesystem::remove(path);
        std::filesystem::remove(path + ".previous");
        for (int i = 0; i < kKept; ++i) copy[uuidOf(i)] = secretOf(i);
        {
            std::mutex lock;
            collector::SecretsStore store(path, copy, lock, true);
            int error = 0;
            store.flush(error);
        }
        queue = std::make_unique<collector::QueueBuffer>(log);
        configuration::NetworkSettings network;
        configuration::SecuritySettings security;
        security.securityLevel = 0;  // no group test: every agent is admitted on its secret
        listener = std::make_unique<ListenerSsl>(log, *queue, network, security);
    }
    ~Setup() {
        listener.reset();
        queue.reset();
        ::_QuillnetSSL_IPDaemonS_StaticDestroy();
        ::_QuillnetSSL_CertMgr_StaticDestroy();
    }
};

void admissions(benchmark::State& state, bool wholeFileSave) {
    Setup setup;
    int next = kKept;
    double worst = 0;
    int64_t admitted = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int n = next++;
        if (!setup.listener->authenticationOK(lineOf(n), "10.0.0.1:1")) state.SkipWithError("refused");
        if (wholeFileSave) {
            setup.copy[uuidOf(n)] = secretOf(n);
            int error = 0;
            collector::saveSecretsFile(setup.path + ".whole", setup.copy, error);
        }
        const int known = n % kKept;
        if (!setup.listener->authenticationOK(lineOf(known), "10.0.0.2:" + std::to_string(n)))
            state.SkipWithError("known agent refused");
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        worst = std::max(worst, ms);
        ++admitted;
    }
    state.counters["admissions_per_s"] = benchmark::Counter(double(admitted), benchmark::Counter::kIsRate);
    state.counters["known_worst_ms"] = worst;
    state.counters["kept"] = double(kKept);
    // Written by the store before the listener goes: the wait is not the listener's.
    setup.listener->statusSecretsSaveToFile();
}

void BM_Ours_NewUuidAdmission(benchmark::State& state) { admissions(state, false); }
void BM_Reference_WholeFileSaveOnListenerThread(benchmark::State& state) { admissions(state, true); }

// The floor of one admission pass: both lines split at their colons, the new secret kept, the known one found
// and compared, the new line appended to a file.
struct AdmissionFloor {
    std::unordered_map<std::string, std::string> secrets;
    int file = -1;
    AdmissionFloor() {
        for (int i = 0; i < kKept; ++i) secrets[uuidOf(i)] = secretOf(i);
        file = ::open((benchHome() + "/floor.append").c_str(),
                      O_WRONLY | O_CREAT | O_APPEND | O_TRUNC | O_CLOEXEC, 0600);
    }
    ~AdmissionFloor() { ::close(file); }
    bool admit(const std::string& line, bool known) {
        const size_t first = line.find(':'), second = line.find(':', first + 1);
        if (second == std::string::npos) return false;
        std::string uuid = line.substr(first + 1, second - first - 1), secret = line.substr(second + 1);
        if (known) {
            const auto found = secrets.find(uuid);
            return found != secrets.end() && found->second == secret;
        }
        const std::string record = line + "\n";
        secrets.emplace(std::move(uuid), std::move(secret));
        return ::write(file, record.data(), record.size()) == ssize_t(record.size());
    }
};

void BM_Floor_NewUuidAdmission(benchmark::State& state) {
    Setup setup;
    AdmissionFloor floor;
    dorvane::velmora::bench::PairedTimer timer;
    // Agents beyond those of the other rows, so each side admits a new one every time.
    int next = kKept * 3;
    for (auto _ : state) {
        const int n = next++, known = n % kKept;
        const std::string fresh = lineOf(n), knownLine = lineOf(known);
        const std::string peer = "10.0.0.2:" + std::to_string(n);
        timer.ours(state, [&] {
            if (!setup.listener->authenticationOK(fresh, "10.0.0.1:1") ||
                !setup.listener->authenticationOK(knownLine, peer))
                state.SkipWithError("refused");
        });
        timer.reference([&] {
            if (!floor.admit(fresh, false) || !floor.admit(knownLine, true))
                state.SkipWithError("floor refused");
        });
    }
    timer.report(state, 1, "admissions");
    setup.listener->statusSecretsSaveToFile();
}

BENCHMARK(BM_Ours_NewUuidAdmission)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Reference_WholeFileSaveOnListenerThread)
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Floor_NewUuidAdmission)->Iterations(5000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
