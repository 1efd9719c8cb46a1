#include "collector/ingest/queue_buffer.h"

#include <algorithm>
#include <thread>

#include "common/debug_names.h"

namespace dorvane::velmora::collector {

namespace {

using Names = logging::DebugNames<"dorvane::velmora::collector::QueueBuffer">;
constexpr std::string_view kDecodeFunction = Names::of<"decodePacketsAndDispatch">;
}  // namespace

size_t QueueBuffer::defaultLaneCount() {
    const size_t processors = std::thread::hardware_concurrency();
    return std::clamp<size_t>(processors / 2, 1, kMaxLanes);
}

QueueBuffer::Lane::Lane(logging::LoggingFile& log, DumpReporter& dumps)
    : parser(log, dumps), streams(log, parser) {
    win32::InitializeCriticalSectionAndSpinCount(&lock, 4000);
    arrival = win32::CreateEventA(nullptr, false, false, nullptr);
}

QueueBuffer::Lane::~Lane() {
    win32::DeleteCriticalSection(&lock);
    win32::CloseHandle(arrival);
}

QueueBuffer::QueueBuffer(logging::LoggingFile& log, PacketDispatcher* dispatcher, size_t lanes)
    : log_(log), dispatcher_(dispatcher), dumps_(log) {
    lanes = std::max<size_t>(lanes, 1);
    for (size_t i = 0; i < lanes; ++i) {
        lanes_.push_back(std::make_unique<Lane>(log, dumps_));
        lanes_.back()->parser.setRenderer([this](const PBData& envelope, size_t encodedSize) {
            PacketDispatcher* target = dispatcher_.load();
            return target != nullptr ? target->renderDecoded(envelope, encodedSize) : Renderings();
        });
    }
    laneConnections_.assign(lanes, 0);
    setMaxFragmentBytes(ConnectionStreams::kMaxTotalFragmentBytes);
    win32::InitializeCriticalSectionAndSpinCount(&routeLock_, 4000);
    win32::InitializeCriticalSectionAndSpinCount(&spareLock_, 4000);
    spare_.reserve(kSpareBuffers);
}

QueueBuffer::~QueueBuffer() {
    size_t count = 0;
    for (auto& lane : lanes_) {
        win32::CriticalSectionLock guard(&lane->lock);
        count += lane->count;
        lane->packets.clear();
        lane->count = 0;
        lane->bytes = 0;
    }
    rawPacketBytes_ = 0;
    log_.logNumber(logging::kLogError, Names::of<"~QueueBuffer">, "Shutting down with items in queue",
                   int32_t(count));
    win32::DeleteCriticalSection(&routeLock_);
    win32::DeleteCriticalSection(&spareLock_);
}

size_t QueueBuffer::route(const std::string& connectionKey, bool closing) {
    win32::CriticalSectionLock guard(&routeLock_);
    auto it = routes_.find(connectionKey);
    if (it == routes_.end()) {
        // A connection new to the queue goes where the fewest are: the lanes share the decoding evenly
        // however the keys look.
        const size_t lane = size_t(std::min_element(laneConnections_.begin(), laneConnections_.end()) -
                                   laneConnections_.begin());
        if (laneConnections_[lane]++ == 0) busyLanes_.fetch_add(1, std::memory_order_relaxed);
        it = routes_.emplace(connectionKey, Route{lane, 0, false}).first;
    }
    Route& route = it->second;
    if (closing) {
        ++route.closing;
        route.open = false;
    } else {
        route.open = true;
    }
    return route.lane;
}

void QueueBuffer::closed(const std::string& connectionKey) {
    win32::CriticalSectionLock guard(&routeLock_);
    const auto it = routes_.find(connectionKey);
    if (it == routes_.end()) return;
    Route& route = it->second;
    if (route.closing > 0) --route.closing;
    // Nothing came after the last marker, which was the lane's last item of the connection: the route ends,
    // and a new connection with the same key may go to another lane.
    if (route.closing == 0 && !route.open) {
        if (--laneConnections_[route.lane] == 0) busyLanes_.fetch_sub(1, std::memory_order_relaxed);
        routes_.erase(it);
    }
}

void QueueBuffer::countWaiting(Lane& lane, int64_t bytes) {
    rawPacketBytes_.fetch_add(uint64_t(bytes), std::memory_order_relaxed);
    lane.bytes.fetch_add(uint64_t(bytes), std::memory_order_relaxed);
}

uint64_t QueueBuffer::laneShare() const {
    return maxQueuedBytes_.load(std::memory_order_relaxed) /
           std::max<size_t>(busyLanes_.load(std::memory_order_relaxed), 1);
}

const QueueBuffer::Lane* QueueBuffer::laneOf(const std::string& connectionKey) {
    win32::CriticalSectionLock guard(&routeLock_);
    const auto it = routes_.find(connectionKey);
    return it != routes_.end() ? lanes_[it->second.lane].get() : nullptr;
}

bool QueueBuffer::isFullFor(const std::string& connectionKey) {
    if (isFull()) return true;
    const Lane* lane = laneOf(connectionKey);
    return lane != nullptr && lane->bytes.load(std::memory_order_relaxed) >= laneShare();
}

bool QueueBuffer::hasRoomFor(const std::string& connectionKey) {
    const Lane* lane = laneOf(connectionKey);
    if (lane == nullptr) return hasRoom();
    return !isFull() && lane->bytes.load(std::memory_order_relaxed) < laneShare() / 2;
}

win32::HANDLE QueueBuffer::push(RawPacket packet, bool closing) {
    Lane& lane = *lanes_[route(packet.connectionKey, closing)];
    win32::CriticalSectionLock guard(&lane.lock);
    unsettled_.fetch_add(1);
    if (packet.kept) keptUnsettled_.fetch_add(1);
    countWaiting(lane, int64_t(packet.data.size()));
    if (!packet.closed) ++lane.count;
    lane.packets.push_back(std::move(packet));
    return lane.arrival;
}

void QueueBuffer::LaneWake::wake() {
    if (arrival_ != nullptr) win32::SetEvent(std::exchange(arrival_, nullptr));
}

bool QueueBuffer::waitForArrival(size_t lane, uint32_t ms) {
    return win32::WaitForSingleObject(lanes_[lane]->arrival, ms) == win32::WAIT_OBJECT_0;
}

void QueueBuffer::wakeDecoder() {
    for (auto& lane : lanes_) win32::SetEvent(lane->arrival);
}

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

void QueueBuffer::addRawPacket(const uint8_t* data, int32_t length, const std::string& connectionKey,
                               FrameReceipt receipt) {
    queueRawPacket(data, length, connectionKey, std::move(receipt)).wake();
}

QueueBuffer::LaneWake QueueBuffer::queueRawPacket(const uint8_t* data, int32_t length,
                                                  const std::string& connectionKey, FrameReceipt receipt) {
    RawPacket packet;
    packet.data = takeSpare(size_t(std::max(length, 0)));
    packet.data.assign(data, data + std::max(length, 0));  // copied outside the lock
    packet.connectionKey = connectionKey;
    packet.receipt = std::move(receipt);
    return LaneWake(push(std::move(packet), false));
}

void QueueBuffer::addRawPacket(std::vector<uint8_t>&& data, const std::string& connectionKey) {
    RawPacket packet;
    packet.data = std::move(data);
    packet.connectionKey = connectionKey;
    win32::SetEvent(push(std::move(packet), false));
}

void QueueBuffer::addCloseMarker(const std::string& connectionKey) {
    RawPacket marker;
    marker.connectionKey = connectionKey;
    marker.closed = true;
    win32::SetEvent(push(std::move(marker), true));
}

void QueueBuffer::addKeptPacket(RawPacket&& packet) {
    packet.kept = true;
    const bool closing = packet.closed;
    win32::SetEvent(push(std::move(packet), closing));
}

size_t QueueBuffer::rawPacketCount() {
    size_t count = 0;
    for (auto& lane : lanes_) {
        win32::CriticalSectionLock guard(&lane->lock);
        count += lane->count;
    }
    return count;
}

bool QueueBuffer::hasLargeFrames() const {
    for (const auto& lane : lanes_)
        if (!lane->largeFrames.empty()) return true;
    return false;
}

void QueueBuffer::dropIdleFragments() {
    for (auto& lane : lanes_) lane->streams.dropIdle();
}

size_t QueueBuffer::fragmentCount() const {
    size_t count = 0;
    for (const auto& lane : lanes_) count += lane->streams.fragmentCount();
    return count;
}

uint64_t QueueBuffer::fragmentBytes() const {
    uint64_t bytes = 0;
    for (const auto& lane : lanes_) bytes += lane->streams.fragmentBytes();
    return bytes;
}

void QueueBuffer::setMaxFragmentBytes(uint64_t bytes) {
    for (auto& lane : lanes_) lane->streams.setMaxTotalBytes(bytes / lanes_.size());
}

std::vector<RawPacket> QueueBuffer::takeUndecoded() {
    std::vector<RawPacket> out;
    // Lane by lane: each connection's records are in one lane, in its order there.
    for (auto& lane : lanes_) {
        for (RawPacket& packet : lane->streams.takeFragments()) out.push_back(std::move(packet));
        // Only when the decoding thread could not finish them: the large frames and what waits behind them.
        for (auto& [key, large] : lane->largeFrames) {
            out.push_back(
                RawPacket(large.decoder->frame().data(), int32_t(large.decoder->frame().size()), key));
            for (RawPacket& packet : large.behind) out.push_back(std::move(packet));
        }
        lane->largeFrames.clear();
        win32::CriticalSectionLock guard(&lane->lock);
        for (RawPacket& packet : lane->packets) out.push_back(std::move(packet));
        lane->packets.clear();
        lane->count = 0;
        lane->bytes = 0;
    }
    rawPacketBytes_ = 0;
    unsettled_ = 0;  // every chunk, marker and large frame has been taken out
    keptUnsettled_ = 0;
    win32::CriticalSectionLock guard(&routeLock_);
    routes_.clear();
    std::fill(laneConnections_.begin(), laneConnections_.end(), 0);
    busyLanes_ = 0;
    return out;
}

void QueueBuffer::dispatch(std::vector<PBData>&& items, std::vector<DecodedInfo>&& decoded, bool laneBusy) {
    log_.logNumber(logging::kLogInfo, kDecodeFunction, "Dispatch complete data items", int32_t(items.size()));
    PacketDispatcher* target = dispatcher_.load();
    if (target != nullptr) {
        target->dispatchDecoded(std::move(items), std::move(decoded), laneBusy);
    } else if (!items.empty()) {
        log_.logNumber(logging::kLogError, kDecodeFunction, "No action manager, dropping decoded items",
                       int32_t(items.size()));
    }
}

void QueueBuffer::decodeChunk(Lane& lane, RawPacket&& chunk) {
    const bool kept = chunk.kept;
    const auto waiting = lane.largeFrames.find(chunk.connectionKey);
    if (waiting != lane.largeFrames.end()) {
        // The connection's stream goes on behind its large frame (its bytes stay counted until decoded).
        waiting->second.behind.push_back(std::move(chunk));
        return;
    }
    if (chunk.closed) {
        lane.streams.close(chunk.connectionKey);
        closed(chunk.connectionKey);
        settle(kept);
        return;
    }
    std::vector<DecodedInfo> decoded;
    std::vector<PBData> items =
        lane.streams.feed(chunk.connectionKey, chunk.data.data(), chunk.data.size(), &decoded);
    // A frame whose checksum held was taken: it came out as envelopes, or as a large frame to decode in
    // pieces. Its connection's listener hears of it (a refused frame gives nothing of either).
    if (chunk.receipt.to && chunk.receipt.ticket != 0 && (!items.empty() || lane.parser.hasLargeFrame()))
        chunk.receipt.to->taken(chunk.receipt.ticket, win32::time64());
    const size_t bytes = chunk.data.size();
    std::string key = std::move(chunk.connectionKey);
    keepSpare(std::move(chunk.data));  // its memory is spare or gone before the listeners learn of the room
    chunk = RawPacket();
    countWaiting(lane, -int64_t(bytes));
    // Busy: what the lane still counts waits behind this chunk (taken by this pass, arrived since, behind a
    // large frame), or other lanes decode beside it and share the actions' workers with it: one lane that
    // delivered on its own thread would hold up the others' worker passes (measured: more CPU per record and
    // fewer records/s at sixteen connections).
    const bool busy =
        lane.bytes.load(std::memory_order_relaxed) != 0 || busyLanes_.load(std::memory_order_relaxed) > 1;
    dispatch(std::move(items), std::move(decoded), busy);
    if (std::unique_ptr<LargeFrameDecoder> decoder = lane.parser.takeLargeFrame()) {
        LargeFrame& large = lane.largeFrames[key];
        large.decoder = std::move(decoder);
        large.kept = kept;
        unsettled_.fetch_add(1);  // until the last of its envelopes is dispatched
        if (kept) keptUnsettled_.fetch_add(1);
        RawPacket rest = lane.streams.takeBehindLargeFrame();
        if (!rest.data.empty()) {
            countWaiting(lane, int64_t(rest.data.size()));
            unsettled_.fetch_add(1);
            rest.kept = kept;
            if (kept) keptUnsettled_.fetch_add(1);
            large.behind.push_back(std::move(rest));
        }
    }
    settle(kept);
}

void QueueBuffer::settle(bool kept) {
    // The lanes whose next chunk waits behind the kept ones go on as soon as the last of those is through.
    if (kept && keptUnsettled_.fetch_sub(1, std::memory_order_acq_rel) == 1) wakeDecoder();
    unsettled_.fetch_sub(1, std::memory_order_release);
}

bool QueueBuffer::stepLargeFrames(Lane& lane, PacketDispatcher* target, bool toTheEnd) {
    bool stepped = false;
    std::vector<std::string> done;
    for (auto& [key, large] : lane.largeFrames) {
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
        if (step == LargeFrameDecoder::Step::kFailed) lane.parser.reportUndecodable(decoder);
        if (step != LargeFrameDecoder::Step::kMore) done.push_back(key);
    }
    for (const std::string& key : done) {
        auto node = lane.largeFrames.extract(key);
        if (toTheEnd) {
            keepUndecoded(lane, node.mapped().behind);
        } else {
            for (RawPacket& chunk : node.mapped().behind) decodeChunk(lane, std::move(chunk));
        }
        settle(node.mapped().kept);  // the frame itself, once what followed it is settled or back in the lane
    }
    return stepped;
}

void QueueBuffer::keepUndecoded(Lane& lane, std::list<RawPacket>& chunks) {
    size_t count = 0;
    for (const RawPacket& packet : chunks)
        if (!packet.closed) ++count;
    win32::CriticalSectionLock guard(&lane.lock);
    lane.count += count;
    lane.packets.splice(lane.packets.begin(), chunks);
}

void QueueBuffer::finishLargeFrames(size_t index) {
    // A stop: the frames being decoded are finished (their actions keep past their bound, or in their backup
    // files, what they cannot take); what waits behind them goes back to the lane undecoded.
    Lane& lane = *lanes_[index];
    if (lane.largeFrames.empty()) return;
    log_.logNumber(logging::kLogWarning, kDecodeFunction, "Finishing large packets before stopping",
                   int32_t(lane.largeFrames.size()));
    stepLargeFrames(lane, dispatcher_.load(), true);
}

void QueueBuffer::finishLargeFrames() {
    for (size_t lane = 0; lane < lanes_.size(); ++lane) finishLargeFrames(lane);
}

bool QueueBuffer::decodePacketsAndDispatch() {
    bool any = false;
    for (size_t lane = 0; lane < lanes_.size(); ++lane) any = decodePacketsAndDispatch(lane) || any;
    return any;
}

bool QueueBuffer::decodePacketsAndDispatch(size_t index) {
    Lane& lane = *lanes_[index];
    std::list<RawPacket> taken;
    {
        win32::CriticalSectionLock guard(&lane.lock);
        // A lane whose next chunk waits behind the kept ones takes nothing: the last kept one wakes it.
        if (!lane.packets.empty() && !waitsBehindKept(lane.packets.front())) {
            taken.swap(lane.packets);
            log_.logNumber(logging::kLogTrace, kDecodeFunction, "Retrieved one or more items from queue",
                           int32_t(lane.count));
            lane.count = 0;
            // The bytes stay counted until their chunk is decoded: the listeners' bound covers what this
            // pass holds too, not only what waits behind it.
        }
    }
    if (taken.empty()) return stepLargeFrames(lane, dispatcher_.load(), false);
    log_.logNumber(logging::kLogTrace, kDecodeFunction, "Parsing raw packets", int32_t(taken.size()));
    const int64_t start = win32::time64();
    lane.streams.dropIdle();

    PacketDispatcher* target = dispatcher_.load();
    auto stopWaiting = [this] { return abortDecoding_.load() || roomWaitEnded_.load(); };
    while (!taken.empty()) {
        if (waitsBehindKept(taken.front())) {
            // This lane's kept chunks are through, another lane's are not: the rest waits for them.
            keepUndecoded(lane, taken);
            break;
        }
        // A full action holds the chunk back; a stop during that wait keeps it undecoded like the rest.
        const bool held = !taken.front().closed && target != nullptr && !target->waitForRoom(stopWaiting);
        if (held || abortDecoding_.load()) {
            // Acknowledged chunks are never dropped: what this pass did not reach goes back to the front.
            log_.logNumber(logging::kLogWarning, kDecodeFunction,
                           "Decoding stopped, chunks kept in the queue", int32_t(taken.size()));
            keepUndecoded(lane, taken);
            break;
        }
        RawPacket chunk = std::move(taken.front());
        taken.pop_front();
        decodeChunk(lane, std::move(chunk));
    }
    stepLargeFrames(lane, target, false);
    log_.logNumber(logging::kLogDetail, kDecodeFunction, "Parsing raw packets took",
                   int32_t(win32::time64() - start));
    return true;
}

}  // namespace dorvane::velmora::collector
