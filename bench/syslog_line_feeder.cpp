// The reference side of the end-to-end benchmark (bench/listener_e2e.sh): sends the event-log records that
// vl_agent would send with the same options, each rendered as the CSV text-file action renders it, as syslog
// lines ("<13>" + text + LF) over TCP to a syslog receiver, over K connections, as fast as the receiver takes
// them. With --tls the connections are TLS on vl_agent's own client (the handshake before the clock starts).
// During the clock it only writes the rendered lines from memory (bench/feeder_run.h, shared with the
// collector's feeder), and prints what runFeeder says. With --measure in place of HOST:PORT it sends nothing
// and prints "bytes <N>", the bytes of all rendered records without their line ends; with --dump DIR it
// writes the streams to DIR for an independent sender (bench/independent_sender.py). --record-bytes N shapes
// every record to a CSV line of N bytes (bench/feeder_records.h), as envelope_feeder --record-bytes N does.
//   syslog_line_feeder [--tls CERT] [--record-bytes N] HOST:PORT|--measure|--dump DIR ENVELOPES
//                      EVENTS_PER_ENVELOPE CONNECTIONS [DELIMITER]
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bench/feeder_connection.h"
#include "bench/feeder_records.h"
#include "bench/feeder_run.h"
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

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::shared_ptr<const vlagent::TlsClientContext> tls;
    std::string error;
    const std::optional<size_t> lineBytes = bench::takeSizeOption(args, "--record-bytes", error);
    if (!error.empty() || !bench::takeTlsOption(args, tls, error)) {
        std::fprintf(stderr, "syslog_line_feeder: %s\n", error.c_str());
        return 2;
    }
    const std::optional<std::string> dumpDir = bench::takeDumpOption(args);
    if (args.size() < 4) {
        std::fprintf(stderr,
                     "usage: %s [--tls CERT] [--record-bytes N] HOST:PORT|--measure|--dump DIR ENVELOPES "
                     "EVENTS_PER_ENVELOPE CONNECTIONS [DELIMITER]\n",
                     argv[0]);
        return 2;
    }
    std::string host;
    uint16_t port = 0;
    const bool measure = args[0] == "--measure";
    if (!measure && !dumpDir && (!vlagent::parseEndpoint(args[0], host, port) || host != "127.0.0.1"))
        return 2;
    const long envelopes = std::atol(args[1].c_str());
    const int events = std::atoi(args[2].c_str());
    const int k = std::atoi(args[3].c_str());
    const std::string delimiter = args.size() > 4 ? args[4] : ";";
    if (envelopes <= 0 || events <= 0 || k <= 0) return 2;

    // Rendered before the clock starts: the reference measures the receiver, not the rendering.
    std::vector<bench::FeederStream> streams(static_cast<size_t>(k));
    long records = 0;
    for (int i = 0; i < k; ++i) {
        const vlagent::EnvelopeDescription d = bench::connectionDescription(i, k, events);
        vlagent::EnvelopeBuilder builder(d);
        vlagent::AgentRandom words(d.seed);
        EventFormatterCSV formatter(delimiter);
        PBData envelope;
        const long count = envelopes / k + (i < envelopes % k ? 1 : 0);
        std::vector<uint8_t>& bytes = streams[size_t(i)].bytes;
        for (long n = 0; n < count; ++n) {
            builder.next(envelope);
            if (lineBytes) bench::shapeRecords(envelope, *lineBytes, words);
            for (const auto& r : envelope.eventlog()) {
                const std::string line = "<13>" + render(formatter, r) + "\n";
                bytes.insert(bytes.end(), line.begin(), line.end());
                ++records;
            }
        }
    }
    if (measure) {
        size_t bytes = 0;
        for (const bench::FeederStream& stream : streams) bytes += stream.bytes.size();
        std::printf("bytes %zu\n", bytes - size_t(records) * 5);  // without "<13>" and LF
        return 0;
    }
    if (dumpDir) return bench::dumpStreams("syslog_line_feeder", *dumpDir, streams);
    return bench::runFeeder("syslog_line_feeder", port, tls.get(), streams, false, records);
}
