#pragma once
// Reverse name look-up of IPv4 addresses, and the forward check that confirms a name.
//
// resolveAddress asks the DNS for the PTR record of "<d.c.b.a>.IN-ADDR.ARPA" (win32::DnsQuery_A, bypassing
// any cache) and takes the first PTR name of the answer; without one it falls back to the system look-up
// (getnameinfo: the hosts file, then whatever the system's name service asks). It answers the address
// itself when neither gives a name, and at once, asking nobody, for a text without exactly four dotted
// parts. The answer is not confirmed: forwardConfirms says whether a name's forward look-up (DNS A records,
// then the system look-up) contains the address, so a PTR record alone cannot claim a name.
//
// The system look-up is a seam (SystemNameService) so tests do not depend on the machine's hosts file.
// Every DnsResolver object, like every HostNameCache, holds the address-information component's process-
// wide start-up (a counted reference: the first holder starts it, the last one stops it).
//
// Look-ups block the calling thread for as long as the DNS takes; all functions are thread-safe.

#include <cstdint>
#include <string>
#include <vector>

namespace dorvane::network {

class SystemNameService {
  public:
    virtual ~SystemNameService() = default;
    // The host text getnameinfo gives for the IPv4 address (flags 0: the address itself when no name is
    // known); empty on failure. Leaves getnameinfo's result as the thread's Winsock error.
    virtual std::string nameOfAddress(const std::string& address);
    // The IPv4 addresses of the name (getaddrinfo), first part in the most significant byte.
    virtual std::vector<uint32_t> addressesOfName(const std::string& name);
};

// The system look-ups in use: the machine's own, unless a test installed others with setSystemNameService
// (null: the machine's again). Objects that take the default capture it when they are built.
SystemNameService& systemNameService();
void setSystemNameService(SystemNameService* service);

class DnsResolver {
  public:
    DnsResolver();
    ~DnsResolver();
    DnsResolver(const DnsResolver&) = delete;
    DnsResolver& operator=(const DnsResolver&) = delete;

    // The PTR name, else the system name, else the address (see above). Names keep the case they came in.
    static std::string resolveAddress(const std::string& address,
                                      SystemNameService& system = systemNameService());
    // True when the DNS A records of `name`, or else the system look-up of it, contain `address` (a
    // dotted IPv4 text; false for any other text).
    static bool forwardConfirms(const std::string& name, const std::string& address,
                                SystemNameService& system = systemNameService());
};

// The counted start-up of the address-information component (StaticInit with 0 on the first acquire,
// StaticDestroy on the last release).
void acquireNetworkInfo();
void releaseNetworkInfo();
int networkInfoUsers();

}  // namespace dorvane::network
