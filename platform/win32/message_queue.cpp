#include "platform/win32/message_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/win32/clock.h"
#include "platform/win32/errors.h"

namespace win32::detail {
namespace {

constexpr uint64_t kEventFdTag = ~uint64_t{0};
// While messages keep coming, the sockets are still looked at after this many messages, so that a busy queue
// cannot starve socket notifications.
constexpr unsigned kSocketPollEvery = 32;
constexpr int kMaxEvents = 256;

}  // namespace

// Ends the thread's queue with the thread: no more posts are accepted and its windows are forgotten. The
// queue object itself stays while windows or sockets still refer to it.
struct ThreadQueueHolder {
    std::shared_ptr<ThreadQueue> queue;
    ~ThreadQueueHolder() {
        if (queue) {
            queue->close();
            releaseWindowsOf(queue.get());
        }
    }
};

namespace {
thread_local ThreadQueueHolder holder;
}  // namespace

std::shared_ptr<ThreadQueue> ThreadQueue::currentShared() {
    if (holder.queue) return holder.queue;
    std::shared_ptr<ThreadQueue> queue(new ThreadQueue());
    queue->eventFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (queue->eventFd_ >= 0) queue->epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (queue->eventFd_ < 0 || queue->epoll_ < 0) {
        setLastErrorFromErrno(errno);
        return nullptr;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kEventFdTag;
    if (::epoll_ctl(queue->epoll_, EPOLL_CTL_ADD, queue->eventFd_, &event) != 0) {
        setLastErrorFromErrno(errno);
        return nullptr;
    }
    holder.queue = queue;
    return queue;
}

ThreadQueue* ThreadQueue::current() {
    if (holder.queue) return holder.queue.get();
    return currentShared().get();
}

ThreadQueue::~ThreadQueue() {
    if (epoll_ >= 0) ::close(epoll_);
    if (eventFd_ >= 0) ::close(eventFd_);
}

bool ThreadQueue::isCurrentThread() const { return holder.queue.get() == this; }

void ThreadQueue::close() {
    std::deque<QueuedMessage> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(messages_);
    }
    // Replies of asynchronous look-ups that will never be handed out: their requests go too.
    for (const QueuedMessage& message : dropped)
        if (message.asyncRequest != 0) dropAsyncReply(message.asyncRequest);
}

bool ThreadQueue::post(const QueuedMessage& message) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        messages_.push_back(message);
        // The owner looks at its queue before every wait, so only another thread's post needs the eventfd,
        // and only once until the owner has drained it.
        if (!signalled_ && !isCurrentThread()) {
            signalled_ = true;
            wake = true;
        }
    }
    if (wake) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(eventFd_, &one, sizeof one);
    }
    return true;
}

bool ThreadQueue::take(QueuedMessage& out) {
    bool polled = false;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            const bool pollDue = !polled && watchedSockets.load(std::memory_order_relaxed) > 0 &&
                                 (messages_.empty() || sinceSocketPoll_ >= kSocketPollEvery);
            if (!pollDue) {
                if (messages_.empty()) return false;
                out = messages_.front();
                messages_.pop_front();
                ++sinceSocketPoll_;
                return true;
            }
        }
        poll(0);
        polled = true;
    }
}

void ThreadQueue::setQuit(int exitCode) {
    quitPending_ = true;
    quitCode_ = exitCode;
}

bool ThreadQueue::takeQuit(int& exitCode) {
    if (!quitPending_) return false;
    quitPending_ = false;
    exitCode = quitCode_;
    return true;
}

void ThreadQueue::deferInterestUpdate(int fd) { deferred_.push_back(fd); }

bool ThreadQueue::waitForMessage(uint32_t milliseconds) {
    const auto ready = [this] {
        if (quitPending_) return true;
        std::lock_guard lock(mutex_);
        return !messages_.empty();
    };
    if (ready()) return true;

    if (milliseconds != INFINITE && dynamic_cast<SystemClock*>(&clock()) == nullptr) {
        // A test clock: give real events a moment, then let the clock's time pass as a sleep would.
        poll(static_cast<int>(std::min<uint32_t>(milliseconds, 1)));
        if (ready() || milliseconds == 0) return ready();
        clock().sleep(milliseconds);
        poll(0);
        return ready();
    }

    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    for (;;) {
        int timeout = -1;
        if (milliseconds != INFINITE) {
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            timeout = elapsed >= milliseconds ? 0 : static_cast<int>(milliseconds - elapsed);
        }
        const bool woke = poll(timeout);
        if (ready()) return true;
        if (!woke || timeout == 0) return false;
    }
}

bool ThreadQueue::poll(int timeoutMs) {
    if (!deferred_.empty()) {
        applyDeferredInterest(*this, deferred_);
        deferred_.clear();
    }
    epoll_event events[kMaxEvents];
    const int count = ::epoll_wait(epoll_, events, kMaxEvents, timeoutMs);
    sinceSocketPoll_ = 0;
    if (count < 0) return errno == EINTR;
    if (count == 0) return false;

    bool eventFdReady = false;
    int sockets = 0;
    for (int i = 0; i < count; ++i) {
        if (events[i].data.u64 == kEventFdTag) {
            eventFdReady = true;
        } else {
            events[sockets++] = events[i];
        }
    }
    if (eventFdReady) {
        std::lock_guard lock(mutex_);
        signalled_ = false;
        uint64_t value = 0;
        [[maybe_unused]] const ssize_t got = ::read(eventFd_, &value, sizeof value);
    }
    if (sockets > 0) {
        ++socketWakeups;
        socketEvents += static_cast<uint64_t>(sockets);
        harvested_.clear();
        handleSocketEvents(*this, events, sockets, harvested_);
        if (!harvested_.empty()) {
            std::lock_guard lock(mutex_);
            messages_.insert(messages_.end(), harvested_.begin(), harvested_.end());
        }
    }
    return true;
}

}  // namespace win32::detail
