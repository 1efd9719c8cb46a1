/*
 * Runs Winsock's asynchronous host and service look-ups on worker threads and hands their results
 * to a window. Each public call checks its input, stores a shared Request in a process-wide table
 * under a fresh id, and starts a detached thread that fills the request's answer and then posts a
 * reply carrying that id to the window's queue. When the reply is handed out, deliverAsyncReply
 * removes the request on the window's thread and lays the answer into the caller's buffer.
 * Removing the id from the pending map under the table's mutex decides the outcome, so delivery,
 * cancellation and a dropped reply each happen at most once for each id.
 */
#include "platform/win32/winsock_async.h"

#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/win32/message_queue.h"

namespace win32 {
namespace {

// Filled by lookUpService on the worker. A nonzero error (WSANO_DATA or WSANO_RECOVERY) leaves the
// other fields empty, and deliverAsyncReply then skips the layout.
struct ServiceAnswer {
    uint32_t error = 0;
    std::string name;
    std::vector<std::string> aliases;
    int port = 0;  // network order
    std::string protocol;
};

// One request from its start until its reply is handed out or it is cancelled. The worker fills the answer
// and posts the reply; only the owner thread reads the answer back, after the worker let go of it.
struct Request {
    HWND window;
    uint32_t message;
    // The caller's buffer is written only by deliverAsyncReply on the window's thread, never by
    // the worker.
    char* buffer;
    int bufferLength;
    // Chooses which answer deliverAsyncReply reads and which layout it uses.
    bool isService = false;
    AsyncHostAnswer host;
    ServiceAnswer service;
};

// Leaked on purpose: workers still running at process exit must find it alive.
struct RequestTable {
    std::mutex mutex;
    std::unordered_map<uint64_t, std::shared_ptr<Request>> pending;  // started, not yet handed out
    // Only ever incremented, so ids start at 1 and a null handle is never issued.
    // WSACancelAsyncRequest compares against it to tell an id that was once issued from one that
    // never was.
    uint64_t lastId = 0;
    // Read by the worker under the mutex, because WSAAsyncSetHostLookupForTests may change it at
    // any time.
    AsyncHostLookup hostLookup = nullptr;
};
RequestTable& table() {
    static RequestTable* instance = new RequestTable;
    return *instance;
}

// Sets the Winsock last error and returns the null handle that the public calls report failure
// with.
HANDLE failStart(uint32_t code) {
    WSASetLastError(code);
    return nullptr;
}

AsyncHostAnswer lookUpHostByName(const std::string& name) {
    AsyncHostAnswer answer;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* list = nullptr;
    const int status = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
    if (status != 0) {
        answer.error = eaiToWinsock(status);
        return answer;
    }
    answer.family = AF_INET;
    answer.name = list->ai_canonname != nullptr ? list->ai_canonname : name;
    for (const addrinfo* p = list; p != nullptr; p = p->ai_next) {
        if (p->ai_family != AF_INET) continue;
        const in_addr& address = reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr;
        std::string bytes(reinterpret_cast<const char*>(&address), sizeof address);
        bool seen = false;
        for (const std::string& a : answer.addresses) seen = seen || a == bytes;
        if (!seen) answer.addresses.push_back(std::move(bytes));
    }
    ::freeaddrinfo(list);
    // An empty address list means nothing usable was found, so the answer reports WSANO_DATA.
    if (answer.addresses.empty()) answer.error = WSANO_DATA;
    return answer;
}

// WSAAsyncGetHostByAddr has already checked that family is AF_INET or AF_INET6 and that bytes
// holds 4 or 16 bytes to match, which the memcpy calls rely on.
AsyncHostAnswer lookUpHostByAddress(int family, const std::string& bytes) {
    AsyncHostAnswer answer;
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        std::memcpy(&in->sin_addr, bytes.data(), sizeof in->sin_addr);
        length = sizeof *in;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        std::memcpy(&in6->sin6_addr, bytes.data(), sizeof in6->sin6_addr);
        length = sizeof *in6;
    }
    char host[NI_MAXHOST] = {};
    // NI_NAMEREQD makes getnameinfo fail when no name exists, instead of returning the address as
    // numeric text.
    const int status = ::getnameinfo(reinterpret_cast<sockaddr*>(&storage), length, host, sizeof host,
                                     nullptr, 0, NI_NAMEREQD);
    if (status != 0) {
        answer.error = eaiToWinsock(status);
        return answer;
    }
    answer.name = host;
    answer.family = family;
    // The answer echoes the queried address as its only address.
    answer.addresses.push_back(bytes);
    return answer;
}

// A null entry means "not found" and becomes WSANO_DATA. Every string is copied so the answer does
// not depend on the scratch buffer, which is freed when lookUpService returns.
ServiceAnswer fromServent(const servent* entry) {
    ServiceAnswer answer;
    if (entry == nullptr) {
        answer.error = WSANO_DATA;
        return answer;
    }
    answer.name = entry->s_name;
    // Tolerates both a null alias array and the usual null-terminated one.
    for (char** alias = entry->s_aliases; alias != nullptr && *alias != nullptr; ++alias)
        answer.aliases.push_back(*alias);
    answer.port = entry->s_port;
    answer.protocol = entry->s_proto;
    return answer;
}

// The _r calls answer ERANGE while their scratch buffer is too small.
template <typename Call>
ServiceAnswer lookUpService(Call call) {
    // Starts at 1024 bytes and doubles on each ERANGE: 1024, 2048, and so on. Once the size
    // reaches 1<<20 (1048576), an ERANGE falls through to WSANO_RECOVERY.
    std::vector<char> scratch(1024);
    for (;;) {
        servent entry{};
        servent* result = nullptr;
        const int status = call(&entry, scratch.data(), scratch.size(), &result);
        if (status == ERANGE && scratch.size() < (1u << 20)) {
            scratch.resize(scratch.size() * 2);
            continue;
        }
        // ENOENT counts as not found: result stays null, and fromServent turns that into
        // WSANO_DATA.
        if (status != 0 && status != ENOENT) {
            ServiceAnswer failed;
            failed.error = WSANO_RECOVERY;
            return failed;
        }
        return fromServent(result);
    }
}

// An empty protocol becomes null, so the _r call matches any protocol.
const char* protocolOrNull(const std::string& protocol) {
    return protocol.empty() ? nullptr : protocol.c_str();
}

// Registers the request and starts its worker; `work` fills the request's answer.
template <typename Work>
HANDLE start(HWND window, uint32_t message, char* buffer, int bufferLength, bool isService, Work work) {
    // Checked before anything is allocated or registered.
    if (!IsWindow(window)) return failStart(WSAEINVAL);
    auto request = std::make_shared<Request>();
    request->window = window;
    request->message = message;
    request->buffer = buffer;
    request->bufferLength = bufferLength;
    request->isService = isService;
    RequestTable& t = table();
    uint64_t id = 0;
    {
        std::lock_guard lock(t.mutex);
        id = ++t.lastId;
        t.pending.emplace(id, request);
    }
    try {
        // The thread holds its own shared_ptr copy, so the Request outlives a cancel or drop that
        // erases the table's entry.
        std::thread([id, request, work]() mutable {
            work(*request);
            RequestTable& t = table();
            {
                std::lock_guard lock(t.mutex);
                // Checked after the work, so a cancel during the look-up suppresses the post.
                if (t.pending.count(id) == 0) return;  // cancelled: nobody wants the answer
            }
            const std::shared_ptr<detail::ThreadQueue> queue = detail::windowQueue(request->window);
            const detail::QueuedMessage reply{
                request->window, request->message, static_cast<WPARAM>(id), 0, 0, id};
            // With no queue for the window, or a failed post, the request is erased so that no
            // reply is ever delivered for it.
            if (queue == nullptr || !queue->post(reply)) detail::dropAsyncReply(id);
        }).detach();
    } catch (const std::system_error&) {
        std::lock_guard lock(t.mutex);
        t.pending.erase(id);
        return failStart(WSAENOBUFS);
    }
    // The handle is the id itself, which is never 0 because ids start at 1.
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(id));
}

// The MAXGETHOSTSTRUCT (1024) minimum applies to service look-ups as well.
bool validBuffer(const char* buffer, int bufferLength) {
    return buffer != nullptr && bufferLength >= MAXGETHOSTSTRUCT;
}

// Lays the answer out in `out` (pointer arrays first, then the address bytes, then the texts). Returns the
// bytes needed; writes only when they fit `capacity`.
size_t layOutHost(const AsyncHostAnswer& a, char* out, size_t capacity) {
    // Each address takes 4 bytes for IPv4 or 16 for IPv6.
    const size_t addressLength = a.family == AF_INET6 ? 16 : 4;
    // For example, one IPv4 address, no aliases and the name "ab" on a 64-bit build with a 32-byte
    // hostent: 32 + 1*8 + 2*8 + 4 + 3 = 63 bytes.
    size_t needed = sizeof(hostent) + (a.aliases.size() + 1) * sizeof(char*) +
                    (a.addresses.size() + 1) * sizeof(char*) + a.addresses.size() * addressLength;
    needed += a.name.size() + 1;
    for (const std::string& alias : a.aliases) needed += alias.size() + 1;
    // A result that does not fit returns the needed size without writing anything.
    // deliverAsyncReply turns that into WSAENOBUFS.
    if (needed > capacity) return needed;

    auto* entry = reinterpret_cast<hostent*>(out);
    auto** aliases = reinterpret_cast<char**>(out + sizeof(hostent));
    // The alias pointer array directly follows the hostent, the address pointer array follows it,
    // and the data area starts past both null-terminated arrays.
    char** addresses = aliases + a.aliases.size() + 1;
    char* data = reinterpret_cast<char*>(addresses + a.addresses.size() + 1);
    for (size_t i = 0; i < a.addresses.size(); ++i) {
        std::memcpy(data, a.addresses[i].data(), addressLength);
        addresses[i] = data;
        data += addressLength;
    }
    addresses[a.addresses.size()] = nullptr;
    // Copies the text with its terminator and returns where it starts, then advances data.
    auto putText = [&data](const std::string& text) {
        std::memcpy(data, text.c_str(), text.size() + 1);
        char* at = data;
        data += text.size() + 1;
        return at;
    };
    entry->h_name = putText(a.name);
    for (size_t i = 0; i < a.aliases.size(); ++i) aliases[i] = putText(a.aliases[i]);
    aliases[a.aliases.size()] = nullptr;
    entry->h_aliases = aliases;
    entry->h_addrtype = a.family;
    entry->h_length = static_cast<int>(addressLength);
    entry->h_addr_list = addresses;
    return needed;
}

// Uses the same scheme as layOutHost: the servent, the null-terminated alias pointers, then the
// texts, with the protocol last. For example, "http" over "tcp" with no aliases and a 32-byte
// servent needs 32 + 8 + 5 + 4 = 49 bytes.
size_t layOutService(const ServiceAnswer& a, char* out, size_t capacity) {
    size_t needed =
        sizeof(servent) + (a.aliases.size() + 1) * sizeof(char*) + a.name.size() + 1 + a.protocol.size() + 1;
    for (const std::string& alias : a.aliases) needed += alias.size() + 1;
    if (needed > capacity) return needed;

    auto* entry = reinterpret_cast<servent*>(out);
    auto** aliases = reinterpret_cast<char**>(out + sizeof(servent));
    char* data = reinterpret_cast<char*>(aliases + a.aliases.size() + 1);
    auto putText = [&data](const std::string& text) {
        std::memcpy(data, text.c_str(), text.size() + 1);
        char* at = data;
        data += text.size() + 1;
        return at;
    };
    entry->s_name = putText(a.name);
    for (size_t i = 0; i < a.aliases.size(); ++i) aliases[i] = putText(a.aliases[i]);
    aliases[a.aliases.size()] = nullptr;
    entry->s_aliases = aliases;
    // Copied unchanged from the servent, so it stays in network byte order.
    entry->s_port = a.port;
    entry->s_proto = putText(a.protocol);
    return needed;
}

}  // namespace

// The name is copied into the worker's lambda, so the caller's string may go away as soon as the
// call returns.
HANDLE WSAAsyncGetHostByName(HWND window, uint32_t message, const char* name, char* buffer,
                             int bufferLength) {
    if (name == nullptr || !validBuffer(buffer, bufferLength)) return failStart(WSAEFAULT);
    return start(window, message, buffer, bufferLength, false, [text = std::string(name)](Request& r) {
        AsyncHostLookup lookup = nullptr;
        {
            std::lock_guard lock(table().mutex);
            lookup = table().hostLookup;
        }
        // The hook is read once, so a single look-up uses a single function even if the hook
        // changes meanwhile.
        r.host = lookup != nullptr ? lookup(text) : lookUpHostByName(text);
    });
}

HANDLE WSAAsyncGetHostByAddr(HWND window, uint32_t message, const char* address, int length, int type,
                             char* buffer, int bufferLength) {
    if (address == nullptr || !validBuffer(buffer, bufferLength)) return failStart(WSAEFAULT);
    if (type != AF_INET && type != AF_INET6) return failStart(WSAEAFNOSUPPORT);
    // Only reached with AF_INET or AF_INET6, so the expected length is 4 or 16.
    if (length != (type == AF_INET ? 4 : 16)) return failStart(WSAEFAULT);
    return start(window, message, buffer, bufferLength, false,
                 [type, bytes = std::string(address, static_cast<size_t>(length))](Request& r) {
                     r.host = lookUpHostByAddress(type, bytes);
                 });
}

HANDLE WSAAsyncGetServByName(HWND window, uint32_t message, const char* name, const char* protocol,
                             char* buffer, int bufferLength) {
    if (name == nullptr || !validBuffer(buffer, bufferLength)) return failStart(WSAEFAULT);
    return start(window, message, buffer, bufferLength, true,
                 [text = std::string(name), proto = std::string(protocol ? protocol : "")](Request& r) {
                     r.service = lookUpService([&](servent* e, char* s, size_t n, servent** out) {
                         // Captures the enclosing lambda's strings by reference, which holds
                         // because lookUpService runs them synchronously.
                         return ::getservbyname_r(text.c_str(), protocolOrNull(proto), e, s, n, out);
                     });
                 });
}

HANDLE WSAAsyncGetServByPort(HWND window, uint32_t message, int port, const char* protocol, char* buffer,
                             int bufferLength) {
    if (!validBuffer(buffer, bufferLength)) return failStart(WSAEFAULT);
    return start(window, message, buffer, bufferLength, true,
                 [port, proto = std::string(protocol ? protocol : "")](Request& r) {
                     r.service = lookUpService([&](servent* e, char* s, size_t n, servent** out) {
                         // The port is passed through as given, in network order.
                         return ::getservbyport_r(port, protocolOrNull(proto), e, s, n, out);
                     });
                 });
}

// Cancelling is only erasing the id from pending. The worker then posts nothing, and a reply
// already queued finds nothing in deliverAsyncReply.
int WSACancelAsyncRequest(HANDLE handle) {
    const uint64_t id = reinterpret_cast<uintptr_t>(handle);
    RequestTable& t = table();
    std::lock_guard lock(t.mutex);
    if (t.pending.erase(id) == 1) return 0;
    // For example, with lastId 7: handle 5 that is no longer pending gives WSAEALREADY, while
    // handle 9 or a null handle gives WSAEINVAL.
    WSASetLastError(id != 0 && id <= t.lastId ? WSAEALREADY : WSAEINVAL);
    return SOCKET_ERROR;
}

// A null lookup restores getaddrinfo. Workers already past their read keep the function they read.
void WSAAsyncSetHostLookupForTests(AsyncHostLookup lookup) {
    std::lock_guard lock(table().mutex);
    table().hostLookup = lookup;
}

namespace detail {

// Returns false when the id is no longer pending. Taking the request out makes a second delivery
// return false and makes a later cancel report WSAEALREADY.
bool deliverAsyncReply(uint64_t id, LPARAM& lParam) {
    std::shared_ptr<Request> request;
    {
        RequestTable& t = table();
        std::lock_guard lock(t.mutex);
        const auto found = t.pending.find(id);
        if (found == t.pending.end()) return false;
        request = std::move(found->second);
        t.pending.erase(found);
    }
    const uint32_t error = request->isService ? request->service.error : request->host.error;
    // Failed look-ups report length 0 and leave the buffer untouched.
    if (error != 0) {
        lParam = WSAMAKEASYNCREPLY(0, error);
        return true;
    }
    const size_t capacity = static_cast<size_t>(request->bufferLength);
    const size_t used = request->isService ? layOutService(request->service, request->buffer, capacity)
                                           : layOutHost(request->host, request->buffer, capacity);
    // Clipped to 16 bits because WSAMAKEASYNCREPLY keeps only 0xFFFF. A need of 70000 bytes is
    // reported as 65535.
    const uint32_t length = static_cast<uint32_t>(std::min<size_t>(used, 0xFFFF));
    // When used exceeds capacity, the layout wrote nothing and the reply carries the needed size.
    lParam = WSAMAKEASYNCREPLY(length, used > capacity ? WSAENOBUFS : 0);
    return true;
}

// Called when the reply cannot be posted. A later cancel of this id then reports WSAEALREADY.
void dropAsyncReply(uint64_t id) {
    RequestTable& t = table();
    std::lock_guard lock(t.mutex);
    t.pending.erase(id);
}

}  // namespace detail
}  // namespace win32
