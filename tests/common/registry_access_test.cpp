/*
 * Drives the free registry functions on KeyHandle values in the private store that
 * RegistryTestHome provides, each test starting from a fresh Software\Test key. setRaw writes
 * bytes under a raw type code, bypassing the typed writers so readValue meets short, unterminated
 * and oversized data. Store failures are expected as ExceptionWin32Wrapper with a numeric code and
 * the failing call's name, which win32Failure extracts; unsupported and invalid type codes raise
 * the library's own exceptions.
 */
#include "common/registry_access.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/exceptions.h"
#include "registry_test_home.h"

using namespace dorvane;
using dorvane::windows_specific::ExceptionWin32Wrapper;
using Bytes = std::vector<uint8_t>;

namespace {

class RegistryAccess : public RegistryTestHome {
  protected:
    void SetUp() override {
        RegistryTestHome::SetUp();
        key_ = createKey(localMachineRoot(), "Software\\Test");
    }
    // ASSERT_EQ in a void helper returns only from setRaw, so a failed write is reported but the
    // test continues.
    void setRaw(const QString& name, uint32_t type, const Bytes& bytes) {
        ASSERT_EQ(win32::RegSetValueExW(*key_, reinterpret_cast<const char16_t*>(name.utf16()), 0, type,
                                        bytes.data(), uint32_t(bytes.size())),
                  0);
    }
    // The code and context of the ExceptionWin32Wrapper that `f` throws.
    static std::pair<uint32_t, std::string> win32Failure(const std::function<void()>& f) {
        try {
            f();
        } catch (const ExceptionWin32Wrapper& e) {
            return {e.code(), e.context()};
        }
        // Reached only when f returned normally; the {0, ""} result also mismatches any expected
        // pair.
        ADD_FAILURE() << "no ExceptionWin32Wrapper";
        return {0, ""};
    }
    KeyHandle key_;
};

TEST_F(RegistryAccess, ReadValueByType) {
    const QString longText(2499, QChar('x'));  // 5000 bytes with the terminator: the ERROR_MORE_DATA path
    setRaw("long", 1, registryTextBytes(longText));
    setRaw("exp", 2, registryTextBytes("%PATH%"));
    setRaw("dword", 4, {0x02, 0x01, 0, 0});
    setRaw("short dword", 4, {0x05});
    setRaw("multi", 7, RegMultiSz({"a", "b", "c"}).toBytes());
    setRaw("empty multi", 7, {0, 0});
    setRaw("multi without end", 7, {'a', 0, 0, 0, 'b', 0});
    setRaw("sz without NUL", 1, {'h', 0, 'i', 0});
    setRaw("binary", 3, Bytes(6000, 7));

    // Value names match regardless of case, so "DWORD" finds "dword", and the 6000-byte binary and
    // 5000-byte string come back whole though both exceed their type's 4096-byte buffer.
    EXPECT_EQ(boost::get<RegSz>(readValue(key_, "long")).text, longText);
    EXPECT_EQ(boost::get<RegExpandSz>(readValue(key_, "exp")).text, "%PATH%");
    EXPECT_EQ(boost::get<RegDword>(readValue(key_, "DWORD")).number, 258u);
    EXPECT_EQ(boost::get<RegDword>(readValue(key_, "short dword")).number, 5u);
    EXPECT_EQ(boost::get<RegMultiSz>(readValue(key_, "multi")).texts, (QStringList{"a", "b", "c"}));
    EXPECT_TRUE(boost::get<RegMultiSz>(readValue(key_, "empty multi")).texts.isEmpty());
    EXPECT_EQ(boost::get<RegMultiSz>(readValue(key_, "multi without end")).texts, (QStringList{"a", "b"}));
    EXPECT_EQ(boost::get<RegSz>(readValue(key_, "sz without NUL")).text, "hi");
    EXPECT_EQ(boost::get<RegBinary>(readValue(key_, "binary")).bytes, Bytes(6000, 7));
}

TEST_F(RegistryAccess, ReadValueFailures) {
    // Type 11 is rejected as unsupported and type 8 as invalid, the same split
    // registryValueTypeFor makes.
    setRaw("qword", 11, Bytes(8, 1));
    setRaw("resources", 8, Bytes(4, 1));
    EXPECT_EQ(win32Failure([&] { readValue(key_, "missing"); }),
              std::make_pair(2u, std::string("RegQueryValueEx")));
    EXPECT_THROW(readValue(key_, "qword"), exceptions::ExceptionUnsupportedOperation);
    EXPECT_THROW(readValue(key_, "resources"), exceptions::ExceptionInvalidArgument);
}

TEST_F(RegistryAccess, WriteAndDelete) {
    setValue(key_, "s", std::make_shared<RegSz>("text"));
    setValue(key_, "d", std::make_shared<RegDword>(0xFFFFFFFF));
    setValue(key_, "m", std::make_shared<RegMultiSz>(QStringList{"x", "y"}));
    EXPECT_EQ(boost::get<RegSz>(readValue(key_, "s")).text, "text");
    EXPECT_EQ(boost::get<RegDword>(readValue(key_, "d")).number, 0xFFFFFFFFu);
    EXPECT_EQ(boost::get<RegMultiSz>(readValue(key_, "m")).texts, (QStringList{"x", "y"}));
    EXPECT_TRUE(queryValueExists(key_, "S"));
    deleteKeyValue(key_, "s");
    EXPECT_FALSE(queryValueExists(key_, "s"));
    EXPECT_EQ(enumerateValues(key_), (QStringList{"d", "m"}));

    createKey(key_, "sub");
    createKey(openKey(kKeyAllAccess, key_, "sub"), "leaf");
    KeyHandle reader = openKey(kKeyRead, localMachineRoot(), "Software\\Test");
    struct Case {
        const char* name;
        std::function<void()> call;
        uint32_t code;
        const char* context;
    };
    // Code 2 comes from anything missing, and 5 both from deleting a key with subkeys and from
    // writing or creating through the read-only handle.
    const Case cases[] = {
        {"delete missing value", [&] { deleteKeyValue(key_, "s"); }, 2, "RegDeleteValue"},
        {"delete key with subkeys", [&] { deleteKey(key_, "sub"); }, 5, "RegDeleteKey"},
        {"open missing key", [&] { openKey(kKeyRead, key_, "none"); }, 2, "RegOpenKeyExW"},
        {"set through read handle", [&] { setValue(reader, "x", std::make_shared<RegDword>(1)); }, 5,
         "RegSetValueEx"},
        {"create through read handle", [&] { createKey(reader, "new"); }, 5, "RegCreateKey"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(win32Failure(c.call), std::make_pair(c.code, std::string(c.context)));
    }
    // The leaf must go first, since deleteKey fails on a key that still has children.
    deleteKey(key_, "sub\\leaf");
    deleteKey(key_, "sub");
    EXPECT_FALSE(keyExists(key_, "sub"));
}

TEST_F(RegistryAccess, CreateKeyRefusesAnExistingKey) {
    createKey(key_, "sub");
    setValue(openKey(kKeyAllAccess, key_, "sub"), "v", std::make_shared<RegDword>(1));
    try {
        createKey(key_, "sub");
        FAIL() << "no throw";
    } catch (const exceptions::ExceptionIllegalState& e) {
        EXPECT_STREQ(e.what(), "Key: sub already exists");
    }
    EXPECT_EQ(enumerateSubKeys(key_), QStringList{"sub"});
    EXPECT_TRUE(queryValueExists(openKey(kKeyRead, key_, "sub"), "v"));
}

TEST_F(RegistryAccess, ExistenceTestsNeverThrow) {
    // Paths match regardless of case; a doubled separator, like a handle to a deleted key, yields
    // false rather than an exception.
    EXPECT_TRUE(keyExists(localMachineRoot(), "software\\TEST"));
    EXPECT_FALSE(keyExists(localMachineRoot(), "Software\\None"));
    EXPECT_FALSE(keyExists(key_, "a\\\\b"));
    // A handle whose key was deleted answers false as well.
    KeyHandle gone = createKey(key_, "gone");
    deleteKey(key_, "gone");
    EXPECT_FALSE(keyExists(gone, ""));
    EXPECT_FALSE(queryValueExists(gone, "v"));
}

TEST_F(RegistryAccess, Enumerations) {
    EXPECT_TRUE(enumerateSubKeys(key_).isEmpty());
    EXPECT_TRUE(enumerateValues(key_).isEmpty());
    for (auto name : {"b", "A", "c"}) createKey(key_, name);
    EXPECT_EQ(enumerateSubKeys(key_), (QStringList{"A", "b", "c"}));

    const QString longName(255, QChar('n'));
    createKey(key_, longName);
    setValue(key_, longName, std::make_shared<RegDword>(1));
    // A 255-character name makes both enumerations fail with code 234 and an empty context, unlike
    // the other failures, which name their call.
    EXPECT_EQ(win32Failure([&] { enumerateSubKeys(key_); }), std::make_pair(234u, std::string()));
    EXPECT_EQ(win32Failure([&] { enumerateValues(key_); }), std::make_pair(234u, std::string()));
    EXPECT_EQ(localMachineRoot().get(), localMachineRoot().get());  // one root per process
}

}  // namespace
