/*
 * Implements the IPv4-era IP helper listing calls on top of the records of iphlp_source.h. Each
 * call reads all its data first and then hands a fill lambda to detail::layOut. layOut runs the
 * lambda twice, once to measure and once to write, so both passes must take the same pieces from
 * the arena in the same order. Local helpers format dotted IPv4 text and masks and chain
 * IP_ADDR_STRING lists, placing the first entry inside its record and the rest in the arena.
 */
#include "platform/win32/iphlp.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>

#include "platform/win32/iphlp_layout.h"
#include "platform/win32/iphlp_source.h"

namespace win32 {
namespace {

// Callers pass only AF_INET records, so the first four bytes are the address; the zeroed buffer
// keeps the text terminated.
std::string ipv4Text(const detail::AddressRecord& address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, address.bytes.data(), text, sizeof text);
    return text;
}

std::string maskText(uint8_t prefixLength) {
    const uint32_t mask = prefixLength == 0 ? 0 : ~uint32_t{0} << (32 - prefixLength);
    // inet_ntop reads network byte order, hence htonl.
    in_addr value{htonl(mask)};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &value, text, sizeof text);
    return text;
}

void copyText(char* out, size_t capacity, const std::string& text) {
    // snprintf cuts the text to capacity - 1 characters and always terminates it; "%s" stops the
    // text from being read as a format.
    std::snprintf(out, capacity, "%s", text.c_str());
}

void setEntry(IP_ADDR_STRING& entry, const std::string& address, const std::string& mask) {
    copyText(entry.IpAddress.String, sizeof entry.IpAddress.String, address);
    copyText(entry.IpMask.String, sizeof entry.IpMask.String, mask);
}

// Fills `first` with the first pair and chains the others behind it from the arena; none gives the
// "0.0.0.0" entry Windows shows for an empty list, unless `emptyStaysEmpty`.
void fillList(detail::Arena& arena, IP_ADDR_STRING& first,
              const std::vector<std::pair<std::string, std::string>>& entries, bool emptyStaysEmpty) {
    if (entries.empty()) {
        if (!emptyStaysEmpty) setEntry(first, "0.0.0.0", "0.0.0.0");
        return;
    }
    IP_ADDR_STRING* previous = &first;
    // The first pair goes into the slot inside the record; its Next stays null from the arena's
    // zeroing when it is alone.
    setEntry(first, entries[0].first, entries[0].second);
    for (size_t i = 1; i < entries.size(); ++i) {
        // Each later entry is a separate take, so its count must match between the measuring and
        // writing passes.
        auto* entry = arena.take<IP_ADDR_STRING>();
        setEntry(*entry, entries[i].first, entries[i].second);
        previous->Next = entry;
        previous = entry;
    }
}

std::vector<std::pair<std::string, std::string>> ipv4DnsServers(const detail::ResolverRecord& resolver) {
    std::vector<std::pair<std::string, std::string>> servers;
    for (const detail::AddressRecord& s : resolver.servers)
        if (s.family == AF_INET) servers.emplace_back(ipv4Text(s), "255.255.255.255");
    return servers;
}

// Index and name of every interface, in index order: the kernel's map (if_nameindex) on the machine, the
// fixture's interfaces below a root.
std::vector<std::pair<uint32_t, std::string>> interfaceNames() {
    std::vector<std::pair<uint32_t, std::string>> names;
    if (detail::readsMachine()) {
        if (struct if_nameindex* list = ::if_nameindex()) {
            // The kernel's list ends at an entry with index 0 or a null name.
            for (const struct if_nameindex* i = list; i->if_index != 0 && i->if_name != nullptr; ++i)
                names.emplace_back(i->if_index, i->if_name);
            ::if_freenameindex(list);
        }
        // The pairs are sorted by index, then by name, because if_nameindex's order is not relied
        // on.
        std::sort(names.begin(), names.end());
    } else {
        for (const detail::InterfaceRecord& i : detail::readInterfaces()) names.emplace_back(i.index, i.name);
    }
    return names;
}

}  // namespace

uint32_t GetNetworkParams(FIXED_INFO* info, uint32_t* size) {
    // All reads happen before layOut; reading inside the lambda would read twice and could let the
    // write pass need more than was measured.
    const detail::ResolverRecord resolver = detail::readResolver();
    const std::string host = detail::readHostName();
    const bool routing = detail::readRoutingEnabled();
    const bool proxyArp = detail::readProxyArpEnabled();
    const bool dns = detail::readDnsEnabled();
    const auto servers = ipv4DnsServers(resolver);
    return detail::layOut(info, size, [&](detail::Arena& arena) {
        auto* fixed = arena.take<FIXED_INFO>();
        copyText(fixed->HostName, sizeof fixed->HostName, host);
        copyText(fixed->DomainName, sizeof fixed->DomainName, resolver.domain);
        // Passing true leaves an empty server list zeroed and CurrentDnsServer null, instead of
        // showing 0.0.0.0.
        fillList(arena, fixed->DnsServerList, servers, true);
        if (!servers.empty()) fixed->CurrentDnsServer = &fixed->DnsServerList;
        fixed->EnableRouting = routing ? 1 : 0;
        fixed->EnableProxy = proxyArp ? 1 : 0;
        fixed->EnableDns = dns ? 1 : 0;
        // NodeType and ScopeId describe NetBIOS over TCP/IP, which Linux does not have: 0 and "".
    });
}

uint32_t GetAdaptersInfo(IP_ADAPTER_INFO* info, uint32_t* size) {
    if (size == nullptr) return ERROR_INVALID_PARAMETER;
    const std::vector<detail::InterfaceRecord> interfaces = detail::readInterfaces();
    // With no interfaces, the call answers 232 before any sizing, so *size is left untouched.
    if (interfaces.empty()) return ERROR_NO_DATA;
    return detail::layOut(info, size, [&](detail::Arena& arena) {
        // The records come first, one after the other, then their lists.
        auto* adapters = arena.take<IP_ADAPTER_INFO>(interfaces.size());
        for (size_t n = 0; n < interfaces.size(); ++n) {
            const detail::InterfaceRecord& i = interfaces[n];
            IP_ADAPTER_INFO& a = adapters[n];
            // The last record's Next stays null from zeroing.
            if (n + 1 < interfaces.size()) a.Next = &adapters[n + 1];
            a.ComboIndex = i.index;
            a.Index = i.index;
            copyText(a.AdapterName, sizeof a.AdapterName, i.name);
            copyText(a.Description, sizeof a.Description, i.name);
            a.AddressLength = static_cast<uint32_t>(i.physicalAddress.size());
            std::copy(i.physicalAddress.begin(), i.physicalAddress.end(), a.Address);
            a.Type = i.type;
            std::vector<std::pair<std::string, std::string>> addresses, gateways;
            for (const detail::AddressRecord& address : i.addresses)
                if (address.family == AF_INET)
                    addresses.emplace_back(ipv4Text(address), maskText(address.prefixLength));
            for (const detail::AddressRecord& gateway : i.gateways)
                if (gateway.family == AF_INET) gateways.emplace_back(ipv4Text(gateway), "255.255.255.255");
            fillList(arena, a.IpAddressList, addresses, false);
            fillList(arena, a.GatewayList, gateways, false);
        }
    });
}

uint32_t GetPerAdapterInfo(uint32_t index, IP_PER_ADAPTER_INFO* info, uint32_t* size) {
    if (size == nullptr) return ERROR_INVALID_PARAMETER;
    bool known = false;
    // The index is only checked for existence; the DNS list that follows is the same for every
    // known interface.
    for (const detail::InterfaceRecord& i : detail::readInterfaces()) known = known || i.index == index;
    if (!known) return ERROR_INVALID_PARAMETER;
    const auto servers = ipv4DnsServers(detail::readResolver());
    return detail::layOut(info, size, [&](detail::Arena& arena) {
        auto* perAdapter = arena.take<IP_PER_ADAPTER_INFO>();
        fillList(arena, perAdapter->DnsServerList, servers, true);
        if (!servers.empty()) perAdapter->CurrentDnsServer = &perAdapter->DnsServerList;
    });
}

uint32_t GetInterfaceInfo(IP_INTERFACE_INFO* info, uint32_t* size) {
    if (size == nullptr) return ERROR_INVALID_PARAMETER;
    const std::vector<std::pair<uint32_t, std::string>> names = interfaceNames();
    if (names.empty()) return ERROR_NO_DATA;
    return detail::layOut(info, size, [&](detail::Arena& arena) {
        // The table's first entry is part of its record; the others follow it.
        static_assert(sizeof(IP_INTERFACE_INFO) ==
                      offsetof(IP_INTERFACE_INFO, Adapter) + sizeof(IP_ADAPTER_INDEX_MAP));
        auto* table = arena.take<IP_INTERFACE_INFO>();
        IP_ADAPTER_INDEX_MAP* more =
            names.size() > 1 ? arena.take<IP_ADAPTER_INDEX_MAP>(names.size() - 1) : nullptr;
        table->NumAdapters = static_cast<int32_t>(names.size());
        for (size_t i = 0; i < names.size(); ++i) {
            IP_ADAPTER_INDEX_MAP& entry = i == 0 ? table->Adapter[0] : more[i - 1];
            entry.Index = names[i].first;
            const std::string& name = names[i].second;
            // Each character is widened; at most 255 are copied, so the zeroed last slot stays as
            // the terminator.
            for (size_t c = 0; c < name.size() && c + 1 < MAX_ADAPTER_NAME_LENGTH; ++c)
                entry.Name[c] = static_cast<unsigned char>(name[c]);
        }
    });
}
// Both calls answer ERROR_NOT_SUPPORTED without looking at the adapter.
uint32_t IpReleaseAddress(IP_ADAPTER_INDEX_MAP* /*adapter*/) { return ERROR_NOT_SUPPORTED; }
uint32_t IpRenewAddress(IP_ADAPTER_INDEX_MAP* /*adapter*/) { return ERROR_NOT_SUPPORTED; }

}  // namespace win32
