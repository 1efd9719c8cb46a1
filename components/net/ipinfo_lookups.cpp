// IPInfoCore: host and service look-ups, their replies and the request table.
#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>

#include "components/net/ipinfo_component.h"
#include "components/runtime/module.h"
#include "components/runtime/result_codes.h"

namespace dorvane::components {

namespace {

// Winsock resolver codes. Failures are reported with these numbers, whichever API produced them.
constexpr int32_t kWsaHostNotFound = 11001;
constexpr int32_t kWsaTryAgain = 11002;
constexpr int32_t kWsaNoRecovery = 11003;
constexpr int32_t kWsaNoData = 11004;

// getaddrinfo/getnameinfo codes as the Winsock codes the blocking calls answer.
int32_t winsockCodeOf(int eai) {
    // Success maps to 0. Any code not listed, such as EAI_FAIL or EAI_MEMORY, becomes
    // kWsaNoRecovery.
    switch (eai) {
        case 0:
            return 0;
        case EAI_AGAIN:
            return kWsaTryAgain;
        case EAI_NONAME:
            return kWsaHostNotFound;
#ifdef EAI_NODATA
        case EAI_NODATA:
            return kWsaNoData;
#endif
        case EAI_ADDRFAMILY:
            return kWsaNoData;
    }
    return kWsaNoRecovery;
}

// Builds a space-separated list, with no leading space before the first item. The append results
// are dropped.
void appendSeparated(StringBuffer& out, const char* text) {
    if (!out.isEmpty()) out.appendString(" ");
    out.appendString(text);
}

// Expects the address in network byte order. Taking the array by reference lets sizeof give the
// full INET_ADDRSTRLEN.
void dotted(uint32_t networkOrder, char (&text)[INET_ADDRSTRLEN]) {
    in_addr a{networkOrder};
    inet_ntop(AF_INET, &a, text, sizeof text);
}

}  // namespace

// --- Host look-ups -----------------------------------------------------------------------------------

int32_t IPInfoCore::setHostName(const char* name) noexcept {
    // Earlier results and the error are cleared before any path runs, so a new look-up never mixes
    // with old addresses or aliases.
    clearError();
    hostAddress_.clear();
    otherAddresses_.clear();
    hostAliases_.clear();
    const char* text = name ? name : "";
    hostName_.assignString(text);
    // A null or empty name is stored as empty and returns 0 without a look-up.
    if (!*text) return 0;
    // IPv6 mode, or a colon anywhere in the text, sends even a plain name to the IPv6 resolver.
    if (useIPv6() || std::strchr(text, ':')) return resolveIPv6Host(text, false);
    if (blockingResolve_) return blockingHostLookup(text, false, 0);
    return startHostLookup(text, false, 0);
}

// Unlike setHostName, the host name is emptied here, since it is what the look-up will fill.
int32_t IPInfoCore::setHostAddress(const char* address) noexcept {
    clearError();
    hostAddress_.clear();
    otherAddresses_.clear();
    hostAliases_.clear();
    hostName_.clear();
    // The queue check comes before the blocking choice, so a full table also refuses a blocking or
    // IPv6 look-up.
    if (requestCount_ >= kMaxPendingRequests) {
        setErrorText("Request queue is full.");
        return kRequestQueueFull;
    }
    const char* text = address ? address : "";
    if (!*text) return 0;
    if (useIPv6() || std::strchr(text, ':')) return resolveIPv6Host(text, true);
    // inet_addr gives the address in network order, or INADDR_NONE when the text does not parse.
    const uint32_t a = win32::inet_addr(text);
    if (a == INADDR_NONE) {
        setErrorText("Could not resolve remote host: No such host is known.");
        return kHostNotResolved;
    }
    if (blockingResolve_) return blockingHostLookup(text, true, a);
    return startHostLookup(text, true, a);
}

// Resolves at once and reports through onRequestComplete with request id 0. It returns 0 even on
// failure, leaving the code and lastErrorText to the completion event.
int32_t IPInfoCore::resolveIPv6Host(const char* text, bool isAddress) noexcept {
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    // The canonical name is asked for only when the input is an address. For a name, hostName_
    // keeps the text given to setHostName.
    if (isAddress) hints.ai_flags = AI_CANONNAME;
    addrinfo* list = nullptr;
    const int rc = boundGetAddrInfo(module_, text, &hints, &list);
    if (rc == 0 && list) {
        char numeric[60];
        boundNumericHost(module_, list->ai_addr, numeric);
        hostAddress_.assignString(numeric);
        const auto* a6 = reinterpret_cast<const sockaddr_in6*>(list->ai_addr);
        // A nonzero scope is appended when the numeric text lacks one. For example, "fe80::1" with
        // scope 3 becomes "fe80::1%3".
        if (a6->sin6_scope_id != 0 && !std::strchr(numeric, '%')) {
            hostAddress_.appendString("%");
            hostAddress_.appendUnsigned(a6->sin6_scope_id);
        }
        if (isAddress && list->ai_canonname) hostName_.assignString(list->ai_canonname);
    }
    // Called whether or not the look-up succeeded, including when list is still null.
    boundFreeAddrInfo(module_, list);
    if (rc == 0) {
        onRequestComplete(0, 0, "");
    } else {
        setWinsockErrorText(rc);
        onRequestComplete(0, rc, lastErrorText());
    }
    return 0;
}

// Reserves a reply buffer and asks Winsock to post kHostReplyMessage to window_. The handle is
// stored both as requestId_ (cut to 32 bits) and in the table, where handleWindowMessage finds it
// again.
int32_t IPInfoCore::startHostLookup(const char* text, bool isAddress, uint32_t address) noexcept {
    if (requestCount_ >= kMaxPendingRequests) {
        setErrorText("Request queue is full.");
        return kRequestQueueFull;
    }
    const int32_t buffer = freeBuffer();
    if (buffer < 0) return kOutOfMemory;
    win32::HANDLE handle =
        isAddress ? win32::WSAAsyncGetHostByAddr(window_, kHostReplyMessage,
                                                 reinterpret_cast<const char*>(&address), 4, AF_INET,
                                                 buffers_[buffer], win32::MAXGETHOSTSTRUCT)
                  : win32::WSAAsyncGetHostByName(window_, kHostReplyMessage, text, buffers_[buffer],
                                                 win32::MAXGETHOSTSTRUCT);
    // On failure nothing is added to the table, and the Winsock error is returned.
    if (!handle) return int32_t(win32::WSAGetLastError());
    requestId_ = int32_t(reinterpret_cast<intptr_t>(handle));
    addRequest(handle, buffer);
    return 0;
}

// The blocking form resolves at once with getaddrinfo or getnameinfo, which are safe on several threads,
// and reports like a reply.
int32_t IPInfoCore::blockingHostLookup(const char* text, bool isAddress, uint32_t address) noexcept {
    // Reports with request id 0. code is 0 on success or a Winsock code from winsockCodeOf.
    int32_t code = 0;
    char numeric[INET_ADDRSTRLEN];
    if (isAddress) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = address;
        char name[NI_MAXHOST];
        code = winsockCodeOf(getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, name, sizeof name,
                                         nullptr, 0, NI_NAMEREQD));
        if (code == 0) {
            dotted(address, numeric);
            hostAddress_.assignString(numeric);
            hostName_.assignString(name);
        }
    } else {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_CANONNAME;
        addrinfo* list = nullptr;
        code = winsockCodeOf(getaddrinfo(text, nullptr, &hints, &list));
        // A success that returns no list is treated as no data.
        if (code == 0 && !list) code = kWsaNoData;
        if (code == 0) {
            uint32_t first = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr.s_addr;
            dotted(first, numeric);
            hostAddress_.assignString(numeric);
            hostName_.assignString(list->ai_canonname ? list->ai_canonname : text);
            uint32_t seen[64];
            int32_t seenCount = 0;
            for (const addrinfo* a = list->ai_next; a; a = a->ai_next) {
                const uint32_t v = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
                bool repeat = v == first;
                for (int32_t i = 0; i < seenCount && !repeat; ++i) repeat = seen[i] == v;
                if (repeat) continue;  // getaddrinfo repeats an address once per socket type
                if (seenCount < 64) seen[seenCount++] = v;
                dotted(v, numeric);
                appendSeparated(otherAddresses_, numeric);
            }
        }
        if (list) freeaddrinfo(list);
    }
    // Blocking results reach the caller through the same completion path as an asynchronous reply.
    finishRequest(0, code);
    return 0;
}

// buffer holds the hostent Winsock wrote into the request's reserved slot. A handle not in the
// table is reported through onError and leaves the table unchanged.
void IPInfoCore::onHostReply(win32::HANDLE handle, uint32_t error, const char* buffer) noexcept {
    const int32_t position = findRequest(handle);
    if (position < 0) {
        onError(kUnknownRequest, "Message for unknown request.");
        return;
    }
    if (error == 0) {
        const auto* host = reinterpret_cast<const hostent*>(buffer);
        char numeric[INET_ADDRSTRLEN];
        // Only 4-byte addresses are read. Otherwise hostAddress_ stays as emptied by the setter.
        if (host->h_addr_list && host->h_addr_list[0] && host->h_length == 4) {
            uint32_t first;
            std::memcpy(&first, host->h_addr_list[0], 4);
            dotted(first, numeric);
            hostAddress_.assignString(numeric);
            otherAddresses_.clear();
            for (int i = 1; host->h_addr_list[i]; ++i) {
                uint32_t v;
                std::memcpy(&v, host->h_addr_list[i], 4);
                // Here only repeats of the first address are skipped, not repeats among the
                // others.
                if (v == first) continue;
                dotted(v, numeric);
                appendSeparated(otherAddresses_, numeric);
            }
        }
        hostName_.assignString(host->h_name);
        hostAliases_.clear();
        for (int i = 0; host->h_aliases && host->h_aliases[i]; ++i)
            appendSeparated(hostAliases_, host->h_aliases[i]);
    }
    // The entry is removed before completion is reported, so the request is no longer counted, and
    // its buffer is free again, when the event runs.
    removeRequest(position);
    finishRequest(int32_t(reinterpret_cast<intptr_t>(handle)), int32_t(error));
}

// Success reports the text "OK". Failure first sets the error text from the Winsock code.
void IPInfoCore::finishRequest(int32_t requestId, int32_t code) noexcept {
    if (code == 0) {
        onRequestComplete(requestId, 0, "OK");
        return;
    }
    setWinsockErrorText(code);
    onRequestComplete(requestId, code, lastErrorText());
}

// --- Service look-ups --------------------------------------------------------------------------------

int32_t IPInfoCore::setServicePort(int32_t port) noexcept {
    // For example, port 80 is stored as htons(80), which reads as 20480 on a little-endian host
    // until a reply converts it back.
    clearError();
    serviceName_.clear();
    serviceAliases_.clear();
    // Until the reply the port reads in network byte order.
    servicePort_ = htons(uint16_t(port));
    // Zero or a negative port clears the name and starts no look-up.
    if (port <= 0) return 0;
    return startServiceLookup(true);
}

int32_t IPInfoCore::setServiceName(const char* name) noexcept {
    clearError();
    const char* text = name ? name : "";
    // An empty name clears only serviceName_. The port and aliases keep their values, and clear's
    // result is returned.
    if (!*text) return serviceName_.clear();
    serviceAliases_.clear();
    servicePort_ = 0;
    serviceName_.assignString(text);
    return startServiceLookup(false);
}

int32_t IPInfoCore::startServiceLookup(bool byPort) noexcept {
    if (requestCount_ >= kMaxPendingRequests) {
        setErrorText("Request queue is full.");
        return kRequestQueueFull;
    }
    const int32_t buffer = freeBuffer();
    if (buffer < 0) return kOutOfMemory;
    // An empty protocol is passed as null, so the look-up is not tied to one protocol.
    const char* protocol = serviceProtocol_.isEmpty() ? nullptr : serviceProtocol_.data();
    win32::HANDLE handle =
        byPort ? win32::WSAAsyncGetServByPort(window_, kServiceReplyMessage, servicePort_, protocol,
                                              buffers_[buffer], win32::MAXGETHOSTSTRUCT)
               : win32::WSAAsyncGetServByName(window_, kServiceReplyMessage, serviceName_.data(), protocol,
                                              buffers_[buffer], win32::MAXGETHOSTSTRUCT);
    if (!handle) return int32_t(win32::WSAGetLastError());
    requestId_ = int32_t(reinterpret_cast<intptr_t>(handle));
    addRequest(handle, buffer);
    return 0;
}

void IPInfoCore::onServiceReply(win32::HANDLE handle, uint32_t error, const char* buffer) noexcept {
    const int32_t position = findRequest(handle);
    if (position < 0) {
        onError(kUnknownRequest, "Message for unknown request.");
        return;
    }
    // On failure the stored port is turned back to host order, so 80 reads as 80 again.
    if (error != 0) {
        servicePort_ = ntohs(uint16_t(servicePort_));
    } else {
        const auto* service = reinterpret_cast<const servent*>(buffer);
        servicePort_ = ntohs(uint16_t(service->s_port));
        serviceName_.assignString(service->s_name);
        serviceAliases_.clear();
        for (int i = 0; service->s_aliases && service->s_aliases[i]; ++i)
            appendSeparated(serviceAliases_, service->s_aliases[i]);
        // After a successful reply the protocol filter is emptied.
        serviceProtocol_.clear();
    }
    removeRequest(position);
    finishRequest(int32_t(reinterpret_cast<intptr_t>(handle)), int32_t(error));
}

// --- Replies -----------------------------------------------------------------------------------------

win32::LRESULT IPInfoCore::handleWindowMessage(uint32_t message, win32::WPARAM wParam,
                                               win32::LPARAM lParam) noexcept {
    // Only the two reply messages are handled here. Every other message goes to SocketBase.
    if (message != kHostReplyMessage && message != kServiceReplyMessage)
        return SocketBase::handleWindowMessage(message, wParam, lParam);
    auto handle = reinterpret_cast<win32::HANDLE>(wParam);
    const int32_t position = findRequest(handle);
    // The buffer is read while its request is still in the table, so no new look-up can reuse it.
    // It is null for an unknown handle, and the reply handlers then report that handle.
    const char* buffer = position >= 0 ? buffers_[bufferIndex_[position]] : nullptr;
    const uint32_t error = win32::WSAGETASYNCERROR(lParam);
    if (message == kHostReplyMessage) {
        onHostReply(handle, error, buffer);
    } else {
        onServiceReply(handle, error, buffer);
    }
    return 0;
}

// --- Request table -----------------------------------------------------------------------------------

int32_t IPInfoCore::findRequest(win32::HANDLE handle) const noexcept {
    // A null handle never matches, even though emptied slots hold null.
    if (!handle) return -1;
    for (int32_t i = 0; i < requestCount_; ++i)
        if (requests_[i] == handle) return i;
    return -1;
}

// Returns the lowest buffer index no live request names. It returns -1 only when all
// kMaxPendingRequests buffers are taken.
int32_t IPInfoCore::freeBuffer() const noexcept {
    for (int32_t b = 0; b < kMaxPendingRequests; ++b) {
        bool used = false;
        for (int32_t i = 0; i < requestCount_ && !used; ++i) used = bufferIndex_[i] == b;
        if (!used) return b;
    }
    return -1;
}

// Silently ignored when full. The callers check requestCount_ before reaching here.
void IPInfoCore::addRequest(win32::HANDLE handle, int32_t buffer) noexcept {
    if (requestCount_ >= kMaxPendingRequests) return;
    requests_[requestCount_] = handle;
    bufferIndex_[requestCount_] = buffer;
    ++requestCount_;
}

// Later entries shift down one place, so the table stays contiguous and in the order the requests
// started. The vacated last slot is reset to null and -1.
void IPInfoCore::removeRequest(int32_t position) noexcept {
    if (position < 0 || position >= requestCount_) return;
    for (int32_t i = position; i + 1 < requestCount_; ++i) {
        requests_[i] = requests_[i + 1];
        bufferIndex_[i] = bufferIndex_[i + 1];
    }
    --requestCount_;
    requests_[requestCount_] = nullptr;
    bufferIndex_[requestCount_] = -1;
}

// Keeps the first n requests and cancels the rest. With 3 pending and n = 1, positions 1 and 2 are
// cancelled and the count becomes 1. An n at or above the count changes nothing.
void IPInfoCore::cancelRequestsFrom(int32_t n) noexcept {
    if (n < 0) n = 0;
    for (int32_t i = n; i < requestCount_; ++i) {
        win32::WSACancelAsyncRequest(requests_[i]);
        requests_[i] = nullptr;
        bufferIndex_[i] = -1;
    }
    if (n < requestCount_) requestCount_ = n;
}

}  // namespace dorvane::components
