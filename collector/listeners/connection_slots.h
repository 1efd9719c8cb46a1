#pragma once
// The connection slots of one listener: which accepted connections hold a slot, how far each has come, which
// are past their deadline and which may give their slot up to a newcomer. It decides; the listener closes
// (and logs), and reports each close back through closed.
//
// A slot lives from opened (the accept; for TLS before the handshake) to closed (the connection's end);
// opening a number that has a slot replaces it (the component reuses its numbers). A connection earns its
// slot only by the whole frames the ingest takes from it (frameTaken: their checksums held), told under the
// ticket the slot gives for its accept (ticketOf). Bytes alone earn nothing: neither a frame that only looks
// whole nor one the ingest refuses. Authenticating (TLS) earns nothing either: anyone may, where every first
// uuid is trusted.
//
// Deadlines (takeDue): a TLS connection must authenticate within idleSeconds of its accept, then have its
// first frame taken within idleSeconds of its authentication; a clear-text connection its first frame within
// idleSeconds of its accept. After its first frame a connection has no deadline.
// Room (chooseForRoom): first a connection that never had a frame taken, whatever its address and whether it
// authenticated, the one waiting longest (since its accept) first; only when none is left, one whose last
// frame is older than idleSeconds, the one idle longest first. A connection with a frame taken within
// idleSeconds never goes. Either way the connection is marked closing: never chosen again, its slot held
// until closed.
//
// Times are time64 seconds given by the caller. Listener thread only (no lock).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace dorvane::velmora::collector {

class ConnectionSlots {
  public:
    static constexpr int64_t kIdleSeconds = 60;

    // How far a connection has come; a deadline guards the first two stages.
    enum class Stage : uint8_t { kAuthentication, kFirstFrame, kDelivering };
    struct Due {
        int32_t connectionId;
        std::string hostKey;
        Stage stage;  // the stage it did not leave in time
    };
    // What holds the slots now (closing ones included).
    struct Holders {
        size_t awaitingAuthentication = 0;
        size_t authenticatedWithoutFrame = 0;
        size_t withoutFrame = 0;  // clear text
        size_t delivering = 0;
    };

    // `authenticates`: the connection must authenticate before its frames count.
    void opened(int32_t connectionId, const std::string& hostKey, bool authenticates, int64_t now);
    // Starts the first-frame deadline; ignored unless the connection is waiting for its authentication.
    void authenticated(int32_t connectionId, int64_t now);
    // The ticket that names this accept of the connection to the ingest; 0 without a slot.
    uint64_t ticketOf(int32_t connectionId) const;
    // The ingest took a whole frame of the accept `ticket` names; an accept that is gone is ignored.
    void frameTaken(uint64_t ticket, int64_t now);
    void closed(int32_t connectionId);

    bool has(int32_t connectionId) const { return slots_.count(connectionId) != 0; }
    // The connection has a slot and is past its authentication (or never had one to give).
    bool pastAuthentication(int32_t connectionId) const;
    size_t size() const { return slots_.size(); }
    // The host key taken at the accept; null without a slot.
    const std::string* hostKeyOf(int32_t connectionId) const;
    // Chosen for room or past its deadline, and not closed yet.
    bool closing(int32_t connectionId) const;
    Holders holders() const;
    // Each slot's host key and whether it is past its authentication, by connection number.
    void forEachSlot(
        const std::function<void(const std::string& hostKey, bool pastAuthentication)>& visit) const;

    // The connections past their deadline at `now`, in deadline order, each now marked closing.
    std::vector<Due> takeDue(int64_t now);
    // The connection to close for a newcomer (marked closing), or 0 when none may go.
    int32_t chooseForRoom(int64_t now);

    void setIdleSeconds(int64_t seconds) { idleSeconds_ = seconds; }
    int64_t idleSeconds() const { return idleSeconds_; }

  private:
    // One per connection for as long as it lives (a thousand idle agents hold a thousand): its members are
    // ordered so that no padding is left between them.
    struct Slot {
        std::string hostKey;
        uint64_t serial = 0;   // which accept of this connection number
        int64_t earnedAt = 0;  // time64 of the last frame taken; 0: never
        uint64_t since = 0;    // orders the accepts, then the frames taken, ties included
        Stage stage = Stage::kFirstFrame;
        bool authenticates = false;
        bool closing = false;
    };
    struct Deadline {
        int64_t from;  // time64 of the accept or the authentication
        uint64_t serial;
        int32_t connectionId;
        Stage stage;  // due when the connection is still at this stage
    };

    std::map<int32_t, Slot> slots_;
    std::deque<Deadline> deadlines_;  // in time order
    uint64_t serial_ = 0;
    uint64_t order_ = 0;
    int64_t idleSeconds_ = kIdleSeconds;
};

}  // namespace dorvane::velmora::collector
