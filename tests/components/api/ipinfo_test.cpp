// The IPInfo component through its exports and wrapper: adapters against iproute2 and the IP helper's fixture
// folders, look-ups against getent and against a dnsmasq of the test's own, and the paths Linux has no
// equivalent for (DHCP, the DNS client cache) with test bindings that answer as Windows would.
#include "components/api/ipinfo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "components/net/ipinfo_component.h"
#include "platform/win32/clock.h"
#include "platform/win32/dns_cache.h"
#include "platform/win32/iphlp.h"
#include "platform/win32/window.h"
#include "platform/win32/winsock_async.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_home.h"
#include "tests/support/temp_dir.h"

namespace dorvane::components::api {
namespace {

// Runs the command through the shell and returns everything it wrote to standard output. It
// returns an empty string when popen fails. The exit status is discarded, so callers check for
// empty output instead.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char chunk[512];
    // Reads in 512-byte chunks until fread returns 0, at end of output or on a read error,
    // appending exactly the n bytes each read delivered.
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
    ::pclose(pipe);
    return out;
}

// Returns the whitespace-separated word at the zero-based index, or "" when the text has fewer
// words. For example, index 1 of "domain 53/tcp" gives "53/tcp", which std::stoi later reads as
// 53.
std::string firstWord(const std::string& text, int index = 0) {
    std::istringstream in(text);
    std::string word;
    // Each pass reads one more word, so after index + 1 successful reads `word` holds the wanted
    // one.
    for (int i = 0; i <= index; ++i)
        if (!(in >> word)) return "";
    return word;
}

// One RequestComplete event as the component raised it: the request id, the status code and the
// description text.
struct Completion {
    int32_t requestId, status;
    std::string description;
};

// Test double that records every Error and RequestComplete event instead of acting on it. It also
// gives short helpers over the text getter, the config call and the text-argument method call.
class RecordingIPInfo : public IPInfo {
  public:
    std::vector<std::pair<int32_t, std::string>> errors;
    std::vector<Completion> completions;

    // Keeps the code and description in arrival order and returns 0, so the component carries on
    // after each error.
    int32_t FireError(IPInfoErrorEventParams* e) override {
        errors.emplace_back(e->ErrorCode, e->Description);
        return 0;
    }
    int32_t FireRequestComplete(IPInfoRequestCompleteEventParams* e) override {
        completions.push_back({e->RequestId, e->StatusCode, e->Description});
        return 0;
    }
    // Text getter for a property id, passed straight through to getText.
    std::string text(int32_t property) { return getText(property); }
    // Sends one config string such as "Key" or "Key=Value" and expects a 0 return. A null answer
    // becomes "", so setting a value reads back as an empty string.
    std::string query(const std::string& key) {
        const char* answer = nullptr;
        EXPECT_EQ(config(key.c_str(), &answer), 0) << key;
        return answer ? answer : "";
    }
    // Calls a method taking one text argument. It returns the text answer, or "" for a null
    // answer, and stores the numeric result through rc when rc is given.
    std::string call1(int32_t method, const char* argument, int32_t* rc = nullptr) {
        const char* answer = nullptr;
        const int32_t result = callWithText(method, argument, &answer);
        if (rc) *rc = result;
        return answer ? answer : "";
    }
    // Pumps until `count` completions arrived (or 10 s passed).
    bool waitForCompletions(size_t count) {
        // Each DoEvents call dispatches pending replies, so a completion arrives in `completions`
        // only during one of these calls.
        for (int i = 0; i < 1000 && completions.size() < count; ++i) call(kDoEvents);
        return completions.size() >= count;
    }
    // Reaches the hidden window of the component's core through the underlying ComponentObject, so
    // tests can post reply messages to it directly.
    win32::HWND window() { return static_cast<ComponentObject*>(object())->core()->hiddenWindow(); }
};

// Fixture that starts the IPInfo module for each test and snapshots its two slot tables of bound
// functions. Any test binding is undone when the test ends.
class IPInfoTest : public ::testing::Test {
  protected:
    // The module must be initialised before module(ComponentKind::IPInfo) is touched, because the
    // slot tables are copied from it on the next lines.
    void SetUp() override {
        _Quillnet_IPInfo_StaticInit(nullptr);
        Module& m = module(ComponentKind::IPInfo);
        // Raw copies of the function-pointer slots; TearDown writes them back byte for byte.
        std::memcpy(savedIpHelper_, m.ipHelper, sizeof savedIpHelper_);
        std::memcpy(savedDnsApi_, m.dnsApi, sizeof savedDnsApi_);
    }
    // Restores the slots before StaticDestroy so the module ends with its own bindings. Clearing
    // the IP helper root makes later tests read the machine again instead of the fixture folder.
    void TearDown() override {
        Module& m = module(ComponentKind::IPInfo);
        std::memcpy(m.ipHelper, savedIpHelper_, sizeof savedIpHelper_);
        std::memcpy(m.dnsApi, savedDnsApi_, sizeof savedDnsApi_);
        _Quillnet_IPInfo_StaticDestroy();
        win32::IpHelperSetRoot("");
    }
    // Replaces one IP helper slot; nullptr makes the component treat that function as unavailable,
    // as the per-adapter and IPv6 ARP tests show.
    void bind(int32_t slot, void* fn) { module(ComponentKind::IPInfo).ipHelper[slot] = fn; }
    void bindDns(int32_t slot, void* fn) { module(ComponentKind::IPInfo).dnsApi[slot] = fn; }
    // Writes a file below the scoped home, creating its parent folders first. Any earlier content
    // is replaced.
    void write(const std::string& relative, const std::string& text) {
        const std::filesystem::path path = home_.file(relative);
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    // Creates the three sysfs files the IP helper reads for one link: interface index, hardware
    // type and MAC address, each newline-terminated.
    void link(const std::string& name, const std::string& index, const std::string& type,
              const std::string& mac) {
        write("sys/class/net/" + name + "/ifindex", index + "\n");
        write("sys/class/net/" + name + "/type", type + "\n");
        write("sys/class/net/" + name + "/address", mac + "\n");
    }
    // Three links with addresses in several DAD states, three IPv4 DNS servers, an ARP table.
    void writeFixture() {
        // Loopback, Ethernet and tunnel links with indices 1 to 3. The type values map to the
        // LOOPBACK, ETHERNET and TUNNEL texts checked in the tests. The tunnel has an empty MAC.
        link("lo", "1", "772", "00:00:00:00:00:00");
        link("eth0", "2", "1", "52:54:00:12:34:56");
        link("tun0", "3", "65534", "");
        write("addresses",
              "1 127.0.0.1/8 80 4294967295 4294967295\n"
              "2 192.168.1.10/24 80\n"
              "2 fe80::5054:ff:fe12:3456/64 40\n"
              "2 2001:db8::10/64 20 3600 0\n"
              "2 192.168.1.11/24 08\n");
        // Four servers, one of them IPv6. The IPv6 one shows up in the per-adapter list of the new
        // interface but never in DnsServer or OtherDnsServers.
        write("etc/resolv.conf",
              "search example.org\nnameserver 192.0.2.53\nnameserver 2001:db8::53\nnameserver 192.0.2.54\n"
              "nameserver 192.0.2.55\n");
        write("proc/sys/kernel/hostname", "fixture-host\n");
        write("proc/sys/net/ipv4/ip_forward", "1\n");
        write("proc/sys/net/ipv4/conf/eth0/proxy_arp", "1\n");
        // A "dns" source in the hosts line is what makes DnsEnabled read 1 in the fixture test.
        write("etc/nsswitch.conf", "hosts: files dns\n");
        // A single ARP entry. HardwareAddresses expects this MAC, with dashes, for 192.168.1.1.
        write("proc/net/arp",
              "IP address       HW type     Flags       HW address            Mask     Device\n"
              "192.168.1.1      0x1         0x2         52:54:00:aa:bb:cc     *        eth0\n");
        // Pointing the IP helper at the home folder must come last, after every file exists.
        // Objects created afterwards read the fixture instead of the machine.
        win32::IpHelperSetRoot(home_.path());
    }

    // Temporary home folder that holds the fixture files.
    velmora_test::ScopedHome home_;
    // Zero-initialised until SetUp copies the module's slots in.
    void* savedIpHelper_[kIpHelperSlots] = {};
    void* savedDnsApi_[kDnsApiSlots] = {};
};

// `ip -j address` condensed by Python: name, first IPv4, first IPv6, the other addresses.
const char* kIpSummary = R"(python3 -c '
import json, subprocess
for link in json.loads(subprocess.run(["ip", "-j", "address"], capture_output=True, check=True).stdout):
    first4 = first6 = None
    others = []
    for a in link.get("addr_info", []):
        if a["family"] == "inet" and first4 is None: first4 = a["local"]
        elif a["family"] == "inet6" and first6 is None: first6 = a["local"]
        else: others.append(a["local"])
    print("|".join([link["ifname"], first4 or "", first6 or "", " ".join(others)]))
')";

// Compares every adapter with a Python condensation of `ip -j address`. It relies on the component
// listing links in the same order as iproute2 and splitting addresses the same way.
TEST_F(IPInfoTest, MachineAdaptersAgreeWithIproute2) {
    std::vector<std::string> expected;
    // One expected "name|first IPv4|first IPv6|others" line per link, in iproute2's order.
    std::istringstream lines(run(kIpSummary));
    for (std::string line; std::getline(lines, line);) expected.push_back(line);
    ASSERT_FALSE(expected.empty());

    RecordingIPInfo info;
    ASSERT_NE(info.object(), nullptr);
    const auto count = info.getInt(IPInfo::kAdapterCount);
    // The adapter count must equal the number of links iproute2 reports, or the index-by-index
    // comparison below would be meaningless.
    ASSERT_EQ(size_t(count), expected.size());
    bool sawLoopback = false;
    // Selecting an index loads that adapter's fields; the four text properties are then joined in
    // the same "|" format the Python prints.
    for (int32_t i = 0; i < count; ++i) {
        ASSERT_EQ(info.setInt(IPInfo::kAdapterIndex, i), 0) << info.lastError();
        const std::string actual =
            info.text(IPInfo::kAdapterName) + "|" + info.text(IPInfo::kAdapterIPAddress) + "|" +
            info.text(IPInfo::kAdapterIPv6Address) + "|" + info.text(IPInfo::kAdapterOtherIPAddresses);
        EXPECT_EQ(actual, expected[size_t(i)]);
        if (info.text(IPInfo::kAdapterName) == "lo") {
            sawLoopback = true;
            EXPECT_EQ(info.text(IPInfo::kAdapterIPAddress), "127.0.0.1");
            EXPECT_EQ(info.text(IPInfo::kAdapterSubnetMask), "255.0.0.0");
            EXPECT_EQ(info.text(IPInfo::kAdapterType), "LOOPBACK");
            EXPECT_EQ(info.text(IPInfo::kAdapterPhysicalAddress), "00-00-00-00-00-00");
            EXPECT_EQ(info.query("AdapterDadState"), "Preferred");
            // The UTF-16 form of a text property.
            const auto* wide = reinterpret_cast<const char16_t*>(
                info.exports().get(info.object(), 10000 + IPInfo::kAdapterName, 0, nullptr));
            ASSERT_NE(wide, nullptr);
            EXPECT_EQ(std::u16string(wide), u"lo");
        }
    }
    EXPECT_TRUE(sawLoopback);
    // Valid indices run from 0 to count − 1, so count itself fails with 169. While adapters exist,
    // -1 fails the same way.
    EXPECT_EQ(info.setInt(IPInfo::kAdapterIndex, int32_t(count)), 169);
    EXPECT_EQ(info.lastError(), std::string("Bad Adapter Index."));
    EXPECT_EQ(info.setInt(IPInfo::kAdapterIndex, -1), 169);
    // Read-only and unknown ids refuse a Set; unknown ids read 0; no indexed properties.
    for (int32_t id : {1, 2, 9, 22, 35, 41}) EXPECT_EQ(info.setInt(id, 1), -1) << id;
    EXPECT_EQ(info.getInt(41), 0);
    // checkIndex returns 0 because no property takes an index.
    EXPECT_EQ(info.exports().checkIndex(info.object(), IPInfo::kAdapterName, 5), 0);
    EXPECT_EQ(info.query("UseOldAPI"), "False");
    EXPECT_EQ(info.query("DefaultToMachineSettings"), "True");
    EXPECT_EQ(info.query("BlockingResolve"), "False");
}

// Runs the adapter and machine properties against the fixture folder, then removes links one by
// one to see how a shrinking adapter list is handled.
TEST_F(IPInfoTest, FixtureAdaptersMachineAndVanishingAdapter) {
    writeFixture();
    RecordingIPInfo info;
    // lo, eth0 and tun0, so index 1 selects eth0.
    ASSERT_EQ(info.getInt(IPInfo::kAdapterCount), 3);
    ASSERT_EQ(info.setInt(IPInfo::kAdapterIndex, 1), 0);
    EXPECT_EQ(info.text(IPInfo::kAdapterName), "eth0");
    EXPECT_EQ(info.getInt(IPInfo::kAdapterInterfaceIndex), 2);
    EXPECT_EQ(info.text(IPInfo::kAdapterType), "ETHERNET");
    EXPECT_EQ(info.text(IPInfo::kAdapterPhysicalAddress), "52-54-00-12-34-56");
    EXPECT_EQ(info.text(IPInfo::kAdapterIPAddress), "192.168.1.10");
    EXPECT_EQ(info.text(IPInfo::kAdapterSubnetMask), "255.255.255.0");
    EXPECT_EQ(info.text(IPInfo::kAdapterIPv6Address), "fe80::5054:ff:fe12:3456");
    // The other addresses are the IPv6 global one and the second IPv4 one, in the order the
    // addresses file lists them.
    EXPECT_EQ(info.text(IPInfo::kAdapterOtherIPAddresses), "2001:db8::10 192.168.1.11");
    // Each DAD-state key follows its address property: first IPv4, first IPv6, then the other
    // addresses in the same order.
    EXPECT_EQ(info.query("AdapterDadState"), "Preferred");
    EXPECT_EQ(info.query("AdapterIPv6DadState"), "Tentative");
    EXPECT_EQ(info.query("AdapterOtherDadStates"), "Deprecated Duplicate");
    // The per-adapter list keeps every server from resolv.conf, including the IPv6 one.
    EXPECT_EQ(info.text(IPInfo::kAdapterDnsServers), "192.0.2.53 2001:db8::53 192.0.2.54 192.0.2.55");
    EXPECT_EQ(info.getInt(IPInfo::kAdapterDhcpEnabled), 0);
    EXPECT_EQ(info.text(IPInfo::kAdapterLeaseExpires), "");
    // The zone index equals eth0's interface index, 2.
    EXPECT_EQ(info.getInt(IPInfo::kAdapterZoneIndex), 2);
    EXPECT_EQ(info.text(IPInfo::kDomainName), "example.org");
    EXPECT_EQ(info.text(IPInfo::kDnsServer), "192.0.2.53");
    // Lists the IPv4 servers after the first one; 2001:db8::53 is left out.
    EXPECT_EQ(info.text(IPInfo::kOtherDnsServers), "192.0.2.54 192.0.2.55");
    EXPECT_EQ(info.getInt(IPInfo::kRoutingEnabled), 1);
    EXPECT_EQ(info.getInt(IPInfo::kProxyEnabled), 1);
    EXPECT_EQ(info.getInt(IPInfo::kDnsEnabled), 1);
    // No node type or scope id exists in the fixture, so both read as empty.
    EXPECT_EQ(info.text(IPInfo::kNodeType), "");
    EXPECT_EQ(info.text(IPInfo::kDhcpScopeId), "");
    // With DefaultToMachineSettings off, DnsServer reads empty. Turning it back on restores the
    // machine values for the later checks.
    EXPECT_EQ(info.query("DefaultToMachineSettings=False"), "");
    EXPECT_EQ(info.text(IPInfo::kDnsServer), "");
    EXPECT_EQ(info.query("DefaultToMachineSettings=True"), "");
    // Selects tun0 so the removal below takes away the selected adapter.
    ASSERT_EQ(info.setInt(IPInfo::kAdapterIndex, 2), 0);
    EXPECT_EQ(info.text(IPInfo::kAdapterType), "TUNNEL");

    // The third adapter vanishes: the next count moves the index back and clears the fields.
    std::filesystem::remove_all(home_.file("sys/class/net/tun0"));
    EXPECT_EQ(info.getInt(IPInfo::kAdapterCount), 2);
    EXPECT_EQ(info.getInt(IPInfo::kAdapterIndex), 0);
    EXPECT_EQ(info.text(IPInfo::kAdapterName), "");
    EXPECT_EQ(info.text(IPInfo::kAdapterType), "");

    // No adapter at all: -1 succeeds, 0 is a bad index, and the DHCP methods see no adapter selected.
    std::filesystem::remove_all(home_.file("sys"));
    // With no links the count is 0. Index 0 is out of range, while -1, meaning no adapter, is
    // accepted.
    EXPECT_EQ(info.getInt(IPInfo::kAdapterCount), 0);
    EXPECT_EQ(info.setInt(IPInfo::kAdapterIndex, 0), 169);
    // After -1, RenewDhcp refuses with 137 and the "No adapter has been selected" text.
    EXPECT_EQ(info.setInt(IPInfo::kAdapterIndex, -1), 0);
    EXPECT_EQ(info.call(IPInfo::kRenewDhcp), 137);
    EXPECT_EQ(
        info.lastError(),
        std::string("No adapter has been selected.  Please choose an Adapter by setting AdapterIndex."));
}

TEST_F(IPInfoTest, OldInterfaceListsThePerAdapterDnsServers) {
    writeFixture();
    RecordingIPInfo info;
    // Setting a config value answers with an empty string.
    EXPECT_EQ(info.query("UseOldAPI=True"), "");
    ASSERT_EQ(info.getInt(IPInfo::kAdapterCount), 3);
    ASSERT_EQ(info.setInt(IPInfo::kAdapterIndex, 1), 0) << info.lastError();
    EXPECT_EQ(info.text(IPInfo::kAdapterName), "eth0");
    EXPECT_EQ(info.text(IPInfo::kAdapterIPAddress), "192.168.1.10");
    EXPECT_EQ(info.text(IPInfo::kAdapterOtherIPAddresses), "192.168.1.11");
    EXPECT_EQ(info.text(IPInfo::kAdapterSubnetMask), "255.255.255.0");
    EXPECT_EQ(info.text(IPInfo::kAdapterType), "ETHERNET");
    EXPECT_EQ(info.text(IPInfo::kAdapterDnsServers), "192.0.2.53 192.0.2.54 192.0.2.55");
    EXPECT_EQ(info.text(IPInfo::kDnsServer), "192.0.2.53");
    EXPECT_EQ(info.text(IPInfo::kOtherDnsServers), "192.0.2.54 192.0.2.55");
    EXPECT_TRUE(info.errors.empty());
}

// Per-adapter lookup that fails with 31 and reports no buffer size; that 31 comes back as the
// Error event's code.
uint32_t failingPerAdapterInfo(uint32_t, win32::IP_PER_ADAPTER_INFO*, uint32_t* size) {
    *size = 0;
    return 31;
}

// Shows that a missing and a failing per-adapter function each raise one Error event while the
// adapter is still selected.
TEST_F(IPInfoTest, PerAdapterInfoFailuresRaiseErrorEvents) {
    writeFixture();
    RecordingIPInfo info;
    EXPECT_EQ(info.query("UseOldAPI=True"), "");
    // An empty slot is reported with code -1. Selecting the adapter still succeeds with 0.
    bind(kGetPerAdapterInfoSlot, nullptr);
    ASSERT_EQ(info.setInt(IPInfo::kAdapterIndex, 1), 0);
    // Selecting the same index again calls the lookup again, so the failing binding is reached.
    bind(kGetPerAdapterInfoSlot, reinterpret_cast<void*>(&failingPerAdapterInfo));
    ASSERT_EQ(info.setInt(IPInfo::kAdapterIndex, 1), 0);
    // Exactly one error per selection: -1 for the empty slot, then 31 from the binding.
    ASSERT_EQ(info.errors.size(), 2u);
    EXPECT_EQ(info.errors[0], std::make_pair(-1, std::string("Error getting per-adapter info.")));
    EXPECT_EQ(info.errors[1], std::make_pair(31, std::string("Error getting per-adapter info.")));
    // Without per-adapter information the machine's servers answer.
    EXPECT_EQ(info.text(IPInfo::kAdapterDnsServers), "");
    EXPECT_EQ(info.text(IPInfo::kDnsServer), "192.0.2.53");
}

// --- Test bindings -----------------------------------------------------------------------------------

win32::FIXED_INFO gFixed{};
// Follows the two-call size protocol. A null or too-small buffer gets the needed size and
// ERROR_BUFFER_OVERFLOW. A large enough one gets a copy of gFixed.
uint32_t fakeNetworkParams(win32::FIXED_INFO* info, uint32_t* size) {
    // When the caller passes a too-small size, it is overwritten with sizeof gFixed so the next
    // call can succeed.
    if (!info || *size < sizeof gFixed) {
        *size = sizeof gFixed;
        return win32::ERROR_BUFFER_OVERFLOW;
    }
    *info = gFixed;
    // Clearing the links leaves only the first server embedded in the copy, and no current-server
    // pointer into gFixed.
    info->DnsServerList.Next = nullptr;
    info->CurrentDnsServer = nullptr;
    return 0;
}

// One DHCP adapter whose unicast address carries finite lifetimes.
struct FakeAdapter {
    // All parts live inside one block so that the adapter, its unicast entry and the socket
    // address can point at each other within the caller's buffer.
    win32::IP_ADAPTER_ADDRESSES adapter{};
    win32::IP_ADAPTER_UNICAST_ADDRESS unicast{};
    sockaddr_in address{};
    char name[8] = "dhcp0";
};
// Builds the fake adapter directly in the caller's buffer after the same size handshake. The
// pointers set below therefore stay valid exactly as long as that buffer.
uint32_t fakeAdaptersAddresses(uint32_t, uint32_t, void*, win32::IP_ADAPTER_ADDRESSES* out, uint32_t* size) {
    if (!out || *size < sizeof(FakeAdapter)) {
        *size = sizeof(FakeAdapter);
        return win32::ERROR_BUFFER_OVERFLOW;
    }
    // Placement new starts the members from their initialisers, including the "dhcp0" name, before
    // the fields are filled in.
    auto* f = new (out) FakeAdapter;
    f->address.sin_family = AF_INET;
    f->address.sin_addr.s_addr = inet_addr("10.9.8.7");
    f->unicast.Address.lpSockaddr = reinterpret_cast<sockaddr*>(&f->address);
    f->unicast.ValidLifetime = 3600;
    f->unicast.LeaseLifetime = 7200;
    f->unicast.OnLinkPrefixLength = 20;
    f->adapter.Length = sizeof f->adapter;
    f->adapter.IfIndex = 7;
    f->adapter.AdapterName = f->name;
    f->adapter.Flags = win32::IP_ADAPTER_DHCP_ENABLED;
    // The test expects this interface type to read as FIREWIRE, and the DHCP-enabled flag to make
    // AdapterDhcpEnabled read 1.
    f->adapter.IfType = 144;
    f->adapter.FirstUnicastAddress = &f->unicast;
    return 0;
}

// Interface indices the fake map reports. The DHCP calls succeed only when the selected adapter's
// index, 7, is among them.
std::vector<uint32_t> gInterfaceIndices;
// Needs the header plus one map entry per index. It fills only NumAdapters and each entry's Index,
// leaving the names untouched.
uint32_t fakeInterfaceInfo(win32::IP_INTERFACE_INFO* info, uint32_t* size) {
    const uint32_t need = uint32_t(sizeof(win32::IP_INTERFACE_INFO) +
                                   gInterfaceIndices.size() * sizeof(win32::IP_ADAPTER_INDEX_MAP));
    if (!info || *size < need) {
        *size = need;
        return win32::ERROR_BUFFER_OVERFLOW;
    }
    // The adapter count comes from the vector, so changing gInterfaceIndices between calls changes
    // the map the component searches.
    info->NumAdapters = int32_t(gInterfaceIndices.size());
    for (size_t i = 0; i < gInterfaceIndices.size(); ++i) info->Adapter[i].Index = gInterfaceIndices[i];
    return 0;
}
// Result that both DHCP fakes return; nonzero values show up in hex in the error text.
uint32_t gDhcpAnswer = 0;
uint32_t gDhcpIndex = 0;
// Bound to both release and renew. It records which index the component passed, so the test can
// check that the map entry for interface 7 was chosen.
uint32_t fakeDhcp(win32::IP_ADAPTER_INDEX_MAP* adapter) {
    gDhcpIndex = adapter->Index;
    return gDhcpAnswer;
}

// Source address the component passed to the last SendARP call, in network order as inet_addr
// produces it.
uint32_t gArpSource = 0;
// Ignores the destination and always answers with the same six-byte MAC and length 6. The
// component shows it as lowercase with dashes.
uint32_t fakeSendArp(uint32_t, uint32_t source, void* out, uint32_t* length) {
    gArpSource = source;
    const uint8_t mac[6] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
    std::memcpy(out, mac, 6);
    *length = 6;
    return 0;
}

// Drives the machine and adapter properties through the fake IP helper bindings under a manual
// clock, then runs release and renew through the fake interface map.
TEST_F(IPInfoTest, MachineTypesAndLeaseTimesFromTestBindings) {
    // Fixed time T = 1700000000 seconds with a one-hour local offset. The lease texts below are
    // computed from these two values.
    win32::ManualClock clock(1700000000);
    clock.setUtcOffset(3600);
    win32::ScopedClock scoped(clock);
    // Clears gFixed first, because every test sharing this global would otherwise see the last
    // test's fields.
    gFixed = {};
    std::strcpy(gFixed.DomainName, "corp.example");
    std::strcpy(gFixed.DnsServerList.IpAddress.String, "192.0.2.1");
    gFixed.NodeType = 8;
    gFixed.EnableRouting = 1;
    gFixed.EnableProxy = 1;
    std::strcpy(gFixed.ScopeId, "scope");
    // Both bindings must be in place before the object is created, since the machine values are
    // read through them.
    bind(kGetNetworkParamsSlot, reinterpret_cast<void*>(&fakeNetworkParams));
    bind(kGetAdaptersAddressesSlot, reinterpret_cast<void*>(&fakeAdaptersAddresses));

    RecordingIPInfo info;
    EXPECT_EQ(info.text(IPInfo::kNodeType), "HYBRID");
    EXPECT_EQ(info.text(IPInfo::kDomainName), "corp.example");
    EXPECT_EQ(info.text(IPInfo::kDhcpScopeId), "scope");
    EXPECT_EQ(info.getInt(IPInfo::kProxyEnabled), 1);
    EXPECT_EQ(info.getInt(IPInfo::kRoutingEnabled), 1);
    EXPECT_EQ(info.text(IPInfo::kDnsServer), "192.0.2.1");
    // Each node type is checked after Reset, which reads the network parameters again from the
    // changed gFixed. Type 3 has no name and reads as "".
    for (auto [type, name] : {std::pair{1u, "BROADCAST"}, {2u, "PEERTOPEER"}, {4u, "MIXED"}, {3u, ""}}) {
        gFixed.NodeType = type;
        EXPECT_EQ(info.call(IPInfo::kReset), 0);
        EXPECT_EQ(info.text(IPInfo::kNodeType), name);
    }

    // The fake adapter list holds exactly one adapter, so index 0 is the only valid one.
    ASSERT_EQ(info.getInt(IPInfo::kAdapterCount), 1);
    ASSERT_EQ(info.setInt(IPInfo::kAdapterIndex, 0), 0);
    EXPECT_EQ(info.text(IPInfo::kAdapterName), "dhcp0");
    // The adapter's own fields come from the fake: its name, the DHCP flag and the mask from
    // prefix 20.
    EXPECT_EQ(info.text(IPInfo::kAdapterType), "FIREWIRE");
    EXPECT_EQ(info.getInt(IPInfo::kAdapterDhcpEnabled), 1);
    EXPECT_EQ(info.text(IPInfo::kAdapterSubnetMask), "255.255.240.0");
    // The fake sets no physical address, and the text is empty rather than a string of zeros.
    EXPECT_EQ(info.text(IPInfo::kAdapterPhysicalAddress), "");
    // Read at 2023-11-14 22:13:20 UTC, local time one hour ahead: expiry T + 3600, start T + 3600 - 7200.
    EXPECT_EQ(info.text(IPInfo::kAdapterLeaseExpires), "11/15/2023 00:13:20");
    EXPECT_EQ(info.text(IPInfo::kAdapterLeaseObtained), "11/14/2023 22:13:20");

    // DHCP through the bindings: the interface map, the entry of the adapter, the operation's answer.
    bind(kGetInterfaceInfoSlot, reinterpret_cast<void*>(&fakeInterfaceInfo));
    bind(kIpReleaseAddressSlot, reinterpret_cast<void*>(&fakeDhcp));
    bind(kIpRenewAddressSlot, reinterpret_cast<void*>(&fakeDhcp));
    // Index 7 is missing from {3, 9}, so the release stops before the DHCP call with 137.
    gInterfaceIndices = {3, 9};
    EXPECT_EQ(info.call(IPInfo::kReleaseDhcp), 137);
    EXPECT_EQ(info.lastError(), std::string("Adapter not found in adapter map."));
    // Now the map holds 7, so the DHCP call runs. Its 0x4d result turns into 136 and the hex text.
    gInterfaceIndices = {3, 7};
    gDhcpAnswer = 0x4d;
    EXPECT_EQ(info.call(IPInfo::kRenewDhcp), 136);
    EXPECT_EQ(info.lastError(), std::string("Could not perform DHCP operation (error 0x4d)."));
    gDhcpAnswer = 0;
    gDhcpIndex = 0;
    // A zero answer succeeds. gDhcpIndex was reset first so that 7 proves this call reached the
    // fake.
    EXPECT_EQ(info.call(IPInfo::kReleaseDhcp), 0) << info.lastError();
    EXPECT_EQ(gDhcpIndex, 7u);
    EXPECT_EQ(info.text(IPInfo::kAdapterName), "dhcp0");  // selected again
}

// Without test bindings on Linux, the DHCP and DNS cache paths give the answers a machine without
// those services would give.
TEST_F(IPInfoTest, DhcpAndDnsCacheOnLinuxAnswerNotSupported) {
    RecordingIPInfo info;
    // The selected adapter is found in the interface map; the release itself is what Linux does not offer.
    EXPECT_EQ(info.call(IPInfo::kReleaseDhcp), 136);
    // 0x32 is the code of the release itself, reported through the same 136 path as any failing
    // DHCP answer.
    EXPECT_EQ(info.lastError(), std::string("Could not perform DHCP operation (error 0x32)."));
    EXPECT_EQ(info.call(IPInfo::kRenewDhcp), 136);
    // Flushing reports False, and the cache listing is empty.
    EXPECT_EQ(info.query("FlushDNS"), "False");
    EXPECT_EQ(info.query("DisplayDNS"), "");
}

// MAC lookup by IP address: input checks, an ARP-table hit from the fixture, a fake SendARP with a
// chosen source, and IPv6 without a neighbour resolver.
TEST_F(IPInfoTest, HardwareAddresses) {
    writeFixture();
    RecordingIPInfo info;
    int32_t rc = 0;
    info.call1(IPInfo::kGetMacAddress, "0.0.0.0", &rc);
    EXPECT_EQ(rc, 135);
    EXPECT_EQ(info.lastError(), std::string("Invalid IP address."));
    // Text that is not an address fails with the same code.
    info.call1(IPInfo::kGetMacAddress, "no address", &rc);
    EXPECT_EQ(rc, 135);
    // An empty text is the unspecified IPv6 address, which has no neighbour.
    info.call1(IPInfo::kGetMacAddress, "", &rc);
    EXPECT_EQ(rc, 135);
    EXPECT_EQ(std::string(info.lastError()).rfind("Can't get MAC address (error: 0x", 0), 0u)
        << info.lastError();
    // Found in the fixture's ARP table; the MAC is returned with dashes.
    EXPECT_EQ(info.call1(IPInfo::kGetMacAddress, "192.168.1.1", &rc), "52-54-00-aa-bb-cc");
    EXPECT_EQ(rc, 0) << info.lastError();

    // From here, lookups go through the fake SendARP instead of the ARP table.
    bind(kSendArpSlot, reinterpret_cast<void*>(&fakeSendArp));
    // ARPAddress sets the source address for later lookups, and reading it back gives the same
    // text.
    EXPECT_EQ(info.query("ARPAddress=10.1.2.3"), "");
    EXPECT_EQ(info.query("ARPAddress"), "10.1.2.3");
    EXPECT_EQ(info.call1(IPInfo::kGetMacAddress, "10.1.2.4", &rc), "0a-1b-2c-3d-4e-5f");
    // The configured source is passed to SendARP in network byte order, as inet_addr gives it.
    EXPECT_EQ(gArpSource, inet_addr("10.1.2.3"));
    // With the IPv6 neighbour resolver unbound, "::1" fails with the message naming the Windows
    // version needed.
    bind(kResolveIpNetEntry2Slot, nullptr);
    info.call1(IPInfo::kGetMacAddress, "::1", &rc);
    EXPECT_EQ(rc, 135);
    EXPECT_EQ(info.lastError(),
              std::string("IPv6 MAC address resolution is only supported in Windows 6 (Vista) and higher."));
}

// --- DNS cache listing with test bindings ------------------------------------------------------------

int gFreed = 0;
// Builds a four-entry cache list in array order by prepending from the last entry. Each entry and
// its UTF-16 name are separate allocations, which are released later through fakeFree.
bool fakeCacheTable(win32::DNS_CACHE_ENTRY** table) {
    const std::pair<const char16_t*, uint16_t> entries[] = {
        {u"a.example", 1}, {u"zero.example", 0}, {u"fail.example", 1}, {u"b.example", 28}};
    win32::DNS_CACHE_ENTRY* head = nullptr;
    // Counting down while prepending leaves a.example at the head and b.example at the tail.
    for (int i = 3; i >= 0; --i) {
        auto* e = new win32::DNS_CACHE_ENTRY{};
        const std::u16string name(entries[i].first);
        // One extra char16_t holds the terminator, which the memcpy copies along with the name.
        e->pszName = new char16_t[name.size() + 1];
        std::memcpy(e->pszName, name.c_str(), (name.size() + 1) * sizeof(char16_t));
        e->wType = entries[i].second;
        e->pNext = head;
        head = e;
    }
    *table = head;
    return true;
}
// Answers only a.example type 1 with records. fail.example fails with 9003, and any other name or
// type succeeds with an empty result.
int32_t fakeQuery(const char16_t* name, uint16_t type, uint32_t, void*, win32::DNS_RECORD** out, void*) {
    const std::u16string n(name);
    *out = nullptr;
    // The failing entry is left out of the listing and no error text appears in it.
    if (n == u"fail.example") return 9003;
    // A successful query with no records. For b.example (AAAA) this gives the "No records of type
    // AAAA" line, while the type-0 entry disappears entirely.
    if (n != u"a.example" || type != 1) return 0;
    // Two records, an A then a CNAME, each allocated separately with strdup'd names so that
    // fakeListFree can release them.
    auto* a = new win32::DNS_RECORD{};
    a->pName = strdup("a.example");
    a->wType = 1;
    a->wDataLength = 4;
    a->dwTtl = 300;
    a->Data.A.IpAddress = inet_addr("192.0.2.7");
    auto* c = new win32::DNS_RECORD{};
    c->pName = strdup("a.example");
    c->wType = 5;
    c->wDataLength = 8;
    c->dwTtl = 60;
    c->Data.CNAME.pNameHost = strdup("c.example");
    a->pNext = c;
    *out = a;
    return 0;
}
// Walks the list releasing the owner name and, for CNAME records, the host name, matching what
// fakeQuery allocated.
void fakeListFree(win32::DNS_RECORD* list, win32::DNS_FREE_TYPE) {
    while (list) {
        win32::DNS_RECORD* next = list->pNext;
        std::free(list->pName);
        // Only type 5 records carry a strdup'd host name.
        if (list->wType == 5) std::free(list->Data.CNAME.pNameHost);
        delete list;
        list = next;
    }
}
// Counts each DnsFree call. The count must start at 0 before a listing, or the odd/even split
// would free the wrong kind.
void fakeFree(void* data, win32::DNS_FREE_TYPE) {
    ++gFreed;
    // Entries and names alternate: the name is freed first, then its entry.
    if (gFreed % 2 == 1)
        delete[] static_cast<char16_t*>(data);
    else
        delete static_cast<win32::DNS_CACHE_ENTRY*>(data);
}
// Flush always succeeds, so FlushDNS answers True with or without a value.
bool fakeFlush() { return true; }

// Checks the cache listing text record by record for the fake table, and that every cache entry
// and name is released.
TEST_F(IPInfoTest, DnsCacheListingFromTestBindings) {
    bindDns(kDnsGetCacheDataTableSlot, reinterpret_cast<void*>(&fakeCacheTable));
    bindDns(kDnsQueryWSlot, reinterpret_cast<void*>(&fakeQuery));
    bindDns(kDnsRecordListFreeSlot, reinterpret_cast<void*>(&fakeListFree));
    bindDns(kDnsFreeSlot, reinterpret_cast<void*>(&fakeFree));
    bindDns(kDnsFlushResolverCacheSlot, reinterpret_cast<void*>(&fakeFlush));
    RecordingIPInfo info;
    // Reset after the object exists, so only the frees of this listing are counted.
    gFreed = 0;
    // Sections are separated by CRLF. Each listed entry gets a header with a dashed rule, and each
    // record a block of dotted labels. The zero-type and failing entries produce nothing.
    EXPECT_EQ(info.query("DisplayDNS"),
              "a.example\r\n----------------------------------------\r\n"
              "Record Name . . . . . : a.example\r\nRecord Type . . . . . : 1(A)\r\n"
              "Time To Live  . . . . : 300\r\nData Length . . . . . : 4\r\nSection . . . . . . . : Answer\r\n"
              "A Record . . . . . . .: 192.0.2.7\r\n"
              "\r\n"
              "Record Name . . . . . : a.example\r\nRecord Type . . . . . : 5(CNAME)\r\n"
              "Time To Live  . . . . : 60\r\nData Length . . . . . : 8\r\nSection . . . . . . . : Answer\r\n"
              "CNAME Record . . . . .: c.example\r\n"
              "\r\nb.example\r\n----------------------------------------\r\nNo records of type AAAA\r\n");
    // Four entries, each freed as a name and then an entry, gives 8.
    EXPECT_EQ(gFreed, 8);  // every entry and its name, listed or skipped
    // Flush answers True whether asked bare or with a value.
    EXPECT_EQ(info.query("FlushDNS"), "True");
    EXPECT_EQ(info.query("FlushDNS=1"), "True");
}

// Every record type the listing names, one cache entry each: its type name in the label and the data text it
// shows. Names, text lists and the WINS result domain sit in the record as the DNS client puts them, so a
// type shown through the wrong member of the record data (or not at all) shows here.
struct RecordDataCase {
    // Record type placed in both the cache entry and the fake record.
    uint16_t type;
    const char* name;
    const char* data;        // the expected data text
    // The zero-count HINFO case still has a text in slot 0, so showing nothing proves the count is
    // honoured.
    uint32_t textCount = 1;  // text-list types: how many texts the record holds
};
// Cache entry t<i> uses case i, so the order here is the order of the label lines the test reads
// back.
const RecordDataCase kRecordDataCases[] = {
    {1, "A", "192.0.2.7"},
    {2, "NS", "first.example"},
    {3, "MD", "first.example"},
    {4, "MF", "first.example"},
    {5, "CNAME", "first.example"},
    {6, "SOA", "first.example"},
    {7, "MB", "first.example"},
    {8, "MG", "first.example"},
    {9, "MR", "first.example"},
    {10, "NULL", ""},
    {11, "WKS", "192.0.2.7"},
    {12, "PTR", "first.example"},
    {13, "HINFO", "first text"},
    {14, "MINFO", "first.example"},
    {15, "MX", "first.example"},
    {16, "TEXT", ""},
    {17, "RP", "first.example"},
    {18, "AFSDB", "first.example"},
    {19, "X25", "first text"},
    {20, "ISDN", "first text"},
    {21, "RT", "first.example"},
    {22, "NSAP", ""},
    {23, "NSAPPTR", ""},
    {24, "SIG", ""},
    {25, "KEY", ""},
    {26, "PX", ""},
    {27, "GPOS", ""},
    {28, "AAAA", ""},
    {29, "LOC", ""},
    {30, "NXT", ""},
    {31, "EID", ""},
    {32, "NIMLOC", ""},
    {33, "SRV", "first.example"},
    {34, "ATMA", ""},
    {35, "NAPTR", ""},
    {36, "KX", ""},
    {37, "CERT", ""},
    {38, "A6", ""},
    {39, "DNAME", ""},
    {40, "SINK", ""},
    {41, "OPT", ""},
    {0xFF02, "UNKNOWN", "result.example"},
    {99, "UNKNOWN", ""},
    {13, "HINFO", "", 0},
};

// Fixed buffers the fake records point into. They outlive every listing, so nothing needs freeing.
char gFirstName[] = "first.example";
char gFirstText[] = "first text";
char gSecondText[] = "second text";
char gResultDomain[] = "result.example";
char gOwner[] = "owner.example";
// Storage for the record returned for each case. It must be sized to the case count before a
// listing, since fakeTypeQuery uses at().
std::vector<win32::DNS_RECORD> gTypeRecords;  // one per case, in case order

// Builds entries named "t0", "t1", … in case order, each carrying its case's type.
bool fakeTypeTable(win32::DNS_CACHE_ENTRY** table) {
    win32::DNS_CACHE_ENTRY* head = nullptr;
    // The post-decrement loop runs i from size − 1 down to 0, so prepending leaves t0 first.
    for (size_t i = std::size(kRecordDataCases); i-- > 0;) {
        auto* e = new win32::DNS_CACHE_ENTRY{};
        const std::string name = "t" + std::to_string(i);
        // The value-initialised buffer already ends in zero. std::copy widens each ASCII char into
        // a char16_t.
        e->pszName = new char16_t[name.size() + 1]{};
        std::copy(name.begin(), name.end(), e->pszName);
        e->wType = kRecordDataCases[i].type;
        e->pNext = head;
        head = e;
    }
    *table = head;
    return true;
}
// The record of case "t<i>": the data member its type uses on Windows filled in.
int32_t fakeTypeQuery(const char16_t* name, uint16_t, uint32_t, void*, win32::DNS_RECORD** out, void*) {
    // Parses the digits after the leading 't' back into the case index. The type argument is
    // ignored.
    const size_t i = std::stoul(std::string(name + 1, name + std::char_traits<char16_t>::length(name)));
    const RecordDataCase& c = kRecordDataCases[i];
    // at() throws if the vector was not sized, instead of writing past its end.
    win32::DNS_RECORD& r = gTypeRecords.at(i);
    // Clears the slot, so data left from an earlier listing cannot show in this one.
    r = win32::DNS_RECORD{};
    r.pName = gOwner;
    r.wType = c.type;
    // A and WKS put the address in the A member. Text types fill the text list, the WINS result
    // type its domain, and every other type the PTR host name.
    if (c.type == 1 || c.type == 11) {
        r.Data.A.IpAddress = inet_addr("192.0.2.7");
    } else if (c.type == 13 || c.type == 16 || c.type == 19 || c.type == 20) {
        r.Data.TXT.dwStringCount = c.textCount;
        // A count of 0 still leaves a pointer in slot 0, so the listing must go by dwStringCount.
        r.Data.TXT.pStringArray[0] = c.textCount > 0 ? gFirstText : gSecondText;
    } else if (c.type == 0xFF02) {
        r.Data.WINSR.dwMappingFlag = 1;
        r.Data.WINSR.pNameResultDomain = gResultDomain;
    } else {
        r.Data.PTR.pNameHost = gFirstName;
    }
    *out = &r;
    return 0;
}
// Records live in gTypeRecords, so freeing the list does nothing.
void fakeTypeListFree(win32::DNS_RECORD*, win32::DNS_FREE_TYPE) {}

// Shows that every record type in kRecordDataCases gets its label and the data text from the right
// member of the record.
TEST_F(IPInfoTest, DnsCacheListingShowsTheDataOfEveryRecordType) {
    bindDns(kDnsGetCacheDataTableSlot, reinterpret_cast<void*>(&fakeTypeTable));
    bindDns(kDnsQueryWSlot, reinterpret_cast<void*>(&fakeTypeQuery));
    bindDns(kDnsRecordListFreeSlot, reinterpret_cast<void*>(&fakeTypeListFree));
    bindDns(kDnsFreeSlot, reinterpret_cast<void*>(&fakeFree));
    // Sized before the object exists, matching the at() lookups in fakeTypeQuery.
    gTypeRecords.assign(std::size(kRecordDataCases), win32::DNS_RECORD{});
    gFreed = 0;
    RecordingIPInfo info;
    // The listing comes from a single DisplayDNS call over all cache entries.
    std::istringstream listing(info.query("DisplayDNS"));
    std::vector<std::string> labelLines;
    // Keeps the data-label lines such as "MX Record . . ." and drops "Record Name" and "Record
    // Type", which start with "Record ".
    for (std::string line; std::getline(listing, line);)
        if (line.find(" Record ") != std::string::npos && line.rfind("Record ", 0) != 0)
            labelLines.push_back(line);
    // One label line per case means every entry was listed and none was dropped.
    ASSERT_EQ(labelLines.size(), std::size(kRecordDataCases));
    // Label lines come in cache order, which is case order, so index i matches case i.
    for (size_t i = 0; i < labelLines.size(); ++i) {
        const RecordDataCase& c = kRecordDataCases[i];
        SCOPED_TRACE(c.name);
        // The label is padded to 22 characters, then ": ", the data and the line's "\r".
        const std::string& line = labelLines[i];
        // At least 25 characters: the 22-character label, ": " and the trailing "\r".
        ASSERT_GE(line.size(), 25u) << line;
        // The name plus " Record " is strlen(name) + 8 characters, for example "A Record " is 9.
        EXPECT_EQ(line.substr(0, std::strlen(c.name) + 8), std::string(c.name) + " Record ");
        EXPECT_EQ(line.substr(22), std::string(": ") + c.data + "\r");
    }
    // Two frees per cache entry, its name and the entry itself.
    EXPECT_EQ(gFreed, int(2 * std::size(kRecordDataCases)));
}

// --- Look-ups ----------------------------------------------------------------------------------------

TEST_F(IPInfoTest, ServiceLookupReadsNetworkOrderUntilTheReply) {
    // Expected service name for port 80/tcp, taken from the system's services database through
    // getent.
    const std::string expected = firstWord(run("getent services 80/tcp"));
    ASSERT_FALSE(expected.empty());
    RecordingIPInfo info;
    // The protocol must be set before the port, because setting the port starts the look-up with
    // it.
    ASSERT_EQ(info.setText(IPInfo::kServiceProtocol, "tcp"), 0);
    // Setting the port starts an asynchronous look-up and returns 0 at once.
    ASSERT_EQ(info.setInt(IPInfo::kServicePort, 80), 0) << info.lastError();
    // While pending, the port reads in network byte order: 80 = 0x0050 swaps to 0x5000 = 20480.
    EXPECT_EQ(info.getInt(IPInfo::kServicePort), 20480);
    // One request is pending until DoEvents delivers its reply.
    EXPECT_EQ(info.getInt(IPInfo::kPendingRequests), 1);
    ASSERT_TRUE(info.waitForCompletions(1));
    // After the reply the port is back in host order, and the protocol property is cleared.
    EXPECT_EQ(info.getInt(IPInfo::kServicePort), 80);
    EXPECT_EQ(info.text(IPInfo::kServiceName), expected);
    EXPECT_EQ(info.text(IPInfo::kServiceProtocol), "");
    EXPECT_EQ(info.completions[0].status, 0);
    EXPECT_EQ(info.completions[0].description, "OK");
    // The completion carries the id that RequestId reports for the last request.
    EXPECT_EQ(info.completions[0].requestId, info.getInt(IPInfo::kRequestId));
    EXPECT_EQ(info.getInt(IPInfo::kPendingRequests), 0);

    // By name, then a service no one knows: the port goes back to host order.
    ASSERT_EQ(info.setText(IPInfo::kServiceName, "domain"), 0);
    ASSERT_TRUE(info.waitForCompletions(2));
    EXPECT_EQ(info.getInt(IPInfo::kServicePort), std::stoi(firstWord(run("getent services domain"), 1)));
    // An unknown name completes with status 11004 and leaves the port at 0.
    ASSERT_EQ(info.setText(IPInfo::kServiceName, "no-such-service-here"), 0);
    ASSERT_TRUE(info.waitForCompletions(3));
    EXPECT_EQ(info.completions[2].status, 11004);
    EXPECT_EQ(info.getInt(IPInfo::kServicePort), 0);
}

// Compares host look-ups in blocking and asynchronous mode with getent answers for localhost and
// 127.0.0.1.
TEST_F(IPInfoTest, HostLookupsBlockingAndAsynchronousAgreeWithGetent) {
    // First IPv4 address getent gives for localhost, and the name it gives for 127.0.0.1.
    const std::string localhostAddress = firstWord(run("getent ahostsv4 localhost"));
    const std::string loopbackName = firstWord(run("getent hosts 127.0.0.1"), 1);
    ASSERT_FALSE(localhostAddress.empty());
    RecordingIPInfo info;

    // In blocking mode the look-up runs inside setText, so its completion is raised before the
    // call returns.
    EXPECT_EQ(info.query("BlockingResolve=True"), "");
    ASSERT_EQ(info.setText(IPInfo::kHostName, "localhost"), 0) << info.lastError();
    // Blocking completions report request id 0.
    ASSERT_EQ(info.completions.size(), 1u);  // already raised
    EXPECT_EQ(info.completions[0].requestId, 0);
    EXPECT_EQ(info.completions[0].description, "OK");
    EXPECT_EQ(info.text(IPInfo::kHostAddress), localhostAddress);
    // Blocking ResolveAddress returns the name directly and sets HostAddress to the address asked
    // for.
    EXPECT_EQ(info.call1(IPInfo::kResolveAddress, "127.0.0.1"), loopbackName);
    EXPECT_EQ(info.text(IPInfo::kHostAddress), "127.0.0.1");

    EXPECT_EQ(info.query("BlockingResolve=False"), "");
    // In asynchronous mode the method returns "" at once; the answer arrives through DoEvents.
    EXPECT_EQ(info.call1(IPInfo::kResolveName, "localhost"), "");  // not yet
    // Still two completions, so nothing was raised during the call.
    EXPECT_EQ(info.completions.size(), 2u);
    ASSERT_TRUE(info.waitForCompletions(3));
    EXPECT_EQ(info.text(IPInfo::kHostAddress), localhostAddress);
    EXPECT_EQ(info.completions[2].requestId, info.getInt(IPInfo::kRequestId));
    // Asynchronous reverse look-up: empty now, name after the fourth completion.
    EXPECT_EQ(info.call1(IPInfo::kResolveAddress, "127.0.0.1"), "");
    ASSERT_TRUE(info.waitForCompletions(4));
    EXPECT_EQ(info.text(IPInfo::kHostName), loopbackName);

    // A name that does not resolve finishes with the Winsock code and its text.
    ASSERT_EQ(info.setText(IPInfo::kHostName, "no-such-host.invalid"), 0);
    ASSERT_TRUE(info.waitForCompletions(5));
    EXPECT_NE(info.completions[4].status, 0);
    // The description starts with the status in brackets, for example "[11001]".
    EXPECT_EQ(
        info.completions[4].description.rfind("[" + std::to_string(info.completions[4].status) + "]", 0), 0u);

    // An address that does not parse is refused at once with 134, and no Error event is raised.
    EXPECT_EQ(info.setText(IPInfo::kHostAddress, "not-an-address"), 134);
    EXPECT_EQ(info.lastError(), std::string("Could not resolve remote host: No such host is known."));
    // An empty address is accepted with 0.
    EXPECT_EQ(info.setText(IPInfo::kHostAddress, ""), 0);
    EXPECT_TRUE(info.errors.empty());

    // IPv6 resolves at once and reports request 0 with an empty text.
    const size_t before = info.completions.size();
    // IPv6 literals are answered at once without a request, so the completion has id 0 and an
    // empty description.
    ASSERT_EQ(info.setText(IPInfo::kHostAddress, "::1"), 0);
    ASSERT_EQ(info.completions.size(), before + 1);
    EXPECT_EQ(info.completions.back().requestId, 0);
    EXPECT_EQ(info.completions.back().description, "");
    EXPECT_EQ(info.text(IPInfo::kHostAddress), "::1");
}

// A host look-up held until the test lets it go.
std::mutex gHoldMutex;
// Condition that heldLookup waits on; gRelease is read and written only under gHoldMutex.
std::condition_variable gHoldCv;
bool gRelease = false;
// Replacement host look-up that blocks every worker until the test releases it. It then answers
// every name with the same name and two 4-byte IPv4 addresses.
win32::AsyncHostAnswer heldLookup(const std::string&) {
    std::unique_lock<std::mutex> lock(gHoldMutex);
    // The predicate form also covers a release that happened before the wait started.
    gHoldCv.wait(lock, [] { return gRelease; });
    win32::AsyncHostAnswer answer;
    answer.name = "held.example";
    answer.family = AF_INET;
    // Addresses are raw 4-byte strings in network order. The test reads them back as HostAddress
    // and OtherAddresses.
    answer.addresses = {std::string("\x0a\x00\x00\x01", 4), std::string("\x0a\x00\x00\x02", 4)};
    return answer;
}
// Sets the flag under the mutex and wakes all waiting look-ups. false re-arms the hold for the
// next run.
void releaseHeld(bool release) {
    std::lock_guard<std::mutex> lock(gHoldMutex);
    gRelease = release;
    gHoldCv.notify_all();
}

// Fills the request table with held look-ups, cancels them, and shows that the cancelled workers
// never report. Posted replies with unknown handles raise errors.
TEST_F(IPInfoTest, RequestTableFullCancelAndUnknownReplies) {
    // Re-arms the hold before installing the hook, so a flag left set by an earlier run cannot let
    // look-ups through.
    releaseHeld(false);
    win32::WSAAsyncSetHostLookupForTests(&heldLookup);
    {
        RecordingIPInfo info;
        // 96 requests fit in the table; each stays pending because heldLookup blocks.
        for (int i = 0; i < 96; ++i) ASSERT_EQ(info.setText(IPInfo::kHostName, "held"), 0) << i;
        EXPECT_EQ(info.getInt(IPInfo::kPendingRequests), 96);
        // The 97th request of any kind is refused with 131.
        EXPECT_EQ(info.setText(IPInfo::kHostName, "held"), 131);
        EXPECT_EQ(info.lastError(), std::string("Request queue is full."));
        EXPECT_EQ(info.setText(IPInfo::kHostAddress, "10.0.0.1"), 131);
        EXPECT_EQ(info.setInt(IPInfo::kServicePort, 80), 131);
        // Writing a smaller PendingRequests count cancels requests until that many remain; 0
        // cancels them all.
        EXPECT_EQ(info.setInt(IPInfo::kPendingRequests, 90), 0);
        EXPECT_EQ(info.getInt(IPInfo::kPendingRequests), 90);
        EXPECT_EQ(info.setInt(IPInfo::kPendingRequests, 0), 0);
        EXPECT_EQ(info.getInt(IPInfo::kPendingRequests), 0);
        // A new request fits again and is the only one still tracked.
        ASSERT_EQ(info.setText(IPInfo::kHostName, "held"), 0);
        EXPECT_EQ(info.getInt(IPInfo::kPendingRequests), 1);
        // The cancelled workers finish now: their results are never written and never reported.
        releaseHeld(true);
        // One completion arrives for the request made after the cancel. The extra DoEvents calls
        // give the cancelled workers time to report, and none does.
        ASSERT_TRUE(info.waitForCompletions(1));
        for (int i = 0; i < 20; ++i) info.call(IPInfo::kDoEvents);
        ASSERT_EQ(info.completions.size(), 1u);
        // The answer fills the name and splits the two addresses into the first and the other
        // addresses.
        EXPECT_EQ(info.text(IPInfo::kHostName), "held.example");
        EXPECT_EQ(info.text(IPInfo::kHostAddress), "10.0.0.1");
        EXPECT_EQ(info.text(IPInfo::kOtherAddresses), "10.0.0.2");
        EXPECT_TRUE(info.errors.empty());

        // A reply whose handle the table does not hold.
        ASSERT_TRUE(win32::PostMessageA(info.window(), kHostReplyMessage, 0x7777, 0));
        ASSERT_TRUE(win32::PostMessageA(info.window(), kServiceReplyMessage, 0x7778, 0));
        for (int i = 0; i < 5; ++i) info.call(IPInfo::kDoEvents);
        // Code 132 for the host reply. Neither reply adds a completion.
        ASSERT_EQ(info.errors.size(), 2u);
        EXPECT_EQ(info.errors[0], std::make_pair(132, std::string("Message for unknown request.")));
        EXPECT_EQ(info.completions.size(), 1u);
    }
    // The hook is cleared after the object's scope ends, so later tests use the real look-up.
    win32::WSAAsyncSetHostLookupForTests(nullptr);
}

// Four threads each create and destroy eight objects, starting and stopping the module around each
// one. Half of the objects wait for their answers; the other half are destroyed with look-ups
// still pending.
TEST_F(IPInfoTest, ObjectsOnSeveralThreadsWithPendingLookups) {
    const std::string localhostAddress = firstWord(run("getent ahostsv4 localhost"));
    const std::string domainService = firstWord(run("getent services 53/udp"));
    ASSERT_FALSE(localhostAddress.empty());
    ASSERT_FALSE(domainService.empty());
    std::vector<std::thread> threads;
    std::atomic<int> created{0}, answered{0};
    for (int t = 0; t < 4; ++t) {
        // Each thread runs the full init, object, destroy cycle eight times, so 4 × 8 objects are
        // created.
        threads.emplace_back([&] {
            for (int i = 0; i < 8; ++i) {
                // Starts the module again for every object, pairing with the StaticDestroy at the
                // end of the iteration.
                _Quillnet_IPInfo_StaticInit(nullptr);
                {
                    RecordingIPInfo info;
                    // Counts objects that got a native object.
                    if (info.object()) ++created;
                    info.setText(IPInfo::kHostName, "localhost");
                    info.setInt(IPInfo::kServicePort, 53);
                    // Every other object waits for its answers; the rest go with their look-ups pending.
                    if (i % 2 && info.waitForCompletions(2)) {
                        EXPECT_EQ(info.completions[0].status, 0);
                        EXPECT_EQ(info.completions[1].status, 0);
                        EXPECT_EQ(info.text(IPInfo::kHostAddress), localhostAddress);
                        EXPECT_EQ(info.text(IPInfo::kServiceName), domainService);
                        EXPECT_EQ(info.getInt(IPInfo::kServicePort), 53);
                        ++answered;
                    }
                }
                // Runs after the object's scope ends, including when its look-ups are still
                // pending.
                _Quillnet_IPInfo_StaticDestroy();
            }
        });
    }
    for (auto& t : threads) t.join();
    // 32 objects created, and 16 answered from the four odd iterations of each thread.
    EXPECT_EQ(created.load(), 32);
    EXPECT_EQ(answered.load(), 16);
}

// Runs inside a network and mount namespace of its own (started by the test below), where the system's
// resolver asks only the test's dnsmasq on 127.0.0.1: forward (two addresses), reverse (a PTR record alone),
// blocking and asynchronous, and a name the server does not know.
TEST_F(IPInfoTest, DISABLED_LooksUpAgainstTheNamespaceServer) {
    // Only run by the namespace test below, where the resolver asks the test's dnsmasq.
    RecordingIPInfo info;
    // Asynchronous forward look-up. alpha has two addresses in the hosts file, and their order is
    // not fixed, hence the sort.
    EXPECT_EQ(info.query("BlockingResolve=False"), "");
    ASSERT_EQ(info.setText(IPInfo::kHostName, "alpha.velmora.test"), 0) << info.lastError();
    ASSERT_TRUE(info.waitForCompletions(1));
    EXPECT_EQ(info.completions[0].status, 0) << info.completions[0].description;
    std::vector<std::string> addresses = {info.text(IPInfo::kHostAddress),
                                          info.text(IPInfo::kOtherAddresses)};
    std::sort(addresses.begin(), addresses.end());
    EXPECT_EQ(addresses, (std::vector<std::string>{"10.1.2.3", "10.1.2.4"}));

    EXPECT_EQ(info.call1(IPInfo::kResolveAddress, "10.1.2.9"), "");
    ASSERT_TRUE(info.waitForCompletions(2));
    EXPECT_EQ(info.completions[1].status, 0) << info.completions[1].description;
    EXPECT_EQ(info.text(IPInfo::kHostName), "ptr-only.velmora.test");

    // Blocking forward look-up: its completion is already raised, making three. ResolveAddress
    // then returns the name from the hosts file.
    EXPECT_EQ(info.query("BlockingResolve=True"), "");
    ASSERT_EQ(info.setText(IPInfo::kHostName, "beta.velmora.test"), 0) << info.lastError();
    ASSERT_EQ(info.completions.size(), 3u);
    EXPECT_EQ(info.text(IPInfo::kHostAddress), "10.1.2.5");
    EXPECT_EQ(info.call1(IPInfo::kResolveAddress, "10.1.2.5"), "beta.velmora.test");

    EXPECT_EQ(info.query("BlockingResolve=False"), "");
    ASSERT_EQ(info.setText(IPInfo::kHostName, "missing.velmora.test"), 0);
    ASSERT_TRUE(info.waitForCompletions(5));
    // The fifth completion follows the blocking ResolveAddress (the fourth) and reports 11001 for
    // the unknown name.
    EXPECT_EQ(info.completions.back().status, 11001);  // host not found
}

// The resolver of a namespace of its own reads a resolv.conf bind-mounted over the machine's and reaches a
// dnsmasq on port 53 of that namespace's loopback, so nothing outside the test answers. Root only.
TEST_F(IPInfoTest, LookUpsReachTheTestsOwnDnsServer) {
    // unshare and the bind mount over /etc/resolv.conf need root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a network and mount namespace for the resolver";
    velmora_test::TempDir dir;
    // The resolver makes one attempt with a 2-second timeout, so an unanswered query fails
    // quickly.
    std::ofstream(dir.file("resolv.conf")) << "nameserver 127.0.0.1\noptions attempts:1 timeout:2\n";
    std::ofstream(dir.file("hosts")) << "10.1.2.3 alpha.velmora.test\n10.1.2.4 alpha.velmora.test\n"
                                     << "10.1.2.5 beta.velmora.test\n";
    // dnsmasq answers only the velmora.test zone and its reverse zone from the hosts file and the
    // PTR record. It reads no other sources and logs every query, so the log proves which names
    // were asked.
    std::ofstream(dir.file("dnsmasq.conf"))
        << "port=53\nlisten-address=127.0.0.1\nbind-interfaces\nno-resolv\nno-hosts\nno-poll\n"
        << "local=/velmora.test/\nlocal=/2.1.10.in-addr.arpa/\naddn-hosts=" << dir.file("hosts") << "\n"
        << "ptr-record=9.2.1.10.in-addr.arpa,ptr-only.velmora.test\nlog-queries\nlog-facility="
        << dir.file("queries.log") << "\npid-file=" << dir.file("dnsmasq.pid") << "\nuser=root\ngroup=root\n";
    // The buffer is zeroed and readlink gets one byte less than its size, so the path stays
    // terminated.
    char self[4096] = {};
    // The test binary's own path, so the namespace can run it again with the disabled test
    // selected.
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // dnsmasq forks once it listens; it is stopped by the id it wrote, whatever the look-ups did.
    const std::string script = "ip link set lo up && mount --bind '" + dir.file("resolv.conf") +
                               "' /etc/resolv.conf && " + "/usr/sbin/dnsmasq --conf-file='" +
                               dir.file("dnsmasq.conf") + "' || exit 97\n'" + self +
                               "' --gtest_also_run_disabled_tests "
                               "--gtest_filter=IPInfoTest.DISABLED_LooksUpAgainstTheNamespaceServer\n"
                               "rc=$?\nkill \"$(cat '" +
                               dir.file("dnsmasq.pid") + "')\"\nexit $rc\n";
    // unshare gives the shell a new network and mount namespace. Output and errors go to files in
    // the temporary folder.
    const pid_t child = velmora_test::spawn({"/usr/bin/unshare", "--net", "--mount", "/bin/sh", "-c", script},
                                            {}, dir.file("out"), dir.file("err"));
    ASSERT_GT(child, 0);
    // Waits up to 120 seconds for the child to exit.
    const int code = velmora_test::waitExit(child, 120);
    // Exit 1 with no output means namespaces could not be made here, and the test is skipped. Exit
    // 97 means the setup failed.
    if (code == 1 && std::ifstream(dir.file("out")).peek() == EOF)
        GTEST_SKIP() << "cannot make namespaces here: " << std::ifstream(dir.file("err")).rdbuf();
    EXPECT_EQ(code, 0) << std::ifstream(dir.file("out")).rdbuf() << std::ifstream(dir.file("err")).rdbuf();
    // The query log shows both the forward name and the reverse PTR name reached dnsmasq.
    std::stringstream log;
    log << std::ifstream(dir.file("queries.log")).rdbuf();
    EXPECT_NE(log.str().find("alpha.velmora.test"), std::string::npos) << log.str();
    EXPECT_NE(log.str().find("9.2.1.10.in-addr.arpa"), std::string::npos) << log.str();
}

}  // namespace
}  // namespace dorvane::components::api
