#pragma once
// What a listener asks about the hosts that connect to it, in one place: may an address connect, is an
// agent's host in a computer group, what is the name of an address. A listener owns one HostAccess and
// rebuilds it from its security settings whenever they change (apply).
//
// This edition admits every address, authorises every connection and names every address by itself: the
// address filter, the security levels and the reverse name look-up take its place behind the same calls.
// Threads: apply, connectionIsAuthorized and hostInGroup run on the listener thread; hostName may also be
// called by the health check's thread at the same time, so what it shares must guard itself.

#include <string>

#include "configuration/collector_settings.h"

namespace dorvane::velmora::collector {

class HostAccess {
  public:
    // Rebuilds the rules from the security settings.
    void apply(const configuration::SecuritySettings& settings);
    // True when the dotted IPv4 `address` may connect.
    bool connectionIsAuthorized(const std::string& address);
    // True when an agent that calls itself `host` and connects from `address` belongs to a computer group.
    bool hostInGroup(const std::string& host, const std::string& address);
    // The host name of `address`; the address itself when it has none.
    std::string hostName(const std::string& address);
};

}  // namespace dorvane::velmora::collector
