#pragma once
// State of one agent frame and the two operations every version of the frame format implements.
// One object per user (not shared between threads); it serves frame after frame. The receiving caller
// clears the per-frame state (payload_, compressedPayload_, errorText_, compressionPercent_, packetValid_)
// before each frame: decodeHeader resets only the two validity flags, and extractPayload appends.

#include <cstdint>
#include <string>
#include <vector>

namespace dorvane::velmora {

class PacketEncoderDecoder {
  public:
    virtual ~PacketEncoderDecoder() = default;

    // Builds a frame around a copy of `payload` into packet_. False only when deflating fails.
    virtual bool encode(const std::vector<uint8_t>& payload, uint8_t flags) = 0;

    // Checks the header at `data` and, when the whole frame lies within `length` bytes, its CRC-32.
    // With requireComplete, true means a complete frame with a matching checksum lies at `data`.
    virtual bool decodeHeader(const uint8_t* data, int32_t length, bool requireComplete) = 0;

    // Clears what a receiving caller must clear before the next frame.
    void resetFrameState() {
        payload_.clear();
        compressedPayload_.clear();
        errorText_.clear();
        compressionPercent_ = 0;
        packetValid_ = false;
    }

    // Size of the frame the last decoded header announces: header, payload as carried and checksum.
    uint64_t frameSize() const { return uint64_t(headerLength_) + payloadLength_ + 4; }

    std::vector<uint8_t> packet_;
    uint8_t version_ = 0;
    uint8_t flags_ = 0;
    uint16_t identifier_ = 0;
    uint8_t headerLength_ = 0;
    uint32_t payloadLength_ = 0;
    bool headerValid_ = false;
    std::vector<uint8_t> payload_;
    std::vector<uint8_t> compressedPayload_;
    int32_t compressionPercent_ = 0;
    bool packetValid_ = false;
    std::string errorText_;
};

}  // namespace dorvane::velmora
