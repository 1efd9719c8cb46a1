#include "platform/win32/winsock.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/message_queue.h"

namespace win32 {
namespace {

constexpr int32_t kAllEvents = FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE;

// What the layer knows of one socket, kept per descriptor number. A record is reset whenever a new socket
// gets the number, and its registration token is unique in the process, so state of an earlier socket with
// the same number can never be mistaken for the current one.
struct SocketRecord {
    bool open = false;
    int type = 0;
    bool listening = false;
    bool connected = false;
    bool connecting = false;  // a non-blocking connect was started and its outcome not yet seen
    bool sendShut = false;
    uint32_t resetError = 0;  // the error that ended the connection (SO_ERROR reads it only once)

    // Registration with WSAAsyncSelect; token 0 = none.
    uint64_t token = 0;
    HWND window = nullptr;
    uint32_t message = 0;
    int32_t mask = 0;
    std::shared_ptr<detail::ThreadQueue> queue;
    // Winsock's enabling state of each notification.
    bool readArmed = false;
    bool writeArmed = false;
    bool acceptArmed = false;
    bool closeArmed = false;
    bool connectPending = false;
    bool closePosted = false;    // the end of the stream has been reported; no FD_READ after it
    bool closeDeferred = false;  // the peer has closed but unread data remains: FD_CLOSE waits for the reader
    bool parked = false;  // an error or hang-up with nothing left to report: out of epoll until re-armed

    // The interest the kernel holds for this socket in the queue's epoll set.
    bool inEpoll = false;
    uint32_t kernelEvents = 0;
    bool updateDeferred = false;
};

struct SocketTable {
    std::mutex mutex;
    std::vector<std::unique_ptr<SocketRecord>> records;
    uint64_t nextToken = 1;

    SocketRecord* findOpen(int fd) {
        if (fd < 0 || static_cast<size_t>(fd) >= records.size() || !records[fd]) return nullptr;
        return records[fd]->open ? records[fd].get() : nullptr;
    }
    SocketRecord& fresh(int fd);
    SocketRecord* adopt(int fd);
};

// Never destroyed: sockets may still be closed while the process exits.
SocketTable& table() {
    static SocketTable* instance = new SocketTable;
    return *instance;
}

int toFd(SOCKET socket) { return socket > static_cast<SOCKET>(INT_MAX) ? -1 : static_cast<int>(socket); }

uint64_t epollTag(int fd, uint64_t token) { return static_cast<uint32_t>(fd) | (token << 32); }

// errno of a socket call → Winsock code; Winsock names a bad handle "not a socket" and a connect under way
// "would block".
uint32_t socketCode(int err) {
    switch (err) {
        case EBADF:
            return WSAENOTSOCK;
        case EINPROGRESS:
            return WSAEWOULDBLOCK;
        default:
            return errnoToWinsock(err);
    }
}

int failWith(uint32_t code) {
    WSASetLastError(code);
    return SOCKET_ERROR;
}
int failErrno(int err) { return failWith(socketCode(err)); }

int pendingBytes(int fd) {
    int count = 0;
    return ::ioctl(fd, FIONREAD, &count) == 0 ? count : 0;
}

int pendingError(int fd) {
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 ? error : 0;
}

bool hasPeer(int fd) {
    sockaddr_storage address;
    socklen_t length = sizeof address;
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
}

bool setNonBlocking(int fd, bool on) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0;
}

void ignoreSigpipe() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current {};
        if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            ::sigemptyset(&ignore.sa_mask);
            ::sigaction(SIGPIPE, &ignore, nullptr);
        }
    });
}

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

SocketRecord& SocketTable::fresh(int fd) {
    if (static_cast<size_t>(fd) >= records.size()) {
        records.resize(std::max(static_cast<size_t>(fd) + 1, records.size() * 2));
    }
    if (!records[fd]) records[fd] = std::make_unique<SocketRecord>();
    SocketRecord& s = *records[fd];
    // A socket closed without closesocket has left the epoll set with its descriptor; only the count is left.
    if (s.inEpoll && s.queue) --s.queue->watchedSockets;
    s = SocketRecord{};
    s.open = true;
    return s;
}

// The record of a socket, also of one this layer did not make; null when fd is no socket.
SocketRecord* SocketTable::adopt(int fd) {
    if (SocketRecord* known = findOpen(fd)) return known;
    int type = 0;
    socklen_t length = sizeof type;
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) return nullptr;
    int accepting = 0;
    length = sizeof accepting;
    ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length);
    SocketRecord& s = fresh(fd);
    s.type = type;
    s.listening = accepting != 0;
    s.connected = !s.listening && hasPeer(fd);
    return &s;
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

// ---- Start-up

namespace {
std::atomic<int> startups{0};
}  // namespace

int WSAStartup(uint16_t versionRequested, WSADATA* data) {
    if (data == nullptr) return static_cast<int>(WSAEFAULT);
    const uint8_t major = versionRequested & 0xFF;
    const uint8_t minor = versionRequested >> 8;
    if (major < 1) return static_cast<int>(WSAVERNOTSUPPORTED);
    *data = WSADATA{};
    data->wVersion = (major > 2 || (major == 2 && minor >= 2)) ? MAKEWORD(2, 2) : versionRequested;
    data->wHighVersion = MAKEWORD(2, 2);
    std::strcpy(data->szDescription, "WinSock 2.0");
    std::strcpy(data->szSystemStatus, "Running");
    ignoreSigpipe();
    ++startups;
    return 0;
}

int WSACleanup() {
    int current = startups.load();
    do {
        if (current == 0) return failWith(WSANOTINITIALISED);
    } while (!startups.compare_exchange_weak(current, current - 1));
    return 0;
}

bool WSAIsBlocking() { return false; }

int WSACancelBlockingCall() { return failWith(WSAEOPNOTSUPP); }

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

// ---- Socket calls

SOCKET socket(int family, int type, int protocol) {
    ignoreSigpipe();
    const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        failErrno(errno);
        return INVALID_SOCKET;
    }
    SocketTable& t = table();
    std::lock_guard lock(t.mutex);
    t.fresh(fd).type = type & 0xF;
    return static_cast<SOCKET>(fd);
}

int bind(SOCKET socket, const sockaddr* address, int length) {
    if (::bind(toFd(socket), address, static_cast<socklen_t>(length)) != 0) return failErrno(errno);
    return 0;
}

int listen(SOCKET socket, int backlog) {
    const int fd = toFd(socket);
    if (::listen(fd, backlog) != 0) return failErrno(errno);
    SocketTable& t = table();
    std::lock_guard lock(t.mutex);
    if (SocketRecord* s = t.adopt(fd)) {
        s->listening = true;
        if (s->token != 0) setKernelEvents(*s, fd, wantedEvents(*s));
    }
    return 0;
}

SOCKET accept(SOCKET socket, sockaddr* address, int* length) {
    const int fd = toFd(socket);
    if (address != nullptr && (length == nullptr || *length < 0)) {
        failWith(WSAEFAULT);
        return INVALID_SOCKET;
    }
    socklen_t addressLength = address != nullptr ? static_cast<socklen_t>(*length) : 0;
    const int made = ::accept4(fd, address, address != nullptr ? &addressLength : nullptr, SOCK_CLOEXEC);
    const int err = errno;
    rearm(fd, FD_ACCEPT);
    if (made < 0) {
        failErrno(err);
        return INVALID_SOCKET;
    }
    if (address != nullptr) *length = static_cast<int>(addressLength);

    SocketTable& t = table();
    std::lock_guard lock(t.mutex);
    SocketRecord& s = t.fresh(made);
    s.type = SOCK_STREAM;
    s.connected = true;
    // The new socket takes the listening socket's registration, as in Winsock.
    const SocketRecord* listener = t.findOpen(fd);
    if (listener != nullptr && listener->token != 0) {
        setNonBlocking(made, true);
        beginRegistration(t, s, made, listener->window, listener->message, listener->mask, listener->queue);
    }
    return static_cast<SOCKET>(made);
}

int connect(SOCKET socket, const sockaddr* address, int length) {
    const int fd = toFd(socket);
    const int result = ::connect(fd, address, static_cast<socklen_t>(length));
    const int err = errno;
    if (result != 0 && err != EINPROGRESS) return failErrno(err);
    {
        SocketTable& t = table();
        std::lock_guard lock(t.mutex);
        if (SocketRecord* s = t.adopt(fd)) {
            s->connected = result == 0;
            s->connecting = result != 0;
            if (s->token != 0 && s->type == SOCK_STREAM) {
                // FD_CONNECT comes also for a connect that completed at once.
                s->connectPending = true;
                widenInterest(*s, fd);
            }
        }
    }
    return result == 0 ? 0 : failWith(WSAEWOULDBLOCK);
}

namespace {

// recv and recvfrom of a datagram socket: a datagram cut to the buffer fails with WSAEMSGSIZE, and a
// port-unreachable answer reads as WSAECONNRESET, as on Windows.
int receiveDatagram(int fd, char* buffer, int length, int flags, sockaddr* from, int* fromLength) {
    sockaddr_storage source{};
    iovec part{buffer, static_cast<size_t>(std::max(length, 0))};
    msghdr header{};
    header.msg_name = from != nullptr ? &source : nullptr;
    header.msg_namelen = from != nullptr ? sizeof source : 0;
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    const ssize_t got = ::recvmsg(fd, &header, flags);
    if (got < 0) return errno == ECONNREFUSED ? failWith(WSAECONNRESET) : failErrno(errno);
    if (from != nullptr) {
        if (static_cast<socklen_t>(*fromLength) < header.msg_namelen) return failWith(WSAEFAULT);
        std::memcpy(from, &source, header.msg_namelen);
        *fromLength = static_cast<int>(header.msg_namelen);
    }
    if ((header.msg_flags & MSG_TRUNC) != 0) return failWith(WSAEMSGSIZE);
    return static_cast<int>(got);
}

bool isDatagram(int fd) {
    SocketTable& t = table();
    std::lock_guard lock(t.mutex);
    const SocketRecord* s = t.adopt(fd);
    return s != nullptr && s->type == SOCK_DGRAM;
}

// A stream recv that found the end after the layer had already taken the connection's error (to report it in
// FD_CLOSE) gives that error, as Winsock does for a reset connection.
int streamEndOrReset(int fd) {
    SocketTable& t = table();
    std::lock_guard lock(t.mutex);
    const SocketRecord* s = t.findOpen(fd);
    return s != nullptr && s->resetError != 0 ? failWith(s->resetError) : 0;
}

int failSend(int fd, int err) {
    if (err != EPIPE) return failErrno(err);
    SocketTable& t = table();
    std::lock_guard lock(t.mutex);
    const SocketRecord* s = t.findOpen(fd);
    if (s == nullptr) return failWith(WSAECONNRESET);
    if (s->sendShut) return failWith(WSAESHUTDOWN);
    if (s->resetError != 0) return failWith(s->resetError);
    return failWith(s->connected || s->connecting ? WSAECONNRESET : WSAENOTCONN);
}

int afterSend(int fd, ssize_t sent, int length, int err) {
    if (sent < 0) {
        if (err == EAGAIN) rearm(fd, FD_WRITE);
        return failSend(fd, err);
    }
    // A send that took only part of the data waits for room like one that would block.
    if (sent < length) rearm(fd, FD_WRITE);
    return static_cast<int>(sent);
}

}  // namespace

int recv(SOCKET socket, char* buffer, int length, int flags) {
    const int fd = toFd(socket);
    int result;
    if (isDatagram(fd)) {
        result = receiveDatagram(fd, buffer, length, flags, nullptr, nullptr);
    } else {
        const ssize_t got = ::recv(fd, buffer, static_cast<size_t>(std::max(length, 0)), flags);
        if (got < 0) {
            result = failErrno(errno);
        } else if (got == 0 && length > 0) {
            result = streamEndOrReset(fd);
        } else {
            result = static_cast<int>(got);
        }
    }
    rearm(fd, FD_READ);
    return result;
}

int recvfrom(SOCKET socket, char* buffer, int length, int flags, sockaddr* from, int* fromLength) {
    const int fd = toFd(socket);
    if (from != nullptr && (fromLength == nullptr || *fromLength < 0)) return failWith(WSAEFAULT);
    int result;
    if (isDatagram(fd)) {
        result = receiveDatagram(fd, buffer, length, flags, from, fromLength);
    } else {
        socklen_t fromSize = from != nullptr ? static_cast<socklen_t>(*fromLength) : 0;
        const ssize_t got = ::recvfrom(fd, buffer, static_cast<size_t>(std::max(length, 0)), flags, from,
                                       from != nullptr ? &fromSize : nullptr);
        if (got < 0) {
            result = failErrno(errno);
        } else {
            if (from != nullptr) *fromLength = static_cast<int>(fromSize);
            result = got == 0 && length > 0 ? streamEndOrReset(fd) : static_cast<int>(got);
        }
    }
    rearm(fd, FD_READ);
    return result;
}

int WSARecvMsg(SOCKET socket, WSAMSG* msg, uint32_t* bytesReceived, void* overlapped, void* completion) {
    const int fd = toFd(socket);
    if (msg == nullptr || overlapped != nullptr || completion != nullptr) return failWith(WSAEINVAL);
    if (msg->name != nullptr && msg->namelen < 0) return failWith(WSAEFAULT);
    std::vector<iovec> parts;
    for (uint32_t i = 0; i < msg->dwBufferCount; ++i)
        parts.push_back(iovec{msg->lpBuffers[i].buf, msg->lpBuffers[i].len});
    msghdr header{};
    header.msg_name = msg->name;
    header.msg_namelen = msg->name != nullptr ? static_cast<socklen_t>(msg->namelen) : 0;
    header.msg_iov = parts.data();
    header.msg_iovlen = parts.size();
    header.msg_control = msg->Control.buf;
    header.msg_controllen = msg->Control.buf != nullptr ? msg->Control.len : 0;
    const ssize_t got = ::recvmsg(fd, &header, 0);
    int result;
    if (got < 0) {
        result = errno == ECONNREFUSED ? failWith(WSAECONNRESET) : failErrno(errno);
    } else {
        if (msg->name != nullptr) msg->namelen = static_cast<int>(header.msg_namelen);
        msg->Control.len = static_cast<uint32_t>(header.msg_controllen);
        msg->dwFlags = static_cast<uint32_t>(header.msg_flags);
        if (bytesReceived != nullptr) *bytesReceived = static_cast<uint32_t>(got);
        result = (header.msg_flags & MSG_TRUNC) != 0 && isDatagram(fd) ? failWith(WSAEMSGSIZE) : 0;
    }
    rearm(fd, FD_READ);
    return result;
}

int send(SOCKET socket, const char* buffer, int length, int flags) {
    const int fd = toFd(socket);
    const ssize_t sent = ::send(fd, buffer, static_cast<size_t>(std::max(length, 0)), flags | MSG_NOSIGNAL);
    return afterSend(fd, sent, length, errno);
}

int sendto(SOCKET socket, const char* buffer, int length, int flags, const sockaddr* to, int toLength) {
    const int fd = toFd(socket);
    const ssize_t sent = ::sendto(fd, buffer, static_cast<size_t>(std::max(length, 0)), flags | MSG_NOSIGNAL,
                                  to, static_cast<socklen_t>(toLength));
    return afterSend(fd, sent, length, errno);
}

int closesocket(SOCKET socket) {
    const int fd = toFd(socket);
    if (fd < 0) return failWith(WSAENOTSOCK);
    {
        SocketTable& t = table();
        std::lock_guard lock(t.mutex);
        SocketRecord* s = t.adopt(fd);
        if (s == nullptr) return failWith(WSAENOTSOCK);
        // Queued notifications of this socket carry its token and die with it.
        dropRegistration(*s, fd);
        *s = SocketRecord{};
    }
    if (::close(fd) != 0 && errno != EINTR) return failErrno(errno);
    return 0;
}

int shutdown(SOCKET socket, int how) {
    const int fd = toFd(socket);
    if (::shutdown(fd, how) != 0) return failErrno(errno);
    if (how == SD_SEND || how == SD_BOTH) {
        SocketTable& t = table();
        std::lock_guard lock(t.mutex);
        if (SocketRecord* s = t.adopt(fd)) s->sendShut = true;
    }
    return 0;
}

int setsockopt(SOCKET socket, int level, int name, const void* value, int length) {
    const int fd = toFd(socket);
    if (value == nullptr || length <= 0) return failWith(WSAEFAULT);
    if (level == SOL_SOCKET && name == SO_EXCLUSIVEADDRUSE) {
        name = SO_REUSEADDR;
    }
    // Winsock takes a one-byte value for its boolean options; Linux wants an int at these levels.
    int widened = 0;
    if ((level == SOL_SOCKET || level == IPPROTO_TCP) && length < static_cast<int>(sizeof(int))) {
        std::memcpy(&widened, value, static_cast<size_t>(length));
        value = &widened;
        length = sizeof widened;
    }
    if (::setsockopt(fd, level, name, value, static_cast<socklen_t>(length)) != 0) return failErrno(errno);
    return 0;
}

int getsockopt(SOCKET socket, int level, int name, void* value, int* length) {
    const int fd = toFd(socket);
    if (value == nullptr || length == nullptr || *length <= 0) return failWith(WSAEFAULT);
    if (level == SOL_SOCKET && name == SO_EXCLUSIVEADDRUSE) name = SO_REUSEADDR;
    socklen_t size = static_cast<socklen_t>(*length);
    if (::getsockopt(fd, level, name, value, &size) != 0) return failErrno(errno);
    *length = static_cast<int>(size);
    if (level == SOL_SOCKET && name == SO_ERROR && size >= sizeof(int)) {
        int error = 0;
        std::memcpy(&error, value, sizeof error);
        error = static_cast<int>(socketCode(error));
        std::memcpy(value, &error, sizeof error);
    }
    return 0;
}

int ioctlsocket(SOCKET socket, unsigned long command, uint32_t* argument) {
    const int fd = toFd(socket);
    if (argument == nullptr) return failWith(WSAEFAULT);
    if (command == FIONBIO) {
        SocketTable& t = table();
        std::lock_guard lock(t.mutex);
        const SocketRecord* s = t.adopt(fd);
        if (s == nullptr) return failWith(WSAENOTSOCK);
        // A registered socket must stay non-blocking.
        if (*argument == 0 && s->token != 0) return failWith(WSAEINVAL);
        if (!setNonBlocking(fd, *argument != 0)) return failErrno(errno);
        return 0;
    }
    if (command == FIONREAD) {
        int count = 0;
        if (::ioctl(fd, FIONREAD, &count) != 0) return failErrno(errno);
        *argument = static_cast<uint32_t>(std::max(count, 0));
        return 0;
    }
    return failWith(WSAEINVAL);
}

namespace {
int addressCall(int (*call)(int, sockaddr*, socklen_t*), SOCKET socket, sockaddr* address, int* length) {
    if (address == nullptr || length == nullptr || *length < 0) return failWith(WSAEFAULT);
    socklen_t size = static_cast<socklen_t>(*length);
    if (call(toFd(socket), address, &size) != 0) return failErrno(errno);
    *length = static_cast<int>(size);
    return 0;
}
}  // namespace

int getsockname(SOCKET socket, sockaddr* address, int* length) {
    return addressCall(::getsockname, socket, address, length);
}

int getpeername(SOCKET socket, sockaddr* address, int* length) {
    return addressCall(::getpeername, socket, address, length);
}

int WSAIoctl(SOCKET socket, uint32_t code, void* in, uint32_t inLength, void* /*out*/, uint32_t /*outLength*/,
             uint32_t* bytesReturned, void* overlapped, void* completion) {
    const int fd = toFd(socket);
    if (code != SIO_KEEPALIVE_VALS || overlapped != nullptr || completion != nullptr) {
        return failWith(WSAEOPNOTSUPP);
    }
    if (in == nullptr || inLength < sizeof(tcp_keepalive)) return failWith(WSAEFAULT);
    tcp_keepalive values;
    std::memcpy(&values, in, sizeof values);
    const int on = values.onoff != 0 ? 1 : 0;
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return failErrno(errno);
    if (on) {
        // Linux counts whole seconds, at most 32767.
        const auto seconds = [](uint32_t ms) {
            return static_cast<int>(std::clamp<uint32_t>((ms + 999) / 1000, 1, 32767));
        };
        const int idle = seconds(values.keepalivetime);
        const int interval = seconds(values.keepaliveinterval);
        const int probes = 10;
        if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
            ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
            ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0) {
            return failErrno(errno);
        }
    }
    if (bytesReturned != nullptr) *bytesReturned = 0;
    return 0;
}

// ---- Blocking waits

void WSAFD_SET(SOCKET socket, fd_set* set) {
    if (WSAFD_ISSET(socket, set)) return;
    if (set->fd_count < WSA_FD_SETSIZE) set->fd_array[set->fd_count++] = socket;
}

bool WSAFD_ISSET(SOCKET socket, const fd_set* set) {
    const uint32_t count = std::min(set->fd_count, WSA_FD_SETSIZE);
    return std::find(set->fd_array, set->fd_array + count, socket) != set->fd_array + count;
}

namespace {

struct SelectEntry {
    SOCKET socket;
    bool inRead = false, inWrite = false, inExcept = false;
    bool isRead = false, isWrite = false, isExcept = false;
};

// What poll reported for one socket, in Winsock's terms. A connect in progress ends either writable
// (connected) or with an exception (failed); the layer's record follows the outcome.
void classify(SelectEntry& e, int fd, short revents) {
    const bool error = (revents & POLLERR) != 0;
    const bool hangUp = (revents & POLLHUP) != 0;
    bool connecting = false;
    {
        SocketTable& t = table();
        std::lock_guard lock(t.mutex);
        if (SocketRecord* s = t.findOpen(fd); s != nullptr && s->connecting) {
            connecting = true;
            if (!error && (revents & POLLOUT) != 0) {
                s->connecting = false;
                s->connected = true;
            }
        }
    }
    e.isRead = e.inRead && (revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    if (connecting) {
        const bool failed = error || (hangUp && (revents & POLLOUT) == 0);
        e.isWrite = e.inWrite && !failed && (revents & POLLOUT) != 0;
        e.isExcept = e.inExcept && failed;
    } else {
        e.isWrite = e.inWrite && (revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
        e.isExcept = e.inExcept && (revents & POLLPRI) != 0;
    }
}

}  // namespace

int select(int /*nfds*/, fd_set* read, fd_set* write, fd_set* except, const timeval* timeout) {
    std::vector<SelectEntry> entries;
    auto gather = [&entries](fd_set* set, bool SelectEntry::*role) {
        if (set == nullptr) return;
        for (uint32_t i = 0; i < std::min(set->fd_count, WSA_FD_SETSIZE); ++i) {
            auto it = std::find_if(entries.begin(), entries.end(),
                                   [&](const SelectEntry& e) { return e.socket == set->fd_array[i]; });
            if (it == entries.end()) it = entries.insert(entries.end(), SelectEntry{set->fd_array[i]});
            (*it).*role = true;
        }
    };
    gather(read, &SelectEntry::inRead);
    gather(write, &SelectEntry::inWrite);
    gather(except, &SelectEntry::inExcept);
    if (entries.empty()) return failWith(WSAEINVAL);
    if (timeout != nullptr && (timeout->tv_sec < 0 || timeout->tv_usec < 0)) return failWith(WSAEINVAL);

    std::vector<pollfd> polls;
    for (const SelectEntry& e : entries) {
        const int fd = toFd(e.socket);
        if (fd < 0) return failWith(WSAENOTSOCK);
        short events = 0;
        if (e.inRead) events |= POLLIN;
        if (e.inWrite) events |= POLLOUT;
        if (e.inExcept) {
            events |= POLLPRI;
            // A connect in progress ends with the socket writable, whether it failed or not.
            SocketTable& t = table();
            std::lock_guard lock(t.mutex);
            if (const SocketRecord* s = t.findOpen(fd); s != nullptr && s->connecting) events |= POLLOUT;
        }
        polls.push_back({fd, events, 0});
    }

    using Clock = std::chrono::steady_clock;
    const bool limited = timeout != nullptr;
    const Clock::time_point deadline = limited ? Clock::now() + std::chrono::seconds(timeout->tv_sec) +
                                                     std::chrono::microseconds(timeout->tv_usec)
                                               : Clock::time_point::max();
    int ready = 0;
    for (;;) {
        int waitMs = -1;
        if (limited) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            waitMs = static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
        }
        const int result = ::poll(polls.data(), polls.size(), waitMs);
        if (result < 0) {
            if (errno == EINTR) continue;
            return failErrno(errno);
        }
        for (size_t i = 0; i < polls.size(); ++i) {
            if (polls[i].fd < 0 || polls[i].revents == 0) continue;
            if ((polls[i].revents & POLLNVAL) != 0) return failWith(WSAENOTSOCK);
            SelectEntry& e = entries[i];
            classify(e, polls[i].fd, polls[i].revents);
            if (e.isRead || e.isWrite || e.isExcept) {
                ++ready;
            } else {
                // A condition this socket's sets do not ask for (a connected socket that hung up, watched
                // only for exceptions): it stays set, so stop polling the socket instead of spinning.
                polls[i].fd = -1;
            }
        }
        if (ready > 0 || (limited && Clock::now() >= deadline)) break;
        if (std::all_of(polls.begin(), polls.end(), [](const pollfd& p) { return p.fd < 0; })) {
            if (!limited) return failWith(WSAEINVAL);
            std::this_thread::sleep_until(deadline);
            break;
        }
    }

    auto keep = [&entries](fd_set* set, bool SelectEntry::*flag) {
        if (set == nullptr) return 0;
        fd_set kept{};
        for (const SelectEntry& e : entries)
            if (e.*flag && WSAFD_ISSET(e.socket, set)) kept.fd_array[kept.fd_count++] = e.socket;
        *set = kept;
        return static_cast<int>(kept.fd_count);
    };
    return keep(read, &SelectEntry::isRead) + keep(write, &SelectEntry::isWrite) +
           keep(except, &SelectEntry::isExcept);
}

uint32_t inet_addr(const char* text) {
    const in_addr_t address = text != nullptr ? ::inet_addr(text) : INADDR_NONE;
    if (address == INADDR_NONE) WSASetLastError(WSAEINVAL);
    return address;
}

// ---- Resolution

int gethostname(char* name, int length) {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) return failErrno(errno);
    const size_t size = std::strlen(host);
    if (name == nullptr || length < 0 || size + 1 > static_cast<size_t>(length)) return failWith(WSAEFAULT);
    std::memcpy(name, host, size + 1);
    return 0;
}

namespace {
struct HostEntry {
    hostent entry{};
    std::string name;
    std::vector<in_addr> addresses;
    std::vector<char*> addressList;
    char* aliases[1] = {nullptr};
};
thread_local HostEntry hostEntry;
}  // namespace

hostent* gethostbyname(const char* name) {
    char local[256] = {};
    if (name == nullptr) {
        if (::gethostname(local, sizeof local - 1) != 0) {
            failErrno(errno);
            return nullptr;
        }
        name = local;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* list = nullptr;
    const int result = ::getaddrinfo(name, nullptr, &hints, &list);
    if (result != 0) {
        WSASetLastError(eaiToWinsock(result));
        return nullptr;
    }
    HostEntry& h = hostEntry;
    h.name = list->ai_canonname != nullptr ? list->ai_canonname : name;
    h.addresses.clear();
    for (const addrinfo* p = list; p != nullptr; p = p->ai_next) {
        if (p->ai_family != AF_INET) continue;
        const in_addr address = reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr;
        const bool seen = std::any_of(h.addresses.begin(), h.addresses.end(),
                                      [&](const in_addr& a) { return a.s_addr == address.s_addr; });
        if (!seen) h.addresses.push_back(address);
    }
    ::freeaddrinfo(list);
    if (h.addresses.empty()) {
        WSASetLastError(WSANO_DATA);
        return nullptr;
    }
    h.addressList.clear();
    for (in_addr& a : h.addresses) h.addressList.push_back(reinterpret_cast<char*>(&a));
    h.addressList.push_back(nullptr);
    h.entry.h_name = h.name.data();
    h.entry.h_aliases = h.aliases;
    h.entry.h_addrtype = AF_INET;
    h.entry.h_length = sizeof(in_addr);
    h.entry.h_addr_list = h.addressList.data();
    return &h.entry;
}

int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
    const int status = ::getaddrinfo(node, service, hints, result);
    if (status == 0) return 0;
    const uint32_t code = eaiToWinsock(status);
    WSASetLastError(code);
    return static_cast<int>(code);
}

void freeaddrinfo(addrinfo* list) {
    if (list != nullptr) ::freeaddrinfo(list);
}

int getnameinfo(const sockaddr* address, int length, char* host, uint32_t hostLength, char* service,
                uint32_t serviceLength, int flags) {
    const int status = ::getnameinfo(address, static_cast<socklen_t>(length), host, hostLength, service,
                                     serviceLength, flags);
    if (status == 0) return 0;
    const uint32_t code = status == EAI_OVERFLOW ? WSAEFAULT : eaiToWinsock(status);
    WSASetLastError(code);
    return static_cast<int>(code);
}

}  // namespace win32
