#include "collector/listeners/connection_slots.h"

#include <algorithm>
#include <cstring>

#include "libs/protocol/packet_encoder_decoder_v1.h"

namespace dorvane::velmora::collector {

void ConnectionSlots::opened(int32_t connectionId, const std::string& hostKey, bool authenticates,
                             int64_t now) {
    Slot& slot = slots_[connectionId];
    slot = Slot{};
    slot.hostKey = hostKey;
    slot.serial = ++serial_;
    slot.stage = authenticates ? Stage::kAuthentication : Stage::kFirstFrame;
    slot.since = ++order_;
    deadlines_.push_back({now, slot.serial, connectionId, slot.stage});
}

void ConnectionSlots::authenticated(int32_t connectionId, int64_t now) {
    const auto it = slots_.find(connectionId);
    if (it == slots_.end() || it->second.stage != Stage::kAuthentication) return;
    Slot& slot = it->second;
    slot.stage = Stage::kFirstFrame;
    slot.earnedAt = now;
    slot.since = ++order_;
    // The first frame has the whole idle bound from here: the handshake and the line took theirs.
    deadlines_.push_back({now, slot.serial, connectionId, slot.stage});
}

void ConnectionSlots::delivered(int32_t connectionId, const uint8_t* data, size_t length, int64_t now) {
    const auto it = slots_.find(connectionId);
    if (it == slots_.end() || length == 0) return;
    Slot& slot = it->second;
    if (!completesFrame(slot.progress, data, length)) return;
    slot.stage = Stage::kDelivering;
    slot.earnedAt = now;
    slot.since = ++order_;
}

void ConnectionSlots::closed(int32_t connectionId) { slots_.erase(connectionId); }

const std::string* ConnectionSlots::hostKeyOf(int32_t connectionId) const {
    const auto it = slots_.find(connectionId);
    return it != slots_.end() ? &it->second.hostKey : nullptr;
}

bool ConnectionSlots::pastAuthentication(int32_t connectionId) const {
    const auto it = slots_.find(connectionId);
    return it != slots_.end() && it->second.stage != Stage::kAuthentication;
}

bool ConnectionSlots::closing(int32_t connectionId) const {
    const auto it = slots_.find(connectionId);
    return it != slots_.end() && it->second.closing;
}

std::vector<ConnectionSlots::Due> ConnectionSlots::takeDue(int64_t now) {
    std::vector<Due> due;
    while (!deadlines_.empty() && now - deadlines_.front().from >= idleSeconds_) {
        const Deadline deadline = deadlines_.front();
        deadlines_.pop_front();
        // A deadline of an earlier accept of the number, or of a stage the connection has left, is void.
        const auto it = slots_.find(deadline.connectionId);
        if (it == slots_.end() || it->second.serial != deadline.serial || it->second.stage != deadline.stage)
            continue;
        it->second.closing = true;
        due.push_back({deadline.connectionId, it->second.hostKey, deadline.stage});
    }
    return due;
}

int32_t ConnectionSlots::chooseForRoom(int64_t now) {
    int32_t victim = 0;
    uint64_t victimSince = UINT64_MAX;
    for (const auto& [connectionId, slot] : slots_) {
        // One closing already, or one that earned within the bound, is no candidate.
        if (slot.closing || (slot.earnedAt != 0 && now - slot.earnedAt <= idleSeconds_)) continue;
        if (slot.since < victimSince) {
            victim = connectionId;
            victimSince = slot.since;
        }
    }
    if (victim != 0) slots_[victim].closing = true;
    return victim;
}

bool ConnectionSlots::completesFrame(FrameProgress& progress, const uint8_t* data, size_t length) {
    bool completed = false;
    while (length > 0 && !progress.foreign) {
        if (progress.headerBytes < sizeof progress.header) {
            const size_t take = std::min(length, sizeof progress.header - progress.headerBytes);
            std::memcpy(progress.header + progress.headerBytes, data, take);
            progress.headerBytes = uint8_t(progress.headerBytes + take);  // at most the 9 of a header
            data += take;
            length -= take;
            if (progress.headerBytes < sizeof progress.header) break;
            const FrameHeader header =
                PacketEncoderDecoderV1::readHeader(progress.header, sizeof progress.header);
            // Not our protocol: nothing of this stream counts from here on.
            if (header.status != FrameHeader::Status::kValid) {
                progress.foreign = true;
                break;
            }
            progress.frameLeft = header.frameSize() - sizeof progress.header;
        } else {
            const uint64_t take = std::min<uint64_t>(length, progress.frameLeft);
            progress.frameLeft -= take;
            data += take;
            length -= size_t(take);
        }
        if (progress.frameLeft == 0) {
            completed = true;
            progress.headerBytes = 0;
        }
    }
    return completed;
}

}  // namespace dorvane::velmora::collector
