// The reference side of the end-to-end benchmark (bench/listener_e2e.sh): sends the event-log records that
// vl_agent would send with the same options, each rendered as the CSV text-file action renders it, as syslog
// lines ("<13>" + text + LF) over TCP to a syslog receiver, over K connections, as fast as the receiver takes
// them. Prints the wall-clock time the sending started ("start <seconds since 1970>"), then the records sent
// and the seconds it took. With --measure in place of HOST:PORT it sends nothing and prints "bytes <N>", the
// bytes of all rendered records without their line ends.
//   syslog_line_feeder HOST:PORT|--measure ENVELOPES EVENTS_PER_ENVELOPE CONNECTIONS [DELIMITER]
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "collector/formatters/event_formatter_csv.h"
#include "libs/protocol/event_log_helpers.h"
#include "tools/vl_agent/agent_session.h"
#include "tools/vl_agent/envelope_builder.h"

using namespace dorvane::velmora;

namespace {

std::string render(EventFormatterCSV& formatter, const PBEventLog& r) {
    formatter.setEvent(r);
    std::string text = formatter.formatEvent();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

bool sendAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s HOST:PORT ENVELOPES EVENTS_PER_ENVELOPE CONNECTIONS [DELIMITER]\n",
                     argv[0]);
        return 2;
    }
    std::string host;
    uint16_t port = 0;
    const bool measure = std::string(argv[1]) == "--measure";
    if (!measure && !vlagent::parseEndpoint(argv[1], host, port)) return 2;
    const long envelopes = std::atol(argv[2]);
    const int events = std::atoi(argv[3]);
    const int k = std::atoi(argv[4]);
    const std::string delimiter = argc > 5 ? argv[5] : ";";
    if (envelopes <= 0 || events <= 0 || k <= 0) return 2;

    // Rendered before the clock starts: the reference measures the receiver, not the rendering.
    std::vector<std::string> streams(static_cast<size_t>(k));
    long records = 0;
    for (int i = 0; i < k; ++i) {
        vlagent::EnvelopeDescription d;
        d.eventsPerEnvelope = events;
        if (k > 1) {
            d.seed += uint64_t(i);
            d.hostname += "-" + std::to_string(i + 1);
        }
        vlagent::EnvelopeBuilder builder(d);
        EventFormatterCSV formatter(delimiter);
        PBData envelope;
        const long count = envelopes / k + (i < envelopes % k ? 1 : 0);
        for (long n = 0; n < count; ++n) {
            builder.next(envelope);
            for (const auto& r : envelope.eventlog()) {
                streams[size_t(i)] += "<13>" + render(formatter, r) + "\n";
                ++records;
            }
        }
    }
    if (measure) {
        size_t bytes = 0;
        for (const std::string& stream : streams) bytes += stream.size();
        std::printf("bytes %zu\n", bytes - size_t(records) * 5);  // without "<13>" and LF
        return 0;
    }
    std::vector<int> sockets;
    for (int i = 0; i < k; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (host != "127.0.0.1" || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            std::fprintf(stderr, "syslog_line_feeder: cannot connect to %s\n", argv[1]);
            return 1;
        }
        sockets.push_back(fd);
    }
    // The wall-clock start, for the script that times the receiver's file.
    const double epoch =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::printf("start %.6f\n", epoch);
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    bool failed = false;
    for (int i = 0; i < k; ++i)
        threads.emplace_back([&, i] {
            if (!sendAll(sockets[size_t(i)], streams[size_t(i)])) failed = true;
            ::close(sockets[size_t(i)]);
        });
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("syslog_line_feeder: sent %ld records over %d connections in %.3f s\n", records, k, seconds);
    return failed ? 1 : 0;
}
