/*
 * Works out the computer's host name and fully qualified name, then serves them in the
 * GetComputerNameEx formats. The host name comes from gethostname. A dotless name is completed by
 * a resolver lookup that runs on a detached thread with a time limit, and its result is cached per
 * host name in shared state guarded by one mutex. The same state holds names set by
 * ScopedComputerNames, which take precedence over the system's. computerName derives each format
 * from the current names, and the A/W entry points copy the result with Windows' size protocol.
 */
#include "platform/win32/computer.h"

#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/win32/codepage.h"
#include "platform/win32/errors.h"

namespace win32 {
namespace {

// The longest wait for the resolver before the fully qualified name falls back to the host name.
constexpr auto kResolveLimit = std::chrono::seconds(2);

// One mutex guards the names set for tests and the resolver cache; cachedFqdn is valid only for
// cachedHost.
struct State {
    std::mutex mutex;
    std::optional<ComputerNames> fixed;
    std::string cachedHost;  // the host name the cached fully qualified name belongs to
    std::string cachedFqdn;
};
State& state() {
    static State s;
    return s;
}

// The canonical name of `host`, or empty when the resolver gives none within the limit. The lookup runs on
// its own thread; when it takes too long it is left to finish on its own and its answer is dropped.
std::string canonicalName(const std::string& host) {
    struct Lookup {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        std::string name;
    };
    // Shared ownership keeps the result block alive for a detached thread that finishes after this
    // function has returned on a timeout.
    auto lookup = std::make_shared<Lookup>();
    try {
        std::thread([lookup, host] {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            hints.ai_flags = AI_CANONNAME;
            addrinfo* result = nullptr;
            std::string name;
            if (getaddrinfo(host.c_str(), nullptr, &hints, &result) == 0) {
                if (result != nullptr && result->ai_canonname != nullptr) name = result->ai_canonname;
                freeaddrinfo(result);
            }
            std::lock_guard lock(lookup->mutex);
            lookup->name = name;
            lookup->finished = true;
            lookup->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return {};
    }
    std::unique_lock lock(lookup->mutex);
    // wait_for returns false when the limit passes with `finished` still unset.
    if (!lookup->done.wait_for(lock, kResolveLimit, [&] { return lookup->finished; })) return {};
    return lookup->name;
}

ComputerNames systemNames() {
    // The zeroed buffer and the size minus one keep the name NUL-terminated even if gethostname
    // truncates it.
    char buffer[256] = {};
    if (gethostname(buffer, sizeof buffer - 1) != 0) return {};
    const std::string full(buffer);
    const size_t dot = full.find('.');
    // hostName is the part before the first dot, or the whole name when there is none;
    // fullyQualified starts as the full name.
    ComputerNames names{full.substr(0, dot), full};
    if (dot != std::string::npos) return names;

    State& s = state();
    {
        std::lock_guard lock(s.mutex);
        if (s.cachedHost == full) {
            names.fullyQualified = s.cachedFqdn;
            return names;
        }
    }
    // The mutex is not held during the lookup, so other callers do not wait for the resolver; two
    // of them may then resolve the same name.
    const std::string canonical = canonicalName(full);
    // Only a name of this host counts: the resolver may answer with an alias such as "localhost".
    if (canonical.find('.') != std::string::npos && canonical.size() > full.size() &&
        strncasecmp(canonical.c_str(), full.c_str(), full.size()) == 0 && canonical[full.size()] == '.') {
        names.fullyQualified = canonical;
    }
    // A failed lookup is cached too, storing the plain host name, so the resolver is asked only
    // once for a given host name.
    std::lock_guard lock(s.mutex);
    s.cachedHost = full;
    s.cachedFqdn = names.fullyQualified;
    return names;
}

template <typename Char>
bool storeName(const std::basic_string<Char>& name, Char* buffer, uint32_t* size) {
    if (size == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (buffer == nullptr || *size < name.size() + 1) {
        *size = static_cast<uint32_t>(name.size() + 1);
        SetLastError(ERROR_MORE_DATA);
        return false;
    }
    std::copy(name.begin(), name.end(), buffer);
    buffer[name.size()] = Char();
    *size = static_cast<uint32_t>(name.size());
    return true;
}

// The formats run from 0 to 7.
bool knownFormat(COMPUTER_NAME_FORMAT format) { return static_cast<uint32_t>(format) <= 7; }

}  // namespace

ComputerNames currentComputerNames() {
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        // Names set by a ScopedComputerNames take precedence over the system's.
        if (s.fixed) return *s.fixed;
    }
    return systemNames();
}

std::string computerName(COMPUTER_NAME_FORMAT format) {
    const ComputerNames names = currentComputerNames();
    switch (format) {
        case ComputerNameNetBIOS:
        case ComputerNamePhysicalNetBIOS: {
            // NetBIOS names are at most 15 characters, e.g. "workstation-0042" becomes
            // "WORKSTATION-004".
            std::string n = names.hostName.substr(0, 15);
            std::transform(n.begin(), n.end(), n.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
            return n;
        }
        case ComputerNameDnsHostname:
        case ComputerNamePhysicalDnsHostname:
            return names.hostName;
        case ComputerNameDnsDomain:
        case ComputerNamePhysicalDnsDomain: {
            const size_t dot = names.fullyQualified.find('.');
            // The domain is empty when the fully qualified name has no dot.
            return dot == std::string::npos ? std::string() : names.fullyQualified.substr(dot + 1);
        }
        case ComputerNameDnsFullyQualified:
        case ComputerNamePhysicalDnsFullyQualified:
            return names.fullyQualified;
    }
    return {};
}

bool GetComputerNameExA(COMPUTER_NAME_FORMAT format, char* buffer, uint32_t* size) {
    if (!knownFormat(format)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return storeName(computerName(format), buffer, size);
}

bool GetComputerNameExW(COMPUTER_NAME_FORMAT format, char16_t* buffer, uint32_t* size) {
    if (!knownFormat(format)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // The name is converted from UTF-8, so sizes count UTF-16 units.
    return storeName(utf8ToUtf16(computerName(format)), buffer, size);
}

// Saves the names in force before this one, so that nested scopes restore them in reverse order.
ScopedComputerNames::ScopedComputerNames(ComputerNames names) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    previous_ = s.fixed;
    s.fixed = std::move(names);
}

ScopedComputerNames::~ScopedComputerNames() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.fixed = previous_;
}

}  // namespace win32
