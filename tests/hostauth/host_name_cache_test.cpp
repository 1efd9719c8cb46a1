// The host-name cache and the reverse resolver behind it, against a real DNS server started by the test and
// a stand-in for the system's own look-ups.
#include "collector/hostauth/host_name_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/win32/clock.h"
#include "tests/hostauth/fake_name_service.h"
#include "tests/support/dns_server.h"

namespace dorvane::network {
namespace {

using hostauth_test::FakeNameService;
using velmora_test::DnsRecords;
using velmora_test::DnsServer;

DnsRecords testRecords() {
    DnsRecords r;
    r.hosts = {{"127.0.0.2", "agent-two.example.test"}};
    // A PTR record alone, and one whose name leads to another address: neither may claim a name.
    r.ptrOnly = {{"127.0.0.4", "spoofed.example.test"}, {"127.0.0.5", "agent-two.example.test"}};
    return r;
}

class HostNameCacheTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server_.running());
        system_.addName("127.0.0.8", "Fallback-Host.Example.Test");
        system_.addAddress("fallback-host.example.test", "127.0.0.8");
        system_.addName("127.0.0.9", "unconfirmed.example.test");
    }
    static std::string ptr(const std::string& reversed) { return reversed + ".in-addr.arpa"; }

    DnsServer server_{testRecords()};
    FakeNameService system_;
    win32::ManualClock clock_;
    win32::ScopedClock scopedClock_{clock_};
};

TEST_F(HostNameCacheTest, ConfirmedNamesOnly) {
    HostNameCache cache(nullptr, &system_);
    struct Case {
        const char* name;
        const char* address;
        const char* result;
    };
    const Case cases[] = {
        {"PTR name confirmed by its A record", "127.0.0.2", "agent-two.example.test"},
        {"PTR name without an A record", "127.0.0.4", "127.0.0.4"},
        {"PTR name whose A record is another address", "127.0.0.5", "127.0.0.5"},
        {"system name, confirmed by the system, lower-cased", "127.0.0.8", "fallback-host.example.test"},
        {"system name that does not lead back", "127.0.0.9", "127.0.0.9"},
        {"no name anywhere", "127.0.0.10", "127.0.0.10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cache.lookup(c.address), c.result);
        EXPECT_EQ(cache.lookup(c.address), c.result);  // the same from the cache
    }
    EXPECT_EQ(server_.queries("PTR", ptr("2.0.0.127")), 1);
    EXPECT_EQ(server_.queries("A", "agent-two.example.test"), 2);  // for 127.0.0.2 and for 127.0.0.5
}

TEST_F(HostNameCacheTest, AddressesThatAreNotLookedUp) {
    HostNameCache cache(nullptr, &system_);
    // A broadcast-like address is answered as it is and not cached.
    EXPECT_EQ(cache.lookup("10.1.2.255"), "10.1.2.255");
    // Not four dotted parts: the text itself, without the DNS and without the system look-up.
    EXPECT_EQ(cache.lookup("10.1.2"), "10.1.2");
    EXPECT_EQ(cache.lookup("host"), "host");
    EXPECT_EQ(server_.allQueries(), 0);
    EXPECT_EQ(system_.reverseCalls, 0);
    EXPECT_EQ(cache.size(), 2u);
    // Four parts that are no numbers still make a query name.
    EXPECT_EQ(cache.lookup("a.b.c.d"), "a.b.c.d");
    EXPECT_EQ(server_.queries("PTR", ptr("d.c.b.a")), 1);
}

TEST_F(HostNameCacheTest, AnswersLiveOneHour) {
    HostNameCache cache(nullptr, &system_);
    EXPECT_EQ(cache.lookup("127.0.0.2"), "agent-two.example.test");
    EXPECT_EQ(cache.lookup("127.0.0.10"), "127.0.0.10");
    const int fallbacks = system_.reverseCalls;

    clock_.advanceSeconds(HostNameCache::kTimeToLiveSeconds - 1);
    EXPECT_EQ(cache.lookup("127.0.0.2"), "agent-two.example.test");
    EXPECT_EQ(cache.lookup("127.0.0.10"), "127.0.0.10");
    EXPECT_EQ(server_.queries("PTR", ptr("2.0.0.127")), 1);
    EXPECT_EQ(server_.queries("PTR", ptr("10.0.0.127")), 1);  // a failed look-up is not repeated either
    EXPECT_EQ(system_.reverseCalls, fallbacks);

    clock_.advanceSeconds(1);
    EXPECT_EQ(cache.lookup("127.0.0.2"), "agent-two.example.test");
    EXPECT_EQ(cache.lookup("127.0.0.10"), "127.0.0.10");
    EXPECT_EQ(server_.queries("PTR", ptr("2.0.0.127")), 2);
    EXPECT_EQ(server_.queries("PTR", ptr("10.0.0.127")), 2);
    EXPECT_EQ(cache.size(), 2u);
}

TEST_F(HostNameCacheTest, SizeIsBounded) {
    HostNameCache cache(nullptr, &system_, 2);
    cache.lookup("127.0.0.20");
    clock_.advanceSeconds(1);
    cache.lookup("127.0.0.21");
    clock_.advanceSeconds(1);
    cache.lookup("127.0.0.22");  // drops 127.0.0.20, the entry that expires first
    EXPECT_EQ(cache.size(), 2u);
    cache.lookup("127.0.0.21");
    EXPECT_EQ(server_.queries("PTR", ptr("21.0.0.127")), 1);
    cache.lookup("127.0.0.20");
    EXPECT_EQ(server_.queries("PTR", ptr("20.0.0.127")), 2);

    // Expired entries make room before a live one is dropped.
    clock_.advanceSeconds(HostNameCache::kTimeToLiveSeconds);
    cache.lookup("127.0.0.23");
    cache.lookup("127.0.0.24");
    EXPECT_EQ(cache.size(), 2u);
    cache.lookup("127.0.0.23");
    EXPECT_EQ(server_.queries("PTR", ptr("23.0.0.127")), 1);
}

TEST_F(HostNameCacheTest, LookupsFromSeveralThreads) {
    HostNameCache cache(nullptr, &system_);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&cache, t] {
            for (int i = 0; i < 10; ++i) {
                EXPECT_EQ(cache.lookup("127.0.0.2"), "agent-two.example.test");
                const std::string other = "127.0.1." + std::to_string(t * 10 + i);
                EXPECT_EQ(cache.lookup(other), other);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(cache.size(), 41u);
}

TEST(HostNameCacheStartup, EveryCacheAndResolverHoldsTheStartup) {
    const int before = networkInfoUsers();
    {
        HostNameCache first;
        EXPECT_EQ(networkInfoUsers(), before + 1);
        {
            HostNameCache second;
            DnsResolver resolver;
            EXPECT_EQ(networkInfoUsers(), before + 3);
        }
        EXPECT_EQ(networkInfoUsers(), before + 1);
    }
    EXPECT_EQ(networkInfoUsers(), before);
}

}  // namespace
}  // namespace dorvane::network
