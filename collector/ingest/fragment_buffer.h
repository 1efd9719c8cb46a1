#pragma once
// The unparsed tail of one connection's byte stream: the start of a frame whose last bytes have not arrived.
// The buffer grows with its content (nothing is reserved up front) up to `kMaxFragmentBytes`, the largest
// frame the codec accepts; an append beyond that is refused and changes nothing, so the caller can dump the
// data and report it. `lastUse` (calendar seconds of the clock seam) lets the owner drop fragments whose
// connection went quiet. Touched only by the decoding thread.

#include <cstdint>
#include <string>
#include <vector>

#include "collector/ingest/raw_packet.h"
#include "libs/protocol/packet_encoder_decoder_v1.h"

namespace dorvane::velmora::collector {

class FragmentBuffer {
  public:
    static constexpr uint64_t kMaxFragmentBytes =
        uint64_t(PacketEncoderDecoderV1::kMaxCarriedPayload) + 255 + 4;

    explicit FragmentBuffer(std::string key) : connectionKey_(std::move(key)) {}

    // Appends `length` bytes; false (and nothing appended) when the result would exceed kMaxFragmentBytes.
    bool append(const uint8_t* bytes, int32_t length);
    // The held bytes as a new chunk of this connection; the buffer is left empty.
    RawPacket take();

    size_t used() const { return bytes_.size(); }
    const std::string& connectionKey() const { return connectionKey_; }
    int64_t lastUse = 0;

  private:
    std::vector<uint8_t> bytes_;
    std::string connectionKey_;
};

}  // namespace dorvane::velmora::collector
