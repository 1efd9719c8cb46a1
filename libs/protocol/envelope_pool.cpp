#include "libs/protocol/envelope_pool.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace dorvane::velmora::envelope_pool {
namespace {

struct Kept {
    PBData envelope;
    size_t encodedSize = 0;
};

// The pool is cut into shards, each with its own lock, and nobody ever waits for one: the decoding threads
// take and the action threads give back envelope by envelope, and a thread that found every lock busy parses
// into a new envelope or frees its own as before, which costs less than waiting.
class Shard {
  public:
    static constexpr size_t kEnvelopes = kKeptEnvelopes / kShards;
    static constexpr size_t kBytes = kKeptBytes / kShards;

    Shard() { kept_.reserve(kEnvelopes); }

    // False when the lock was busy or nothing is kept here.
    bool tryTakeInto(PBData& fresh) {
        std::unique_lock<std::mutex> guard(lock_, std::try_to_lock);
        if (!guard.owns_lock() || kept_.empty()) return false;
        fresh.Swap(&kept_.back().envelope);
        bytes_ -= kept_.back().encodedSize;
        kept_.pop_back();
        return true;
    }
    // Takes `envelope`'s contents when the lock is free and there is room; false leaves them.
    bool tryGive(PBData& envelope, size_t encodedSize) {
        std::unique_lock<std::mutex> guard(lock_, std::try_to_lock);
        if (!guard.owns_lock() || kept_.size() >= kEnvelopes || bytes_ + encodedSize > kBytes) return false;
        Kept& k = kept_.emplace_back();
        k.envelope.Swap(&envelope);
        k.encodedSize = encodedSize;
        bytes_ += encodedSize;
        return true;
    }
    size_t size() {
        std::lock_guard<std::mutex> guard(lock_);
        return kept_.size();
    }

  private:
    std::mutex lock_;
    std::vector<Kept> kept_;
    size_t bytes_ = 0;
};

class Pool {
  public:
    void takeInto(PBData& fresh) {
        const size_t first = next();
        for (size_t i = 0; i < kShards; ++i)
            if (shards_[(first + i) % kShards].tryTakeInto(fresh)) return;
    }
    void give(PBData& envelope, size_t encodedSize) {
        if (given_.fetch_add(1, std::memory_order_relaxed) % kRenewEvery == kRenewEvery - 1) return;
        const size_t first = next();
        for (size_t i = 0; i < kShards; ++i)
            if (shards_[(first + i) % kShards].tryGive(envelope, encodedSize)) return;
    }
    size_t size() {
        size_t total = 0;
        for (Shard& shard : shards_) total += shard.size();
        return total;
    }

  private:
    // Each thread starts at a shard of its own turn, so that threads seldom meet on one lock.
    static size_t next() {
        thread_local size_t turn = std::hash<std::thread::id>()(std::this_thread::get_id());
        return turn++ % kShards;
    }

    Shard shards_[kShards];
    std::atomic<size_t> given_{0};
};

// Never destroyed: the last holders of envelopes may let them go while the process exits.
Pool& pool() {
    static Pool* const instance = new Pool;
    return *instance;
}

struct GiveBack {
    size_t encodedSize;
    void operator()(const PBData* shared) const {
        auto* envelope = const_cast<PBData*>(shared);  // its last holder: nobody reads it any more
        if (encodedSize <= kLargestKept) pool().give(*envelope, encodedSize);
        delete envelope;  // empty when the pool took its contents
    }
};

}  // namespace

void takeInto(PBData& fresh) { pool().takeInto(fresh); }

std::shared_ptr<const PBData> share(PBData&& envelope, size_t encodedSize) {
    return std::shared_ptr<const PBData>(new PBData(std::move(envelope)), GiveBack{encodedSize});
}

size_t keptCount() { return pool().size(); }

}  // namespace dorvane::velmora::envelope_pool
