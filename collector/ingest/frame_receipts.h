#pragma once
// How the ingest tells a listener that it took a whole frame of one of its connections (the frame's checksum
// held: an envelope, whole or partly parsed, or a large frame to decode in pieces, came of it). A frame that
// only looks whole (its header and length) earns nothing until the ingest has taken it; one it refuses never
// does. The listener gives each chunk it queues a FrameReceipt: its own FrameReceipts and a ticket that names
// the connection (the listener's choice; 0 asks for no receipt). A decoding thread that takes a frame the
// chunk completes hands the ticket back through `taken`, with the time it took it; the listener thread
// collects them with `take`.
// Shared by the chunks that carry it, so a listener that is gone leaves its receipts to no one.
// Thread-safe: the decoding threads hand tickets in, the listener thread takes them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace dorvane::velmora::collector {

class FrameReceipts {
  public:
    struct Taken {
        uint64_t ticket;
        int64_t at;  // time64 when the frame was taken
    };

    void taken(uint64_t ticket, int64_t at) {
        std::lock_guard<std::mutex> guard(lock_);
        // One connection's chunks come one after another: its ticket once per run of them, at its last time.
        if (!taken_.empty() && taken_.back().ticket == ticket) {
            taken_.back().at = at;
            return;
        }
        taken_.push_back({ticket, at});
    }
    // What was handed in since the last call, in the order it came (a ticket may come more than once), into
    // `out` (emptied first); its storage is left for the next tickets, so that a busy listener's pass after
    // pass allocates nothing.
    void take(std::vector<Taken>& out) {
        out.clear();
        std::lock_guard<std::mutex> guard(lock_);
        out.swap(taken_);
    }

  private:
    std::mutex lock_;
    std::vector<Taken> taken_;
};

struct FrameReceipt {
    std::shared_ptr<FrameReceipts> to;  // null: no receipt
    uint64_t ticket = 0;
};

}  // namespace dorvane::velmora::collector
