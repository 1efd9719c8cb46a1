#pragma once
// Where the decoding threads hand their decoded envelopes: the action manager in the collector, a counting
// stand-in in tests and benchmarks. dispatchDecoded (which by default is dispatchItems) is called on the
// decoding thread of the chunk's lane once per received chunk decoded, in arrival order within the lane, also
// with an empty list (a chunk that completed no frame); never for a close marker. The queue's lanes call it concurrently: every member must be safe to call from several
// threads at once.

#include <functional>
#include <vector>

#include "pb_main.pb.h"

namespace dorvane::velmora::collector {

class PacketDispatcher {
  public:
    virtual ~PacketDispatcher() = default;
    // Takes the envelopes: a dispatcher may move them on instead of copying them.
    virtual void dispatchItems(std::vector<PBData>&& items) = 0;
    // The same, with the size of the payload each envelope was parsed from (`encodedSizes[i]` for items[i],
    // or empty when not known): a dispatcher that weighs envelopes by their encoded size takes it from there
    // instead of measuring them again. By default the sizes are not used.
    virtual void dispatchDecoded(std::vector<PBData>&& items, std::vector<size_t>&& encodedSizes) {
        (void)encodedSizes;
        dispatchItems(std::move(items));
    }
    // Called on a decoding thread before each received chunk is decoded. True at once while every
    // destination takes more; otherwise waits until they do (true) or until `stopWaiting` holds (false: the
    // chunk stays undecoded). A destination that can keep nothing more thus holds the decoding back instead
    // of growing past its memory: the raw queue fills and the listeners stop reading from the agents. So
    // does one that already has enough decoded items in hand for a target that keeps up.
    // Whether every action `envelope` names takes more now (never waits): a large frame's next piece goes out
    // only then.
    virtual bool hasRoomFor(const PBData& envelope) {
        (void)envelope;
        return true;
    }
    virtual bool waitForRoom(const std::function<bool()>& stopWaiting) {
        (void)stopWaiting;
        return true;
    }
};

}  // namespace dorvane::velmora::collector
