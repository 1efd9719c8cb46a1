// Published vectors of the engine's other ciphers, run through the engine in ECB (RC4 as a stream):
// CAST-128 by RFC 2144 appendix B (128, 80 and 40 bits, and the million-step maintenance test), Blowfish by
// its reference vectors (fixed and variable key lengths), Twofish by its reference vectors (128, 192 and
// 256 bits, and the first steps of the iterated table), IDEA by its reference vectors, RC2 by RFC 2268
// section 5 (the vectors whose effective key bits are 8 × the key length) and RC4 by RFC 6229. Then the
// cipher-specific edge cases: CAST-128 round counts, Twofish's padded keys and RC4's keystream across calls.

#include <gtest/gtest.h>

#include "components/crypto/cast128_cipher.h"
#include "tests/components/crypto/cipher_test_support.h"

using namespace dorvane::components;
using namespace velmora_test;

namespace {

struct BlockVector {
    int32_t id;
    const char* key;
    const char* plain;
    const char* cipher;
};

const BlockVector kVectors[] = {
    // RFC 2144 B.1
    {kCipherCast128, "0123456712345678234567893456789a", "0123456789abcdef", "238b4fe5847e44b2"},
    {kCipherCast128, "01234567123456782345", "0123456789abcdef", "eb6a711a2c02271b"},
    {kCipherCast128, "0123456712", "0123456789abcdef", "7ac816d16e9b302e"},
    // Blowfish: fixed 8-byte keys, then one key at 1, 8, 16 and 24 bytes
    {kCipherBlowfish, "0000000000000000", "0000000000000000", "4ef997456198dd78"},
    {kCipherBlowfish, "ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
    {kCipherBlowfish, "3000000000000000", "1000000000000001", "7d856f9a613063f2"},
    {kCipherBlowfish, "0123456789abcdef", "1111111111111111", "61f9c3802281b096"},
    {kCipherBlowfish, "fedcba9876543210", "0123456789abcdef", "0aceab0fc6a0a28d"},
    {kCipherBlowfish, "f0", "fedcba9876543210", "f9ad597c49db005e"},
    {kCipherBlowfish, "f0e1d2c3b4a59687", "fedcba9876543210", "e87a244e2cc85e82"},
    {kCipherBlowfish, "f0e1d2c3b4a5968778695a4b3c2d1e0f", "fedcba9876543210", "93142887ee3be15c"},
    {kCipherBlowfish, "f0e1d2c3b4a5968778695a4b3c2d1e0f0011223344556677", "fedcba9876543210",
     "05044b62fa52d080"},
    // Twofish: the all-zero keys, the iterated 128-bit table's second and third steps, and the 192- and
    // 256-bit keys of counting bytes
    {kCipherTwofish, "00000000000000000000000000000000", "00000000000000000000000000000000",
     "9f589f5cf6122c32b6bfec2f2ae8c35a"},
    {kCipherTwofish, "00000000000000000000000000000000", "9f589f5cf6122c32b6bfec2f2ae8c35a",
     "d491db16e7b1c39e86cb086b789f5419"},
    {kCipherTwofish, "9f589f5cf6122c32b6bfec2f2ae8c35a", "d491db16e7b1c39e86cb086b789f5419",
     "019f9809de1711858faac3a3ba20fbc3"},
    {kCipherTwofish, "000000000000000000000000000000000000000000000000", "00000000000000000000000000000000",
     "efa71f788965bd4453f860178fc19101"},
    {kCipherTwofish, "0000000000000000000000000000000000000000000000000000000000000000",
     "00000000000000000000000000000000", "57ff739d4dc92c1bd7fc01700cc8216f"},
    {kCipherTwofish, "0123456789abcdeffedcba98765432100011223344556677", "00000000000000000000000000000000",
     "cfd1d2e5a9be9cdf501f13b892bd2248"},
    {kCipherTwofish, "0123456789abcdeffedcba987654321000112233445566778899aabbccddeeff",
     "00000000000000000000000000000000", "37527be0052334b89f0cfccae87cfa20"},
    // IDEA: the worked example of its designers and two of the NESSIE set (a single key bit; the zero key,
    // where every multiplication meets 0 = 65536)
    {kCipherIdea, "00010002000300040005000600070008", "0000000100020003", "11fbed2b01986de5"},
    {kCipherIdea, "80000000000000000000000000000000", "0000000000000000", "b1f5f7f87901370f"},
    {kCipherIdea, "00000000000000000000000000000000", "0000000000000000", "0001000100000000"},
    // RFC 2268 section 5, effective key bits = 8 × key length
    {kCipherRc2, "ffffffffffffffff", "ffffffffffffffff", "278b27e42e2f0d49"},
    {kCipherRc2, "3000000000000000", "1000000000000001", "30649edf9be7d2c2"},
    {kCipherRc2, "88bca90e90875a7f0f79c384627bafb2", "0000000000000000", "2269552ab0f85ca6"},
};

TEST(BlockCipherVectors, PublishedVectorsBothWays) {
    for (const auto& v : kVectors) {
        SCOPED_TRACE(std::to_string(v.id) + " key " + v.key);
        const CipherSetup s{v.id, kModeEcb, kPaddingNone, fromHex(v.key), {}};
        const CipherRun enc = runCipher(s, true, fromHex(v.plain));
        ASSERT_EQ(enc.code, 0);
        EXPECT_EQ(toHex(enc.output), v.cipher);
        const CipherRun dec = runCipher(s, false, fromHex(v.cipher));
        ASSERT_EQ(dec.code, 0);
        EXPECT_EQ(toHex(dec.output), v.plain);
    }
}

// RFC 2144 B.2: a and b start as the 128-bit key; a million times each half of a is encrypted under b and
// each half of b under a. Every step re-keys, so the key schedule's S-boxes are swept as well.
TEST(BlockCipherVectors, Cast128MaintenanceTest) {
    Bytes a = fromHex("0123456712345678234567893456789a"), b = a;
    Cast128Cipher cipher;
    for (int i = 0; i < 1000000; ++i) {
        ASSERT_EQ(cipher.setup(b.data(), 16), 0);
        cipher.encrypt(a.data(), a.data());
        cipher.encrypt(a.data() + 8, a.data() + 8);
        ASSERT_EQ(cipher.setup(a.data(), 16), 0);
        cipher.encrypt(b.data(), b.data());
        cipher.encrypt(b.data() + 8, b.data() + 8);
    }
    EXPECT_EQ(toHex(a), "eea9d0a249fd3ba6b3436fb89d6dca92");
    EXPECT_EQ(toHex(b), "b2c95eb00c31ad7180ac05b8e83d696e");
}

// RFC 6229: the first 32 keystream bytes for keys of 40, 64 and 128 bits (encrypting zeros shows them).
TEST(BlockCipherVectors, Rc4KeystreamByRfc6229) {
    struct Case {
        const char* key;
        const char* keystream;
    };
    const Case kCases[] = {
        {"0102030405", "b2396305f03dc027ccc3524a0a1118a86982944f18fc82d589c403a47a0d0919"},
        {"0102030405060708", "97ab8a1bf0afb96132f2f67258da15a88263efdb45c4a18684ef87e6b19e5b09"},
        {"0102030405060708090a0b0c0d0e0f10",
         "9ac7cc9a609d1ef7b2932899cde41b975248c4959014126a6e8a84f11d1a9e1c"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.key);
        for (bool encrypt : {true, false}) {  // one keystream serves both directions
            const CipherRun run =
                runCipher({kCipherRc4, kModeCbc, kPaddingNone, fromHex(c.key), {}}, encrypt, Bytes(32, 0));
            ASSERT_EQ(run.code, 0);
            EXPECT_EQ(toHex(run.output), c.keystream);
        }
    }
}

TEST(BlockCipherVectors, Cast128RoundCountFollowsTheKeyLength) {
    struct Case {
        int32_t keyBytes;
        int32_t rounds;
    };
    const Case kCases[] = {{5, 12}, {10, 12}, {11, 16}, {16, 16}};
    const Bytes key = fromHex("0123456712345678234567893456789a");
    for (const auto& c : kCases) {
        Cast128Cipher cipher;
        EXPECT_EQ(cipher.rounds(), 16);  // before any set-up
        ASSERT_EQ(cipher.setup(key.data(), c.keyBytes), 0);
        EXPECT_EQ(cipher.rounds(), c.rounds) << c.keyBytes;
    }
    // A 5-byte key and the same key zero-padded to 16 bytes share their subkeys but not their rounds.
    Bytes padded = fromHex("0123456712");
    const Bytes shortKey = padded;
    padded.resize(16, 0);
    const Bytes plain = fromHex("0123456789abcdef");
    const CipherRun withShort =
        runCipher({kCipherCast128, kModeEcb, kPaddingNone, shortKey, {}}, true, plain);
    const CipherRun withPadded = runCipher({kCipherCast128, kModeEcb, kPaddingNone, padded, {}}, true, plain);
    ASSERT_EQ(withShort.code, 0);
    ASSERT_EQ(withPadded.code, 0);
    EXPECT_EQ(toHex(withShort.output), "7ac816d16e9b302e");
    EXPECT_NE(withShort.output, withPadded.output);
}

// Twofish pads a key that is not a multiple of 8 bytes with zeros to the next of 16, 24 or 32 bytes.
TEST(BlockCipherVectors, TwofishPadsOddKeyLengthsWithZeros) {
    const Bytes key = fromHex("0123456789abcdeffedcba987654321000112233445566778899aabbccddeeff");
    const Bytes plain = fromHex("00112233445566778899aabbccddeeff0123456789abcdef");
    for (size_t length : {17u, 20u, 23u, 25u, 31u}) {
        SCOPED_TRACE(length);
        const Bytes shortKey(key.begin(), key.begin() + long(length));
        Bytes padded = shortKey;
        padded.resize(length <= 24 ? 24 : 32, 0);
        const Bytes iv(16, 0x5a);
        const CipherRun a = runCipher({kCipherTwofish, kModeCbc, kPaddingPkcs7, shortKey, iv}, true, plain);
        const CipherRun b = runCipher({kCipherTwofish, kModeCbc, kPaddingPkcs7, padded, iv}, true, plain);
        ASSERT_EQ(a.code, 0);
        EXPECT_EQ(a.output, b.output);
        EXPECT_EQ(a.output.size(), 32u);
    }
}

// RC4's keystream goes on across process calls, whatever mode and padding the engine holds.
TEST(BlockCipherVectors, Rc4KeystreamContinuesAcrossCalls) {
    const Bytes key = fromHex("0102030405"), plain = bytesOf("sixteen bytes!!!");
    const CipherRun whole = runCipher({kCipherRc4, kModeCbc, kPaddingNone, key, {}}, true, plain);
    ASSERT_EQ(whole.code, 0);
    for (int32_t mode : {int32_t(kModeCbc), int32_t(kModeEcb), int32_t(kModeCts), 0}) {
        SCOPED_TRACE(mode);
        CipherEngine engine;
        engine.selectAlgorithm(kCipherRc4);
        engine.setMode(mode);
        engine.setPadding(kPaddingPkcs7);
        ASSERT_EQ(engine.setKeyAndIv(key.data(), 5, nullptr, 0), 0);
        ASSERT_EQ(engine.setDirection(true), 0);
        StringBuffer out;
        ASSERT_EQ(engine.process(plain.data(), 0, 10, out), 0);
        ASSERT_EQ(engine.process(plain.data(), 10, 0, out), 0);
        ASSERT_EQ(engine.process(plain.data(), 10, 6, out), 0);
        EXPECT_EQ(toHex(out), toHex(whole.output));
        // A new key set-up starts the keystream again; so does a change of direction.
        ASSERT_EQ(engine.setKeyAndIv(key.data(), 5, nullptr, 0), 0);
        StringBuffer again;
        ASSERT_EQ(engine.process(whole.output.data(), 0, 16, again), 0);
        EXPECT_EQ(toHex(again), toHex(plain));
        ASSERT_EQ(engine.setDirection(true), 0);
        StringBuffer restarted;
        ASSERT_EQ(engine.process(plain.data(), 0, 16, restarted), 0);
        EXPECT_EQ(toHex(restarted), toHex(whole.output));
    }
}

}  // namespace
