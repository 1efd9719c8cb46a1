#pragma once
// What a decoding thread knows of an envelope it has just parsed, handed on beside the envelope to the
// dispatcher (PacketDispatcher::dispatchDecoded): the size of the payload it was parsed from, so that it is
// not measured again, and the texts the actions made of its records while it was still in the cache of the
// helper thread that parsed it (PacketDispatcher::renderDecoded), so that the lane does not meet its records
// cold to format them.

#include <cstddef>
#include <vector>

#include "libs/protocol/queued_envelope.h"

namespace dorvane::velmora::collector {

using Renderings = QueuedEnvelope::Renderings;

struct DecodedInfo {
    size_t encodedSize = 0;
    Renderings renderings;  // each under its own layout (QueuedEnvelope::Rendering::layout); often none
};

}  // namespace dorvane::velmora::collector
