#pragma once
// The raw-packet queue between the listeners and the one decoding thread.
//   addRawPacket (any listener thread): copies a received chunk to the end of the queue under a short lock;
//     never decodes, never blocks beyond that lock.
//   decodePacketsAndDispatch (the decoding thread only): takes the whole queue at once, joins each chunk to
//     its connection's fragment, decodes the complete frames with the parser and hands the envelopes to the
//     dispatcher. Returns false when the queue was empty.
//   rawPacketCount (the health check): the number of chunks waiting.
//   isFull / hasRoom (the listeners): the bytes waiting have reached the bound / fallen below half of it. The
//     queue itself never refuses a chunk: a listener stops reading from a connection once the queue is full
//     and resumes when it has room, so the queue exceeds its bound by at most one chunk per connection.
// Fragments (per connection key, decoding thread only): the start of a frame whose end has not arrived. A
// fragment is bounded by the largest frame the codec accepts; one idle for kFragmentIdleSeconds (clock seam)
// is dropped, as is one whose connection the listener reports closed (dropFragment); and all fragments
// together stay below kMaxTotalFragmentBytes, the least recently used going first. Every drop is logged.
// Destroying the queue drops what is still in it (logged at level 1).

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "collector/ingest/fragment_buffer.h"
#include "collector/ingest/packet_dispatcher.h"
#include "collector/ingest/packet_parser.h"
#include "collector/ingest/raw_packet.h"
#include "common/logging_file.h"
#include "platform/win32/sync.h"

namespace dorvane::velmora::collector {

class QueueBuffer {
  public:
    static constexpr int64_t kFragmentIdleSeconds = 1800;
    static constexpr uint64_t kMaxTotalFragmentBytes = 256ull * 1024 * 1024;
    static constexpr uint64_t kDefaultMaxQueuedBytes = 64ull * 1024 * 1024;

    explicit QueueBuffer(logging::LoggingFile& log, PacketDispatcher* dispatcher = nullptr);
    ~QueueBuffer();
    QueueBuffer(const QueueBuffer&) = delete;
    QueueBuffer& operator=(const QueueBuffer&) = delete;

    void addRawPacket(const uint8_t* data, int32_t length, const std::string& connectionKey);
    bool decodePacketsAndDispatch();
    size_t rawPacketCount();
    uint64_t rawPacketBytes() const { return rawPacketBytes_.load(std::memory_order_relaxed); }
    bool isFull() const { return rawPacketBytes() >= maxQueuedBytes_.load(std::memory_order_relaxed); }
    bool hasRoom() const { return rawPacketBytes() < maxQueuedBytes_.load(std::memory_order_relaxed) / 2; }
    void setMaxQueuedBytes(uint64_t bytes) { maxQueuedBytes_.store(bytes); }

    // The action manager is created after the queue; until it is set, decoded envelopes are dropped (logged).
    void setDispatcher(PacketDispatcher* dispatcher) { dispatcher_.store(dispatcher); }
    // Decoding thread only.
    void dropFragment(const std::string& connectionKey);
    void dropIdleFragments();
    size_t fragmentCount() const { return fragments_.size(); }
    uint64_t fragmentBytes() const { return fragmentBytes_; }

    PacketParser& parser() { return parser_; }

    std::atomic<bool> abortDecoding_{false};

  private:
    RawPacket mergeFragment(RawPacket chunk);
    // Keeps the parser's unconsumed tail as the connection's fragment, within the bounds above.
    void keepTail(const std::string& connectionKey, const char* message);
    void dispatch(const std::vector<PBData>& items);

    logging::LoggingFile& log_;
    std::atomic<PacketDispatcher*> dispatcher_;
    win32::CRITICAL_SECTION rawListLock_;
    std::list<RawPacket> rawPackets_;
    size_t rawPacketCount_ = 0;
    std::atomic<uint64_t> rawPacketBytes_{0};  // written under rawListLock_
    std::atomic<uint64_t> maxQueuedBytes_{kDefaultMaxQueuedBytes};
    std::map<std::string, std::unique_ptr<FragmentBuffer>> fragments_;
    uint64_t fragmentBytes_ = 0;
    PacketParser parser_;
};

}  // namespace dorvane::velmora::collector
