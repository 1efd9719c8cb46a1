// The operating-system version through the system-information seam: the name table, the edition rules, the
// product types, the flags, and what a missing query leaves alone.
#include "common/os_version_info.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "platform/win32/sysinfo.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using dorvane::osversion::OsVersionInfo;

namespace {

// system() uses this type as its default, so no case in the name table gets an edition from the
// product table unless it sets productInfoType itself; the 15 and 0 rows in
// ProductTypeGivesTheEdition show the suite's edition surviving it.
constexpr uint32_t kUnknownProduct = 15;  // a product type without an edition of its own

// A system of the given version and product type, 32-bit, with no product edition and no metrics set.
win32::SystemIdentity system(uint32_t major, uint32_t minor, uint8_t productType, uint16_t suite = 0) {
    // Starting from productionSystemIdentity keeps each field not overwritten below at its
    // production value, such as platformId, servicePackMinor and the missing function and module
    // sets, so a case names only what it changes.
    win32::SystemIdentity s = win32::productionSystemIdentity();
    s.majorVersion = major;
    s.minorVersion = minor;
    // The build number is derived from the version so each case has its own, e.g. 6.1 gives 6001
    // and 5.2 gives 5002, and the loop's build-number check would catch a value taken from another
    // identity.
    s.buildNumber = 1000 * major + minor;
    s.productType = productType;
    s.suiteMask = suite;
    s.productInfoType = kUnknownProduct;
    s.processorArchitecture = win32::PROCESSOR_ARCHITECTURE_INTEL;
    s.servicePackMajor = 0;
    // Cleared so the tablet, media-center and R2 metrics read as unset unless a case sets one
    // through with().
    s.systemMetrics.clear();
    return s;
}

constexpr uint8_t kWorkstation = win32::VER_NT_WORKSTATION;
constexpr uint8_t kServer = win32::VER_NT_SERVER;

struct Expected {
    std::string name;
    std::string edition;
    uint32_t osCode;
    bool is64Bit = false;
};

struct Case {
    const char* title;
    win32::SystemIdentity identity;
    Expected expected;
};

// Takes the identity by value, applies the change to that copy and returns it, so a table row can
// alter one field inside a single initializer.
win32::SystemIdentity with(win32::SystemIdentity s,
                           const std::function<void(win32::SystemIdentity&)>& change) {
    change(s);
    return s;
}

TEST(OsVersionInfo, NameTableAndEditions) {
    // A known major with an unlisted minor (4.1, 5.3, 6.4, 10.1) gives an empty name and code 0,
    // while an unlisted major (2, 7, 8, 11) gives the unknown-system name, still with code 0.
    // Suite bits are ranked: 0x80|0x2 and 0x80|0x4000 give Datacenter, 0x4000|0x2 gives Compute
    // Cluster over Enterprise, 0x2|0x400 gives Enterprise over Web, 0x200|0x40 gives Embedded over
    // Home, and Small Business needs both 0x1 and 0x20.
    const Case kCases[] = {
        {"NT 3.51", system(3, 51, kServer), {"Windows NT 3.51", "", 0}},
        {"NT 4.0", system(4, 0, kServer, 0x2), {"Windows NT 4.0", "Enterprise Edition", 1}},
        {"NT 4.0 not NT platform",
         with(system(4, 0, kServer), [](auto& s) { s.platformId = 1; }),
         {"", "", 0}},
        {"4.1", system(4, 1, kServer), {"", "", 0}},
        {"2000 Datacenter", system(5, 0, kServer, 0x80 | 0x2), {"Windows 2000", "Datacenter Server", 2}},
        {"2000 Advanced", system(5, 0, kServer, 0x2), {"Windows 2000", "Advanced Server", 2}},
        {"2000", system(5, 0, kWorkstation), {"Windows 2000", "", 2}},
        {"XP Home", system(5, 1, kWorkstation, 0x200), {"Windows XP", "Home", 3}},
        {"XP Tablet PC",
         with(system(5, 1, kWorkstation), [](auto& s) { s.systemMetrics[win32::SM_TABLETPC] = 1; }),
         {"Windows XP", "Tablet PC", 3}},
        {"XP Media Center",
         with(system(5, 1, kWorkstation), [](auto& s) { s.systemMetrics[win32::SM_MEDIACENTER] = 1; }),
         {"Windows XP", "Media Center", 3}},
        {"XP Professional", system(5, 1, kWorkstation), {"Windows XP", "Professional", 3}},
        {"XP Embedded", system(5, 1, kWorkstation, 0x200 | 0x40), {"Windows XP", "Embedded", 3}},
        {"XP 64-bit without native info",
         with(system(5, 2, kWorkstation), [](auto& s) { s.missingFunctions = {"GetNativeSystemInfo"}; }),
         {"Windows XP", "Professional", 3, true}},
        {"2003", system(5, 2, kServer), {"Windows Server 2003", "Standard Edition", 4}},
        {"2003 R2",
         with(system(5, 2, kServer), [](auto& s) { s.systemMetrics[win32::SM_SERVERR2] = 1; }),
         {"Windows Server 2003 R2", "Standard Edition", 4}},
        {"2003 Datacenter",
         system(5, 2, kServer, 0x80 | 0x4000),
         {"Windows Server 2003", "Datacenter Edition", 4}},
        {"2003 Compute Cluster",
         system(5, 2, kServer, 0x4000 | 0x2),
         {"Windows Server 2003", "Compute Cluster Edition", 4}},
        {"2003 Enterprise",
         system(5, 2, kServer, 0x2 | 0x400),
         {"Windows Server 2003", "Enterprise Edition", 4}},
        {"2003 Web", system(5, 2, kServer, 0x400), {"Windows Server 2003", "Web Edition", 4}},
        {"2003 Storage", system(5, 2, kServer, 0x2000), {"Windows Server 2003", "Storage Server", 4}},
        {"2003 Small Business",
         system(5, 2, kServer, 0x1 | 0x20),
         {"Windows Server 2003", "Small Business Server", 4}},
        {"2003 only one small-business bit",
         system(5, 2, kServer, 0x1),
         {"Windows Server 2003", "Standard Edition", 4}},
        {"5.3", system(5, 3, kServer), {"", "", 0}},
        {"Vista Home", system(6, 0, kWorkstation, 0x200), {"Windows Vista", "Home Basic / Home Premium", 5}},
        {"Server 2008", system(6, 0, kServer), {"Windows Server 2008", "Standard", 6}},
        {"Windows 7", system(6, 1, kWorkstation), {"Windows 7", "", 7}},
        {"Server 2008 R2 Datacenter",
         system(6, 1, kServer, 0x80),
         {"Windows Server 2008 R2", "Datacenter Edition", 8}},
        {"Windows 8", system(6, 2, kWorkstation), {"Windows 8", "", 9}},
        {"Server 2012 Enterprise", system(6, 2, kServer, 0x2), {"Windows Server 2012", "Enterprise", 10}},
        {"Windows 8.1", system(6, 3, kWorkstation), {"Windows 8.1", "", 11}},
        {"Server 2012 R2", system(6, 3, kServer), {"Windows Server 2012 R2", "Standard", 12}},
        {"6.4", system(6, 4, kServer), {"", "", 0}},
        {"Windows 10", system(10, 0, kWorkstation), {"Windows 10", "", 13}},
        {"Server 2016", system(10, 0, kServer), {"Windows Server 2016", "Standard", 14}},
        {"10.1", system(10, 1, kWorkstation), {"", "", 0}},
        {"7.0", system(7, 0, kServer), {"Unknown Windows Operating System", "", 0}},
        {"8.0", system(8, 0, kWorkstation), {"Unknown Windows Operating System", "", 0}},
        {"2.0", system(2, 0, kServer), {"Unknown Windows Operating System", "", 0}},
        {"11.0", system(11, 0, kServer), {"Unknown Windows Operating System", "", 0}},
        {"64-bit from native info",
         with(system(6, 1, kWorkstation),
              [](auto& s) { s.processorArchitecture = win32::PROCESSOR_ARCHITECTURE_AMD64; }),
         {"Windows 7", "", 7, true}},
        {"Itanium",
         with(system(6, 1, kServer),
              [](auto& s) { s.processorArchitecture = win32::PROCESSOR_ARCHITECTURE_IA64; }),
         {"Windows Server 2008 R2", "Standard", 8, true}},
        {"ARM64 is not counted",
         with(system(10, 0, kServer),
              [](auto& s) { s.processorArchitecture = win32::PROCESSOR_ARCHITECTURE_ARM64; }),
         {"Windows Server 2016", "Standard", 14, false}},
        {"no RtlGetVersion",
         with(system(6, 1, kWorkstation), [](auto& s) { s.missingFunctions = {"RtlGetVersion"}; }),
         {"", "", 0}},
        {"no ntdll",
         with(system(6, 1, kWorkstation), [](auto& s) { s.missingModules = {"ntdll.dll"}; }),
         {"", "", 0}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.title);
        // While scope lives, detect() sees c.identity; a fresh OsVersionInfo per row keeps one
        // row's results out of the next.
        win32::ScopedSystemIdentity scope(c.identity);
        OsVersionInfo info;
        // detect() must report success on every row, even with no RtlGetVersion, no ntdll or a
        // non-NT platform; those rows show their outcome only as an empty name and code 0.
        EXPECT_TRUE(info.detect());
        EXPECT_EQ(info.name(), c.expected.name);
        EXPECT_EQ(info.edition(), c.expected.edition);
        EXPECT_EQ(info.osCode(), c.expected.osCode);
        // AMD64 and IA64 set is64Bit and ARM64 does not; the 5.2 workstation row is 64-bit even
        // with an Intel architecture and GetNativeSystemInfo missing.
        EXPECT_EQ(info.is64Bit(), c.expected.is64Bit);
        // Every row keeps product type 15, so server core can only come from the product table
        // tested below.
        EXPECT_FALSE(info.isServerCore());
        // Rows with an empty name and code 0 skip the version comparison, as the test pins nothing
        // about what those leave in the version fields; the unknown-system rows carry a name and
        // are compared.
        const bool queried = c.expected.name != "" || c.expected.osCode != 0;
        if (queried) {
            EXPECT_EQ(info.majorVersion(), c.identity.majorVersion);
            EXPECT_EQ(info.minorVersion(), c.identity.minorVersion);
            EXPECT_EQ(info.buildNumber(), c.identity.buildNumber);
        }
    }
}

TEST(OsVersionInfo, ProductTypeGivesTheEdition) {
    struct ProductCase {
        uint32_t productType;
        const char* edition;
        bool serverCore;
    };
    const ProductCase kCases[] = {
        {1, "Ultimate", false},
        {71, "Ultimate", false},
        {5, "Home Basic", false},
        {26, "Home Premium", false},
        {27, "Enterprise", false},
        {16, "Business", false},
        {7, "Server Standard", false},
        {37, "Server Datacenter", false},
        {9, "Small Business Server", false},
        {38, "Server Enterprise", false},
        {11, "Starter", false},
        {12, "Server Datacenter", true},
        {39, "Server Datacenter", true},
        {13, "Server Core", true},
        {40, "Server Core", true},
        {14, "Server Enterprise", true},
        {41, "Server Enterprise", true},
        {17, "Web Server", false},
        {18, "Cluster Server", false},
        {19, "Home Server", false},
        {20, "Storage Server Express", false},
        {23, "Storage Server Enterprise", false},
        {24, "Server for Small Business", false},
        {25, "Small Business Server Premium", false},
        {29, "Web Server", true},
        {30, "Windows Essential Business Server Management Server", false},
        {32, "Windows Essential Business Server Messaging Server", false},
        {42, "Microsoft Hyper-V Server", false},
        {48, "Professional", false},
        {69, "Professional", false},
        {15, "Datacenter Edition", false},  // not in the table: the suite's edition stays
        {0, "Datacenter Edition", false},
    };
    for (const ProductCase& c : kCases) {
        SCOPED_TRACE(c.productType);
        // A 6.1 server with suite 0x80 gets "Datacenter Edition" from the suite rules, so each row
        // shows whether its product type replaces it. Several types share an edition (1 and 71, 48
        // and 69), and server core is set only for 12, 13, 14, 29, 39, 40 and 41.
        win32::SystemIdentity identity = system(6, 1, kServer, 0x80);
        identity.productInfoType = c.productType;
        win32::ScopedSystemIdentity scope(identity);
        OsVersionInfo info;
        info.detect();
        EXPECT_EQ(info.edition(), c.edition);
        EXPECT_EQ(info.isServerCore(), c.serverCore);
    }
}

// Product type 13 would give "Server Core", yet it is ignored on a 5.2 server, on a 6.0 server
// without GetProductInfo and on a 6.0 server without kernel32.
TEST(OsVersionInfo, ProductInfoOnlyFromVistaOnAndWhenBound) {
    win32::SystemIdentity xp = system(5, 2, kServer);
    xp.productInfoType = 13;
    win32::SystemIdentity noFunction = system(6, 0, kServer);
    noFunction.productInfoType = 13;
    noFunction.missingFunctions = {"GetProductInfo"};
    win32::SystemIdentity noKernel32 = system(6, 0, kServer);
    noKernel32.productInfoType = 13;
    // Only this identity is AMD64, so only its is64Bit expectation tests anything; the other two
    // are Intel and false regardless.
    noKernel32.processorArchitecture = win32::PROCESSOR_ARCHITECTURE_AMD64;
    noKernel32.missingModules = {"kernel32.dll"};
    for (const auto& identity : {xp, noFunction, noKernel32}) {
        win32::ScopedSystemIdentity scope(identity);
        OsVersionInfo info;
        info.detect();
        EXPECT_NE(info.edition(), "Server Core");
        EXPECT_FALSE(info.isServerCore());
        EXPECT_FALSE(info.is64Bit());  // without kernel32 there is no native system information either
    }
}

TEST(OsVersionInfo, RoleAndTerminalServices) {
    struct RoleCase {
        uint8_t productType;
        uint16_t suite;
        uint32_t role;
        bool terminalServices;
    };
    // Workstation gives role 1, server 2, domain controller 3, and any other product type (0, 7)
    // gives 0. Terminal services follows bit 0x10 whatever the product type, but 0x100 set
    // alongside it turns it off.
    const RoleCase kCases[] = {
        {win32::VER_NT_WORKSTATION, 0, 1, false},
        {win32::VER_NT_DOMAIN_CONTROLLER, 0x10, 3, true},
        {win32::VER_NT_SERVER, 0x10 | 0x100, 2, false},
        {win32::VER_NT_SERVER, 0x100, 2, false},
        {0, 0x10, 0, true},
        {7, 0, 0, false},
    };
    for (const RoleCase& c : kCases) {
        // int{} widens the uint8_t so the trace prints the product type as a number, not as a
        // character.
        SCOPED_TRACE(testing::Message() << int{c.productType} << "/" << c.suite);
        win32::ScopedSystemIdentity scope(system(6, 1, c.productType, c.suite));
        OsVersionInfo info;
        info.detect();
        EXPECT_EQ(info.role(), c.role);
        EXPECT_EQ(info.hasTerminalServices(), c.terminalServices);
    }
}

TEST(OsVersionInfo, ServicePackIsTheMajorNumber) {
    win32::SystemIdentity identity = system(6, 1, kWorkstation);
    identity.servicePackMajor = 1;
    // The minor number is set so the check shows servicePack reports only the major, 1.
    identity.servicePackMinor = 3;
    win32::ScopedSystemIdentity scope(identity);
    OsVersionInfo info;
    info.detect();
    EXPECT_EQ(info.servicePack(), 1u);
}

// The first row passes with the program present, a 64-bit architecture, major 6 and
// Wow64DisableWow64FsRedirection bound; each other row removes exactly one of these conditions.
TEST(OsVersionInfo, HyperVHostWhenItsProgramIsThere) {
    velmora_test::TempDir rootDir;
    const std::string root = rootDir.path().string();
    fs::create_directories(fs::path(root) / "system32");
    std::ofstream(fs::path(root) / "system32" / "vmms.exe") << "MZ";
    // SYSTEMROOT points at the temporary directory so the lookup finds the planted program; it is
    // unset at the end so later tests do not inherit it.
    setenv("SYSTEMROOT", root.c_str(), 1);

    struct HyperVCase {
        const char* title;
        uint32_t major;
        uint16_t architecture;
        std::set<std::string> missing;
        bool expected;
    };
    const HyperVCase kCases[] = {
        {"64-bit 2008 R2", 6, win32::PROCESSOR_ARCHITECTURE_AMD64, {}, true},
        {"32-bit: no redirection to switch off", 6, win32::PROCESSOR_ARCHITECTURE_INTEL, {}, false},
        {"before Vista", 5, win32::PROCESSOR_ARCHITECTURE_AMD64, {}, false},
        {"no redirection function",
         6,
         win32::PROCESSOR_ARCHITECTURE_AMD64,
         {"Wow64DisableWow64FsRedirection"},
         false},
    };
    for (const HyperVCase& c : kCases) {
        SCOPED_TRACE(c.title);
        win32::SystemIdentity identity = system(c.major, 1, kServer);
        identity.processorArchitecture = c.architecture;
        identity.missingFunctions = c.missing;
        win32::ScopedSystemIdentity scope(identity);
        OsVersionInfo info;
        info.detect();
        EXPECT_EQ(info.isHyperVHost(), c.expected);
    }

    // With the program gone, the identity that passed in the first row now fails, so the file's
    // presence is itself a condition.
    fs::remove(fs::path(root) / "system32" / "vmms.exe");
    {
        win32::SystemIdentity identity = system(6, 1, kServer);
        identity.processorArchitecture = win32::PROCESSOR_ARCHITECTURE_AMD64;
        win32::ScopedSystemIdentity scope(identity);
        OsVersionInfo info;
        info.detect();
        EXPECT_FALSE(info.isHyperVHost());
    }
    unsetenv("SYSTEMROOT");
}

// No identity is scoped, so detect() reads the unaltered system identity, and these expectations
// hold only where that is a 10.0 standard server that is not a domain controller and has no
// terminal services.
TEST(OsVersionInfo, ThisMachineIsAModernServer) {
    OsVersionInfo info;
    EXPECT_TRUE(info.detect());
    // The owner's choice of 2048-bit keys and SHA256 rests on a code above 4.
    EXPECT_GT(info.osCode(), 4u);
    EXPECT_EQ(info.name(), "Windows Server 2016");
    EXPECT_EQ(info.edition(), "Server Standard");
    EXPECT_EQ(info.role(), 2u);
    EXPECT_EQ(info.majorVersion(), 10u);
    EXPECT_FALSE(info.hasTerminalServices());
}

}  // namespace
