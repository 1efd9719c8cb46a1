// The collector side of the end-to-end benchmark (bench/listener_e2e.sh): frames every envelope vl_agent
// would send with the same options before the clock starts, then sends them over K connections as fast as the
// collector takes them, checking every acknowledgement, so the figure measures the collector and not the
// building of envelopes. Prints the wall-clock time the sending started ("start <seconds since 1970>"), then
// the records sent and acknowledged and the seconds it took; exits 1 on any error.
//   envelope_feeder HOST:PORT ENVELOPES EVENTS_PER_ENVELOPE CONNECTIONS ACTION_ID
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tools/vl_agent/ack_checker.h"
#include "tools/vl_agent/agent_session.h"
#include "tools/vl_agent/envelope_builder.h"
#include "tools/vl_agent/frame_writer.h"

using namespace dorvane::velmora;

namespace {

// Sends `stream` on the non-blocking socket `fd` while reading the acknowledgements; "" once every byte is
// acknowledged, else the error.
std::string feed(int fd, const std::vector<uint8_t>& stream) {
    vlagent::AckChecker checker;
    size_t sent = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    while (sent < stream.size() || checker.acknowledgedBytes() < int64_t(sent)) {
        pollfd p{fd, short(POLLIN | (sent < stream.size() ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 100) < 0 && errno != EINTR) return std::string("poll: ") + std::strerror(errno);
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[16384];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n == 0) return "the collector closed the connection";
            if (n > 0) {
                lastProgress = std::chrono::steady_clock::now();
                if (!checker.feed(buffer, size_t(n))) return checker.error();
                if (checker.shutdownSeen()) return "the collector is shutting down";
            } else if (errno != EAGAIN && errno != EINTR) {
                return std::string("receive: ") + std::strerror(errno);
            }
        }
        if ((p.revents & POLLOUT) && sent < stream.size()) {
            const ssize_t n = ::send(fd, stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += size_t(n);
                lastProgress = std::chrono::steady_clock::now();
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                return std::string("send: ") + std::strerror(errno);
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
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s HOST:PORT ENVELOPES EVENTS_PER_ENVELOPE CONNECTIONS ACTION_ID\n",
                     argv[0]);
        return 2;
    }
    std::string host;
    uint16_t port = 0;
    if (!vlagent::parseEndpoint(argv[1], host, port) || host != "127.0.0.1") return 2;
    const long envelopes = std::atol(argv[2]);
    const int events = std::atoi(argv[3]);
    const int k = std::atoi(argv[4]);
    if (envelopes <= 0 || events <= 0 || k <= 0) return 2;

    // Each connection sends what vl_agent's connection i would: its own seed and host name when K > 1.
    std::vector<std::vector<uint8_t>> streams(static_cast<size_t>(k));
    long records = 0;
    std::vector<uint8_t> frame;
    for (int i = 0; i < k; ++i) {
        vlagent::EnvelopeDescription d;
        d.eventsPerEnvelope = events;
        d.actions = {argv[5]};
        if (k > 1) {
            d.seed += uint64_t(i);
            d.hostname += "-" + std::to_string(i + 1);
        }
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
    std::vector<int> sockets;
    for (int i = 0; i < k; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            std::fprintf(stderr, "envelope_feeder: cannot connect to %s\n", argv[1]);
            return 1;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        sockets.push_back(fd);
    }
    const double epoch =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::printf("start %.6f\n", epoch);
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> errors(static_cast<size_t>(k));
    std::vector<std::thread> threads;
    for (int i = 0; i < k; ++i)
        threads.emplace_back([&, i] { errors[size_t(i)] = feed(sockets[size_t(i)], streams[size_t(i)]); });
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (int fd : sockets) ::close(fd);
    for (int i = 0; i < k; ++i)
        if (!errors[size_t(i)].empty()) {
            std::fprintf(stderr, "envelope_feeder: connection %d: %s\n", i + 1, errors[size_t(i)].c_str());
            return 1;
        }
    std::printf("envelope_feeder: sent and acknowledged %ld records over %d connections in %.3f s\n", records,
                k, seconds);
    return 0;
}
