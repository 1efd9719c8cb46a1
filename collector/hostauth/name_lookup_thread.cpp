/*
 * Runs name look-ups on one detached worker thread that the first request starts, sharing a Shared
 * block with it through shared_ptr copies so the block lives until both the object and the thread
 * are gone. request adds an address to the queue and to the pending set under the lock, then wakes
 * the worker. The worker takes one address, looks it up with the lock released, then removes it
 * from pending and files the answer unless stop is set. takeAnswers hands out the filed answers;
 * the destructor sets stop, wakes the worker and waits on finished for at most one second.
 */
#include "collector/hostauth/name_lookup_thread.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "collector/hostauth/host_name_cache.h"

namespace dorvane::network {

struct NameLookupThread::Shared {
    explicit Shared(SystemNameService& s) : system(s) {}
    SystemNameService& system;
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable finished;
    std::deque<std::string> queue;
    std::set<std::string> pending;  // queued or being looked up
    std::vector<std::pair<std::string, std::string>> answers;
    bool started = false;
    bool stop = false;
    bool running = false;
};

namespace {

void lookupLoop(std::shared_ptr<NameLookupThread::Shared> shared) {
    std::unique_lock<std::mutex> guard(shared->lock);
    while (true) {
        // The predicate covers spurious wake-ups and a notify sent before the worker began
        // waiting; stop is tested first, so queued addresses are abandoned once it is set.
        shared->wake.wait(guard, [&] { return shared->stop || !shared->queue.empty(); });
        if (shared->stop) break;
        const std::string address = shared->queue.front();
        shared->queue.pop_front();
        // The lock is released for the look-up so request, takeAnswers and pending never block on
        // DNS.
        guard.unlock();
        std::string name;
        {
            DnsResolver resolver;  // the address-information start-up for the look-up
            name = HostNameCache::confirmedName(address, shared->system, nullptr);
        }
        guard.lock();
        shared->pending.erase(address);
        // Once stop is set the object is being destroyed and no takeAnswers can follow, so the
        // answer is dropped.
        if (!shared->stop) shared->answers.emplace_back(address, name);
    }
    // Cleared under the lock and signalled so the destructor's wait can end before its second runs
    // out.
    shared->running = false;
    shared->finished.notify_all();
}

}  // namespace

NameLookupThread::NameLookupThread(SystemNameService& system) : shared_(std::make_shared<Shared>(system)) {}

NameLookupThread::~NameLookupThread() {
    std::unique_lock<std::mutex> guard(shared_->lock);
    shared_->stop = true;
    shared_->wake.notify_all();
    // A worker still inside confirmedName keeps Shared alive through its own shared_ptr copy after
    // this returns.
    shared_->finished.wait_for(guard, std::chrono::seconds(1), [&] { return !shared_->running; });
}

void NameLookupThread::request(const std::string& address) {
    std::lock_guard<std::mutex> guard(shared_->lock);
    if (shared_->stop || !shared_->pending.insert(address).second) return;
    shared_->queue.push_back(address);
    // started is never reset, so the object has at most one worker for its whole life.
    if (!shared_->started) {
        shared_->started = true;
        shared_->running = true;
        std::thread(lookupLoop, shared_).detach();
    }
    shared_->wake.notify_one();
}

std::vector<std::pair<std::string, std::string>> NameLookupThread::takeAnswers() {
    std::lock_guard<std::mutex> guard(shared_->lock);
    // std::exchange leaves an empty vector behind, so each answer is returned exactly once.
    return std::exchange(shared_->answers, {});
}

size_t NameLookupThread::pending() const {
    std::lock_guard<std::mutex> guard(shared_->lock);
    return shared_->pending.size();
}

}  // namespace dorvane::network
