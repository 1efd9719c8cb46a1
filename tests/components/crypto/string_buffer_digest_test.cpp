// The string buffer's digest helpers, defined with the hash code: standard vectors, the buffer's own bytes
// as input, and contents longer than the inline area.

#include <gtest/gtest.h>

#include <string>

#include "components/runtime/string_buffer.h"
#include "tests/components/crypto/crypto_test_support.h"

using namespace dorvane::components;
using velmora_test::toHex;

TEST(StringBufferDigests, StandardVectors) {
    StringBuffer b;
    ASSERT_EQ(b.md4Of("abc", 3), 0);
    EXPECT_EQ(toHex(b), "a448017aaf21d8525fc10ae87aa6729d");
    // A null pointer with length zero is accepted as empty input and returns 0.
    ASSERT_EQ(b.md4Of(nullptr, 0), 0);
    EXPECT_EQ(toHex(b), "31d6cfe0d16ae931b73c59d7e0c089c0");
    ASSERT_EQ(b.sha256Of("abc", 3), 0);
    EXPECT_EQ(toHex(b), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    ASSERT_EQ(b.assignMd5Digest("message digest", 14), 0);
    EXPECT_EQ(toHex(b), "f96b697d7cb7938d525a2f31aaf161d0");

    // ShortStringBuffer offers the same helpers. md5OfSelf hashes the buffer's current contents
    // and replaces them with the digest.
    ShortStringBuffer s;
    ASSERT_EQ(s.sha256Of("", 0), 0);
    EXPECT_EQ(toHex(s), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    ASSERT_EQ(s.assignString("abc"), 0);
    ASSERT_EQ(s.md5OfSelf(), 0);
    EXPECT_EQ(toHex(s), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(StringBufferDigests, OwnBytesLeaveExactlyTheDigest) {
    // 80 digits fit StringBuffer's inline area but not ShortStringBuffer's; 2000 bytes need the heap in both.
    const std::string digits =
        "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
    // Both buffers take the same 80 digits, so the two self-digests must match whichever storage
    // each buffer uses.
    StringBuffer b;
    ShortStringBuffer s;
    ASSERT_EQ(b.assignString(digits.c_str()), 0);
    ASSERT_EQ(s.assignString(digits.c_str()), 0);
    ASSERT_EQ(b.md5OfSelf(), 0);
    ASSERT_EQ(s.md5OfSelf(), 0);
    EXPECT_EQ(toHex(b), "57edf4a22be3c955ac49da2e2107b67a");
    EXPECT_EQ(toHex(s), "57edf4a22be3c955ac49da2e2107b67a");
    // After the digest the short buffer holds exactly 16 bytes and keeps a zero byte right after
    // them.
    EXPECT_EQ(s.length(), 16);
    EXPECT_EQ(s.data()[16], 0);

    const std::string longText(2000, 'x');
    ASSERT_EQ(b.assignString(longText.c_str()), 0);
    // The input is the buffer's own 2000-byte data, which the assignment overwrites with the
    // digest. The result must still equal the digest of a separate copy of the text.
    ASSERT_EQ(b.assignMd5Digest(b.data(), b.length()), 0);
    EXPECT_EQ(b.length(), 16);
    StringBuffer expected;
    ASSERT_EQ(expected.assignMd5Digest(longText.data(), int32_t(longText.size())), 0);
    EXPECT_EQ(toHex(b), toHex(expected));

    // The same self-input for SHA-256 and MD4 is checked only by the resulting lengths, 32 and 16
    // bytes.
    ASSERT_EQ(b.assignString(longText.c_str()), 0);
    ASSERT_EQ(b.sha256Of(b.data(), b.length()), 0);
    EXPECT_EQ(b.length(), 32);
    ASSERT_EQ(b.assignString(longText.c_str()), 0);
    ASSERT_EQ(b.md4Of(b.data(), b.length()), 0);
    EXPECT_EQ(b.length(), 16);
}
