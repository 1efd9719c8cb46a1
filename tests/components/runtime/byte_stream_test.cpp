/*
 * Tests ByteStream and ByteReader. ByteStream is a position-tracking byte buffer that writes and
 * reads big-endian 4-byte integers and length-prefixed blocks; a bit block carries a bit count,
 * which is rounded up to whole bytes when read. A read that would pass the end returns kStreamEnd
 * without consuming anything and leaves its output untouched. Copies share one buffer, counted by
 * shareCount, but each keeps its own position. ByteReader reads numbers, zero-ended text and raw
 * bytes up to a fixed limit.
 */
#include "components/runtime/byte_stream.h"

#include <gtest/gtest.h>

#include <string>

#include "components/runtime/heap_block.h"
#include "components/runtime/result_codes.h"
#include "tests/components/runtime/runtime_test_support.h"

namespace dorvane::components {
namespace {

// Uses length rather than the zero terminator, so embedded zero bytes are kept.
std::string bytesOf(const ByteStream& s) { return std::string(s.data(), size_t(s.length())); }
using velmora_test::str;

// "abc" becomes a 4-byte count 3 plus the bytes; the 2-byte bit block carries 16 bits (0x10); a
// null block writes a zero count. That gives 7 + 4 + 6 + 4 = 21 bytes.
TEST(ByteStream, WritesBigEndianElements) {
    ByteStream s;
    EXPECT_STREQ(s.data(), "");
    ASSERT_EQ(s.writeBlock("abc"), kOk);
    EXPECT_EQ(bytesOf(s), std::string("\0\0\0\x03"
                                      "abc",
                                      7));
    EXPECT_EQ(s.position(), 7);
    ASSERT_EQ(s.writeInt(0x01020304), kOk);
    StringBuffer bits;
    bits.assign("\xAA\xBB", 2);
    ASSERT_EQ(s.writeBitBlock(bits), kOk);
    ASSERT_EQ(s.writeBlock(nullptr), kOk);
    EXPECT_EQ(bytesOf(s), std::string("\0\0\0\x03"
                                      "abc"
                                      "\x01\x02\x03\x04"
                                      "\0\0\0\x10\xAA\xBB"
                                      "\0\0\0\0",
                                      21));
    EXPECT_EQ(s.position(), 21);
}

// open takes data, offset and length. "hi" uses 6 bytes and the 9-bit block uses 4 + 2, so
// position reaches 12.
TEST(ByteStream, ReadsAndRefusesToPassTheEnd) {
    ByteStream s;
    const std::string wire(
        "\0\0\0\x02"
        "hi"
        "\0\0\0\x09\x01\x02"
        "\x7F\xFF\xFF",
        15);
    ASSERT_EQ(s.open(wire.data(), 0, int32_t(wire.size())), kOk);
    StringBuffer out;
    ASSERT_EQ(s.readBlock(out), kOk);
    EXPECT_EQ(str(out), "hi");
    ASSERT_EQ(s.readBitBlock(out), kOk);  // 9 bits: two bytes
    EXPECT_EQ(str(out), "\x01\x02");
    EXPECT_EQ(s.position(), 12);
    uint32_t value = 0;
    EXPECT_EQ(s.readInt(&value), kStreamEnd);  // 3 bytes left
    // The failed readInt did not advance, so the same 3 bytes remain; readIntChecked reports
    // failure as -1.
    EXPECT_EQ(s.readIntChecked(), -1);
    // readByte returns values 0 to 255 and -1 at the end.
    EXPECT_EQ(s.readByte(), 0x7F);
    EXPECT_EQ(s.readByte(), 0xFF);
    EXPECT_EQ(s.readByte(), 0xFF);
    EXPECT_EQ(s.readByte(), -1);
}

// 0x19 is 25 bits, which needs 4 bytes when only 3 remain; the all-ones counts must be rejected
// rather than wrap to a small size.
TEST(ByteStream, LengthFieldsBeyondTheDataGive1080) {
    struct Case {
        const char* name;
        std::string wire;
        bool bits;
    };
    const Case cases[] = {
        {"block longer than data",
         std::string("\0\0\0\x05"
                     "abc",
                     7),
         false},
        {"negative block length",
         std::string("\xFF\xFF\xFF\xFF"
                     "abc",
                     7),
         false},
        {"huge bit count",
         std::string("\xFF\xFF\xFF\xFF"
                     "abc",
                     7),
         true},
        {"bit count one byte too many",
         std::string("\0\0\0\x19"
                     "abc",
                     7),
         true},
        {"no length at all", std::string("\0\0", 2), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ByteStream s;
        ASSERT_EQ(s.open(c.wire.data(), 0, int32_t(c.wire.size())), kOk);
        StringBuffer out;
        out.assignString("untouched");
        EXPECT_EQ(c.bits ? s.readBitBlock(out) : s.readBlock(out), kStreamEnd);
        EXPECT_EQ(str(out), "untouched");
    }
}

// The stream views bytes 1 to 4 of "abcdef". checkRange accepts offset + count up to the length of
// 4, including a zero count at the end, and rejects negative values. 2 + INT32_MAX would overflow
// an int32, yet it is still refused.
TEST(ByteStream, CheckRange) {
    ByteStream s;
    s.open("abcdef", 1, 4);
    EXPECT_EQ(bytesOf(s), "bcde");
    EXPECT_EQ(s.checkRange(0, 4), kOk);
    EXPECT_EQ(s.checkRange(4, 0), kOk);
    EXPECT_EQ(s.checkRange(1, 4), kStreamEnd);
    EXPECT_EQ(s.checkRange(0, -1), kStreamEnd);
    EXPECT_EQ(s.checkRange(-1, 1), kStreamEnd);
    EXPECT_EQ(s.checkRange(2, INT32_MAX), kStreamEnd);
}

// The copy shares a's storage, so the count rises to 2 and the data pointers match; reset gives b
// position 0 without moving a's position of 8.
TEST(ByteStream, CopiesShareOneBufferWithTheirOwnPositions) {
    ByteStream a;
    a.writeInt(7);
    a.writeInt(8);
    {
        ByteStream b(a);
        EXPECT_EQ(a.shareCount(), 2);
        EXPECT_EQ(b.data(), a.data());
        b.reset(a.data(), 0, a.length());  // same contents; b's position goes to 0
        EXPECT_EQ(b.readIntChecked(), 7);
        EXPECT_EQ(a.position(), 8);
        ByteStream c;
        c = b;
        const ByteStream& same = c;
        // Self-assignment must keep the share count at 3, not drop or double it.
        c = same;  // assigning a stream to itself
        EXPECT_EQ(a.shareCount(), 3);
        EXPECT_EQ(c.readIntChecked(), 8);
    }
    // Leaving the scope destroys b and c, so a is the only holder again; release then drops the
    // buffer entirely.
    EXPECT_EQ(a.shareCount(), 1);
    a.release();
    EXPECT_EQ(a.shareCount(), 0);
    EXPECT_EQ(a.length(), 0);
}

// before is 4 + 150 = 154. Writing from the stream's own data while the stream grows must still
// copy the original bytes, which gives 154 + 4 + 154.
TEST(ByteStream, WritesItsOwnContents) {
    ByteStream s;
    s.writeBlock(std::string(150, 'x').c_str());
    const int32_t before = s.length();
    ASSERT_EQ(s.writeBlock(s.data(), before), kOk);  // growth moves the block being written
    EXPECT_EQ(s.length(), 2 * before + 4);
    EXPECT_EQ(std::string(s.data() + before + 4, size_t(before)), std::string(s.data(), size_t(before)));
}

TEST(ByteStream, OutOfMemory) {
    ByteStream s;
    {
        AllocationFailureScope failing(0);
        EXPECT_EQ(s.writeInt(1), kOutOfMemory);
        // attach is also expected to report kOutOfMemory while allocation fails.
        EXPECT_EQ(s.attach(), kOutOfMemory);
    }
    s.writeInt(1);
    AllocationFailureScope failing(0);
    EXPECT_EQ(s.writeBlock(std::string(200, 'a').c_str()), kOutOfMemory);
    // After the failed writeBlock, neither the 4-byte length field nor the position has moved.
    EXPECT_EQ(s.length(), 4);  // no stray length field
    EXPECT_EQ(s.position(), 4);
}

// readNumber(3) reads big-endian. readText stops at a zero byte and consumes it, so the cursor is
// 3 + 4 + 1 = 8. Without a zero byte, readText reads to the limit, and at the limit it gives empty
// text; readBytes returns the count it copied.
TEST(ByteReader, ReadsWithinTheLimit) {
    ByteReader r;
    const std::string data(
        "\x01\x02\x03"
        "name\0"
        "tail",
        12);
    ASSERT_EQ(r.assignBytes(data.data(), int32_t(data.size())), kOk);
    EXPECT_EQ(r.limit(), 12);
    EXPECT_EQ(r.readNumber(3), 0x010203u);
    StringBuffer text;
    ASSERT_EQ(r.readText(text), kOk);
    EXPECT_EQ(str(text), "name");
    EXPECT_EQ(r.cursor(), 8);
    ASSERT_EQ(r.readText(text), kOk);  // no zero byte follows: up to the end
    EXPECT_EQ(str(text), "tail");
    EXPECT_EQ(r.cursor(), 12);
    ASSERT_EQ(r.readText(text), kOk);
    EXPECT_EQ(str(text), "");
    char out[8] = {};
    EXPECT_EQ(r.readBytes(out, 8), 0);
}

TEST(ByteReader, NumbersPastTheLimitReadAsZero) {
    ByteReader r;
    r.assignBytes("\xAB\xCD", 2);
    // Missing bytes count as zero while the cursor still advances by the full 4, past the limit of
    // 2.
    EXPECT_EQ(r.readNumber(4), 0xABCD0000u);  // bytes beyond the data are never read
    EXPECT_EQ(r.cursor(), 4);
    char out[4];
    EXPECT_EQ(r.readBytes(out, 4), 0);
    // Assigning new bytes resets the cursor; the second readBytes copies only the 1 byte left.
    r.assignBytes("\x01\x02\x03", 3);
    EXPECT_EQ(r.readBytes(out, 2), 2);
    EXPECT_EQ(r.readBytes(out, 4), 1);
    EXPECT_EQ(out[0], '\x03');
}

}  // namespace
}  // namespace dorvane::components
