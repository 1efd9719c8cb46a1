#include "collector/ingest/queue_buffer.h"

#include "common/debug_names.h"

namespace dorvane::velmora::collector {

namespace {

using Names = logging::DebugNames<"dorvane::velmora::collector::QueueBuffer">;
constexpr std::string_view kDecodeFunction = Names::of<"decodePacketsAndDispatch">;
}  // namespace

QueueBuffer::QueueBuffer(logging::LoggingFile& log, PacketDispatcher* dispatcher)
    : log_(log), dispatcher_(dispatcher), parser_(log), streams_(log, parser_) {
    win32::InitializeCriticalSectionAndSpinCount(&rawListLock_, 4000);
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

void QueueBuffer::addRawPacket(const uint8_t* data, int32_t length, const std::string& connectionKey) {
    push(RawPacket(data, length, connectionKey));  // copied outside the lock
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
    if (taken.empty()) return false;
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
            size_t chunks = 0;
            for (const RawPacket& packet : taken)
                if (!packet.closed) ++chunks;
            win32::CriticalSectionLock guard(&rawListLock_);
            rawPacketCount_ += chunks;
            rawPackets_.splice(rawPackets_.begin(), taken);
            break;
        }
        RawPacket chunk = std::move(taken.front());
        taken.pop_front();
        if (chunk.closed) {
            streams_.close(chunk.connectionKey);
            continue;
        }
        std::vector<PBData> items = streams_.feed(chunk.connectionKey, chunk.data.data(), chunk.data.size());
        const size_t bytes = chunk.data.size();
        chunk = RawPacket();  // its memory goes before the listeners learn of the room
        rawPacketBytes_.fetch_sub(bytes, std::memory_order_relaxed);
        dispatch(std::move(items));
    }
    log_.logNumber(logging::kLogDetail, kDecodeFunction, "Parsing raw packets took",
                   int32_t(win32::time64() - start));
    return true;
}

}  // namespace dorvane::velmora::collector
