#pragma once
// The unparsed tail of one connection's byte stream: the start of a frame whose last bytes have not arrived.
// The buffer grows by what is appended, never copied whole per chunk: with reserveWholeFrame it takes the
// size the frame's header announces (`frameSize`, 0 while fewer than a header's bytes are held) at once (the
// system backs the pages only as bytes arrive, and the bytes are then never moved); otherwise its capacity
// doubles, never beyond that size. Either way a frame of n bytes costs O(n) however it is cut. An append
// beyond `kMaxFragmentBytes` (the largest frame the codec accepts) is refused and changes nothing. `lastUse`
// (calendar seconds of the clock seam) lets the owner drop fragments whose connection went quiet. Touched
// only by its lane's decoding thread.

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
    bool append(const uint8_t* bytes, size_t length, bool reserveWholeFrame = false);
    // The held bytes as a new chunk of this connection; the buffer is left empty.
    RawPacket take();

    const uint8_t* data() const { return bytes_.data(); }
    size_t used() const { return bytes_.size(); }
    size_t capacity() const { return bytes_.capacity(); }
    const std::string& connectionKey() const { return connectionKey_; }
    uint64_t frameSize = 0;
    int64_t lastUse = 0;
    // Found by a scan after lost boundaries: only its checksum, once whole, proves it a frame.
    bool unverified = false;

  private:
    std::vector<uint8_t> bytes_;
    std::string connectionKey_;
};

}  // namespace dorvane::velmora::collector
