/*
 * Tests the growable byte buffer, which keeps short text in inline storage and moves to a heap
 * block past its inline size. Heap growth is to one and a half times the needed length. Typed
 * tests run the storage rules on both inline sizes. The rest pin each operation's edge cases: null
 * or empty sources, negative or out-of-range indices, allocation failure under
 * AllocationFailureScope, lengths that would pass INT32_MAX, and sources that point into the
 * buffer itself. A zero byte follows the last byte, so several cases read one past length().
 */
#include "components/runtime/string_buffer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "components/runtime/heap_block.h"
#include "components/runtime/result_codes.h"

namespace dorvane::components {
namespace {

// Copies exactly length() bytes, so inner zero bytes stay in the compared string.
template <int N>
std::string str(const BasicStringBuffer<N>& b) {
    return std::string(b.data(), size_t(b.length()));
}

// The two inline sizes behave alike; the storage tests run on both.
template <typename Buffer>
class StringBufferStorage : public ::testing::Test {};
using BufferSizes = ::testing::Types<StringBuffer, ShortStringBuffer>;
TYPED_TEST_SUITE(StringBufferStorage, BufferSizes);

TYPED_TEST(StringBufferStorage, GrowsToTheHeapAtOneAndAHalfTimesAndReturnsInline) {
    // N is the inline capacity of the buffer under test, which is also what a fresh buffer
    // reports.
    constexpr int32_t N = TypeParam::kInlineSize;
    TypeParam b;
    EXPECT_EQ(b.capacity(), N);
    const std::string full(N, 'x');
    ASSERT_EQ(b.assign(full.data(), N), kOk);
    // Exactly N bytes still fit inline, with the zero byte after them at index N.
    EXPECT_EQ(b.capacity(), N);
    ASSERT_EQ(b.append("y", 1), kOk);
    EXPECT_EQ(b.length(), N + 1);
    // One byte past inline moves the buffer to the heap at the new length plus half of it, rounded
    // down. For a length of 101 that would be 101 + 50 = 151.
    EXPECT_EQ(b.capacity(), (N + 1) + (N + 1) / 2);
    EXPECT_EQ(str(b), full + "y");
    EXPECT_EQ(b.data()[N + 1], 0);
    ASSERT_EQ(b.setLength(N), kOk);  // back to N bytes: inline again
    EXPECT_EQ(b.capacity(), N);
    EXPECT_EQ(str(b), full);
    EXPECT_EQ(b.data()[N], 0);
}

TYPED_TEST(StringBufferStorage, SetLengthWithoutSourceKeepsTheBytes) {
    TypeParam b;
    ASSERT_EQ(b.assignString("0123456789"), kOk);
    // Growth with no source keeps the first bytes and zero-terminates at the new length. The bytes
    // in between are not checked.
    ASSERT_EQ(b.setLength(150), kOk);
    EXPECT_EQ(b.length(), 150);
    EXPECT_EQ(std::string(b.data(), 10), "0123456789");
    EXPECT_EQ(b.data()[150], 0);
    ASSERT_EQ(b.setLength(5), kOk);
    EXPECT_EQ(str(b), "01234");
    // Shrinking to 5 bytes returns the text to inline storage.
    EXPECT_EQ(b.capacity(), TypeParam::kInlineSize);
    // A negative length empties the buffer rather than failing.
    EXPECT_EQ(b.setLength(-3), kOk);
    EXPECT_EQ(b.length(), 0);
}

TYPED_TEST(StringBufferStorage, BlockDoesNotShrinkWhileAboveTheInlineSize) {
    TypeParam b;
    // Worked: 400 needs the heap, so capacity becomes 400 + 200 = 600. Shrinking to 300 keeps that
    // block, and 601 grows again to 601 + 300 = 901.
    ASSERT_EQ(b.setLength(400), kOk);
    EXPECT_EQ(b.capacity(), 600);
    ASSERT_EQ(b.setLength(300), kOk);
    EXPECT_EQ(b.capacity(), 600);
    ASSERT_EQ(b.setLength(601), kOk);
    EXPECT_EQ(b.capacity(), 901);
}

TYPED_TEST(StringBufferStorage, ClearedBufferIsAnEmptyUtf16Text) {
    TypeParam b;
    ASSERT_EQ(b.assignString("a long text that certainly lives in a heap block once it passes the size"),
              kOk);
    b.clear();
    EXPECT_EQ(b.length(), 0);
    // After clear the first two bytes are zero, so the storage also reads as an empty UTF-16
    // string.
    EXPECT_EQ(b.wideData()[0], u'\0');
    // The byte at the inline size is readable and zero, so inline storage holds a terminator one
    // past its capacity.
    EXPECT_EQ(b.data()[TypeParam::kInlineSize], 0);
}

TYPED_TEST(StringBufferStorage, AppendsOwnContentsAcrossGrowth) {
    TypeParam b;
    ASSERT_EQ(b.assignString("abcdefghij"), kOk);
    // The source is the buffer's own data, which the growth moves, yet the appended bytes must
    // come out intact. Ten bytes doubled six times gives 640.
    for (int i = 0; i < 6; ++i) ASSERT_EQ(b.appendRange(b.data(), 0, b.length()), kOk);  // doubles each time
    EXPECT_EQ(b.length(), 640);
    // Each byte i must still be the letter at i mod 10.
    for (int32_t i = 0; i < b.length(); ++i) ASSERT_EQ(b.data()[i], char('a' + i % 10)) << i;
    // Bytes 630 to 639 are one whole "abcdefghij" run, so after this append the tail holds two
    // copies.
    ASSERT_EQ(b.append(b.data() + 630, 10), kOk);
    EXPECT_TRUE(b.endsWith("abcdefghijabcdefghij"));
    ASSERT_EQ(b.assign(b.data() + 3, 4), kOk);  // assigning from itself, heap to inline
    EXPECT_EQ(str(b), "defg");
}

TYPED_TEST(StringBufferStorage, MovesTakeTheContents) {
    TypeParam a, small;
    ASSERT_EQ(a.setLength(200), kOk);
    std::memset(a.data(), 'q', 200);
    TypeParam b(static_cast<TypeParam&&>(a));
    EXPECT_EQ(b.length(), 200);
    // A moved-from buffer is left empty with its inline capacity, and move assignment empties its
    // source the same way.
    EXPECT_EQ(a.length(), 0);
    EXPECT_EQ(a.capacity(), TypeParam::kInlineSize);
    ASSERT_EQ(small.assignString("hi"), kOk);
    b = static_cast<TypeParam&&>(small);
    EXPECT_EQ(str(b), "hi");
    EXPECT_EQ(small.length(), 0);
}

TEST(StringBuffer, AppendFromNullOrNothingChangesNothing) {
    StringBuffer b;
    ASSERT_EQ(b.assignString("abc"), kOk);
    // Null sources, zero or negative counts and a zero-length fill all return kOk and leave the
    // text alone.
    EXPECT_EQ(b.append(nullptr, 5), kOk);
    EXPECT_EQ(b.append("xyz", 0), kOk);
    EXPECT_EQ(b.append("xyz", -2), kOk);
    EXPECT_EQ(b.appendString(nullptr), kOk);
    EXPECT_EQ(b.appendQuoted(nullptr), kOk);
    EXPECT_EQ(b.fill(0, 'z'), kOk);
    EXPECT_EQ(b.appendRange(nullptr, 3, 3), kOk);
    EXPECT_EQ(str(b), "abc");
    // assignString(nullptr) differs: it empties the buffer.
    EXPECT_EQ(b.assignString(nullptr), kOk);
    EXPECT_EQ(b.length(), 0);
}

TEST(StringBuffer, AppendForms) {
    StringBuffer b;
    b.appendInt(-42);
    b.appendString(" ");
    b.appendUnsigned(4000000000u);
    b.appendString(" ");
    b.appendHex(0xBEEF);
    b.fill(3, '.');
    b.appendQuoted("q\"x");
    // Hex comes out lowercase with a 0x prefix, and fill appends the repeated char. appendQuoted
    // wraps the text in quotes and leaves the inner quote as it is.
    EXPECT_EQ(str(b), "-42 4000000000 0xbeef...\"q\"x\"");
    b.clear();
    b.appendAndTerminate("ab", 2);
    b.appendCStringWithZero("cd");
    b.appendZero();
    // Worked: "ab" plus its zero is 3 bytes, "cd" plus its zero another 3, and appendZero adds 1,
    // for 7 in all. The memcmp reads 8 bytes to include the terminator after them.
    EXPECT_EQ(b.length(), 7);
    EXPECT_EQ(std::memcmp(b.data(), "ab\0cd\0\0", 8), 0);
}

TEST(StringBuffer, OutOfMemoryKeepsOrEmptiesAsDocumented) {
    StringBuffer b;
    ASSERT_EQ(b.assignString("keep me"), kOk);
    {
        // While this scope is alive, the allocations below fail.
        AllocationFailureScope failing(0);
        EXPECT_EQ(b.setLength(500), kOutOfMemory);  // growth without a source: contents stay
        EXPECT_EQ(str(b), "keep me");
        // Fill, append and appendQuoted calls that would pass inline storage fail and keep "keep
        // me" as it was.
        EXPECT_EQ(b.fill(300, 'x'), kOutOfMemory);
        EXPECT_EQ(b.append(std::string(200, 'y').data(), 200), kOutOfMemory);
        EXPECT_EQ(str(b), "keep me");
        EXPECT_EQ(b.appendQuoted(std::string(200, 'z').c_str()), kOutOfMemory);
        EXPECT_EQ(str(b), "keep me");
    }
    ASSERT_EQ(b.setLength(300), kOk);
    std::memset(b.data(), 'k', 300);
    {
        AllocationFailureScope failing(0);
        EXPECT_EQ(b.setLength(1000), kOutOfMemory);  // a failed realloc keeps the old block
        EXPECT_EQ(b.length(), 300);
        // The 300 bytes grew into a 450-byte block, which survives the failed realloc.
        EXPECT_EQ(b.capacity(), 450);
        EXPECT_EQ(b.data()[299], 'k');
        const std::string big(2000, 's');
        EXPECT_EQ(b.assign(big.data(), 2000), kOutOfMemory);  // a failed assignment leaves it empty
        EXPECT_EQ(b.length(), 0);
        // A failed assign drops the heap block and ends with an empty buffer at a capacity of 99.
        EXPECT_EQ(b.capacity(), 99);
    }
}

TEST(StringBuffer, LengthsPastTwoGigabytesAreRefusedNotWrapped) {
    StringBuffer b;
    ASSERT_EQ(b.assignString("abc"), kOk);
    // 3 + INT32_MAX would pass the 32-bit length, so the call fails instead of wrapping to a small
    // size. The fill below overflows the same way, and setLength(INT32_MAX) is refused too, each
    // time leaving "abc".
    EXPECT_EQ(b.append(b.data(), INT32_MAX), kOutOfMemory);
    EXPECT_EQ(b.fill(INT32_MAX - 1, 'x'), kOutOfMemory);
    EXPECT_EQ(str(b), "abc");
    EXPECT_EQ(b.setLength(INT32_MAX), kOutOfMemory);
    EXPECT_EQ(str(b), "abc");
}

TEST(StringBuffer, CharAndTextAccess) {
    StringBuffer b;
    b.assignString("hello");
    EXPECT_EQ(b.charAt(0), 'h');
    EXPECT_EQ(b.charAt(4), 'o');
    // Indices outside 0 to length-1 read as 0, and textAt gives an empty string for them.
    EXPECT_EQ(b.charAt(5), 0);
    EXPECT_EQ(b.charAt(-1), 0);
    EXPECT_STREQ(b.textAt(2), "llo");
    EXPECT_STREQ(b.textAt(5), "");
    EXPECT_STREQ(b.textAt(-1), "");
}

TEST(StringBuffer, SearchCases) {
    StringBuffer b;
    b.assignString("abcabc");
    struct Case {
        const char* needle;
        int32_t start;
        int32_t found;
    };
    // An empty needle gives 0 from any start, even past the end. A negative start, or a start at
    // the length, finds nothing, and a needle longer than the text is never found.
    const Case cases[] = {
        {"", 7, 0},   {"", 0, 0},      {"a", -1, -1}, {"a", 6, -1}, {"bc", 0, 1},
        {"bc", 2, 4}, {"abcd", 0, -1}, {"c", 5, 5},   {"x", 0, -1}, {"abcabcx", 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.needle) + " from " + std::to_string(c.start));
        EXPECT_EQ(b.find(c.needle, c.start), c.found);
    }
    // The forward search includes its start, so starting at 3 finds the second 'c' at 5.
    EXPECT_EQ(b.indexOfChar('c', 0), 2);
    EXPECT_EQ(b.indexOfChar('c', 3), 5);
    EXPECT_EQ(b.indexOfChar('c', 6), -1);
    EXPECT_EQ(b.indexOfChar('c', -1), -1);
    // A start past the end is clamped, so 100 finds the last 'a' at 3. Starting at 2 searches back
    // to index 0.
    EXPECT_EQ(b.lastIndexOfChar('a', 100), 3);
    EXPECT_EQ(b.lastIndexOfChar('a', 2), 0);
    EXPECT_EQ(b.lastIndexOfChar('a', -1), -1);
    EXPECT_EQ(b.lastIndexOfChar('z', 5), -1);
}

TEST(StringBuffer, ComparisonCases) {
    StringBuffer b;
    b.assignString("Header");
    EXPECT_TRUE(b.startsWith("Head"));
    EXPECT_TRUE(b.startsWith(""));
    EXPECT_FALSE(b.startsWith("Headers"));
    EXPECT_TRUE(b.endsWith("der"));
    EXPECT_FALSE(b.endsWith("xHeader"));
    EXPECT_TRUE(b.equals("Header"));
    EXPECT_FALSE(b.equals("header"));
    // With an explicit length, the buffer's length must equal it and only that many bytes are
    // compared. So "Head" with 4 fails, while "Header!" with 6 matches.
    EXPECT_TRUE(b.equals("Head", 4) == false);
    EXPECT_TRUE(b.equals("Header!", 6));
    EXPECT_TRUE(b.equalsIgnoreCase("hEADER"));
    EXPECT_FALSE(b.equalsIgnoreCase("hEADERs"));
    b.assign("ab\0cd", 5);
    EXPECT_TRUE(b.equals("ab"));  // the C-string form stops at the inner zero byte
    // Five stored bytes do not equal a two-byte comparison.
    EXPECT_FALSE(b.equals("ab", 2));
}

// The tail of received records moves to the front and the block stays for the next read; clear() frees it.
TEST(StringBuffer, KeepTailKeepsTheBlock) {
    TlsRecordBuffer b;
    const std::string records = std::string(300, 'r') + "tail";
    ASSERT_EQ(b.assign(records.data(), int32_t(records.size())), kOk);
    const int32_t capacity = b.capacity();
    const char* block = b.data();
    // Worked: of the 304 bytes, the last 4, "tail", move to offset 0 and are zero-terminated, in
    // the same block with the same capacity.
    b.keepTail(4);
    EXPECT_EQ(std::string(b.data(), size_t(b.length())), "tail");
    EXPECT_EQ(b.data()[4], 0);
    EXPECT_EQ(b.data(), block);
    EXPECT_EQ(b.capacity(), capacity);
    for (const int32_t n : {0, -1, 5}) {  // none, or more than it holds: empty, block kept
        ASSERT_EQ(b.assign(records.data(), int32_t(records.size())), kOk);
        b.keepTail(n > 0 ? int32_t(records.size()) + n : n);
        EXPECT_TRUE(b.isEmpty());
        EXPECT_EQ(b.data(), block);
    }
    b.clear();
    EXPECT_NE(b.data(), block);
    EXPECT_EQ(b.capacity(), TlsRecordBuffer::kInlineSize);
}

TEST(StringBuffer, KeepRangeAndRemoveFront) {
    StringBuffer b;
    b.assignString("abcdef");
    // The second argument is an end index clipped to the length, so (2, 100) keeps bytes 2 to 6,
    // "cdef".
    EXPECT_EQ(b.keepRange(2, 100), kOk);
    EXPECT_EQ(str(b), "cdef");
    b.assignString("abcdef");
    // A start at or past the length, a negative start or a negative end is refused, and the text
    // is kept.
    EXPECT_EQ(b.keepRange(6, 9), kIndexOutOfRange);
    EXPECT_EQ(b.keepRange(-1, 3), kIndexOutOfRange);
    EXPECT_EQ(b.keepRange(1, -3), kIndexOutOfRange);
    EXPECT_EQ(str(b), "abcdef");
    // An end before the start keeps nothing.
    EXPECT_EQ(b.keepRange(3, 1), kOk);
    EXPECT_EQ(str(b), "");
    b.assignString("abcdef");
    b.removeFront(0);
    // Zero or negative counts remove nothing, and a count past the length empties the buffer.
    b.removeFront(-4);
    EXPECT_EQ(str(b), "abcdef");
    b.removeFront(2);
    EXPECT_EQ(str(b), "cdef");
    b.removeFront(99);
    EXPECT_EQ(str(b), "");
    b.assignString("xy");
    b.chop();
    b.chop();
    // chop on an empty buffer leaves the length at 0.
    b.chop();
    EXPECT_EQ(b.length(), 0);
}

TEST(StringBuffer, TrimCases) {
    struct Case {
        std::string input;
        std::string spaces;  // trimSpaces
        std::string plain;   // trim
        std::string dots;    // trimChar('.')
    };
    // trimSpaces and trim both drop leading tabs and control bytes such as 0x01 but keep a
    // trailing DEL. trimChar drops only the given char, at both ends.
    const Case cases[] = {
        {" abc\r\n", "abc", "abc", " abc\r\n"},
        {"abc\xE9", "abc", "abc\xE9", "abc\xE9"},  // trimSpaces reads 0xE9 as negative
        {"\t\x01x y\x7F", "x y\x7F", "x y\x7F", "\t\x01x y\x7F"},
        {"..a.b..", "..a.b..", "..a.b..", "a.b"},
        {"   ", "", "", "   "},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        StringBuffer b;
        b.assign(c.input.data(), int32_t(c.input.size()));
        b.trimSpaces();
        EXPECT_EQ(str(b), c.spaces);
        b.assign(c.input.data(), int32_t(c.input.size()));
        b.trim();
        EXPECT_EQ(str(b), c.plain);
        b.assign(c.input.data(), int32_t(c.input.size()));
        b.trimChar('.');
        EXPECT_EQ(str(b), c.dots);
    }
}

TEST(StringBuffer, CaseAndWipe) {
    StringBuffer b;
    b.assignString("MiXeD 1\xC4");
    // Case changes touch only ASCII letters; digits, spaces and the byte 0xC4 are kept.
    b.toLower();
    EXPECT_EQ(str(b), "mixed 1\xC4");
    b.toUpper();
    EXPECT_EQ(str(b), "MIXED 1\xC4");
    // wipe zeroes the bytes but keeps the length of 8.
    b.wipe();
    EXPECT_EQ(b.length(), 8);
    EXPECT_EQ(std::string(b.data(), 8), std::string(8, '\0'));
}

TEST(StringBuffer, PutRange) {
    StringBuffer b;
    b.assignString("abcdef");
    // The arguments are the target offset, the source, the source start and the count, so bytes 1
    // and 2 of "xyz" overwrite offsets 1 and 2.
    EXPECT_EQ(b.putRange(1, "xyz", 1, 2), kOk);
    EXPECT_EQ(str(b), "ayzdef");
    EXPECT_EQ(b.putRange(4, "12", 0, 2), kOk);  // ends exactly at the length
    EXPECT_EQ(str(b), "ayzd12");
    // 5 + 2 = 7 passes the length of 6, so nothing is written.
    EXPECT_EQ(b.putRange(5, "12", 0, 2), kRangeOutsideBuffer);
    EXPECT_EQ(b.putRange(-2, "12", 0, 1), kRangeOutsideBuffer);
    EXPECT_EQ(b.putRange(-1, "!?", 1, 1), kOk);  // -1 appends
    EXPECT_EQ(str(b), "ayzd12?");
}

TEST(StringBuffer, DerLengthCases) {
    struct Case {
        const char* name;
        std::string bytes;
        int32_t expected;
    };
    // derLength gives the full size of the first element, header plus content, only when all of it
    // is present, and 0 otherwise; bytes after the element are ignored. Worked: "long form 1" has
    // the tag, 0x81 and one length octet of 3, so 3 + 3 = 6. "long form 2" has two length octets
    // giving 1, so 4 + 1 = 5. Indefinite, five-octet and oversized lengths give 0.
    const Case cases[] = {
        {"empty", "", 0},
        {"tag only", std::string("\x30", 1), 0},
        {"short form",
         std::string("\x04\x02"
                     "ab",
                     4),
         4},
        {"short form with more data",
         std::string("\x04\x02"
                     "abcd",
                     6),
         4},
        {"short form incomplete",
         std::string("\x04\x05"
                     "ab",
                     4),
         0},
        {"zero length", std::string("\x05\x00", 2), 2},
        {"long form 1",
         std::string("\x04\x81\x03"
                     "abc",
                     6),
         6},
        {"long form 2",
         std::string("\x30\x82\x00\x01"
                     "z",
                     5),
         5},
        {"long form octets missing", std::string("\x30\x82\x01", 3), 0},
        {"indefinite",
         std::string("\x30\x80"
                     "ab",
                     4),
         0},
        {"five octets",
         std::string("\x30\x85\x00\x00\x00\x00\x01"
                     "a",
                     8),
         0},
        {"huge long form", std::string("\x30\x84\xFF\xFF\xFF\xFF", 6), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StringBuffer b;
        b.assign(c.bytes.data(), int32_t(c.bytes.size()));
        EXPECT_EQ(b.derLength(), c.expected);
    }
}

TEST(StringBuffer, SplitHeader) {
    struct Case {
        std::string line;
        std::string name;  // the buffer read as a C string afterwards
        std::string value;
    };
    // The name ends at the first colon outside quotes, and the value starts after the blanks that
    // follow it. A line without a colon gets an empty value. A line that starts with a blank is a
    // continuation with an empty name.
    const Case cases[] = {
        {"Subject: \t hello: world", "Subject", "hello: world"},
        {"X-Q: \"a:b\"", "X-Q", "\"a:b\""},
        {"\"odd:name\": v", "\"odd:name\"", "v"},
        {"NoColon", "NoColon", ""},
        {"Trailing:", "Trailing", ""},
        {" continued text", "", "continued text"},
        {"\tcontinued", "", "continued"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        StringBuffer b;
        b.assignString(c.line.c_str());
        const char* value = b.splitHeader();
        ASSERT_NE(value, nullptr);
        // The name is read as a C string, so the split leaves a zero byte where the name ends.
        EXPECT_EQ(std::string(b.data()), c.name);
        EXPECT_EQ(std::string(value), c.value);
    }
    StringBuffer empty;
    // Only an empty buffer yields null.
    EXPECT_EQ(empty.splitHeader(), nullptr);
}

TEST(ByteBlob, PointsAtItsStorage) {
    ByteBlob blob;
    ASSERT_EQ(blob.allocate(300), kOk);
    EXPECT_EQ(blob.cbData, 300u);
    // pbData and cbData follow the storage, including after a shrink to 4 bytes.
    EXPECT_EQ(blob.pbData, reinterpret_cast<uint8_t*>(blob.storage.data()));
    ASSERT_EQ(blob.allocate(4), kOk);
    EXPECT_EQ(blob.pbData, reinterpret_cast<uint8_t*>(blob.storage.data()));
    AllocationFailureScope failing(0);
    EXPECT_EQ(blob.allocate(1000), kOutOfMemory);
    // A failed allocation leaves a null pointer and zero size rather than the old storage.
    EXPECT_EQ(blob.cbData, 0u);
    EXPECT_EQ(blob.pbData, nullptr);
}

}  // namespace
}  // namespace dorvane::components
