#include "tools/vl_agent/frame_writer.h"

#include "libs/protocol/packet_encoder_decoder_v1.h"

namespace dorvane::velmora::vlagent {

bool frameEnvelope(const PBData& envelope, bool deflate, std::vector<uint8_t>& frame) {
    if (!envelope.IsInitialized()) return false;
    const size_t size = envelope.ByteSizeLong();
    if (size > PacketEncoderDecoderV1::kMaxCarriedPayload) return false;
    std::vector<uint8_t> payload(size);
    envelope.SerializeWithCachedSizesToArray(payload.data());
    PacketEncoderDecoderV1 codec;
    if (!codec.encode(payload, deflate ? PacketEncoderDecoderV1::kFlagDeflated : 0)) return false;
    // The receiver refuses a carried payload that is not longer than the header, or beyond its limit (a
    // deflated one can outgrow the plain size for incompressible data).
    const size_t carried = codec.packet_.size() - PacketEncoderDecoderV1::kHeaderLength - 4;
    if (carried <= PacketEncoderDecoderV1::kHeaderLength ||
        carried > PacketEncoderDecoderV1::kMaxCarriedPayload)
        return false;
    frame = std::move(codec.packet_);
    return true;
}

bool writeAll(std::FILE* out, const std::vector<uint8_t>& bytes) {
    return bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
}

}  // namespace dorvane::velmora::vlagent
