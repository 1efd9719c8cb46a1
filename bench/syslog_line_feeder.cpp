// The reference side of the end-to-end benchmark (bench/listener_e2e.sh): sends the event-log records that
// vl_agent would send with the same options, each rendered as the CSV text-file action renders it, as syslog
// lines ("<13>" + text + LF) over TCP to a syslog receiver, over K connections, as fast as the receiver takes
// them. With --tls the connections are TLS on vl_agent's own client (the handshake before the clock starts).
// Prints the wall-clock time the sending started ("start <seconds since 1970>"), then the records sent, the
// seconds it took and "cpu <seconds>", its own CPU time over the sending. With --measure in place of
// HOST:PORT it sends nothing and prints "bytes <N>", the bytes of all rendered records without their line
// ends.
//   syslog_line_feeder [--tls CERT] HOST:PORT|--measure ENVELOPES EVENTS_PER_ENVELOPE CONNECTIONS [DELIMITER]
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/feeder_connection.h"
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

// Writes all of `data`; "" or the error.
std::string sendAll(bench::FeederConnection& connection, const std::string& data) {
    vlagent::ByteStream& io = connection.stream();
    size_t done = 0;
    while (done < data.size()) {
        const vlagent::IoStep step =
            io.write(reinterpret_cast<const uint8_t*>(data.data()) + done, data.size() - done);
        if (step.status == vlagent::IoStep::kDone) {
            done += step.bytes;
        } else if (step.status != vlagent::IoStep::kBlocked) {
            return io.error();
        } else if (!bench::waitReady(connection.fd, step.wantEvents, 300000)) {
            return "no progress for 300 s";
        }
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::shared_ptr<const vlagent::TlsClientContext> tls;
    std::string error;
    if (!bench::takeTlsOption(args, tls, error)) {
        std::fprintf(stderr, "syslog_line_feeder: %s\n", error.c_str());
        return 2;
    }
    if (args.size() < 4) {
        std::fprintf(stderr,
                     "usage: %s [--tls CERT] HOST:PORT|--measure ENVELOPES EVENTS_PER_ENVELOPE CONNECTIONS "
                     "[DELIMITER]\n",
                     argv[0]);
        return 2;
    }
    std::string host;
    uint16_t port = 0;
    const bool measure = args[0] == "--measure";
    if (!measure && (!vlagent::parseEndpoint(args[0], host, port) || host != "127.0.0.1")) return 2;
    const long envelopes = std::atol(args[1].c_str());
    const int events = std::atoi(args[2].c_str());
    const int k = std::atoi(args[3].c_str());
    const std::string delimiter = args.size() > 4 ? args[4] : ";";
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
    std::vector<bench::FeederConnection> connections(static_cast<size_t>(k));
    for (int i = 0; i < k; ++i)
        if (!bench::openConnection(port, tls.get(), "", connections[size_t(i)], error)) {
            std::fprintf(stderr, "syslog_line_feeder: connection %d to %s: %s\n", i + 1, args[0].c_str(),
                         error.c_str());
            return 1;
        }
    // The wall-clock start, for the script that times the receiver's file.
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
            [&, i] { errors[size_t(i)] = sendAll(connections[size_t(i)], streams[size_t(i)]); });
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = bench::processCpuSeconds() - cpu0;
    for (int i = 0; i < k; ++i)
        if (!errors[size_t(i)].empty()) {
            std::fprintf(stderr, "syslog_line_feeder: connection %d: %s\n", i + 1, errors[size_t(i)].c_str());
            return 1;
        }
    std::printf("syslog_line_feeder: sent %ld records over %d connections in %.3f s\n", records, k, seconds);
    std::printf("cpu %.3f\n", cpu);
    std::fflush(stdout);
    // The receiver may still be reading: the close waits for it (a TLS close with unread bytes here would
    // reset the connection and could drop what it has not read yet).
    for (auto& c : connections) bench::closeConnection(c, 600000);
    return 0;
}
