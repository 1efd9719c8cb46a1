// GetAdaptersAddresses: the interface records of iphlp_source.h in the later Windows layout.

#include <linux/if_addr.h>

#include <algorithm>

#include "platform/win32/iphlp.h"
#include "platform/win32/iphlp_layout.h"
#include "platform/win32/iphlp_source.h"

namespace win32 {
namespace {

// Builds the sockaddr in the arena and points the SOCKET_ADDRESS at it; any family other than
// AF_INET is laid out as IPv6. Only link-local IPv6 addresses get `scope` as their scope id, and
// ports stay zero.
SOCKET_ADDRESS socketAddress(detail::Arena& arena, const detail::AddressRecord& address, uint32_t scope) {
    SOCKET_ADDRESS out{};
    if (address.family == AF_INET) {
        auto* in = arena.take<sockaddr_in>();
        in->sin_family = AF_INET;
        std::memcpy(&in->sin_addr, address.bytes.data(), 4);
        out.lpSockaddr = reinterpret_cast<sockaddr*>(in);
        out.iSockaddrLength = sizeof *in;
    } else {
        auto* in6 = arena.take<sockaddr_in6>();
        in6->sin6_family = AF_INET6;
        std::memcpy(&in6->sin6_addr, address.bytes.data(), 16);
        if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) in6->sin6_scope_id = scope;
        out.lpSockaddr = reinterpret_cast<sockaddr*>(in6);
        out.iSockaddrLength = sizeof *in6;
    }
    return out;
}

// A failed DAD check wins over the other flags; for example, tentative together with deprecated
// gives Tentative (1).
int dadState(uint32_t flags) {
    if (flags & IFA_F_DADFAILED) return IpDadStateDuplicate;
    if (flags & IFA_F_TENTATIVE) return IpDadStateTentative;
    if (flags & IFA_F_DEPRECATED) return IpDadStateDeprecated;
    return IpDadStatePreferred;
}

// The network prefix of an address: its first prefixLength bits.
detail::AddressRecord prefixOf(const detail::AddressRecord& address) {
    detail::AddressRecord prefix = address;
    const size_t bytes = address.family == AF_INET ? 4 : 16;
    for (size_t bit = address.prefixLength; bit < bytes * 8; ++bit)
        prefix.bytes[bit / 8] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
    return prefix;
}

// Appends entries of a chain: `link` points at the slot the next entry goes to.
template <typename Entry>
Entry* append(detail::Arena& arena, Entry**& link) {
    Entry* entry = arena.template take<Entry>();
    // Sets Length for each entry, then moves `link` to this entry's Next so the chain keeps the
    // input order.
    entry->Length = sizeof(Entry);
    *link = entry;
    link = &entry->Next;
    return entry;
}

}  // namespace

uint32_t GetAdaptersAddresses(uint32_t family, uint32_t flags, void* reserved,
                              IP_ADAPTER_ADDRESSES* addresses, uint32_t* size) {
    // A null size, a non-null reserved or another family is rejected before anything is read.
    if (size == nullptr || reserved != nullptr ||
        (family != AF_UNSPEC && family != AF_INET && family != AF_INET6)) {
        return ERROR_INVALID_PARAMETER;
    }
    const std::vector<detail::InterfaceRecord> interfaces = detail::readInterfaces();
    if (interfaces.empty()) return ERROR_NO_DATA;
    const detail::ResolverRecord resolver = detail::readResolver();
    // AF_UNSPEC keeps both families; otherwise only records of the requested family pass.
    const auto wanted = [family](const detail::AddressRecord& a) {
        return family == AF_UNSPEC || static_cast<uint32_t>(a.family) == family;
    };
    return detail::layOut(addresses, size, [&](detail::Arena& arena) {
        // The records are taken first and contiguously, because layOut requires the first take to
        // be the record at the start of the buffer.
        auto* records = arena.take<IP_ADAPTER_ADDRESSES>(interfaces.size());
        for (size_t n = 0; n < interfaces.size(); ++n) {
            const detail::InterfaceRecord& i = interfaces[n];
            IP_ADAPTER_ADDRESSES& a = records[n];
            a.Length = sizeof a;
            a.IfIndex = i.index;
            a.Ipv6IfIndex = i.index;
            if (n + 1 < interfaces.size()) a.Next = &records[n + 1];
            a.AdapterName = arena.text(i.name);
            a.Description = arena.wide(i.name);
            a.FriendlyName = arena.wide(i.name);
            a.DnsSuffix = arena.wide(resolver.domain);
            a.PhysicalAddressLength = static_cast<uint32_t>(i.physicalAddress.size());
            std::copy(i.physicalAddress.begin(), i.physicalAddress.end(), a.PhysicalAddress);
            a.IfType = i.type;
            // Every zone slot gets the interface index, except slot 0, which is then set back to
            // 0.
            for (uint32_t& zone : a.ZoneIndices) zone = i.index;
            a.ZoneIndices[0] = 0;
            // The LUID is simply the interface index.
            a.Luid = i.index;

            if ((flags & GAA_FLAG_SKIP_UNICAST) == 0) {
                IP_ADAPTER_UNICAST_ADDRESS** link = &a.FirstUnicastAddress;
                for (const detail::AddressRecord& address : i.addresses) {
                    if (!wanted(address)) continue;
                    IP_ADAPTER_UNICAST_ADDRESS* u = append(arena, link);
                    u->Address = socketAddress(arena, address, i.index);
                    u->DadState = dadState(address.flags);
                    u->ValidLifetime = address.validLifetime;
                    u->PreferredLifetime = address.preferredLifetime;
                    // The lease lifetime repeats the valid lifetime.
                    u->LeaseLifetime = address.validLifetime;
                    u->OnLinkPrefixLength = address.prefixLength;
                }
            }
            if ((flags & GAA_FLAG_SKIP_DNS_SERVER) == 0) {
                IP_ADAPTER_DNS_SERVER_ADDRESS** link = &a.FirstDnsServerAddress;
                // Every adapter gets the whole resolver list, filtered by family; a link-local
                // server takes this interface as its scope.
                for (const detail::AddressRecord& server : resolver.servers)
                    if (wanted(server)) append(arena, link)->Address = socketAddress(arena, server, i.index);
            }
            if (flags & GAA_FLAG_INCLUDE_PREFIX) {
                IP_ADAPTER_PREFIX** link = &a.FirstPrefix;
                for (const detail::AddressRecord& address : i.addresses) {
                    if (!wanted(address)) continue;
                    IP_ADAPTER_PREFIX* p = append(arena, link);
                    // Prefixes are not merged, so two addresses in one /64 give two identical
                    // prefix entries.
                    p->Address = socketAddress(arena, prefixOf(address), i.index);
                    p->PrefixLength = address.prefixLength;
                }
            }
            if (flags & GAA_FLAG_INCLUDE_GATEWAYS) {
                IP_ADAPTER_GATEWAY_ADDRESS** link = &a.FirstGatewayAddress;
                // Gateways follow the same family filter; a link-local IPv6 gateway is scoped to
                // this interface.
                for (const detail::AddressRecord& gateway : i.gateways)
                    if (wanted(gateway))
                        append(arena, link)->Address = socketAddress(arena, gateway, i.index);
            }
        }
    });
}

}  // namespace win32
