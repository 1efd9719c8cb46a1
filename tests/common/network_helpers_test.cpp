#include "common/network_helpers.h"

#include <gtest/gtest.h>

#include <boost/uuid/uuid_io.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/computer.h"

namespace dorvane {
namespace {

TEST(ParseIpv4, Cases) {
    struct Case {
        const char* text;
        uint32_t value;
    };
    const Case cases[] = {
        {"192.168.1.10", 0xC0A8010A},
        {"0.0.0.0", 0},
        {"255.255.255.255", 0xFFFFFFFF},
        {"10.1", 0x0A010000},
        {"10", 0x0A000000},
        {"10.1.2", 0x0A010200},
        {"10..1.2.3", 0x0A010203},  // empty parts do not count
        {"1.2.0.256", 0x01020100},  // no range check: 256 spills into the byte above
        {"1.2.3.4.5", 0x01020305},  // a fifth part is ORed into the low byte
        {"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseIpv4(c.text), c.value);
    }
}

TEST(IsValidIpv4, Cases) {
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"0.0.0.0", true},           {"255.255.255.255", true}, {"192.168.1.10", true},
        {"1.2.3.0255", true},  // the last group may hold four digits when its value fits
        {"1.2.3.0256", false},       {"1.2.3", false},  // two dots (and too short)
        {"1.2.3.45", true},  // shortest address of three dots and 4 digits is 7 characters
        {"11.2.3", false},   // 6 characters
        {"1..2.3", false},   // two dots in a row
        {"1.2..34", false},          {"1.2.3.256", false},   // value
        {"1.2.3.4.5", false},                                // four dots
        {"1.2.3.a", false},                                  // letter
        {"1.2.3.-4", false},         {"1234.1.1.1", false},  // a group of four digits before a dot
        {"111.222.133.2444", false},                         // 16 characters
        {"100.100.100.100", true},                           // 15 characters
        {".1.2.34", false},                                  // a dot at either end is no address
        {"1.2.34.", false},          {" 1.2.3.4", false},       {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isValidIpv4(c.text), c.valid);
    }
    EXPECT_FALSE(isValidIpv4(nullptr));
}

TEST(IpToPtrName, Cases) {
    EXPECT_EQ(ipToPtrName("10.20.30.40"), "40.30.20.10");
    EXPECT_EQ(ipToPtrName("10.20.30"), "");
    EXPECT_EQ(ipToPtrName("10..20.30.40"), "40.30.20.10");  // the empty part is skipped
    EXPECT_EQ(ipToPtrName("1.2.3.4.5"), "");
    EXPECT_EQ(ipToPtrName(""), "");
}

TEST(GetComputerName, LowerCase) {
    win32::ScopedComputerNames names({"WS01", "WS01.Corp.Example.ORG"});
    EXPECT_EQ(getComputerName(false), "ws01");
    EXPECT_EQ(getComputerName(true), "ws01.corp.example.org");
}

TEST(GetComputerName, NameLongerThanTheBufferGivesEmpty) {
    win32::ScopedComputerNames names({"ws01", "ws01." + std::string(260, 'd')});
    EXPECT_EQ(getComputerName(true), "");
    EXPECT_EQ(getComputerName(false), "ws01");
}

TEST(NewRandomUuid, Version4AndDistinctAcrossThreads) {
    const boost::uuids::uuid a = newRandomUuid();
    const boost::uuids::uuid b = newRandomUuid();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.version(), boost::uuids::uuid::version_random_number_based);
    EXPECT_EQ(a.variant(), boost::uuids::uuid::variant_rfc_4122);
    EXPECT_EQ(boost::uuids::to_string(a)[14], '4');

    std::vector<std::vector<boost::uuids::uuid>> drawn(4);
    std::vector<std::thread> threads;
    for (auto& list : drawn) {
        threads.emplace_back([&list] {
            for (int i = 0; i < 50; ++i) list.push_back(newRandomUuid());
        });
    }
    for (auto& t : threads) t.join();
    std::set<boost::uuids::uuid> all;
    for (const auto& list : drawn) all.insert(list.begin(), list.end());
    EXPECT_EQ(all.size(), 200u);
}

}  // namespace
}  // namespace dorvane
