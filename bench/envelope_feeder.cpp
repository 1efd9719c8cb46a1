// The collector side of the end-to-end benchmark (bench/listener_e2e.sh): frames every envelope vl_agent
// would send with the same options before the clock starts, then sends them over K connections as fast as the
// collector takes them, checking every acknowledgement, so the figure measures the collector and not the
// building of envelopes. With --tls each connection is TLS on vl_agent's own client and presents vl_agent's
// authentication line (its host name, the credentials derived from its seed and index) before the clock
// starts. During the clock it only writes the frames from memory and reads the acknowledgements
// (bench/feeder_run.h, shared with the reference's feeder), and prints what runFeeder says; exits 1 on any
// error. With --dump DIR in place of HOST:PORT it sends nothing and writes the streams and authentication
// lines to DIR for an independent sender (bench/independent_sender.py). --deflate deflates every payload (as
// vl_agent --deflate does); --record-bytes N shapes every record to a CSV line of N bytes
// (bench/feeder_records.h).
//   envelope_feeder [--tls CERT] [--deflate] [--record-bytes N] HOST:PORT|--dump DIR ENVELOPES
//                   EVENTS_PER_ENVELOPE CONNECTIONS ACTION_ID
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bench/feeder_connection.h"
#include "bench/feeder_records.h"
#include "bench/feeder_run.h"
#include "tools/vl_agent/agent_credentials.h"
#include "tools/vl_agent/agent_session.h"
#include "tools/vl_agent/envelope_builder.h"
#include "tools/vl_agent/frame_writer.h"

using namespace dorvane::velmora;

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::shared_ptr<const vlagent::TlsClientContext> tls;
    std::string error;
    const bool deflate = bench::takeFlag(args, "--deflate");
    const std::optional<size_t> lineBytes = bench::takeSizeOption(args, "--record-bytes", error);
    if (!error.empty() || !bench::takeTlsOption(args, tls, error)) {
        std::fprintf(stderr, "envelope_feeder: %s\n", error.c_str());
        return 2;
    }
    const std::optional<std::string> dumpDir = bench::takeDumpOption(args);
    if (args.size() < 5) {
        std::fprintf(stderr,
                     "usage: %s [--tls CERT] [--deflate] [--record-bytes N] HOST:PORT|--dump DIR ENVELOPES "
                     "EVENTS_PER_ENVELOPE CONNECTIONS ACTION_ID\n",
                     argv[0]);
        return 2;
    }
    std::string host;
    uint16_t port = 0;
    if (!dumpDir && (!vlagent::parseEndpoint(args[0], host, port) || host != "127.0.0.1")) return 2;
    const long envelopes = std::atol(args[1].c_str());
    const int events = std::atoi(args[2].c_str());
    const int k = std::atoi(args[3].c_str());
    if (envelopes <= 0 || events <= 0 || k <= 0) return 2;

    // Each connection sends what vl_agent's connection i would: its own seed and host name when K > 1, and
    // over TLS the authentication line vl_agent derives for it.
    std::vector<bench::FeederStream> streams(static_cast<size_t>(k));
    long records = 0;
    std::vector<uint8_t> frame;
    for (int i = 0; i < k; ++i) {
        vlagent::EnvelopeDescription d = bench::connectionDescription(i, k, events);
        d.actions = {args[4]};
        if (tls || dumpDir)
            streams[size_t(i)].authLine = vlagent::authenticationLine(
                d.hostname, vlagent::deriveCredentials(vlagent::EnvelopeDescription().seed, i));
        vlagent::EnvelopeBuilder builder(d);
        vlagent::AgentRandom words(d.seed);
        PBData envelope;
        const long count = envelopes / k + (i < envelopes % k ? 1 : 0);
        std::vector<uint8_t>& bytes = streams[size_t(i)].bytes;
        for (long n = 0; n < count; ++n) {
            builder.next(envelope);
            if (lineBytes) bench::shapeRecords(envelope, *lineBytes, words);
            if (!vlagent::frameEnvelope(envelope, deflate, frame)) {
                std::fprintf(stderr, "envelope_feeder: envelope %ld cannot be framed\n", n);
                return 1;
            }
            if (n == 0) bytes.reserve(frame.size() * size_t(count) * 5 / 4);  // frames vary a little
            bytes.insert(bytes.end(), frame.begin(), frame.end());
            records += envelope.eventlog_size();
        }
    }
    if (dumpDir) return bench::dumpStreams("envelope_feeder", *dumpDir, streams);
    return bench::runFeeder("envelope_feeder", port, tls.get(), streams, true, records);
}
