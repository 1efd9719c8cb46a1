#pragma once
// Version 1 of the agent frame format (all multi-byte integers big-endian):
//   byte 0 version (1), bytes 1-2 identifier 0x016C, byte 3 header length (9 when written),
//   bytes 4-7 payload length as carried, byte 8 flags (bit 0: payload deflated, zlib format),
//   the payload from offset header length, then the CRC-32 of header and carried payload.
// A payload must be longer than the header. Frames whose carried payload exceeds kMaxCarriedPayload are
// refused like a bad header, so a peer cannot make a receiver wait for (or buffer) gigabytes; and no frame
// the codec accepts can overflow the int32 length extractPayload takes.

#include <array>
#include <cstdint>
#include <vector>

#include "libs/protocol/packet_encoder_decoder.h"

namespace dorvane::velmora {

// What the header at the start of some bytes says, returned as a value (the receiving side's view).
//   kIncomplete: fewer than kHeaderLength bytes; kInvalid: identifier or sizes impossible (a version byte
//   other than 1, a header length below 9), so frame boundaries are lost; kValid: frameSize() bytes, always
//   more than a header, make the frame.
//   knownLength: an invalid header whose version, identifier, header length and size limit are right, and
//   only its payload is not longer than the header (an empty frame, say): its frameSize() is still where the
//   next frame starts.
struct FrameHeader {
    enum class Status { kIncomplete, kInvalid, kValid };
    Status status = Status::kIncomplete;
    bool knownLength = false;
    uint8_t flags = 0;
    uint8_t headerLength = 0;
    uint32_t payloadLength = 0;
    uint64_t frameSize() const { return uint64_t(headerLength) + payloadLength + 4; }
};

class PacketEncoderDecoderV1 : public PacketEncoderDecoder {
  public:
    static constexpr uint8_t kVersion = 1;
    static constexpr uint16_t kIdentifier = 0x016C;
    static constexpr uint8_t kHeaderLength = 9;
    static constexpr uint32_t kMaxCarriedPayload = 64u * 1024 * 1024;
    static constexpr uint8_t kFlagDeflated = 0x01;

    bool encode(const std::vector<uint8_t>& payload, uint8_t flags) override;
    bool decodeHeader(const uint8_t* data, int32_t length, bool requireComplete) override;

    // `length` covers header and payload (headerLength_ + payloadLength_, checksum excluded). Leaves the
    // plain payload in payload_. Reports nothing: a failed inflate leaves no complete payload, which the
    // caller finds when it does not parse.
    void extractPayload(const uint8_t* data, int32_t length);

    // Pure forms for a receiver that works on bytes in place (no state, any thread).
    static FrameHeader readHeader(const uint8_t* data, size_t length);
    // The CRC-32 behind the payload of a whole frame of `header.frameSize()` bytes at `frame` matches.
    static bool checksumMatches(const uint8_t* frame, const FrameHeader& header);
    // The carried payload of a whole frame, in place.
    static const uint8_t* carriedPayload(const uint8_t* frame, const FrameHeader& header) {
        return frame + header.headerLength;
    }
};

// The two identifier bytes, 0x01 0x6C.
std::array<uint8_t, 2> identifierBytes();
// Four bytes, most significant first.
std::array<uint8_t, 4> uint32ToBigEndian(uint32_t value);
// `count` copies of `value`.
std::vector<uint8_t> fillBytes(size_t count, uint8_t value);

}  // namespace dorvane::velmora
