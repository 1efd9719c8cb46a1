/*
 * Passes a listener's host questions to the authorisation rules and the host-name cache; names are
 * looked up on a separate thread, so cachedHostName never waits, and takeNamed moves the answers
 * into the cache.
 */
#include "collector/listeners/host_access.h"

namespace dorvane::velmora::collector {

// names_ is declared first, so it is built before authorisation_, which is given it.
HostAccess::HostAccess(logging::LoggingFile& log, logging::Logging& events)
    : names_(&log), authorisation_(log, events, names_) {}

void HostAccess::apply(const configuration::SecuritySettings& settings,
                       const std::function<void(const std::string&)>& onRemoved) {
    authorisation_.processSecuritySettings(settings, onRemoved);
}

bool HostAccess::connectionIsAuthorized(const std::string& address) {
    return authorisation_.connectionIsAuthorized(address);
}

bool HostAccess::hostInGroup(const std::string& host, const std::string& address) {
    return authorisation_.hostInGroup(host, address);
}

std::string HostAccess::hostName(const std::string& address) { return names_.lookup(address); }

// On a miss the address stands in as the name and a look-up is requested, so a later call can find
// it cached.
std::string HostAccess::cachedHostName(const std::string& address) {
    if (auto name = names_.cached(address)) return *name;
    lookups_.request(address);
    return address;
}

void HostAccess::takeNamed() {
    for (const auto& [address, name] : lookups_.takeAnswers()) names_.remember(address, name);
}

}  // namespace dorvane::velmora::collector
