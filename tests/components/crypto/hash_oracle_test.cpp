// Every id against an independent oracle (and the HMAC of the ids Python's hmac cannot take, from RFC 2104
// over the same oracle): Python's hashlib (SHA-1, SHA-2, MD5) and pycryptodome (MD2, MD4,
// RIPEMD-160, Keccak with its original padding) hash seeded random messages of every length from 0 to 300
// bytes; the library must agree in one update and when fed the same message in random pieces.

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "components/crypto/bit_instructions.h"
#include "components/crypto/hash_context.h"
#include "components/crypto/hmac_context.h"
#include "components/crypto/sha_extensions.h"
#include "tests/components/crypto/crypto_test_support.h"
#include "tests/support/temp_dir.h"

using namespace dorvane::components;
using namespace velmora_test;

namespace {

// One output line per input line: the fourteen digests in id order, blank-separated.
const char* kOracle = R"(
import hashlib, sys
from Cryptodome.Hash import MD2, MD4, RIPEMD160, keccak
def k(bits, m): return keccak.new(digest_bits=bits, data=m).hexdigest()
for line in open(sys.argv[1]):
    m = bytes.fromhex(line.strip())
    print(' '.join([hashlib.sha1(m).hexdigest(), hashlib.md5(m).hexdigest(), hashlib.sha256(m).hexdigest(),
        hashlib.sha224(m).hexdigest(), hashlib.sha512(m).hexdigest(), hashlib.sha384(m).hexdigest(),
        RIPEMD160.new(m).hexdigest(), MD4.new(m).hexdigest(), MD2.new(m).hexdigest(),
        hashlib.md5(m).hexdigest() + hashlib.sha1(m).hexdigest(), k(224, m), k(256, m), k(384, m), k(512, m)]))
)";

// Piece sizes that meet every block edge: 0, 1, and block - 1, block, block + 1 for the 64- and 128-byte
// blocks, MD2's 16 and each Keccak rate.
const std::vector<int> kPieceSizes = {0,   1,   15,  16,  17,  63,  64,  65,  71,  72,  73, 103,
                                      104, 105, 127, 128, 129, 135, 136, 137, 143, 144, 145};

std::string piecewiseHex(int32_t id, const Bytes& message, std::mt19937& random) {
    HashContext context;
    context.setAlgorithm(id);
    size_t offset = 0;
    std::uniform_int_distribution<size_t> pick(0, kPieceSizes.size() - 1);
    while (offset < message.size()) {
        const size_t n = std::min(size_t(kPieceSizes[pick(random)]), message.size() - offset);
        if (context.update(message.data() + offset, int32_t(n)) != 0) return "update failed";
        offset += n;
    }
    if (context.finish() != 0) return "finish failed";
    return toHex(context.digestBuffer());
}

}  // namespace

TEST(HashOracle, EveryIdAgreesWithHashlibAndPycryptodome) {
    std::mt19937 random(20261212);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<Bytes> messages;
    std::string input;
    for (int length = 0; length <= 300; ++length) {
        Bytes m(static_cast<size_t>(length));
        for (auto& b : m) b = uint8_t(byte(random));
        input += toHex(m) + "\n";
        messages.push_back(std::move(m));
    }
    TempDir dir;
    writeFile(dir.file("messages.txt"), input);
    writeFile(dir.file("oracle.py"), kOracle);
    const std::string digests =
        runCommand(std::string(kPython) + " " + dir.file("oracle.py") + " " + dir.file("messages.txt"));
    // Where the processor has SHA extensions (SHA-1, SHA-256) or the AVX and BMI instructions (SHA-384/512,
    // Keccak), the ids are checked both with them and without.
    const bool shaExtensions = crypto_detail::enableShaExtensions(true);  // both are switched on
    const bool bitInstructions = crypto_detail::enableBitInstructions(true);
    const bool extensionsAvailable = shaExtensions || bitInstructions;
    for (const bool extensions : {true, false}) {
        if (extensions && !extensionsAvailable) continue;
        crypto_detail::enableShaExtensions(extensions);
        crypto_detail::enableBitInstructions(extensions);
        SCOPED_TRACE(extensions ? "with the processor's instructions" : "portable");
        std::istringstream lines(digests);
        std::string line;
        size_t checked = 0;
        for (const auto& message : messages) {
            ASSERT_TRUE(std::getline(lines, line))
                << "the oracle stopped early (is python3-pycryptodome installed?)";
            std::istringstream fields(line);
            for (int32_t id = 0; id < kHashIdCount; ++id) {
                std::string expected;
                fields >> expected;
                SCOPED_TRACE("id " + std::to_string(id) + ", length " + std::to_string(message.size()));
                ASSERT_EQ(digestHex(id, message), expected);
                ASSERT_EQ(piecewiseHex(id, message, random), expected);
            }
            ++checked;
        }
        EXPECT_EQ(checked, 301u);
    }
    crypto_detail::enableShaExtensions(true);
    crypto_detail::enableBitInstructions(true);
}

namespace {

// HMAC written out from RFC 2104 over the oracle's hashes, with the library's 64-byte block for these ids:
// one line "id key message" (hex; "-" for empty) in, one HMAC in hex out.
const char* kHmacOracle = R"(
import hashlib, sys
from Cryptodome.Hash import MD2, MD4, RIPEMD160, keccak
def h(i, m):
    if i == 6: return RIPEMD160.new(m).digest()
    if i == 7: return MD4.new(m).digest()
    if i == 8: return MD2.new(m).digest()
    if i == 9: return hashlib.md5(m).digest() + hashlib.sha1(m).digest()
    return keccak.new(digest_bits={10: 224, 11: 256, 12: 384, 13: 512}[i], data=m).digest()
for line in open(sys.argv[1]):
    i, key, message = line.split()
    i, key, message = int(i), bytes.fromhex(key.strip('-')), bytes.fromhex(message.strip('-'))
    if len(key) > 64: key = h(i, key)
    key = key.ljust(64, b'\0')
    inner = h(i, bytes(b ^ 0x36 for b in key) + message)
    print(h(i, bytes(b ^ 0x5c for b in key) + inner).hex())
)";

}  // namespace

TEST(HashOracle, HmacOfTheOtherIdsAgreesWithRfc2104OverPycryptodome) {
    std::mt19937 random(20261215);
    auto randomBytes = [&](size_t n) {
        Bytes b(n);
        for (auto& x : b) x = uint8_t(random());
        return b;
    };
    struct Case {
        int32_t id;
        Bytes key, message;
    };
    std::vector<Case> cases;
    std::string input;
    for (int32_t id = kHashRipemd160; id <= kHashKeccak512; ++id) {
        // Empty, short, exactly one block and longer keys (hashed first); messages across block edges.
        for (size_t keyLength : {0u, 1u, 20u, 64u, 65u, 131u}) {
            for (size_t messageLength : {0u, 1u, 63u, 64u, 65u, 200u}) {
                Case c{id, randomBytes(keyLength), randomBytes(messageLength)};
                input += std::to_string(id) + " " + (keyLength ? toHex(c.key) : "-") + " " +
                         (messageLength ? toHex(c.message) : "-") + "\n";
                cases.push_back(std::move(c));
            }
        }
    }
    TempDir dir;
    writeFile(dir.file("cases.txt"), input);
    writeFile(dir.file("hmac.py"), kHmacOracle);
    std::istringstream lines(
        runCommand(std::string(kPython) + " " + dir.file("hmac.py") + " " + dir.file("cases.txt")));
    for (const Case& c : cases) {
        SCOPED_TRACE("id " + std::to_string(c.id) + ", key " + std::to_string(c.key.size()) + ", message " +
                     std::to_string(c.message.size()));
        std::string expected;
        ASSERT_TRUE(lines >> expected) << "the oracle stopped early (is python3-pycryptodome installed?)";
        HmacContext hmac;
        ASSERT_EQ(hmac.init(c.id, c.key.data(), int32_t(c.key.size())), 0);
        ASSERT_EQ(hmac.update(c.message.data(), int32_t(c.message.size())), 0);
        ASSERT_EQ(hmac.finish(), 0);
        EXPECT_EQ(toHex(hmac.digest()), expected);
    }
}
