#include "libs/protocol/envelope_pool.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace dorvane::velmora::envelope_pool {
namespace {

struct Kept {
    std::unique_ptr<PBData> envelope;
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

    // A kept envelope, or null when the lock was busy or nothing is kept here.
    std::unique_ptr<PBData> tryTake() {
        std::unique_lock<std::mutex> guard(lock_, std::try_to_lock);
        if (!guard.owns_lock() || kept_.empty()) return nullptr;
        std::unique_ptr<PBData> taken = std::move(kept_.back().envelope);
        bytes_ -= kept_.back().encodedSize;
        kept_.pop_back();
        return taken;
    }
    // Keeps `envelope` when the lock is free and there is room; otherwise leaves it to the caller.
    bool tryGive(std::unique_ptr<PBData>& envelope, size_t encodedSize) {
        std::unique_lock<std::mutex> guard(lock_, std::try_to_lock);
        if (!guard.owns_lock() || kept_.size() >= kEnvelopes || bytes_ + encodedSize > kBytes) return false;
        kept_.push_back(Kept{std::move(envelope), encodedSize});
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
    std::unique_ptr<PBData> take() {
        const size_t first = next();
        for (size_t i = 0; i < kShards; ++i)
            if (std::unique_ptr<PBData> taken = shards_[(first + i) % kShards].tryTake()) return taken;
        return nullptr;
    }
    // Leaves `envelope` to the caller when it is not kept.
    void give(std::unique_ptr<PBData>& envelope, size_t encodedSize) {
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

// Emptied envelopes that a thread's takeInto left behind, for its next share to move an envelope into: the
// same envelope objects go round, so that neither making nor destroying one is on the way.
class Shells {
  public:
    static constexpr size_t kKept = 64;

    void keep(std::unique_ptr<PBData> shell) {
        if (shells_.size() < kKept) shells_.push_back(std::move(shell));
    }
    std::unique_ptr<PBData> take() {
        if (shells_.empty()) return std::make_unique<PBData>();
        std::unique_ptr<PBData> shell = std::move(shells_.back());
        shells_.pop_back();
        return shell;
    }

  private:
    std::vector<std::unique_ptr<PBData>> shells_;
};

Shells& shells() {
    thread_local Shells instance;
    return instance;
}

struct GiveBack {
    size_t encodedSize;
    void operator()(const PBData* shared) const {
        // Its last holder: nobody reads it any more.
        std::unique_ptr<PBData> envelope(const_cast<PBData*>(shared));
        if (encodedSize <= kLargestKept) pool().give(envelope, encodedSize);
    }
};

}  // namespace

void takeInto(PBData& fresh) {
    std::unique_ptr<PBData> kept = pool().take();
    if (kept == nullptr) return;
    fresh.Swap(kept.get());
    shells().keep(std::move(kept));
}

std::shared_ptr<const PBData> share(PBData&& envelope, size_t encodedSize) {
    std::unique_ptr<PBData> shell = shells().take();
    shell->Swap(&envelope);
    return std::shared_ptr<const PBData>(shell.release(), GiveBack{encodedSize});
}

size_t keptCount() { return pool().size(); }

}  // namespace dorvane::velmora::envelope_pool
