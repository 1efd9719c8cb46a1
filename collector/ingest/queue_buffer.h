#pragma once
// The raw-packet queue between the listeners and the decoding threads. The queue is cut into decoding lanes
// (laneCount, fixed at construction), each with its own list of chunks, parser, connection streams and large
// frames, decoded by a thread of its own (queue_manager.h); the spare buffers, the byte bound, the dump files
// and the flags below are the lanes' together. A connection key is routed to one lane from its first chunk
// until its lane has decoded its last close marker (a new connection with the same key that comes before
// then goes to the same lane, behind the old one): every chunk and close marker of one connection go to one
// lane, so one connection's records keep their order exactly; records of different connections may
// interleave at the dispatcher. A key new to the queue goes to the lane with the fewest keys.
//   addRawPacket (any listener thread): puts a received chunk at the end of its lane under a short lock;
//     never decodes, never blocks beyond that lock. With a receipt, the decoding thread hands its ticket back
//     (frame_receipts.h) when it takes a whole frame that the chunk completes. Given a buffer, the queue
//     takes it as it is; given bytes, it copies them outside the lock into the buffer of a chunk decoded
//     earlier when one of a fitting size is spare (at least the chunk's size, at most twice it), so that a
//     steady stream of chunks reuses memory that is already mapped instead of drawing fresh pages from the
//     allocator. At most kSpareBuffers buffers of at most kMaxSpareBytes each are kept spare; they hold no
//     bytes of any chunk.
//   queueRawPacket: addRawPacket that leaves the wake of the lane's decoding thread to the LaneWake it
//     returns (its wake(), or its end at the latest): a listener queues the chunk, sends its acknowledgement
//     and only then wakes the thread, so that the reply does not wait while the woken thread takes its
//     processor.
//   addCloseMarker (the listener thread, when a connection closes): queues the marker behind the
//     connection's last chunk, so its lane drops that connection's fragment in stream order and a new
//     connection with the same address and port starts clean.
//   addKeptPacket (the start, before any listener runs): queues a chunk or close marker the last stop kept
//     (raw_packet_file.h). Until every kept one is settled (keptSettled), no lane decodes a chunk queued
//     otherwise: what agents send after a start reaches the dispatcher behind everything kept, whichever lane
//     it is in, and waits in the queue meanwhile, its bytes counted against the bound like any backlog (the
//     listeners run from the start and pace their agents by the bound). The last kept one to settle wakes
//     every lane.
//   decodePacketsAndDispatch(lane) (that lane's decoding thread only): takes the lane's whole list at once
//     and hands each chunk, in arrival order, to the lane's connection streams (which join it to its
//     connection's fragment and decode the complete frames), then the chunk's envelopes to the dispatcher,
//     with what their parse knew of them (decoded_info.h; the helpers have the dispatcher make its texts of
//     what they parse, PacketDispatcher::renderDecoded) and whether the lane is busy (more of its bytes wait
//     behind them, or other lanes have connections too). Returns false when the lane was empty. Once
//     abortDecoding is set, the pass stops at its next chunk and puts the chunks it has not decoded back at
//     the front of the lane: nothing acknowledged is dropped by a stop. Before each chunk the dispatcher may
//     hold the pass back (PacketDispatcher::waitForRoom) while an action can keep nothing more, or has enough
//     decoded items in hand; that wait ends on abortDecoding or endRoomWait, and the pass then stops in the
//     same way.
//   Large frames: a deflated frame that inflates beyond PacketParser::kWholeInflateLimit is decoded a piece
//     at a time (large_frame_decoder.h), one step per frame per pass after the pass's chunks, and a piece
//     only while its actions have room (PacketDispatcher::hasRoomFor); the connection's later chunks and
//     close marker wait behind it, so each connection keeps its order while the other connections are served.
//     finishLargeFrames (the lane's decoding thread, at a stop) completes them and queues what waited behind
//     them again undecoded.
//   waitForArrival (the lane's decoding thread): waits up to `ms` for a chunk or close marker added to the
//     lane since the last wait, or for wakeDecoder (a stop, which wakes every lane); true when one came.
//   rawPacketCount (the health check): the number of chunks waiting in every lane (close markers hold no
//     data and are not counted).
//   isSettled (any thread): true once every chunk and close marker queued so far has been decoded and its
//     envelopes handed to the dispatcher, a large frame's to the last one: nothing waits in a lane, behind
//     a large frame or in a decoding pass. A chunk is counted from its push until its dispatch has returned,
//     so the answer never runs ahead of the dispatcher. keptSettled: the same for the kept ones alone.
//   isFull / hasRoom: the bytes waiting have reached the bound / fallen below half of it. Waiting bytes
//     include the chunks a decoding pass has taken and not yet decoded, so the bound holds for all raw bytes
//     in memory in every lane (rawPacketBytes).
//   isFullFor / hasRoomFor (the listeners): the same for one connection, whose lane may hold an equal share
//     of the bound among the lanes that have connections (the whole bound while one has): full once the
//     queue is full or its lane holds its share; room again once the queue is below its bound and the lane
//     below half its share (a connection the queue has no route for: hasRoom). So a lane whose agents sent
//     in a burst does not hold the whole bound while the other lanes run dry: each lane keeps its own
//     backlog to decode. The queue itself never refuses a chunk: a listener stops reading from a connection
//     once the queue is full for it and resumes when it has room, so the queue exceeds its bound by at most
//     one chunk per connection.
//   takeUndecoded (after every decoding thread has stopped): lane by lane, every held fragment, then every
//     large frame with what waits behind it, then every queued chunk, in order, leaving the queue empty (the
//     stop writes them to the raw file, see raw_packet_file.h). A connection's records are all in one lane,
//     so each connection's come out in stream order.
//   Fragments: each lane's connection streams keep their fragments within an equal share of
//     ConnectionStreams::kMaxTotalFragmentBytes (setMaxFragmentBytes), so all of them stay within it.
//   The calls for a lane's decoding thread have a form without a lane that serves every lane in turn, for one
//     thread that decodes them all while no decoding thread runs (tests, tools).
// Destroying the queue drops what is still in it (logged at level 1).

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "collector/ingest/connection_streams.h"
#include "collector/ingest/dump_reporter.h"
#include "collector/ingest/packet_dispatcher.h"
#include "collector/ingest/packet_parser.h"
#include "collector/ingest/raw_packet.h"
#include "common/logging_file.h"
#include "platform/win32/sync.h"

namespace dorvane::velmora::collector {

class QueueBuffer {
  public:
    // Enough to keep the decoding threads busy for some 50 ms at full speed, long past a listener's resume;
    // more only holds memory while decoding is the slower side (measured: 32 MiB gave no more records/s,
    // and a peak some 40 MiB higher).
    static constexpr uint64_t kDefaultMaxQueuedBytes = 16ull * 1024 * 1024;
    // Spare buffers: enough for the chunks one pass of sixteen busy connections decodes; a chunk below
    // kMinSpareBytes comes from the allocator's small classes, which are cheap without this.
    static constexpr size_t kSpareBuffers = 32;
    static constexpr size_t kMinSpareBytes = 4096;
    static constexpr size_t kMaxSpareBytes = 128 * 1024;
    static constexpr size_t kMaxLanes = 4;

    // The collector's lanes: half the processors, at least one, at most kMaxLanes (the listeners and the
    // actions need the other half).
    static size_t defaultLaneCount();

    explicit QueueBuffer(logging::LoggingFile& log, PacketDispatcher* dispatcher = nullptr, size_t lanes = 1);
    ~QueueBuffer();
    QueueBuffer(const QueueBuffer&) = delete;
    QueueBuffer& operator=(const QueueBuffer&) = delete;

    size_t laneCount() const { return lanes_.size(); }

    // Wakes a lane's decoding thread once: at wake(), or when it goes if it has not yet.
    class LaneWake {
      public:
        LaneWake(LaneWake&& other) noexcept : arrival_(std::exchange(other.arrival_, nullptr)) {}
        LaneWake& operator=(LaneWake&&) = delete;
        ~LaneWake() { wake(); }
        void wake();

      private:
        friend class QueueBuffer;
        explicit LaneWake(win32::HANDLE arrival) : arrival_(arrival) {}
        win32::HANDLE arrival_;
    };

    void addRawPacket(const uint8_t* data, int32_t length, const std::string& connectionKey,
                      FrameReceipt receipt = {});
    [[nodiscard]] LaneWake queueRawPacket(const uint8_t* data, int32_t length,
                                          const std::string& connectionKey, FrameReceipt receipt = {});
    void addRawPacket(std::vector<uint8_t>&& data, const std::string& connectionKey);
    void addCloseMarker(const std::string& connectionKey);
    void addKeptPacket(RawPacket&& packet);
    bool decodePacketsAndDispatch(size_t lane);
    bool decodePacketsAndDispatch();
    void finishLargeFrames(size_t lane);
    void finishLargeFrames();
    bool hasLargeFrames(size_t lane) const { return !lanes_[lane]->largeFrames.empty(); }
    bool hasLargeFrames() const;
    bool waitForArrival(size_t lane, uint32_t ms);
    void wakeDecoder();
    size_t rawPacketCount();
    bool isSettled() const { return unsettled_.load(std::memory_order_acquire) == 0; }
    bool keptSettled() const { return keptUnsettled_.load(std::memory_order_acquire) == 0; }
    uint64_t rawPacketBytes() const { return rawPacketBytes_.load(std::memory_order_relaxed); }
    bool isFull() const { return rawPacketBytes() >= maxQueuedBytes_.load(std::memory_order_relaxed); }
    bool hasRoom() const { return rawPacketBytes() < maxQueuedBytes_.load(std::memory_order_relaxed) / 2; }
    bool isFullFor(const std::string& connectionKey);
    bool hasRoomFor(const std::string& connectionKey);
    void setMaxQueuedBytes(uint64_t bytes) { maxQueuedBytes_.store(bytes); }

    // The action manager is created after the queue; until it is set, decoded envelopes are dropped (logged).
    void setDispatcher(PacketDispatcher* dispatcher) { dispatcher_.store(dispatcher); }
    void abortDecoding() { abortDecoding_.store(true); }
    // Ends a wait for room at once (a stop): the chunk it held stays undecoded.
    void endRoomWait() { roomWaitEnded_.store(true); }
    std::vector<RawPacket> takeUndecoded();

    // Threads that help each lane decode its chunks' frames (frame_decode_helpers.h); null for none. Set
    // while no lane decodes; the helpers outlive their use.
    void setDecodeHelpers(FrameDecodeHelpers* helpers) {
        for (auto& lane : lanes_) lane->parser.setHelpers(helpers);
    }

    // The dump files every lane's parser writes (their directory may be set from any thread).
    DumpReporter& dumps() { return dumps_; }

    // The lane's decoding thread only; without a lane, while no decoding thread runs.
    void dropIdleFragments(size_t lane) { lanes_[lane]->streams.dropIdle(); }
    void dropIdleFragments();
    size_t fragmentCount() const;
    uint64_t fragmentBytes() const;
    // The bound of every lane's fragments together, shared equally between the lanes.
    void setMaxFragmentBytes(uint64_t bytes);
    size_t spareBufferCount();

  private:
    struct LargeFrame {
        std::unique_ptr<LargeFrameDecoder> decoder;
        std::list<RawPacket> behind;  // the connection's chunks and close marker after the frame
        bool kept = false;            // it began in a kept chunk
    };
    struct Lane {
        Lane(logging::LoggingFile& log, DumpReporter& dumps);
        ~Lane();
        win32::CRITICAL_SECTION lock;
        win32::HANDLE arrival;  // auto-reset, set by push and wakeDecoder
        std::list<RawPacket> packets;
        size_t count = 0;  // chunks in `packets` (close markers not counted)
        // The lane's part of rawPacketBytes_: its chunks queued, taken and not decoded, behind large frames.
        std::atomic<uint64_t> bytes{0};
        // The lane's decoding thread only.
        PacketParser parser;
        ConnectionStreams streams;
        std::map<std::string, LargeFrame> largeFrames;
    };
    // Where a connection's records go: its lane, until its last close marker queued was decoded.
    struct Route {
        size_t lane = 0;
        size_t closing = 0;  // close markers queued and not yet decoded
        bool open = false;   // a chunk came after the last close marker
    };

    // The lane of the connection, made when it is new (closing: a close marker is queued for it).
    size_t route(const std::string& connectionKey, bool closing);
    // Its lane decoded a close marker of the connection: the route ends when nothing of it is left.
    void closed(const std::string& connectionKey);
    // Puts the packet at the end of its lane; the lane's event that wakes its decoding thread.
    win32::HANDLE push(RawPacket packet, bool closing);
    // `bytes` (negative: taken off) waiting in `lane`, counted in the lane and in the queue.
    void countWaiting(Lane& lane, int64_t bytes);
    // What one lane may hold: the bound shared by the lanes that have connections.
    uint64_t laneShare() const;
    // The lane the connection is routed to; null when it has no route.
    const Lane* laneOf(const std::string& connectionKey);
    // A spare buffer that fits `length` bytes (empty when none does), and the way back for a decoded chunk's.
    std::vector<uint8_t> takeSpare(size_t length);
    void keepSpare(std::vector<uint8_t>&& buffer);
    // Hands the envelopes to the dispatcher, with what their parse knew of them when known and whether the
    // lane is busy (see dispatchDecoded).
    void dispatch(std::vector<PBData>&& items, std::vector<DecodedInfo>&& decoded = {}, bool laneBusy = true);
    void decodeChunk(Lane& lane, RawPacket&& chunk);
    // One step of every large frame whose actions have room (toTheEnd: every frame to its end, room or not,
    // and what waited behind them goes back to the queue); true when some step ran.
    bool stepLargeFrames(Lane& lane, PacketDispatcher* target, bool toTheEnd);
    // One chunk, close marker or large frame is settled (see unsettled_; `kept`: one of keptUnsettled_).
    void settle(bool kept);
    // The chunk waits: it was not kept and kept ones are still to be settled.
    bool waitsBehindKept(const RawPacket& chunk) const { return !chunk.kept && !keptSettled(); }
    // Puts chunks back at the front of the lane, undecoded.
    void keepUndecoded(Lane& lane, std::list<RawPacket>& chunks);

    logging::LoggingFile& log_;
    std::atomic<PacketDispatcher*> dispatcher_;
    std::atomic<bool> abortDecoding_{false};
    std::atomic<bool> roomWaitEnded_{false};
    std::atomic<uint64_t> rawPacketBytes_{0};  // added when queued; taken off as chunks are decoded
    // Chunks, close markers and large frames not yet settled (isSettled): added when one is queued (or a
    // large frame begins), taken off once it is dispatched (a large frame: its last envelope).
    std::atomic<int64_t> unsettled_{0};
    // Of those, the ones that were kept (addKeptPacket), or began in a kept chunk.
    std::atomic<int64_t> keptUnsettled_{0};
    std::atomic<uint64_t> maxQueuedBytes_{kDefaultMaxQueuedBytes};
    DumpReporter dumps_;
    std::vector<std::unique_ptr<Lane>> lanes_;
    win32::CRITICAL_SECTION routeLock_;  // never held with a lane's lock or spareLock_
    std::unordered_map<std::string, Route> routes_;
    std::vector<size_t> laneConnections_;  // routes per lane (under routeLock_)
    std::atomic<size_t> busyLanes_{0};     // lanes with routes (written under routeLock_)
    win32::CRITICAL_SECTION spareLock_;    // never held with a lane's lock
    std::vector<std::vector<uint8_t>> spare_;
};

}  // namespace dorvane::velmora::collector
