#pragma once
// Where the decoding threads hand their decoded envelopes: the action manager in the collector, a counting
// stand-in in tests and benchmarks. dispatchDecoded (which by default is dispatchItems) is called on the
// decoding thread of the chunk's lane once per received chunk decoded, in arrival order within the lane, also
// with an empty list (a chunk that completed no frame); never for a close marker. renderDecoded is called on
// the helper thread that parsed an envelope for a lane, right after the parse. The queue's lanes and their
// helpers call them concurrently: every member must be safe to call from several threads at once.

#include <functional>
#include <vector>

#include "collector/ingest/decoded_info.h"
#include "pb_main.pb.h"

namespace dorvane::velmora::collector {

class PacketDispatcher {
  public:
    virtual ~PacketDispatcher() = default;
    // Takes the envelopes: a dispatcher may move them on instead of copying them.
    virtual void dispatchItems(std::vector<PBData>&& items) = 0;
    // The same, with what the decoding threads know of each envelope (`decoded[i]` for items[i], or empty
    // when not known): a dispatcher that weighs envelopes by their encoded size takes it from there instead
    // of measuring them again, and the texts renderDecoded made go with the envelope. `callerBusy`: more of
    // the lane's chunks wait behind these envelopes (the lane is the slower side), or other lanes decode
    // beside it: a destination then only queues them, and takes on no work of its own on the lane's thread
    // (ActionThread::addItems). By default none of these is used.
    virtual void dispatchDecoded(std::vector<PBData>&& items, std::vector<DecodedInfo>&& decoded,
                                 bool callerBusy) {
        (void)decoded;
        (void)callerBusy;
        dispatchItems(std::move(items));
    }
    // The texts the destinations would make of `envelope`'s records (parsed from `encodedSize` bytes), made
    // now by the thread that has just parsed it, while its records are in that thread's cache and not yet in
    // the lane's; they come back in dispatchDecoded beside the envelope. By default none.
    virtual Renderings renderDecoded(const PBData& envelope, size_t encodedSize) {
        (void)envelope;
        (void)encodedSize;
        return {};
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
