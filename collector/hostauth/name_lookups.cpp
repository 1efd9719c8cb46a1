/*
 * Runs each name look-up on a detached thread of its own, at most kMaxRunning at once, with
 * further addresses waiting in a first-in first-out queue. The object and every thread share one
 * Shared block through shared_ptr copies, so it outlives whichever ends last. After its look-up a
 * thread takes the next queued address under the lock instead of ending, so running only drops
 * when the queue is empty or stop is set. withdraw removes a still-queued address, takeAnswers
 * hands out finished answers, and the destructor clears the queue and waits briefly for running to
 * reach zero.
 */
#include "collector/hostauth/name_lookups.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "collector/hostauth/host_name_cache.h"

namespace dorvane::network {

struct NameLookups::Shared {
    explicit Shared(SystemNameService& s) : system(s) {}
    SystemNameService& system;
    mutable std::mutex lock;
    std::condition_variable finished;
    std::deque<std::string> queue;  // waiting for a thread
    std::set<std::string> pending;  // queued or being looked up
    std::vector<std::pair<std::string, std::string>> answers;
    // Raised by request only after a thread was created, lowered by a thread only as it returns.
    size_t running = 0;  // threads alive
    bool stop = false;
};

namespace {

// Looks up `address`, then whatever waits in the queue, until the queue is empty.
void lookupLoop(std::shared_ptr<NameLookups::Shared> shared, std::string address) {
    while (true) {
        std::string name;
        {
            DnsResolver resolver;  // the address-information start-up for the look-up
            name = HostNameCache::confirmedName(address, shared->system, nullptr);
        }
        std::lock_guard<std::mutex> guard(shared->lock);
        shared->pending.erase(address);
        if (!shared->stop) shared->answers.emplace_back(address, name);
        // E.g. with 256 running and 3 queued, the first three threads to finish each take one
        // address and keep running stays at 256 meanwhile.
        if (shared->stop || shared->queue.empty()) {
            --shared->running;
            shared->finished.notify_all();
            return;
        }
        address = std::move(shared->queue.front());
        shared->queue.pop_front();
    }
}

}  // namespace

NameLookups::NameLookups(SystemNameService& system) : shared_(std::make_shared<Shared>(system)) {}

NameLookups::~NameLookups() {
    std::unique_lock<std::mutex> guard(shared_->lock);
    shared_->stop = true;
    // With the queue empty and stop set, each thread returns after its current look-up instead of
    // taking more.
    shared_->queue.clear();
    shared_->finished.wait_for(guard, std::chrono::seconds(1), [&] { return shared_->running == 0; });
}

void NameLookups::request(const std::string& address) {
    std::lock_guard<std::mutex> guard(shared_->lock);
    // The pending set refuses an address already queued or in flight; once destruction began
    // nothing new is accepted.
    if (shared_->stop || !shared_->pending.insert(address).second) return;
    if (shared_->running < kMaxRunning) {
        try {
            std::thread(lookupLoop, shared_, address).detach();
            // Counted only after std::thread was constructed, so a throwing construction leaves
            // running unchanged.
            ++shared_->running;
            return;
        } catch (const std::system_error&) {
            // No thread to be had now: the address waits for the next look-up that ends.
        }
    }
    shared_->queue.push_back(address);
}

void NameLookups::withdraw(const std::string& address) {
    std::lock_guard<std::mutex> guard(shared_->lock);
    const auto it = std::find(shared_->queue.begin(), shared_->queue.end(), address);
    // An address a thread has already taken is not in the queue, so it stays pending and its
    // look-up ends normally.
    if (it == shared_->queue.end()) return;
    shared_->queue.erase(it);
    shared_->pending.erase(address);
}

std::vector<std::pair<std::string, std::string>> NameLookups::takeAnswers() {
    std::lock_guard<std::mutex> guard(shared_->lock);
    return std::exchange(shared_->answers, {});
}

size_t NameLookups::pending() const {
    std::lock_guard<std::mutex> guard(shared_->lock);
    return shared_->pending.size();
}

size_t NameLookups::running() const {
    std::lock_guard<std::mutex> guard(shared_->lock);
    return shared_->running;
}

}  // namespace dorvane::network
