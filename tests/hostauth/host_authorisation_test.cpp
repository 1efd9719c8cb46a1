// Host authorisation: the filter and host map built from the security settings, the three security levels
// (also over real loopback connections from 127.0.0.2 and up through the TCP server component), and event
// 117 with its one-hour suppression. Names come from a real DNS server started by the test.
#include "collector/hostauth/host_authorisation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/logging.h"
#include "common/logging_file.h"
#include "components/api/ipdaemon.h"
#include "platform/win32/clock.h"
#include "platform/win32/eventlog.h"
#include "tests/components/net/net_test_support.h"
#include "tests/hostauth/fake_name_service.h"
#include "tests/support/dns_server.h"
#include "tests/support/temp_dir.h"
#include "tests/win32/event_log_reader.h"

namespace dorvane::velmora::collector {
namespace {

using configuration::IpNetwork;
using configuration::SecuritySettings;
using hostauth_test::FakeNameService;
using velmora_test::DnsRecords;
using velmora_test::DnsServer;
using HostMap = std::map<std::string, std::string>;

DnsRecords testRecords() {
    DnsRecords r;
    r.hosts = {{"127.0.0.2", "agent-two.example.test"},
               {"127.0.0.3", "Agent-Three.Example.Test"},
               {"127.0.0.4", "agent-four.other.test"},
               {"127.0.0.6", "stranger.example.test"}};
    // 127.0.0.5 claims the name of 127.0.0.2 in its PTR record; the name's A record does not lead back.
    r.ptrOnly = {{"127.0.0.5", "agent-two.example.test"}};
    return r;
}

// Allow-all is on unless a case turns it off, so a case that passes only blocked networks filters
// just those. hosts maps a configured address or name to its value.
SecuritySettings settings(int32_t level, HostMap hosts = {}, std::vector<IpNetwork> allowed = {},
                          std::vector<IpNetwork> blocked = {}, bool allowAll = true) {
    SecuritySettings s;
    s.securityLevel = level;
    s.hostGroups = std::move(hosts);
    s.ipNetworks = std::move(allowed);
    s.ipNetworksBlocked = std::move(blocked);
    s.allowAllIpNetworks = allowAll;
    return s;
}

// Each test gets its own VELMORA_HOME, under which lies the event log that events() reads, a
// manual clock for the suppression window, and the fake system name service behind the cache that
// the authorisation consults. Declaration order matters: names_ takes the debug log and system_ by
// address, and auth_ takes the logs and names_ by reference, so each must come after what it uses.
class HostAuthorisationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("VELMORA_HOME", home_.path().c_str(), 1);
        // Syslog output is dropped during the test, and TearDown clears the sink again.
        win32::testing::setSyslogSink([](int, const std::string&, const std::string&) {});
    }
    void TearDown() override {
        win32::testing::setSyslogSink({});
        ::unsetenv("VELMORA_HOME");
    }

    // Reads the whole log on every call and keeps the entries with the given id, so counts are
    // cumulative over a test.
    std::vector<eventlog_test::Entry> events(uint32_t id) const {
        std::vector<eventlog_test::Entry> out;
        for (auto& e : eventlog_test::readEventLog(home_.file("eventlog/Application.jsonl")))
            if (e.id == id) out.push_back(e);
        return out;
    }

    velmora_test::TempDir home_;
    win32::ManualClock clock_;
    // Declared after clock_, so the scoped clock is built after it and destroyed before it.
    win32::ScopedClock scopedClock_{clock_};
    FakeNameService system_;
    logging::LoggingFile debugLog_;
    logging::Logging events_{"Velmora Collector"};
    network::HostNameCache names_{&debugLog_, &system_};
    HostAuthorisation auth_{debugLog_, events_, names_};
};

// At level 2 a name is needed only for an address that is neither loopback nor configured by
// address, passes the filter, and has no cached name.
TEST_F(HostAuthorisationTest, ANameIsNeededOnlyWhereTheHighLevelWouldLookItUp) {
    auth_.processSecuritySettings(settings(2, {{"10.0.0.7", ""}}, {}, {{"10.9.0.0", 16}}));
    struct Case {
        const char* address;
        bool needed;
    };
    const Case kCases[] = {
        {"10.0.0.8", true},    // unknown and not cached
        {"127.0.0.1", false},  // always admitted
        {"10.0.0.7", false},   // configured by its address
        {"10.9.0.1", false},   // refused by the filter already
    };
    for (const auto& c : kCases) EXPECT_EQ(auth_.needsName(c.address), c.needed) << c.address;
    // Once the name is cached (here: no name), the answer needs no look-up.
    names_.remember("10.0.0.8", "10.0.0.8");
    EXPECT_FALSE(auth_.needsName("10.0.0.8"));
    // The cached numeric name is no configured host, so the connection is refused with no reverse
    // look-up, as the zero call count proves.
    EXPECT_FALSE(auth_.connectionIsAuthorized("10.0.0.8"));
    EXPECT_EQ(system_.reverseCalls.load(), 0);
    auth_.processSecuritySettings(settings(1));
    EXPECT_FALSE(auth_.needsName("10.0.0.9"));
}

// Every case reuses auth_, so each processSecuritySettings must replace the earlier filter whole.
// The case then checks allow-all, the sizes of both lists and each address's verdict.
TEST_F(HostAuthorisationTest, FilterFromTheConfiguredNetworks) {
    struct Case {
        const char* name;
        SecuritySettings settings;
        bool allowAll;
        size_t allowed, blocked;
        std::vector<std::pair<const char*, bool>> verdicts;
    };
    const Case cases[] = {
        {"allow-all with blocked networks",
         settings(0, {}, {}, {{"10.0.0.0", 8}}),
         true,
         0,
         1,
         {{"10.1.1.1", false}, {"11.1.1.1", true}}},
        {"allowed networks end allow-all",
         settings(0, {}, {{"192.168.1.0", 24}}, {{"192.168.1.128", 25}}),
         false,
         1,
         1,
         {{"192.168.1.5", true}, {"192.168.1.200", false}, {"192.168.2.5", false}}},
        {"allow-all off and no networks", settings(0, {}, {}, {}, false), false, 0, 0, {{"10.0.0.1", false}}},
        {"addresses of fewer than four parts end in zero bytes",
         settings(0, {}, {{"10.4", 16}, {"12", 8}, {"10.0.0.", 24}}, {{"10.4.1", 24}, {"12.7", 16}}),
         false,
         3,
         2,
         {{"10.4.9.9", true},
          {"10.4.1.9", false},
          {"10.5.0.1", false},
          {"12.200.0.1", true},
          {"12.7.3.3", false},
          {"10.0.0.9", true},
          {"10.0.1.9", false}}},
        {"addresses that are no IPv4 address are skipped",
         settings(
             0, {},
             {{"10.0.0.300", 24}, {"ten.0.0.0", 8}, {"", 8}, {"...", 8}, {"1.2.3.4.5", 8}, {"10.4.0.0", 16}},
             {{"10.4.1 .0", 24}, {"10.4.2.0", 24}, {"-10.4.3", 24}, {"10.4.3.0x", 24}}),
         false,
         1,
         1,
         {{"10.4.9.9", true},
          {"10.4.2.9", false},
          {"10.4.1.9", true},
          {"10.4.3.9", true},
          {"10.0.0.1", false},
          {"1.9.9.9", false},
          {"0.0.0.1", false}}},
        {"a prefix of 0 or above 32 counts as 24, allowed and blocked",
         settings(0, {}, {{"10.2.0.0", 0}, {"10.3.0.0", 33}, {"10.4.0.0", 16}, {"10.5.0.0", 65535}},
                  {{"10.4.1.0", 0}, {"10.4.2.0", 99}}),
         false,
         4,
         2,
         {{"10.2.0.1", true},
          {"10.2.1.1", false},
          {"10.3.0.200", true},
          {"10.3.1.1", false},
          {"10.5.0.9", true},
          {"10.5.1.9", false},
          {"10.4.9.9", true},
          {"10.4.1.9", false},
          {"10.4.2.9", false}}},
        {"an invalid allowed network alone still ends allow-all",
         settings(0, {}, {{"10.0.0.256", 24}}),
         false,
         0,
         0,
         {{"10.0.0.1", false}, {"8.8.8.8", false}}},
        {"127.0.0.1 exempt, the rest of 127/8 filtered",
         settings(0, {}, {}, {{"127.0.0.0", 8}}),
         true,
         0,
         1,
         {{"127.0.0.1", true}, {"127.0.0.2", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auth_.processSecuritySettings(c.settings);
        EXPECT_EQ(auth_.filter().allowAll(), c.allowAll);
        EXPECT_EQ(auth_.filter().allowList().size(), c.allowed);
        EXPECT_EQ(auth_.filter().denyList().size(), c.blocked);
        for (const auto& [address, allowed] : c.verdicts) {
            SCOPED_TRACE(address);
            EXPECT_EQ(auth_.connectionIsAuthorized(address), allowed);
        }
    }
}

// Keys and values are stored in lower case. A re-apply keeps an existing entry's value even when
// the configured value changed. Each removed host is reported as its key, followed by its value
// when that is not empty.
TEST_F(HostAuthorisationTest, HostMapMergedAndPruned) {
    std::vector<std::string> removed;
    auto onRemoved = [&](const std::string& name) { removed.push_back(name); };

    auth_.processSecuritySettings(settings(2, {{"10.0.0.5", "Alpha"}, {"Beta", ""}, {"10.0.0.7", "gamma"}}),
                                  onRemoved);
    EXPECT_EQ(auth_.authorisedHosts(), (HostMap{{"10.0.0.5", "alpha"}, {"beta", ""}, {"10.0.0.7", "gamma"}}));
    EXPECT_EQ(auth_.securityLevel(), 2);
    EXPECT_TRUE(removed.empty());

    // An entry present under the exact configured key keeps its value; a host no longer configured goes,
    // and its key and name are reported.
    auth_.processSecuritySettings(settings(2, {{"10.0.0.5", "renamed"}, {"BETA", ""}}), onRemoved);
    EXPECT_EQ(auth_.authorisedHosts(), (HostMap{{"10.0.0.5", "alpha"}, {"beta", ""}}));
    EXPECT_EQ(removed, (std::vector<std::string>{"10.0.0.7", "gamma"}));

    removed.clear();
    auth_.processSecuritySettings(settings(1), onRemoved);
    EXPECT_TRUE(auth_.authorisedHosts().empty());
    // Level 1 with no hosts empties the map. beta's empty value adds nothing, giving three texts
    // for two hosts.
    EXPECT_EQ(removed, (std::vector<std::string>{"10.0.0.5", "alpha", "beta"}));
}

TEST_F(HostAuthorisationTest, HostInGroup) {
    // The map is filled at level 1 too when hosts are given, and hostInGroup answers from it.
    auth_.processSecuritySettings(settings(1, {{"10.0.0.5", "alpha.corp.test"}, {"Beta", ""}}));
    struct Case {
        const char* host;
        const char* address;
        bool result;
    };
    const Case cases[] = {
        {"ALPHA.corp.test", "192.0.2.1", true},      // the configured name, without case
        {"alpha", "192.0.2.1", false},               // a bare label does not match a full name
        {"beta.elsewhere.test", "192.0.2.1", true},  // the first label matches a configured name
        {"beta", "192.0.2.1", true},
        {"delta", "10.0.0.5", true},  // by address
        {"delta", "10.0.0.6", false},
        // Empty texts never match, though name-only entries have an empty value.
        {"", "", false},
        {".evil", "192.0.2.9", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + c.address);
        // A host matches a configured name by its whole name or by its first label, or matches a
        // configured address by its address. A bare "alpha" fails because the entry holds the full
        // name.
        EXPECT_EQ(auth_.hostInGroup(c.host, c.address), c.result);
    }
}

TEST_F(HostAuthorisationTest, LevelsAndNameMatches) {
    DnsServer server(testRecords());
    ASSERT_TRUE(server.running());

    // Levels 0 and 1: the filter alone, and no name is looked up.
    for (int level : {0, 1}) {
        SCOPED_TRACE(level);
        auth_.processSecuritySettings(settings(level, {}, {}, {{"127.0.0.3", 32}}));
        EXPECT_TRUE(auth_.connectionIsAuthorized("127.0.0.2"));
        EXPECT_FALSE(auth_.connectionIsAuthorized("127.0.0.3"));
    }
    // No DNS query was sent for either level.
    EXPECT_EQ(server.allQueries(), 0);

    // Both directions of a name whose first label is empty, for the last case.
    system_.addName("127.0.0.11", ".odd.test");
    system_.addAddress(".odd.test", "127.0.0.11");
    struct Case {
        const char* name;
        HostMap hosts;
        const char* address;
        bool result;
        HostMap after;
    };
    const Case cases[] = {
        {"configured address", {{"127.0.0.2", "whatever"}}, "127.0.0.2", true, {{"127.0.0.2", "whatever"}}},
        {"loopback exempt with an empty map", {}, "127.0.0.1", true, {}},
        {"full name, re-keyed by the address",
         {{"agent-two.example.test", ""}},
         "127.0.0.2",
         true,
         {{"127.0.0.2", "agent-two.example.test"}}},
        {"mixed-case name in the DNS",
         {{"agent-three.example.test", ""}},
         "127.0.0.3",
         true,
         {{"127.0.0.3", "agent-three.example.test"}}},
        {"first label of the name", {{"Agent-Four", ""}}, "127.0.0.4", true, {{"127.0.0.4", "agent-four"}}},
        {"first labels match, domains differ",
         {{"agent-four.corp.test", "x"}},
         "127.0.0.4",
         true,
         {{"127.0.0.4", "agent-four"}}},
        {"name not configured", {{"agent-two", ""}}, "127.0.0.6", false, {{"agent-two", ""}}},
        {"no name", {{"agent-two", ""}}, "127.0.0.7", false, {{"agent-two", ""}}},
        {"PTR name not confirmed by its A record",
         {{"agent-two.example.test", ""}},
         "127.0.0.5",
         false,
         {{"agent-two.example.test", ""}}},
        {"name with an empty first label", {{".corp.test", ""}}, "127.0.0.11", false, {{".corp.test", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A name match re-keys its entry by the address, so each case first clears the map with a
        // level-1 apply, or the earlier case's entry would decide this one.
        auth_.processSecuritySettings(settings(1));  // forget the earlier case's hosts
        auth_.processSecuritySettings(settings(2, c.hosts));
        EXPECT_EQ(auth_.connectionIsAuthorized(c.address), c.result);
        EXPECT_EQ(auth_.authorisedHosts(), c.after);
    }

    // A name match stands for one machine: a second machine with the same first label now needs another
    // entry, until the settings are applied again.
    system_.addName("127.0.0.8", "agent-four.third.test");
    system_.addAddress("agent-four.third.test", "127.0.0.8");
    auth_.processSecuritySettings(settings(1));
    auth_.processSecuritySettings(settings(2, {{"agent-four", ""}}));
    EXPECT_TRUE(auth_.connectionIsAuthorized("127.0.0.4"));
    EXPECT_FALSE(auth_.connectionIsAuthorized("127.0.0.8"));
    // This re-apply skips the level-1 clear: the address entry stays and the configured name is
    // added again beside it, which admits 127.0.0.8.
    auth_.processSecuritySettings(settings(2, {{"agent-four", ""}}));
    EXPECT_EQ(auth_.authorisedHosts(), (HostMap{{"127.0.0.4", "agent-four"}, {"agent-four", ""}}));
    EXPECT_TRUE(auth_.connectionIsAuthorized("127.0.0.8"));
}

TEST_F(HostAuthorisationTest, RefusalReportedOncePerHourPerTexts) {
    DnsServer server(testRecords());
    ASSERT_TRUE(server.running());
    auth_.processSecuritySettings(settings(2, {{"agent-two", ""}}));

    EXPECT_FALSE(auth_.connectionIsAuthorized("127.0.0.7"));
    EXPECT_FALSE(auth_.connectionIsAuthorized("127.0.0.6"));
    auto refused = events(117);
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[0].type, 2);  // warning
    // With no name, the address fills all three texts. With a name, the texts are the address, the
    // first label and the full name.
    EXPECT_EQ(refused[0].strings, (std::vector<std::string>{"127.0.0.7", "127.0.0.7", "127.0.0.7"}));
    EXPECT_EQ(refused[1].strings,
              (std::vector<std::string>{"127.0.0.6", "stranger", "stranger.example.test"}));
    EXPECT_NE(refused[1].message.find("Hostname (FQDN): stranger.example.test"), std::string::npos);

    // One second inside the window, the same refusal writes no event.
    clock_.advanceSeconds(HostAuthorisation::kEventSuppressSeconds - 1);
    EXPECT_FALSE(auth_.connectionIsAuthorized("127.0.0.7"));
    EXPECT_EQ(events(117).size(), 2u);
    clock_.advanceSeconds(1);  // the names expired too: both are looked up and reported again
    EXPECT_FALSE(auth_.connectionIsAuthorized("127.0.0.7"));
    EXPECT_FALSE(auth_.connectionIsAuthorized("127.0.0.6"));
    EXPECT_EQ(events(117).size(), 4u);
}

// A TCP server component that asks the host authorisation before it accepts, as a listener does.
class AuthorisingDaemon : public components::api::IPDaemon {
  public:
    explicit AuthorisingDaemon(HostAuthorisation& auth) : auth_(auth) {}
    // Clearing Accept in the request event refuses the connection, so Connected fires only for
    // kept ones.
    int32_t FireConnectionRequest(components::api::IPDaemonConnectionRequestEventParams* e) override {
        ++requests;
        if (!auth_.connectionIsAuthorized(e->Address)) e->Accept = 0;
        return 0;
    }
    int32_t FireConnected(components::api::IPDaemonConnectedEventParams*) override {
        ++connected;
        return 0;
    }
    int requests = 0;
    int connected = 0;

  private:
    HostAuthorisation& auth_;
};

TEST_F(HostAuthorisationTest, RealConnectionsFromLoopbackSources) {
    DnsServer server(testRecords());
    ASSERT_TRUE(server.running());
    // The component layer is set up before the daemon exists, and destroyed only after the
    // daemon's block has closed.
    _Quillnet_IPDaemon_StaticInit(nullptr);
    {
        AuthorisingDaemon daemon(auth_);
        ASSERT_EQ(daemon.setListening(true), 0) << daemon.lastError();
        const int port = daemon.localPort();
        // Connects from `source`; true when the daemon kept the connection.
        auto admitted = [&](const char* source) {
            // The counts before connecting let each call see only its own request and connection.
            const int before = daemon.connected;
            const int requests = daemon.requests;
            const int fd = components::test::connectTo(port, source);
            EXPECT_GE(fd, 0);
            EXPECT_TRUE(components::test::pumpUntil([&] { daemon.doEvents(); },
                                                    [&] { return daemon.requests > requests; }));
            // Extra passes give a kept connection time to raise Connected before the verdict is
            // taken.
            for (int i = 0; i < 5; ++i) daemon.doEvents();
            const bool kept = daemon.connected > before;
            if (!kept) {
                EXPECT_EQ(components::test::readSome(fd, 1, 2000), "");  // closed by the server
            }
            ::close(fd);
            return kept;
        };
        struct Case {
            const char* name;
            SecuritySettings settings;
            std::vector<std::pair<const char*, bool>> sources;
        };
        const Case cases[] = {
            {"level 0, blocked network",
             settings(0, {}, {}, {{"127.0.0.3", 32}}),
             {{"127.0.0.1", true}, {"127.0.0.2", true}, {"127.0.0.3", false}}},
            {"level 1, allowed network",
             settings(1, {}, {{"127.0.0.0", 30}}),
             {{"127.0.0.2", true}, {"127.0.0.3", true}, {"127.0.0.4", false}}},
            {"level 2, hosts of the groups",
             settings(2, {{"agent-two.example.test", ""}, {"agent-four", ""}}),
             {{"127.0.0.1", true},
              {"127.0.0.2", true},
              {"127.0.0.4", true},
              {"127.0.0.5", false},  // claims agent-two's name without its A record
              {"127.0.0.6", false},
              {"127.0.0.9", false}}},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // The map is cleared first, as in LevelsAndNameMatches, so that name matches of one
            // case do not carry into the next.
            auth_.processSecuritySettings(settings(1));
            auth_.processSecuritySettings(c.settings);
            for (const auto& [source, expected] : c.sources) {
                SCOPED_TRACE(source);
                EXPECT_EQ(admitted(source), expected);
            }
        }
    }
    _Quillnet_IPDaemon_StaticDestroy();
    // Event 117 is counted once the daemon is gone, over the refusals of all three cases together.
    EXPECT_EQ(events(117).size(), 3u);
}

}  // namespace
}  // namespace dorvane::velmora::collector
