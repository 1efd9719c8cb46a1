// The block and stream edges of SHA-384/512, Keccak and RC4 against independent peers: OpenSSL's EVP
// (SHA-384, SHA-512 and, through its legacy provider, RC4) linked in, and pycryptodome for Keccak with its
// original padding (which OpenSSL does not offer). Every message length from 0 to 300 bytes is hashed in one
// update and split in two at every offset that leaves a piece within three bytes of a block edge (128 bytes
// for SHA-512, the rates 144/136/104/72 for Keccak): the whole-block path, the completing prefix and the
// buffered rest each meet an edge from both sides. Where the processor has the AVX and BMI instructions the
// portable code runs too. RC4's keystream must not depend on how the caller cuts the stream: splits at every
// offset, odd piece sizes and in-place calls give what OpenSSL gives for the whole buffer.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "components/crypto/bit_instructions.h"
#include "components/crypto/cipher_engine.h"
#include "components/crypto/hash_context.h"
#include "components/crypto/rc4_cipher.h"
#include "tests/components/crypto/crypto_test_support.h"
#include "tests/support/temp_dir.h"

using namespace dorvane::components;
using namespace velmora_test;

namespace {

constexpr size_t kMaxLength = 300;

Bytes randomBytes(std::mt19937& random, size_t n) {
    Bytes b(n);
    for (auto& x : b) x = uint8_t(random());
    return b;
}

// The paths to check: the instructions where the processor has them, and the portable code.
std::vector<bool> bitInstructionPaths() {
    std::vector<bool> paths = {false};
    if (crypto_detail::enableBitInstructions(true)) paths.insert(paths.begin(), true);
    return paths;
}

// Our digest of `message` fed in the pieces [0, cut) and [cut, end), as hex.
std::string splitDigestHex(int32_t id, const Bytes& message, size_t cut) {
    HashContext context;
    context.setAlgorithm(id);
    if (context.update(message.data(), int32_t(cut)) != 0 ||
        context.update(message.data() + cut, int32_t(message.size() - cut)) != 0 || context.finish() != 0)
        return "failed";
    return toHex(context.digestBuffer());
}

// Whether n bytes lie within three bytes of a whole number of blocks.
bool nearEdge(size_t n, size_t block) { return n % block <= 3 || n % block >= block - 3; }

// Checks every length 0..300 against the expected digests, in one update and split in two at every offset
// that puts the first or the second piece within three bytes of a block edge (`block`: 128 or the rate).
void checkSplits(int32_t id, size_t block, const std::vector<Bytes>& messages,
                 const std::vector<std::string>& expected) {
    for (const bool instructions : bitInstructionPaths()) {
        crypto_detail::enableBitInstructions(instructions);
        SCOPED_TRACE(instructions ? "AVX and BMI" : "portable");
        for (size_t length = 0; length < messages.size(); ++length) {
            SCOPED_TRACE("id " + std::to_string(id) + ", length " + std::to_string(length));
            ASSERT_EQ(digestHex(id, messages[length]), expected[length]);
            for (size_t cut = 0; cut <= length; ++cut) {
                if (!nearEdge(cut, block) && !nearEdge(length - cut, block)) continue;
                ASSERT_EQ(splitDigestHex(id, messages[length], cut), expected[length]) << "cut at " << cut;
            }
        }
    }
    crypto_detail::enableBitInstructions(true);
}

std::string opensslDigestHex(const char* name, const Bytes& message) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    const bool ok = md != nullptr && EVP_Digest(message.data(), message.size(), out, &n, md, nullptr) == 1;
    EVP_MD_free(md);
    return ok ? toHex(out, n) : "openssl failed";
}

std::vector<Bytes> messagesUpTo(size_t maxLength, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<Bytes> messages;
    for (size_t length = 0; length <= maxLength; ++length) messages.push_back(randomBytes(random, length));
    return messages;
}

}  // namespace

TEST(StreamEdges, Sha384And512AgreeWithOpensslSplitAtEveryBlockEdge) {
    const auto messages = messagesUpTo(kMaxLength, 20261213);
    for (const auto& [id, name] : {std::pair{kHashSha512, "SHA512"}, std::pair{kHashSha384, "SHA384"}}) {
        std::vector<std::string> expected;
        for (const auto& m : messages) expected.push_back(opensslDigestHex(name, m));
        checkSplits(id, 128, messages, expected);
    }
}

TEST(StreamEdges, Sha512OfManyBlocksInOddPiecesAgreesWithOpenssl) {
    // Many whole blocks per update (the multi-block path) behind a partly filled block, and the reverse.
    std::mt19937 random(7);
    const Bytes message = randomBytes(random, 20000);
    const std::string expected = opensslDigestHex("SHA512", message);
    for (const bool instructions : bitInstructionPaths()) {
        crypto_detail::enableBitInstructions(instructions);
        for (size_t first : {size_t(0), size_t(1), size_t(127), size_t(129), size_t(5000)}) {
            HashContext context;
            context.setAlgorithm(kHashSha512);
            size_t at = 0;
            for (size_t piece = first; at < message.size(); piece = piece * 3 + 1) {
                const size_t n = std::min(piece, message.size() - at);
                ASSERT_EQ(context.update(message.data() + at, int32_t(n)), 0);
                at += n;
            }
            ASSERT_EQ(context.finish(), 0);
            EXPECT_EQ(toHex(context.digestBuffer()), expected) << "first piece " << first;
        }
    }
    crypto_detail::enableBitInstructions(true);
}

namespace {

// One line per input line: Keccak-224, -256, -384 and -512 of the message, blank-separated.
const char* kKeccakOracle = R"(
import sys
from Cryptodome.Hash import keccak
for line in open(sys.argv[1]):
    m = bytes.fromhex(line.strip())
    print(' '.join(keccak.new(digest_bits=b, data=m).hexdigest() for b in (224, 256, 384, 512)))
)";

}  // namespace

TEST(StreamEdges, KeccakAgreesWithPycryptodomeSplitAtEveryRateEdge) {
    const auto messages = messagesUpTo(kMaxLength, 20261214);
    std::string input;
    for (const auto& m : messages) input += toHex(m) + "\n";
    TempDir dir;
    writeFile(dir.file("messages.txt"), input);
    writeFile(dir.file("oracle.py"), kKeccakOracle);
    std::istringstream lines(
        runCommand(std::string(kPython) + " " + dir.file("oracle.py") + " " + dir.file("messages.txt")));
    std::vector<std::vector<std::string>> expected(4);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        for (auto& column : expected) {
            std::string digest;
            fields >> digest;
            column.push_back(digest);
        }
    }
    ASSERT_EQ(expected[0].size(), messages.size())
        << "the oracle stopped early (is python3-pycryptodome installed?)";
    const size_t kRates[4] = {144, 136, 104, 72};
    for (int32_t i = 0; i < 4; ++i) checkSplits(kHashKeccak224 + i, kRates[i], messages, expected[size_t(i)]);
}

namespace {

// OpenSSL's RC4 keystream over `input` in one call, from a library context of its own with the legacy
// provider (freed again, so nothing stays loaded); empty when the provider is missing.
Bytes opensslRc4(const Bytes& key, const Bytes& input) {
    OSSL_LIB_CTX* library = OSSL_LIB_CTX_new();
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(library, "legacy");
    OSSL_PROVIDER* fallback = OSSL_PROVIDER_load(library, "default");
    EVP_CIPHER* cipher = legacy != nullptr ? EVP_CIPHER_fetch(library, "RC4", nullptr) : nullptr;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(input.size() + 16);
    int n = 0;
    const bool ok = cipher != nullptr && EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, 1) == 1 &&
                    EVP_CIPHER_CTX_set_key_length(ctx, int(key.size())) == 1 &&
                    EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nullptr, 1) == 1 &&
                    EVP_CipherUpdate(ctx, out.data(), &n, input.data(), int(input.size())) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    if (fallback != nullptr) OSSL_PROVIDER_unload(fallback);
    if (legacy != nullptr) OSSL_PROVIDER_unload(legacy);
    OSSL_LIB_CTX_free(library);
    if (!ok) return {};
    out.resize(size_t(n));
    return out;
}

}  // namespace

TEST(StreamEdges, Rc4StreamSplitAnywhereEqualsOpensslInOneCall) {
    std::mt19937 random(20261216);
    for (size_t keyLength : {size_t(1), size_t(5), size_t(16), size_t(256)}) {
        const Bytes key = randomBytes(random, keyLength);
        const Bytes input = randomBytes(random, kMaxLength);
        const Bytes expected = opensslRc4(key, input);
        ASSERT_EQ(expected.size(), input.size()) << "OpenSSL's legacy provider is missing";
        SCOPED_TRACE("key of " + std::to_string(keyLength) + " bytes");

        // Through the engine: one call, and two calls split at every offset (each side of every 8-byte
        // group).
        CipherEngine engine;
        ASSERT_EQ(engine.selectAlgorithm(kCipherRc4), 0);
        ASSERT_EQ(engine.setKeyAndIv(key.data(), int32_t(keyLength), nullptr, 0), 0);
        for (size_t cut = 0; cut <= input.size(); ++cut) {
            ASSERT_EQ(engine.setDirection(true), 0);  // the keystream starts again
            StringBuffer out;
            ASSERT_EQ(engine.process(input.data(), 0, int32_t(cut), out), 0);
            ASSERT_EQ(engine.process(input.data(), int32_t(cut), int32_t(input.size() - cut), out), 0);
            ASSERT_EQ(toHex(out), toHex(expected)) << "cut at " << cut;
        }

        // The cipher alone, in place, in odd pieces 1, 3, 5, ... bytes long.
        Rc4Cipher rc4;
        ASSERT_EQ(rc4.setup(key.data(), int32_t(keyLength)), 0);
        Bytes buffer = input;
        size_t at = 0;
        for (size_t piece = 1; at < buffer.size(); piece += 2) {
            const size_t n = std::min(piece, buffer.size() - at);
            ASSERT_EQ(rc4.process(buffer.data() + at, int32_t(n), buffer.data() + at), 0);
            at += n;
        }
        EXPECT_EQ(toHex(buffer), toHex(expected));
    }
}
