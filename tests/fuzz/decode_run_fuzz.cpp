// libFuzzer target for the parallel decoding of a chunk's whole frames: up to four frames built around the
// input (the target computes their checksums, so every frame reaches its payload's readers) and a tail,
// parsed once by a parser alone and once by a parser with two helper threads (the decode run, the clean
// decode and each helper's own inflater). Both must consume the same bytes and give the same envelopes in the
// same order, with the same sizes and tail; the texts the helpers made of a clean frame's records must be
// those the CSV layout makes of the envelope that came out. Input: one byte, whose low two bits are the
// number of frames less one and whose bit 2 puts the rest of the input behind the frames as it stands (a
// tail: a frame cut short, another header, noise); then per frame a kind byte, a two-byte big-endian length
// and that many payload bytes (fewer when the input ends). Kinds, by the low two bits: 0 deflated by the
// target (the run takes it), 1 plain (it ends a run), 2 carried as it stands and flagged as deflated (a
// damaged stream), 3 deflated with a wrong checksum.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "collector/formatters/event_formatter_csv.h"
#include "collector/ingest/frame_decode_helpers.h"
#include "collector/ingest/packet_parser.h"
#include "common/crc32.h"
#include "libs/protocol/packet_encoder_decoder_v1.h"
#include "platform/win32/clock.h"
#include "tests/fuzz/fuzz_home.h"

using namespace dorvane::velmora;
using namespace dorvane::velmora::collector;

namespace {

// The envelope's event-log records as CSV lines, one rendering: what a helper makes while it has the
// envelope in its cache, and what the target makes again to compare.
std::unique_ptr<QueuedEnvelope::Rendering> csvLines(const PBData& envelope) {
    thread_local EventFormatterCSV csv(",");
    auto rendering = std::make_unique<QueuedEnvelope::Rendering>();
    rendering->layout = 1;
    for (const PBEventLog& record : envelope.eventlog()) {
        csv.appendRecord(rendering->text, record);
        rendering->ends.push_back(uint32_t(rendering->text.size()));
    }
    return rendering;
}

Renderings render(const PBData& envelope, size_t) {
    Renderings out;
    if (envelope.eventlog_size() > 0) out.push_back(csvLines(envelope));
    return out;
}

FrameDecodeHelpers& helpers() {
    static auto* instance = new FrameDecodeHelpers(2);
    return *instance;
}

// A frame around `payload` in the given kind (see above).
std::vector<uint8_t> frame(const std::vector<uint8_t>& payload, uint8_t kind) {
    PacketEncoderDecoderV1 codec;
    const bool deflated = kind == 0 || kind == 3;
    if (!codec.encode(payload, deflated ? PacketEncoderDecoderV1::kFlagDeflated : 0)) return {};
    std::vector<uint8_t> out = codec.packet_;
    if (kind == 2) out[8] = PacketEncoderDecoderV1::kFlagDeflated;
    uint32_t crc = dorvane::crc32(out.data(), uint32_t(out.size() - 4));
    if (kind == 3) crc ^= 0x5A5A5A5A;
    const auto bytes = uint32ToBigEndian(crc);
    std::copy(bytes.begin(), bytes.end(), out.end() - 4);
    return out;
}

void check(bool holds) {
    if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1 << 16)) return 0;
    // Envelopes without an expiry time get the decoding time plus 1800 s: the same time for both parses.
    static win32::ManualClock clock;
    static win32::ScopedClock useClock(clock);
    fuzzing::Home& home = fuzzing::home();

    const size_t frames = 1 + (data[0] & 3);
    size_t at = 1;
    std::vector<uint8_t> chunk;
    for (size_t i = 0; i < frames && at + 3 <= size; ++i) {
        const uint8_t kind = data[at] & 3;
        const size_t wanted = size_t(data[at + 1]) << 8 | data[at + 2];
        at += 3;
        const size_t n = std::min(wanted, size - at);
        const std::vector<uint8_t> payload(data + at, data + at + n);
        at += n;
        const std::vector<uint8_t> made = frame(payload, kind);
        chunk.insert(chunk.end(), made.begin(), made.end());
    }
    if (data[0] & 4) chunk.insert(chunk.end(), data + at, data + size);
    if (chunk.empty()) return 0;
    const std::string key = "127.0.0.1:1";

    PacketParser alone(home.log);
    alone.setDumpDirectory(home.path);
    const PacketParser::Result a = alone.extractCompleteDataObjects(chunk.data(), chunk.size(), key);
    alone.finishChunk();

    PacketParser helped(home.log);
    helped.setDumpDirectory(home.path);
    helped.setHelpers(&helpers());
    helped.setRenderer(render);
    const PacketParser::Result b = helped.extractCompleteDataObjects(chunk.data(), chunk.size(), key);
    helped.finishChunk();

    check(a.consumed == b.consumed && a.tailFrameSize == b.tailFrameSize &&
          a.tailUnverified == b.tailUnverified && a.largeFrame == b.largeFrame);
    check(a.envelopes.size() == b.envelopes.size() && a.decoded.size() == b.decoded.size());
    check(a.envelopes.size() == a.decoded.size());
    for (size_t i = 0; i < a.envelopes.size(); ++i) {
        check(a.envelopes[i].SerializePartialAsString() == b.envelopes[i].SerializePartialAsString());
        check(a.decoded[i].encodedSize == b.decoded[i].encodedSize);
        // A frame the helpers decoded cleanly carries their texts; one the lane decoded again has none.
        for (const auto& made : b.decoded[i].renderings) {
            const auto again = csvLines(b.envelopes[i]);
            check(made->text == again->text && made->ends == again->ends);
        }
    }
    home.clear();
    return 0;
}
