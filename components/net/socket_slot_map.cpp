/*
 * Maps accepted socket handles to ConnectionIds. resize picks a fixed size from kSizes and empties
 * the table, and insert, remove and lookup all walk the same double-hashing sequence, so each
 * finds an entry along the path it was stored on.
 */
#include "components/net/socket_slot_map.h"

#include "components/runtime/heap_block.h"
#include "components/runtime/result_codes.h"

namespace dorvane::components {
namespace {

struct MapSize {
    int32_t limit;
    uint32_t size;
    uint32_t step;
};
// Each row holds the largest MaxConnections it serves, the table size (one above) and the base of
// the probe stride. resize takes the first row whose limit reaches the request: for example, 500
// gets 1021 slots and base 1019.
constexpr MapSize kSizes[] = {{102, 103, 101},       {1020, 1021, 1019},      {2010, 2011, 2003},
                              {3676, 3677, 3673},    {6268, 6269, 6263},      {10038, 10039, 10037},
                              {20022, 20023, 20021}, {31152, 31153, 31151},   {50122, 50123, 50119},
                              {75996, 75997, 75991}, {100108, 100109, 100103}};

}  // namespace

SocketSlotMap::~SocketSlotMap() { freeBlock(entries_); }

int32_t SocketSlotMap::resize(int32_t maxConnections) noexcept {
    const MapSize* chosen = nullptr;
    for (const auto& s : kSizes)
        if (s.limit >= maxConnections) {
            chosen = &s;
            break;
        }
    if (!chosen) return kOutOfMemory;
    auto* entries = static_cast<Entry*>(allocateBlock(sizeof(Entry) * chosen->size));
    if (!entries) return kOutOfMemory;
    for (uint32_t i = 0; i < chosen->size; ++i) entries[i] = {kEmpty, 0};
    // The old table is freed only after the new one is ready, so a failed resize leaves the map as
    // it was; old entries are not carried over.
    freeBlock(entries_);
    entries_ = entries;
    size_ = chosen->size;
    step_ = chosen->step;
    return kOk;
}

int32_t SocketSlotMap::insert(uint32_t socket, int32_t connectionId) noexcept {
    if (size_ == 0) return 1;
    // For socket 2048 in a 1021-slot table, the walk starts at slot 6 and moves 11 (2048 % 1019 +
    // 1) each probe. The +1 keeps the stride from being 0.
    uint32_t h = socket % size_;
    const uint32_t d = socket % step_ + 1;
    Entry* free = nullptr;
    for (uint32_t probe = 0; probe < size_; ++probe) {
        Entry& e = entries_[h];
        if (e.socket == socket) return 2;
        // The first deleted slot is remembered, but the walk goes on to an empty slot so that a
        // duplicate stored further along is still caught.
        if (e.socket == kDeleted && !free) free = &e;
        if (e.socket == kEmpty) {
            if (!free) free = &e;
            break;  // the socket cannot be further along
        }
        h = (h + d) % size_;
    }
    if (!free) return 1;
    *free = {socket, connectionId};
    return 0;
}

int32_t SocketSlotMap::remove(uint32_t socket) noexcept {
    if (size_ == 0) return 3;
    uint32_t h = socket % size_;
    const uint32_t d = socket % step_ + 1;
    for (uint32_t probe = 0; probe < size_; ++probe) {
        Entry& e = entries_[h];
        if (e.socket == kEmpty) return 3;
        if (e.socket == socket) {
            // Marked deleted rather than empty, so sockets stored later in this sequence stay
            // reachable.
            e.socket = kDeleted;
            return 0;
        }
        h = (h + d) % size_;
    }
    return 3;
}

int32_t SocketSlotMap::lookup(uint32_t socket) const noexcept {
    if (size_ == 0) return 0;
    uint32_t h = socket % size_;
    const uint32_t d = socket % step_ + 1;
    for (uint32_t probe = 0; probe < size_; ++probe) {
        const Entry& e = entries_[h];
        if (e.socket == kEmpty) return 0;
        if (e.socket == socket) return e.connectionId;
        h = (h + d) % size_;
    }
    return 0;
}

}  // namespace dorvane::components
