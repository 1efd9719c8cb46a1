#pragma once
// Which agent hosts a listener lets in.
//
// connectionIsAuthorized answers before a connection is accepted: "127.0.0.1" always may connect; any other
// address must pass the IP address filter; at security level 2 it must also belong to a configured host,
// found by the address itself, by its host name (HostNameCache: a forward-confirmed reverse name), by the
// first label of that name, or by a configured key whose first label equals it. A name match re-keys the
// matched entry by the address, so the entry then stands for that machine until the settings are applied
// again. A refusal at level 2 reports event 117 (same texts at most once an hour). hostInGroup answers the
// medium level's question at authentication: is the host, by name, first label or address, configured.
//
// processSecuritySettings rebuilds the filter from the configured networks and merges the configured hosts
// into the authorised-host map; hosts the configuration no longer names are dropped, and `onRemoved` is
// called with each dropped name (the TLS listener forgets that host's shared secret). Configured networks
// are checked first (configuration::isValidIpNetwork): an address may leave out its low parts, which are
// then 0 ("10.1" is 10.1.0.0), but one with no digit, another character than digits and dots, a part above
// 255 or more than four parts is skipped (the reading of the settings says so in the debug log, once for all
// listeners), and a skipped allowed network still ends allow-all, so a typo never opens the listener to
// every address. A prefix length of 0 or above 32 is no typo: the filter takes it as 24, for allowed and
// blocked networks alike.
//
// Not thread-safe: one object per listener, used on the listener thread (the name cache is thread-safe).

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "collector/hostauth/host_name_cache.h"
#include "collector/hostauth/ip_address_filter.h"
#include "configuration/collector_settings.h"

namespace dorvane::logging {
class Logging;
class LoggingFile;
}  // namespace dorvane::logging

namespace dorvane::velmora::collector {

class HostAuthorisation {
  public:
    static constexpr int kEventSuppressSeconds = 3600;

    // All three must outlive the object. Until processSecuritySettings runs: allow-all, level 1, no hosts.
    HostAuthorisation(logging::LoggingFile& debugLog, logging::Logging& events,
                      network::HostNameCache& names);

    void processSecuritySettings(const configuration::SecuritySettings& settings,
                                 const std::function<void(const std::string& removedName)>& onRemoved = {});

    bool connectionIsAuthorized(const std::string& address);
    // True when connectionIsAuthorized would have to look the address's name up (level 2, the address
    // passes the filter, is not a configured host and has no fresh name in the cache): the caller then has
    // the name looked up elsewhere and asks again once the cache holds it.
    bool needsName(const std::string& address) const;
    bool ipIsAuthorized(const std::string& address) const;
    // The refusal of an address that has no name, as connectionIsAuthorized gives it (debug log, event 117).
    void refuseUnresolved(const std::string& address);
    bool hostInGroup(const std::string& host, const std::string& address) const;

    int32_t securityLevel() const { return securityLevel_; }
    const ipaddressfilter::IpAddressFilter& filter() const { return filter_; }
    // Lower-cased address or name → lower-cased name (empty for a host configured by name only).
    const std::map<std::string, std::string>& authorisedHosts() const { return authorisedHosts_; }

  private:
    void rekey(const std::string& address, const std::string& name, const std::string& oldKey);
    void reportRefusal(const std::string& address, const std::string& label, const std::string& fqdn);

    logging::LoggingFile& debugLog_;
    logging::Logging& events_;
    network::HostNameCache& names_;
    ipaddressfilter::IpAddressFilter filter_;
    std::map<std::string, std::string> authorisedHosts_;
    int32_t securityLevel_ = 1;
};

}  // namespace dorvane::velmora::collector
