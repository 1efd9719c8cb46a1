#pragma once
// The IP helper in the form callers expect of Windows' iphlpapi, read from the machine's own tables.
//
// Sources (iphlp_source.h; a test points them all at a fixture folder with IpHelperSetRoot): DNS servers and
// domain from resolv.conf, the host name from the kernel, interfaces from /sys/class/net, their addresses
// from the kernel (netlink) with its address flags and lifetimes, default gateways from the routing tables,
// the ARP table from /proc/net/arp, neighbours from the kernel (netlink).
//
// Size protocol of the listing calls: a null buffer or a size below the need gives ERROR_BUFFER_OVERFLOW
// (111) with the needed size in *size and leaves the buffer alone; every list entry and text lives in the
// caller's buffer behind the first record. ERROR_INVALID_PARAMETER (87) for a null size.
// - GetNetworkParams: host name (without domain), domain ("domain" or the first "search" entry of the last
//   such line), the IPv4 DNS servers (an IP_ADDRESS_STRING holds 16 characters; the first is also the
//   current one), routing enabled from ip_forward, proxy (ARP) enabled from proxy_arp of any interface, DNS
//   enabled when the resolver's "hosts" services (nsswitch.conf) ask the DNS; node type 0 and scope id "":
//   they describe NetBIOS over TCP/IP, which Linux does not have.
// - GetAdaptersAddresses: every interface in index order; unicast addresses of both families in the kernel's
//   order with their DAD state (tentative 1, failed 2, deprecated 3, else preferred 4), prefix length and
//   lifetimes; the DNS servers of resolv.conf on every adapter; prefixes (GAA_FLAG_INCLUDE_PREFIX) and
//   default gateways (GAA_FLAG_INCLUDE_GATEWAYS) on request. Name and description are the interface name;
//   DHCP is never reported (Linux has no portable answer); zone indices are the interface index.
//   ERROR_NO_DATA (232) when there is no interface.
// - GetAdaptersInfo and GetPerAdapterInfo: the same data in the old layouts; an interface without an IPv4
//   address or gateway lists "0.0.0.0" there, as Windows does. GetPerAdapterInfo: 87 for an unknown index.
// - SendARP: the complete ARP entry of the address; when there is none, one datagram to the address's
//   discard port provokes resolution and the table is read again for up to kArpWaitMillis (clock seam).
//   A source address other than 0 must be one of the machine's (else ERROR_NOT_FOUND, 1168): the datagram
//   leaves through its interface, from it, and only that interface's entry counts.
//   ERROR_BAD_NET_NAME (67) when no entry appears, ERROR_INVALID_USER_BUFFER (1784) for a length below 6.
// - ResolveIpNetEntry2: the kernel's neighbour of that address (and interface, when given) with a link-layer
//   address, after the same provoking datagram and wait when there is none yet; 67 when none appears. A
//   source address (not the unspecified one) selects the interface as with SendARP: 1168 when the machine
//   does not hold it, 87 when its family is not the row's or the row names another interface.
// - GetInterfaceInfo: the machine's interfaces (if_nameindex), index and name, in index order; 232 when
//   there is none.
// - IpReleaseAddress, IpRenewAddress: no DHCP client is driven from here on Linux; they answer
//   ERROR_NOT_SUPPORTED (50).
// Thread-safe.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "platform/win32/errors.h"

namespace win32 {

inline constexpr uint32_t ERROR_BUFFER_OVERFLOW = 111;
inline constexpr uint32_t ERROR_NO_DATA = 232;
inline constexpr uint32_t ERROR_BAD_NET_NAME = 67;
inline constexpr uint32_t ERROR_INVALID_USER_BUFFER = 1784;

// Interface types (IF_TYPE_*).
inline constexpr uint32_t IF_TYPE_OTHER = 1;
inline constexpr uint32_t IF_TYPE_ETHERNET_CSMACD = 6;
inline constexpr uint32_t IF_TYPE_PPP = 23;
inline constexpr uint32_t IF_TYPE_SOFTWARE_LOOPBACK = 24;
inline constexpr uint32_t IF_TYPE_IEEE80211 = 71;
inline constexpr uint32_t IF_TYPE_TUNNEL = 131;

// GetAdaptersAddresses flags.
inline constexpr uint32_t GAA_FLAG_SKIP_UNICAST = 0x0001;
inline constexpr uint32_t GAA_FLAG_SKIP_DNS_SERVER = 0x0008;
inline constexpr uint32_t GAA_FLAG_INCLUDE_PREFIX = 0x0010;
inline constexpr uint32_t GAA_FLAG_INCLUDE_WINS_INFO = 0x0040;
inline constexpr uint32_t GAA_FLAG_INCLUDE_GATEWAYS = 0x0080;

// DAD states of a unicast address.
inline constexpr int IpDadStateInvalid = 0;
inline constexpr int IpDadStateTentative = 1;
inline constexpr int IpDadStateDuplicate = 2;
inline constexpr int IpDadStateDeprecated = 3;
inline constexpr int IpDadStatePreferred = 4;

// How long SendARP and ResolveIpNetEntry2 wait for the kernel to resolve an address.
inline constexpr uint32_t kArpWaitMillis = 1000;

inline constexpr int MAX_HOSTNAME_LEN = 128;
inline constexpr int MAX_DOMAIN_NAME_LEN = 128;
inline constexpr int MAX_SCOPE_ID_LEN = 256;
inline constexpr int MAX_ADAPTER_NAME_LENGTH = 256;
inline constexpr int MAX_ADAPTER_DESCRIPTION_LENGTH = 128;
inline constexpr int MAX_ADAPTER_ADDRESS_LENGTH = 8;

struct IP_ADDRESS_STRING {
    char String[16];  // dotted IPv4 text with its terminator
};
using IP_MASK_STRING = IP_ADDRESS_STRING;

struct IP_ADDR_STRING {
    IP_ADDR_STRING* Next;
    IP_ADDRESS_STRING IpAddress;
    IP_MASK_STRING IpMask;
    uint32_t Context;
};

struct FIXED_INFO {
    char HostName[MAX_HOSTNAME_LEN + 4];
    char DomainName[MAX_DOMAIN_NAME_LEN + 4];
    IP_ADDR_STRING* CurrentDnsServer;
    IP_ADDR_STRING DnsServerList;
    uint32_t NodeType;
    char ScopeId[MAX_SCOPE_ID_LEN + 4];
    uint32_t EnableRouting;
    uint32_t EnableProxy;
    uint32_t EnableDns;
};

struct IP_ADAPTER_INFO {
    IP_ADAPTER_INFO* Next;
    uint32_t ComboIndex;
    char AdapterName[MAX_ADAPTER_NAME_LENGTH + 4];
    char Description[MAX_ADAPTER_DESCRIPTION_LENGTH + 4];
    uint32_t AddressLength;
    uint8_t Address[MAX_ADAPTER_ADDRESS_LENGTH];
    uint32_t Index;
    uint32_t Type;
    uint32_t DhcpEnabled;
    IP_ADDR_STRING* CurrentIpAddress;
    IP_ADDR_STRING IpAddressList;
    IP_ADDR_STRING GatewayList;
    IP_ADDR_STRING DhcpServer;
    int32_t HaveWins;
    IP_ADDR_STRING PrimaryWinsServer;
    IP_ADDR_STRING SecondaryWinsServer;
    int64_t LeaseObtained;
    int64_t LeaseExpires;
};

struct IP_PER_ADAPTER_INFO {
    uint32_t AutoconfigEnabled;
    uint32_t AutoconfigActive;
    IP_ADDR_STRING* CurrentDnsServer;
    IP_ADDR_STRING DnsServerList;
};

struct SOCKET_ADDRESS {
    sockaddr* lpSockaddr;
    int iSockaddrLength;
};

struct IP_ADAPTER_UNICAST_ADDRESS {
    uint32_t Length;
    uint32_t Flags;
    IP_ADAPTER_UNICAST_ADDRESS* Next;
    SOCKET_ADDRESS Address;
    int PrefixOrigin;
    int SuffixOrigin;
    int DadState;
    uint32_t ValidLifetime;
    uint32_t PreferredLifetime;
    uint32_t LeaseLifetime;
    uint8_t OnLinkPrefixLength;
};

// DNS server, WINS server and gateway entries share one shape.
struct IP_ADAPTER_ADDRESS_ENTRY {
    uint32_t Length;
    uint32_t Reserved;
    IP_ADAPTER_ADDRESS_ENTRY* Next;
    SOCKET_ADDRESS Address;
};
using IP_ADAPTER_DNS_SERVER_ADDRESS = IP_ADAPTER_ADDRESS_ENTRY;
using IP_ADAPTER_WINS_SERVER_ADDRESS = IP_ADAPTER_ADDRESS_ENTRY;
using IP_ADAPTER_GATEWAY_ADDRESS = IP_ADAPTER_ADDRESS_ENTRY;

struct IP_ADAPTER_PREFIX {
    uint32_t Length;
    uint32_t Flags;
    IP_ADAPTER_PREFIX* Next;
    SOCKET_ADDRESS Address;
    uint32_t PrefixLength;
};

inline constexpr uint32_t IP_ADAPTER_DHCP_ENABLED = 0x4;
inline constexpr int MAX_DHCPV6_DUID_LENGTH = 130;

struct IP_ADAPTER_ADDRESSES {
    uint32_t Length;  // sizeof(IP_ADAPTER_ADDRESSES): the full (later) layout
    uint32_t IfIndex;
    IP_ADAPTER_ADDRESSES* Next;
    char* AdapterName;
    IP_ADAPTER_UNICAST_ADDRESS* FirstUnicastAddress;
    void* FirstAnycastAddress;    // always null
    void* FirstMulticastAddress;  // always null
    IP_ADAPTER_DNS_SERVER_ADDRESS* FirstDnsServerAddress;
    char16_t* DnsSuffix;
    char16_t* Description;
    char16_t* FriendlyName;
    uint8_t PhysicalAddress[MAX_ADAPTER_ADDRESS_LENGTH];
    uint32_t PhysicalAddressLength;
    uint32_t Flags;
    uint32_t Mtu;
    uint32_t IfType;
    int OperStatus;
    uint32_t Ipv6IfIndex;
    uint32_t ZoneIndices[16];
    IP_ADAPTER_PREFIX* FirstPrefix;
    uint64_t TransmitLinkSpeed;
    uint64_t ReceiveLinkSpeed;
    IP_ADAPTER_WINS_SERVER_ADDRESS* FirstWinsServerAddress;
    IP_ADAPTER_GATEWAY_ADDRESS* FirstGatewayAddress;
    uint32_t Ipv4Metric;
    uint32_t Ipv6Metric;
    uint64_t Luid;
    SOCKET_ADDRESS Dhcpv4Server;
    uint32_t CompartmentId;
    uint8_t NetworkGuid[16];
    int ConnectionType;
    int TunnelType;
    SOCKET_ADDRESS Dhcpv6Server;
    uint8_t Dhcpv6ClientDuid[MAX_DHCPV6_DUID_LENGTH];
    uint32_t Dhcpv6ClientDuidLength;
    uint32_t Dhcpv6Iaid;
    void* FirstDnsSuffix;
};
static_assert(sizeof(IP_ADAPTER_ADDRESSES) >= 368, "callers tell the later layout by its size");

union SOCKADDR_INET {
    sockaddr_in Ipv4;
    sockaddr_in6 Ipv6;
    sa_family_t si_family;
};

struct MIB_IPNET_ROW2 {
    SOCKADDR_INET Address;
    uint32_t InterfaceIndex;
    uint64_t InterfaceLuid;
    uint8_t PhysicalAddress[32];
    uint32_t PhysicalAddressLength;
    int State;  // NL_NEIGHBOR_STATE: 5 reachable, 4 stale, ...
    uint8_t Flags;
    uint32_t ReachabilityTime;
};

struct IP_ADAPTER_INDEX_MAP {
    uint32_t Index;
    char16_t Name[MAX_ADAPTER_NAME_LENGTH];
};
struct IP_INTERFACE_INFO {
    int32_t NumAdapters;
    IP_ADAPTER_INDEX_MAP Adapter[1];
};

uint32_t GetNetworkParams(FIXED_INFO* info, uint32_t* size);
// `family` AF_UNSPEC, AF_INET or AF_INET6 (the system's values); `reserved` must be null.
uint32_t GetAdaptersAddresses(uint32_t family, uint32_t flags, void* reserved,
                              IP_ADAPTER_ADDRESSES* addresses, uint32_t* size);
uint32_t GetAdaptersInfo(IP_ADAPTER_INFO* info, uint32_t* size);
uint32_t GetPerAdapterInfo(uint32_t index, IP_PER_ADAPTER_INFO* info, uint32_t* size);
// Addresses in network order; `physicalAddress` gets *length (6) bytes.
uint32_t SendARP(uint32_t destination, uint32_t source, void* physicalAddress, uint32_t* length);
uint32_t ResolveIpNetEntry2(MIB_IPNET_ROW2* row, const SOCKADDR_INET* source);
uint32_t GetInterfaceInfo(IP_INTERFACE_INFO* info, uint32_t* size);
uint32_t IpReleaseAddress(IP_ADAPTER_INDEX_MAP* adapter);
uint32_t IpRenewAddress(IP_ADAPTER_INDEX_MAP* adapter);

// Tests: reads every file of the layer below `path` (see iphlp_source.h), and the addresses from its file
// "addresses" instead of the kernel; an empty path goes back to the machine.
void IpHelperSetRoot(const std::string& path);
// Tests: reads the DNS servers from `path` instead of resolv.conf below the root; an empty path goes back.
void IpHelperSetResolvConfPath(const std::string& path);

}  // namespace win32
