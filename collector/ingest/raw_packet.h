#pragma once
// One chunk of bytes as a listener received it from one agent connection, or the marker that the connection
// closed (`closed`, no bytes), queued behind its last chunk. The record owns a copy of the bytes; copying the
// record copies them. `connectionKey` names the connection: the remote address, ":" and the remote port in
// decimal ("192.0.2.7:50123"). `receipt` says whom to tell when a frame the chunk completes is taken
// (frame_receipts.h); it is not kept where chunks are written to a file. `kept`: the chunk or marker is one
// the last stop kept and this start queued again (QueueBuffer::addKeptPacket).

#include <cstdint>
#include <string>
#include <vector>

#include "collector/ingest/frame_receipts.h"

namespace dorvane::velmora::collector {

struct RawPacket {
    RawPacket() = default;
    RawPacket(const uint8_t* bytes, int32_t count, std::string key)
        : data(bytes, bytes + (count > 0 ? count : 0)), connectionKey(std::move(key)) {}

    int32_t length() const { return static_cast<int32_t>(data.size()); }

    std::vector<uint8_t> data;
    std::string connectionKey;
    FrameReceipt receipt;
    bool closed = false;
    bool kept = false;
};

}  // namespace dorvane::velmora::collector
