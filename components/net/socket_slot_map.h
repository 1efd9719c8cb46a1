#pragma once
// Accepted socket handle to ConnectionId: open addressing with double hashing in a table whose size is a
// prime above MaxConnections, so it is never more than MaxConnections full and never grows. Entries hold
// the handle (0xFFFFFFFF empty, 0xFFFFFFFE deleted) and the ConnectionId; deleted entries are reused by
// inserts and skipped by look-ups. One probe sequence per operation. Never throws.

#include <cstdint>

namespace dorvane::components {

class SocketSlotMap {
  public:
    static constexpr uint32_t kEmpty = 0xFFFFFFFF;
    static constexpr uint32_t kDeleted = 0xFFFFFFFE;

    SocketSlotMap() noexcept = default;
    ~SocketSlotMap();
    SocketSlotMap(const SocketSlotMap&) = delete;
    SocketSlotMap& operator=(const SocketSlotMap&) = delete;

    // Re-makes the table for n connections (all entries empty); 200 when n is above 100108 or memory fails.
    int32_t resize(int32_t maxConnections) noexcept;
    // 0 inserted, 2 the socket is already there, 1 the table is full.
    int32_t insert(uint32_t socket, int32_t connectionId) noexcept;
    // 0 removed, 3 not found (also for an empty table).
    int32_t remove(uint32_t socket) noexcept;
    // The ConnectionId, or 0 when the socket is not there.
    int32_t lookup(uint32_t socket) const noexcept;
    uint32_t size() const noexcept { return size_; }

  private:
    struct Entry {
        uint32_t socket;
        int32_t connectionId;
    };
    Entry* entries_ = nullptr;
    uint32_t size_ = 0;
    uint32_t step_ = 0;
};

}  // namespace dorvane::components
