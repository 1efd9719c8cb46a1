// The collector side of the end-to-end benchmark (bench/listener_e2e.sh): frames every envelope vl_agent
// would send with the same options before the clock starts, then sends them over K connections as fast as the
// collector takes them, checking every acknowledgement, so the figure measures the collector and not the
// building of envelopes. With --tls each connection is TLS on vl_agent's own client and presents vl_agent's
// authentication line (its host name, the credentials derived from its seed and index) before the clock
// starts. Prints the wall-clock time the sending started ("start <seconds since 1970>"), then the records
// sent and acknowledged and the seconds it took, and "cpu <seconds>", its own CPU time over that span; exits
// 1 on any error.
//   envelope_feeder [--tls CERT] HOST:PORT ENVELOPES EVENTS_PER_ENVELOPE CONNECTIONS ACTION_ID
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/feeder_connection.h"
#include "tools/vl_agent/ack_checker.h"
#include "tools/vl_agent/agent_credentials.h"
#include "tools/vl_agent/agent_session.h"
#include "tools/vl_agent/envelope_builder.h"
#include "tools/vl_agent/frame_writer.h"

using namespace dorvane::velmora;

namespace {

// Sends `stream` on `connection` while reading the acknowledgements; "" once every byte is acknowledged, else
// the error. A TLS step may wait for the other direction of the socket, so each side polls for what its last
// step asked.
std::string feed(bench::FeederConnection& connection, const std::vector<uint8_t>& stream) {
    vlagent::AckChecker checker;
    vlagent::ByteStream& io = connection.stream();
    size_t sent = 0;
    short readWants = POLLIN, writeWants = POLLOUT;
    bool readAgain = false;  // a TLS session may hold decrypted bytes the socket no longer shows
    auto lastProgress = std::chrono::steady_clock::now();
    while (sent < stream.size() || checker.acknowledgedBytes() < int64_t(sent)) {
        const bool sending = sent < stream.size();
        pollfd p{connection.fd, short(readWants | (sending ? writeWants : 0)), 0};
        if (::poll(&p, 1, readAgain ? 0 : 100) < 0 && errno != EINTR)
            return std::string("poll: ") + std::strerror(errno);
        if (readAgain || (p.revents & (readWants | POLLHUP | POLLERR))) {
            char buffer[16384];
            const vlagent::IoStep step = io.read(buffer, sizeof buffer);
            readAgain = step.status == vlagent::IoStep::kDone;
            if (step.status == vlagent::IoStep::kClosed) return "the collector closed the connection";
            if (step.status == vlagent::IoStep::kFailed) return io.error();
            if (step.status == vlagent::IoStep::kBlocked) readWants = step.wantEvents;
            if (step.status == vlagent::IoStep::kDone) {
                readWants = POLLIN;
                lastProgress = std::chrono::steady_clock::now();
                if (!checker.feed(buffer, step.bytes)) return checker.error();
                if (checker.shutdownSeen()) return "the collector is shutting down";
            }
        }
        if (sending && (p.revents & (writeWants | POLLHUP | POLLERR))) {
            const vlagent::IoStep step = io.write(stream.data() + sent, stream.size() - sent);
            if (step.status == vlagent::IoStep::kFailed || step.status == vlagent::IoStep::kClosed)
                return io.error();
            writeWants = step.status == vlagent::IoStep::kBlocked ? step.wantEvents : short(POLLOUT);
            if (step.status == vlagent::IoStep::kDone && step.bytes > 0) {
                sent += step.bytes;
                lastProgress = std::chrono::steady_clock::now();
            }
        }
        if (std::chrono::steady_clock::now() - lastProgress > std::chrono::seconds(300))
            return "no progress for 300 s";
    }
    if (!checker.checkAgainstSent(int64_t(sent))) return checker.error();
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::shared_ptr<const vlagent::TlsClientContext> tls;
    std::string error;
    if (!bench::takeTlsOption(args, tls, error)) {
        std::fprintf(stderr, "envelope_feeder: %s\n", error.c_str());
        return 2;
    }
    if (args.size() < 5) {
        std::fprintf(stderr,
                     "usage: %s [--tls CERT] HOST:PORT ENVELOPES EVENTS_PER_ENVELOPE CONNECTIONS ACTION_ID\n",
                     argv[0]);
        return 2;
    }
    std::string host;
    uint16_t port = 0;
    if (!vlagent::parseEndpoint(args[0], host, port) || host != "127.0.0.1") return 2;
    const long envelopes = std::atol(args[1].c_str());
    const int events = std::atoi(args[2].c_str());
    const int k = std::atoi(args[3].c_str());
    if (envelopes <= 0 || events <= 0 || k <= 0) return 2;

    // Each connection sends what vl_agent's connection i would: its own seed and host name when K > 1, and
    // over TLS the authentication line vl_agent derives for it.
    std::vector<std::vector<uint8_t>> streams(static_cast<size_t>(k));
    std::vector<std::string> authLines(static_cast<size_t>(k));
    long records = 0;
    std::vector<uint8_t> frame;
    for (int i = 0; i < k; ++i) {
        vlagent::EnvelopeDescription d;
        d.eventsPerEnvelope = events;
        d.actions = {args[4]};
        const uint64_t baseSeed = d.seed;
        if (k > 1) {
            d.seed += uint64_t(i);
            d.hostname += "-" + std::to_string(i + 1);
        }
        if (tls)
            authLines[size_t(i)] =
                vlagent::authenticationLine(d.hostname, vlagent::deriveCredentials(baseSeed, i));
        vlagent::EnvelopeBuilder builder(d);
        PBData envelope;
        const long count = envelopes / k + (i < envelopes % k ? 1 : 0);
        for (long n = 0; n < count; ++n) {
            builder.next(envelope);
            if (!vlagent::frameEnvelope(envelope, false, frame)) {
                std::fprintf(stderr, "envelope_feeder: envelope %ld cannot be framed\n", n);
                return 1;
            }
            streams[size_t(i)].insert(streams[size_t(i)].end(), frame.begin(), frame.end());
            records += envelope.eventlog_size();
        }
    }
    std::vector<bench::FeederConnection> connections(static_cast<size_t>(k));
    for (int i = 0; i < k; ++i)
        if (!bench::openConnection(port, tls.get(), authLines[size_t(i)], connections[size_t(i)], error)) {
            std::fprintf(stderr, "envelope_feeder: connection %d to %s: %s\n", i + 1, args[0].c_str(),
                         error.c_str());
            return 1;
        }
    const double epoch =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::printf("start %.6f\n", epoch);
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    const double cpu0 = bench::processCpuSeconds();
    std::vector<std::string> errors(static_cast<size_t>(k));
    std::vector<std::thread> threads;
    for (int i = 0; i < k; ++i)
        threads.emplace_back(
            [&, i] { errors[size_t(i)] = feed(connections[size_t(i)], streams[size_t(i)]); });
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = bench::processCpuSeconds() - cpu0;
    for (int i = 0; i < k; ++i)
        if (!errors[size_t(i)].empty()) {
            std::fprintf(stderr, "envelope_feeder: connection %d: %s\n", i + 1, errors[size_t(i)].c_str());
            return 1;
        }
    for (auto& c : connections) bench::closeConnection(c, 2000);
    std::printf("envelope_feeder: sent and acknowledged %ld records over %d connections in %.3f s\n", records,
                k, seconds);
    std::printf("cpu %.3f\n", cpu);
    return 0;
}
