#pragma once
// Winsock 2 in the form the component library calls it, on Linux sockets.
//
// A SOCKET is the file descriptor. The calls keep Winsock's results (SOCKET_ERROR / INVALID_SOCKET) and put a
// Winsock code (10035, 10054, 10061, ...; texts through FormatMessage, errors.h) in the thread's last error,
// which WSAGetLastError reads. Address families, option levels and option names are the system's own
// (AF_INET6, SOL_SOCKET, SO_RCVBUF, ...), so addresses and option values pass through unchanged; the
// Windows-only names used here are defined below. Sends never raise SIGPIPE. Call these functions qualified
// (win32::socket, win32::send): unqualified, argument-dependent lookup also finds the system's own.
//
// WSAAsyncSelect registers a socket with the epoll set of the thread that owns the window (window.h);
// readiness becomes the FD_* notification posted to that window (wParam = socket, lParam = event in the low
// word, error code in the high word) when the owner's loop looks, following Winsock's re-enabling rules:
//   FD_READ    once, then again only after a recv/recvfrom; FD_CLOSE is held back while unread data remains,
//              so nothing is lost when the reader pauses.
//   FD_WRITE   once the socket is connected and writable, then again only after a send that would block or
//              took only part of the data.
//   FD_ACCEPT  once, then again only after an accept.
//   FD_CONNECT once per connect, with the connect's error (10061 refused, 10060 timed out, ...).
//   FD_CLOSE   once, with 0 for an orderly close and the error (10054 reset, ...) otherwise.
// A registration replaces the previous one and drops its queued notifications; WSAAsyncSelect(s, w, 0, 0)
// ends it. closesocket drops the socket's queued notifications as well: every notification carries its
// registration, so one meant for a closed socket never reaches a new socket that got the same number.
// Sockets made by accept take the listening socket's registration. A registered socket is non-blocking.
// A socket with nothing to report costs nothing per pass of the loop.
//
// Blocking use (sockets never registered): connect, send and recv block as the system's calls do; select
// waits on Winsock's fd_set (a count and an array of sockets, so any descriptor number fits) as Winsock's
// does: a failed connect of a non-blocking socket shows in the exception set, not the write set.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>

#include "platform/win32/errors.h"
#include "platform/win32/window.h"

namespace win32 {

using SOCKET = uintptr_t;
inline constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};
inline constexpr int SOCKET_ERROR = -1;

inline constexpr int32_t FD_READ = 0x01;
inline constexpr int32_t FD_WRITE = 0x02;
inline constexpr int32_t FD_OOB = 0x04;  // accepted in a mask, never posted (out-of-band data is read inline)
inline constexpr int32_t FD_ACCEPT = 0x08;
inline constexpr int32_t FD_CONNECT = 0x10;
inline constexpr int32_t FD_CLOSE = 0x20;
inline constexpr LPARAM WSAMAKESELECTREPLY(uint32_t event, uint32_t error) {
    return static_cast<LPARAM>(((error & 0xFFFF) << 16) | (event & 0xFFFF));
}
inline constexpr uint32_t WSAGETSELECTEVENT(LPARAM lParam) { return static_cast<uint32_t>(lParam) & 0xFFFF; }
inline constexpr uint32_t WSAGETSELECTERROR(LPARAM lParam) {
    return (static_cast<uint32_t>(lParam) >> 16) & 0xFFFF;
}

inline constexpr int SD_RECEIVE = 0;
inline constexpr int SD_SEND = 1;
inline constexpr int SD_BOTH = 2;

// Exclusive use of a listening address. On Linux a bound listening port is never shared anyway, so the option
// sets SO_REUSEADDR, which there only lets a restarted server bind past connections in TIME_WAIT.
inline constexpr int SO_EXCLUSIVEADDRUSE = ~SO_REUSEADDR;

// WSAIoctl: keep-alive time and interval in milliseconds.
inline constexpr uint32_t SIO_KEEPALIVE_VALS = 0x98000004;
struct tcp_keepalive {
    uint32_t onoff;
    uint32_t keepalivetime;
    uint32_t keepaliveinterval;
};

struct WSADATA {
    uint16_t wVersion;
    uint16_t wHighVersion;
    char szDescription[257];
    char szSystemStatus[129];
    uint16_t iMaxSockets;
    uint16_t iMaxUdpDg;
    char* lpVendorInfo;
};
inline constexpr uint16_t MAKEWORD(uint8_t low, uint8_t high) {
    return static_cast<uint16_t>(low | (high << 8));
}

// Start-up and clean-up are counted as in Winsock (version 2.2 at most); the socket calls do not depend on
// them. WSAStartup also sets SIGPIPE to be ignored when the process has not chosen otherwise.
int WSAStartup(uint16_t versionRequested, WSADATA* data);
int WSACleanup();
// Blocking hooks do not exist in Winsock 2: never blocking; cancelling fails with WSAEOPNOTSUPP.
bool WSAIsBlocking();
int WSACancelBlockingCall();

// Registers `socket` for the `events` (FD_*) on `window` with `message`; events 0 ends the registration.
// WSAENOTSOCK for a non-socket, WSAEINVAL for unknown event bits or a window that does not exist.
int WSAAsyncSelect(SOCKET socket, HWND window, uint32_t message, int32_t events);

SOCKET socket(int family, int type, int protocol);
int bind(SOCKET socket, const sockaddr* address, int length);
int listen(SOCKET socket, int backlog);
SOCKET accept(SOCKET socket, sockaddr* address, int* length);
// On a non-blocking socket a connect in progress fails with WSAEWOULDBLOCK; FD_CONNECT tells the outcome.
int connect(SOCKET socket, const sockaddr* address, int length);
// A datagram longer than the buffer fills it and fails with WSAEMSGSIZE; a datagram socket that got a
// port-unreachable answer fails with WSAECONNRESET, as on Windows.
int recv(SOCKET socket, char* buffer, int length, int flags);
int recvfrom(SOCKET socket, char* buffer, int length, int flags, sockaddr* from, int* fromLength);
// Receive with control data (WSARecvMsg, which Winsock hands out as an extension-function pointer; here a
// plain call): the datagram rules of recvfrom, the source in msg->name, the ancillary messages (IP_PKTINFO,
// IPV6_PKTINFO) in msg->Control in the system's own cmsghdr form, with Control.len set to their length.
// `overlapped` and `completion` must be null.
struct WSABUF {
    uint32_t len;
    char* buf;
};
struct WSAMSG {
    sockaddr* name;
    int namelen;
    WSABUF* lpBuffers;
    uint32_t dwBufferCount;
    WSABUF Control;
    uint32_t dwFlags;
};
int WSARecvMsg(SOCKET socket, WSAMSG* msg, uint32_t* bytesReceived, void* overlapped, void* completion);
int send(SOCKET socket, const char* buffer, int length, int flags);
int sendto(SOCKET socket, const char* buffer, int length, int flags, const sockaddr* to, int toLength);
int closesocket(SOCKET socket);
int shutdown(SOCKET socket, int how);
// SO_ERROR reads as a Winsock code.
int setsockopt(SOCKET socket, int level, int name, const void* value, int length);
int getsockopt(SOCKET socket, int level, int name, void* value, int* length);
// FIONBIO (switching back to blocking fails with WSAEINVAL while registered) and FIONREAD.
int ioctlsocket(SOCKET socket, unsigned long command, uint32_t* argument);
int getsockname(SOCKET socket, sockaddr* address, int* length);
int getpeername(SOCKET socket, sockaddr* address, int* length);
// SIO_KEEPALIVE_VALS only (whole seconds on Linux, rounded up; ten probes as on Windows); other codes fail
// with WSAEOPNOTSUPP. `overlapped` and `completion` must be null.
int WSAIoctl(SOCKET socket, uint32_t code, void* in, uint32_t inLength, void* out, uint32_t outLength,
             uint32_t* bytesReturned, void* overlapped, void* completion);

// Winsock's fd_set. FD_ZERO, FD_SET and FD_ISSET are the system's macros over its bit mask on Linux, so the
// Winsock forms carry a WSA prefix here.
inline constexpr uint32_t WSA_FD_SETSIZE = 64;
struct fd_set {
    uint32_t fd_count;
    SOCKET fd_array[WSA_FD_SETSIZE];
};
inline void WSAFD_ZERO(fd_set* set) { set->fd_count = 0; }
// Adds `socket` once; a full set stays as it is (as Winsock's FD_SET does).
void WSAFD_SET(SOCKET socket, fd_set* set);
bool WSAFD_ISSET(SOCKET socket, const fd_set* set);
// Waits until a socket of `read` is readable (data, end of stream or error), one of `write` writable (also a
// non-blocking connect that completed) or one of `except` has an exception (a non-blocking connect that
// failed; its error then reads through SO_ERROR), or `timeout` has passed (null: no limit). The sets keep
// only the sockets that are ready; returns their total number, 0 on time-out, or SOCKET_ERROR (WSAEINVAL
// when all sets are empty, WSAENOTSOCK for a socket that is not open). `nfds` is ignored, as in Winsock.
int select(int nfds, fd_set* read, fd_set* write, fd_set* except, const timeval* timeout);

// Dotted address text (a.b.c.d, also the short, octal and hexadecimal forms) → address in network order;
// INADDR_NONE for anything else, also for "255.255.255.255" itself, as in Winsock. A rejected text leaves
// WSAEINVAL as the last error (Winsock leaves it unchanged, which would report an unrelated code).
uint32_t inet_addr(const char* text);

// Resolution. gethostbyname answers IPv4 addresses in storage of the calling thread (valid until its next
// call); failures give 11001 and the other WSAHOST codes. getaddrinfo and getnameinfo return a Winsock code
// (0 on success) and also leave it as the last error.
int gethostname(char* name, int length);
hostent* gethostbyname(const char* name);
int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result);
void freeaddrinfo(addrinfo* list);
int getnameinfo(const sockaddr* address, int length, char* host, uint32_t hostLength, char* service,
                uint32_t serviceLength, int flags);

}  // namespace win32
