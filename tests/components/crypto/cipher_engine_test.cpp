// The cipher engine's own rules: paddings and their removal, block and length errors, the key and IV rules
// of the twelve ids, the modes' lengths and chains, CTS, and that a failure leaves the output as it was.

#include <gtest/gtest.h>

#include <string>

#include "tests/components/crypto/cipher_test_support.h"

using namespace dorvane::components;
using namespace velmora_test;

namespace {

const Bytes kKey3des = fromHex("0123456789abcdef23456789abcdef01456789abcdef0123");
const Bytes kIv8 = fromHex("1234567890abcdef");
const Bytes kKeyAes = fromHex("2b7e151628aed2a6abf7158809cf4f3c");
const Bytes kIv16 = fromHex("000102030405060708090a0b0c0d0e0f");

Bytes counting(size_t n, uint8_t start = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(start + i);
    return b;
}

Bytes tailOf(const Bytes& b, size_t n) { return Bytes(b.end() - long(n), b.end()); }

TEST(CipherEngine, ConstructionAndSelectAlgorithm) {
    CipherEngine engine;
    EXPECT_EQ(engine.algorithm(), kCipherAes);
    EXPECT_EQ(engine.blockBits(), 128);
    EXPECT_EQ(engine.mode(), kModeCbc);
    EXPECT_EQ(engine.padding(), kPaddingNone);
    EXPECT_TRUE(engine.encrypting());
    EXPECT_FALSE(engine.streaming());
    EXPECT_TRUE(engine.iv().isEmpty());

    engine.setMode(kModeEcb);
    engine.setPadding(kPaddingPkcs7);
    EXPECT_EQ(engine.selectAlgorithm(kCipherTripleDes), 0);
    EXPECT_EQ(engine.blockBits(), 64);
    EXPECT_EQ(engine.mode(), kModeCbc);
    EXPECT_EQ(engine.padding(), kPaddingNone);

    engine.setMode(kModeOfb);
    engine.setPadding(kPaddingZeros);
    EXPECT_EQ(engine.selectAlgorithm(kCipherRc4), 0);  // RC4 keeps block size, mode and padding
    EXPECT_TRUE(engine.streaming());
    EXPECT_EQ(engine.blockBits(), 64);
    EXPECT_EQ(engine.mode(), kModeOfb);
    EXPECT_EQ(engine.padding(), kPaddingZeros);

    EXPECT_EQ(engine.selectAlgorithm(kCipherTwofish), 0);
    EXPECT_FALSE(engine.streaming());
    EXPECT_EQ(engine.blockBits(), 128);

    EXPECT_EQ(engine.selectAlgorithm(12), kCipherUnknownAlgorithm);
    EXPECT_EQ(engine.algorithm(), 12);  // stored all the same
    EXPECT_EQ(engine.selectAlgorithm(-1), kCipherUnknownAlgorithm);
}

TEST(CipherEngine, KeyAndIvRulesInBits) {
    struct Case {
        int32_t id;
        std::vector<int32_t> keysAccepted, keysRefused, ivsAccepted, ivsRefused;
    };
    const Case kCases[] = {
        {kCipherAes, {16, 24, 32}, {0, 8, 15, 20, 31, 33, 40}, {16}, {0, 8, 15, 17, 32}},
        {kCipherDes, {8}, {0, 7, 9, 16}, {8}, {0, 7, 16}},
        {kCipherTripleDes, {16, 24}, {8, 20, 23, 25, 32}, {8}, {0, 16}},
        {kCipherCast128, {5, 10, 16}, {4, 17}, {8}, {16}},
        {kCipherBlowfish, {1, 20, 56}, {0, 57}, {8}, {4}},
        {kCipherTwofish, {16, 17, 20, 32}, {15, 33}, {16}, {8}},
        {kCipherIdea, {16}, {8, 24}, {8}, {16}},
        {kCipherRc4, {1, 100, 256}, {0, 257}, {0, 3, 8, 1000}, {}},
        {kCipherRc2, {1, 16}, {0, 17}, {8}, {0}},
        {kCipherTea, {16}, {15, 17}, {8}, {16}},
        {kCipherXtea, {16}, {8}, {8}, {12}},
        {kCipherXxtea, {16}, {32}, {8, 12, 16, 1024}, {0, 4, 10, 14}},
        {12, {0}, {1, 16}, {0}, {8}},
        {-3, {0}, {8}, {0}, {16}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.id);
        for (int32_t n : c.keysAccepted) EXPECT_TRUE(CipherEngine::keyLengthAccepted(c.id, n)) << n;
        for (int32_t n : c.keysRefused) EXPECT_FALSE(CipherEngine::keyLengthAccepted(c.id, n)) << n;
        for (int32_t n : c.ivsAccepted) EXPECT_TRUE(CipherEngine::ivLengthAccepted(c.id, n)) << n;
        for (int32_t n : c.ivsRefused) EXPECT_FALSE(CipherEngine::ivLengthAccepted(c.id, n)) << n;
        EXPECT_FALSE(CipherEngine::keyLengthAccepted(c.id, -8));
        EXPECT_FALSE(CipherEngine::ivLengthAccepted(c.id, -8));
    }
}

// Every refused set-up and every refused run gives its code and leaves the output as it was.
TEST(CipherEngine, BadInputGetsItsCodeAndNothingElse) {
    struct Case {
        const char* name;
        CipherSetup setup;
        bool encrypt;
        size_t inputLength;
        int32_t code;
    };
    const Case kCases[] = {
        {"3DES 20-byte key", {kCipherTripleDes, kModeCbc, kPaddingNone, Bytes(20, 7), kIv8}, false, 16, 2005},
        {"AES 15-byte key", {kCipherAes, kModeCbc, kPaddingNone, Bytes(15, 7), kIv16}, true, 16, 2005},
        {"DES 16-byte key", {kCipherDes, kModeCbc, kPaddingNone, Bytes(16, 7), kIv8}, true, 8, 2005},
        {"AES empty key", {kCipherAes, kModeEcb, kPaddingNone, {}, {}}, true, 16, 2005},
        {"AES-CBC 8-byte IV", {kCipherAes, kModeCbc, kPaddingNone, kKeyAes, kIv8}, false, 16, 2006},
        {"3DES-CFB 16-byte IV", {kCipherTripleDes, kModeCfb, kPaddingNone, kKey3des, kIv16}, true, 5, 2006},
        {"DES no IV", {kCipherDes, kModeOfb, kPaddingNone, Bytes(8, 1), {}}, true, 8, 2006},
        {"id 12", {12, kModeCbc, kPaddingNone, {}, {}}, true, 16, 2001},
        {"mode 6 encrypting", {kCipherAes, 6, kPaddingPkcs7, kKeyAes, kIv16}, true, 16, 2002},
        {"mode 0 decrypting", {kCipherAes, 0, kPaddingNone, kKeyAes, kIv16}, false, 16, 2002},
        {"padding 6", {kCipherAes, kModeCbc, 6, kKeyAes, kIv16}, true, 16, 2002},
        {"padding 0 decrypting", {kCipherDes, kModeEcb, 0, Bytes(8, 1), {}}, false, 16, 2002},
        {"15 bytes unpadded", {kCipherTripleDes, kModeCbc, kPaddingNone, kKey3des, kIv8}, true, 15, 2003},
        {"CBC decrypt 15 bytes",
         {kCipherTripleDes, kModeCbc, kPaddingPkcs7, kKey3des, kIv8},
         false,
         15,
         2003},
        {"ECB decrypt 17 bytes", {kCipherAes, kModeEcb, kPaddingNone, kKeyAes, {}}, false, 17, 2003},
        {"CTS one block", {kCipherTripleDes, kModeCts, kPaddingNone, kKey3des, kIv8}, true, 8, 2007},
        {"CTS nothing", {kCipherAes, kModeCts, kPaddingNone, kKeyAes, kIv16}, false, 0, 2007},
        // Key lengths just outside each cipher's limits, and IVs of the wrong length.
        {"CAST-128 4-byte key", {kCipherCast128, kModeCbc, kPaddingNone, Bytes(4, 7), kIv8}, true, 8, 2005},
        {"CAST-128 17-byte key", {kCipherCast128, kModeEcb, kPaddingNone, Bytes(17, 7), {}}, false, 8, 2005},
        {"Blowfish empty key", {kCipherBlowfish, kModeCbc, kPaddingNone, {}, kIv8}, true, 8, 2005},
        {"Blowfish 57-byte key",
         {kCipherBlowfish, kModeCbc, kPaddingNone, Bytes(57, 7), kIv8},
         true,
         8,
         2005},
        {"Twofish 15-byte key",
         {kCipherTwofish, kModeCbc, kPaddingNone, Bytes(15, 7), kIv16},
         true,
         16,
         2005},
        {"Twofish 33-byte key",
         {kCipherTwofish, kModeOfb, kPaddingNone, Bytes(33, 7), kIv16},
         true,
         16,
         2005},
        {"Twofish 8-byte IV", {kCipherTwofish, kModeCbc, kPaddingNone, Bytes(16, 7), kIv8}, true, 16, 2006},
        {"IDEA 15-byte key", {kCipherIdea, kModeCbc, kPaddingNone, Bytes(15, 7), kIv8}, false, 8, 2005},
        {"IDEA 24-byte key", {kCipherIdea, kModeCfb, kPaddingNone, Bytes(24, 7), kIv8}, true, 8, 2005},
        {"RC4 empty key", {kCipherRc4, kModeCbc, kPaddingNone, {}, {}}, true, 8, 2005},
        {"RC4 257-byte key", {kCipherRc4, kModeCbc, kPaddingNone, Bytes(257, 7), {}}, false, 8, 2005},
        {"RC2 empty key", {kCipherRc2, kModeCbc, kPaddingNone, {}, kIv8}, true, 8, 2005},
        {"RC2 17-byte key", {kCipherRc2, kModeCbc, kPaddingNone, Bytes(17, 7), kIv8}, true, 8, 2005},
        {"TEA 8-byte key", {kCipherTea, kModeCbc, kPaddingNone, Bytes(8, 7), kIv8}, true, 8, 2005},
        {"XTEA 24-byte key", {kCipherXtea, kModeCbc, kPaddingNone, Bytes(24, 7), kIv8}, true, 8, 2005},
        {"XXTEA 17-byte key", {kCipherXxtea, kModeCbc, kPaddingNone, Bytes(17, 7), kIv8}, true, 8, 2005},
        {"XXTEA 10-byte IV",
         {kCipherXxtea, kModeCbc, kPaddingNone, Bytes(16, 7), Bytes(10, 1)},
         true,
         8,
         2006},
        {"Blowfish 7 bytes unpadded",
         {kCipherBlowfish, kModeCbc, kPaddingNone, Bytes(9, 7), kIv8},
         true,
         7,
         2003},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        CipherEngine engine;
        const int32_t setupCode = prepare(engine, c.setup, c.encrypt);
        StringBuffer out;
        out.assignString("before");
        const Bytes input = counting(c.inputLength);
        const int32_t runCode = engine.process(input.data(), 0, int32_t(input.size()), out);
        EXPECT_EQ(setupCode == 0 ? runCode : setupCode, c.code);
        EXPECT_TRUE(out.equals("before")) << toHex(out);
    }
}

TEST(CipherEngine, PaddingAddedWhenEncrypting) {
    struct Case {
        const char* name;
        int32_t padding;
        size_t length;
        size_t outLength;
        std::string tail;  // the last bytes of the padded plaintext, hex ("" = not checked)
    };
    const Case kCases[] = {
        {"PKCS #7, 16 of 8-byte blocks", kPaddingPkcs7, 16, 24, "0808080808080808"},
        {"PKCS #7, 13", kPaddingPkcs7, 13, 16, "030303"},
        {"PKCS #7, empty", kPaddingPkcs7, 0, 8, "0808080808080808"},
        {"zeros, 13", kPaddingZeros, 13, 16, "0d000000"},
        {"zeros, whole block", kPaddingZeros, 8, 16, "0000000000000000"},
        {"ANSI X9.23, 13", kPaddingAnsiX923, 13, 16, "0d000003"},
        {"ANSI X9.23, whole block", kPaddingAnsiX923, 16, 24, "100000000000000008"},
        {"ISO 10126, 11", kPaddingIso10126, 11, 16, ""},
        {"none, 16", kPaddingNone, 16, 16, "0f10"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const Bytes plain = counting(c.length);
        const CipherSetup enc{kCipherTripleDes, kModeCbc, c.padding, kKey3des, kIv8};
        const CipherRun run = runCipher(enc, true, plain);
        ASSERT_EQ(run.code, 0);
        EXPECT_EQ(run.output.size(), c.outLength);
        // Decrypting with padding none keeps the padding bytes in place.
        CipherSetup dec = enc;
        dec.padding = kPaddingNone;
        const CipherRun raw = runCipher(dec, false, run.output);
        ASSERT_EQ(raw.code, 0);
        ASSERT_EQ(raw.output.size(), c.outLength);
        EXPECT_EQ(Bytes(raw.output.begin(), raw.output.begin() + long(c.length)), plain);
        if (!c.tail.empty()) {
            EXPECT_EQ(toHex(tailOf(raw.output, c.tail.size() / 2)), c.tail);
        }
        if (c.padding == kPaddingIso10126) {
            EXPECT_EQ(raw.output.back(), 5);
        }
        // And the same padding comes off again.
        if (c.padding != kPaddingZeros) {
            const CipherRun back = runCipher(enc, false, run.output);
            ASSERT_EQ(back.code, 0);
            EXPECT_EQ(back.output, plain);
        }
    }
}

TEST(CipherEngine, Iso10126FillerDiffersBetweenEncryptions) {
    const CipherSetup s{kCipherAes, kModeEcb, kPaddingIso10126, kKeyAes, {}};
    const Bytes plain = bytesOf("one");
    const CipherRun a = runCipher(s, true, plain), b = runCipher(s, true, plain);
    ASSERT_EQ(a.code, 0);
    ASSERT_EQ(b.code, 0);
    EXPECT_NE(a.output, b.output);  // 12 random filler bytes each
    for (const auto& run : {a, b}) {
        const CipherRun back = runCipher(s, false, run.output);
        ASSERT_EQ(back.code, 0);
        EXPECT_EQ(back.output, plain);
    }
}

TEST(CipherEngine, PaddingRemovedWhenDecrypting) {
    struct Case {
        const char* name;
        int32_t padding;
        Bytes plain;  // encrypted without padding, decrypted with `padding`
        int32_t code;
        size_t kept;
    };
    Bytes last0 = counting(48), last20 = counting(48), last40 = counting(48), last31 = counting(16);
    last0.back() = 0;
    last20.back() = 0x20;
    last40.back() = 0x40;
    last31.back() = 0x31;
    Bytes trailingZeros = counting(24);
    trailingZeros[20] = trailingZeros[21] = trailingZeros[22] = trailingZeros[23] = 0;
    const Case kCases[] = {
        {"PKCS #7 last byte 0", kPaddingPkcs7, last0, 0, 48},
        {"PKCS #7 0x20 on 48 bytes", kPaddingPkcs7, last20, 0, 16},
        {"PKCS #7 0x40 on 48 bytes", kPaddingPkcs7, last40, 2004, 48},
        {"ANSI X9.23 0x20 on 48 bytes", kPaddingAnsiX923, last20, 0, 16},
        {"ISO 10126 0x31 on 16 bytes", kPaddingIso10126, last31, 2004, 16},
        {"zeros strips every trailing zero", kPaddingZeros, trailingZeros, 0, 20},
        {"zeros on an all-zero plaintext", kPaddingZeros, Bytes(32, 0), 0, 0},
        {"none keeps everything", kPaddingNone, last20, 0, 48},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const CipherSetup enc{kCipherTripleDes, kModeCbc, kPaddingNone, kKey3des, kIv8};
        const CipherRun cipher = runCipher(enc, true, c.plain);
        ASSERT_EQ(cipher.code, 0);
        CipherSetup dec = enc;
        dec.padding = c.padding;
        const CipherRun plain = runCipher(dec, false, cipher.output);
        EXPECT_EQ(plain.code, c.code);
        ASSERT_EQ(plain.output.size(), c.kept);
        EXPECT_EQ(plain.output, Bytes(c.plain.begin(), c.plain.begin() + long(c.kept)));
    }
}

// Only the bytes one call decrypted are padding: what the caller's output held before stays.
TEST(CipherEngine, PaddingNeverReachesIntoEarlierOutput) {
    Bytes claims32 = counting(16);
    claims32.back() = 0x20;  // claims 32 padding bytes of 16 decrypted
    struct Case {
        const char* name;
        int32_t padding;
        Bytes plain;
        int32_t code;
        int32_t length;
    };
    const Case kCases[] = {
        {"PKCS #7 count past this call", kPaddingPkcs7, claims32, 2004, 56},
        {"zeros stop at this call", kPaddingZeros, Bytes(16, 0), 0, 40},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const CipherRun cipher =
            runCipher({kCipherAes, kModeCbc, kPaddingNone, kKeyAes, kIv16}, true, c.plain);
        ASSERT_EQ(cipher.code, 0);
        CipherEngine engine;
        ASSERT_EQ(prepare(engine, {kCipherAes, kModeCbc, c.padding, kKeyAes, kIv16}, false), 0);
        StringBuffer out;
        const Bytes earlier(40, 0);  // earlier output, all zeros
        out.append(earlier.data(), 40);
        EXPECT_EQ(engine.process(cipher.output.data(), 0, 16, out), c.code);
        ASSERT_EQ(out.length(), c.length);
        EXPECT_EQ(Bytes(out.bytes(), out.bytes() + 40), earlier);
    }
}

// Every cipher in every mode that fits it (RC4 whatever the mode) decrypts what it encrypts, with the
// lengths the mode gives, also when the message arrives in two calls.
TEST(CipherEngine, EveryCipherInEveryModeDecryptsWhatItEncrypts) {
    struct Cipher {
        int32_t id;
        size_t keyBytes, blockBytes;
    };
    const Cipher kCiphers[] = {{kCipherAes, 24, 16},    {kCipherDes, 8, 8},       {kCipherTripleDes, 16, 8},
                               {kCipherCast128, 11, 8}, {kCipherBlowfish, 13, 8}, {kCipherTwofish, 21, 16},
                               {kCipherIdea, 16, 8},    {kCipherRc4, 7, 8},       {kCipherRc2, 5, 8},
                               {kCipherTea, 16, 8},     {kCipherXtea, 16, 8},     {kCipherXxtea, 16, 8}};
    for (const auto& c : kCiphers) {
        for (int32_t mode : {kModeCbc, kModeEcb, kModeOfb, kModeCfb, kModeCts}) {
            const size_t bs = c.blockBytes;
            for (size_t length : {size_t(0), size_t(1), bs - 1, bs, bs + 1, 3 * bs + 5}) {
                if (mode == kModeCts && length <= bs && c.id != kCipherRc4) continue;  // 2007, tested apart
                SCOPED_TRACE(std::to_string(c.id) + "/" + std::to_string(mode) + "/" +
                             std::to_string(length));
                const bool padded = mode == kModeCbc || mode == kModeEcb;
                const CipherSetup s{c.id, mode, padded ? kPaddingPkcs7 : kPaddingNone,
                                    counting(c.keyBytes, 9), counting(bs, 0x40)};
                const Bytes plain = counting(length, 0x77);
                const CipherRun enc = runCipher(s, true, plain);
                ASSERT_EQ(enc.code, 0);
                const size_t expected = padded && c.id != kCipherRc4 ? (length / bs + 1) * bs : length;
                EXPECT_EQ(enc.output.size(), expected);
                if (length >= bs) {
                    EXPECT_NE(Bytes(enc.output.begin(), enc.output.begin() + long(bs)),
                              Bytes(plain.begin(), plain.begin() + long(bs)));
                }
                const CipherRun dec = runCipher(s, false, enc.output);
                ASSERT_EQ(dec.code, 0);
                EXPECT_EQ(dec.output, plain);
                if (mode == kModeCts || enc.output.size() < 2 * bs) continue;
                // The ciphertext in two calls, split after the first block, decrypts as in one call (without
                // padding removal, which each call would do on its own).
                CipherSetup unpadded = s;
                unpadded.padding = kPaddingNone;
                const CipherRun whole = runCipher(unpadded, false, enc.output);
                ASSERT_EQ(whole.code, 0);
                CipherEngine engine;
                ASSERT_EQ(prepare(engine, unpadded, false), 0);
                StringBuffer out;
                ASSERT_EQ(engine.process(enc.output.data(), 0, int32_t(bs), out), 0);
                ASSERT_EQ(
                    engine.process(enc.output.data(), int32_t(bs), int32_t(enc.output.size() - bs), out), 0);
                EXPECT_EQ(Bytes(out.bytes(), out.bytes() + out.length()), whole.output);
            }
        }
    }
}

TEST(CipherEngine, StreamModesKeepTheLengthAndIgnorePadding) {
    const Bytes plain = counting(13);
    for (int32_t id : {kCipherTripleDes, kCipherAes, kCipherDes}) {
        for (int32_t mode : {kModeCfb, kModeOfb}) {
            SCOPED_TRACE(std::to_string(id) + "/" + std::to_string(mode));
            const Bytes key = id == kCipherAes ? kKeyAes : id == kCipherDes ? Bytes(8, 0x5a) : kKey3des;
            const CipherSetup s{id, mode, kPaddingPkcs7, key, id == kCipherAes ? kIv16 : kIv8};
            const CipherRun enc = runCipher(s, true, plain);
            ASSERT_EQ(enc.code, 0);
            EXPECT_EQ(enc.output.size(), 13u);
            const CipherRun dec = runCipher(s, false, enc.output);
            ASSERT_EQ(dec.code, 0);
            EXPECT_EQ(dec.output, plain);
        }
    }
}

TEST(CipherEngine, EcbTakesAnEmptyIv) {
    CipherEngine engine;
    engine.setMode(kModeEcb);
    EXPECT_EQ(engine.setKeyAndIv(kKeyAes.data(), 16, nullptr, 0), 0);
    EXPECT_EQ(engine.setIv(kIv8.data(), 8), 0);  // not checked, not stored
    EXPECT_TRUE(engine.iv().isEmpty());
}

TEST(CipherEngine, CiphertextStealing) {
    const CipherSetup cts{kCipherTripleDes, kModeCts, kPaddingPkcs7, kKey3des, kIv8};
    // 16 bytes: the two CBC blocks swapped.
    const Bytes sixteen = counting(16);
    const CipherRun stolen = runCipher(cts, true, sixteen);
    CipherSetup cbc = cts;
    cbc.mode = kModeCbc;
    cbc.padding = kPaddingNone;
    const CipherRun chained = runCipher(cbc, true, sixteen);
    ASSERT_EQ(stolen.code, 0);
    ASSERT_EQ(chained.code, 0);
    EXPECT_EQ(toHex(stolen.output), toHex(tailOf(chained.output, 8)) +
                                        toHex(Bytes(chained.output.begin(), chained.output.begin() + 8)));
    // Every length above one block keeps its length and comes back; whole blocks before the last two are
    // plain CBC.
    for (size_t n = 9; n <= 41; ++n) {
        SCOPED_TRACE(n);
        const Bytes plain = counting(n, 7);
        const CipherRun enc = runCipher(cts, true, plain);
        ASSERT_EQ(enc.code, 0);
        EXPECT_EQ(enc.output.size(), n);
        const CipherRun dec = runCipher(cts, false, enc.output);
        ASSERT_EQ(dec.code, 0);
        EXPECT_EQ(dec.output, plain);
        const size_t head = (n - 1) / 8 * 8 - 8;
        const CipherRun cbcHead = runCipher(cbc, true, Bytes(plain.begin(), plain.begin() + long(head)));
        EXPECT_EQ(Bytes(enc.output.begin(), enc.output.begin() + long(head)), cbcHead.output);
    }
    // Each call is a message of its own: a short one leaves nothing behind for the next.
    CipherEngine engine;
    ASSERT_EQ(prepare(engine, cts, true), 0);
    StringBuffer out;
    EXPECT_EQ(engine.process(sixteen.data(), 0, 5, out), 2007);
    EXPECT_EQ(engine.pendingLength(), 0);
    EXPECT_EQ(engine.process(sixteen.data(), 0, 16, out), 0);
    EXPECT_EQ(toHex(out), toHex(stolen.output));
    // AES blocks too.
    const CipherSetup aesCts{kCipherAes, kModeCts, kPaddingNone, kKeyAes, kIv16};
    const Bytes plain = counting(37);
    const CipherRun enc = runCipher(aesCts, true, plain);
    ASSERT_EQ(enc.code, 0);
    EXPECT_EQ(runCipher(aesCts, false, enc.output).output, plain);
}

TEST(CipherEngine, ChainsContinueAcrossCalls) {
    const Bytes plain = counting(64, 3);
    struct Case {
        const char* name;
        int32_t mode;
        bool encrypt;
    };
    const Case kCases[] = {
        {"CBC decrypt", kModeCbc, false}, {"CBC encrypt", kModeCbc, true},  {"OFB", kModeOfb, true},
        {"CFB encrypt", kModeCfb, true},  {"CFB decrypt", kModeCfb, false}, {"ECB", kModeEcb, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const CipherSetup s{kCipherTripleDes, c.mode, kPaddingNone, kKey3des, kIv8};
        const CipherRun whole = runCipher(s, c.encrypt, plain);
        ASSERT_EQ(whole.code, 0);
        CipherEngine engine;
        ASSERT_EQ(prepare(engine, s, c.encrypt), 0);
        StringBuffer out;
        EXPECT_EQ(engine.process(plain.data(), 0, 24, out), 0);
        EXPECT_EQ(engine.process(plain.data(), 24, 0, out), 0);  // nothing: the chain stays
        EXPECT_EQ(engine.process(plain.data(), 24, 40, out), 0);
        EXPECT_EQ(toHex(out), toHex(whole.output));
    }
}

// The schedule follows the mode and direction in use, also when they change after the key set-up.
TEST(CipherEngine, ScheduleFollowsLaterModeAndDirectionChanges) {
    const Bytes plain = counting(32);
    for (int32_t id : {kCipherAes, kCipherTripleDes}) {
        SCOPED_TRACE(id);
        const Bytes key = id == kCipherAes ? kKeyAes : kKey3des;
        const Bytes iv = id == kCipherAes ? kIv16 : kIv8;
        const CipherRun ofb = runCipher({id, kModeOfb, kPaddingNone, key, iv}, true, plain);
        CipherEngine engine;
        engine.selectAlgorithm(id);
        ASSERT_EQ(engine.setKeyAndIv(key.data(), int32_t(key.size()), iv.data(), int32_t(iv.size())), 0);
        engine.setMode(kModeOfb);  // after a set-up that built the decryption schedule
        StringBuffer out;
        ASSERT_EQ(engine.process(plain.data(), 0, 32, out), 0);
        EXPECT_EQ(toHex(out), toHex(ofb.output));

        const CipherRun cbc = runCipher({id, kModeCbc, kPaddingNone, key, iv}, true, plain);
        engine.setMode(kModeCbc);
        ASSERT_EQ(engine.setDirection(true), 0);
        out.clear();
        ASSERT_EQ(engine.process(plain.data(), 0, 32, out), 0);
        EXPECT_EQ(toHex(out), toHex(cbc.output));
        ASSERT_EQ(engine.setDirection(false), 0);
        StringBuffer back;
        ASSERT_EQ(engine.process(out.data(), 0, 32, back), 0);
        EXPECT_EQ(toHex(back), toHex(plain));
    }
}

TEST(CipherEngine, InputInsideTheOutputAndRangeChecks) {
    const CipherSetup s{kCipherAes, kModeCbc, kPaddingPkcs7, kKeyAes, kIv16};
    const Bytes plain = counting(200);
    const CipherRun expected = runCipher(s, true, Bytes(plain.begin() + 10, plain.end()));
    CipherEngine engine;
    ASSERT_EQ(prepare(engine, s, true), 0);
    StringBuffer out;
    out.append(plain.data(), 200);
    ASSERT_EQ(engine.process(out.data(), 10, 190, out), 0);  // grows past its inline area mid-call
    EXPECT_EQ(toHex(Bytes(out.bytes() + 200, out.bytes() + out.length())), toHex(expected.output));

    StringBuffer other;
    EXPECT_EQ(engine.process(plain.data(), -1, 16, other), kIndexOutOfRange);
    EXPECT_EQ(engine.process(plain.data(), 0, -16, other), kIndexOutOfRange);
    EXPECT_EQ(engine.process(nullptr, 0, 16, other), kIndexOutOfRange);
    EXPECT_EQ(engine.processByMode(plain.data(), 0, 15, other), kCipherNotWholeBlocks);
    engine.setMode(9);
    EXPECT_EQ(engine.processByMode(plain.data(), 0, 16, other), kCipherUnknownMode);
    EXPECT_TRUE(other.isEmpty());
}

TEST(CipherEngine, BlockCallsAndKeyReplacement) {
    CipherEngine engine;
    engine.selectAlgorithm(kCipherDes);
    engine.setMode(kModeEcb);
    const Bytes key = fromHex("133457799bbcdff1");
    ASSERT_EQ(engine.setKeyAndIv(key.data(), 8, nullptr, 0), 0);
    ASSERT_EQ(engine.setDirection(true), 0);
    uint8_t block[8];
    const Bytes plain = fromHex("0123456789abcdef");
    ASSERT_EQ(engine.encryptBlock(plain.data(), block, 8), 0);
    EXPECT_EQ(toHex(block, 8), "85e813540f0ab405");
    // A new key stored alone is the one the next run uses.
    const Bytes other = fromHex("0e329232ea6d0d73");
    ASSERT_EQ(engine.setKey(other.data(), 8), 0);
    StringBuffer out;
    ASSERT_EQ(engine.process(plain.data(), 0, 8, out), 0);
    EXPECT_EQ(toHex(out),
              toHex(runCipher({kCipherDes, kModeEcb, kPaddingNone, other, {}}, true, plain).output));
    EXPECT_NE(toHex(out), "85e813540f0ab405");
}

}  // namespace
