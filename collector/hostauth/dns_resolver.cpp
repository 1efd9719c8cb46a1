/*
 * Turns IPv4 addresses into host names and checks a name against an address. resolveAddress tries
 * the DNS PTR record, then the system look-up. forwardConfirms tries the DNS A records, then the
 * system's addresses for the name. The system look-ups go through a SystemNameService that a test
 * may swap in through an atomic pointer. DnsResolver objects and the free acquire and release
 * functions share one counted start-up of the address-information component.
 */
#include "collector/hostauth/dns_resolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "common/counted_startup.h"
#include "common/network_helpers.h"
#include "components/api/exports.h"
#include "platform/win32/dns.h"
#include "platform/win32/errors.h"
#include "platform/win32/winsock.h"

namespace dorvane::network {
namespace {

// The port the socket address of the system look-up carries; getnameinfo is asked for the host only.
constexpr uint16_t kLookupPort = 27015;

// Built on the first call as a function-local static; the first acquire runs StaticInit and the
// last release runs StaticDestroy.
CountedStartup& networkInfoStartup() {
    static CountedStartup startup([] { _Quillnet_IPInfo_StaticInit(nullptr); },
                                  [] { _Quillnet_IPInfo_StaticDestroy(); });
    return startup;
}

// A strictly dotted IPv4 text as a number; false for anything else.
bool strictIpv4(const std::string& text, uint32_t& number) {
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
    // Host byte order puts the first part in the most significant byte, the same order used to
    // compare A records and the results of addressesOfName.
    number = ntohl(address.s_addr);
    return true;
}

std::string firstPtrName(const std::string& address) {
    const std::string reversed = ipToPtrName(address);
    win32::DNS_RECORD* records = nullptr;
    // The reversed address from ipToPtrName ("d.c.b.a" for "a.b.c.d") plus the IN-ADDR.ARPA suffix
    // names the PTR record; the query bypasses the DNS cache and NetBT.
    const int32_t status = win32::DnsQuery_A((reversed + ".IN-ADDR.ARPA").c_str(), win32::DNS_TYPE_PTR,
                                             win32::DNS_QUERY_BYPASS_CACHE | win32::DNS_QUERY_NO_NETBT,
                                             nullptr, &records, nullptr);
    std::string name;
    if (status == 0) {
        // A classless delegation answers a CNAME first: only a PTR record names the host.
        for (const win32::DNS_RECORD* r = records; r != nullptr; r = r->pNext) {
            if (r->wType == win32::DNS_TYPE_PTR && r->Data.PTR.pNameHost != nullptr) {
                name = r->Data.PTR.pNameHost;
                break;
            }
        }
    }
    win32::DnsFree(records, win32::DnsFreeRecordList);
    return name;
}

}  // namespace

std::string SystemNameService::nameOfAddress(const std::string& address) {
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_port = htons(kLookupPort);
    socketAddress.sin_addr.s_addr = inet_addr(address.c_str());
    // 1025 bytes hold the longest host text getnameinfo gives; with flags 0 it answers the address
    // text itself when it knows no name.
    char host[1025] = {};
    char service[32] = {};
    const int result =
        win32::getnameinfo(reinterpret_cast<const sockaddr*>(&socketAddress), sizeof socketAddress, host,
                           sizeof host, service, sizeof service, 0);
    // The result is left as the thread's Winsock error, so a caller can read why an empty answer
    // came back.
    win32::WSASetLastError(uint32_t(result));
    return result == 0 ? std::string(host) : std::string();
}

std::vector<uint32_t> SystemNameService::addressesOfName(const std::string& name) {
    std::vector<uint32_t> result;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (win32::getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0) return result;
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
        // Only IPv4 entries are kept, each converted to host byte order.
        if (a->ai_family != AF_INET) continue;
        result.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr));
    }
    win32::freeaddrinfo(list);
    return result;
}

namespace {
// Atomic, so a test may install or clear a service while other threads call systemNameService.
std::atomic<SystemNameService*> installedService{nullptr};
}

SystemNameService& systemNameService() {
    static SystemNameService machine;
    SystemNameService* installed = installedService.load();
    return installed != nullptr ? *installed : machine;
}

void setSystemNameService(SystemNameService* service) { installedService.store(service); }

DnsResolver::DnsResolver() { acquireNetworkInfo(); }

DnsResolver::~DnsResolver() { releaseNetworkInfo(); }

std::string DnsResolver::resolveAddress(const std::string& address, SystemNameService& system) {
    // An empty PTR name means the text is not four dotted parts; the address comes back without
    // any query.
    if (ipToPtrName(address).empty()) return address;
    const std::string name = firstPtrName(address);
    if (!name.empty()) return name;
    const std::string host = system.nameOfAddress(address);
    if (!host.empty() && host != "255.255.255.255") return host;
    return address;
}

bool DnsResolver::forwardConfirms(const std::string& name, const std::string& address,
                                  SystemNameService& system) {
    uint32_t wanted = 0;
    // No query is made for an empty name or for a text that is not strictly dotted IPv4.
    if (name.empty() || !strictIpv4(address, wanted)) return false;
    win32::DNS_RECORD* records = nullptr;
    const int32_t status = win32::DnsQuery_A(name.c_str(), win32::DNS_TYPE_A,
                                             win32::DNS_QUERY_BYPASS_CACHE | win32::DNS_QUERY_NO_NETBT,
                                             nullptr, &records, nullptr);
    bool confirmed = false;
    if (status == 0) {
        // Stops at the first A record equal to the wanted address; records of other types, such as
        // a CNAME, are passed over.
        for (const win32::DNS_RECORD* r = records; r != nullptr && !confirmed; r = r->pNext)
            confirmed = r->wType == win32::DNS_TYPE_A && ntohl(r->Data.A.IpAddress) == wanted;
    }
    win32::DnsFree(records, win32::DnsFreeRecordList);
    if (confirmed) return true;
    // The system look-up runs only when the DNS query failed or returned no matching A record.
    const std::vector<uint32_t> addresses = system.addressesOfName(name);
    return std::find(addresses.begin(), addresses.end(), wanted) != addresses.end();
}

void acquireNetworkInfo() { networkInfoStartup().acquire(); }

void releaseNetworkInfo() { networkInfoStartup().release(); }

int networkInfoUsers() { return networkInfoStartup().users(); }

}  // namespace dorvane::network
