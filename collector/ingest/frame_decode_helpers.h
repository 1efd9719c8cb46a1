#pragma once
// Threads that help the decoding lanes decode the whole frames of one chunk side by side. A lane is one
// thread, and one connection's chunks all go to one lane (queue_buffer.h): without help one busy agent
// could use one core however many stand idle. The lane still cuts its connection's stream into frames and
// hands the envelopes on in stream order; only the pure work of each frame (checksum, inflate, parse) is
// shared.
//   run(count, work): calls work(i) once for every i in [0, count), on the calling thread and on every helper
//     that is free meanwhile, and returns once all calls returned. The caller works too, so run finishes
//     even when every helper is busy with another lane's batch; several lanes may call run at once. `work`
//     must be safe to call from several threads at once for different indices.
//   A helper the system cannot start is left out (threadCount says how many run); with none, run works alone.
//   Helpers sleep while no batch waits. The destructor ends and joins them; no run may be in progress.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace dorvane::velmora::collector {

class FrameDecodeHelpers {
  public:
    explicit FrameDecodeHelpers(size_t threads);
    ~FrameDecodeHelpers();
    FrameDecodeHelpers(const FrameDecodeHelpers&) = delete;
    FrameDecodeHelpers& operator=(const FrameDecodeHelpers&) = delete;

    size_t threadCount() const { return threads_.size(); }
    void run(size_t count, const std::function<void(size_t)>& work);

  private:
    struct Batch {
        size_t count = 0;
        const std::function<void(size_t)>* work = nullptr;
        size_t next = 0;     // the first index nobody took (under lock_)
        size_t helpers = 0;  // helpers working on it now (under lock_)
    };
    // Takes the next index of `batch`; false once all are taken.
    bool take(Batch& batch, size_t& index);
    void helperLoop();

    std::mutex lock_;
    std::condition_variable arrived_;  // a batch was queued, or the end
    std::condition_variable left_;     // a helper left a batch
    std::deque<Batch*> batches_;       // batches with indices left to take
    size_t sleeping_ = 0;              // helpers waiting for a batch
    bool ending_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace dorvane::velmora::collector
