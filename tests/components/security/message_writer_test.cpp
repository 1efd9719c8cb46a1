// The NTLM message writer: little-endian integers of every width up to 100, the overflow error, fields, and
// the byte-order helper used by the CHALLENGE reader.

#include "components/security/message_writer.h"

#include <gtest/gtest.h>

#include "tests/components/crypto/crypto_test_support.h"

using namespace dorvane::components;
using namespace velmora_test;

TEST(MessageWriter, IntegersAreLittleEndianAndWidthAbove100Overflows) {
    MessageWriter writer;
    EXPECT_EQ(writer.appendInt(0x0102030405060708, 3), 0);
    EXPECT_EQ(writer.appendInt(0x0102030405060708, 10), 0);  // bytes past the eighth are zero
    EXPECT_EQ(toHex(writer.message()),
              "080706"
              "08070605040302010000");
    EXPECT_EQ(writer.appendInt(0, 100), 0);
    EXPECT_EQ(writer.message().length(), 113);
    EXPECT_EQ(writer.appendInt(0, 101), kWriteIntOverflow);
    EXPECT_STREQ(writer.errorText().data(), "Error in WriteInt: Attempt to overflow buffer.");
    EXPECT_EQ(writer.message().length(), 113);

    EXPECT_EQ(writer.writeIntAt(1, 0xAABB, 2), 0);
    EXPECT_EQ(toHex(writer.message().bytes(), 4), "08bbaa08");
    // Writing in place never passes the present end.
    EXPECT_EQ(writer.writeIntAt(110, 0, 4), kWriteIntOverflow);
    EXPECT_EQ(writer.writeIntAt(-1, 0, 1), kWriteIntOverflow);
    EXPECT_EQ(writer.writeIntAt(0, 0, 101), kWriteIntOverflow);
    EXPECT_EQ(writer.message().length(), 113);
}

TEST(MessageWriter, FieldsAndTexts) {
    MessageWriter writer;
    EXPECT_EQ(writer.appendText("AB"), 0);
    EXPECT_EQ(writer.appendInt(0, 8), 0);
    EXPECT_EQ(writer.writeField("xyz", 0, 3), 0);  // an empty payload leaves the field zero
    EXPECT_EQ(writer.writeField("xyz", 3, 3), 0);
    EXPECT_EQ(toHex(writer.message()),
              "414200"
              "03000300"
              "0b000000"
              "78797a");
    EXPECT_EQ(writer.writeField("x", 1, 9), kWriteIntOverflow);  // the field itself must lie in the message
}

TEST(MessageWriter, SwapBytesBySize) {
    const struct {
        uint32_t value;
        int32_t width;
        uint32_t swapped;
    } cases[] = {{0x11223344, 1, 0x44},       {0x11223344, 2, 0x4433},     {0x11223344, 3, 0x443322},
                 {0x11223344, 4, 0x44332211}, {0x11223344, 8, 0},          {0x11223344, 5, 0x44332211},
                 {0x11223344, 0, 0x44332211}, {0x11223344, -3, 0x44332211}};
    for (const auto& c : cases) EXPECT_EQ(swapBytesBySize(c.value, c.width), c.swapped) << c.width;
}
