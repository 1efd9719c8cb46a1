/*
 * Tests registryValueTypeFor, which returns one shared descriptor per supported code with its
 * name, code and read-buffer size, and splits unknown codes between unsupported and
 * invalid-argument errors. Typed values render their own registry bytes, and each descriptor
 * converts raw bytes to display text and text back to bytes.
 */
#include "common/registry_value_type.h"

#include <gtest/gtest.h>

#include <limits>

#include "common/exceptions.h"
#include "common/registry_data.h"

using namespace dorvane;
using Bytes = std::vector<uint8_t>;

namespace {

TEST(RegistryValueType, DescriptorsByTypeCode) {
    struct Case {
        uint32_t code;
        const char* name;
        uint32_t bufferSize;
    };
    // DWORD reads into a 4-byte buffer and every other listed type into 4096 bytes.
    const Case cases[] = {
        {1, "REG_SZ", 4096}, {2, "REG_EXPAND_SZ", 4096}, {3, "REG_BINARY", 4096},
        {4, "REG_DWORD", 4}, {7, "REG_MULTI_SZ", 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RegistryValueType& t = registryValueTypeFor(c.code);
        EXPECT_EQ(t.name(), QString(c.name));
        EXPECT_EQ(t.code(), c.code);
        EXPECT_EQ(t.bufferSize(), c.bufferSize);
        EXPECT_EQ(&registryValueTypeFor(c.code), &t);  // one object per type
    }
    for (uint32_t code : {0u, 5u, 6u, 11u}) {
        SCOPED_TRACE(code);
        EXPECT_THROW(registryValueTypeFor(code), exceptions::ExceptionUnsupportedOperation);
    }
    // 8, 9, 10, 12 and other unknown codes such as 4096 are invalid arguments with an empty
    // message, while 0, 5, 6 and 11 above are unsupported.
    for (uint32_t code : {8u, 9u, 10u, 12u, 4096u}) {
        SCOPED_TRACE(code);
        try {
            registryValueTypeFor(code);
            ADD_FAILURE() << "no throw";
        } catch (const exceptions::ExceptionInvalidArgument& e) {
            EXPECT_STREQ(e.what(), "");
        }
    }
}

TEST(RegistryValueType, TypedValuesRenderTheirRegistryBytes) {
    struct Case {
        const char* name;
        std::shared_ptr<RegistryDataT> value;
        uint32_t type;
        Bytes bytes;
    };
    // Texts are UTF-16 little-endian with a two-byte terminator: "ä€" gives E4 00 then AC 20; a
    // multi-string adds a final terminator, yet an empty one is just 00 00.
    const Case cases[] = {
        {"sz", std::make_shared<RegSz>("AB"), 1, {0x41, 0, 0x42, 0, 0, 0}},
        {"empty sz", std::make_shared<RegSz>(""), 1, {0, 0}},
        {"non-ASCII sz", std::make_shared<RegSz>(QString::fromUtf8("ä€")), 1, {0xE4, 0, 0xAC, 0x20, 0, 0}},
        {"expand sz", std::make_shared<RegExpandSz>("%A%"), 2, {'%', 0, 'A', 0, '%', 0, 0, 0}},
        {"multi sz",
         std::make_shared<RegMultiSz>(QStringList{"A", "B"}),
         7,
         {0x41, 0, 0, 0, 0x42, 0, 0, 0, 0, 0}},
        {"empty multi sz", std::make_shared<RegMultiSz>(QStringList{}), 7, {0, 0}},
        {"dword", std::make_shared<RegDword>(258), 4, {0x02, 0x01, 0, 0}},
        {"little endian", std::make_shared<RegLittleEndian>(0xA1B2C3D4), 4, {0xD4, 0xC3, 0xB2, 0xA1}},
        {"binary", std::make_shared<RegBinary>(Bytes{1, 0, 2}), 3, {1, 0, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.value->typeCode(), c.type);
        EXPECT_EQ(c.value->toBytes(), c.bytes);
    }
    // A default RegistryData holds its first alternative, an empty RegSz.
    RegistryData empty;
    ASSERT_EQ(empty.which(), 0);
    EXPECT_TRUE(boost::get<RegSz>(empty).text.isEmpty());
}

TEST(RegistryValueType, TextConversions) {
    const auto& dword = registryValueTypeFor(4);
    const auto& sz = registryValueTypeFor(1);
    const auto& multi = registryValueTypeFor(7);
    const auto& binary = registryValueTypeFor(3);
    struct Case {
        const char* name;
        const RegistryValueType& type;
        Bytes bytes;
        QString text;
    };
    // DWORD text is unsigned and uses whatever bytes exist (one byte gives 5, none gives 0); sz
    // stops at the first NUL or drops an odd trailing byte; multi shows only its first text.
    const Case toText[] = {
        {"largest dword", dword, {0xFF, 0xFF, 0xFF, 0xFF}, "4294967295"},
        {"dword 258", dword, {0x02, 0x01, 0, 0}, "258"},
        {"short dword", dword, {0x05}, "5"},
        {"empty dword", dword, {}, "0"},
        {"sz to NUL", sz, {'h', 0, 'i', 0, 0, 0, 'x', 0}, "hi"},
        {"sz without NUL", sz, {'h', 0, 'i', 0, 'x'}, "hi"},
        {"multi sz first text", multi, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}, "a"},
        {"binary", binary, {1, 2}, ""},
    };
    for (const auto& c : toText) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.type.toText(c.bytes), c.text);
    }
    // DWORD text parses as signed, so "-1" gives four FF bytes and unparsable text gives zero; sz
    // text becomes one byte per character with no terminator.
    EXPECT_EQ(dword.fromText("-1"), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(dword.fromText("258"), (Bytes{0x02, 0x01, 0, 0}));
    EXPECT_EQ(dword.fromText("many"), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(sz.fromText("ab"), (Bytes{'a', 'b'}));
    EXPECT_TRUE(binary.fromText("ab").empty());
}

}  // namespace
