#pragma once
// Internal to the IP helper: what it reads of the machine, as plain records, before any Windows layout.
//
// Every file is read below the root set by IpHelperSetRoot ("" = the machine itself):
//   etc/resolv.conf                nameserver / domain / search lines
//   proc/sys/kernel/hostname       the host name (gethostname when missing)
//   etc/nsswitch.conf              the "hosts" services (DNS enabled)
//   proc/sys/net/ipv4/ip_forward   routing enabled
//   proc/sys/net/ipv4/conf/*/proxy_arp   proxy ARP enabled
//   proc/net/route, ipv6_route     default gateways per interface
//   proc/net/arp                   the ARP table
//   sys/class/net/<name>/          ifindex, type (ARPHRD_*), address, wireless/ or phy80211
// The addresses come from the kernel (netlink RTM_GETADDR) on the machine itself; below a root they come from
// the file "addresses", one address a line: interface index, address/prefix length, the kernel's address
// flags (IFA_F_*, hex), valid and preferred lifetimes in seconds (4294967295 = forever). The interface map
// comes from if_nameindex on the machine and from sys/class/net below a root.
// Unreadable or malformed input gives fewer records, never an error.

#include <linux/netlink.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace win32::detail {

struct AddressRecord {
    int family = 0;  // AF_INET or AF_INET6
    std::array<uint8_t, 16> bytes{};
    uint8_t prefixLength = 0;
    uint32_t flags = 0;  // IFA_F_*
    uint32_t validLifetime = 0xFFFFFFFF;
    uint32_t preferredLifetime = 0xFFFFFFFF;
};

struct InterfaceRecord {
    std::string name;
    uint32_t index = 0;
    uint32_t type = 0;  // Windows interface type (IF_TYPE_*), or the ARPHRD number when it has none
    std::vector<uint8_t> physicalAddress;
    std::vector<AddressRecord> addresses;  // the kernel's order
    std::vector<AddressRecord> gateways;   // default routes through this interface, IPv4 first
};

struct ResolverRecord {
    std::vector<AddressRecord> servers;  // both families, in file order
    std::string domain;
};

// True while the layer reads the machine itself (no fixture root is set).
bool readsMachine();
std::string ipHelperPath(const std::string& relative);
ResolverRecord readResolver();
std::string readHostName();
bool readRoutingEnabled();
// Any interface answers ARP for others (proxy_arp of "all" or of an interface; "default" only seeds new
// ones).
bool readProxyArpEnabled();
// The resolver asks the DNS for host names: the "hosts" line of nsswitch.conf names the "dns" service (or
// "resolve", which asks it too); without the file or the line, the C library's default, which does.
bool readDnsEnabled();
// The interface that holds the local address `bytes` of `family` (AF_INET: 4 bytes, AF_INET6: 16; a non-zero
// `scope` must be that interface's index); null when no interface holds it.
const InterfaceRecord* interfaceHolding(const std::vector<InterfaceRecord>& interfaces, int family,
                                        const uint8_t* bytes, uint32_t scope = 0);
// Sorted by interface index; interfaces without a readable index are left out.
std::vector<InterfaceRecord> readInterfaces();
// The link-layer address of the complete ARP entry for `address` (network order), on the interface named
// `device` when that is not empty; empty when none.
std::vector<uint8_t> readArpEntry(uint32_t address, const std::string& device = "");

// Sends one netlink dump request (RTM_GETADDR, RTM_GETNEIGH, ...) of `family` and hands every answer
// message to `visit`. False when the kernel could not be asked.
bool netlinkDump(uint16_t type, uint8_t family, const std::function<void(const nlmsghdr*)>& visit);

// Windows type of a link of ARPHRD type `arphrd`.
uint32_t windowsInterfaceType(uint32_t arphrd, bool wireless);

}  // namespace win32::detail
