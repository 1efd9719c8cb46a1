// Published vectors of the engine's ciphers: FIPS 197 appendix C (AES-128/192/256), NIST SP 800-38A CBC,
// CFB128 and OFB for AES, the classic DES worked example with its parity-bit variants, and triple DES with a
// 16-byte key against the same key written out as K1 K2 K1. AES runs through the tables and, where the
// processor has them, the AES instructions.

#include <gtest/gtest.h>

#include "components/crypto/aes_cipher.h"
#include "tests/components/crypto/cipher_test_support.h"

using namespace dorvane::components;
using namespace velmora_test;

namespace {

// Runs a test body once with the tables and once with the instructions where there are some.
template <typename Body>
void withEachAesPath(Body body) {
    // The setting in force on entry is saved so that it can be restored after both passes,
    // whatever the body did.
    const bool had = AesCipher::instructionsEnabled();
    for (bool instructions : {false, true}) {
        // enableInstructions reports the state it reached. A pass whose requested state does not
        // come back is skipped. On a processor without the instructions, asking for true gives
        // false, so only the table pass runs.
        if (AesCipher::enableInstructions(instructions) != instructions) continue;
        SCOPED_TRACE(instructions ? "AES instructions" : "AES tables");
        body();
    }
    // An ASSERT failing inside body returns only from the lambda, not from this function. So this
    // restore is still reached, and later tests see the setting they started with.
    AesCipher::enableInstructions(had);
}

TEST(CipherVectors, Fips197AppendixC) {
    struct Case {
        const char* key;
        const char* cipher;
    };
    const Case kCases[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "8ea2b7ca516745bfeafc49904b496089"},
    };
    const Bytes plain = fromHex("00112233445566778899aabbccddeeff");
    withEachAesPath([&] {
        for (const auto& c : kCases) {
            SCOPED_TRACE(c.key);
            // ECB takes no IV, so the IV is left empty. The 16-byte plaintext is exactly one AES
            // block, so no padding is asked for.
            const CipherSetup s{kCipherAes, kModeEcb, kPaddingNone, fromHex(c.key), {}};
            const CipherRun enc = runCipher(s, true, plain);
            ASSERT_EQ(enc.code, 0);
            EXPECT_EQ(toHex(enc.output), c.cipher);
            // This decrypts the published ciphertext rather than enc.output. A wrong encryption
            // therefore cannot hide a wrong decryption.
            const CipherRun dec = runCipher(s, false, fromHex(c.cipher));
            ASSERT_EQ(dec.code, 0);
            EXPECT_EQ(dec.output, plain);
        }
    });
}

TEST(CipherVectors, Sp80038aCbcCfbOfb) {
    const std::string plain =
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
    const std::string key128 = "2b7e151628aed2a6abf7158809cf4f3c";
    struct Case {
        const char* name;
        int32_t mode;
        std::string key;
        const char* cipher;
    };
    const Case kCases[] = {
        {"CBC-AES128", kModeCbc, key128,
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
         "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
        {"CBC-AES192", kModeCbc, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
         "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
         "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
        {"CBC-AES256", kModeCbc, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
         "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
        {"CFB128-AES128", kModeCfb, key128,
         "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
         "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6"},
        {"OFB-AES128", kModeOfb, key128,
         "3b3fd92eb72dad20333449f8e83cfb4a7789508d16918f03f53c52dac54ed825"
         "9740051e9c5fecf64344f7a82260edcc304c6528f659c77866a510d9c1d6ae5e"},
    };
    withEachAesPath([&] {
        for (const auto& c : kCases) {
            SCOPED_TRACE(c.name);
            // All five cases share this IV. Because CFB and OFB both start by encrypting the IV,
            // their expected first 16 bytes are identical and only the later blocks differ.
            const CipherSetup s{kCipherAes, c.mode, kPaddingNone, fromHex(c.key),
                                fromHex("000102030405060708090a0b0c0d0e0f")};
            // The plaintext is 128 hex characters, which is 64 bytes or four whole blocks. Running
            // with no padding leaves the output the same length as the input.
            const CipherRun enc = runCipher(s, true, fromHex(plain));
            ASSERT_EQ(enc.code, 0);
            EXPECT_EQ(toHex(enc.output), c.cipher);
            const CipherRun dec = runCipher(s, false, fromHex(c.cipher));
            ASSERT_EQ(dec.code, 0);
            EXPECT_EQ(toHex(dec.output), plain);
        }
    });
}

TEST(CipherVectors, DesWorkedExampleAndParityBits) {
    const Bytes plain = fromHex("0123456789abcdef");
    const Bytes key = fromHex("133457799bbcdff1");
    Bytes flipped = key;  // every parity bit inverted
    // XOR with 1 toggles the low bit of each key byte. The expected ciphertext below is the same
    // for both keys, so the engine must ignore those bits when it builds the key schedule.
    for (auto& b : flipped) b ^= 1;
    for (const Bytes& k : {key, flipped}) {
        SCOPED_TRACE(toHex(k));
        const CipherSetup s{kCipherDes, kModeEcb, kPaddingNone, k, {}};
        const CipherRun enc = runCipher(s, true, plain);
        ASSERT_EQ(enc.code, 0);
        EXPECT_EQ(toHex(enc.output), "85e813540f0ab405");
        const CipherRun dec = runCipher(s, false, enc.output);
        ASSERT_EQ(dec.code, 0);
        EXPECT_EQ(dec.output, plain);
    }
}

TEST(CipherVectors, TripleDesWithK1K2EqualsK1K2K1) {
    const Bytes k1 = fromHex("0123456789abcdef"), k2 = fromHex("fedcba9876543210");
    // `two` becomes K1 K2 (16 bytes) and `three` becomes K1 K2 K1 (24 bytes). A 16-byte key must
    // be read as if its first half were repeated as the third key.
    Bytes two = k1, three = k1;
    two.insert(two.end(), k2.begin(), k2.end());
    three.insert(three.end(), k2.begin(), k2.end());
    three.insert(three.end(), k1.begin(), k1.end());
    // The plaintext is 24 bytes, three 8-byte DES blocks, so no padding is needed in any of the
    // three modes.
    const Bytes plain = fromHex("4e6f77206973207468652074696d6520666f7220616c6c20");
    for (int32_t mode : {kModeEcb, kModeCbc, kModeCfb}) {
        SCOPED_TRACE(mode);
        const Bytes iv = fromHex("1234567890abcdef");
        const CipherRun a = runCipher({kCipherTripleDes, mode, kPaddingNone, two, iv}, true, plain);
        const CipherRun b = runCipher({kCipherTripleDes, mode, kPaddingNone, three, iv}, true, plain);
        ASSERT_EQ(a.code, 0);
        ASSERT_EQ(b.code, 0);
        EXPECT_EQ(a.output, b.output);
        // Without this check, an engine that copied its input through unchanged would pass the
        // equality above.
        EXPECT_NE(a.output, plain);
        // With K1 = K2 = K3 triple DES is single DES.
        Bytes same = k1;
        // `same` is K1 K1, 16 bytes, so it reaches the engine through the same two-key form as
        // `two`.
        same.insert(same.end(), k1.begin(), k1.end());
        const CipherRun triple = runCipher({kCipherTripleDes, mode, kPaddingNone, same, iv}, true, plain);
        const CipherRun single = runCipher({kCipherDes, mode, kPaddingNone, k1, iv}, true, plain);
        EXPECT_EQ(triple.output, single.output);
    }
}

}  // namespace

namespace {

// Long chains (the instructions decrypt eight blocks at a time) give the same bytes on both AES paths.
TEST(CipherVectors, AesPathsAgreeOnLongChains) {
    // The length is 16 × 37 + 5 = 597 bytes. The last block is partial, so the run goes through
    // the PKCS#7 padding and CTS's short final block.
    Bytes plain(16 * 37 + 5);
    // Each byte is the low 8 bits of i × 131 + 7. For example, i = 0 gives 7, i = 1 gives 138, and
    // i = 2 gives 269 − 256 = 13.
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i * 131 + 7);
    std::vector<std::string> results;
    withEachAesPath([&] {
        std::string all;
        for (size_t keyBytes : {16u, 24u, 32u}) {
            for (int32_t mode : {kModeCbc, kModeEcb, kModeCfb, kModeOfb, kModeCts}) {
                // The key is filled with its own length. For example, the 16-byte key is sixteen
                // bytes of 0x10.
                const CipherSetup s{kCipherAes, mode, kPaddingPkcs7, Bytes(keyBytes, uint8_t(keyBytes)),
                                    fromHex("f0e1d2c3b4a5968778695a4b3c2d1e0f")};
                const CipherRun enc = runCipher(s, true, plain);
                ASSERT_EQ(enc.code, 0);
                const CipherRun dec = runCipher(s, false, enc.output);
                ASSERT_EQ(dec.code, 0);
                EXPECT_EQ(dec.output, plain);
                // Each pass concatenates the hex of all 15 ciphertexts (three key sizes times five
                // modes), so a single string comparison covers every combination.
                all += toHex(enc.output);
            }
        }
        results.push_back(all);
    });
    // Every pass is compared with the first. When only the table pass ran, there is one entry and
    // the check holds trivially.
    for (const auto& r : results) EXPECT_EQ(r, results.front());
}

}  // namespace
