// Interoperation with independent implementations: Debian's `openssl enc` encrypts what the engine
// decrypts and decrypts what the engine encrypts, for des-ede3-cbc, des-ede3-cfb (64-bit feedback),
// aes-128/192/256-cbc and, through its legacy provider, bf-cbc, bf-cfb, cast5-cbc, rc2-cbc (128 effective
// bits for the 16-byte key) and rc4, with PKCS #7 and without padding; keys, IVs, lengths and data from a
// fixed seed. `openssl enc` takes each cipher's default key length only, so pycryptodome checks Blowfish,
// CAST-128, RC2 and RC4 at every key length, in ECB, CBC, CFB (64-bit feedback) and OFB: below the lengths
// its front end accepts, RC4 runs on its core with the gate lifted, and a short Blowfish key is given as
// whole copies of itself (the key schedule reads the key cyclically, so "ab" and "abab" are one key).
// Ciphertext stealing is checked against CS3 written from its definition over pycryptodome's AES and
// triple DES.
// (Debian's OpenSSL has no IDEA: IDEA rests on its published vectors.)

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/components/crypto/cipher_test_support.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

using namespace dorvane::components;
using namespace velmora_test;

namespace {

struct OpensslCipher {
    const char* name;
    int32_t id;
    int32_t mode;
    int32_t keyBytes;
    int32_t blockBytes;  // 0: a stream cipher (no IV, no padding)
    bool legacy = false;
};

const OpensslCipher kCiphers[] = {
    {"des-ede3-cbc", kCipherTripleDes, kModeCbc, 24, 8}, {"des-ede3-cfb", kCipherTripleDes, kModeCfb, 24, 8},
    {"aes-128-cbc", kCipherAes, kModeCbc, 16, 16},       {"aes-192-cbc", kCipherAes, kModeCbc, 24, 16},
    {"aes-256-cbc", kCipherAes, kModeCbc, 32, 16},       {"bf-cbc", kCipherBlowfish, kModeCbc, 16, 8, true},
    {"bf-cfb", kCipherBlowfish, kModeCfb, 16, 8, true},  {"cast5-cbc", kCipherCast128, kModeCbc, 16, 8, true},
    {"rc2-cbc", kCipherRc2, kModeCbc, 16, 8, true},      {"rc4", kCipherRc4, kModeCbc, 16, 0, true},
};

using velmora_test::readBytes;

// Runs `openssl enc` over the bytes; returns its output, or fails the test when it reports an error.
Bytes opensslEnc(const TempDir& dir, const OpensslCipher& c, bool encrypt, bool pad, const Bytes& key,
                 const Bytes& iv, const Bytes& input) {
    writeFile(dir.file("in"), std::string(input.begin(), input.end()));
    const std::string command = "openssl enc -" + std::string(c.name) + (encrypt ? " -e" : " -d") +
                                (c.legacy ? " -provider legacy -provider default" : "") +
                                (pad ? "" : " -nopad") + " -K " + toHex(key) +
                                (c.blockBytes > 0 ? " -iv " + toHex(iv) : "") + " -in " + dir.file("in") +
                                " -out " + dir.file("out") + " 2>" + dir.file("err") + "; echo $?";
    const std::string status = runCommand(command);
    EXPECT_EQ(status, "0\n") << command << ": " << runCommand("cat " + dir.file("err"));
    return readBytes(dir.file("out"));
}

TEST(CipherOpenssl, BothWaysWithRandomKeysIvsAndLengths) {
    TempDir dir;
    std::mt19937 random(20261212);
    auto randomBytes = [&](size_t n) {
        Bytes b(n);
        for (auto& x : b) x = uint8_t(random());
        return b;
    };
    for (const auto& c : kCiphers) {
        const bool stream = c.blockBytes == 0;
        for (bool pad : {true, false}) {
            if ((c.mode == kModeCfb || stream) && pad) continue;  // CFB and RC4 never pad
            for (int round = 0; round < 4; ++round) {
                const Bytes key = randomBytes(size_t(c.keyBytes)), iv = randomBytes(size_t(c.blockBytes));
                size_t length = random() % 300;
                if (!pad && c.mode == kModeCbc && !stream) length -= length % size_t(c.blockBytes);
                if (round == 0) length = pad || c.mode == kModeCfb || stream ? 0 : size_t(c.blockBytes);
                const Bytes plain = randomBytes(length);
                SCOPED_TRACE(std::string(c.name) + (pad ? " PKCS #7 " : " no padding ") +
                             std::to_string(length));
                const CipherSetup setup{c.id, c.mode, pad ? kPaddingPkcs7 : kPaddingNone, key, iv};

                // OpenSSL encrypts, the engine decrypts.
                const Bytes theirs = opensslEnc(dir, c, true, pad, key, iv, plain);
                const CipherRun ours = runCipher(setup, false, theirs);
                ASSERT_EQ(ours.code, 0);
                EXPECT_EQ(toHex(ours.output), toHex(plain));

                // The engine encrypts, OpenSSL decrypts; and the ciphertexts agree byte for byte.
                const CipherRun sealed = runCipher(setup, true, plain);
                ASSERT_EQ(sealed.code, 0);
                EXPECT_EQ(toHex(sealed.output), toHex(theirs));
                EXPECT_EQ(toHex(opensslEnc(dir, c, false, pad, key, iv, sealed.output)), toHex(plain));
            }
        }
    }
}

// Reads "cipher mode key iv data" lines (hex; iv "-" for none) and prints each ciphertext in hex.
const char* kPycryptodome = R"(
import sys
from Cryptodome.Cipher import ARC2, ARC4, Blowfish, CAST
modules = {'bf': Blowfish, 'cast': CAST, 'rc2': ARC2}
ARC4.key_size = range(1, 257)
for line in open(sys.argv[1]):
    name, mode, key, iv, data = line.split()
    key, data = bytes.fromhex(key), bytes.fromhex(data) if data != '-' else b''
    if name == 'bf':
        key = key * -(-4 // len(key))
    if name == 'rc4':
        print(ARC4.new(key).encrypt(data).hex() or '-')
        continue
    m = modules[name]
    extra = {'effective_keylen': 8 * len(key)} if name == 'rc2' else {}
    if mode == 'ecb':
        c = m.new(key, m.MODE_ECB, **extra)
    elif mode == 'cfb':
        c = m.new(key, m.MODE_CFB, iv=bytes.fromhex(iv), segment_size=64, **extra)
    else:
        c = m.new(key, {'cbc': m.MODE_CBC, 'ofb': m.MODE_OFB}[mode], iv=bytes.fromhex(iv), **extra)
    print(c.encrypt(data).hex() or '-')
)";

TEST(CipherOpenssl, EveryKeyLengthAgreesWithPycryptodome) {
    struct Cipher {
        const char* name;
        int32_t id;
        int32_t minKey, maxKey;  // the lengths both sides accept
    };
    const Cipher kLegacy[] = {{"bf", kCipherBlowfish, 1, 56},
                              {"cast", kCipherCast128, 5, 16},
                              {"rc2", kCipherRc2, 5, 16},
                              {"rc4", kCipherRc4, 1, 256}};
    const struct {
        const char* name;
        int32_t mode;
    } kModes[] = {{"ecb", kModeEcb}, {"cbc", kModeCbc}, {"cfb", kModeCfb}, {"ofb", kModeOfb}};
    struct Case {
        CipherSetup setup;
        Bytes plain;
    };
    std::mt19937 random(20261213);
    auto randomBytes = [&](size_t n) {
        Bytes b(n);
        for (auto& x : b) x = uint8_t(random());
        return b;
    };
    std::vector<Case> cases;
    std::string input;
    for (const auto& c : kLegacy) {
        for (int32_t keyBytes = c.minKey; keyBytes <= c.maxKey; ++keyBytes) {
            if (c.id == kCipherRc4 && keyBytes > 24 && keyBytes % 29 != 0 && keyBytes != 256) continue;
            const auto& m = kModes[size_t(keyBytes) % 4];
            const bool whole = m.mode == kModeEcb || m.mode == kModeCbc;
            size_t length = random() % 100;
            if (whole && c.id != kCipherRc4) length -= length % 8;
            Case k{{c.id, m.mode, kPaddingNone, randomBytes(size_t(keyBytes)), randomBytes(8)},
                   randomBytes(length)};
            input += std::string(c.name) + " " + m.name + " " + toHex(k.setup.key) + " " + toHex(k.setup.iv) +
                     " " + (length ? toHex(k.plain) : "-") + "\n";
            cases.push_back(std::move(k));
        }
    }
    TempDir dir;
    writeFile(dir.file("cases.txt"), input);
    writeFile(dir.file("oracle.py"), kPycryptodome);
    std::istringstream lines(
        runCommand(std::string(kPython) + " " + dir.file("oracle.py") + " " + dir.file("cases.txt")));
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.setup.id) + " mode " + std::to_string(k.setup.mode) + " key " +
                     std::to_string(k.setup.key.size()) + " bytes, " + std::to_string(k.plain.size()) +
                     " bytes");
        std::string expected;
        ASSERT_TRUE(lines >> expected) << "the oracle stopped early (is python3-pycryptodome installed?)";
        if (expected == "-") expected.clear();
        const CipherRun sealed = runCipher(k.setup, true, k.plain);
        ASSERT_EQ(sealed.code, 0);
        EXPECT_EQ(toHex(sealed.output), expected);
        const CipherRun opened = runCipher(k.setup, false, fromHex(expected));
        ASSERT_EQ(opened.code, 0);
        EXPECT_EQ(opened.output, k.plain);
    }
}

// CS3 ciphertext stealing from its definition: CBC over the message padded with zeros to whole blocks, then
// the last two blocks swapped and the (now last) one cut to the length of the final partial block.
const char* kCts = R"(
import sys
from Cryptodome.Cipher import AES, DES3
for line in open(sys.argv[1]):
    name, key, iv, data = (bytes.fromhex(x) if i else x for i, x in enumerate(line.split()))
    m = AES if name == 'aes' else DES3
    bs, rest = m.block_size, len(data) % m.block_size
    c = m.new(key, m.MODE_CBC, iv=iv).encrypt(data + bytes((bs - rest) % bs))
    last = rest or bs
    print((c[:-2 * bs] + c[-bs:] + c[-2 * bs:-bs][:last]).hex())
)";

TEST(CipherOpenssl, CiphertextStealingIsCs3) {
    std::mt19937 random(20261214);
    auto randomBytes = [&](size_t n) {
        Bytes b(n);
        for (auto& x : b) x = uint8_t(random());
        return b;
    };
    struct Case {
        CipherSetup setup;
        Bytes plain;
    };
    std::vector<Case> cases;
    std::string input;
    for (const int32_t id : {kCipherAes, kCipherTripleDes}) {
        const size_t bs = id == kCipherAes ? 16 : 8;
        for (size_t length = bs + 1; length <= 4 * bs + 3; ++length) {
            const size_t keyBytes = id == kCipherAes ? 16 + 8 * (length % 3) : 24;
            Case k{{id, kModeCts, kPaddingNone, randomBytes(keyBytes), randomBytes(bs)}, randomBytes(length)};
            input += std::string(id == kCipherAes ? "aes" : "des3") + " " + toHex(k.setup.key) + " " +
                     toHex(k.setup.iv) + " " + toHex(k.plain) + "\n";
            cases.push_back(std::move(k));
        }
    }
    TempDir dir;
    writeFile(dir.file("cases.txt"), input);
    writeFile(dir.file("cts.py"), kCts);
    std::istringstream lines(
        runCommand(std::string(kPython) + " " + dir.file("cts.py") + " " + dir.file("cases.txt")));
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.setup.id) + ", " + std::to_string(k.plain.size()) + " bytes");
        std::string expected;
        ASSERT_TRUE(lines >> expected) << "the oracle stopped early (is python3-pycryptodome installed?)";
        const CipherRun sealed = runCipher(k.setup, true, k.plain);
        ASSERT_EQ(sealed.code, 0);
        EXPECT_EQ(toHex(sealed.output), expected);
        const CipherRun opened = runCipher(k.setup, false, fromHex(expected));
        ASSERT_EQ(opened.code, 0);
        EXPECT_EQ(opened.output, k.plain);
    }
}

// A padded ciphertext that OpenSSL made, decrypted by the engine without padding removal, ends in the
// PKCS #7 bytes that the key-file readers then deal with themselves.
TEST(CipherOpenssl, ReaderStyleDecryptionKeepsThePadBytes) {
    TempDir dir;
    const Bytes key = fromHex("00112233445566778899aabbccddeeff0011223344556677");
    const Bytes iv = fromHex("0102030405060708");
    const Bytes plain = bytesOf("-----BEGIN RSA PRIVATE KEY-----");  // 31 bytes
    const Bytes theirs = opensslEnc(dir, kCiphers[0], true, true, key, iv, plain);
    const CipherRun ours = runCipher({kCipherTripleDes, kModeCbc, kPaddingNone, key, iv}, false, theirs);
    ASSERT_EQ(ours.code, 0);
    ASSERT_EQ(ours.output.size(), 32u);
    EXPECT_EQ(Bytes(ours.output.begin(), ours.output.begin() + 31), plain);
    EXPECT_EQ(ours.output.back(), 1);
}

}  // namespace
