#pragma once
// A listener's cache of the host names of connecting addresses (remote address → lower-cased name).
//
// lookup answers the cached name while it is fresh; otherwise it resolves the address (DnsResolver: PTR
// record, else the system look-up), keeps the name only when its forward look-up contains the address, and
// caches the answer for one hour of the clock seam, a failed or unconfirmed look-up as the address itself.
// Callers take a name equal to the address as "no name". An address ending in ".255" is answered as it is,
// without a look-up or a cache entry. The cache holds at most `capacity` addresses: a new one first drops
// the expired entries, then the one that expires first.
//
// The cache holds the address-information start-up (DnsResolver) from construction to destruction.
// Thread-safe: the listener thread and the health check may look up at the same time; the lock is not held
// during a look-up, so two threads asking for the same new address may both resolve it.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "collector/hostauth/dns_resolver.h"

namespace dorvane::logging {
class LoggingFile;
}

namespace dorvane::network {

class HostNameCache {
  public:
    static constexpr int64_t kTimeToLiveSeconds = 3600;
    static constexpr size_t kDefaultCapacity = 4096;

    // `debugLog` may be null (no debug lines); `system` null means the machine's own look-ups. Both must
    // outlive the cache.
    explicit HostNameCache(logging::LoggingFile* debugLog = nullptr, SystemNameService* system = nullptr,
                           size_t capacity = kDefaultCapacity);
    ~HostNameCache();
    HostNameCache(const HostNameCache&) = delete;
    HostNameCache& operator=(const HostNameCache&) = delete;

    std::string lookup(const std::string& address);
    // The fresh cached name without a look-up (the address itself for a ".255" address); nothing when the
    // address is not cached or its entry expired.
    std::optional<std::string> cached(const std::string& address) const;
    // Caches the answer of a look-up made elsewhere (NameLookups), as lookup would.
    void remember(const std::string& address, const std::string& name);
    size_t size() const;

    // The reverse name of `address` when its forward look-up confirms it, else the address; lower case.
    // Blocks for as long as the look-ups take; any thread. `debugLog` may be null.
    static std::string confirmedName(const std::string& address, SystemNameService& system,
                                     logging::LoggingFile* debugLog);

  private:
    struct Entry {
        std::string name;
        int64_t expires;
    };
    void store(const std::string& address, const std::string& name, int64_t now);

    logging::LoggingFile* debugLog_;
    SystemNameService& system_;
    size_t capacity_;
    mutable std::mutex lock_;
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace dorvane::network
