// Keccak as submitted, not FIPS 202: the padding 0x01 .. 0x80 (0x81 alone when one byte is left) and the
// digest lengths, seen through Sha3Context directly. Messages of r - 1, r and r + 1 bytes of every rate are
// checked against pycryptodome in hash_oracle_test.cpp.

#include <gtest/gtest.h>

#include <string>

#include "components/crypto/hash_context.h"
#include "components/crypto/sha3_context.h"
#include "tests/components/crypto/crypto_test_support.h"

using namespace dorvane::components;
using namespace velmora_test;

namespace {

struct Variant {
    const char* name;
    void (Sha3Context::*init)();
    int32_t rate;
    int32_t bits;
};

const Variant kVariants[] = {
    {"Keccak-224", &Sha3Context::initSha3_224, 144, 224},
    {"Keccak-256", &Sha3Context::initSha3_256, 136, 256},
    {"Keccak-384", &Sha3Context::initSha3_384, 104, 384},
    {"Keccak-512", &Sha3Context::init, 72, 512},
};

std::string keccakHex(const Variant& v, const Bytes& message) {
    Sha3Context context;
    (context.*v.init)();
    context.absorb(message.data(), message.size());
    const uint8_t* digest = context.sha3Final();
    return digest ? toHex(digest, size_t(v.bits / 8)) : "";
}

}  // namespace

TEST(Keccak, EmptyMessageGivesKeccakValuesNotFips202) {
    // The first four bytes of each empty-message digest; SHA3-256 of FIPS 202 would begin a7ffc6f8.
    const char* kPrefixes[] = {"f7183750", "c5d24601", "2c23146a", "0eab42de"};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(kVariants[i].name);
        const std::string hex = keccakHex(kVariants[i], {});
        EXPECT_EQ(hex.substr(0, 8), kPrefixes[i]);
        EXPECT_NE(hex.substr(0, 8), "a7ffc6f8");
    }
}

TEST(Keccak, ParametersAndDigestLengths) {
    for (const auto& v : kVariants) {
        SCOPED_TRACE(v.name);
        Sha3Context context;
        (context.*v.init)();
        EXPECT_EQ(context.rate(), v.rate);
        EXPECT_EQ(context.outputBits(), v.bits);
        ASSERT_NE(context.sha3Final(), nullptr);
        // Keccak-224: 28 bytes, only the first half of the fourth lane.
        EXPECT_EQ(context.digest().length(), v.bits / 8);
    }
}

TEST(Keccak, PadOfRateMinusOneBytesIsTheSingleByte0x81) {
    for (const auto& v : kVariants) {
        SCOPED_TRACE(v.name);
        Sha3Context context;
        (context.*v.init)();
        Bytes data(size_t(v.rate), 0xAA);
        Bytes out(size_t(v.rate), 0x55);
        context.pad(data.data(), v.rate - 1, out.data());
        EXPECT_EQ(out[size_t(v.rate - 2)], 0xAA);
        EXPECT_EQ(out[size_t(v.rate - 1)], 0x81);

        context.pad(data.data(), 3, out.data());
        EXPECT_EQ(out[2], 0xAA);
        EXPECT_EQ(out[3], 0x01);
        for (int i = 4; i < v.rate - 1; ++i) ASSERT_EQ(out[size_t(i)], 0) << i;
        EXPECT_EQ(out[size_t(v.rate - 1)], 0x80);

        context.pad(data.data(), 0, out.data());
        EXPECT_EQ(out[0], 0x01);
        EXPECT_EQ(out[size_t(v.rate - 1)], 0x80);
    }
}

TEST(Keccak, RateEdgeBufferingDecidesTheLastBlock) {
    // r - 1 bytes stay buffered, so the last block is the message and the single byte 0x81; the r-th byte
    // completes a block, which is absorbed, and the final pads a whole further block (0x01, zeros, 0x80).
    for (const auto& v : kVariants) {
        SCOPED_TRACE(v.name);
        const Bytes message(size_t(v.rate) + 1, 0x61);
        Sha3Context context;
        (context.*v.init)();
        context.absorb(message.data(), size_t(v.rate - 1));
        EXPECT_EQ(context.buffered(), v.rate - 1);
        context.absorb(message.data(), 1);
        EXPECT_EQ(context.buffered(), 0);
        context.absorb(message.data(), 0);
        EXPECT_EQ(context.buffered(), 0);
        context.absorb(message.data(), size_t(v.rate) + 1);  // a whole block straight through, one byte left
        EXPECT_EQ(context.buffered(), 1);
    }
}
