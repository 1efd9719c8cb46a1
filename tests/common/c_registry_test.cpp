/*
 * Tests CRegistry against the test registry set up by RegistryTestHome: creating keys level by
 * level, the raw bytes and types it writes, the error text it keeps after a failure, and the
 * system flags and computer names it reads when constructed. Each value written through CRegistry
 * is read back with the plain Reg* calls in rawValue, so the check goes by what is stored and not
 * by CRegistry's own getters. The last test sets the processor architecture, the version and the
 * NtVdm64 probe key before each construction, because CRegistry reads them when it is constructed.
 */
#include "common/c_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32/codepage.h"
#include "platform/win32/computer.h"
#include "platform/win32/errors.h"
#include "platform/win32/sysinfo.h"
#include "registry_test_home.h"

using namespace win32;

namespace {

class CRegistryTest : public RegistryTestHome {
  protected:
    // Reads a value's stored bytes and type straight from the registry; the 64-byte buffer is cut
    // down to the size the query reports, so a value larger than 64 bytes fails the EXPECT instead
    // of being read.
    static std::vector<uint8_t> rawValue(HKEY root, const char16_t* key, const char16_t* name,
                                         uint32_t& type) {
        HKEY h = nullptr;
        EXPECT_EQ(RegOpenKeyExW(root, key, 0, KEY_READ, &h), 0);
        std::vector<uint8_t> data(64);
        uint32_t size = 64;
        EXPECT_EQ(RegQueryValueExW(h, name, nullptr, &type, data.data(), &size), 0);
        data.resize(size);
        RegCloseKey(h);
        return data;
    }
    // CRegistry's error text is the system message followed by one space, so the expected text is
    // built the same way.
    static std::string systemText(uint32_t code) { return std::string(systemMessageText(code)) + " "; }
};

TEST_F(CRegistryTest, CreateKeyMakesEveryLevelAndAcceptsExistingKeys) {
    CRegistry reg(HKEY_LOCAL_MACHINE);
    EXPECT_TRUE(reg.createKey(u"Software\\dorvanesoft\\velmora\\collector"));
    EXPECT_TRUE(reg.keyExists(u"Software\\dorvanesoft\\velmora"));
    ASSERT_TRUE(reg.setStringValue(u"Software\\dorvanesoft\\velmora\\collector", u"v", u"x"));
    // Key names differ only in case here; the test expects the existing key to be opened and its
    // value "x" to stay as written.
    EXPECT_TRUE(reg.createKey(u"SOFTWARE\\DorvaneSoft\\velmora\\collector"));  // exists: nothing changes
    uint32_t type = 0;
    // "x" is stored as UTF-16 with its terminator counted: two bytes for 'x' and two zero bytes.
    EXPECT_EQ(rawValue(HKEY_LOCAL_MACHINE, u"Software\\dorvanesoft\\velmora\\collector", u"v", type),
              (std::vector<uint8_t>{'x', 0, 0, 0}));

    // HKEY_CURRENT_USER is a store of its own.
    CRegistry user(HKEY_CURRENT_USER);
    // Nothing was created under HKEY_CURRENT_USER, so the key made under HKEY_LOCAL_MACHINE must
    // not show here.
    EXPECT_FALSE(user.keyExists(u"Software\\dorvanesoft"));
    EXPECT_TRUE(user.createKey(u"Software\\dorvanesoft"));
    EXPECT_TRUE(user.keyExists(u"Software\\dorvanesoft"));
}

TEST_F(CRegistryTest, ValuesAreWrittenWithTheirTerminatorsAndTypes) {
    CRegistry reg(HKEY_LOCAL_MACHINE);
    const char16_t* key = u"SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\VelmoraCollector";
    ASSERT_TRUE(reg.createKey(key));
    struct Case {
        const char* name;
        bool ok;
        const char16_t* value;
        uint32_t type;
        std::vector<uint8_t> bytes;
    };
    // Each setter runs while the array is built, in this order, and its result is kept in ok; the
    // loop then checks what each one stored.
    const Case cases[] = {
        {"empty text", reg.setStringValue(key, u"Empty", u""), u"Empty", REG_SZ, {0, 0}},
        {"text",
         reg.setStringValue(key, u"EventMessageFile", u"a.dll"),
         u"EventMessageFile",
         REG_SZ,
         {'a', 0, '.', 0, 'd', 0, 'l', 0, 'l', 0, 0, 0}},
        {"category count", reg.setCategoryCount(key), u"CategoryCount", REG_DWORD, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.ok);
        uint32_t type = 0;
        EXPECT_EQ(rawValue(HKEY_LOCAL_MACHINE, key, c.value, type), c.bytes);
        EXPECT_EQ(type, c.type);
    }
}

// After a failure only one of the two error texts holds the system message, the narrow one for
// keyExists and the wide one for setStringValue, while the other is emptied; a call that succeeds
// empties both.
TEST_F(CRegistryTest, FailuresLeaveTheSystemTextUntilTheNextCall) {
    CRegistry reg(HKEY_LOCAL_MACHINE);
    EXPECT_FALSE(reg.keyExists(u"Software\\Missing"));
    EXPECT_EQ(std::string(reg.errorText()), systemText(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(reg.errorTextW()[0], u'\0');

    EXPECT_FALSE(reg.setStringValue(u"Software\\Missing", u"v", u"x"));
    EXPECT_EQ(reg.errorText()[0], '\0');
    EXPECT_EQ(std::u16string(reg.errorTextW()), utf8ToUtf16(systemText(ERROR_FILE_NOT_FOUND)));
    EXPECT_FALSE(reg.setCategoryCount(u"Software\\Missing"));
    EXPECT_NE(reg.errorTextW()[0], u'\0');

    // The doubled backslash makes an empty path level, which createKey refuses with
    // ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(reg.createKey(u"Software\\\\Empty"));  // an empty level
    EXPECT_EQ(std::u16string(reg.errorTextW()), utf8ToUtf16(systemText(ERROR_INVALID_PARAMETER)));

    ASSERT_TRUE(reg.createKey(u"Software\\Present"));
    EXPECT_TRUE(reg.keyExists(u"Software\\Present"));
    EXPECT_EQ(reg.errorText()[0], '\0');
    EXPECT_EQ(reg.errorTextW()[0], u'\0');
}

TEST_F(CRegistryTest, ComputerNamesAndSystemFlags) {
    ScopedComputerNames names({"ws01", "ws01.Example.org"});
    struct Case {
        const char* name;
        uint16_t architecture;
        uint32_t major, minor;
        bool ntVdm64Key;
        bool is64Bit;
        bool isNt4;
    };
    // is64Bit is true for a 64-bit architecture, and also for a 32-bit one when the Wow6432Node
    // NtVdm64 key exists; isNt4 follows a major version of 4.
    const Case cases[] = {
        {"64-bit without the key", PROCESSOR_ARCHITECTURE_AMD64, 10, 0, false, true, false},
        {"64-bit with the key", PROCESSOR_ARCHITECTURE_IA64, 10, 0, true, true, false},
        {"32-bit without the key", PROCESSOR_ARCHITECTURE_INTEL, 10, 0, false, false, false},
        {"32-bit with the key", PROCESSOR_ARCHITECTURE_INTEL, 10, 0, true, true, false},
        {"NT 4.0", PROCESSOR_ARCHITECTURE_INTEL, 4, 0, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SystemIdentity identity;
        identity.processorArchitecture = c.architecture;
        identity.majorVersion = c.major;
        identity.minorVersion = c.minor;
        ScopedSystemIdentity scoped(identity);
        const char16_t* probe = u"Software\\Wow6432Node\\Microsoft\\Windows NT\\CurrentVersion\\NtVdm64";
        // The probe key is created or the whole Wow6432Node tree is removed before the CRegistry
        // under test is constructed, so each case starts from the state it names.
        if (c.ntVdm64Key) {
            CRegistry(HKEY_LOCAL_MACHINE).createKey(probe);
        } else {
            RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Wow6432Node");
        }
        CRegistry reg(HKEY_LOCAL_MACHINE);
        EXPECT_TRUE(reg.isReady());
        EXPECT_EQ(reg.is64Bit(), c.is64Bit);
        EXPECT_EQ(reg.isNt4(), c.isNt4);
        EXPECT_EQ(reg.probeWow64Node(), c.ntVdm64Key ? 1 : 0);
        // The short name comes out in upper case after two backslashes, while the fully qualified
        // name keeps its case.
        EXPECT_STREQ(reg.computerName(), "\\\\WS01");
        EXPECT_STREQ(reg.fullyQualifiedComputerName(), "\\\\ws01.Example.org");
    }
}

}  // namespace
