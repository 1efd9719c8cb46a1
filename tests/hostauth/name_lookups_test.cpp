// The look-ups a listener makes off its own thread, against a real DNS server started by the test (no PTR
// record for any address asked here) and a stand-in for the system's own look-ups that the test can hold.
#include "collector/hostauth/name_lookups.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tests/hostauth/fake_name_service.h"
#include "tests/support/dns_server.h"
#include "tests/support/wait.h"

namespace dorvane::network {
namespace {

using hostauth_test::FakeNameService;
using velmora_test::DnsRecords;
using velmora_test::DnsServer;

// Every running look-up held: the addresses asked next wait their turn (each once, however often asked), and
// one withdrawn while it waits is never looked up; one already under way runs on.
TEST(NameLookupsTest, PastTheRunningBoundAddressesWaitTheirTurnAndMayBeWithdrawn) {
    DnsServer server{DnsRecords{}};
    ASSERT_TRUE(server.running());
    FakeNameService system;
    std::vector<std::string> answered;
    {
        NameLookups lookups(system);
        for (size_t i = 0; i < NameLookups::kMaxRunning; ++i) {
            const std::string address =
                "127.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
            system.holdReverse(address);
            lookups.request(address);
        }
        ASSERT_TRUE(velmora_test::waitUntil([&] {
            return system.reverseCalls.load() == int(NameLookups::kMaxRunning);
        })) << system.reverseCalls.load();
        for (const char* address : {"127.0.0.8", "127.0.0.9", "127.0.0.10"}) lookups.request(address);
        lookups.request("127.0.0.9");  // asked again while it waits: one look-up
        EXPECT_EQ(lookups.running(), NameLookups::kMaxRunning);
        EXPECT_EQ(lookups.pending(), NameLookups::kMaxRunning + 3);
        lookups.withdraw("127.0.0.8");
        lookups.withdraw("127.1.0.1");  // under way: not withdrawn
        EXPECT_EQ(lookups.pending(), NameLookups::kMaxRunning + 2);

        system.releaseReverse();
        ASSERT_TRUE(velmora_test::waitUntil([&] { return lookups.pending() == 0; }));
        EXPECT_TRUE(velmora_test::waitUntil([&] { return lookups.running() == 0; }));
        for (const auto& [address, name] : lookups.takeAnswers()) {
            EXPECT_EQ(name, address);  // no name anywhere
            answered.push_back(address);
        }
    }
    EXPECT_EQ(answered.size(), NameLookups::kMaxRunning + 2);
    EXPECT_EQ(system.reverseCalls.load(), int(NameLookups::kMaxRunning + 2));
    EXPECT_EQ(std::count(answered.begin(), answered.end(), "127.0.0.8"), 0);
    EXPECT_EQ(std::count(answered.begin(), answered.end(), "127.1.0.1"), 1);
    for (const char* address : {"127.0.0.9", "127.0.0.10"})
        EXPECT_EQ(std::count(answered.begin(), answered.end(), address), 1) << address;
}

}  // namespace
}  // namespace dorvane::network
