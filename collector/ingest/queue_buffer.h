#pragma once
// The raw-packet queue between the listeners and the one decoding thread.
//   addRawPacket (any listener thread): puts a received chunk at the end of the queue under a short lock;
//     never decodes, never blocks beyond that lock. Given a buffer, the queue takes it as it is; given bytes,
//     it copies them outside the lock into the buffer of a chunk decoded earlier when one of a fitting size
//     is spare (at least the chunk's size, at most twice it), so that a steady stream of chunks reuses memory
//     that is already mapped instead of drawing fresh pages from the allocator. At most kSpareBuffers
//     buffers of at most kMaxSpareBytes each are kept spare; they hold no bytes of any chunk.
//   addCloseMarker (the listener thread, when a connection closes): queues the marker behind the
//     connection's last chunk, so the decoding thread drops that connection's fragment in stream order and a
//     new connection with the same address and port starts clean.
//   decodePacketsAndDispatch (the decoding thread only): takes the whole queue at once and hands each chunk,
//     in arrival order, to the connection streams (which join it to its connection's fragment and decode the
//     complete frames), then the chunk's envelopes to the dispatcher. Returns false when the queue was empty.
//     Once abortDecoding is set, the pass stops at its next chunk and puts the chunks it has not decoded back
//     at the front of the queue: nothing acknowledged is dropped by a stop. Before each chunk the dispatcher
//     may hold the pass back (PacketDispatcher::waitForRoom) while an action can keep nothing more; that wait
//     ends on abortDecoding or endRoomWait, and the pass then stops in the same way.
//   Large frames: a deflated frame that inflates beyond PacketParser::kWholeInflateLimit is decoded a piece
//     at a time (large_frame_decoder.h), one step per frame per pass after the pass's chunks, and a piece
//     only while its actions have room (PacketDispatcher::hasRoomFor); the connection's later chunks and
//     close marker wait behind it, so each connection keeps its order while the other connections are served.
//     finishLargeFrames (the decoding thread, at a stop) completes them and queues what waited behind them
//     again undecoded.
//   waitForArrival (the decoding thread): waits up to `ms` for a chunk or close marker added since the last
//     wait, or for wakeDecoder (a stop); true when one came.
//   rawPacketCount (the health check): the number of chunks waiting (close markers hold no data and are not
//     counted).
//   isFull / hasRoom (the listeners): the bytes waiting have reached the bound / fallen below half of it.
//     Waiting bytes include the chunks a decoding pass has taken and not yet decoded, so the bound holds for
//     all raw bytes in memory (rawPacketBytes). The queue itself never refuses a chunk: a listener stops
//     reading from a connection once the queue is full and resumes when it has room, so the queue exceeds its
//     bound by at most one chunk per connection.
//   takeUndecoded (after the decoding thread has stopped): every held fragment, then every queued chunk, in
//     order, leaving the queue empty (the stop writes them to the raw file, see raw_packet_file.h).
// Destroying the queue drops what is still in it (logged at level 1).

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "collector/ingest/connection_streams.h"
#include "collector/ingest/packet_dispatcher.h"
#include "collector/ingest/packet_parser.h"
#include "collector/ingest/raw_packet.h"
#include "common/logging_file.h"
#include "platform/win32/sync.h"

namespace dorvane::velmora::collector {

class QueueBuffer {
  public:
    // Enough to keep the decoding thread busy for some 50 ms at full speed, long past a listener's resume;
    // more only holds memory while decoding is the slower side (measured: 32 MiB gave no more records/s,
    // and a peak some 40 MiB higher).
    static constexpr uint64_t kDefaultMaxQueuedBytes = 16ull * 1024 * 1024;
    // Spare buffers: enough for the chunks one pass of sixteen busy connections decodes; a chunk below
    // kMinSpareBytes comes from the allocator's small classes, which are cheap without this.
    static constexpr size_t kSpareBuffers = 32;
    static constexpr size_t kMinSpareBytes = 4096;
    static constexpr size_t kMaxSpareBytes = 128 * 1024;

    explicit QueueBuffer(logging::LoggingFile& log, PacketDispatcher* dispatcher = nullptr);
    ~QueueBuffer();
    QueueBuffer(const QueueBuffer&) = delete;
    QueueBuffer& operator=(const QueueBuffer&) = delete;

    void addRawPacket(const uint8_t* data, int32_t length, const std::string& connectionKey);
    void addRawPacket(std::vector<uint8_t>&& data, const std::string& connectionKey);
    void addCloseMarker(const std::string& connectionKey);
    bool decodePacketsAndDispatch();
    void finishLargeFrames();
    bool hasLargeFrames() const { return !largeFrames_.empty(); }
    bool waitForArrival(uint32_t ms);
    void wakeDecoder();
    size_t rawPacketCount();
    uint64_t rawPacketBytes() const { return rawPacketBytes_.load(std::memory_order_relaxed); }
    bool isFull() const { return rawPacketBytes() >= maxQueuedBytes_.load(std::memory_order_relaxed); }
    bool hasRoom() const { return rawPacketBytes() < maxQueuedBytes_.load(std::memory_order_relaxed) / 2; }
    void setMaxQueuedBytes(uint64_t bytes) { maxQueuedBytes_.store(bytes); }

    // The action manager is created after the queue; until it is set, decoded envelopes are dropped (logged).
    void setDispatcher(PacketDispatcher* dispatcher) { dispatcher_.store(dispatcher); }
    void abortDecoding() { abortDecoding_.store(true); }
    // Ends a wait for room at once (a stop): the chunk it held stays undecoded.
    void endRoomWait() { roomWaitEnded_.store(true); }
    std::vector<RawPacket> takeUndecoded();

    // Decoding thread only.
    void dropIdleFragments() { streams_.dropIdle(); }
    ConnectionStreams& streams() { return streams_; }
    size_t fragmentCount() const { return streams_.fragmentCount(); }
    size_t spareBufferCount();
    uint64_t fragmentBytes() const { return streams_.fragmentBytes(); }

    PacketParser& parser() { return parser_; }

  private:
    struct LargeFrame {
        std::unique_ptr<LargeFrameDecoder> decoder;
        std::list<RawPacket> behind;  // the connection's chunks and close marker after the frame
    };

    void push(RawPacket packet);
    // A spare buffer that fits `length` bytes (empty when none does), and the way back for a decoded chunk's.
    std::vector<uint8_t> takeSpare(size_t length);
    void keepSpare(std::vector<uint8_t>&& buffer);
    void dispatch(std::vector<PBData>&& items);
    void decodeChunk(RawPacket&& chunk);
    // One step of every large frame whose actions have room (toTheEnd: every frame to its end, room or not,
    // and what waited behind them goes back to the queue); true when some step ran.
    bool stepLargeFrames(PacketDispatcher* target, bool toTheEnd);
    // Puts chunks back at the front of the queue, undecoded.
    void keepUndecoded(std::list<RawPacket>& chunks);

    logging::LoggingFile& log_;
    std::atomic<PacketDispatcher*> dispatcher_;
    std::atomic<bool> abortDecoding_{false};
    std::atomic<bool> roomWaitEnded_{false};
    win32::CRITICAL_SECTION rawListLock_;
    win32::HANDLE arrival_;  // auto-reset, set by push and wakeDecoder
    std::list<RawPacket> rawPackets_;
    size_t rawPacketCount_ = 0;
    std::atomic<uint64_t> rawPacketBytes_{0};  // added under rawListLock_; taken off as chunks are decoded
    std::atomic<uint64_t> maxQueuedBytes_{kDefaultMaxQueuedBytes};
    PacketParser parser_;
    ConnectionStreams streams_;
    std::map<std::string, LargeFrame> largeFrames_;  // decoding thread only
    win32::CRITICAL_SECTION spareLock_;              // never held with rawListLock_
    std::vector<std::vector<uint8_t>> spare_;
};

}  // namespace dorvane::velmora::collector
