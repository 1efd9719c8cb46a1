#pragma once
// The IP helper in the form callers expect of Windows' iphlpapi, as far as the component library reads it.
//
// GetNetworkParams fills a FIXED_INFO with the machine's host name, its DNS domain and its IPv4 DNS servers,
// read from /etc/resolv.conf (a test points it at a fixture with IpHelperSetResolvConfPath). It follows the
// Windows size protocol: a null buffer or a size below the need gives ERROR_BUFFER_OVERFLOW (111) with the
// needed size in *size; the list entries after the first live in the caller's buffer behind the FIXED_INFO.
// The first server is also the current one. Servers that are not IPv4 (an IP_ADDRESS_STRING holds 16
// characters) are left out; a missing or unreadable file gives an empty list, not an error.
// ERROR_INVALID_PARAMETER (87) for a null size. Thread-safe.
//
// IP_ADAPTER_INFO is the record layout the raw-frame sender reads from GetAdaptersInfo; no adapter listing
// is offered here (GetAdaptersInfo and SendARP are not part of this layer).

#include <cstdint>
#include <string>

namespace win32 {

inline constexpr uint32_t ERROR_BUFFER_OVERFLOW = 111;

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

uint32_t GetNetworkParams(FIXED_INFO* info, uint32_t* size);

// Tests: reads the DNS servers from `path` instead of /etc/resolv.conf; an empty path goes back to it.
void IpHelperSetResolvConfPath(const std::string& path);

}  // namespace win32
