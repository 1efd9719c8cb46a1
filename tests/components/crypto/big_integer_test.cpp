// BigInteger and the long division behind it. The tables pin the byte forms and the signed cases; the
// divisions that take Algorithm D's rare steps (an estimate corrected by the divisor's second word, an
// add-back after the multiply-subtract) were found with Python's integers and their remainders are Python's;
// a seeded set of random operands of 1 to 4096 bits is checked against OpenSSL's BN_mod, BN_nnmod, BN_sub
// and BN_add.

#include "components/crypto/big_integer.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/components/crypto/crypto_test_support.h"

using namespace dorvane::components;
using namespace velmora_test;

namespace {

// Odd-length hex gets a leading "0" so fromHex sees whole bytes, e.g. "123" becomes "0123". The
// bytes are read as a big-endian magnitude with the given sign. A failing fromBytes is recorded as
// a test failure, but the value is still returned.
BigInteger fromHexText(const std::string& hex, int32_t sign = 1) {
    const Bytes bytes = fromHex(hex.size() % 2 ? "0" + hex : hex);
    BigInteger value;
    EXPECT_EQ(value.fromBytes(bytes.data(), int32_t(bytes.size()), sign), 0);
    return value;
}

BigInteger fromInt(int64_t v) {
    BigInteger value;
    EXPECT_EQ(value.fromInt64(v), 0);
    return value;
}

// This is the hex of toBytes' output, which the table below pins as the shortest two's-complement
// form.
std::string bytesHex(const BigInteger& value) {
    StringBuffer out;
    EXPECT_EQ(value.toBytes(out), 0);
    return toHex(out);
}

// The magnitude as big-endian hex without leading zeros ("0" for zero), with a "-" for negative values.
std::string signedHex(const BigInteger& value) {
    // Zero is answered first, so the zero-stripping below never has to handle an all-zero word
    // list.
    if (value.sign() == 0) return "0";
    std::string hex;
    // magnitude()[0] is printed first, so words run most significant first. For example, words
    // 00000001 and 02030405 print as "0000000102030405" and are stripped to "102030405".
    for (int32_t i = 0; i < value.wordCount(); ++i) {
        char word[9];
        snprintf(word, sizeof word, "%08x", value.magnitude()[i]);
        hex += word;
    }
    hex.erase(0, hex.find_first_not_of('0'));
    return (value.sign() < 0 ? "-" : "") + hex;
}

TEST(BigInteger, ToBytesIsTheShortestTwosComplement) {
    // bitLength leaves the sign out, so 0 and -1 both have 0 bits. The byte count is bitLength/8 +
    // 1: 255 has 8 bits and so needs a 00 sign byte ("00ff"), while -129 has 8 bits and takes
    // "ff7f".
    const struct {
        int64_t value;
        const char* bytes;
        int32_t bits;
    } kCases[] = {
        {255, "00ff", 8},
        {256, "0100", 9},
        {127, "7f", 7},
        {0, "00", 0},
        {-1, "ff", 0},
        {-128, "80", 7},
        {-129, "ff7f", 8},
        {-256, "ff00", 8},
        {0x80000000LL, "0080000000", 32},
        {-0x100000000LL, "ff00000000", 32},
        {0x123456789aLL, "123456789a", 37},
        {-0x123456789aLL, "edcba98766", 37},
        {INT64_MIN, "8000000000000000", 63},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.value);
        const BigInteger value = fromInt(c.value);
        EXPECT_EQ(bytesHex(value), c.bytes);
        EXPECT_EQ(value.bitLength(), c.bits);
    }
}

TEST(BigInteger, FromBytesSkipsLeadingZerosAndPacksWords) {
    // The two leading zero bytes are dropped, leaving one word holding 256.
    const BigInteger v256 = fromHexText("00000100");
    EXPECT_EQ(v256.sign(), 1);
    ASSERT_EQ(v256.wordCount(), 1);
    EXPECT_EQ(v256.magnitude()[0], 256u);

    // All-zero bytes give sign 0 and no words, yet toBytes still writes one byte, "00".
    const BigInteger zero = fromHexText("0000");
    EXPECT_EQ(zero.sign(), 0);
    EXPECT_EQ(zero.wordCount(), 0);
    EXPECT_EQ(bytesHex(zero), "00");

    BigInteger empty;
    // A null pointer with a non-zero length is not an error here; it leaves the value zero.
    EXPECT_EQ(empty.fromBytes(nullptr, 5, 1), 0);
    EXPECT_EQ(empty.sign(), 0);

    // Five bytes: the top word takes the one left over.
    const BigInteger five = fromHexText("0102030405");
    ASSERT_EQ(five.wordCount(), 2);
    EXPECT_EQ(five.magnitude()[0], 0x01u);
    EXPECT_EQ(five.magnitude()[1], 0x02030405u);
    EXPECT_EQ(bytesHex(five), "0102030405");
    // The top bit of ff is set, so the positive value needs an extra 00 sign byte.
    EXPECT_EQ(bytesHex(fromHexText("ff00000000")), "00ff00000000");
}

TEST(BigInteger, WordAtReadsTheInfiniteTwosComplement) {
    const BigInteger negative = fromHexText("0100000000", -1);  // -2^32
    // wordAt counts from the least significant word, the reverse of magnitude(). -2^32 is
    // ...FFFFFFFF 00000000, so word 0 is zero and every word from 1 up, however far, is all ones.
    // A negative index reads 0.
    EXPECT_EQ(negative.lowestNonzeroWord(), 1);
    EXPECT_EQ(negative.wordAt(-1), 0u);
    EXPECT_EQ(negative.wordAt(0), 0u);
    EXPECT_EQ(negative.wordAt(1), 0xFFFFFFFFu);
    EXPECT_EQ(negative.wordAt(7), 0xFFFFFFFFu);
    const BigInteger mixed = fromHexText("0200000003", -1);
    // The magnitude is 2·2^32 + 3. The lowest word is two's-complemented (~3 + 1 = FFFFFFFD), and
    // words above it are only inverted (~2 = FFFFFFFD).
    EXPECT_EQ(mixed.wordAt(0), 0xFFFFFFFDu);
    EXPECT_EQ(mixed.wordAt(1), 0xFFFFFFFDu);  // complement above the lowest non-zero word
    // A positive value reads zero above its own words.
    EXPECT_EQ(fromHexText("0200000003").wordAt(5), 0u);
}

TEST(BigInteger, SignedAdditionAndSubtraction) {
    const struct {
        int64_t a, b;
        const char* sum;
        const char* difference;
    } kCases[] = {
        {5, 7, "c", "-2"},
        {-3, 3, "0", "-6"},
        {12345, 12345, "6072", "0"},
        {-5, -7, "-c", "2"},
        {0, -9, "-9", "9"},
        {-9, 0, "-9", "-9"},
        {0xFFFFFFFFLL, 1, "100000000", "fffffffe"},
        {0x100000000LL, -1, "ffffffff", "100000001"},
        {-0x100000000LL, 0xFFFFFFFFLL, "-1", "-1ffffffff"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.a) + ", " + std::to_string(c.b));
        const BigInteger a = fromInt(c.a), b = fromInt(c.b);
        BigInteger result;
        ASSERT_EQ(a.add(b, result), 0);
        EXPECT_EQ(signedHex(result), c.sum);
        ASSERT_EQ(a.subtract(b, result), 0);
        EXPECT_EQ(signedHex(result), c.difference);
        // An exactly zero result must be canonical: sign 0 and no words, not a zero word left
        // behind.
        if (std::string(c.difference) == "0") {
            EXPECT_EQ(result.sign(), 0);
            EXPECT_EQ(result.wordCount(), 0);
        }
    }
    // The result may be an operand: x = x - x, y = y + y.
    BigInteger x = fromHexText("123456789abcdef0123456789");
    // Both operands and the result are the same object here.
    ASSERT_EQ(x.subtract(x, x), 0);
    EXPECT_EQ(x.sign(), 0);
    BigInteger y = fromHexText("ffffffffffffffff");
    ASSERT_EQ(y.add(y, y), 0);
    // (2^64 - 1)·2 = 2^65 - 2, so the carry must grow the result into a third word.
    EXPECT_EQ(signedHex(y), "1fffffffffffffffe");
}

TEST(BigInteger, ModPositiveAndItsRefusals) {
    const struct {
        int64_t a, m;
        int32_t code;
        const char* result;
    } kCases[] = {
        {10, 7, 0, "3"},
        {-10, 7, 0, "4"},
        {14, 7, 0, "0"},
        {-14, 7, 0, "0"},
        {123456789, 1, 0, "0"},
        {-5, 1, 0, "0"},
        {0, 7, 0, "0"},
        {6, 7, 0, "6"},
        {10, 0, kModulusNotPositive, "0"},
        {10, -7, kModulusNotPositive, "0"},
        {-0x7FFFFFFFFFFFLL, 0x100000000LL, 0, "1"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.a) + " mod " + std::to_string(c.m));
        // result starts at 99, so each row shows that modPositive overwrites it, writing zero even
        // when it refuses a modulus of 0 or below.
        BigInteger result = fromInt(99);
        // In the last row, 0x7FFFFFFFFFFF is 0x7FFF·2^32 + 0xFFFFFFFF. Its negative is therefore
        // -0x8000·2^32 + 1, and the residue mod 2^32 is 1.
        EXPECT_EQ(fromInt(c.a).modPositive(fromInt(c.m), result), c.code);
        EXPECT_EQ(signedHex(result), c.result);
    }
    // Truncated remainder keeps the dividend's sign; a zero divisor is refused.
    BigInteger r;
    // -10 = -1·7 - 3, so the truncated remainder is -3, where modPositive gave 4.
    EXPECT_EQ(fromInt(-10).remainder(fromInt(7), r), 0);
    EXPECT_EQ(signedHex(r), "-3");
    // This is the same code that MagnitudeBuffer::divide returns for an empty divisor.
    EXPECT_EQ(fromInt(10).remainder(BigInteger::zero, r), kEmptyDivisor);
    EXPECT_EQ(BigInteger::one.sign(), 1);
    EXPECT_EQ(signedHex(BigInteger::one), "1");
    EXPECT_EQ(BigInteger::zero.sign(), 0);
}

TEST(BigInteger, RareStepsOfTheLongDivision) {
    const struct {
        const char* name;
        const char* a;
        const char* m;
        const char* remainder;
    } kCases[] = {
        // The first estimate from the top words is one too large and the second divisor word corrects it.
        {"estimate corrected", "1000000000000000000000000", "10000000000000002", "fffffffe00000002"},
        // The corrected estimate is still one too large: the multiply-subtract goes below zero, d is added
        // back.
        {"add-back", "1000000000000000000000000", "10000000000000001", "ffffffff00000001"},
        // The top remainder word equals the divisor's top word (estimate 0xFFFFFFFF).
        {"top words equal", "ffffffffffffffff00000000", "ffffffff00000001", "fffffffe00000000"},
        // Already normalised divisor (no shift) and a remainder of zero.
        {"exact", "8000000000000000000000000000000000000000", "8000000000000000", "0"},
        {"one-word divisor", "123456789abcdef0123456789", "fedcba98", "efa142b9"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        BigInteger r;
        // Several of these strings have an odd digit count (25 for the first dividend), and
        // fromHexText pads them.
        ASSERT_EQ(fromHexText(c.a).remainder(fromHexText(c.m), r), 0);
        EXPECT_EQ(signedHex(r), c.remainder);
    }
}

TEST(MagnitudeBuffer, DivideGivesQuotientAndRemainder) {
    uint32_t a[] = {0, 0, 1, 0, 0, 0};  // 2^96 behind two zero words of the window
    uint32_t b[] = {1, 0, 1};
    MagnitudeBuffer dividend(a, 6), divisor(b, 3), quotient, rest;
    // offset() reports the two leading zero words that are skipped. The remaining words 1,0,0,0,
    // most significant first, make 2^96.
    EXPECT_EQ(dividend.offset(), 2);
    ASSERT_EQ(dividend.divide(divisor, quotient, rest), 0);
    ASSERT_EQ(quotient.usedLength(), 1);
    EXPECT_EQ(quotient.words()[0], 0xFFFFFFFFu);  // 2^96 = (2^64 + 1)(2^32 - 1) + (2^64 - 2^32 + 1)
    // The rest is most significant first: FFFFFFFF then 00000001, which is 2^64 - 2^32 + 1.
    ASSERT_EQ(rest.usedLength(), 2);
    EXPECT_EQ(rest.words()[0], 0xFFFFFFFFu);
    EXPECT_EQ(rest.words()[1], 1u);

    MagnitudeBuffer empty;
    EXPECT_EQ(dividend.divide(empty, quotient, rest), kEmptyDivisor);
    uint32_t w[] = {5, 7};
    MagnitudeBuffer small(w, 2);
    // divideByWord returns the remainder and writes the quotient. Here 5·2^32 + 7 = 21474836487 =
    // 3·7158278829 + 0, and the quotient 7158278829 is 1·2^32 + 0xAAAAAAAD, hence two words.
    EXPECT_EQ(small.divideByWord(3, quotient), (5ull * 4294967296ull + 7) % 3);
    const uint64_t expected = (5ull * 4294967296ull + 7) / 3;
    ASSERT_EQ(quotient.usedLength(), 2);
    EXPECT_EQ(quotient.words()[0], uint32_t(expected >> 32));
    EXPECT_EQ(quotient.words()[1], uint32_t(expected));
}

// BN_free runs through unique_ptr, so BIGNUMs are released even when an ASSERT returns early.
struct BnDeleter {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

// BN_bn2hex's text is lowercased and stripped of leading zeros so it compares equal to signedHex's
// output.
std::string bnHex(const BIGNUM* b) {
    char* text = BN_bn2hex(b);
    std::string hex = text;
    OPENSSL_free(text);
    for (auto& ch : hex) ch = char(tolower(ch));
    const bool negative = !hex.empty() && hex[0] == '-';
    std::string digits = negative ? hex.substr(1) : hex;
    // Capping the erase at size-1 keeps one digit, so an all-zero "0" stays "0" instead of
    // becoming empty.
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    return (negative ? "-" : "") + digits;
}

TEST(BigInteger, RandomOperandsAgreeWithOpenssl) {
    // A fixed seed makes every round reproducible, and SCOPED_TRACE prints the operands of a
    // failing one.
    std::mt19937_64 random(72);
    Bn a(BN_new()), m(BN_new()), expected(BN_new());
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), BN_CTX_free);
    ASSERT_TRUE(a && m && expected && context);
    for (int round = 0; round < 600; ++round) {
        // Each operand gets 1 to 4096 bits.
        const int aBits = 1 + int(random() % 4096), mBits = 1 + int(random() % 4096);
        // Bytes with runs of 00 and FF words now and then, where carries and estimates go to their edges.
        auto randomBytes = [&](int bits) {
            Bytes bytes(size_t((bits + 7) / 8));
            for (auto& byte : bytes) byte = uint8_t(random());
            // In about one round in four, a run of up to 11 bytes is overwritten with 00 or FF
            // bytes.
            if (random() % 4 == 0) {
                const size_t at = random() % bytes.size(), run = random() % 12;
                for (size_t i = at; i < bytes.size() && i < at + run; ++i) bytes[i] = random() % 2 ? 0xFF : 0;
            }
            // The top byte is masked to the spare bits, e.g. 13 bits gives 2 bytes with the top
            // byte & 0x1F. Masking can leave fewer bits, or an all-zero operand.
            if (bits % 8) bytes[0] &= uint8_t((1 << (bits % 8)) - 1);
            return bytes;
        };
        const Bytes aBytes = randomBytes(aBits), mBytes = randomBytes(mBits);
        // a is negative about one time in three, and m about one time in five.
        const int aSign = random() % 3 == 0 ? -1 : 1, mSign = random() % 5 == 0 ? -1 : 1;
        SCOPED_TRACE(toHex(aBytes) + (aSign < 0 ? " (negative) vs " : " vs ") + toHex(mBytes));
        BigInteger x, y, result;
        ASSERT_EQ(x.fromBytes(aBytes.data(), int32_t(aBytes.size()), aSign), 0);
        ASSERT_EQ(y.fromBytes(mBytes.data(), int32_t(mBytes.size()), mSign), 0);
        // BN_bin2bn reads the same big-endian bytes, and BN_set_negative then applies the same
        // sign.
        ASSERT_TRUE(BN_bin2bn(aBytes.data(), int(aBytes.size()), a.get()));
        ASSERT_TRUE(BN_bin2bn(mBytes.data(), int(mBytes.size()), m.get()));
        BN_set_negative(a.get(), aSign < 0);
        BN_set_negative(m.get(), mSign < 0);

        ASSERT_EQ(x.subtract(y, result), 0);
        ASSERT_TRUE(BN_sub(expected.get(), a.get(), m.get()));
        EXPECT_EQ(signedHex(result), bnHex(expected.get()));
        ASSERT_EQ(x.add(y, result), 0);
        ASSERT_TRUE(BN_add(expected.get(), a.get(), m.get()));
        EXPECT_EQ(signedHex(result), bnHex(expected.get()));

        // m may be all zeros. The remainder would then be refused with kEmptyDivisor and BN_mod
        // would fail, so the division checks are skipped.
        if (BN_is_zero(m.get())) continue;
        ASSERT_EQ(x.remainder(y, result), 0);
        // BN_mod gives the truncated remainder with the dividend's sign, the same rule as
        // remainder.
        ASSERT_TRUE(BN_mod(expected.get(), a.get(), m.get(), context.get()));
        EXPECT_EQ(signedHex(result), bnHex(expected.get()));
        // BN_nnmod is compared with modPositive under |m|, so OpenSSL's copy of m loses its sign.
        BN_set_negative(m.get(), 0);
        BigInteger positive;
        // y is negated once, and again if it was positive, so positive ends as |y|. This is
        // non-zero after the check above, so modPositive accepts it.
        ASSERT_EQ(y.negate(positive), 0);
        if (mSign > 0) {
            ASSERT_EQ(positive.negate(positive), 0);
        }
        ASSERT_EQ(x.modPositive(positive, result), 0);
        ASSERT_TRUE(BN_nnmod(expected.get(), a.get(), m.get(), context.get()));
        EXPECT_EQ(signedHex(result), bnHex(expected.get()));
        // The two's-complement bytes: OpenSSL's signed form of the same value.
        StringBuffer out;
        ASSERT_EQ(x.toBytes(out), 0);
        // back reads the bytes as unsigned. A set top bit is corrected by subtracting
        // 2^(8·length), e.g. "ff7f" gives 0xff7f - 0x10000 = -129.
        Bn back(BN_bin2bn(out.bytes(), out.length(), nullptr)), wrap(BN_new());
        ASSERT_TRUE(back && wrap);
        if (out.bytes()[0] & 0x80) {  // a set top bit means value - 2^(8 x length)
            ASSERT_TRUE(BN_set_bit(wrap.get(), 8 * out.length()));
            ASSERT_TRUE(BN_sub(back.get(), back.get(), wrap.get()));
        }
        EXPECT_EQ(BN_cmp(back.get(), a.get()), 0);
        // This is the same length rule as the table at the top: bitLength/8 + 1 bytes.
        EXPECT_EQ(out.length(), x.bitLength() / 8 + 1);
    }
}

}  // namespace
