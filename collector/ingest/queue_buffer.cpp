#include "collector/ingest/queue_buffer.h"

#include <algorithm>

#include "common/debug_names.h"

namespace dorvane::velmora::collector {

namespace {

using Names = logging::DebugNames<"dorvane::velmora::collector::QueueBuffer">;
constexpr std::string_view kDecodeFunction = Names::of<"decodePacketsAndDispatch">;
}  // namespace

QueueBuffer::QueueBuffer(logging::LoggingFile& log, PacketDispatcher* dispatcher)
    : log_(log), dispatcher_(dispatcher), parser_(log), streams_(log, parser_) {
    win32::InitializeCriticalSectionAndSpinCount(&rawListLock_, 4000);
    win32::InitializeCriticalSectionAndSpinCount(&spareLock_, 4000);
    spare_.reserve(kSpareBuffers);
    arrival_ = win32::CreateEventA(nullptr, false, false, nullptr);
}

QueueBuffer::~QueueBuffer() {
    {
        win32::CriticalSectionLock guard(&rawListLock_);
        log_.logNumber(logging::kLogError, Names::of<"~QueueBuffer">, "Shutting down with items in queue",
                       int32_t(rawPacketCount_));
        rawPackets_.clear();
        rawPacketCount_ = 0;
        rawPacketBytes_ = 0;
    }
    win32::DeleteCriticalSection(&rawListLock_);
    win32::DeleteCriticalSection(&spareLock_);
    win32::CloseHandle(arrival_);
}

void QueueBuffer::push(RawPacket packet) {
    {
        win32::CriticalSectionLock guard(&rawListLock_);
        rawPacketBytes_.fetch_add(packet.data.size(), std::memory_order_relaxed);
        if (!packet.closed) ++rawPacketCount_;
        rawPackets_.push_back(std::move(packet));
    }
    win32::SetEvent(arrival_);
}

bool QueueBuffer::waitForArrival(uint32_t ms) {
    return win32::WaitForSingleObject(arrival_, ms) == win32::WAIT_OBJECT_0;
}

void QueueBuffer::wakeDecoder() { win32::SetEvent(arrival_); }

std::vector<uint8_t> QueueBuffer::takeSpare(size_t length) {
    std::vector<uint8_t> buffer;
    if (length < kMinSpareBytes || length > kMaxSpareBytes) return buffer;
    win32::CriticalSectionLock guard(&spareLock_);
    // The smallest that fits, and only one that wastes at most the chunk's size: the queue's bound counts
    // the bytes of its chunks, not their buffers.
    size_t best = spare_.size();
    for (size_t i = 0; i < spare_.size(); ++i) {
        const size_t capacity = spare_[i].capacity();
        if (capacity >= length && capacity <= 2 * length &&
            (best == spare_.size() || capacity < spare_[best].capacity()))
            best = i;
    }
    if (best == spare_.size()) return buffer;
    buffer.swap(spare_[best]);
    spare_[best].swap(spare_.back());
    spare_.pop_back();
    return buffer;
}

void QueueBuffer::keepSpare(std::vector<uint8_t>&& buffer) {
    if (buffer.capacity() < kMinSpareBytes || buffer.capacity() > kMaxSpareBytes) return;
    buffer.clear();
    win32::CriticalSectionLock guard(&spareLock_);
    if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(buffer));
}

size_t QueueBuffer::spareBufferCount() {
    win32::CriticalSectionLock guard(&spareLock_);
    return spare_.size();
}

void QueueBuffer::addRawPacket(const uint8_t* data, int32_t length, const std::string& connectionKey) {
    RawPacket packet;
    packet.data = takeSpare(size_t(std::max(length, 0)));
    packet.data.assign(data, data + std::max(length, 0));  // copied outside the lock
    packet.connectionKey = connectionKey;
    push(std::move(packet));
}

void QueueBuffer::addRawPacket(std::vector<uint8_t>&& data, const std::string& connectionKey) {
    RawPacket packet;
    packet.data = std::move(data);
    packet.connectionKey = connectionKey;
    push(std::move(packet));
}

void QueueBuffer::addCloseMarker(const std::string& connectionKey) {
    RawPacket marker;
    marker.connectionKey = connectionKey;
    marker.closed = true;
    push(std::move(marker));
}

size_t QueueBuffer::rawPacketCount() {
    win32::CriticalSectionLock guard(&rawListLock_);
    return rawPacketCount_;
}

std::vector<RawPacket> QueueBuffer::takeUndecoded() {
    std::vector<RawPacket> out = streams_.takeFragments();
    // Only when the decoding thread could not finish them: the large frames and what waits behind them.
    for (auto& [key, large] : largeFrames_) {
        out.push_back(RawPacket(large.decoder->frame().data(), int32_t(large.decoder->frame().size()), key));
        for (RawPacket& packet : large.behind) out.push_back(std::move(packet));
    }
    largeFrames_.clear();
    win32::CriticalSectionLock guard(&rawListLock_);
    for (RawPacket& packet : rawPackets_) out.push_back(std::move(packet));
    rawPackets_.clear();
    rawPacketCount_ = 0;
    rawPacketBytes_ = 0;
    return out;
}

void QueueBuffer::dispatch(std::vector<PBData>&& items) {
    log_.logNumber(logging::kLogInfo, kDecodeFunction, "Dispatch complete data items", int32_t(items.size()));
    PacketDispatcher* target = dispatcher_.load();
    if (target != nullptr) {
        target->dispatchItems(std::move(items));
    } else if (!items.empty()) {
        log_.logNumber(logging::kLogError, kDecodeFunction, "No action manager, dropping decoded items",
                       int32_t(items.size()));
    }
}

void QueueBuffer::decodeChunk(RawPacket&& chunk) {
    const auto waiting = largeFrames_.find(chunk.connectionKey);
    if (waiting != largeFrames_.end()) {
        // The connection's stream goes on behind its large frame (its bytes stay counted until decoded).
        waiting->second.behind.push_back(std::move(chunk));
        return;
    }
    if (chunk.closed) {
        streams_.close(chunk.connectionKey);
        return;
    }
    std::vector<PBData> items = streams_.feed(chunk.connectionKey, chunk.data.data(), chunk.data.size());
    const size_t bytes = chunk.data.size();
    std::string key = std::move(chunk.connectionKey);
    keepSpare(std::move(chunk.data));  // its memory is spare or gone before the listeners learn of the room
    chunk = RawPacket();
    rawPacketBytes_.fetch_sub(bytes, std::memory_order_relaxed);
    dispatch(std::move(items));
    if (std::unique_ptr<LargeFrameDecoder> decoder = parser_.takeLargeFrame()) {
        LargeFrame& large = largeFrames_[key];
        large.decoder = std::move(decoder);
        RawPacket rest = streams_.takeBehindLargeFrame();
        if (!rest.data.empty()) {
            rawPacketBytes_.fetch_add(rest.data.size(), std::memory_order_relaxed);
            large.behind.push_back(std::move(rest));
        }
    }
}

bool QueueBuffer::stepLargeFrames(PacketDispatcher* target, bool toTheEnd) {
    bool stepped = false;
    std::vector<std::string> done;
    for (auto& [key, large] : largeFrames_) {
        LargeFrameDecoder& decoder = *large.decoder;
        LargeFrameDecoder::Step step = LargeFrameDecoder::Step::kMore;
        do {
            // A piece goes out only while its actions take more: the frame waits, not the other agents.
            if (!toTheEnd && target != nullptr && decoder.makesPieces() &&
                !target->hasRoomFor(decoder.envelope()))
                break;
            std::vector<PBData> pieces;
            step = decoder.step(pieces);
            stepped = true;
            if (!pieces.empty()) dispatch(std::move(pieces));
        } while (toTheEnd && step == LargeFrameDecoder::Step::kMore);
        if (step == LargeFrameDecoder::Step::kFailed) parser_.reportUndecodable(decoder);
        if (step != LargeFrameDecoder::Step::kMore) done.push_back(key);
    }
    for (const std::string& key : done) {
        auto node = largeFrames_.extract(key);
        if (toTheEnd) {
            keepUndecoded(node.mapped().behind);
            continue;
        }
        for (RawPacket& chunk : node.mapped().behind) decodeChunk(std::move(chunk));
    }
    return stepped;
}

void QueueBuffer::keepUndecoded(std::list<RawPacket>& chunks) {
    size_t count = 0;
    for (const RawPacket& packet : chunks)
        if (!packet.closed) ++count;
    win32::CriticalSectionLock guard(&rawListLock_);
    rawPacketCount_ += count;
    rawPackets_.splice(rawPackets_.begin(), chunks);
}

void QueueBuffer::finishLargeFrames() {
    // A stop: the frames being decoded are finished (their actions keep past their bound, or in their backup
    // files, what they cannot take); what waits behind them goes back to the queue undecoded.
    if (largeFrames_.empty()) return;
    log_.logNumber(logging::kLogWarning, kDecodeFunction, "Finishing large packets before stopping",
                   int32_t(largeFrames_.size()));
    stepLargeFrames(dispatcher_.load(), true);
}

bool QueueBuffer::decodePacketsAndDispatch() {
    std::list<RawPacket> taken;
    {
        win32::CriticalSectionLock guard(&rawListLock_);
        if (!rawPackets_.empty()) {
            taken.swap(rawPackets_);
            log_.logNumber(logging::kLogTrace, kDecodeFunction, "Retrieved one or more items from queue",
                           int32_t(rawPacketCount_));
            rawPacketCount_ = 0;
            // The bytes stay counted until their chunk is decoded: the listeners' bound covers what this
            // pass holds too, not only what waits behind it.
        }
    }
    if (taken.empty()) return stepLargeFrames(dispatcher_.load(), false);
    log_.logNumber(logging::kLogTrace, kDecodeFunction, "Parsing raw packets", int32_t(taken.size()));
    const int64_t start = win32::time64();
    streams_.dropIdle();

    PacketDispatcher* target = dispatcher_.load();
    auto stopWaiting = [this] { return abortDecoding_.load() || roomWaitEnded_.load(); };
    while (!taken.empty()) {
        // A full action holds the chunk back; a stop during that wait keeps it undecoded like the rest.
        const bool held = !taken.front().closed && target != nullptr && !target->waitForRoom(stopWaiting);
        if (held || abortDecoding_.load()) {
            // Acknowledged chunks are never dropped: what this pass did not reach goes back to the front.
            log_.logNumber(logging::kLogWarning, kDecodeFunction,
                           "Decoding stopped, chunks kept in the queue", int32_t(taken.size()));
            keepUndecoded(taken);
            break;
        }
        RawPacket chunk = std::move(taken.front());
        taken.pop_front();
        decodeChunk(std::move(chunk));
    }
    stepLargeFrames(target, false);
    log_.logNumber(logging::kLogDetail, kDecodeFunction, "Parsing raw packets took",
                   int32_t(win32::time64() - start));
    return true;
}

}  // namespace dorvane::velmora::collector
