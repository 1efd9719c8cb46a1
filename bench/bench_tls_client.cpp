// TLS client benchmark: the TLS client channel (TlsClient on the Schannel layer, driven by its own wait
// passes) against openssl s_server on loopback, beside references measured in the same run against the same
// server, certificate, TLS 1.2 and cipher suite: `openssl s_time -new` for full handshakes per second, and
// Python's ssl client sending the same bytes for MB/s. Each of the three iterations of a benchmark runs our
// side and its reference once each, in turns, and the counters give the medians of each and the ratio
// (bench/side_by_side.h). Our client takes the server certificate by its bytes
// (as s_time and the Python client do not check it either), so no chain is built.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/side_by_side.h"
#include "components/runtime/module.h"
#include "components/security/tls_client.h"
#include "tests/support/child_process.h"
#include "tests/support/free_port.h"

namespace {

namespace dc = dorvane::components;
using dorvane::velmora::bench::Figures;
using dorvane::velmora::bench::SideBySide;

constexpr int kHandshakes = 200;
constexpr int64_t kVolume = 64ll << 20;
constexpr int32_t kChunk = 64 << 10;
constexpr const char* kCipher = "ECDHE-RSA-AES256-GCM-SHA384";

std::string run(const std::string& command) { return velmora_test::commandOutput(command + " 2>&1"); }

// A private home with a 2048-bit RSA certificate, and the module started.
struct Material {
    std::string dir, cert, key;
    std::vector<unsigned char> der;
    Material() {
        char pattern[] = "/tmp/bench_tls_client_XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
        dir = pattern;
        cert = dir + "/server.pem";
        key = dir + "/server.key";
        setenv("VELMORA_HOME", dir.c_str(), 1);
        if (std::system(
                ("openssl req -x509 -new -nodes -days 2 -subj /CN=bench.test -newkey rsa:2048 -keyout " +
                 key + " -out " + cert + " 2>/dev/null && openssl x509 -in " + cert + " -outform DER -out " +
                 dir + "/server.der")
                    .c_str()) != 0)
            throw std::runtime_error("openssl");
        std::ifstream in(dir + "/server.der", std::ios::binary);
        der.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        dc::staticInit(dc::module(dc::ComponentKind::HTMLMailerS), nullptr);
    }
    ~Material() {
        dc::staticDestroy(dc::module(dc::ComponentKind::HTMLMailerS));
        std::system(("rm -rf " + dir).c_str());
    }
};

Material& material() {
    static Material m;
    return m;
}

// openssl s_server for many connections one after the other (its standard input a pipe held open, so it
// never reads an end of input); what it receives goes nowhere.
struct Server {
    pid_t pid = -1;
    int port = -1;
    int input = -1;
    Server() {
        Material& m = material();
        for (int attempt = 0; attempt < 5 && port < 0; ++attempt) {
            const int candidate = velmora_test::freeTcpPortOutsideEphemeralRange();
            const std::string out = m.dir + "/server.out";
            std::vector<std::string> args = {"/usr/bin/openssl",
                                             "s_server",
                                             "-accept",
                                             "127.0.0.1:" + std::to_string(candidate),
                                             "-cert",
                                             m.cert,
                                             "-key",
                                             m.key,
                                             "-tls1_2",
                                             "-cipher",
                                             kCipher,
                                             "-quiet"};
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            int fds[2];
            if (pipe(fds) != 0) break;
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
            posix_spawn_file_actions_addclose(&actions, fds[1]);
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
            posix_spawn_file_actions_destroy(&actions);
            close(fds[0]);
            input = fds[1];
            // -quiet prints nothing once it listens: wait until a connect succeeds.
            if (pid > 0 &&
                velmora_test::waitFor(
                    [&] {
                        return run("python3 -c \"import socket; socket.create_connection(('127.0.0.1', " +
                                   std::to_string(candidate) + "), 1).close()\"")
                            .empty();
                    },
                    10))
                port = candidate;
            else
                stop();
        }
        if (port < 0) throw std::runtime_error("openssl s_server did not start");
    }
    void stop() {
        if (input >= 0) close(input);
        input = -1;
        if (pid > 0) {
            kill(pid, SIGTERM);
            velmora_test::waitExit(pid, 10);
        }
        pid = -1;
    }
    ~Server() { stop(); }
};

class BenchClient : public dc::TlsClient {
  public:
    BenchClient() {
        setModule(&dc::module(dc::ComponentKind::HTMLMailerS));
        initialise();
        setTimeout(30);
        const auto& der = material().der;
        setAcceptedServerCertificate(der.data(), int32_t(der.size()));
    }
    int32_t result = -1;
    bool open(int port) {
        setRemoteHost("127.0.0.1");
        setRemotePort(port);
        setSslMode(true);
        result = -1;
        if (connect(true) != 0) return false;
        while (result < 0) doEvents();
        return result == 0;
    }

  protected:
    int32_t onConnected(int32_t code) noexcept override { return result = code, 0; }
    int32_t onDisconnected(int32_t) noexcept override { return 0; }
    int32_t onDataIn(const char*, int32_t, bool) noexcept override { return 0; }
    int32_t onError(int32_t, const char*) noexcept override { return 0; }
    int32_t onReadyToSend() noexcept override { return 0; }
    int32_t onStatus(const char*, int32_t) noexcept override { return 0; }
};

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// kHandshakes full handshakes of our client, each closed at once.
Figures ourHandshakes(benchmark::State& state, int port) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kHandshakes; ++i) {
        BenchClient c;
        if (!c.open(port)) {
            state.SkipWithError("handshake failed");
            return {};
        }
        c.connect(false);
    }
    return {{"handshakes_per_s", kHandshakes / seconds(start)}};
}

// openssl s_time -new for two seconds.
Figures stimeHandshakes(benchmark::State& state, int port) {
    const std::string out =
        run("openssl s_time -connect 127.0.0.1:" + std::to_string(port) + " -new -time 2 -cipher " + kCipher);
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(R"((\d+) connections in (\d+) real seconds)"))) {
        state.SkipWithError(("s_time: " + out).c_str());
        return {};
    }
    return {{"handshakes_per_s", std::stod(m[1]) / std::stod(m[2])}};
}

void BM_TlsClientHandshakes(benchmark::State& state) {
    Server server;
    SideBySide::run(
        state, "TLS client handshakes (reference: s_time)", [&] { return ourHandshakes(state, server.port); },
        [&] { return stimeHandshakes(state, server.port); });
}

// kVolume bytes through one connection of our client (the handshake before the clock).
Figures ourSend(benchmark::State& state, int port) {
    const std::string chunk(kChunk, 'x');
    BenchClient c;
    if (!c.open(port)) {
        state.SkipWithError("handshake failed");
        return {};
    }
    const auto start = std::chrono::steady_clock::now();
    int64_t sent = 0;
    while (sent < kVolume) {
        const int32_t rc = c.send(chunk.data(), kChunk);
        if (rc != 0 && rc != 10035) {
            state.SkipWithError("send failed");
            return {};
        }
        sent += c.lastSent();
        while (c.queuedBytes() > kChunk) c.doEvents();
    }
    while (c.queuedBytes() > 0) c.doEvents();
    const double s = seconds(start);
    c.connect(false);
    return {{"MB_per_s", double(kVolume) / s / 1e6}};
}

// The same bytes from Python's ssl client (the handshake before its clock).
Figures pythonSend(benchmark::State& state, int port) {
    const std::string out =
        run("python3 -c \"import socket, ssl, time\n"
            "c = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT); c.check_hostname = False; c.verify_mode = "
            "ssl.CERT_NONE\n"
            "c.minimum_version = c.maximum_version = ssl.TLSVersion.TLSv1_2; c.set_ciphers('" +
            std::string(kCipher) +
            "')\n"
            "s = c.wrap_socket(socket.create_connection(('127.0.0.1', " +
            std::to_string(port) +
            ")))\n"
            "chunk = b'x' * " +
            std::to_string(kChunk) +
            "; n = 0; t = time.perf_counter()\n"
            "while n < " +
            std::to_string(kVolume) +
            ":\n    s.sendall(chunk); n += len(chunk)\n"
            "print(time.perf_counter() - t); s.close()\"");
    const double s = std::atof(out.c_str());
    if (s <= 0) {
        state.SkipWithError(("python: " + out).c_str());
        return {};
    }
    return {{"MB_per_s", double(kVolume) / s / 1e6}};
}

void BM_TlsClientSend(benchmark::State& state) {
    Server server;
    SideBySide::run(
        state, "TLS client send (reference: Python ssl)", [&] { return ourSend(state, server.port); },
        [&] { return pythonSend(state, server.port); });
}

BENCHMARK(BM_TlsClientHandshakes)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TlsClientSend)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return SideBySide::main(argc, argv); }
