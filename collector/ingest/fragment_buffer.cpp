/*
 * Keeps a connection's pending frame bytes in one growing vector and hands them off by swapping it
 * out, so neither append nor take copies the bytes already held.
 */
#include "collector/ingest/fragment_buffer.h"

#include <algorithm>

namespace dorvane::velmora::collector {

bool FragmentBuffer::append(const uint8_t* bytes, size_t length, bool reserveWholeFrame) {
    if (length == 0) return true;
    const uint64_t needed = uint64_t(bytes_.size()) + length;
    if (needed > kMaxFragmentBytes) return false;
    if (needed > bytes_.capacity()) {
        uint64_t grown = std::max<uint64_t>(needed, uint64_t(bytes_.capacity()) * 2);
        // For example, with 200 bytes of capacity, 300 bytes needed and a 1000-byte frame,
        // doubling gives 400. That stays 400 when capped at the frame, or becomes 1000 with
        // reserveWholeFrame. A frameSize of 0, or one below the need, leaves plain doubling.
        if (frameSize >= needed) grown = reserveWholeFrame ? frameSize : std::min<uint64_t>(grown, frameSize);
        bytes_.reserve(size_t(grown));
    }
    bytes_.insert(bytes_.end(), bytes, bytes + length);
    return true;
}

RawPacket FragmentBuffer::take() {
    RawPacket packet;
    packet.data.swap(bytes_);
    packet.connectionKey = connectionKey_;
    return packet;
}

}  // namespace dorvane::velmora::collector
