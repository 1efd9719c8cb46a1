#pragma once
// The socket layer's own record of each socket, shared inside platform/win32 by the socket calls
// (winsock.cpp), the readiness engine behind WSAAsyncSelect (winsock_readiness.cpp) and select
// (winsock_select.cpp); nothing outside platform/win32 includes it. There is one table per process, under
// its mutex: every function below that takes a SocketRecord expects the caller to hold that mutex (rearm
// takes it itself).

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/win32/message_queue.h"
#include "platform/win32/winsock.h"

namespace win32::socket_layer {

// What the layer knows of one socket, kept per descriptor number. A record is reset whenever a new socket
// gets the number, and its registration token is unique in the process, so state of an earlier socket with
// the same number can never be mistaken for the current one. A process that holds many connections holds one
// record each: the members are ordered so that the record fills the allocator's 64-byte class exactly.
struct SocketRecord {
    // Registration with WSAAsyncSelect; token 0 = none.
    uint64_t token = 0;
    HWND window = nullptr;
    std::shared_ptr<detail::ThreadQueue> queue;
    uint32_t message = 0;
    int32_t mask = 0;

    uint32_t resetError = 0;  // the error that ended the connection (SO_ERROR reads it only once)
    // The interest the kernel holds for this socket in the queue's epoll set.
    uint32_t kernelEvents = 0;
    bool inEpoll = false;
    bool updateDeferred = false;

    bool open = false;
    uint8_t type = 0;  // SOCK_STREAM, SOCK_DGRAM, ...
    bool listening = false;
    bool connected = false;
    bool connecting = false;  // a non-blocking connect was started and its outcome not yet seen
    bool sendShut = false;

    // Winsock's enabling state of each notification.
    bool readArmed = false;
    bool writeArmed = false;
    bool acceptArmed = false;
    bool closeArmed = false;
    bool connectPending = false;
    bool closePosted = false;    // the end of the stream has been reported; no FD_READ after it
    bool closeDeferred = false;  // the peer has closed but unread data remains: FD_CLOSE waits for the reader
    bool parked = false;  // an error or hang-up with nothing left to report: out of epoll until re-armed
};
static_assert(sizeof(SocketRecord) <= 64, "a socket record keeps to the allocator's 64-byte class");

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
SocketTable& table();

int toFd(SOCKET socket);
// errno of a socket call -> Winsock code; Winsock names a bad handle "not a socket" and a connect under way
// "would block".
uint32_t socketCode(int err);
int failWith(uint32_t code);  // the thread's last error, and SOCKET_ERROR
int failErrno(int err);
int pendingBytes(int fd);  // unread bytes; 0 when unknown
int pendingError(int fd);  // SO_ERROR, which the system reports only once
bool hasPeer(int fd);
bool setNonBlocking(int fd, bool on);
void ignoreSigpipe();  // once per process, and only when the program left SIGPIPE at its default

// The readiness engine (winsock_readiness.cpp).
// The epoll events the socket's registration needs now.
uint32_t wantedEvents(const SocketRecord& s);
void setKernelEvents(SocketRecord& s, int fd, uint32_t events);
// After a call re-enabled a notification: add what is now needed at once.
void widenInterest(SocketRecord& s, int fd);
void dropRegistration(SocketRecord& s, int fd);
// Starts a registration of `s` (whose previous one is gone) and puts its interest into the epoll set.
void beginRegistration(SocketTable& t, SocketRecord& s, int fd, HWND window, uint32_t message, int32_t events,
                       std::shared_ptr<detail::ThreadQueue> queue);
// Re-enables one notification after the call that Winsock re-enables it with (takes the table's mutex).
void rearm(int fd, int32_t event);

}  // namespace win32::socket_layer
