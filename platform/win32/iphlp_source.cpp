/*
 * Turns the machine's network state into plain records, read either from the live system or from
 * files below a root that can be changed at run time. gRoot and gResolvConfPath are shared under
 * gPathMutex, and every read copies them afresh, so a new root applies from the next call on.
 * readInterfaces is the main path: it lists sys/class/net, sorts by index, then attaches addresses
 * (from netlink on the machine, from the "addresses" file below a root) and default gateways from
 * the two route files. Parsers report malformed text as false or empty, and their callers skip
 * that line or entry rather than fail.
 */
#include "platform/win32/iphlp_source.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/win32/iphlp.h"

namespace win32 {
namespace {

// NLMSG_OK with the signedness spelled out: the header macro compares the message's unsigned length with the
// signed bytes left.
bool netlinkMessageFits(const nlmsghdr* message, int left) {
    // The size test on `left` comes first so that nlmsg_len is only read once a whole header lies
    // in the buffer; a negative `left` fails that test too.
    return left >= static_cast<int>(sizeof(nlmsghdr)) && message->nlmsg_len >= sizeof(nlmsghdr) &&
           message->nlmsg_len <= static_cast<unsigned>(left);
}

// Guards both path strings; every setter and reader copies under it, so a concurrent set never
// exposes a half-written string.
std::mutex gPathMutex;
std::string gRoot;            // empty: the machine itself
std::string gResolvConfPath;  // empty: below the root

// Returns a copy, so callers build paths and read files without holding the lock.
std::string root() {
    std::lock_guard lock(gPathMutex);
    return gRoot;
}

// A missing or empty file gives ""; getline drops the newline, so a file holding "1\n" compares
// equal to "1".
std::string readFirstLine(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// strtoul skips leading spaces and accepts an optional "0x" in base 16. A trailing newline is
// allowed, and the range check matters where unsigned long is 64 bits. For example, "1a" gives 26
// in base 16 but is rejected in base 10 because parsing stops at 'a'.
bool parseUnsigned(const std::string& text, int base, uint32_t& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text.c_str(), &end, base);
    // strtoul would wrap a leading '-' into a large value instead of failing, hence the explicit
    // check on the first character.
    if (errno != 0 || end == text.c_str() || (*end != '\0' && *end != '\n') || value > 0xFFFFFFFFul ||
        text[0] == '-') {
        return false;
    }
    out = static_cast<uint32_t>(value);
    return true;
}

// IPv4 is tried first and fills only bytes[0..3]; text such as "::1" fails that and succeeds as
// IPv6.
bool parseAddress(const std::string& text, detail::AddressRecord& out) {
    if (inet_pton(AF_INET, text.c_str(), out.bytes.data()) == 1) {
        out.family = AF_INET;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), out.bytes.data()) == 1) {
        out.family = AF_INET6;
        return true;
    }
    return false;
}

// "aa:bb:cc:..." → bytes; anything malformed gives none.
std::vector<uint8_t> parseHardwareAddress(const std::string& text) {
    std::vector<uint8_t> bytes;
    std::istringstream in(text);
    // Each colon-separated part must be exactly two hex digits, so "0:1b:..." is rejected as a
    // whole; empty text yields no parts and so an empty result.
    for (std::string part; std::getline(in, part, ':');) {
        uint32_t value = 0;
        if (part.size() != 2 || !parseUnsigned(part, 16, value)) return {};
        bytes.push_back(static_cast<uint8_t>(value));
    }
    // An address longer than the Windows limit is dropped entirely rather than truncated.
    if (bytes.size() > MAX_ADAPTER_ADDRESS_LENGTH) return {};
    return bytes;
}

// The 32 hex digits of an IPv6 address in the /proc files.
bool parseHexIpv6(const std::string& text, std::array<uint8_t, 16>& out) {
    if (text.size() != 32) return false;
    // Byte i comes from characters 2i and 2i+1, so "fe80" followed by 28 more digits gives bytes
    // 0xfe, 0x80, and so on.
    for (size_t i = 0; i < 16; ++i) {
        uint32_t value = 0;
        if (!parseUnsigned(text.substr(2 * i, 2), 16, value)) return false;
        out[i] = static_cast<uint8_t>(value);
    }
    return true;
}

}  // namespace

// Nothing is cached, so the new root is used from the next read on.
void IpHelperSetRoot(const std::string& path) {
    std::lock_guard lock(gPathMutex);
    gRoot = path;
}

void IpHelperSetResolvConfPath(const std::string& path) {
    std::lock_guard lock(gPathMutex);
    gResolvConfPath = path;
}

namespace detail {

bool readsMachine() { return root().empty(); }

// For example, root "/tmp/fix" with "etc/resolv.conf" gives "/tmp/fix/etc/resolv.conf", and an
// empty root gives "/etc/resolv.conf".
std::string ipHelperPath(const std::string& relative) {
    const std::string base = root();
    return (base.empty() ? std::string("/") : base + "/") + relative;
}

ResolverRecord readResolver() {
    std::string path;
    {
        std::lock_guard lock(gPathMutex);
        path = gResolvConfPath;
    }
    // An explicitly set resolv.conf path takes precedence over the one below the root.
    if (path.empty()) path = ipHelperPath("etc/resolv.conf");
    ResolverRecord settings;
    std::ifstream file(path);
    // The last "domain" or "search" line wins, as in the resolver.
    for (std::string line; std::getline(file, line);) {
        std::istringstream words(line);
        std::string keyword, value;
        // Blank lines, comment lines and a keyword with no value are skipped.
        if (!(words >> keyword) || keyword[0] == '#' || keyword[0] == ';' || !(words >> value)) continue;
        if (keyword == "nameserver") {
            AddressRecord server;
            // A zone suffix is cut before parsing, so "fe80::1%eth0" is read as "fe80::1"; servers
            // that fail to parse are left out.
            if (parseAddress(value.substr(0, value.find('%')), server)) settings.servers.push_back(server);
        } else if (keyword == "domain" || keyword == "search") {
            settings.domain = value;
        }
    }
    return settings;
}

std::string readHostName() {
    std::string name = readFirstLine(ipHelperPath("proc/sys/kernel/hostname"));
    if (name.empty()) {
        char host[256] = {};
        // The buffer is zeroed and gethostname is given one byte less, so the name stays
        // terminated even when truncated.
        if (::gethostname(host, sizeof host - 1) == 0) name = host;
    }
    // Only the part before the first dot is kept, so "box.example" becomes "box"; a name without a
    // dot is kept whole.
    return name.substr(0, name.find('.'));
}

// Only the exact text "1" counts as enabled; an unreadable file counts as disabled.
bool readRoutingEnabled() { return readFirstLine(ipHelperPath("proc/sys/net/ipv4/ip_forward")) == "1"; }

bool readProxyArpEnabled() {
    const std::string folder = ipHelperPath("proc/sys/net/ipv4/conf");
    bool enabled = false;
    if (DIR* directory = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(directory)) {
            const std::string name = entry->d_name;
            if (name == "." || name == ".." || name == "default") continue;
            // The directory's "all" entry is read like any interface, and once one file says "1"
            // the short-circuit skips reading the rest.
            enabled = enabled || readFirstLine(folder + "/" + name + "/proxy_arp") == "1";
        }
        ::closedir(directory);
    }
    return enabled;
}

bool readDnsEnabled() {
    std::ifstream file(ipHelperPath("etc/nsswitch.conf"));
    for (std::string line; std::getline(file, line);) {
        // Text from '#' onward is dropped before the line is split into words.
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string database;
        if (!(words >> database) || database != "hosts:") continue;
        // The first "hosts" line counts; actions in brackets are no services.
        for (std::string service; words >> service;)
            if (service == "dns" || service == "resolve") return true;
        // A "hosts:" line that names neither service means DNS is off, and later "hosts:" lines
        // are not consulted.
        return false;
    }
    return true;  // the C library's default: "dns [!UNAVAIL=return] files"
}

// The result points into `interfaces` and stays valid only while that vector is alive and
// unchanged. Only the first 4 or 16 bytes are compared, and the first match in index order wins.
const InterfaceRecord* interfaceHolding(const std::vector<InterfaceRecord>& interfaces, int family,
                                        const uint8_t* bytes, uint32_t scope) {
    const size_t length = family == AF_INET ? 4 : 16;
    for (const InterfaceRecord& i : interfaces) {
        if (scope != 0 && i.index != scope) continue;
        for (const AddressRecord& a : i.addresses)
            if (a.family == family && std::memcmp(a.bytes.data(), bytes, length) == 0) return &i;
    }
    return nullptr;
}

uint32_t windowsInterfaceType(uint32_t arphrd, bool wireless) {
    switch (arphrd) {
        case ARPHRD_ETHER:
            return wireless ? IF_TYPE_IEEE80211 : IF_TYPE_ETHERNET_CSMACD;
        case ARPHRD_LOOPBACK:
            return IF_TYPE_SOFTWARE_LOOPBACK;
        case ARPHRD_PPP:
            return IF_TYPE_PPP;
        case ARPHRD_TUNNEL:
        case ARPHRD_TUNNEL6:
        case ARPHRD_SIT:
        case ARPHRD_IPGRE:
        case ARPHRD_IP6GRE:
        case ARPHRD_NONE:
            return IF_TYPE_TUNNEL;
        default:
            // Link types with no Windows equivalent pass through as their raw ARPHRD number.
            return arphrd;
    }
}

bool netlinkDump(uint16_t type, uint8_t family, const std::function<void(const nlmsghdr*)>& visit) {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return false;
    struct {
        nlmsghdr header;
        rtgenmsg body;
    } request{};
    // A single request with sequence number 1 goes to the kernel (port id 0); replies are not
    // checked against that sequence number.
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.body.rtgen_family = family;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    bool ok = ::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                       sizeof kernel) == static_cast<ssize_t>(sizeof request);
    // Each recv reads one datagram into this 64 KiB buffer, and the dump may span several
    // datagrams.
    std::vector<char> buffer(65536);
    // If sendto failed, `done` starts out true, the loop never runs and the result is false.
    for (bool done = !ok; !done;) {
        const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), 0);
        // A failed or empty recv ends the dump with false, but messages already passed to `visit`
        // stay visited.
        if (received <= 0) {
            ok = false;
            break;
        }
        int left = static_cast<int>(received);
        for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer.data());
             netlinkMessageFits(message, left); message = NLMSG_NEXT(message, left)) {
            // Marks the end of a multi-part dump; any messages after it in the same datagram are
            // ignored.
            if (message->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            // The kernel's error reply ends the dump as a failure.
            if (message->nlmsg_type == NLMSG_ERROR) {
                ok = false;
                done = true;
                break;
            }
            visit(message);
        }
    }
    ::close(fd);
    return ok;
}

namespace {

// The kernel's addresses with their interface index, in its order.
std::vector<std::pair<uint32_t, AddressRecord>> kernelAddresses() {
    std::vector<std::pair<uint32_t, AddressRecord>> out;
    netlinkDump(RTM_GETADDR, AF_UNSPEC, [&out](const nlmsghdr* message) {
        if (message->nlmsg_type != RTM_NEWADDR) return;
        const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(message));
        if (info->ifa_family != AF_INET && info->ifa_family != AF_INET6) return;
        AddressRecord record;
        record.family = info->ifa_family;
        record.prefixLength = info->ifa_prefixlen;
        // ifa_flags holds only eight bits, so a full 32-bit IFA_FLAGS attribute, when present,
        // overwrites this value below.
        record.flags = info->ifa_flags;
        const size_t length = info->ifa_family == AF_INET ? 4 : 16;
        bool haveLocal = false, haveAddress = false;
        std::array<uint8_t, 16> address{};
        // IFA_PAYLOAD is the byte count after the ifaddrmsg header, where the attributes begin.
        int left = static_cast<int>(IFA_PAYLOAD(message));
        for (auto* a = IFA_RTA(info); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
            const size_t size = RTA_PAYLOAD(a);
            if (a->rta_type == IFA_LOCAL && size >= length) {
                std::memcpy(record.bytes.data(), RTA_DATA(a), length);
                haveLocal = true;
            } else if (a->rta_type == IFA_ADDRESS && size >= length) {
                std::memcpy(address.data(), RTA_DATA(a), length);
                haveAddress = true;
            } else if (a->rta_type == IFA_FLAGS && size >= sizeof(uint32_t)) {
                std::memcpy(&record.flags, RTA_DATA(a), sizeof(uint32_t));
            } else if (a->rta_type == IFA_CACHEINFO && size >= sizeof(ifa_cacheinfo)) {
                ifa_cacheinfo cache{};
                std::memcpy(&cache, RTA_DATA(a), sizeof cache);
                record.validLifetime = cache.ifa_valid;
                record.preferredLifetime = cache.ifa_prefered;
            }
        }
        // IFA_LOCAL is the interface's own address on point-to-point links; IFA_ADDRESS the peer there.
        if (!haveLocal && !haveAddress) return;
        // Without IFA_LOCAL, IFA_ADDRESS is the interface's own address.
        if (!haveLocal) record.bytes = address;
        out.emplace_back(info->ifa_index, record);
    });
    return out;
}

std::vector<std::pair<uint32_t, AddressRecord>> fixtureAddresses(const std::string& path) {
    std::vector<std::pair<uint32_t, AddressRecord>> out;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        std::istringstream words(line);
        std::string index, address, flags, valid, preferred;
        // Lines without both an index and an address are skipped.
        if (!(words >> index >> address)) continue;
        words >> flags >> valid >> preferred;
        AddressRecord record;
        uint32_t interfaceIndex = 0, prefix = 0;
        const size_t slash = address.find('/');
        if (!parseUnsigned(index, 10, interfaceIndex) || slash == std::string::npos ||
            !parseAddress(address.substr(0, slash), record) ||
            !parseUnsigned(address.substr(slash + 1), 10, prefix) ||
            prefix > (record.family == AF_INET ? 32u : 128u)) {
            continue;
        }
        record.prefixLength = static_cast<uint8_t>(prefix);
        // Missing trailing fields keep the record's defaults: flags 0, both lifetimes 0xFFFFFFFF.
        // A field that is present but malformed drops the whole line.
        if (!flags.empty() && !parseUnsigned(flags, 16, record.flags)) continue;
        if (!valid.empty() && !parseUnsigned(valid, 10, record.validLifetime)) continue;
        if (!preferred.empty() && !parseUnsigned(preferred, 10, record.preferredLifetime)) continue;
        out.emplace_back(interfaceIndex, record);
    }
    return out;
}

// Default routes: "Iface Destination Gateway Flags ... Mask ..." with the addresses as the kernel's 32-bit
// values in hex; only gateway routes (RTF_GATEWAY) to 0.0.0.0/0 count.
void readIpv4Gateways(std::vector<InterfaceRecord>& interfaces) {
    std::ifstream file(ipHelperPath("proc/net/route"));
    std::string line;
    // Without this, the heading would be read as a route; it fails to parse anyway, but is skipped
    // explicitly here.
    std::getline(file, line);  // the heading
    while (std::getline(file, line)) {
        std::istringstream words(line);
        std::string name, destination, gateway, flags, refCount, use, metric, mask;
        // Lines with fewer than eight fields are skipped; fields after the mask are not read.
        if (!(words >> name >> destination >> gateway >> flags >> refCount >> use >> metric >> mask))
            continue;
        uint32_t d = 0, g = 0, f = 0, m = 0;
        if (!parseUnsigned(destination, 16, d) || !parseUnsigned(gateway, 16, g) ||
            !parseUnsigned(flags, 16, f) || !parseUnsigned(mask, 16, m) || d != 0 || m != 0 ||
            (f & 0x2) == 0) {
            continue;
        }
        // The gateway is added to the interface with that name; a route on an unlisted interface
        // adds nothing.
        for (InterfaceRecord& i : interfaces) {
            if (i.name != name) continue;
            AddressRecord record;
            record.family = AF_INET;
            std::memcpy(record.bytes.data(), &g, 4);  // the file prints the value in host order
            i.gateways.push_back(record);
        }
    }
}

// "destination prefix source prefix gateway metric refcount use flags name", addresses as 32 hex digits.
void readIpv6Gateways(std::vector<InterfaceRecord>& interfaces) {
    std::ifstream file(ipHelperPath("proc/net/ipv6_route"));
    for (std::string line; std::getline(file, line);) {
        std::istringstream words(line);
        std::string destination, prefix, source, sourcePrefix, gateway, metric, refCount, use, flags, name;
        if (!(words >> destination >> prefix >> source >> sourcePrefix >> gateway >> metric >> refCount >>
              use >> flags >> name)) {
            continue;
        }
        AddressRecord record;
        record.family = AF_INET6;
        uint32_t f = 0;
        std::array<uint8_t, 16> d{};
        // A prefix of "00" (hex) means length 0 and, together with an all-zero destination, marks
        // the IPv6 default route.
        if (!parseHexIpv6(destination, d) || prefix != "00" || !parseHexIpv6(gateway, record.bytes) ||
            !parseUnsigned(flags, 16, f) || (f & 0x2) == 0 || d != std::array<uint8_t, 16>{}) {
            continue;
        }
        for (InterfaceRecord& i : interfaces)
            if (i.name == name) i.gateways.push_back(record);
    }
}

}  // namespace

// Entries whose ifindex is unreadable or 0, or whose type is unreadable, are skipped. A missing or
// malformed address file gives an empty physical address instead.
std::vector<InterfaceRecord> readInterfaces() {
    std::vector<InterfaceRecord> interfaces;
    const std::string folder = ipHelperPath("sys/class/net");
    if (DIR* directory = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(directory)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            const std::string base = folder + "/" + name + "/";
            InterfaceRecord record;
            record.name = name;
            uint32_t type = 0;
            if (!parseUnsigned(readFirstLine(base + "ifindex"), 10, record.index) || record.index == 0 ||
                !parseUnsigned(readFirstLine(base + "type"), 10, type)) {
                continue;
            }
            // Either the "wireless" or the "phy80211" entry marks an Ethernet-typed link as
            // 802.11.
            const bool wireless = ::access((base + "wireless").c_str(), F_OK) == 0 ||
                                  ::access((base + "phy80211").c_str(), F_OK) == 0;
            record.type = windowsInterfaceType(type, wireless);
            record.physicalAddress = parseHardwareAddress(readFirstLine(base + "address"));
            interfaces.push_back(std::move(record));
        }
        ::closedir(directory);
    }
    // Sorting first gives interfaces and their later addresses and gateways a stable index order,
    // whatever order readdir returned.
    std::sort(interfaces.begin(), interfaces.end(),
              [](const InterfaceRecord& a, const InterfaceRecord& b) { return a.index < b.index; });

    // The live kernel is asked only when no root is set. Addresses whose index matches no listed
    // interface are dropped.
    const auto addresses = root().empty() ? kernelAddresses() : fixtureAddresses(ipHelperPath("addresses"));
    for (const auto& [index, address] : addresses)
        for (InterfaceRecord& i : interfaces)
            if (i.index == index) i.addresses.push_back(address);
    readIpv4Gateways(interfaces);
    readIpv6Gateways(interfaces);
    // A stable sort keeps file order within a family, and AF_INET being less than AF_INET6 puts
    // IPv4 gateways first.
    for (InterfaceRecord& i : interfaces)
        std::stable_sort(i.gateways.begin(), i.gateways.end(),
                         [](const AddressRecord& a, const AddressRecord& b) { return a.family < b.family; });
    return interfaces;
}

// "IP address  HW type  Flags  HW address  Mask  Device"; complete entries (ATF_COM) only.
std::vector<uint8_t> readArpEntry(uint32_t address, const std::string& device) {
    std::ifstream file(ipHelperPath("proc/net/arp"));
    std::string line;
    // Without this skip, the heading would be treated as an entry; it fails inet_pton anyway.
    std::getline(file, line);  // the heading
    while (std::getline(file, line)) {
        std::istringstream words(line);
        std::string ip, hardwareType, flags, hardware, mask, name;
        if (!(words >> ip >> hardwareType >> flags >> hardware)) continue;
        // Mask and device are optional here. A line without a device name fails any non-empty
        // `device` filter.
        words >> mask >> name;
        in_addr parsed{};
        uint32_t f = 0;
        if (inet_pton(AF_INET, ip.c_str(), &parsed) != 1 || parsed.s_addr != address ||
            !parseUnsigned(flags, 16, f) || (f & ATF_COM) == 0 || (!device.empty() && name != device)) {
            continue;
        }
        std::vector<uint8_t> bytes = parseHardwareAddress(hardware);
        // The first matching line whose hardware address parses wins, and a malformed one lets the
        // search go on.
        if (!bytes.empty()) return bytes;
    }
    return {};
}

}  // namespace detail
}  // namespace win32
