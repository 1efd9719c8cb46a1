/*
 * Tests the list that packs every entry into one string buffer as a 3-byte big-endian length, the
 * bytes and a zero byte. Because of this, entries may hold zero bytes and the list is walked by
 * lengths. The cases cover reads outside the list and the 24-bit length limit. They also cover
 * replacement and removal that shift later entries, growing by empty entries, appending to the
 * last entry, and sources that point into the list itself. Each failing call shown leaves the list
 * as it was.
 */
#include "components/runtime/string_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "components/runtime/heap_block.h"
#include "components/runtime/result_codes.h"

namespace dorvane::components {
namespace {

// Each entry is copied by its stored length, not up to a zero byte, so inner zeros survive.
std::vector<std::string> entries(const StringList& list) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < list.count(); ++i) out.emplace_back(list.at(i), size_t(list.lengthAt(i)));
    return out;
}

using Entries = std::vector<std::string>;

TEST(StringList, PackedLayout) {
    StringList list;
    ASSERT_EQ(list.addString("ab"), kOk);
    ASSERT_EQ(list.addBytes("x\0y", 3), kOk);
    ASSERT_EQ(list.addString(nullptr), kOk);
    // Worked: "ab" takes 3 + 2 + 1 = 6 bytes, the three-byte entry 3 + 3 + 1 = 7, and the null
    // string an empty entry of 3 + 1 = 4, for 17 in all.
    const std::string expected(
        "\x00\x00\x02"
        "ab\x00"
        "\x00\x00\x03"
        "x\x00y\x00"
        "\x00\x00\x00\x00",
        17);
    EXPECT_EQ(std::string(list.buffer().data(), size_t(list.buffer().length())), expected);
    EXPECT_EQ(entries(list), (Entries{"ab", std::string("x\0y", 3), ""}));
}

TEST(StringList, ReadsOutsideAreEmpty) {
    StringList list;
    list.addString("1");
    // Out-of-range indices read as an empty string, a length of 0 and an integer 0.
    EXPECT_STREQ(list.at(1), "");
    EXPECT_STREQ(list.at(-1), "");
    EXPECT_EQ(list.lengthAt(1), 0);
    EXPECT_EQ(list.intAt(5), 0);
}

TEST(StringList, TooLongEntryGives200AndLeavesTheListUnchanged) {
    StringList list;
    list.addString("keep");
    const std::string big(0x1000000, 'b');
    // 0x1000000 needs a 25th bit, so all three calls refuse it with kOutOfMemory.
    EXPECT_EQ(list.addBytes(big.data(), 0x1000000), kOutOfMemory);
    EXPECT_EQ(list.setAt(0, big.data(), 0x1000000), kOutOfMemory);
    EXPECT_EQ(list.appendToLast(big.c_str()), kOutOfMemory);
    EXPECT_EQ(entries(list), (Entries{"keep"}));
    // The authentication form keeps only the low 24 bits of the length, and the list stays walkable.
    ASSERT_EQ(list.add(big.data(), 0x1000002), kOk);
    ASSERT_EQ(list.addString("after"), kOk);
    EXPECT_EQ(list.lengthAt(1), 2);
    EXPECT_STREQ(list.at(2), "after");
    // An entry at the limit cannot grow past it.
    StringList full;
    ASSERT_EQ(full.addBytes(big.data(), 0xFFFFFF), kOk);
    // 0xFFFFFF is the largest length that fits, so even one more byte is refused and the entry
    // stays at that length.
    EXPECT_EQ(full.appendToLast("x"), kOutOfMemory);
    EXPECT_EQ(full.lengthAt(0), 0xFFFFFF);
}

TEST(StringList, SetAtMovesTheFollowingEntries) {
    StringList list;
    for (const char* s : {"a", "bb", "ccc"}) list.addString(s);
    // A longer replacement shifts the entries after it up, and a null string becomes an empty
    // entry.
    EXPECT_EQ(list.setStringAt(1, "longer entry"), kOk);
    EXPECT_EQ(entries(list), (Entries{"a", "longer entry", "ccc"}));
    EXPECT_EQ(list.setStringAt(0, nullptr), kOk);
    // setIntAt stores the decimal text, which intAt parses back.
    EXPECT_EQ(list.setIntAt(2, -17), kOk);
    EXPECT_EQ(entries(list), (Entries{"", "longer entry", "-17"}));
    EXPECT_EQ(list.intAt(2), -17);
    // Index 3 equals the count and is refused, like a negative index.
    EXPECT_EQ(list.setStringAt(3, "x"), kIndexOutOfRange);
    EXPECT_EQ(list.setStringAt(-1, "x"), kIndexOutOfRange);
    EXPECT_EQ(list.setAt(0, list.at(1), list.lengthAt(1)), kOk);  // from one of its own entries
    EXPECT_EQ(entries(list), (Entries{"longer entry", "longer entry", "-17"}));
}

TEST(StringList, RemoveAtKeepsOrderAndWholeEntries) {
    StringList list;
    for (const char* s : {"a", "b", "c"}) list.addString(s);
    // Removal shifts later entries down by the removed entry's full packed size.
    EXPECT_EQ(list.removeAt(0), kOk);
    EXPECT_EQ(entries(list), (Entries{"b", "c"}));
    EXPECT_EQ(list.removeAt(2), kIndexOutOfRange);
    EXPECT_EQ(list.removeAt(-1), kIndexOutOfRange);
    // An entry with an inner zero byte moves down whole.
    list.addBytes("x\0y", 3);
    EXPECT_EQ(list.removeAt(0), kOk);
    EXPECT_EQ(entries(list), (Entries{"c", std::string("x\0y", 3)}));
    EXPECT_EQ(list.removeAt(1), kOk);
    EXPECT_EQ(list.removeAt(0), kOk);
    EXPECT_EQ(list.count(), 0);
    // Removing the last entry leaves no packed bytes.
    EXPECT_EQ(list.buffer().length(), 0);
}

TEST(StringList, IndexOfAndResize) {
    StringList list;
    for (const char* s : {"x", "y", "x"}) list.addString(s);
    // The search includes its start, compares with case, and treats a negative start as 0.
    EXPECT_EQ(list.indexOf("x", 0), 0);
    EXPECT_EQ(list.indexOf("x", 1), 2);
    EXPECT_EQ(list.indexOf("x", 3), -1);
    EXPECT_EQ(list.indexOf("X", 0), -1);
    EXPECT_EQ(list.indexOf("y", -5), 1);
    // Growing adds empty entries at the end, which indexOf("") then finds at index 3.
    EXPECT_EQ(list.resize(5), kOk);
    EXPECT_EQ(entries(list), (Entries{"x", "y", "x", "", ""}));
    EXPECT_EQ(list.indexOf("", 0), 3);
    // A negative count changes nothing. Shrinking drops entries from the end, and later adds
    // continue after the kept ones.
    EXPECT_EQ(list.resize(-1), kOk);
    EXPECT_EQ(list.count(), 5);
    EXPECT_EQ(list.resize(1), kOk);
    EXPECT_EQ(entries(list), (Entries{"x"}));
    EXPECT_EQ(list.addString("z"), kOk);
    EXPECT_EQ(entries(list), (Entries{"x", "z"}));
}

TEST(StringList, AppendToLast) {
    StringList list;
    EXPECT_EQ(list.appendToLast("first"), kOk);  // an empty list gets an entry
    EXPECT_EQ(list.appendToLast(" part"), kOk);
    // Appending an empty string changes nothing.
    EXPECT_EQ(list.appendToLast(""), kOk);
    EXPECT_EQ(entries(list), (Entries{"first part"}));
    list.addString("b");
    EXPECT_EQ(list.appendToLast(list.at(0)), kOk);  // from its own first entry
    EXPECT_EQ(entries(list), (Entries{"first part", "bfirst part"}));
    list.addString("");
    // The last entry is extended even when it is empty.
    EXPECT_EQ(list.appendToLast("!"), kOk);
    EXPECT_EQ(entries(list), (Entries{"first part", "bfirst part", "!"}));
}

TEST(StringList, OutOfMemoryLeavesTheListUnchanged) {
    StringList list;
    list.addString("a");
    const std::string big(300, 'q');
    // With allocations failing, a 300-byte entry cannot be stored, so each call fails and "a"
    // remains.
    AllocationFailureScope failing(0);
    EXPECT_EQ(list.addString(big.c_str()), kOutOfMemory);
    EXPECT_EQ(list.setStringAt(0, big.c_str()), kOutOfMemory);
    EXPECT_EQ(list.appendToLast(big.c_str()), kOutOfMemory);
    EXPECT_EQ(list.resize(100), kOutOfMemory);
    EXPECT_EQ(entries(list), (Entries{"a"}));
}

}  // namespace
}  // namespace dorvane::components
