/*
 * Caches confirmed host names of remote addresses behind one mutex. lookup and cached serve a
 * fresh entry. Otherwise lookup resolves through confirmedName with the lock released and saves
 * the answer through store, which also bounds the map's size. remember saves an answer found
 * elsewhere the same way. Each object holds the counted address-information start-up for its
 * lifetime.
 */
#include "collector/hostauth/host_name_cache.h"

#include "common/debug_names.h"
#include "common/log_escape.h"
#include "common/logging_file.h"
#include "common/string_helpers.h"
#include "platform/win32/clock.h"

namespace dorvane::network {
namespace {
using Names = logging::DebugNames<"dorvane::network::HostNameCache">;
}

// A capacity of 0 becomes 1, so store always has room for the new entry; the look-up service is
// bound once, here.
HostNameCache::HostNameCache(logging::LoggingFile* debugLog, SystemNameService* system, size_t capacity)
    : debugLog_(debugLog),
      system_(system != nullptr ? *system : systemNameService()),
      capacity_(capacity > 0 ? capacity : 1) {
    acquireNetworkInfo();
}

HostNameCache::~HostNameCache() { releaseNetworkInfo(); }

std::string HostNameCache::lookup(const std::string& address) {
    if (endsWith(address, ".255")) return address;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto it = entries_.find(address);
        // Fresh means a non-empty name whose expiry lies after the current clock value; a failed
        // look-up is stored as the address, so it is also served from the cache for an hour.
        if (it != entries_.end() && !it->second.name.empty() && it->second.expires > win32::time64())
            return it->second.name;
    }
    std::string name;
    {
        // The resolver object holds the start-up only during the look-ups; the lock is free
        // meanwhile, so another thread may resolve the same address.
        DnsResolver resolver;
        name = confirmedName(address, system_, debugLog_);
    }
    store(address, name, win32::time64());
    return name;
}

std::optional<std::string> HostNameCache::cached(const std::string& address) const {
    if (endsWith(address, ".255")) return address;
    std::lock_guard<std::mutex> guard(lock_);
    const auto it = entries_.find(address);
    if (it != entries_.end() && !it->second.name.empty() && it->second.expires > win32::time64())
        return it->second.name;
    return std::nullopt;
}

void HostNameCache::remember(const std::string& address, const std::string& name) {
    if (endsWith(address, ".255")) return;
    store(address, toLower(name.empty() ? address : name), win32::time64());
}

size_t HostNameCache::size() const {
    std::lock_guard<std::mutex> guard(lock_);
    return entries_.size();
}

std::string HostNameCache::confirmedName(const std::string& address, SystemNameService& system,
                                         logging::LoggingFile* debugLog) {
    const std::string name = DnsResolver::resolveAddress(address, system);
    if (name.empty()) return address;
    // The address coming back from the resolver means no name was found, so no forward check is
    // made.
    if (name == address) return name;
    if (DnsResolver::forwardConfirms(name, address, system)) return toLower(name);
    // A reverse record is written by whoever owns the address's network: a name it claims counts only when
    // that name's own records lead back to the address.
    if (debugLog != nullptr)
        debugLog->logText(logging::kLogWarning, Names::of<"lookup">,
                          "Host name not confirmed by its forward look-up, ignored",
                          address + " " + escapeForLog(name));
    return address;
}

void HostNameCache::store(const std::string& address, const std::string& name, int64_t now) {
    std::lock_guard<std::mutex> guard(lock_);
    // Eviction happens only for a new address in a full map. Expired entries go first, then the
    // entry with the smallest expiry, which under a fixed time to live is the one stored longest
    // ago.
    if (entries_.find(address) == entries_.end() && entries_.size() >= capacity_) {
        std::erase_if(entries_, [now](const auto& entry) { return entry.second.expires <= now; });
        if (entries_.size() >= capacity_) {
            auto oldest = entries_.begin();
            for (auto it = entries_.begin(); it != entries_.end(); ++it)
                if (it->second.expires < oldest->second.expires) oldest = it;
            entries_.erase(oldest);
        }
    }
    entries_[address] = Entry{name, now + kTimeToLiveSeconds};
}

}  // namespace dorvane::network
