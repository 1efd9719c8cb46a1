/*
 * Holds, per connection key, the bytes of a frame one chunk began and a later chunk must finish,
 * keeping running totals of bytes held and of capacity reserved. feed first lets continueFragment
 * complete the connection's fragment from the chunk's head, then hands the remainder to keepTail,
 * which decodes whole frames in place and keeps only the incomplete end. grow is the one path that
 * adds bytes and enforces the total bound by evicting the least recently used other fragments;
 * forget is the one path that removes a fragment and subtracts it from both totals. When the
 * parser reports a large frame, the unread rest of the chunk is parked in behindLargeFrame_ and
 * feed stops decoding.
 */
#include "collector/ingest/connection_streams.h"

#include <algorithm>
#include <climits>

#include "platform/win32/clock.h"

namespace dorvane::velmora::collector {

namespace {
constexpr const char* kFunction = "dorvane::velmora::collector::ConnectionStreams";
constexpr size_t kHeaderLength = PacketEncoderDecoderV1::kHeaderLength;

// The log calls take int32_t, so any size above INT32_MAX is reported as INT32_MAX.
int32_t clampInt(uint64_t value) { return int32_t(std::min<uint64_t>(value, INT32_MAX)); }
}  // namespace

void ConnectionStreams::drop(Fragments::iterator it, const char* why) {
    log_.logTextNumber(logging::kLogWarning, kFunction, why, it->first, clampInt(it->second->used()));
    forget(it);
}

void ConnectionStreams::forget(Fragments::iterator it) {
    // The min keeps the unsigned totals from wrapping below zero.
    fragmentBytes_ -= std::min<uint64_t>(fragmentBytes_, it->second->used());
    reservedBytes_ -= std::min<uint64_t>(reservedBytes_, it->second->capacity());
    fragments_.erase(it);
}

void ConnectionStreams::close(const std::string& connectionKey) {
    const auto it = fragments_.find(connectionKey);
    if (it != fragments_.end()) drop(it, "Connection closed, dropping its fragment");
}

void ConnectionStreams::dropIdle() {
    const int64_t now = win32::time64();
    for (auto it = fragments_.begin(); it != fragments_.end();) {
        // next is taken first because drop erases the entry and invalidates it.
        const auto next = std::next(it);
        // Strictly more than 1800 seconds idle is dropped; exactly 1800 is kept.
        if (now - it->second->lastUse > kFragmentIdleSeconds)
            drop(it, "Dropping fragment of idle connection");
        it = next;
    }
}

std::vector<RawPacket> ConnectionStreams::takeFragments() {
    std::vector<RawPacket> out;
    for (auto& [key, fragment] : fragments_) out.push_back(fragment->take());
    // The totals are zeroed with the map because every fragment has been handed out.
    fragments_.clear();
    fragmentBytes_ = 0;
    reservedBytes_ = 0;
    return out;
}

FragmentBuffer& ConnectionStreams::grow(const std::string& connectionKey, const uint8_t* data,
                                        size_t length) {
    // E.g. bound 100, 90 held, 20 incoming: other connections are dropped oldest lastUse first
    // until held plus 20 is at most 100; the connection being fed is never its own victim.
    while (fragmentBytes_ + length > maxTotalBytes_) {
        auto oldest = fragments_.end();
        for (auto it = fragments_.begin(); it != fragments_.end(); ++it)
            if (it->first != connectionKey &&
                (oldest == fragments_.end() || it->second->lastUse < oldest->second->lastUse))
                oldest = it;
        if (oldest == fragments_.end()) break;  // one fragment alone is bounded by the largest frame
        log_.logTextNumber(logging::kLogError, kFunction,
                           "Fragment memory limit reached, dropping fragment of connection", oldest->first,
                           clampInt(oldest->second->used()));
        forget(oldest);
    }
    // operator[] inserts an empty slot on first use, which the next line fills.
    auto& slot = fragments_[connectionKey];
    if (!slot) slot = std::make_unique<FragmentBuffer>(connectionKey);
    // A frame's whole size is reserved while every reservation together fits the bound: then its bytes are
    // copied once. Past it, the fragment grows by doubling, so a peer announcing large frames and sending
    // little cannot make the reservations run away.
    const uint64_t before = slot->capacity();
    // before is subtracted because this fragment's capacity is already in the total; e.g. bound
    // 100, reserved 70 of which this fragment has 10, frame 40: 70 - 10 + 40 = 100 fits, so the
    // whole frame is reserved.
    const bool whole = slot->frameSize > 0 && reservedBytes_ - before + slot->frameSize <= maxTotalBytes_;
    // Never refused: the bytes held are at most one frame, which the codec bounds below kMaxFragmentBytes.
    if (slot->append(data, length, whole)) fragmentBytes_ += length;
    // Only the change in capacity is added, so the total tracks the sum of all capacities
    // whichever way append grew.
    reservedBytes_ += slot->capacity() - before;
    // lastUse orders eviction in grow and decides dropIdle.
    slot->lastUse = win32::time64();
    return *slot;
}

size_t ConnectionStreams::continueFragment(Fragments::iterator it, const uint8_t* data, size_t length,
                                           std::vector<PBData>& out, std::vector<DecodedInfo>& infos) {
    // The key is copied because this entry, and the string inside it, is erased before the method
    // returns.
    const std::string key = it->first;
    FragmentBuffer* fragment = it->second.get();
    size_t at = 0;
    if (fragment->frameSize == 0) {
        // The header itself was cut: complete it first, then learn the frame's size.
        at = std::min(length, kHeaderLength - std::min(kHeaderLength, fragment->used()));
        fragment = &grow(key, data, at);
        // The header is still short only when the whole chunk went into it, so all of it is
        // reported used.
        if (fragment->used() < kHeaderLength) return at;
        const FrameHeader header = PacketEncoderDecoderV1::readHeader(fragment->data(), fragment->used());
        // A header that is invalid and gives no length cannot bound the frame, so the held bytes
        // are scanned again for the next frame.
        if (header.status != FrameHeader::Status::kValid && !header.knownLength)
            return rescan(key, data + at, length - at, out, infos) + at;
        fragment->frameSize = header.frameSize();
    }
    // Only what the frame still lacks is taken; the rest of the chunk is left for keepTail.
    const size_t take = size_t(std::min<uint64_t>(length - at, fragment->frameSize - fragment->used()));
    fragment = &grow(key, data + at, take);
    at += take;
    if (fragment->used() < fragment->frameSize) return at;
    const FrameHeader header = PacketEncoderDecoderV1::readHeader(fragment->data(), fragment->used());
    // Only a fragment keepTail marked unverified is checksummed here; a mismatch sends the held
    // bytes to rescan.
    if (fragment->unverified && !PacketEncoderDecoderV1::checksumMatches(fragment->data(), header))
        return rescan(key, data + at, length - at, out, infos) + at;
    if (header.knownLength) {
        // Whole, and nothing in it to decode: the parser dumps it and skips exactly it.
        PacketParser::Result skipped =
            parser_.extractCompleteDataObjects(fragment->data(), fragment->used(), key);
        (void)skipped;
    } else if (!parser_.decodeFrame(fragment->data(), header, key, out, infos)) {
        // When decodeFrame fails, the unread rest of the chunk is parked for takeBehindLargeFrame.
        behindLargeFrame_ = RawPacket(data + at, int32_t(length - at), key);
    }
    // The completed frame's fragment is released on every branch that gets here.
    forget(fragments_.find(key));
    // Returning the whole length makes feed skip keepTail while the parser holds a large frame.
    return parser_.hasLargeFrame() ? length : at;
}

size_t ConnectionStreams::rescan(const std::string& key, const uint8_t* data, size_t length,
                                 std::vector<PBData>& out, std::vector<DecodedInfo>& infos) {
    // The held bytes start no frame after all: they and the rest of the chunk are scanned once more, from
    // behind their first byte. Rare, so the one copy does not matter.
    const auto it = fragments_.find(key);
    // The held bytes are copied out before forget frees their buffer.
    std::vector<uint8_t> joined(it->second->data(), it->second->data() + it->second->used());
    joined.insert(joined.end(), data, data + length);
    forget(it);
    // resync is true only on this path; feed's own call passes false.
    keepTail(key, joined.data(), joined.size(), true, out, infos);
    // The whole remainder is reported used, even when keepTail kept part of it as a new fragment.
    return length;
}

void ConnectionStreams::keepTail(const std::string& key, const uint8_t* data, size_t length, bool resync,
                                 std::vector<PBData>& out, std::vector<DecodedInfo>& infos) {
    PacketParser::Result result =
        parser_.extractCompleteDataObjects(data, length, key, resync, std::move(out), std::move(infos));
    // out and infos travel through the parser and back, so results continueFragment produced stay
    // ahead in stream order.
    out = std::move(result.envelopes);
    infos = std::move(result.decoded);
    if (result.largeFrame) {
        // The bytes behind the large frame are parked and no fragment is kept for them.
        behindLargeFrame_ = RawPacket(data + result.consumed, int32_t(length - result.consumed), key);
        return;
    }
    if (result.consumed < length) {
        log_.logNumber(logging::kLogDetail, kFunction, "Keeping the incomplete frame at the chunk's end",
                       clampInt(length - result.consumed));
        FragmentBuffer& fragment = grow(key, data + result.consumed, length - result.consumed);
        // frameSize 0 tells continueFragment that the header itself is still incomplete.
        fragment.frameSize = result.tailFrameSize;
        fragment.unverified = result.tailUnverified;
    }
}

std::vector<PBData> ConnectionStreams::feed(const std::string& connectionKey, const uint8_t* data,
                                            size_t length, std::vector<DecodedInfo>* decoded) {
    std::vector<PBData> out;
    std::vector<DecodedInfo> infos;
    size_t at = 0;
    if (const auto it = fragments_.find(connectionKey); it != fragments_.end())
        at = continueFragment(it, data, length, out, infos);
    // The fragment check keeps a frame that continueFragment left incomplete from being decoded a
    // second time.
    if (at < length && !parser_.hasLargeFrame() && fragments_.find(connectionKey) == fragments_.end())
        keepTail(connectionKey, data + at, length - at, false, out, infos);
    // Called on every feed, also for a chunk that only extended a fragment.
    parser_.finishChunk();
    // Without a `decoded` pointer the gathered infos are discarded.
    if (decoded != nullptr) *decoded = std::move(infos);
    return out;
}

}  // namespace dorvane::velmora::collector
