/*
 * Winsock-style wrappers over the POSIX address and name functions. Each calls the system function
 * and turns a failure into a Winsock code, set through WSASetLastError, failErrno or failWith.
 * getaddrinfo and getnameinfo also return that code. gethostbyname keeps its result in per-thread
 * storage, so the returned pointer stays valid until the same thread calls gethostbyname again.
 */
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/winsock.h"
#include "platform/win32/winsock_table.h"

// Addresses and names: inet_addr, gethostname, gethostbyname, getaddrinfo and getnameinfo with Winsock's
// error codes.

namespace win32 {

using socket_layer::failErrno;
using socket_layer::failWith;

// Null text is treated like unparsable text: both yield INADDR_NONE and set WSAEINVAL.
uint32_t inet_addr(const char* text) {
    const in_addr_t address = text != nullptr ? ::inet_addr(text) : INADDR_NONE;
    if (address == INADDR_NONE) WSASetLastError(WSAEINVAL);
    return address;
}

// ---- Resolution

int gethostname(char* name, int length) {
    // Passing one byte less than the array keeps the last byte zero, so the name is terminated
    // even if the system truncates it.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) return failErrno(errno);
    const size_t size = std::strlen(host);
    // The caller's length must include the terminator, so "box" needs at least 4.
    if (name == nullptr || length < 0 || size + 1 > static_cast<size_t>(length)) return failWith(WSAEFAULT);
    std::memcpy(name, host, size + 1);
    return 0;
}

namespace {
// Owns every piece of memory that the returned hostent points into. The alias list is always
// empty: just its null terminator.
struct HostEntry {
    hostent entry{};
    std::string name;
    std::vector<in_addr> addresses;
    std::vector<char*> addressList;
    char* aliases[1] = {nullptr};
};
// Per thread, so concurrent callers on different threads do not overwrite each other's result.
thread_local HostEntry hostEntry;
}  // namespace

hostent* gethostbyname(const char* name) {
    char local[256] = {};
    // A null name looks up the local host's own name.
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
        // Drops repeated addresses that arrive in several entries, keeping first-seen order.
        const bool seen = std::any_of(h.addresses.begin(), h.addresses.end(),
                                      [&](const in_addr& a) { return a.s_addr == address.s_addr; });
        if (!seen) h.addresses.push_back(address);
    }
    ::freeaddrinfo(list);
    if (h.addresses.empty()) {
        WSASetLastError(WSANO_DATA);
        return nullptr;
    }
    // Built only after addresses is complete, because push_back may move the elements that these
    // pointers refer to.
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
    // Failures return the Winsock code rather than the EAI code.
    const int status = ::getaddrinfo(node, service, hints, result);
    if (status == 0) return 0;
    const uint32_t code = eaiToWinsock(status);
    WSASetLastError(code);
    return static_cast<int>(code);
}

void freeaddrinfo(addrinfo* list) {
    // Accepts null, which the system freeaddrinfo need not do.
    if (list != nullptr) ::freeaddrinfo(list);
}

int getnameinfo(const sockaddr* address, int length, char* host, uint32_t hostLength, char* service,
                uint32_t serviceLength, int flags) {
    const int status = ::getnameinfo(address, static_cast<socklen_t>(length), host, hostLength, service,
                                     serviceLength, flags);
    if (status == 0) return 0;
    // EAI_OVERFLOW, a host or service buffer that is too short, is reported as WSAEFAULT.
    const uint32_t code = status == EAI_OVERFLOW ? WSAEFAULT : eaiToWinsock(status);
    WSASetLastError(code);
    return static_cast<int>(code);
}

}  // namespace win32
