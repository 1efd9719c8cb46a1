// Every id against an independent oracle: Python's hashlib (SHA-1, SHA-2, MD5) and pycryptodome (MD2, MD4,
// RIPEMD-160, Keccak with its original padding) hash seeded random messages of every length from 0 to 300
// bytes; the library must agree in one update and when fed the same message in random pieces.

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "components/crypto/hash_context.h"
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
    // Where the processor has SHA extensions, SHA-1 and SHA-256 are checked both with them and without.
    const bool extensionsAvailable = crypto_detail::enableShaExtensions(true);
    for (const bool extensions : {true, false}) {
        if (extensions && !extensionsAvailable) continue;
        crypto_detail::enableShaExtensions(extensions);
        SCOPED_TRACE(extensions ? "with SHA extensions" : "portable");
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
}
