// SendARP and ResolveIpNetEntry2: the kernel's neighbour tables, after a datagram has asked it to resolve.

#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/clock.h"
#include "platform/win32/errors.h"
#include "platform/win32/iphlp.h"
#include "platform/win32/iphlp_source.h"

namespace win32 {
namespace {

// Where a look-up's datagram leaves from: a source address of the machine and its interface (family 0: where
// the routing table says).
struct Source {
    int family = 0;
    uint8_t bytes[16] = {};
    uint32_t interfaceIndex = 0;
    std::string interfaceName;
};

// The local interface that holds the address of `family` at `bytes` (a non-zero `scope` must be its index);
// false when none does.
bool localSource(int family, const void* bytes, uint32_t scope, Source& out) {
    const std::vector<detail::InterfaceRecord> interfaces = detail::readInterfaces();
    const detail::InterfaceRecord* holder =
        detail::interfaceHolding(interfaces, family, static_cast<const uint8_t*>(bytes), scope);
    if (holder == nullptr) return false;
    out.family = family;
    std::memcpy(out.bytes, bytes, family == AF_INET ? 4 : 16);
    out.interfaceIndex = holder->index;
    out.interfaceName = holder->name;
    return true;
}

// Puts one control message holding `info` into `message` (its buffer `control` is large enough).
template <typename Info>
void setControl(msghdr& message, char* control, int level, int type, const Info& info) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof info);
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = level;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
}

// One datagram to the discard port makes the kernel resolve the next hop (through the source's interface,
// from its address, when one is given); whether it arrives does not matter.
void provokeResolution(const sockaddr* address, socklen_t length, const Source& source) {
    const int fd = ::socket(address->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    msghdr message{};
    message.msg_name = const_cast<sockaddr*>(address);
    message.msg_namelen = length;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
    if (source.family == AF_INET && address->sa_family == AF_INET) {
        in_pktinfo info{};
        info.ipi_ifindex = static_cast<int>(source.interfaceIndex);
        std::memcpy(&info.ipi_spec_dst, source.bytes, 4);
        setControl(message, control, IPPROTO_IP, IP_PKTINFO, info);
    } else if (source.family == AF_INET6 && address->sa_family == AF_INET6) {
        in6_pktinfo info{};
        info.ipi6_ifindex = source.interfaceIndex;
        std::memcpy(&info.ipi6_addr, source.bytes, 16);
        setControl(message, control, IPPROTO_IPV6, IPV6_PKTINFO, info);
    }
    ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    ::close(fd);
}

// Looks with `find` until it answers or kArpWaitMillis pass on the clock seam; the first look comes before
// any datagram is sent.
template <typename Find>
bool resolveWithin(const sockaddr* address, socklen_t length, const Source& source, Find find) {
    if (find()) return true;
    provokeResolution(address, length, source);
    const uint64_t start = clock().tickMillis();
    constexpr uint32_t kStep = 20;
    while (clock().tickMillis() - start < kArpWaitMillis) {
        clock().sleep(kStep);
        if (find()) return true;
    }
    return false;
}

struct Neighbour {
    uint32_t interfaceIndex;
    std::vector<uint8_t> linkAddress;
    uint16_t state;
};

// The kernel's neighbour of `address` with a usable link-layer address (not incomplete or failed).
std::optional<Neighbour> kernelNeighbour(int family, const uint8_t* address, uint32_t interfaceIndex) {
    std::optional<Neighbour> found;
    const size_t length = family == AF_INET ? 4 : 16;
    detail::netlinkDump(RTM_GETNEIGH, static_cast<uint8_t>(family), [&](const nlmsghdr* message) {
        if (found || message->nlmsg_type != RTM_NEWNEIGH) return;
        const auto* info = static_cast<const ndmsg*>(NLMSG_DATA(message));
        if (info->ndm_family != family || (interfaceIndex != 0 && info->ndm_ifindex != int(interfaceIndex)) ||
            (info->ndm_state & (NUD_INCOMPLETE | NUD_FAILED | NUD_NOARP)) != 0) {
            return;
        }
        bool matches = false;
        std::vector<uint8_t> link;
        int left = static_cast<int>(message->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(ndmsg)));
        for (auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(info) +
                                                       NLMSG_ALIGN(sizeof(ndmsg)));
             RTA_OK(a, left); a = RTA_NEXT(a, left)) {
            const size_t size = RTA_PAYLOAD(a);
            if (a->rta_type == NDA_DST && size == length)
                matches = std::memcmp(RTA_DATA(a), address, length) == 0;
            else if (a->rta_type == NDA_LLADDR && size > 0 && size <= 32)
                link.assign(static_cast<const uint8_t*>(RTA_DATA(a)),
                            static_cast<const uint8_t*>(RTA_DATA(a)) + size);
        }
        if (matches && !link.empty())
            found = Neighbour{static_cast<uint32_t>(info->ndm_ifindex), std::move(link), info->ndm_state};
    });
    return found;
}

// NL_NEIGHBOR_STATE of a kernel state.
int windowsState(uint16_t state) {
    if (state & NUD_PERMANENT) return 6;
    if (state & NUD_REACHABLE) return 5;
    if (state & NUD_PROBE) return 3;
    if (state & NUD_DELAY) return 2;
    return 4;  // stale
}

}  // namespace

uint32_t SendARP(uint32_t destination, uint32_t source, void* physicalAddress, uint32_t* length) {
    if (physicalAddress == nullptr || length == nullptr || destination == 0 || destination == INADDR_NONE)
        return ERROR_INVALID_PARAMETER;
    if (*length < 6) return ERROR_INVALID_USER_BUFFER;
    // A source address selects the interface whose table entry counts.
    Source from;
    if (source != 0 && !localSource(AF_INET, &source, 0, from)) return ERROR_NOT_FOUND;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(9);
    target.sin_addr.s_addr = destination;
    std::vector<uint8_t> found;
    const bool resolved = resolveWithin(reinterpret_cast<sockaddr*>(&target), sizeof target, from, [&] {
        found = detail::readArpEntry(destination, from.interfaceName);
        return !found.empty();
    });
    if (!resolved) return ERROR_BAD_NET_NAME;
    const size_t copied = std::min<size_t>(found.size(), *length);
    std::memcpy(physicalAddress, found.data(), copied);
    *length = static_cast<uint32_t>(copied);
    return 0;
}

uint32_t ResolveIpNetEntry2(MIB_IPNET_ROW2* row, const SOCKADDR_INET* source) {
    if (row == nullptr) return ERROR_INVALID_PARAMETER;
    const int family = row->Address.si_family;
    // A source address (of the row's family, not the unspecified one) selects the interface to ask through.
    Source from;
    if (source != nullptr && source->si_family != AF_UNSPEC) {
        if (source->si_family != family) return ERROR_INVALID_PARAMETER;
        const bool found = family == AF_INET ? source->Ipv4.sin_addr.s_addr == INADDR_ANY ||
                                                   localSource(AF_INET, &source->Ipv4.sin_addr, 0, from)
                                             : IN6_IS_ADDR_UNSPECIFIED(&source->Ipv6.sin6_addr) ||
                                                   localSource(AF_INET6, &source->Ipv6.sin6_addr,
                                                               source->Ipv6.sin6_scope_id, from);
        if (!found) return ERROR_NOT_FOUND;
        if (from.interfaceIndex != 0) {
            if (row->InterfaceIndex != 0 && row->InterfaceIndex != from.interfaceIndex)
                return ERROR_INVALID_PARAMETER;
            row->InterfaceIndex = from.interfaceIndex;
        }
    }
    const uint8_t* address = nullptr;
    sockaddr_storage target{};
    socklen_t targetLength = 0;
    if (family == AF_INET) {
        address = reinterpret_cast<const uint8_t*>(&row->Address.Ipv4.sin_addr);
        auto* in = reinterpret_cast<sockaddr_in*>(&target);
        *in = row->Address.Ipv4;
        in->sin_port = htons(9);
        targetLength = sizeof *in;
    } else if (family == AF_INET6) {
        address = reinterpret_cast<const uint8_t*>(&row->Address.Ipv6.sin6_addr);
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&target);
        *in6 = row->Address.Ipv6;
        in6->sin6_port = htons(9);
        if (in6->sin6_scope_id == 0) in6->sin6_scope_id = row->InterfaceIndex;
        targetLength = sizeof *in6;
    } else {
        return ERROR_INVALID_PARAMETER;
    }
    std::optional<Neighbour> found;
    const bool resolved = resolveWithin(reinterpret_cast<sockaddr*>(&target), targetLength, from, [&] {
        found = kernelNeighbour(family, address, row->InterfaceIndex);
        return found.has_value();
    });
    if (!resolved) return ERROR_BAD_NET_NAME;
    row->InterfaceIndex = found->interfaceIndex;
    row->InterfaceLuid = found->interfaceIndex;
    std::memset(row->PhysicalAddress, 0, sizeof row->PhysicalAddress);
    std::memcpy(row->PhysicalAddress, found->linkAddress.data(), found->linkAddress.size());
    row->PhysicalAddressLength = static_cast<uint32_t>(found->linkAddress.size());
    row->State = windowsState(found->state);
    return 0;
}

}  // namespace win32
