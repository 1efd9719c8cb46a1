#pragma once
// Winsock's asynchronous database look-ups (WSAAsyncGetHostByName and its kin) on the window layer.
//
// A call checks its input, starts a worker that runs the blocking look-up (getaddrinfo, getnameinfo,
// getservbyname_r, getservbyport_r) and returns a request handle at once (null on failure, with the Winsock
// code in WSAGetLastError: WSAEFAULT for a null name or buffer and a buffer shorter than MAXGETHOSTSTRUCT or
// an address of the wrong length, WSAEAFNOSUPPORT for another family, WSAEINVAL for a window that does not
// exist). The reply is posted to the window as `message` with the handle in wParam and
// WSAMAKEASYNCREPLY(length, error) in lParam: on success the bytes used of the buffer, which then holds a
// hostent or servent whose pointers all point into that buffer; WSAENOBUFS (10055) with the length needed
// when the result does not fit (the buffer is not touched); WSAHOST_NOT_FOUND (11001), WSATRY_AGAIN (11002),
// WSANO_RECOVERY (11003) or WSANO_DATA (11004, also an unknown service) with length 0.
//
// The worker never touches the caller's buffer: it keeps its result, and the layer writes it into the buffer
// on the window's thread while PeekMessage hands out the reply. A request cancelled with
// WSACancelAsyncRequest before its reply is handed out leaves the buffer untouched and its reply is dropped,
// so the buffer may be reused at once. Cancelling fails with WSAEALREADY once the reply was handed out or the
// request was cancelled, and with WSAEINVAL for a handle this layer never gave. Host look-ups by name answer
// IPv4 addresses (the name as getaddrinfo's canonical name, no aliases); by address they answer the name
// that getnameinfo finds. Ports are in network byte order, as in Winsock. All calls are thread-safe; each
// request has its own worker thread until its look-up returns.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32/handle.h"
#include "platform/win32/winsock.h"

namespace win32 {

inline constexpr int MAXGETHOSTSTRUCT = 1024;

inline constexpr LPARAM WSAMAKEASYNCREPLY(uint32_t bufferLength, uint32_t error) {
    return static_cast<LPARAM>(((error & 0xFFFF) << 16) | (bufferLength & 0xFFFF));
}
inline constexpr uint32_t WSAGETASYNCBUFLEN(LPARAM lParam) { return static_cast<uint32_t>(lParam) & 0xFFFF; }
inline constexpr uint32_t WSAGETASYNCERROR(LPARAM lParam) {
    return (static_cast<uint32_t>(lParam) >> 16) & 0xFFFF;
}

HANDLE WSAAsyncGetHostByName(HWND window, uint32_t message, const char* name, char* buffer, int bufferLength);
// `type` AF_INET with a 4-byte or AF_INET6 with a 16-byte address in network order.
HANDLE WSAAsyncGetHostByAddr(HWND window, uint32_t message, const char* address, int length, int type,
                             char* buffer, int bufferLength);
// `protocol` null or "" for any protocol.
HANDLE WSAAsyncGetServByName(HWND window, uint32_t message, const char* name, const char* protocol,
                             char* buffer, int bufferLength);
HANDLE WSAAsyncGetServByPort(HWND window, uint32_t message, int port, const char* protocol, char* buffer,
                             int bufferLength);
int WSACancelAsyncRequest(HANDLE request);

// Tests: replaces the look-up of host names (null restores getaddrinfo). The function runs on the worker.
struct AsyncHostAnswer {
    uint32_t error = 0;  // a Winsock code; the rest counts only when 0
    std::string name;
    std::vector<std::string> aliases;
    int family = 0;
    std::vector<std::string> addresses;  // raw address bytes in network order
};
using AsyncHostLookup = AsyncHostAnswer (*)(const std::string& name);
void WSAAsyncSetHostLookupForTests(AsyncHostLookup lookup);

}  // namespace win32
