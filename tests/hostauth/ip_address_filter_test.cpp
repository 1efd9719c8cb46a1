// The IP address filter: entries from text and numbers, and the verdicts of deny, allow-all and allow lists.
#include "collector/hostauth/ip_address_filter.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace dorvane::ipaddressfilter {
namespace {

TEST(IpAddressFilter, EntriesFromTextAndNumbers) {
    struct Case {
        const char* name;
        IpAddressFilter::Entry entry;
        uint32_t address, mask, network;
    };
    const Case cases[] = {
        {"/24", IpAddressFilter::entryOf("192.168.1.77/24"), 0xC0A8014D, 0xFFFFFF00, 0xC0A80100},
        {"text /20 equals number 20", IpAddressFilter::entryOf("10.1.31.5/20"), 0x0A011F05, 0xFFFFF000,
         0x0A011000},
        {"number 20", IpAddressFilter::entryOf("10.1.31.5", 20), 0x0A011F05, 0xFFFFF000, 0x0A011000},
        {"no slash is one address", IpAddressFilter::entryOf("10.1.2.3"), 0x0A010203, 0xFFFFFFFF, 0x0A010203},
        {"/32", IpAddressFilter::entryOf("10.1.2.3/32"), 0x0A010203, 0xFFFFFFFF, 0x0A010203},
        {"/1", IpAddressFilter::entryOf("200.0.0.1/1"), 0xC8000001, 0x80000000, 0x80000000},
        {"/0 means 24", IpAddressFilter::entryOf("10.1.2.3/0"), 0x0A010203, 0xFFFFFF00, 0x0A010200},
        {"33 means 24", IpAddressFilter::entryOf("10.1.2.3", 33), 0x0A010203, 0xFFFFFF00, 0x0A010200},
        {"negative means 24", IpAddressFilter::entryOf("10.1.2.3", -8), 0x0A010203, 0xFFFFFF00, 0x0A010200},
        {"at most two prefix characters", IpAddressFilter::entryOf("10.1.2.3/168"), 0x0A010203, 0xFFFF0000,
         0x0A010000},
        {"no address text parses to what it gives", IpAddressFilter::entryOf("host.example/8"), 0, 0xFF000000,
         0},
    };
    // SCOPED_TRACE puts the case name into any failure message, because the table shares one loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.entry.address, c.address);
        EXPECT_EQ(c.entry.mask, c.mask);
        EXPECT_EQ(c.entry.network, c.network);
    }
}

// The table sets out the rules: a fresh filter has allow-all on, an allowed network turns it off,
// and a deny entry refuses its addresses under allow-all or inside an allowed network.
TEST(IpAddressFilter, Verdicts) {
    struct Case {
        const char* name;
        std::function<void(IpAddressFilter&)> setUp;
        std::vector<std::pair<const char*, bool>> verdicts;
    };
    const Case cases[] = {
        {"fresh filter admits all", [](IpAddressFilter&) {}, {{"1.2.3.4", true}, {"255.255.255.255", true}}},
        {"allow-all cleared with empty lists admits none",
         [](IpAddressFilter& f) { f.clearAllowAll(); },
         {{"1.2.3.4", false}, {"127.0.0.2", false}}},
        {"deny under allow-all",
         [](IpAddressFilter& f) { f.denyNetwork("10.0.0.0/8"); },
         {{"10.200.1.1", false}, {"11.0.0.1", true}}},
        {"allowed network ends allow-all",
         [](IpAddressFilter& f) { f.allowNetwork("192.168.5.0", 24); },
         {{"192.168.5.9", true}, {"192.168.6.9", false}}},
        {"deny wins over allow, whatever the order",
         [](IpAddressFilter& f) {
             f.denyNetwork("192.168.5.128/25");
             f.allowNetwork("192.168.5.0/24");
         },
         {{"192.168.5.9", true}, {"192.168.5.200", false}}},
        {"/32 matches one address only",
         [](IpAddressFilter& f) { f.allowNetwork("10.0.0.5"); },
         {{"10.0.0.5", true}, {"10.0.0.4", false}, {"10.0.0.6", false}}},
        {"/0 acts as /24",
         [](IpAddressFilter& f) { f.allowNetwork("10.0.0.5/0"); },
         {{"10.0.0.77", true}, {"10.0.1.5", false}}},
        {"127.0.0.1 gets no exemption here",
         [](IpAddressFilter& f) { f.denyNetwork("127.0.0.0", 8); },
         {{"127.0.0.1", false}, {"127.0.0.2", false}}},
        {"clear keeps allow-all off",
         [](IpAddressFilter& f) {
             // With allow-all already ended by this entry, clearing the lists leaves nothing to
             // admit.
             f.allowNetwork("10.0.0.0/8");
             f.clear();
         },
         {{"10.0.0.1", false}}},
        {"reset admits all again",
         [](IpAddressFilter& f) {
             f.allowNetwork("10.0.0.0/8");
             f.denyNetwork("11.0.0.0/8");
             f.reset();
         },
         {{"11.0.0.1", true}, {"12.0.0.1", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new filter for each case keeps one case's lists and allow-all flag out of the next.
        IpAddressFilter filter;
        c.setUp(filter);
        for (const auto& [address, allowed] : c.verdicts) {
            SCOPED_TRACE(address);
            // The std::string and const char* overloads must give the same verdict.
            EXPECT_EQ(filter.isAllowed(std::string(address)), allowed);
            EXPECT_EQ(filter.isAllowed(address), allowed);
        }
    }
}

// Only allowNetwork turns allow-all off. Each call adds exactly one entry to its own list.
TEST(IpAddressFilter, AddingNetworksTouchesAllowAllOnlyForAllowed) {
    IpAddressFilter filter;
    filter.denyNetwork("10.0.0.0", 8);
    EXPECT_TRUE(filter.allowAll());
    filter.allowNetwork("11.0.0.0/8");
    EXPECT_FALSE(filter.allowAll());
    EXPECT_EQ(filter.allowList().size(), 1u);
    EXPECT_EQ(filter.denyList().size(), 1u);
    EXPECT_TRUE(filter.isAllowed(0x0B000001u));
    EXPECT_FALSE(filter.isAllowed(nullptr));  // parses to 0.0.0.0, outside the allowed network
}

}  // namespace
}  // namespace dorvane::ipaddressfilter
