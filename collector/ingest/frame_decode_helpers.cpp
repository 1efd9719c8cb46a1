#include "collector/ingest/frame_decode_helpers.h"

#include <algorithm>
#include <system_error>

namespace dorvane::velmora::collector {

FrameDecodeHelpers::FrameDecodeHelpers(size_t threads) {
    threads_.reserve(threads);
    for (size_t i = 0; i < threads; ++i) {
        try {
            threads_.emplace_back([this] { helperLoop(); });
        } catch (const std::system_error&) {
            break;  // the lanes do without the helpers that could not start
        }
    }
}

FrameDecodeHelpers::~FrameDecodeHelpers() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        ending_ = true;
    }
    arrived_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

bool FrameDecodeHelpers::take(Batch& batch, size_t& index) {
    // Indices are taken under the lock: a frame's work is far longer than the lock, and a batch that is
    // finished must not be touched by a helper once its caller returned.
    std::lock_guard<std::mutex> guard(lock_);
    if (batch.next >= batch.count) {
        const auto it = std::find(batches_.begin(), batches_.end(), &batch);
        if (it != batches_.end()) batches_.erase(it);
        return false;
    }
    index = batch.next++;
    return true;
}

void FrameDecodeHelpers::run(size_t count, const std::function<void(size_t)>& work) {
    if (count == 0) return;
    Batch batch;
    batch.count = count;
    batch.work = &work;
    if (count == 1 || threads_.empty()) {
        for (size_t i = 0; i < count; ++i) work(i);
        return;
    }
    size_t wake = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        batches_.push_back(&batch);
        // Only sleeping helpers need a wake-up (each costs a system call); busy ones look at the queue when
        // they are done. The caller takes one index itself.
        wake = std::min(count - 1, sleeping_);
    }
    for (size_t i = 0; i < wake; ++i) arrived_.notify_one();
    size_t index = 0;
    while (take(batch, index)) work(index);
    // Every index is taken; the helpers still on it finish theirs before the batch goes.
    std::unique_lock<std::mutex> guard(lock_);
    left_.wait(guard, [&batch] { return batch.helpers == 0; });
}

void FrameDecodeHelpers::helperLoop() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        ++sleeping_;
        arrived_.wait(guard, [this] { return ending_ || !batches_.empty(); });
        --sleeping_;
        if (ending_) return;
        Batch& batch = *batches_.front();
        ++batch.helpers;
        while (batch.next < batch.count) {
            const size_t index = batch.next++;
            guard.unlock();
            (*batch.work)(index);
            guard.lock();
        }
        const auto it = std::find(batches_.begin(), batches_.end(), &batch);
        if (it != batches_.end()) batches_.erase(it);
        if (--batch.helpers == 0) left_.notify_all();
    }
}

}  // namespace dorvane::velmora::collector
