// libFuzzer target for one agent frame past its checksum: the target builds the frame around the input and
// computes its CRC-32 itself, so every input reaches the payload's readers (a fuzzer would never guess a
// checksum). The first byte chooses how the rest is carried:
//   0: as the payload, plain (the envelope parser and its partial-prefix search);
//   1: deflated by the target (the inflater, then the envelope parser);
//   2: as a deflated payload as it stands (the inflater on damaged streams);
// and bit 2 a second copy of the frame behind the first, cut at the input's last byte (an incomplete tail).
// The frame goes through the decoding thread's parser and, for modes 1 and 2, also through the large-frame
// decoder, which otherwise takes only payloads that inflate beyond 16 MiB: each piece must hold the
// envelope's own fields.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "collector/ingest/large_frame_decoder.h"
#include "collector/ingest/packet_parser.h"
#include "common/crc32.h"
#include "libs/protocol/packet_encoder_decoder_v1.h"
#include "tests/fuzz/fuzz_home.h"

using namespace dorvane::velmora;
using namespace dorvane::velmora::collector;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1 << 16)) return 0;
    fuzzing::Home& home = fuzzing::home();
    const uint8_t mode = data[0];
    const std::vector<uint8_t> payload(data + 1, data + size);

    PacketEncoderDecoderV1 codec;
    if (!codec.encode(payload, (mode & 3) == 1 ? PacketEncoderDecoderV1::kFlagDeflated : 0)) return 0;
    std::vector<uint8_t> frame = codec.packet_;
    if ((mode & 3) == 2) {
        // Carried as it stands, flagged as deflated: the checksum covers the flag byte too.
        frame[8] = PacketEncoderDecoderV1::kFlagDeflated;
        const uint32_t crc = dorvane::crc32(frame.data(), uint32_t(frame.size() - 4));
        const auto bytes = uint32ToBigEndian(crc);
        std::copy(bytes.begin(), bytes.end(), frame.end() - 4);
    }
    const size_t whole = frame.size();
    if (mode & 4) frame.insert(frame.end(), codec.packet_.begin(), codec.packet_.end() - 1);

    PacketParser parser(home.log);
    parser.setDumpDirectory(home.path);
    const std::string key = "127.0.0.1:1";
    PacketParser::Result result = parser.extractCompleteDataObjects(frame.data(), frame.size(), key);
    if (result.consumed < whole && !result.largeFrame) std::abort();  // a whole frame left unconsumed
    if (auto large = parser.takeLargeFrame()) {
        std::vector<PBData> pieces;
        for (int step = 0; step < 64 && large->step(pieces) == LargeFrameDecoder::Step::kMore; ++step) {
        }
    }
    parser.finishChunk();

    if ((mode & 3) != 0) {
        const FrameHeader header = PacketEncoderDecoderV1::readHeader(frame.data(), whole);
        if (header.status == FrameHeader::Status::kValid) {
            LargeFrameDecoder decoder(key, frame.data(), header, 1);
            std::vector<PBData> pieces;
            LargeFrameDecoder::Step step = LargeFrameDecoder::Step::kMore;
            for (int n = 0; n < 4096 && step == LargeFrameDecoder::Step::kMore; ++n)
                step = decoder.step(pieces);
            for (const PBData& piece : pieces)
                if (!decoder.makesPieces() || piece.hostname() != decoder.envelope().hostname() ||
                    piece.sequencenr() != decoder.envelope().sequencenr())
                    std::abort();
        }
    }
    home.clear();
    return 0;
}
