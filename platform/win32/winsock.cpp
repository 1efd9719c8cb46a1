/*
 * Implements the Winsock socket calls on Linux descriptors. Each call turns the SOCKET into a
 * descriptor with toFd and makes the system call. On failure it turns errno into a Winsock code,
 * left as the thread's last error through failWith or failErrno. A process-wide SocketTable,
 * locked by its mutex, keeps one SocketRecord per descriptor for state the system does not track:
 * type, listening/connected/connecting, send shut down, a kept reset error and the registration.
 * Records come from socket and accept through fresh, or from adopt for sockets made elsewhere.
 * Receive, send and accept call rearm afterwards so the readiness engine can re-enable their
 * event, and closesocket drops the registration before closing the descriptor.
 */
#include "platform/win32/winsock.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/win32/winsock_table.h"

// The socket calls and the table of sockets they keep. The readiness engine behind WSAAsyncSelect is in
// winsock_readiness.cpp, select in winsock_select.cpp, names and addresses in winsock_names.cpp.

namespace win32 {
namespace socket_layer {

SocketTable& table() {
    // Made once and never deleted, so the table stays usable while other static objects are
    // destroyed; the local static is initialised once even under concurrent first calls.
    static SocketTable* instance = new SocketTable;
    return *instance;
}

// SOCKET is unsigned and pointer-wide: any value above INT_MAX, INVALID_SOCKET included, becomes
// -1. The system call then fails with EBADF, which socketCode reports as WSAENOTSOCK.
int toFd(SOCKET socket) { return socket > static_cast<SOCKET>(INT_MAX) ? -1 : static_cast<int>(socket); }

uint32_t socketCode(int err) {
    // Only these two codes differ from errnoToWinsock: a bad descriptor means "not a socket", and
    // a connect still in progress reads as would-block.
    switch (err) {
        case EBADF:
            return WSAENOTSOCK;
        case EINPROGRESS:
            return WSAEWOULDBLOCK;
        default:
            return errnoToWinsock(err);
    }
}

// Returns SOCKET_ERROR so int-returning calls can return it directly; calls returning a SOCKET use
// it only to set the code and return INVALID_SOCKET.
int failWith(uint32_t code) {
    WSASetLastError(code);
    return SOCKET_ERROR;
}
int failErrno(int err) { return failWith(socketCode(err)); }

int pendingBytes(int fd) {
    int count = 0;
    // A failed ioctl also reads as 0 pending bytes.
    return ::ioctl(fd, FIONREAD, &count) == 0 ? count : 0;
}

int pendingError(int fd) {
    int error = 0;
    socklen_t length = sizeof error;
    // Reading SO_ERROR also clears it in the kernel, so whoever takes it holds the only copy; 0
    // also when getsockopt fails.
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 ? error : 0;
}

bool hasPeer(int fd) {
    sockaddr_storage address;
    socklen_t length = sizeof address;
    // Succeeds only for a socket that has a peer, which is how adopt tells a connected socket.
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
}

bool setNonBlocking(int fd, bool on) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    // Skips the second fcntl when the flag is already as wanted; false means a failed fcntl, with
    // errno left for failErrno.
    return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0;
}

void ignoreSigpipe() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current {};
        // Only the default action is replaced, so a handler or SIG_IGN the program installed
        // itself stays in place.
        if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            ::sigemptyset(&ignore.sa_mask);
            ::sigaction(SIGPIPE, &ignore, nullptr);
        }
    });
}

SocketRecord& SocketTable::fresh(int fd) {
    // Caller holds the mutex and fd is not negative. Grows to at least fd+1, doubling otherwise:
    // size 8 and fd 20 give 21, size 16 and fd 17 give 32.
    if (static_cast<size_t>(fd) >= records.size()) {
        records.resize(std::max(static_cast<size_t>(fd) + 1, records.size() * 2));
    }
    if (!records[fd]) records[fd] = std::make_unique<SocketRecord>();
    SocketRecord& s = *records[fd];
    // A socket closed without closesocket has left the epoll set with its descriptor; only the count is left.
    if (s.inEpoll && s.queue) --s.queue->watchedSockets;
    // Clears every field, token included, so a registration left by an earlier socket with the
    // same number does not carry over.
    s = SocketRecord{};
    s.open = true;
    return s;
}

// The record of a socket, also of one this layer did not make; null when fd is no socket.
SocketRecord* SocketTable::adopt(int fd) {
    // A record already open is returned unchanged, without asking the system again.
    if (SocketRecord* known = findOpen(fd)) return known;
    int type = 0;
    socklen_t length = sizeof type;
    // SO_TYPE fails for a descriptor that is not a socket or is not open, so no record is made for
    // it.
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) return nullptr;
    int accepting = 0;
    length = sizeof accepting;
    ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length);
    SocketRecord& s = fresh(fd);
    // Masked as in socket(), where the type may carry SOCK_NONBLOCK or SOCK_CLOEXEC in bits above
    // the low four.
    s.type = uint8_t(type & 0xF);
    s.listening = accepting != 0;
    // A socket adopted after its connect already has a peer.
    s.connected = !s.listening && hasPeer(fd);
    return &s;
}

}  // namespace socket_layer

using namespace socket_layer;

// ---- Start-up

namespace {
// Number of WSAStartup calls not yet matched by WSACleanup.
std::atomic<int> startups{0};
}  // namespace

int WSAStartup(uint16_t versionRequested, WSADATA* data) {
    // Start-up errors are returned as the result, not left as the last error.
    if (data == nullptr) return static_cast<int>(WSAEFAULT);
    const uint8_t major = versionRequested & 0xFF;
    const uint8_t minor = versionRequested >> 8;
    if (major < 1) return static_cast<int>(WSAVERNOTSUPPORTED);
    *data = WSADATA{};
    // The low byte is the major version, the high byte the minor. 1.1 is answered as asked, 2.2
    // and 3.0 get 2.2, and 0.x was rejected above.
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
        // compare_exchange_weak reloads current when it fails, so the zero check runs again and
        // concurrent calls never push the count below zero.
        if (current == 0) return failWith(WSANOTINITIALISED);
    } while (!startups.compare_exchange_weak(current, current - 1));
    return 0;
}

bool WSAIsBlocking() { return false; }

int WSACancelBlockingCall() { return failWith(WSAEOPNOTSUPP); }

// ---- Socket calls

SOCKET socket(int family, int type, int protocol) {
    ignoreSigpipe();
    // SOCK_CLOEXEC keeps the descriptor out of programs started by exec.
    const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        failErrno(errno);
        return INVALID_SOCKET;
    }
    SocketTable& t = table();
    std::lock_guard lock(t.mutex);
    t.fresh(fd).type = uint8_t(type & 0xF);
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
    // adopt also covers a socket made elsewhere. A registered socket gets its epoll interest
    // recomputed, since listening changes which events wantedEvents asks for.
    if (SocketRecord* s = t.adopt(fd)) {
        s->listening = true;
        if (s->token != 0) setKernelEvents(*s, fd, wantedEvents(*s));
    }
    return 0;
}

SOCKET accept(SOCKET socket, sockaddr* address, int* length) {
    const int fd = toFd(socket);
    // An address buffer without a usable length fails before any system call.
    if (address != nullptr && (length == nullptr || *length < 0)) {
        failWith(WSAEFAULT);
        return INVALID_SOCKET;
    }
    socklen_t addressLength = address != nullptr ? static_cast<socklen_t>(*length) : 0;
    const int made = ::accept4(fd, address, address != nullptr ? &addressLength : nullptr, SOCK_CLOEXEC);
    // errno is saved first because rearm makes calls of its own.
    const int err = errno;
    // Runs on failure as well, so an accept that would block still re-enables FD_ACCEPT.
    rearm(fd, FD_ACCEPT);
    if (made < 0) {
        failErrno(err);
        return INVALID_SOCKET;
    }
    if (address != nullptr) *length = static_cast<int>(addressLength);

    SocketTable& t = table();
    std::lock_guard lock(t.mutex);
    // fresh resets whatever record the reused descriptor number had.
    SocketRecord& s = t.fresh(made);
    s.type = SOCK_STREAM;
    s.connected = true;
    // The new socket takes the listening socket's registration, as in Winsock.
    const SocketRecord* listener = t.findOpen(fd);
    if (listener != nullptr && listener->token != 0) {
        // The new socket is made non-blocking before it gets the registration, since a registered
        // socket must stay non-blocking.
        setNonBlocking(made, true);
        beginRegistration(t, s, made, listener->window, listener->message, listener->mask, listener->queue);
    }
    return static_cast<SOCKET>(made);
}

int connect(SOCKET socket, const sockaddr* address, int length) {
    const int fd = toFd(socket);
    const int result = ::connect(fd, address, static_cast<socklen_t>(length));
    const int err = errno;
    // EINPROGRESS is the normal start of a non-blocking connect and goes on like a success.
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
                // widenInterest adds the kernel interest needed to see the connect finish.
                widenInterest(*s, fd);
            }
        }
    }
    // A connect still in progress reports WSAEWOULDBLOCK with the record marked connecting.
    return result == 0 ? 0 : failWith(WSAEWOULDBLOCK);
}

namespace {

// recv and recvfrom of a datagram socket: a datagram cut to the buffer fails with WSAEMSGSIZE, and a
// port-unreachable answer reads as WSAECONNRESET, as on Windows.
int receiveDatagram(int fd, char* buffer, int length, int flags, sockaddr* from, int* fromLength) {
    sockaddr_storage source{};
    // A negative length becomes an empty buffer.
    iovec part{buffer, static_cast<size_t>(std::max(length, 0))};
    msghdr header{};
    header.msg_name = from != nullptr ? &source : nullptr;
    header.msg_namelen = from != nullptr ? sizeof source : 0;
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    // recvmsg rather than recvfrom, so MSG_TRUNC in msg_flags shows a datagram longer than the
    // buffer. The source goes to local storage so the caller's length can be checked first.
    const ssize_t got = ::recvmsg(fd, &header, flags);
    // ECONNREFUSED here is the port-unreachable answer to an earlier datagram.
    if (got < 0) return errno == ECONNREFUSED ? failWith(WSAECONNRESET) : failErrno(errno);
    if (from != nullptr) {
        // The datagram has already been taken from the queue when this check fails.
        if (static_cast<socklen_t>(*fromLength) < header.msg_namelen) return failWith(WSAEFAULT);
        std::memcpy(from, &source, header.msg_namelen);
        *fromLength = static_cast<int>(header.msg_namelen);
    }
    // A 100-byte datagram into a 64-byte buffer fills the 64 bytes and still fails with
    // WSAEMSGSIZE.
    if ((header.msg_flags & MSG_TRUNC) != 0) return failWith(WSAEMSGSIZE);
    return static_cast<int>(got);
}

bool isDatagram(int fd) {
    SocketTable& t = table();
    std::lock_guard lock(t.mutex);
    // adopt gives sockets made elsewhere a record too; the lock is held only for this lookup.
    const SocketRecord* s = t.adopt(fd);
    return s != nullptr && s->type == SOCK_DGRAM;
}

// A stream recv that found the end after the layer had already taken the connection's error (to report it in
// FD_CLOSE) gives that error, as Winsock does for a reset connection.
int streamEndOrReset(int fd) {
    SocketTable& t = table();
    std::lock_guard lock(t.mutex);
    const SocketRecord* s = t.findOpen(fd);
    // Without a kept error this is the orderly end of stream, result 0.
    return s != nullptr && s->resetError != 0 ? failWith(s->resetError) : 0;
}

// A stream recv or send that reads the reset takes SO_ERROR with it: keep the code, so that the FD_CLOSE that
// follows still carries it, as Winsock's does.
void keepReset(int fd, uint32_t code) {
    SocketTable& t = table();
    std::lock_guard lock(t.mutex);
    SocketRecord* s = t.findOpen(fd);
    // Only the first code is kept, and only for streams.
    if (s != nullptr && s->type == SOCK_STREAM && s->resetError == 0) s->resetError = code;
}

// ECONNRESET is kept for FD_CLOSE. EPIPE is sorted in this order: unknown socket, send side shut
// down, kept reset, never connected, else a reset that is also kept on streams.
int failSend(int fd, int err) {
    if (err == ECONNRESET) keepReset(fd, WSAECONNRESET);
    if (err != EPIPE) return failErrno(err);
    SocketTable& t = table();
    std::lock_guard lock(t.mutex);
    SocketRecord* s = t.findOpen(fd);
    if (s == nullptr) return failWith(WSAECONNRESET);
    if (s->sendShut) return failWith(WSAESHUTDOWN);
    if (s->resetError != 0) return failWith(s->resetError);
    if (!(s->connected || s->connecting)) return failWith(WSAENOTCONN);
    if (s->type == SOCK_STREAM) s->resetError = WSAECONNRESET;
    return failWith(WSAECONNRESET);
}

// err is the errno captured right after the send, before any lock or rearm can change it.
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
            const int err = errno;
            if (err == ECONNRESET) keepReset(fd, WSAECONNRESET);
            result = failErrno(err);
        } else if (got == 0 && length > 0) {
            result = streamEndOrReset(fd);
        } else {
            result = static_cast<int>(got);
        }
    }
    // Re-enables FD_READ after every receive, whether it succeeded or failed.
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
    // Each WSABUF becomes an iovec; lpBuffers must hold dwBufferCount entries.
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
        // Control.len becomes the length of the ancillary data the kernel actually wrote.
        msg->Control.len = static_cast<uint32_t>(header.msg_controllen);
        // The system's own msg_flags (MSG_TRUNC, MSG_CTRUNC) are passed through unchanged.
        msg->dwFlags = static_cast<uint32_t>(header.msg_flags);
        if (bytesReceived != nullptr) *bytesReceived = static_cast<uint32_t>(got);
        // Only a truncated datagram fails; the byte count above is already set even then.
        result = (header.msg_flags & MSG_TRUNC) != 0 && isDatagram(fd) ? failWith(WSAEMSGSIZE) : 0;
    }
    rearm(fd, FD_READ);
    return result;
}

int send(SOCKET socket, const char* buffer, int length, int flags) {
    const int fd = toFd(socket);
    // MSG_NOSIGNAL turns a broken connection into EPIPE instead of SIGPIPE, even without
    // WSAStartup.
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
        // adopt lets a socket made elsewhere be closed too, while a descriptor that is no socket
        // fails here.
        SocketRecord* s = t.adopt(fd);
        if (s == nullptr) return failWith(WSAENOTSOCK);
        // Queued notifications of this socket carry its token and die with it.
        dropRegistration(*s, fd);
        *s = SocketRecord{};
    }
    // On Linux the descriptor is released even when close reports EINTR, so that counts as
    // success.
    if (::close(fd) != 0 && errno != EINTR) return failErrno(errno);
    return 0;
}

int shutdown(SOCKET socket, int how) {
    const int fd = toFd(socket);
    // SD_RECEIVE, SD_SEND and SD_BOTH have the values of SHUT_RD, SHUT_WR and SHUT_RDWR, so how
    // passes through.
    if (::shutdown(fd, how) != 0) return failErrno(errno);
    if (how == SD_SEND || how == SD_BOTH) {
        SocketTable& t = table();
        std::lock_guard lock(t.mutex);
        // Only a shut send side is recorded; failSend reports it as WSAESHUTDOWN.
        if (SocketRecord* s = t.adopt(fd)) s->sendShut = true;
    }
    return 0;
}

int setsockopt(SOCKET socket, int level, int name, const void* value, int length) {
    const int fd = toFd(socket);
    if (value == nullptr || length <= 0) return failWith(WSAEFAULT);
    if (level == SOL_SOCKET && name == SO_EXCLUSIVEADDRUSE) {
        // SO_EXCLUSIVEADDRUSE is defined as ~SO_REUSEADDR, a name the system does not know, and is
        // mapped here.
        name = SO_REUSEADDR;
    }
    // Winsock takes a one-byte value for its boolean options; Linux wants an int at these levels.
    int widened = 0;
    if ((level == SOL_SOCKET || level == IPPROTO_TCP) && length < static_cast<int>(sizeof(int))) {
        // The bytes go to the start of a zeroed int, so on little-endian hardware a one-byte 1
        // becomes the int 1.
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
    // Linux reports SO_ERROR as an errno value; it is rewritten in place as the Winsock code.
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
    // length is in and out: the buffer size on entry, the size the system reports on return.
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
    // Turning keep-alive off touches only SO_KEEPALIVE and leaves the times as they were.
    const int on = values.onoff != 0 ? 1 : 0;
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return failErrno(errno);
    if (on) {
        // Linux counts whole seconds, at most 32767.
        const auto seconds = [](uint32_t ms) {
            // Milliseconds rounded up to whole seconds: 1500 gives 2, 0 gives 1 after the clamp,
            // 40,000,000 gives 32767.
            return static_cast<int>(std::clamp<uint32_t>((ms + 999) / 1000, 1, 32767));
        };
        const int idle = seconds(values.keepalivetime);
        const int interval = seconds(values.keepaliveinterval);
        // The probe count is fixed at ten; the structure has no field for it.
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

}  // namespace win32
