#include "libs/protocol/envelope_pool.h"

#include <mutex>
#include <vector>

namespace dorvane::velmora::envelope_pool {
namespace {

struct Kept {
    PBData envelope;
    size_t encodedSize = 0;
};

class Pool {
  public:
    Pool() { kept_.reserve(kKeptEnvelopes); }

    void takeInto(PBData& fresh) {
        std::lock_guard<std::mutex> guard(lock_);
        if (kept_.empty()) return;
        fresh.Swap(&kept_.back().envelope);
        keptBytes_ -= kept_.back().encodedSize;
        kept_.pop_back();
    }
    // Takes `envelope`'s contents when there is room and it is not the one to renew; otherwise leaves them.
    void give(PBData& envelope, size_t encodedSize) {
        std::lock_guard<std::mutex> guard(lock_);
        if (++given_ % kRenewEvery == 0 || kept_.size() >= kKeptEnvelopes ||
            keptBytes_ + encodedSize > kKeptBytes)
            return;
        Kept& k = kept_.emplace_back();
        k.envelope.Swap(&envelope);
        k.encodedSize = encodedSize;
        keptBytes_ += encodedSize;
    }
    size_t size() {
        std::lock_guard<std::mutex> guard(lock_);
        return kept_.size();
    }

  private:
    std::mutex lock_;
    std::vector<Kept> kept_;
    size_t keptBytes_ = 0;
    size_t given_ = 0;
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
