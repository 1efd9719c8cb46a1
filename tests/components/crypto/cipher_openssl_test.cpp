// Interoperation with an independent implementation: Debian's `openssl enc` encrypts what the engine
// decrypts and decrypts what the engine encrypts, for des-ede3-cbc, des-ede3-cfb (64-bit feedback) and
// aes-128/192/256-cbc, with PKCS #7 and without padding; keys, IVs, lengths and data from a fixed seed.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "tests/components/crypto/cipher_test_support.h"
#include "tests/support/temp_dir.h"

using namespace dorvane::components;
using namespace velmora_test;

namespace {

struct OpensslCipher {
    const char* name;
    int32_t id;
    int32_t mode;
    int32_t keyBytes;
    int32_t blockBytes;
};

const OpensslCipher kCiphers[] = {
    {"des-ede3-cbc", kCipherTripleDes, kModeCbc, 24, 8}, {"des-ede3-cfb", kCipherTripleDes, kModeCfb, 24, 8},
    {"aes-128-cbc", kCipherAes, kModeCbc, 16, 16},       {"aes-192-cbc", kCipherAes, kModeCbc, 24, 16},
    {"aes-256-cbc", kCipherAes, kModeCbc, 32, 16},
};

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs `openssl enc` over the bytes; returns its output, or fails the test when it reports an error.
Bytes opensslEnc(const TempDir& dir, const OpensslCipher& c, bool encrypt, bool pad, const Bytes& key,
                 const Bytes& iv, const Bytes& input) {
    writeFile(dir.file("in"), std::string(input.begin(), input.end()));
    const std::string command = "openssl enc -" + std::string(c.name) + (encrypt ? " -e" : " -d") +
                                (pad ? "" : " -nopad") + " -K " + toHex(key) + " -iv " + toHex(iv) + " -in " +
                                dir.file("in") + " -out " + dir.file("out") + " 2>" + dir.file("err") +
                                "; echo $?";
    const std::string status = runCommand(command);
    EXPECT_EQ(status, "0\n") << command << ": " << runCommand("cat " + dir.file("err"));
    return readFile(dir.file("out"));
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
        for (bool pad : {true, false}) {
            if (c.mode == kModeCfb && pad) continue;  // CFB never pads
            for (int round = 0; round < 4; ++round) {
                const Bytes key = randomBytes(size_t(c.keyBytes)), iv = randomBytes(size_t(c.blockBytes));
                size_t length = random() % 300;
                if (!pad && c.mode == kModeCbc) length -= length % size_t(c.blockBytes);
                if (round == 0) length = pad || c.mode == kModeCfb ? 0 : size_t(c.blockBytes);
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
