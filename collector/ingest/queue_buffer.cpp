#include "collector/ingest/queue_buffer.h"

#include <algorithm>

namespace dorvane::velmora::collector {

namespace {
constexpr const char* kDecodeFunction = "dorvane::velmora::collector::QueueBuffer::decodePacketsAndDispatch";
constexpr const char* kFragmentFunction = "dorvane::velmora::collector::QueueBuffer::keepTail";
}  // namespace

QueueBuffer::QueueBuffer(logging::LoggingFile& log, PacketDispatcher* dispatcher)
    : log_(log), dispatcher_(dispatcher), parser_(log) {
    win32::InitializeCriticalSectionAndSpinCount(&rawListLock_, 4000);
}

QueueBuffer::~QueueBuffer() {
    {
        win32::CriticalSectionLock guard(&rawListLock_);
        log_.logNumber(1, "dorvane::velmora::collector::QueueBuffer::~QueueBuffer",
                       "Shutting down with items in queue", int32_t(rawPacketCount_));
        rawPackets_.clear();
        rawPacketCount_ = 0;
        rawPacketBytes_ = 0;
    }
    fragments_.clear();
    win32::DeleteCriticalSection(&rawListLock_);
}

void QueueBuffer::addRawPacket(const uint8_t* data, int32_t length, const std::string& connectionKey) {
    RawPacket packet(data, length, connectionKey);  // copied outside the lock
    win32::CriticalSectionLock guard(&rawListLock_);
    rawPacketBytes_.fetch_add(packet.data.size(), std::memory_order_relaxed);
    rawPackets_.push_back(std::move(packet));
    ++rawPacketCount_;
}

size_t QueueBuffer::rawPacketCount() {
    win32::CriticalSectionLock guard(&rawListLock_);
    return rawPacketCount_;
}

RawPacket QueueBuffer::mergeFragment(RawPacket chunk) {
    auto it = fragments_.find(chunk.connectionKey);
    RawPacket merged = it->second->take();
    fragmentBytes_ -= std::min<uint64_t>(fragmentBytes_, merged.data.size());
    fragments_.erase(it);
    merged.data.insert(merged.data.end(), chunk.data.begin(), chunk.data.end());
    return merged;
}

void QueueBuffer::dropFragment(const std::string& connectionKey) {
    auto it = fragments_.find(connectionKey);
    if (it == fragments_.end()) return;
    log_.logTextNumber(2, "dorvane::velmora::collector::QueueBuffer::dropFragment",
                       "Dropping fragment of connection", connectionKey, int32_t(it->second->used()));
    fragmentBytes_ -= std::min<uint64_t>(fragmentBytes_, it->second->used());
    fragments_.erase(it);
}

void QueueBuffer::dropIdleFragments() {
    const int64_t now = win32::time64();
    for (auto it = fragments_.begin(); it != fragments_.end();) {
        if (now - it->second->lastUse > kFragmentIdleSeconds) {
            log_.logTextNumber(2, "dorvane::velmora::collector::QueueBuffer::dropIdleFragments",
                               "Dropping fragment of idle connection", it->first,
                               int32_t(it->second->used()));
            fragmentBytes_ -= std::min<uint64_t>(fragmentBytes_, it->second->used());
            it = fragments_.erase(it);
        } else {
            ++it;
        }
    }
}

void QueueBuffer::keepTail(const std::string& connectionKey, const char* message) {
    const int32_t left = parser_.bytesLeft_;
    log_.logNumber(4, kDecodeFunction, message, left);
    const uint8_t* bytes = parser_.remainingData_.data();
    // Make room: the least recently used fragments of other connections go first.
    while (fragmentBytes_ + uint64_t(left) > kMaxTotalFragmentBytes) {
        auto oldest = fragments_.end();
        for (auto it = fragments_.begin(); it != fragments_.end(); ++it)
            if (it->first != connectionKey &&
                (oldest == fragments_.end() || it->second->lastUse < oldest->second->lastUse))
                oldest = it;
        if (oldest == fragments_.end()) break;
        log_.logTextNumber(1, kFragmentFunction,
                           "Fragment memory limit reached, dropping fragment of connection", oldest->first,
                           int32_t(oldest->second->used()));
        fragmentBytes_ -= std::min<uint64_t>(fragmentBytes_, oldest->second->used());
        fragments_.erase(oldest);
    }
    auto& slot = fragments_[connectionKey];
    if (!slot) slot = std::make_unique<FragmentBuffer>(connectionKey);
    if (!slot->append(bytes, left)) {
        // Cannot happen for a tail the parser keeps (never more than one frame), but never lose it silently.
        log_.logTextNumber(1, kFragmentFunction, "Fragment too large, dumping it", connectionKey, left);
        RawPacket held = slot->take();
        fragmentBytes_ -= std::min<uint64_t>(fragmentBytes_, held.data.size());
        fragments_.erase(connectionKey);
        held.data.insert(held.data.end(), bytes, bytes + left);
        const std::string path = parser_.dumpToFile(held.data.data(), held.length(), connectionKey);
        logging::Logging eventLog("Velmora Collector");
        logging::ReportScope scope(eventLog);
        eventLog.addNumber(uint32_t(held.data.size()));
        eventLog.addString(path);
        eventLog.addString("15");
        eventLog.report(141, logging::kSeverityWarning, 900, 0);
        return;
    }
    slot->lastUse = win32::time64();
    fragmentBytes_ += uint64_t(left);
}

void QueueBuffer::dispatch(const std::vector<PBData>& items) {
    log_.logNumber(3, kDecodeFunction, "Dispatch complete data items", int32_t(items.size()));
    PacketDispatcher* target = dispatcher_.load();
    if (target != nullptr) {
        target->dispatchItems(items);
    } else if (!items.empty()) {
        log_.logNumber(1, kDecodeFunction, "No action manager, dropping decoded items",
                       int32_t(items.size()));
    }
}

bool QueueBuffer::decodePacketsAndDispatch() {
    std::list<RawPacket> taken;
    {
        win32::CriticalSectionLock guard(&rawListLock_);
        if (!rawPackets_.empty()) {
            taken.swap(rawPackets_);
            log_.logNumber(5, kDecodeFunction, "Retrieved one or more items from queue",
                           int32_t(rawPacketCount_));
            rawPacketCount_ = 0;
            rawPacketBytes_ = 0;
        }
    }
    if (taken.empty()) return false;
    log_.logNumber(5, kDecodeFunction, "Parsing raw packets", int32_t(taken.size()));
    const int64_t start = win32::time64();
    dropIdleFragments();

    for (RawPacket& chunk : taken) {
        if (abortDecoding_.load()) {
            log_.log(2, kDecodeFunction, "Aborting packet decoding, data loss may occur");
            break;
        }
        std::vector<PBData> items;
        if (fragments_.find(chunk.connectionKey) == fragments_.end()) {
            items =
                parser_.extractCompleteDataObjects(chunk.data.data(), chunk.length(), chunk.connectionKey);
            if (parser_.bytesLeft_ > 0) keepTail(chunk.connectionKey, "packetParser has fragments remaining");
        } else {
            RawPacket merged = mergeFragment(std::move(chunk));
            items =
                parser_.extractCompleteDataObjects(merged.data.data(), merged.length(), merged.connectionKey);
            log_.logNumber(4, kDecodeFunction, "Extracted complete items from fragment buffer.",
                           int32_t(items.size()));
            if (parser_.bytesLeft_ > 0) keepTail(merged.connectionKey, "Fragments still remaining");
        }
        dispatch(items);
    }
    log_.logNumber(4, kDecodeFunction, "Parsing raw packets took", int32_t(win32::time64() - start));
    return true;
}

}  // namespace dorvane::velmora::collector
