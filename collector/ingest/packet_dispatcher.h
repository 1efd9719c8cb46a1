#pragma once
// Where the decoding thread hands its decoded envelopes: the action manager in the collector, a counting
// stand-in in tests and benchmarks. Called on the decoding thread once per received chunk decoded, in
// arrival order, also with an empty list (a chunk that completed no frame); never for a close marker.

#include <vector>

#include "pb_main.pb.h"

namespace dorvane::velmora::collector {

class PacketDispatcher {
  public:
    virtual ~PacketDispatcher() = default;
    // Takes the envelopes: a dispatcher may move them on instead of copying them.
    virtual void dispatchItems(std::vector<PBData>&& items) = 0;
};

}  // namespace dorvane::velmora::collector
