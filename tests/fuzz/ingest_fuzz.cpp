// libFuzzer target for the ingest pipeline: the input is a stream of chunks, each a one-byte length, a
// one-byte connection number (its low two bits) and that many bytes. A length of 0 carries no bytes and
// means, by the connection byte: top bit, the connection closes; 0x40 (bits 2 to 4 clear; at most once an
// input, as it costs some 17 MiB inflated twice over), a large frame goes in front of the connection's next
// chunk (queued alone when none follows): a deflated frame made here whose payload inflates past what is
// decoded whole, an envelope of event-log records that comes out in pieces, or with 0x20 too one whose first
// pass fails (the envelope lacks its host and group) and which is dumped; anything else, a decoding
// pass. No fuzzer would find a payload that inflates beyond 16 MiB: the op brings the queue's large-frame
// road (the frame met at a pass, the bytes behind it in its chunk and the connection's later chunks and close
// marker waiting behind it) within its reach. Checks that nothing crashes, that the fragments never hold more
// than the bytes fed or more than one frame per connection, and that once the passes have taken every large
// frame to its end nothing is left counted in the queue: every chunk, close marker and large frame settled,
// no bytes waiting.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "collector/ingest/queue_buffer.h"
#include "libs/protocol/packet_encoder_decoder_v1.h"
#include "tests/fuzz/fuzz_home.h"

using namespace dorvane::velmora;
using namespace dorvane::velmora::collector;

namespace {

// A deflated frame whose envelope inflates to some 17 MiB of event-log records (past the whole-decode limit);
// without `named` it lacks the host and group every envelope must have. Made once.
const std::vector<uint8_t>& largeFrame(bool named) {
    static const auto make = [](bool withNames) {
        PBData envelope;
        if (withNames) {
            envelope.set_hostname("host-large");
            envelope.set_group("servers");
        }
        envelope.set_sequencenr(1);
        PBEventLog record;
        record.set_severity(4);
        record.set_log("Application");
        record.set_eventid(1000);
        record.set_source("Agent");
        record.set_computer("host-large");
        record.set_strdatetime("2026-12-14 09:30:05");
        auto* when = record.mutable_datetimeutc();
        for (auto set : {&PBDateTime::set_year, &PBDateTime::set_month, &PBDateTime::set_day,
                         &PBDateTime::set_hour, &PBDateTime::set_minute, &PBDateTime::set_second})
            (when->*set)(1);
        for (int i = 0; i < 290; ++i) {
            record.set_eventnumber(i);
            record.set_message(std::to_string(i) + std::string(60000, 'm'));
            *envelope.add_eventlog() = record;
            envelope.add_processed(i % 3 == 0);
        }
        const std::string payload = envelope.SerializePartialAsString();
        PacketEncoderDecoderV1 codec;
        if (payload.size() <= PacketParser::kWholeInflateLimit ||
            !codec.encode(std::vector<uint8_t>(payload.begin(), payload.end()),
                          PacketEncoderDecoderV1::kFlagDeflated))
            std::abort();
        return codec.packet_;
    };
    static const std::vector<uint8_t> frames[2] = {make(false), make(true)};
    return frames[named ? 1 : 0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::Home& home = fuzzing::home();
    fuzzing::CountingDispatcher sink;
    QueueBuffer queue(home.log, &sink);
    queue.dumps().setDumpDirectory(home.path);
    const std::vector<uint8_t>* ahead[4] =
        {};  // a large frame that goes in front of the connection's next chunk
    size_t at = 0, fed = 0;
    bool largeFrameQueued = false;
    while (at + 2 <= size) {
        const size_t n = data[at];
        const uint8_t connection = data[at + 1];
        const std::string key = "127.0.0." + std::to_string(connection % 4) + ":1";
        at += 2;
        if (n == 0) {
            if (connection & 0x80) {
                queue.addCloseMarker(key);
            } else if ((connection & 0xDC) == 0x40 && !largeFrameQueued) {
                ahead[connection % 4] = &largeFrame((connection & 0x20) == 0);
                largeFrameQueued = true;
            } else {
                queue.decodePacketsAndDispatch();
            }
            continue;
        }
        const size_t take = std::min(n, size - at);
        std::vector<uint8_t> chunk;
        if (const std::vector<uint8_t>* large = std::exchange(ahead[connection % 4], nullptr)) chunk = *large;
        chunk.insert(chunk.end(), data + at, data + at + take);
        fed += chunk.size();
        queue.addRawPacket(chunk.data(), int32_t(chunk.size()), key);
        at += take;
    }
    for (int connection = 0; connection < 4; ++connection)
        if (ahead[connection]) {
            queue.addRawPacket(ahead[connection]->data(), int32_t(ahead[connection]->size()),
                               "127.0.0." + std::to_string(connection) + ":1");
            fed += ahead[connection]->size();
        }
    queue.decodePacketsAndDispatch();
    // A large frame takes a step per pass (each some 4 MiB of its payload, two passes over it).
    for (int pass = 0; pass < 64 && queue.hasLargeFrames(); ++pass) queue.decodePacketsAndDispatch();
    if (queue.hasLargeFrames() || !queue.isSettled() || queue.rawPacketBytes() != 0) std::abort();
    if (queue.fragmentBytes() > fed || queue.fragmentCount() > 4) std::abort();
    // Dump files and event-log lines would pile up over many runs.
    home.clear();
    return 0;
}
