#pragma once
// The one owner of its lane's connections' stream state (queue_buffer.h): it joins a connection's chunks to
// frames, keeps the incomplete tail as the connection's fragment, and drops fragments.
//   feed: decodes one chunk of a connection. A chunk is decoded in place; only the bytes of an incomplete
//     frame are kept, appended once to the fragment (which grows by its chunk and is never copied whole), so
//     a frame costs the same work in one chunk or in a thousand, and a chunk costs work in proportion to its
//     own bytes plus at most the one frame it completes. Reports of bad frames go out once per chunk.
//   close: the connection closed (its marker reached the lane's decoding thread): its fragment is dropped.
//   dropIdle: fragments idle for kFragmentIdleSeconds (clock seam) are dropped.
//   Bound: all fragments together stay below maxTotalBytes; a fragment that grows past it makes room by
//     dropping the least recently used fragments of other connections. Every drop is logged. A fragment
//     reserves its frame's whole size only while all reservations together fit the same bound.
//   takeFragments: the held fragments as chunks of their connections (for the raw file kept at a stop).
//   A frame too large to decode at once (the parser's takeLargeFrame) ends feed: the bytes of the stream
//   behind it are not decoded but handed out by takeBehindLargeFrame (a chunk of the connection, maybe
//   empty), to be fed once the large frame is done.
// The lane's decoding thread only; the parser is the lane's and outlives this object.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "collector/ingest/fragment_buffer.h"
#include "collector/ingest/packet_parser.h"
#include "collector/ingest/raw_packet.h"
#include "common/logging_file.h"

namespace dorvane::velmora::collector {

class ConnectionStreams {
  public:
    static constexpr int64_t kFragmentIdleSeconds = 1800;
    static constexpr uint64_t kMaxTotalFragmentBytes = 256ull * 1024 * 1024;

    ConnectionStreams(logging::LoggingFile& log, PacketParser& parser) : log_(log), parser_(parser) {}

    // The envelopes the chunk completed, in stream order; with `decoded`, beside each what its parse knew of
    // it (see PacketParser::Result).
    std::vector<PBData> feed(const std::string& connectionKey, const uint8_t* data, size_t length,
                             std::vector<DecodedInfo>* decoded = nullptr);
    void close(const std::string& connectionKey);
    void dropIdle();
    std::vector<RawPacket> takeFragments();
    RawPacket takeBehindLargeFrame() { return std::move(behindLargeFrame_); }

    size_t fragmentCount() const { return fragments_.size(); }
    uint64_t fragmentBytes() const { return fragmentBytes_; }
    void setMaxTotalBytes(uint64_t bytes) { maxTotalBytes_ = bytes; }

  private:
    using Fragments = std::map<std::string, std::unique_ptr<FragmentBuffer>>;
    // Appends to the connection's fragment (made when missing), first making room within the total bound.
    FragmentBuffer& grow(const std::string& connectionKey, const uint8_t* data, size_t length);
    // Joins the head of a chunk to the connection's fragment; returns the bytes of the chunk it used.
    size_t continueFragment(Fragments::iterator it, const uint8_t* data, size_t length,
                            std::vector<PBData>& out, std::vector<DecodedInfo>& infos);
    // The held fragment starts no frame: it and the chunk's rest are scanned for the next one (the chunk is
    // used up).
    size_t rescan(const std::string& key, const uint8_t* data, size_t length, std::vector<PBData>& out,
                  std::vector<DecodedInfo>& infos);
    // Decodes the frames in the bytes and keeps their incomplete end as the connection's fragment.
    void keepTail(const std::string& key, const uint8_t* data, size_t length, bool resync,
                  std::vector<PBData>& out, std::vector<DecodedInfo>& infos);
    void drop(Fragments::iterator it, const char* why);
    void forget(Fragments::iterator it);

    logging::LoggingFile& log_;
    PacketParser& parser_;
    Fragments fragments_;
    uint64_t fragmentBytes_ = 0;  // bytes held
    uint64_t reservedBytes_ = 0;  // capacity of all fragments
    uint64_t maxTotalBytes_ = kMaxTotalFragmentBytes;
    RawPacket behindLargeFrame_;
};

}  // namespace dorvane::velmora::collector
