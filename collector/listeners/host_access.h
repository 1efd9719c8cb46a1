#pragma once
// What a listener asks about the hosts that connect to it, in one place: may an address connect, is an
// agent's host in a computer group, what is the name of an address. A listener owns one HostAccess and
// rebuilds it from its security settings whenever they change (apply).
//
// The answers come from the host authentication library: the IP address filter, the security levels with
// the authorised hosts of the computer groups (HostAuthorisation) and the host-name cache with its forward-
// confirmed reverse look-ups (HostNameCache), which holds the address-information start-up for the
// listener's life.
// Threads: apply, connectionIsAuthorized, hostInGroup and the look-up calls run on the listener thread;
// hostName and cachedHostName may also be called by the health check's thread at the same time (the name
// cache and the look-up threads guard themselves).

#include <functional>
#include <string>

#include "collector/hostauth/host_authorisation.h"
#include "collector/hostauth/host_name_cache.h"
#include "collector/hostauth/name_lookups.h"
#include "configuration/collector_settings.h"

namespace dorvane::logging {
class Logging;
class LoggingFile;
}  // namespace dorvane::logging

namespace dorvane::velmora::collector {

class HostAccess {
  public:
    // Both must outlive the object; `events` reports refused connections (event 117).
    HostAccess(logging::LoggingFile& log, logging::Logging& events);

    // Rebuilds the rules from the security settings; `onRemoved` gets every host name or address that the
    // configuration no longer names.
    void apply(const configuration::SecuritySettings& settings,
               const std::function<void(const std::string&)>& onRemoved = {});
    // True when the dotted IPv4 `address` may connect.
    bool connectionIsAuthorized(const std::string& address);
    // True when an agent that calls itself `host` and connects from `address` belongs to a computer group.
    bool hostInGroup(const std::string& host, const std::string& address);
    // The host name of `address`; the address itself when it has none. May wait for the DNS.
    std::string hostName(const std::string& address);
    // The cached host name of `address`, never waiting: the address itself when it is not cached yet, in
    // which case a look-up is started on the look-up thread for the next time. Any thread.
    std::string cachedHostName(const std::string& address);

    // Look-ups off the listener thread: whether an address must be named before connectionIsAuthorized can
    // answer without waiting, the request, its withdrawal when nobody waits for the name any more, and the
    // answers that came since the last call, taken into the cache. Listener thread.
    bool needsName(const std::string& address) const { return authorisation_.needsName(address); }
    void requestName(const std::string& address) { lookups_.request(address); }
    void withdrawName(const std::string& address) { lookups_.withdraw(address); }
    void takeNamed();
    // True when the cache holds the name of `address` (or that it has none), never starting a look-up.
    bool nameKnown(const std::string& address) const { return names_.cached(address).has_value(); }
    size_t pendingLookups() const { return lookups_.pending(); }
    // Refuses `address` as one without a name, as connectionIsAuthorized does (event 117): for a connection
    // whose time ran out before its name was known.
    void refuseUnnamed(const std::string& address) { authorisation_.refuseUnresolved(address); }

  private:
    network::HostNameCache names_;
    HostAuthorisation authorisation_;
    network::NameLookups lookups_;
};

}  // namespace dorvane::velmora::collector
