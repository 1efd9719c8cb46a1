#include <sys/epoll.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/win32/message_queue.h"
#include "platform/win32/winsock.h"
#include "platform/win32/winsock_table.h"

// The readiness engine behind WSAAsyncSelect: which epoll events a registered socket needs, and how the
// readiness its owner thread collects becomes the FD_* notifications under Winsock's re-enabling rules.

namespace win32 {
namespace socket_layer {
namespace {

uint64_t epollTag(int fd, uint64_t token) { return static_cast<uint32_t>(fd) | (token << 32); }

}  // namespace

// ---- Kernel interest

constexpr uint32_t kIn = EPOLLIN;
constexpr uint32_t kOut = EPOLLOUT;
constexpr uint32_t kPeerClosed = EPOLLRDHUP;

// The epoll events the socket's registration needs now.
uint32_t wantedEvents(const SocketRecord& s) {
    if (s.token == 0 || s.parked) return 0;
    if (s.listening) return s.acceptArmed ? kIn : 0;
    if (s.type != SOCK_STREAM) return (s.readArmed ? kIn : 0) | (s.writeArmed ? kOut : 0);
    if (s.connectPending) return kOut;
    if (!s.connected) return 0;
    uint32_t events = s.writeArmed ? kOut : 0;
    if (!s.closePosted) {
        // The peer's close is watched with every read, so that a recv at the end of the stream is told apart
        // from a recv with data.
        if (s.readArmed) events |= kIn | kPeerClosed;
        if (s.closeArmed && !s.closeDeferred) events |= kPeerClosed;
    }
    return events;
}

void setKernelEvents(SocketRecord& s, int fd, uint32_t events) {
    if (!s.queue) return;
    const int epoll = s.queue->epollFd();
    if (events == 0) {
        if (s.inEpoll) {
            ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
            s.inEpoll = false;
            --s.queue->watchedSockets;
        }
        s.kernelEvents = 0;
        return;
    }
    if (s.inEpoll && events == s.kernelEvents) return;
    epoll_event event{};
    event.events = events;
    event.data.u64 = epollTag(fd, s.token);
    if (!s.inEpoll) {
        if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0 &&
            !(errno == EEXIST && ::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &event) == 0)) {
            return;
        }
        s.inEpoll = true;
        ++s.queue->watchedSockets;
    } else if (::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &event) != 0) {
        return;
    }
    s.kernelEvents = events;
}

// After a call re-enabled a notification: add what is now needed at once (any thread may call; an owner
// asleep in epoll_wait sees it). Narrowing is left to the owner's next wait.
void widenInterest(SocketRecord& s, int fd) {
    s.parked = false;
    const uint32_t wanted = wantedEvents(s);
    if ((wanted & ~s.kernelEvents) != 0 || (wanted != 0 && !s.inEpoll)) {
        setKernelEvents(s, fd, s.kernelEvents | wanted);
    }
}

void dropRegistration(SocketRecord& s, int fd) {
    setKernelEvents(s, fd, 0);
    s.token = 0;
    s.window = nullptr;
    s.message = 0;
    s.mask = 0;
    s.queue.reset();
    s.readArmed = s.writeArmed = s.acceptArmed = s.closeArmed = false;
    s.connectPending = s.closePosted = s.closeDeferred = s.parked = false;
    s.updateDeferred = false;
}

// Starts a registration of `s` (whose previous one is gone) and puts its interest into the epoll set.
void beginRegistration(SocketTable& t, SocketRecord& s, int fd, HWND window, uint32_t message, int32_t events,
                       std::shared_ptr<detail::ThreadQueue> queue) {
    s.token = t.nextToken++;
    s.window = window;
    s.message = message;
    s.mask = events;
    s.queue = std::move(queue);
    s.readArmed = (events & FD_READ) != 0;
    s.writeArmed = (events & FD_WRITE) != 0;
    s.acceptArmed = (events & FD_ACCEPT) != 0;
    s.closeArmed = (events & FD_CLOSE) != 0;
    s.connectPending = s.connecting && s.type == SOCK_STREAM;
    setKernelEvents(s, fd, wantedEvents(s));
}

// Re-enables one notification after the call that Winsock re-enables it with.
void rearm(int fd, int32_t event) {
    SocketTable& t = table();
    std::lock_guard lock(t.mutex);
    SocketRecord* s = t.findOpen(fd);
    if (s == nullptr || s->token == 0 || (s->mask & event) == 0) return;
    switch (event) {
        case FD_READ:
            s->readArmed = true;
            s->closeDeferred = false;
            break;
        case FD_WRITE:
            s->writeArmed = true;
            break;
        case FD_ACCEPT:
            s->acceptArmed = true;
            break;
        default:
            return;
    }
    widenInterest(*s, fd);
}

namespace {

// ---- Readiness → notifications (owner thread of the queue)

void handleReadiness(SocketRecord& s, int fd, uint32_t events, std::vector<detail::QueuedMessage>& out) {
    const auto post = [&](int32_t event, uint32_t error) {
        if ((s.mask & event) != 0) {
            out.push_back(detail::QueuedMessage{s.window, s.message, static_cast<WPARAM>(fd),
                                                WSAMAKESELECTREPLY(static_cast<uint32_t>(event), error),
                                                s.token});
        }
    };
    const bool failure = (events & (EPOLLERR | EPOLLHUP)) != 0;
    bool acted = false;

    if (s.listening) {
        if (s.acceptArmed && (events & (EPOLLIN | EPOLLERR | EPOLLHUP))) {
            post(FD_ACCEPT, 0);
            s.acceptArmed = false;
            acted = true;
        }
    } else if (s.type != SOCK_STREAM) {
        // A datagram socket's error (an ICMP answer) is read by the next recv, so it comes as FD_READ.
        if (s.readArmed && (events & (EPOLLIN | EPOLLERR))) {
            post(FD_READ, 0);
            s.readArmed = false;
            acted = true;
        }
        if (s.writeArmed && (events & EPOLLOUT)) {
            post(FD_WRITE, 0);
            s.writeArmed = false;
            acted = true;
        }
    } else if (s.connectPending) {
        if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
            const int error = pendingError(fd);
            s.connectPending = false;
            s.connecting = false;
            acted = true;
            if (error == 0) {
                s.connected = true;
                post(FD_CONNECT, 0);
                if (s.writeArmed && (events & EPOLLOUT)) {
                    post(FD_WRITE, 0);
                    s.writeArmed = false;
                }
            } else {
                post(FD_CONNECT, errnoToWinsock(error));
                s.readArmed = s.writeArmed = s.closeArmed = false;
            }
        }
    } else {
        if (failure && s.resetError == 0) {
            if (const int error = pendingError(fd)) s.resetError = socketCode(error);
        }
        if (s.resetError != 0) {
            // Reset or failed: FD_CLOSE with the error. A registration without FD_CLOSE learns it from its
            // next recv or send instead.
            if (!s.closePosted && (s.closeArmed || s.readArmed)) {
                post(s.closeArmed ? FD_CLOSE : FD_READ, s.closeArmed ? s.resetError : 0);
                s.closeArmed = s.readArmed = false;
                s.closePosted = true;
                acted = true;
            }
            if (s.writeArmed && (s.mask & FD_CLOSE) == 0) {
                post(FD_WRITE, 0);
                s.writeArmed = false;
                acted = true;
            }
        } else {
            if (s.writeArmed && (events & EPOLLOUT)) {
                post(FD_WRITE, 0);
                s.writeArmed = false;
                acted = true;
            }
            if (!s.closePosted && (events & (EPOLLRDHUP | EPOLLHUP))) {
                if (pendingBytes(fd) > 0) {
                    // Data before the end: FD_READ first; FD_CLOSE once the reader has taken it all.
                    if (s.readArmed) {
                        post(FD_READ, 0);
                        s.readArmed = false;
                    } else {
                        s.closeDeferred = true;
                    }
                } else {
                    if (s.closeArmed || s.readArmed) post(s.closeArmed ? FD_CLOSE : FD_READ, 0);
                    s.closeArmed = s.readArmed = false;
                    s.closePosted = true;
                }
                acted = true;
            } else if (s.readArmed && (events & EPOLLIN)) {
                post(FD_READ, 0);
                s.readArmed = false;
                acted = true;
            }
        }
    }
    if (!acted && failure) s.parked = true;
}

}  // namespace
}  // namespace socket_layer

using namespace socket_layer;

namespace detail {

void handleSocketEvents(ThreadQueue& queue, const epoll_event* events, int count,
                        std::vector<QueuedMessage>& out) {
    SocketTable& t = table();
    std::lock_guard lock(t.mutex);
    for (int i = 0; i < count; ++i) {
        const int fd = static_cast<int>(events[i].data.u64 & 0xFFFFFFFF);
        const uint32_t tokenLow = static_cast<uint32_t>(events[i].data.u64 >> 32);
        SocketRecord* s = t.findOpen(fd);
        if (s == nullptr || s->token == 0 || static_cast<uint32_t>(s->token) != tokenLow ||
            s->queue.get() != &queue) {
            continue;
        }
        handleReadiness(*s, fd, events[i].events, out);
        const uint32_t wanted = wantedEvents(*s);
        if (((s->kernelEvents & ~wanted) != 0 || (wanted == 0 && s->inEpoll)) && !s->updateDeferred) {
            s->updateDeferred = true;
            queue.deferInterestUpdate(fd);
        }
    }
}

void applyDeferredInterest(ThreadQueue& queue, const std::vector<int>& fds) {
    SocketTable& t = table();
    std::lock_guard lock(t.mutex);
    for (const int fd : fds) {
        SocketRecord* s = t.findOpen(fd);
        if (s == nullptr || !s->updateDeferred || s->queue.get() != &queue) continue;
        s->updateDeferred = false;
        setKernelEvents(*s, fd, wantedEvents(*s));
    }
}

bool socketNotificationCurrent(WPARAM socket, uint64_t token) {
    SocketTable& t = table();
    std::lock_guard lock(t.mutex);
    const SocketRecord* s = t.findOpen(toFd(static_cast<SOCKET>(socket)));
    return s != nullptr && s->token == token;
}

}  // namespace detail

namespace {

constexpr int32_t kAllEvents = FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE;

}  // namespace

// ---- Registration

int WSAAsyncSelect(SOCKET socket, HWND window, uint32_t message, int32_t events) {
    const int fd = toFd(socket);
    if (fd < 0) return failWith(WSAENOTSOCK);
    if ((events & ~kAllEvents) != 0) return failWith(WSAEINVAL);
    std::shared_ptr<detail::ThreadQueue> queue;
    if (events != 0) {
        queue = detail::windowQueue(window);
        if (!queue) return failWith(WSAEINVAL);
    }
    SocketTable& t = table();
    std::lock_guard lock(t.mutex);
    SocketRecord* s = t.adopt(fd);
    if (s == nullptr) return failWith(WSAENOTSOCK);
    if (!setNonBlocking(fd, true)) return failErrno(errno);
    // The old registration ends here; its queued notifications no longer match and are dropped when taken.
    dropRegistration(*s, fd);
    if (events == 0) return 0;
    if (s->type == SOCK_STREAM && !s->listening && !s->connecting && !s->connected)
        s->connected = hasPeer(fd);
    beginRegistration(t, *s, fd, window, message, events, std::move(queue));
    return 0;
}

}  // namespace win32
