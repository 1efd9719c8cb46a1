#include "collector/ingest/fragment_buffer.h"

namespace dorvane::velmora::collector {

bool FragmentBuffer::append(const uint8_t* bytes, int32_t length) {
    if (length <= 0) return true;
    if (uint64_t(bytes_.size()) + uint64_t(length) > kMaxFragmentBytes) return false;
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
