// The IP helper against the machine (checked with iproute2's own reading of the kernel) and against fixture
// folders that stand for every file the layer reads.

#include "platform/win32/iphlp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "components/runtime/system_library.h"
#include "platform/win32/clock.h"
#include "platform/win32/dns_cache.h"
#include "tests/support/scoped_home.h"

namespace win32 {
namespace {

// Runs a shell command through popen and returns everything it wrote to stdout. If the pipe cannot
// be opened it returns an empty string. The machine tests then fail on an empty expectation, or
// skip when no neighbour line can be read.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char chunk[512];
    // Reads 512-byte chunks until fread returns 0 at end of output. Only the n bytes actually read
    // are appended, so a short last chunk is kept whole and no terminator is needed.
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
    ::pclose(pipe);
    return out;
}

// Any family other than AF_INET is formatted as IPv6. The buffer starts zeroed, so a failed
// inet_ntop yields an empty string rather than garbage.
std::string addressText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    else
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
    return text;
}

// Writes two lowercase hex digits per byte, with the separator between bytes only. For example,
// bytes {0x00, 0x11}, length 2 and '-' give "00-11", and length 0 gives "". part has room for two
// digits and the terminator.
std::string macText(const uint8_t* bytes, uint32_t length, char separator) {
    std::string out;
    char part[4];
    for (uint32_t i = 0; i < length; ++i) {
        std::snprintf(part, sizeof part, "%02x", bytes[i]);
        if (i > 0) out += separator;
        out += part;
    }
    return out;
}

// What GetAdaptersAddresses answers, one line per adapter in the form the iproute2 summary below prints.
struct Listing {
    // result holds the status of the last GetAdaptersAddresses call. block owns the bytes the
    // adapter chain was written into, so every pointer taken from the list is valid only while the
    // Listing lives.
    uint32_t result = 0;
    std::vector<char> block;
    // Null when the size query did not ask for a buffer, so walks over the list run zero times.
    const IP_ADAPTER_ADDRESSES* first() const {
        return block.empty() ? nullptr : reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(block.data());
    }
};
// Uses the two-call size protocol: a null buffer first to learn the size, then a buffer of exactly
// that size. The default flags 0xD0 are the ones the other tests pass; listAdapters(0) is used to
// see what is left out without them.
Listing listAdapters(uint32_t flags = 0xD0) {
    Listing listing;
    uint32_t size = 0;
    listing.result = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, nullptr, &size);
    // Any answer other than ERROR_BUFFER_OVERFLOW, such as ERROR_NO_DATA when no adapters exist,
    // is returned as is with an empty block.
    if (listing.result != ERROR_BUFFER_OVERFLOW) return listing;
    listing.block.assign(size, 0);
    listing.result = GetAdaptersAddresses(
        AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(listing.block.data()), &size);
    return listing;
}

// Builds one line per adapter: name, index, type and colon-separated MAC, then each unicast
// address with its on-link prefix length in list order. This is the same text kIpSummary prints,
// so lines compare as strings. int() makes the prefix length print as a number.
std::string summary(const IP_ADAPTER_ADDRESSES* a) {
    std::ostringstream out;
    out << a->AdapterName << ' ' << a->IfIndex << ' ' << a->IfType << ' '
        << macText(a->PhysicalAddress, a->PhysicalAddressLength, ':');
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next)
        out << ' ' << addressText(u->Address.lpSockaddr) << '/' << int(u->OnLinkPrefixLength);
    return out.str();
}

// `ip -j address` condensed by Python into the same lines; the link type names map to the Windows numbers.
const char* kIpSummary = R"(python3 -c '
import json, subprocess
types = {"loopback": 24, "ether": 6, "ppp": 23, "none": 131, "ipip": 131, "sit": 131, "gre": 131, "tunnel6": 131}
for link in json.loads(subprocess.run(["ip", "-j", "address"], capture_output=True, check=True).stdout):
    words = [link["ifname"], str(link["ifindex"]), str(types.get(link.get("link_type"), "?")),
             link.get("address", "")]
    words += ["%s/%d" % (a["local"], a["prefixlen"]) for a in link.get("addr_info", [])]
    print(" ".join(words))
')";

TEST(IpHelperMachine, AdaptersEqualWhatIproute2Reads) {
    // An empty root points the layer back at the machine's own files, dropping any fixture folder
    // a previous test left set.
    IpHelperSetRoot("");
    std::vector<std::string> expected;
    // Expected lines come in the order ip prints links. The position-by-position comparison below
    // therefore needs the layer to list adapters in that same order.
    std::istringstream lines(run(kIpSummary));
    for (std::string line; std::getline(lines, line);) expected.push_back(line);
    ASSERT_FALSE(expected.empty());

    const Listing listing = listAdapters();
    ASSERT_EQ(listing.result, 0u);
    std::vector<std::string> got;
    for (auto* a = listing.first(); a != nullptr; a = a->Next) got.push_back(summary(a));
    // Counts must match even though lines with an unmapped type are skipped below.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(expected[i]);
        // types.get returns "?" for link types the Python map lacks, so those lines cannot be
        // compared.
        if (expected[i].find(" ? ") != std::string::npos) continue;  // a link type the map above lacks
        EXPECT_EQ(got[i], expected[i]);
    }
    // Loopback at least, as every machine has it.
    bool loopback = false;
    // rfind(..., 0) == 0 is a prefix test, because lo's line may continue with more addresses such
    // as ::1/128.
    for (auto* a = listing.first(); a != nullptr; a = a->Next)
        loopback = loopback || summary(a).rfind("lo 1 24 00:00:00:00:00:00 127.0.0.1/8", 0) == 0;
    EXPECT_TRUE(loopback);

    // The old layout lists the same adapters with their first IPv4 address and mask.
    uint32_t size = 0;
    // The old layout uses the same two-call size protocol.
    ASSERT_EQ(GetAdaptersInfo(nullptr, &size), ERROR_BUFFER_OVERFLOW);
    std::vector<char> block(size);
    auto* info = reinterpret_cast<IP_ADAPTER_INFO*>(block.data());
    ASSERT_EQ(GetAdaptersInfo(info, &size), 0u);
    auto* a = listing.first();
    // Walks both chains in step. The two checks after the loop require both to end together, so
    // the adapter counts match as well.
    for (; info != nullptr && a != nullptr; info = info->Next, a = a->Next) {
        EXPECT_STREQ(info->AdapterName, a->AdapterName);
        EXPECT_EQ(info->Index, a->IfIndex);
        EXPECT_EQ(info->Type, a->IfType);
        EXPECT_EQ(macText(info->Address, info->AddressLength, '-'),
                  macText(a->PhysicalAddress, a->PhysicalAddressLength, '-'));
        // Only loopback's address is known in advance: its first IPv4 address and the /8 mask
        // written as a dotted string.
        if (std::string(a->AdapterName) == "lo") {
            EXPECT_STREQ(info->IpAddressList.IpAddress.String, "127.0.0.1");
            EXPECT_STREQ(info->IpAddressList.IpMask.String, "255.0.0.0");
        }
    }
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(a, nullptr);
}

TEST(IpHelperMachine, NeighbourEqualsWhatIproute2Lists) {
    IpHelperSetRoot("");
    // "address interface link-address" of the first neighbour with a link-layer address.
    const std::string line = run(R"(python3 -c '
import json, subprocess
for n in json.loads(subprocess.run(["ip", "-j", "neigh"], capture_output=True, check=True).stdout or "[]"):
    if n.get("lladdr") and not set(n.get("state", [])) & {"FAILED", "INCOMPLETE"}:
        print(n["dst"], n["dev"], n["lladdr"]); break
')");
    // The Python prints nothing when no neighbour qualifies. Extraction then fails and the test is
    // skipped rather than failed.
    std::istringstream words(line);
    std::string address, device, link;
    if (!(words >> address >> device >> link)) GTEST_SKIP() << "the machine lists no resolved neighbour";

    MIB_IPNET_ROW2 row{};
    // The family is chosen by whether the text parses as IPv4; anything else must parse as IPv6.
    if (inet_pton(AF_INET, address.c_str(), &row.Address.Ipv4.sin_addr) == 1) {
        row.Address.Ipv4.sin_family = AF_INET;
    } else {
        ASSERT_EQ(inet_pton(AF_INET6, address.c_str(), &row.Address.Ipv6.sin6_addr), 1);
        row.Address.Ipv6.sin6_family = AF_INET6;
    }
    // InterfaceIndex stays 0 and no source is given, so the layer picks the interface itself. The
    // chosen index is then checked against ip's device name through if_indextoname.
    ASSERT_EQ(ResolveIpNetEntry2(&row, nullptr), 0u);
    EXPECT_EQ(macText(row.PhysicalAddress, row.PhysicalAddressLength, ':'), link);
    char name[IF_NAMESIZE] = {};
    EXPECT_STREQ(if_indextoname(row.InterfaceIndex, name), device.c_str());
}

// The interface map: index and name of every interface, in index order (a broken link gives none).
std::vector<std::pair<uint32_t, std::string>> interfaceMap(uint32_t* result = nullptr) {
    // Same two-call protocol. rc keeps the size query's answer when it is not
    // ERROR_BUFFER_OVERFLOW (for example ERROR_NO_DATA), and the map stays empty.
    uint32_t size = 0;
    uint32_t rc = GetInterfaceInfo(nullptr, &size);
    std::vector<std::pair<uint32_t, std::string>> map;
    if (rc == ERROR_BUFFER_OVERFLOW) {
        EXPECT_GE(size, sizeof(IP_INTERFACE_INFO));
        // Sixteen extra bytes filled with 0x7E act as a guard: the check after the filling call
        // proves nothing is written past the reported size.
        std::vector<char> block(size + 16, 0x7E);
        // A buffer one byte short of the reported size must still be refused with
        // ERROR_BUFFER_OVERFLOW.
        uint32_t shorter = size - 1;
        EXPECT_EQ(GetInterfaceInfo(reinterpret_cast<IP_INTERFACE_INFO*>(block.data()), &shorter),
                  ERROR_BUFFER_OVERFLOW);
        rc = GetInterfaceInfo(reinterpret_cast<IP_INTERFACE_INFO*>(block.data()), &size);
        for (size_t i = size; i < block.size(); ++i) EXPECT_EQ(block[i], 0x7E);
        const auto* table = reinterpret_cast<const IP_INTERFACE_INFO*>(block.data());
        // The size must be exactly the header up to the Adapter array plus one entry per adapter.
        // With the fixture's six adapters that is offsetof(Adapter) + 6 *
        // sizeof(IP_ADAPTER_INDEX_MAP).
        EXPECT_EQ(size,
                  offsetof(IP_INTERFACE_INFO, Adapter) + table->NumAdapters * sizeof(IP_ADAPTER_INDEX_MAP));
        const auto* entries = reinterpret_cast<const IP_ADAPTER_INDEX_MAP*>(
            block.data() + offsetof(IP_INTERFACE_INFO, Adapter));
        // rc == 0 keeps the loop from reading the table when the filling call failed.
        for (int32_t i = 0; rc == 0 && i < table->NumAdapters; ++i) {
            std::string name;
            // Keeps the low byte of each UTF-16 unit, which reproduces the name exactly only for
            // ASCII names.
            for (const char16_t* c = entries[i].Name; *c != 0; ++c) name += char(*c);
            map.emplace_back(entries[i].Index, name);
        }
    }
    if (result != nullptr) *result = rc;
    return map;
}

TEST(IpHelperMachine, InterfaceMapEqualsWhatIproute2Lists) {
    IpHelperSetRoot("");
    // Sorted by ifindex because the map is expected in index order.
    std::istringstream lines(run(R"(python3 -c '
import json, subprocess
for link in sorted(json.loads(subprocess.run(["ip", "-j", "link"], capture_output=True, check=True).stdout),
                   key=lambda l: l["ifindex"]):
    print(link["ifindex"], link["ifname"])
')"));
    std::vector<std::pair<uint32_t, std::string>> expected;
    uint32_t index = 0;
    // Reads index and name pairs until extraction fails at the end of the output.
    for (std::string name; lines >> index >> name;) expected.emplace_back(index, name);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(interfaceMap(), expected);
}

// A source address picks the interface the neighbour is looked for on: the neighbour's own interface finds
// it, the loopback interface does not, an address the machine does not hold is refused.
TEST(IpHelperMachine, NeighbourThroughTheSourcesInterface) {
    // The Python picks a resolved neighbour whose interface also holds a non-link-local address of
    // the same family, to serve as the source.
    IpHelperSetRoot("");
    // "address interface link-address source" of the first neighbour with a link-layer address and an
    // address of its family on its interface.
    const std::string line = run(R"(python3 -c '
import json, subprocess
def ip(*args):
    return json.loads(subprocess.run(["ip", "-j", *args], capture_output=True, check=True).stdout or "[]")
for n in ip("neigh"):
    if not n.get("lladdr") or set(n.get("state", [])) & {"FAILED", "INCOMPLETE"}: continue
    family = "inet6" if ":" in n["dst"] else "inet"
    local = [a["local"] for l in ip("address", "show", "dev", n["dev"]) for a in l.get("addr_info", [])
             if a["family"] == family and not a["local"].startswith("fe80")]
    if local:
        print(n["dst"], n["dev"], n["lladdr"], local[0]); break
')");
    std::istringstream words(line);
    std::string address, device, link, local;
    if (!(words >> address >> device >> link >> local))
        GTEST_SKIP() << "the machine lists no resolved neighbour beside an address of its interface";
    // The family is chosen by the absence of ':' in the neighbour's address.
    const bool v4 = address.find(':') == std::string::npos;
    // Builds a SOCKADDR_INET of the neighbour's family from text. inet_pton's result is not
    // checked.
    auto sockaddrOf = [&](const std::string& text) {
        SOCKADDR_INET a{};
        if (v4) {
            a.Ipv4.sin_family = AF_INET;
            inet_pton(AF_INET, text.c_str(), &a.Ipv4.sin_addr);
        } else {
            a.Ipv6.sin6_family = AF_INET6;
            inet_pton(AF_INET6, text.c_str(), &a.Ipv6.sin6_addr);
        }
        return a;
    };
    // The target address is fixed to the neighbour; only the source and an optional interface
    // index vary. It returns the status together with the MAC text, which is empty on failure.
    auto resolve = [&](const std::string& source, uint32_t interfaceIndex = 0) {
        MIB_IPNET_ROW2 row{};
        row.Address = sockaddrOf(address);
        row.InterfaceIndex = interfaceIndex;
        const SOCKADDR_INET from = sockaddrOf(source);
        const uint32_t rc = ResolveIpNetEntry2(&row, &from);
        return std::make_pair(rc,
                              rc == 0 ? macText(row.PhysicalAddress, row.PhysicalAddressLength, ':') : "");
    };
    // A source held on the neighbour's own interface finds the same link address ip listed.
    EXPECT_EQ(resolve(local), std::make_pair(0u, link));
    // A documentation-range source the machine does not hold is answered ERROR_NOT_FOUND.
    EXPECT_EQ(resolve(v4 ? "203.0.113.77" : "2001:db8:77::77").first, ERROR_NOT_FOUND);
    // Naming lo's index together with a source held on another interface is refused as
    // ERROR_INVALID_PARAMETER.
    EXPECT_EQ(resolve(local, if_nametoindex("lo")).first, ERROR_INVALID_PARAMETER);
    // ScopedClock installs the manual clock for the rest of the test, so any wait the loopback
    // case makes runs on test time instead of real time.
    ManualClock testClock;
    ScopedClock scoped(testClock);
    // A loopback source selects lo, where this neighbour is not listed, and the call ends with
    // ERROR_BAD_NET_NAME.
    EXPECT_EQ(resolve(v4 ? "127.0.0.1" : "::1").first, ERROR_BAD_NET_NAME);
    MIB_IPNET_ROW2 row{};
    row.Address = sockaddrOf(address);
    // A source of the other family, with no address filled in, is refused as
    // ERROR_INVALID_PARAMETER.
    SOCKADDR_INET otherFamily{};
    otherFamily.si_family = v4 ? AF_INET6 : AF_INET;
    EXPECT_EQ(ResolveIpNetEntry2(&row, &otherFamily), ERROR_INVALID_PARAMETER);
}

// A fixture folder in the shape the layer reads (iphlp_source.h); the root goes back to the machine after.
class IpHelperFixture : public ::testing::Test {
  protected:
    // SetUp points the layer at the temporary home, so each fixture test reads only what write()
    // put there. TearDown hands the root back to the machine.
    void SetUp() override { IpHelperSetRoot(home_.path()); }
    void TearDown() override { IpHelperSetRoot(""); }

    // Creates the parent folders, then writes text, replacing any earlier content at that path
    // under the home.
    void write(const std::string& relative, const std::string& text) {
        const std::filesystem::path path = home_.file(relative);
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    // An empty index or type leaves that file out, which is how the broken links are built. The
    // address file is always written, even when empty.
    void link(const std::string& name, const std::string& index, const std::string& type,
              const std::string& mac, bool wireless = false) {
        if (!index.empty()) write("sys/class/net/" + name + "/ifindex", index + "\n");
        if (!type.empty()) write("sys/class/net/" + name + "/type", type + "\n");
        write("sys/class/net/" + name + "/address", mac + "\n");
        // The test below expects wlan0, whose type file says 1, to report type 71. The wireless
        // folder is what sets it apart from eth0.
        if (wireless) std::filesystem::create_directories(home_.file("sys/class/net/" + name + "/wireless"));
    }
    // Five kinds of link, three of them broken, addresses in every DAD state, gateways, DNS servers.
    void writeMachine() {
        // Per the type expectations below, type-file values 772, 1, 65534 and 512 come out as 24,
        // 6, 131 and 23. The unknown 824 passes through unchanged.
        link("lo", "1", "772", "00:00:00:00:00:00");
        link("eth0", "2", "1", "52:54:00:12:34:56");
        link("wlan0", "3", "1", "a0:b1:c2:d3:e4:f5", true);
        link("tun0", "4", "65534", "");
        link("ppp0", "5", "512", "");
        link("odd0", "6", "824", "00:11");
        // These three broken links (no ifindex file, a type that is not a number, and index 0) are
        // expected to be absent from every listing and from the interface map.
        link("noindex0", "", "1", "00:00:00:00:00:01");
        link("badtype0", "8", "ether", "00:00:00:00:00:02");
        link("zero0", "0", "1", "00:00:00:00:00:03");
        // Each line holds an index, an address with prefix, a two-hex-digit field and optional
        // lifetimes. The eth0 expectations turn the field values 80, 40, 08, 20 and a missing
        // field into DAD states 4, 1, 2, 3 and 4. Lines with no prefix, prefix 33 or field "zz",
        // and "nonsense", appear in no list.
        write("addresses",
              "1 127.0.0.1/8 80 4294967295 4294967295\n"
              "2 192.168.1.10/24 80\n"
              "2 fe80::5054:ff:fe12:3456/64 40 4294967295 4294967295\n"
              "2 2001:db8::10/64 08 3600 1800\n"
              "2 2001:db8::11/64 20 3600 0\n"
              "2 192.168.1.11/24\n"
              "2 10.0.0.1\n"
              "2 10.0.0.2/33 80\n"
              "nonsense\n"
              "2 10.0.0.3/8 zz\n"
              "1 ::1/128 80\n");
        // The bare "nameserver" line is expected to be skipped. The IPv6 server appears only in
        // the newer layout's lists.
        write("etc/resolv.conf",
              "# fixture\nsearch example.org corp.example\nnameserver 192.0.2.53\nnameserver 2001:db8::53\n"
              "nameserver 192.0.2.54\nnameserver\nnameserver 192.0.2.55\n");
        write("proc/net/route",
              "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
              "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
              "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
              "eth0\t00000000\n");
        // The first row is the ::/0 default route via fe80::1 on eth0, expected as eth0's IPv6
        // gateway. The second is a /64 prefix route with no gateway.
        write("proc/net/ipv6_route",
              "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
              "fe800000000000000000000000000001 00000400 00000002 00000000 00000003     eth0\n"
              "20010db8000000000000000000000000 40 00000000000000000000000000000000 00 "
              "00000000000000000000000000000000 00000100 00000001 00000000 00000001     eth0\n");
        // The name is fully qualified; GetNetworkParams is expected to report only "fixture-host",
        // the part before the first dot.
        write("proc/sys/kernel/hostname", "fixture-host.example.org\n");
        write("proc/sys/net/ipv4/ip_forward", "0\n");
        write("proc/net/arp",
              "IP address       HW type     Flags       HW address            Mask     Device\n"
              "192.168.1.1      0x1         0x2         52:54:00:aa:bb:cc     *        eth0\n"
              "127.0.0.3        0x1         0x0         00:00:00:00:00:00     *        lo\n"
              "127.0.0.4        0x1\n");
    }

    // home_.file maps a relative path into the temporary folder that every fixture file is written
    // under.
    velmora_test::ScopedHome home_;
};

TEST_F(IpHelperFixture, AdapterTypesAddressesAndDadStates) {
    writeMachine();
    const Listing listing = listAdapters();
    ASSERT_EQ(listing.result, 0u);
    std::map<std::string, const IP_ADAPTER_ADDRESSES*> byName;
    std::vector<std::string> order;
    for (auto* a = listing.first(); a != nullptr; a = a->Next) {
        // byName allows lookup by adapter name; order records list order for the check below.
        byName[a->AdapterName] = a;
        order.push_back(a->AdapterName);
    }
    // Broken links (no index, a type that is no number, index 0) give no adapter; an unknown type its number.
    EXPECT_EQ(order, (std::vector<std::string>{"lo", "eth0", "wlan0", "tun0", "ppp0", "odd0"}));
    // wlan0's 71 comes from its wireless folder rather than its type file.
    const std::map<std::string, uint32_t> types = {{"lo", 24},    {"eth0", 6},  {"wlan0", 71},
                                                   {"tun0", 131}, {"ppp0", 23}, {"odd0", 824}};
    for (const auto& [name, type] : types) EXPECT_EQ(byName[name]->IfType, type) << name;

    const IP_ADAPTER_ADDRESSES* eth0 = byName["eth0"];
    // The five accepted eth0 lines appear in file order, IPv4 and IPv6 mixed, each with its own
    // prefix length.
    EXPECT_EQ(summary(eth0),
              "eth0 2 6 52:54:00:12:34:56 192.168.1.10/24 fe80::5054:ff:fe12:3456/64 2001:db8::10/64 "
              "2001:db8::11/64 192.168.1.11/24");
    std::vector<int> states;
    std::vector<std::pair<uint32_t, uint32_t>> lifetimes;
    for (auto* u = eth0->FirstUnicastAddress; u != nullptr; u = u->Next) {
        states.push_back(u->DadState);
        lifetimes.emplace_back(u->ValidLifetime, u->PreferredLifetime);
    }
    // One state per accepted address, in the order listed in summary() above.
    EXPECT_EQ(states, (std::vector<int>{4, 1, 2, 3, 4}));
    // Index 3 is 2001:db8::11, whose line gives valid 3600 and preferred 0.
    EXPECT_EQ(lifetimes[3], (std::pair<uint32_t, uint32_t>{3600, 0}));
    EXPECT_EQ(eth0->Length, sizeof(IP_ADAPTER_ADDRESSES));
    // The entry at position 1 carries eth0's interface index, 2.
    EXPECT_EQ(eth0->ZoneIndices[1], 2u);
    EXPECT_EQ(eth0->Flags & IP_ADAPTER_DHCP_ENABLED, 0u);
    EXPECT_EQ(std::u16string(eth0->Description), u"eth0");
    // odd0's two-byte address is kept at length 2, not padded to six.
    EXPECT_EQ(macText(byName["odd0"]->PhysicalAddress, byName["odd0"]->PhysicalAddressLength, '-'), "00-11");
    // tun0's empty address file gives a zero-length physical address.
    EXPECT_EQ(byName["tun0"]->PhysicalAddressLength, 0u);

    // Every adapter carries the DNS servers of resolv.conf in order, both families.
    for (const auto& [name, adapter] : byName) {
        std::vector<std::string> servers;
        for (auto* d = adapter->FirstDnsServerAddress; d != nullptr; d = d->Next)
            servers.push_back(addressText(d->Address.lpSockaddr));
        EXPECT_EQ(servers,
                  (std::vector<std::string>{"192.0.2.53", "2001:db8::53", "192.0.2.54", "192.0.2.55"}))
            << name;
    }
    // Default gateways, IPv4 first; only the default routes count.
    std::vector<std::string> gateways;
    // Only the two default routes yield gateways; the on-link IPv4 route and the 2001:db8::/64
    // route add none.
    for (auto* g = eth0->FirstGatewayAddress; g != nullptr; g = g->Next)
        gateways.push_back(addressText(g->Address.lpSockaddr));
    EXPECT_EQ(gateways, (std::vector<std::string>{"192.168.1.1", "fe80::1"}));
    // wlan0 has no route rows, so it has no gateway.
    EXPECT_EQ(byName["wlan0"]->FirstGatewayAddress, nullptr);
    // Prefixes: the network part of each address.
    ASSERT_NE(eth0->FirstPrefix, nullptr);
    EXPECT_EQ(addressText(eth0->FirstPrefix->Address.lpSockaddr), "192.168.1.0");
    EXPECT_EQ(eth0->FirstPrefix->PrefixLength, 24u);
    // Without the flags, no prefixes and no gateways; IPv4 only when asked.
    const Listing bare = listAdapters(0);
    ASSERT_EQ(bare.result, 0u);
    // The first adapter is lo and the next is eth0, which had a prefix and a gateway when the
    // flags were set.
    EXPECT_EQ(bare.first()->FirstPrefix, nullptr);
    EXPECT_EQ(bare.first()->Next->FirstGatewayAddress, nullptr);
}

TEST_F(IpHelperFixture, SizeProtocolAndEmptySource) {
    writeMachine();
    uint32_t size = 0;
    // The fixture has six valid adapters, so the size must exceed six bare structs plus their
    // lists.
    ASSERT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0xD0, nullptr, nullptr, &size), ERROR_BUFFER_OVERFLOW);
    ASSERT_GT(size, 6 * sizeof(IP_ADAPTER_ADDRESSES));
    // Sixty-four guard bytes of 0x7E follow the reported size.
    std::vector<char> block(size + 64, 0x7E);
    uint32_t shorter = size - 1;
    // One byte short is refused, the exact size is reported back through the pointer, and the
    // check after shows not a single byte was written.
    EXPECT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0xD0, nullptr,
                                   reinterpret_cast<IP_ADAPTER_ADDRESSES*>(block.data()), &shorter),
              ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(shorter, size);
    for (char c : block) ASSERT_EQ(c, 0x7E);
    uint32_t exact = size;
    EXPECT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0xD0, nullptr,
                                   reinterpret_cast<IP_ADAPTER_ADDRESSES*>(block.data()), &exact),
              0u);
    // With the exact size, bytes from size onward must still hold the guard value.
    for (size_t i = size; i < block.size(); ++i) ASSERT_EQ(block[i], 0x7E);
    // A null size pointer and an unknown family (12345) are both ERROR_INVALID_PARAMETER.
    EXPECT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0xD0, nullptr, nullptr, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(GetAdaptersAddresses(12345, 0xD0, nullptr, nullptr, &size), ERROR_INVALID_PARAMETER);

    // Removing sys removes every link. Both layouts then answer ERROR_NO_DATA instead of asking
    // for a buffer.
    std::filesystem::remove_all(home_.file("sys"));
    size = 0;
    EXPECT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0xD0, nullptr, nullptr, &size), ERROR_NO_DATA);
    EXPECT_EQ(GetAdaptersInfo(nullptr, &size), ERROR_NO_DATA);
}

TEST_F(IpHelperFixture, OldLayoutsWithTheirListsAndPerAdapterDnsServers) {
    writeMachine();
    uint32_t size = 0;
    ASSERT_EQ(GetAdaptersInfo(nullptr, &size), ERROR_BUFFER_OVERFLOW);
    std::vector<char> block(size);
    auto* info = reinterpret_cast<IP_ADAPTER_INFO*>(block.data());
    ASSERT_EQ(GetAdaptersInfo(info, &size), 0u);
    // The old layout keeps the same order: lo first, then eth0.
    const IP_ADAPTER_INFO* eth0 = info->Next;
    ASSERT_NE(eth0, nullptr);
    EXPECT_STREQ(eth0->AdapterName, "eth0");
    EXPECT_EQ(eth0->Type, 6u);
    EXPECT_EQ(eth0->DhcpEnabled, 0u);
    EXPECT_EQ(macText(eth0->Address, eth0->AddressLength, '-'), "52-54-00-12-34-56");
    EXPECT_STREQ(eth0->IpAddressList.IpAddress.String, "192.168.1.10");
    EXPECT_STREQ(eth0->IpAddressList.IpMask.String, "255.255.255.0");
    ASSERT_NE(eth0->IpAddressList.Next, nullptr);
    EXPECT_STREQ(eth0->IpAddressList.Next->IpAddress.String, "192.168.1.11");
    EXPECT_EQ(eth0->IpAddressList.Next->Next, nullptr);
    EXPECT_STREQ(eth0->GatewayList.IpAddress.String, "192.168.1.1");
    const IP_ADAPTER_INFO* wlan0 = eth0->Next;
    EXPECT_STREQ(wlan0->IpAddressList.IpAddress.String, "0.0.0.0");
    EXPECT_STREQ(wlan0->GatewayList.IpAddress.String, "0.0.0.0");
    EXPECT_EQ(wlan0->Type, 71u);

    size = 0;
    // Index 2 is eth0, queried with the same two-call protocol.
    ASSERT_EQ(GetPerAdapterInfo(2, nullptr, &size), ERROR_BUFFER_OVERFLOW);
    std::vector<char> per(size);
    auto* perAdapter = reinterpret_cast<IP_PER_ADAPTER_INFO*>(per.data());
    ASSERT_EQ(GetPerAdapterInfo(2, perAdapter, &size), 0u);
    std::vector<std::string> servers;
    for (const IP_ADDR_STRING* s = &perAdapter->DnsServerList; s != nullptr; s = s->Next)
        servers.push_back(s->IpAddress.String);
    // Only the IPv4 servers are listed here; 2001:db8::53 is dropped.
    EXPECT_EQ(servers, (std::vector<std::string>{"192.0.2.53", "192.0.2.54", "192.0.2.55"}));
    // CurrentDnsServer points at the first entry, the one embedded in the struct.
    EXPECT_EQ(perAdapter->CurrentDnsServer, &perAdapter->DnsServerList);
    // An index with no adapter is refused even when only the size is asked for.
    EXPECT_EQ(GetPerAdapterInfo(99, nullptr, &size), ERROR_INVALID_PARAMETER);
}

TEST_F(IpHelperFixture, NetworkParamsFromTheFixture) {
    writeMachine();
    for (const char* forwarding : {"0", "1"}) {
        SCOPED_TRACE(forwarding);
        write("proc/sys/net/ipv4/ip_forward", std::string(forwarding) + "\n");
        uint32_t size = 0;
        ASSERT_EQ(GetNetworkParams(nullptr, &size), ERROR_BUFFER_OVERFLOW);
        // The first of the three IPv4 servers lives inside FIXED_INFO, so the other two need two
        // chained IP_ADDR_STRING after it. Three servers therefore make two extra entries.
        EXPECT_EQ(size, sizeof(FIXED_INFO) + 2 * sizeof(IP_ADDR_STRING));
        std::vector<char> block(size);
        auto* fixed = reinterpret_cast<FIXED_INFO*>(block.data());
        ASSERT_EQ(GetNetworkParams(fixed, &size), 0u);
        EXPECT_STREQ(fixed->HostName, "fixture-host");
        EXPECT_STREQ(fixed->DomainName, "example.org");
        std::vector<std::string> servers;
        for (const IP_ADDR_STRING* s = &fixed->DnsServerList; s != nullptr; s = s->Next)
            servers.push_back(s->IpAddress.String);
        EXPECT_EQ(servers, (std::vector<std::string>{"192.0.2.53", "192.0.2.54", "192.0.2.55"}));
        ASSERT_EQ(fixed->CurrentDnsServer, &fixed->DnsServerList);
        // EnableRouting follows the ip_forward file rewritten at the top of each round.
        EXPECT_EQ(fixed->EnableRouting, forwarding[0] == '1' ? 1u : 0u);
        // NetBIOS over TCP/IP does not exist on Linux: no node type, no scope.
        EXPECT_EQ(fixed->NodeType, 0u);
        EXPECT_STREQ(fixed->ScopeId, "");
    }
}

// Copies just the fixed struct out of the block, which is freed on return. The copy's list
// pointers therefore refer into freed memory, so callers read only scalar flags such as
// EnableProxy and EnableDns.
FIXED_INFO networkParams() {
    uint32_t size = 0;
    EXPECT_EQ(GetNetworkParams(nullptr, &size), ERROR_BUFFER_OVERFLOW);
    std::vector<char> block(size);
    EXPECT_EQ(GetNetworkParams(reinterpret_cast<FIXED_INFO*>(block.data()), &size), 0u);
    FIXED_INFO fixed{};
    std::memcpy(static_cast<void*>(&fixed), block.data(), sizeof fixed);
    return fixed;
}

// Proxy ARP is on when any interface answers for others ("all" or one of its own; "default" only seeds new
// interfaces); DNS is on when the resolver's "hosts" services ask it, as the C library's default does.
TEST_F(IpHelperFixture, ProxyArpAndDnsFlagsFromTheirSettings) {
    writeMachine();
    struct ProxyCase {
        const char *all, *eth0, *defaults;
        uint32_t enabled;
    };
    // Values are all, eth0 and default, then the expected flag. Only the last case sets default
    // alone, and it gives 0.
    for (const ProxyCase c : {ProxyCase{"0", "0", "0", 0}, ProxyCase{"1", "0", "0", 1},
                              ProxyCase{"0", "1", "0", 1}, ProxyCase{"0", "0", "1", 0}}) {
        SCOPED_TRACE(std::string(c.all) + c.eth0 + c.defaults);
        // All three files are rewritten every round, so no earlier case's value carries over.
        write("proc/sys/net/ipv4/conf/all/proxy_arp", std::string(c.all) + "\n");
        write("proc/sys/net/ipv4/conf/eth0/proxy_arp", std::string(c.eth0) + "\n");
        write("proc/sys/net/ipv4/conf/default/proxy_arp", std::string(c.defaults) + "\n");
        EXPECT_EQ(networkParams().EnableProxy, c.enabled);
    }
    struct DnsCase {
        const char* nsswitch;  // null: no file
        uint32_t enabled;
    };
    // No file, or a file with no hosts line, counts as DNS on. A hosts line enables it through
    // "dns" or "resolve". A "dns" after '#' is a comment and leaves it off.
    for (const DnsCase c : {DnsCase{nullptr, 1}, DnsCase{"passwd: files\nhosts:  files dns\n", 1},
                            DnsCase{"hosts: files resolve [!UNAVAIL=return] myhostname\n", 1},
                            DnsCase{"hosts: files mdns4_minimal [NOTFOUND=return] # dns\n", 0},
                            DnsCase{"passwd: files\n", 1}}) {
        SCOPED_TRACE(c.nsswitch ? c.nsswitch : "(none)");
        // Removed every round so the null case really has no file; remove on a missing path only
        // returns false.
        std::filesystem::remove(home_.file("etc/nsswitch.conf"));
        if (c.nsswitch) write("etc/nsswitch.conf", c.nsswitch);
        EXPECT_EQ(networkParams().EnableDns, c.enabled);
    }
}

TEST_F(IpHelperFixture, InterfaceMapFromTheFixture) {
    writeMachine();
    uint32_t rc = 0;
    // The six valid links appear in index order, with the three broken ones left out.
    EXPECT_EQ(interfaceMap(&rc),
              (std::vector<std::pair<uint32_t, std::string>>{
                  {1, "lo"}, {2, "eth0"}, {3, "wlan0"}, {4, "tun0"}, {5, "ppp0"}, {6, "odd0"}}));
    EXPECT_EQ(rc, 0u);
    // A null size pointer is refused even when no buffer is given.
    EXPECT_EQ(GetInterfaceInfo(nullptr, nullptr), ERROR_INVALID_PARAMETER);
    std::filesystem::remove_all(home_.file("sys"));
    uint32_t size = 0;
    // With sys gone, no interfaces remain and the size query answers ERROR_NO_DATA.
    EXPECT_EQ(GetInterfaceInfo(nullptr, &size), ERROR_NO_DATA);
}

// Two interfaces hold an entry for the same address; a source address picks the one of its interface.
TEST_F(IpHelperFixture, SendArpThroughTheSourcesInterface) {
    writeMachine();
    write("addresses", "2 192.168.1.10/24\n3 192.168.2.10/24\n");
    write("proc/net/arp",
          "IP address       HW type     Flags       HW address            Mask     Device\n"
          "192.168.1.1      0x1         0x2         52:54:00:aa:bb:cc     *        eth0\n"
          "192.168.1.1      0x1         0x2         52:54:00:dd:ee:ff     *        wlan0\n");
    struct SourceCase {
        const char* source;
        uint32_t result;
        const char* mac;
    };
    for (const SourceCase c :
         {SourceCase{"0.0.0.0", 0, "52-54-00-aa-bb-cc"}, SourceCase{"192.168.1.10", 0, "52-54-00-aa-bb-cc"},
          SourceCase{"192.168.2.10", 0, "52-54-00-dd-ee-ff"}, SourceCase{"10.9.9.9", ERROR_NOT_FOUND, ""}}) {
        SCOPED_TRACE(c.source);
        uint8_t mac[6] = {};
        uint32_t length = sizeof mac;
        EXPECT_EQ(SendARP(inet_addr("192.168.1.1"), inet_addr(c.source), mac, &length), c.result);
        if (c.result == 0) {
            EXPECT_EQ(macText(mac, length, '-'), c.mac);
        }
    }
}

TEST_F(IpHelperFixture, SendArpReadsTheTableAndGivesUpAfterTheWait) {
    writeMachine();
    // The first byte is preset to 0xFF so a successful call is seen to overwrite it.
    uint8_t mac[6] = {0xFF, 0, 0, 0, 0, 0};
    uint32_t length = sizeof mac;
    EXPECT_EQ(SendARP(inet_addr("192.168.1.1"), 0, mac, &length), 0u);
    EXPECT_EQ(macText(mac, length, '-'), "52-54-00-aa-bb-cc");

    // An incomplete entry, a truncated line and an address the table lacks end after the wait, which runs on
    // the test clock. They are loopback addresses, so the datagram that asks for resolution stays here.
    ManualClock testClock;
    // ScopedClock installs testClock for the rest of the test, so the waits below take no real
    // time.
    ScopedClock scoped(testClock);
    for (const char* address : {"127.0.0.3", "127.0.0.4", "127.0.0.2"}) {
        SCOPED_TRACE(address);
        const uint64_t before = testClock.tickMillis();
        length = sizeof mac;
        EXPECT_EQ(SendARP(inet_addr(address), 0, mac, &length), ERROR_BAD_NET_NAME);
        // Elapsed test time must reach kArpWaitMillis, showing the call waited before giving up
        // rather than failing at once.
        EXPECT_GE(testClock.tickMillis() - before, kArpWaitMillis);
    }
    // Five bytes cannot hold the six-byte MAC, so the call answers ERROR_INVALID_USER_BUFFER.
    length = 5;
    EXPECT_EQ(SendARP(inet_addr("192.168.1.1"), 0, mac, &length), ERROR_INVALID_USER_BUFFER);
    // With length still 5, a zero destination and a null buffer both give ERROR_INVALID_PARAMETER.
    // Those checks therefore take precedence over the length check.
    EXPECT_EQ(SendARP(0, 0, mac, &length), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(SendARP(inet_addr("192.168.1.1"), 0, nullptr, &length), ERROR_INVALID_PARAMETER);
}

TEST(IpHelperBindings, CallsWithoutALinuxEquivalentAnswerNotSupported) {
    IpHelperSetRoot("");
    using dorvane::components::bindSystemFunction;
    using dorvane::components::loadSystemLibrary;
    // Both libraries are looked up by their Windows file names, including the upper-case one.
    const auto* iphlpapi = loadSystemLibrary("iphlpapi.dll");
    const auto* dnsapi = loadSystemLibrary("DNSAPI.DLL");
    ASSERT_NE(iphlpapi, nullptr);
    ASSERT_NE(dnsapi, nullptr);
    // Each of these six implemented calls must be exported by name.
    for (const char* name : {"GetNetworkParams", "GetAdaptersAddresses", "GetAdaptersInfo",
                             "GetPerAdapterInfo", "SendARP", "ResolveIpNetEntry2"})
        EXPECT_NE(bindSystemFunction(iphlpapi, name), nullptr) << name;

    using InterfaceInfoFn = uint32_t (*)(IP_INTERFACE_INFO*, uint32_t*);
    using DhcpFn = uint32_t (*)(IP_ADAPTER_INDEX_MAP*);
    uint32_t size = 0;
    auto interfaceInfo = reinterpret_cast<InterfaceInfoFn>(bindSystemFunction(iphlpapi, "GetInterfaceInfo"));
    ASSERT_NE(interfaceInfo, nullptr);
    // With the root back on the machine, the interface map has entries, so the size query asks for
    // a buffer.
    EXPECT_EQ(interfaceInfo(nullptr, &size), ERROR_BUFFER_OVERFLOW);  // the interface map exists here
    IP_ADAPTER_INDEX_MAP adapter{};
    for (const char* name : {"IpReleaseAddress", "IpRenewAddress"}) {
        auto dhcp = reinterpret_cast<DhcpFn>(bindSystemFunction(iphlpapi, name));
        ASSERT_NE(dhcp, nullptr) << name;
        // DHCP release and renew have no equivalent and answer ERROR_NOT_SUPPORTED.
        EXPECT_EQ(dhcp(&adapter), ERROR_NOT_SUPPORTED) << name;
    }

    auto flush = reinterpret_cast<bool (*)()>(bindSystemFunction(dnsapi, "DnsFlushResolverCache"));
    ASSERT_NE(flush, nullptr);
    // The last error is cleared first, so the check after the call sees the value the call itself
    // set.
    SetLastError(0);
    EXPECT_FALSE(flush());
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    auto table =
        reinterpret_cast<bool (*)(DNS_CACHE_ENTRY**)>(bindSystemFunction(dnsapi, "DnsGetCacheDataTable"));
    ASSERT_NE(table, nullptr);
    // entries is preset to a non-null dummy address, so the check below sees the call reset it to
    // null.
    DNS_CACHE_ENTRY* entries = reinterpret_cast<DNS_CACHE_ENTRY*>(&size);
    SetLastError(0);
    EXPECT_FALSE(table(&entries));
    EXPECT_EQ(entries, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    using QueryFn = int32_t (*)(const char16_t*, uint16_t, uint32_t, void*, DNS_RECORD**, void*);
    auto query = reinterpret_cast<QueryFn>(bindSystemFunction(dnsapi, "DnsQuery_W"));
    ASSERT_NE(query, nullptr);
    DNS_RECORD* records = nullptr;
    EXPECT_EQ(query(u"localhost", DNS_TYPE_A, DNS_QUERY_STANDARD, nullptr, &records, nullptr),
              int32_t(ERROR_NOT_SUPPORTED));
    // The failed query leaves no record list to free.
    EXPECT_EQ(records, nullptr);
    auto listFree = reinterpret_cast<void (*)(DNS_RECORD*, DNS_FREE_TYPE)>(
        bindSystemFunction(dnsapi, "DnsRecordListFree"));
    ASSERT_NE(listFree, nullptr);
    // Called with a null list only to show it returns.
    listFree(nullptr, DnsFreeRecordList);
}

}  // namespace
}  // namespace win32
