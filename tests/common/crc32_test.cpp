/*
 * Checks dorvane::crc32 against known values, against zlib's crc32 and against the bit-at-a-time
 * reference below, over every length up to 1100 at eight start offsets and on one 1 MiB buffer.
 */
#include "common/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <numeric>
#include <vector>

namespace {

// The reflected CRC-32 computed one bit at a time: the register starts at all ones, each byte is
// shifted through it eight times, and the result is inverted.
uint32_t bytewiseCrc32(const uint8_t* p, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    while (n--) {
        crc ^= *p++;
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

TEST(Crc32, KnownValues) {
    // For empty input the starting all-ones and the final inversion cancel, so the result is 0.
    EXPECT_EQ(dorvane::crc32("", 0), 0x00000000u);
    EXPECT_EQ(dorvane::crc32("123456789", 9), 0xCBF43926u);
}

TEST(Crc32, EqualsZlibAndBytewiseAtEveryLengthAndAlignment) {
    // Past 64 bytes the folding path takes the bulk: lengths up to 1100 cover its 64- and 16-byte steps with
    // every tail.
    std::vector<uint8_t> buf(1100 + 16);
    // Because 131 is odd, the pattern runs through all 256 byte values before it repeats.
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = uint8_t(i * 131 + 7);
    for (size_t offset = 0; offset < 8; ++offset) {
        for (uint32_t len = 0; len <= 1100; ++len) {
            const uint8_t* p = buf.data() + offset;
            const uint32_t ours = dorvane::crc32(p, len);
            ASSERT_EQ(ours, uint32_t(::crc32(0L, p, len))) << "offset " << offset << " length " << len;
            ASSERT_EQ(ours, bytewiseCrc32(p, len)) << "offset " << offset << " length " << len;
        }
    }
}

TEST(Crc32, LargeBufferEqualsZlib) {
    std::vector<uint8_t> buf(1 << 20);
    // iota on uint8_t wraps after 255, so the buffer repeats a 256-byte ramp that starts at 3.
    std::iota(buf.begin(), buf.end(), uint8_t(3));
    EXPECT_EQ(dorvane::crc32(buf.data(), uint32_t(buf.size())),
              uint32_t(::crc32(0L, buf.data(), buf.size())));
}

}  // namespace
