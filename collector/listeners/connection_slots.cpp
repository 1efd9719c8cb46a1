#include "collector/listeners/connection_slots.h"

namespace dorvane::velmora::collector {

namespace {

// A ticket names one accept: the connection number in its low half and the accept's serial in its high half
// (never 0, as serials start at 1). The serial's low 32 bits tell a reused number's accepts apart.
constexpr uint64_t ticketFor(int32_t connectionId, uint64_t serial) {
    return (serial << 32) | uint32_t(connectionId);
}

}  // namespace

void ConnectionSlots::opened(int32_t connectionId, const std::string& hostKey, bool authenticates,
                             int64_t now) {
    Slot& slot = slots_[connectionId];
    slot = Slot{};
    slot.hostKey = hostKey;
    slot.serial = ++serial_;
    slot.stage = authenticates ? Stage::kAuthentication : Stage::kFirstFrame;
    slot.authenticates = authenticates;
    slot.since = ++order_;
    deadlines_.push_back({now, slot.serial, connectionId, slot.stage});
}

void ConnectionSlots::authenticated(int32_t connectionId, int64_t now) {
    const auto it = slots_.find(connectionId);
    if (it == slots_.end() || it->second.stage != Stage::kAuthentication) return;
    Slot& slot = it->second;
    slot.stage = Stage::kFirstFrame;
    // The first frame has the whole idle bound from here: the handshake and the line took theirs. The slot
    // is not earned: it waits as long as it did since its accept.
    deadlines_.push_back({now, slot.serial, connectionId, slot.stage});
}

uint64_t ConnectionSlots::ticketOf(int32_t connectionId) const {
    const auto it = slots_.find(connectionId);
    return it != slots_.end() ? ticketFor(connectionId, it->second.serial) : 0;
}

void ConnectionSlots::frameTaken(uint64_t ticket, int64_t now) {
    const auto it = slots_.find(int32_t(uint32_t(ticket)));
    if (it == slots_.end() || ticketFor(it->first, it->second.serial) != ticket) return;
    Slot& slot = it->second;
    if (slot.stage == Stage::kAuthentication) return;  // its data is not taken before it authenticates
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

void ConnectionSlots::forEachSlot(
    const std::function<void(const std::string& hostKey, bool pastAuthentication)>& visit) const {
    for (const auto& [id, slot] : slots_) visit(slot.hostKey, slot.stage != Stage::kAuthentication);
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
    // A connection that never had a frame taken goes first, the one waiting longest first; only then one
    // idle past the bound. The first kind is ordered by its accept, the second by its last frame.
    int32_t victim = 0;
    bool victimDelivered = true;
    uint64_t victimSince = UINT64_MAX;
    for (const auto& [connectionId, slot] : slots_) {
        if (slot.closing) continue;
        const bool delivered = slot.stage == Stage::kDelivering;
        if (delivered && now - slot.earnedAt <= idleSeconds_) continue;
        if (delivered > victimDelivered || (delivered == victimDelivered && slot.since >= victimSince))
            continue;
        victim = connectionId;
        victimDelivered = delivered;
        victimSince = slot.since;
    }
    if (victim != 0) slots_[victim].closing = true;
    return victim;
}

ConnectionSlots::Holders ConnectionSlots::holders() const {
    Holders holders;
    for (const auto& entry : slots_) {
        const Slot& slot = entry.second;
        switch (slot.stage) {
            case Stage::kAuthentication:
                ++holders.awaitingAuthentication;
                break;
            case Stage::kFirstFrame:
                ++(slot.authenticates ? holders.authenticatedWithoutFrame : holders.withoutFrame);
                break;
            case Stage::kDelivering:
                ++holders.delivering;
                break;
        }
    }
    return holders;
}

}  // namespace dorvane::velmora::collector
