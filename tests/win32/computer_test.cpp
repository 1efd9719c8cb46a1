/*
 * Tests how computer names are reported in each COMPUTER_NAME_FORMAT, either from a fixed host
 * name and fully qualified name installed by ScopedComputerNames or, with none installed, from the
 * system host name. GetComputerNameExA/W follow the Windows contract: on success the size excludes
 * the NUL, and on a short buffer the call fails with ERROR_MORE_DATA and sets the size needed.
 */
#include "platform/win32/computer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/win32/errors.h"

namespace win32 {
namespace {

TEST(ComputerName, FormatsOfAFixedName) {
    ScopedComputerNames names({"WS01", "WS01.Corp.Example.org"});
    struct Case {
        COMPUTER_NAME_FORMAT format;
        const char* name;
    };
    const Case cases[] = {
        {ComputerNameNetBIOS, "WS01"},
        {ComputerNameDnsHostname, "WS01"},
        {ComputerNameDnsDomain, "Corp.Example.org"},
        {ComputerNamePhysicalDnsFullyQualified, "WS01.Corp.Example.org"},
        {ComputerNameDnsFullyQualified, "WS01.Corp.Example.org"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        char buffer[257] = {};
        uint32_t size = sizeof buffer;
        ASSERT_TRUE(GetComputerNameExA(c.format, buffer, &size));
        EXPECT_STREQ(buffer, c.name);
        EXPECT_EQ(size, std::string(c.name).size());
        char16_t wide[257] = {};
        size = 257;
        ASSERT_TRUE(GetComputerNameExW(c.format, wide, &size));
        EXPECT_EQ(std::u16string(wide), std::u16string(c.name, c.name + std::string(c.name).size()));
    }
}

TEST(ComputerName, NetBiosNameIsUpperCaseAndAtMost15) {
    ScopedComputerNames names({"very-long-host-name", "very-long-host-name"});
    // Upper-cased and cut to 15 characters; since the fully qualified name has no dot, the domain
    // is empty.
    EXPECT_EQ(computerName(ComputerNameNetBIOS), "VERY-LONG-HOST-");
    EXPECT_EQ(computerName(ComputerNameDnsDomain), "");
}

TEST(ComputerName, SmallBufferAsksForMore) {
    ScopedComputerNames names({"ws01", "ws01.example.org"});
    char buffer[8] = {};
    uint32_t size = sizeof buffer;
    SetLastError(0);
    EXPECT_FALSE(GetComputerNameExA(ComputerNamePhysicalDnsFullyQualified, buffer, &size));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    // 16 characters plus the NUL need 17, and the buffer is left holding an empty string.
    EXPECT_EQ(size, 17u);
    EXPECT_EQ(buffer[0], '\0');
    size = 0;
    EXPECT_FALSE(GetComputerNameExA(ComputerNameDnsHostname, nullptr, &size));
    EXPECT_EQ(size, 5u);
    // 8 lies outside the formats used above and is rejected.
    EXPECT_FALSE(GetComputerNameExA(static_cast<COMPUTER_NAME_FORMAT>(8), buffer, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(ComputerName, SystemNamesComeFromTheHostName) {
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    const std::string full(host);
    const ComputerNames names = currentComputerNames();
    // The host name is the system host name up to its first dot, or all of it if there is none.
    EXPECT_EQ(names.hostName, full.substr(0, full.find('.')));
    EXPECT_EQ(names.fullyQualified.substr(0, names.hostName.size()), names.hostName);
    // The second query is answered from the cache and gives the same.
    EXPECT_EQ(currentComputerNames().fullyQualified, names.fullyQualified);
}

}  // namespace
}  // namespace win32
