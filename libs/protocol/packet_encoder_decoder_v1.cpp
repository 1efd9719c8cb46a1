/*
 * Implements version 1 of the agent frame. encode builds the header, the payload (deflated when
 * the flag says so) and a trailing CRC-32 into packet_. decodeHeader parses a header into the
 * object's fields and, when enough bytes are present, checks the checksum. extractPayload relies
 * on that call having run first, since it reads headerLength_, flags_ and payloadLength_ from it.
 * readHeader, checksumMatches and carriedPayload give the same reading without state.
 */
#include "libs/protocol/packet_encoder_decoder_v1.h"

#include "common/crc32.h"
#include "libs/protocol/zlib_buffer.h"

namespace dorvane::velmora {
namespace {

uint32_t readBigEndian32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Generic over any range with begin and end, so both the fixed arrays and vectors append through
// it.
void appendBytes(std::vector<uint8_t>& to, const auto& bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}

}  // namespace

std::array<uint8_t, 2> identifierBytes() { return {0x01, 0x6C}; }

std::array<uint8_t, 4> uint32ToBigEndian(uint32_t value) {
    return {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
}

std::vector<uint8_t> fillBytes(size_t count, uint8_t value) { return std::vector<uint8_t>(count, value); }

bool PacketEncoderDecoderV1::encode(const std::vector<uint8_t>& payload, uint8_t flags) {
    payload_ = payload;
    headerLength_ = kHeaderLength;
    packet_.clear();
    packet_.push_back(kVersion);
    appendBytes(packet_, identifierBytes());
    packet_.push_back(headerLength_);
    // Reserves bytes 4-7 for the length, which is only known after deflating.
    appendBytes(packet_, fillBytes(4, 0));
    packet_.push_back(flags);

    const std::vector<uint8_t>* carried = &payload_;
    if (flags & kFlagDeflated) {
        if (!deflateBuffer(payload_.data(), payload_.size(), compressedPayload_)) return false;
        carried = &compressedPayload_;
    }
    appendBytes(packet_, *carried);
    payloadLength_ = static_cast<uint32_t>(carried->size());
    const auto length = uint32ToBigEndian(payloadLength_);
    // Patches the length in before the checksum is computed, so the CRC covers the final header; a
    // 300-byte carried payload writes 00 00 01 2C.
    std::copy(length.begin(), length.end(), packet_.begin() + 4);
    // The CRC covers every byte so far (header plus carried payload) and becomes the last four
    // bytes.
    appendBytes(packet_, uint32ToBigEndian(crc32(packet_.data(), static_cast<uint32_t>(packet_.size()))));
    return true;
}

bool PacketEncoderDecoderV1::decodeHeader(const uint8_t* data, int32_t length, bool requireComplete) {
    packetValid_ = false;
    headerValid_ = false;
    // Too few bytes to read the fixed fields, so both validity flags stay false.
    if (length < kHeaderLength) {
        errorText_ = "Header parse error: Invalid packet size";
        return false;
    }
    // The version byte is not read from data; the field is set to this codec's version.
    version_ = kVersion;
    identifier_ = uint16_t(data[1] << 8 | data[2]);
    headerLength_ = data[3];
    payloadLength_ = readBigEndian32(data + 4);
    flags_ = data[8];

    // Refuses a payload not longer than the header length, such as header length 9 with payload
    // length 9, or one above 64 MiB.
    if (identifier_ != kIdentifier || headerLength_ >= payloadLength_ ||
        payloadLength_ > kMaxCarriedPayload) {
        errorText_ = "Header parse error: Invalid identifier or size";
        return false;
    }
    headerValid_ = true;

    // Computed in 64 bits, so header plus the largest payload plus the four checksum bytes cannot
    // wrap.
    const uint64_t covered = uint64_t(headerLength_) + payloadLength_;
    if (uint64_t(length) < covered + 4) {
        errorText_ = "Header parse error: Invalid packet size";
        // Without requireComplete, a valid header over a partial frame still returns true so the
        // caller can wait for more; errorText_ records why packetValid_ is false.
        return !requireComplete;
    }
    const uint32_t computed = crc32(data, static_cast<uint32_t>(covered));
    const uint32_t received = readBigEndian32(data + covered);
    if (computed == received) {
        packetValid_ = true;
        return true;
    }
    errorText_ = "Header parse error: Invalid CRC checksum (" + std::to_string(computed) +
                 " != " + std::to_string(received) + ")";
    return !requireComplete;
}

FrameHeader PacketEncoderDecoderV1::readHeader(const uint8_t* data, size_t length) {
    FrameHeader header;
    // With no bytes the status stays kIncomplete. A wrong first byte is reported invalid as soon
    // as it arrives, before a whole header is present.
    if (length == 0) return header;
    if (data[0] != kVersion) {
        header.status = FrameHeader::Status::kInvalid;
        return header;
    }
    if (length < kHeaderLength) return header;
    header.headerLength = data[3];
    header.payloadLength = readBigEndian32(data + 4);
    header.flags = data[8];
    const uint16_t identifier = uint16_t(data[1] << 8 | data[2]);
    // A header shorter than its own fields would put the payload inside them: no writer does that.
    header.knownLength = identifier == kIdentifier && header.headerLength >= kHeaderLength &&
                         header.payloadLength <= kMaxCarriedPayload;
    const bool valid = header.knownLength && header.headerLength < header.payloadLength;
    // knownLength only describes invalid headers. It stays true when the fields are sane but the
    // payload is not longer than the header, as with header 9 and payload 0, whose frame size of
    // 13 still locates the next frame.
    if (valid) header.knownLength = false;
    header.status = valid ? FrameHeader::Status::kValid : FrameHeader::Status::kInvalid;
    return header;
}

bool PacketEncoderDecoderV1::checksumMatches(const uint8_t* frame, const FrameHeader& header) {
    const uint64_t covered = uint64_t(header.headerLength) + header.payloadLength;
    // Reads the four bytes right after header and payload, so `frame` must hold header.frameSize()
    // bytes.
    return crc32(frame, static_cast<uint32_t>(covered)) == readBigEndian32(frame + covered);
}

void PacketEncoderDecoderV1::extractPayload(const uint8_t* data, int32_t length) {
    compressionPercent_ = 0;
    // A negative length is treated as empty, and the start offset is clamped to the copy, so a
    // short copy gives an empty range instead of reading past packet_.
    if (length < 0) length = 0;
    packet_.assign(data, data + length);
    const size_t start = std::min<size_t>(headerLength_, packet_.size());
    if (flags_ & kFlagDeflated) {
        compressedPayload_.insert(compressedPayload_.end(), packet_.begin() + start, packet_.end());
        inflateBuffer(compressedPayload_.data(), compressedPayload_.size(), payload_);
        if (!payload_.empty()) {
            // The percentage saved: 250 compressed bytes for 1000 plain bytes give a ratio of 0.25
            // and 75.
            const float ratio = float(compressedPayload_.size()) / float(payload_.size());
            compressionPercent_ = static_cast<int32_t>(100.0f - ratio * 100.0f);
        }
    } else {
        // Reserves room for the announced length on top of what payload_ already holds.
        payload_.reserve(payload_.size() + payloadLength_);
        payload_.insert(payload_.end(), packet_.begin() + start, packet_.end());
    }
}

}  // namespace dorvane::velmora
