// TEA, XTEA and XXTEA against a small reference written here in Python from the algorithms' formulas
// (no vectors are published for 64 cycles, XTEA's flag-0 form or big-endian XXTEA): seeded random keys and
// data, through the cipher classes and through the engine. The reference itself must first reproduce the
// published 32-cycle TEA and XTEA vectors; the engine's forms must differ from them.

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "components/crypto/tea_ciphers.h"
#include "tests/components/crypto/cipher_test_support.h"
#include "tests/support/temp_dir.h"

using namespace dorvane::components;
using namespace velmora_test;

namespace {

// Reads "key data" lines; prints per line TEA(64), XTEA(64, flag 0) and XXTEA of the first 8 data bytes,
// then XXTEA of all the data (trailing bytes beyond whole words copied as they are), as hex. The first two
// output lines are the published 32-cycle vectors computed by the same functions.
const char* kReference = R"(
import sys
M = 0xFFFFFFFF
D = 0x9E3779B9
def words(b): return [int.from_bytes(b[i:i+4], 'big') for i in range(0, len(b) - len(b) % 4, 4)]
def tobytes(w): return b''.join(x.to_bytes(4, 'big') for x in w)
def tea(k, block, cycles):
    k = words(k); l, r = words(block); s = 0
    for _ in range(cycles):
        s = (s + D) & M
        l = (l + ((((r << 4) + k[0]) & M) ^ ((r + s) & M) ^ (((r >> 5) + k[1]) & M))) & M
        r = (r + ((((l << 4) + k[2]) & M) ^ ((l + s) & M) ^ (((l >> 5) + k[3]) & M))) & M
    return tobytes([l, r])
def xtea(k, block, cycles, published):
    k = words(k); l, r = words(block); s = 0
    def mix(x, s, key):
        if published: return (((((x << 4) & M) ^ (x >> 5)) + x) & M) ^ ((s + key) & M)
        return ((s + key) & M) ^ ((x + (x >> 5)) & M) ^ ((x << 4) & M)
    for _ in range(cycles):
        l = (l + mix(r, s, k[s & 3])) & M
        s = (s + D) & M
        r = (r + mix(l, s, k[(s >> 11) & 3])) & M
    return tobytes([l, r])
def xxtea(k, data):
    k = words(k); v = words(data); n = len(v)
    rounds = 6 + 52 // n; s = 0; z = v[n - 1]
    for _ in range(rounds):
        s = (s + D) & M; e = (s >> 2) & 3
        for p in range(n):
            y = v[(p + 1) % n]
            mx = ((((z >> 5) ^ ((y << 2) & M)) + ((y >> 3) ^ ((z << 4) & M))) & M) ^ (((s ^ y) + (k[(p & 3) ^ e] ^ z)) & M)
            v[p] = (v[p] + mx) & M; z = v[p]
    return tobytes(v) + data[4 * n:]
print(tea(bytes(16), bytes(8), 32).hex())
print(xtea(bytes(range(16)), bytes.fromhex('4142434445464748'), 32, True).hex())
for line in open(sys.argv[1]):
    key, data = (bytes.fromhex(f) for f in line.split())
    print(tea(key, data[:8], 64).hex(), xtea(key, data[:8], 64, False).hex(), xxtea(key, data[:8]).hex(),
          xxtea(key, data).hex())
)";

struct TeaCase {
    Bytes key, data;
};

TEST(TeaCiphers, AgreeWithThePythonReference) {
    std::mt19937 random(20261213);
    auto randomBytes = [&](size_t n) {
        Bytes b(n);
        for (auto& x : b) x = uint8_t(random());
        return b;
    };
    // XXTEA lengths: two words (the engine's block: 6 + 52 / 2 = 32 rounds in the reference), odd word
    // counts, trailing bytes, and more than the 64 words worked on the stack.
    const size_t kLengths[] = {8, 9, 12, 15, 16, 20, 52, 53, 255, 256, 257, 260, 400};
    std::vector<TeaCase> cases;
    std::string input;
    for (size_t length : kLengths) {
        for (int i = 0; i < 3; ++i) {
            TeaCase c{randomBytes(16), randomBytes(length)};
            if (i == 0) c.key.assign(16, 0);
            input += toHex(c.key) + " " + toHex(c.data) + "\n";
            cases.push_back(std::move(c));
        }
    }
    TempDir dir;
    writeFile(dir.file("cases.txt"), input);
    writeFile(dir.file("reference.py"), kReference);
    std::istringstream lines(
        runCommand(std::string(kPython) + " " + dir.file("reference.py") + " " + dir.file("cases.txt")));
    std::string publishedTea, publishedXtea;
    lines >> publishedTea >> publishedXtea;
    ASSERT_EQ(publishedTea, "41ea3a0a94baa940") << "the reference did not run";
    ASSERT_EQ(publishedXtea, "497df3d072612cb5");

    for (const auto& c : cases) {
        SCOPED_TRACE(toHex(c.key) + " " + std::to_string(c.data.size()));
        std::string teaHex, xteaHex, xxteaBlockHex, xxteaHex;
        ASSERT_TRUE(lines >> teaHex >> xteaHex >> xxteaBlockHex >> xxteaHex) << "the reference stopped early";
        const Bytes block(c.data.begin(), c.data.begin() + 8);
        const struct {
            int32_t id;
            const std::string& expected;
        } kEngineRuns[] = {{kCipherTea, teaHex}, {kCipherXtea, xteaHex}, {kCipherXxtea, xxteaBlockHex}};
        for (const auto& run : kEngineRuns) {
            const CipherSetup s{run.id, kModeEcb, kPaddingNone, c.key, {}};
            const CipherRun enc = runCipher(s, true, block);
            ASSERT_EQ(enc.code, 0);
            EXPECT_EQ(toHex(enc.output), run.expected) << run.id;
            EXPECT_EQ(runCipher(s, false, enc.output).output, block) << run.id;
        }
        // XXTEA over the whole buffer, straight through the cipher: trailing bytes are left as they are.
        XxteaCipher xxtea;
        ASSERT_EQ(xxtea.setup(c.key.data(), 16), 0);
        Bytes sealed(c.data.size(), 0xee);
        std::copy(c.data.begin() + long(c.data.size() / 4 * 4), c.data.end(),
                  sealed.begin() + long(c.data.size() / 4 * 4));
        ASSERT_EQ(xxtea.encrypt(c.data.data(), int32_t(c.data.size()), sealed.data()), 0);
        EXPECT_EQ(toHex(sealed), xxteaHex);
        Bytes opened = sealed;
        ASSERT_EQ(xxtea.decrypt(opened.data(), int32_t(opened.size()), opened.data()), 0);  // in place
        EXPECT_EQ(opened, c.data);
    }
}

// The engine's TEA and XTEA run 64 cycles and XTEA mixes in its flag-0 form, so neither reproduces the
// published 32-cycle vectors; the same classes with 32 cycles (and for XTEA the published form) do.
TEST(TeaCiphers, DifferFromThePublishedVectors) {
    const Bytes zeroKey(16, 0), zeroBlock(8, 0);
    const Bytes xteaKey = fromHex("000102030405060708090a0b0c0d0e0f"),
                xteaPlain = fromHex("4142434445464748");
    uint8_t out[8];

    TeaCipher tea32(32);
    ASSERT_EQ(tea32.setup(zeroKey.data(), 16), 0);
    tea32.encrypt(zeroBlock.data(), out);
    EXPECT_EQ(toHex(out, 8), "41ea3a0a94baa940");
    const CipherRun tea = runCipher({kCipherTea, kModeEcb, kPaddingNone, zeroKey, {}}, true, zeroBlock);
    ASSERT_EQ(tea.code, 0);
    EXPECT_NE(toHex(tea.output), "41ea3a0a94baa940");

    XteaCipher published(32, true);
    ASSERT_EQ(published.setup(xteaKey.data(), 16), 0);
    published.encrypt(xteaPlain.data(), out);
    EXPECT_EQ(toHex(out, 8), "497df3d072612cb5");
    published.decrypt(out, out);
    EXPECT_EQ(toHex(out, 8), toHex(xteaPlain));
    XteaCipher flagZero32(32, false);
    ASSERT_EQ(flagZero32.setup(xteaKey.data(), 16), 0);
    flagZero32.encrypt(xteaPlain.data(), out);
    EXPECT_NE(toHex(out, 8), "497df3d072612cb5");  // the form alone changes the result
    const CipherRun xtea = runCipher({kCipherXtea, kModeEcb, kPaddingNone, xteaKey, {}}, true, xteaPlain);
    ASSERT_EQ(xtea.code, 0);
    EXPECT_NE(toHex(xtea.output), "497df3d072612cb5");
    EXPECT_NE(toHex(xtea.output), toHex(out, 8));
}

// XXTEA needs two words: shorter buffers are refused with 2003 and nothing is written.
TEST(TeaCiphers, XxteaRefusesFewerThanEightBytes) {
    XxteaCipher xxtea;
    const Bytes key(16, 3);
    ASSERT_EQ(xxtea.setup(key.data(), 16), 0);
    for (int32_t length : {-1, 0, 3, 4, 7}) {
        uint8_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8}, out[8] = {};
        EXPECT_EQ(xxtea.encrypt(in, length, out), kCipherNotWholeBlocks) << length;
        EXPECT_EQ(xxtea.decrypt(in, length, out), kCipherNotWholeBlocks) << length;
        EXPECT_EQ(toHex(out, 8), "0000000000000000");
    }
    // Through the engine's block call as well; eight bytes run the engine's 32 rounds.
    CipherEngine engine;
    engine.selectAlgorithm(kCipherXxtea);
    const Bytes iv(8, 0);
    ASSERT_EQ(engine.setKeyAndIv(key.data(), 16, iv.data(), 8), 0);
    uint8_t block[8] = {1, 2, 3, 4, 5, 6, 7, 8}, sealed[8];
    EXPECT_EQ(engine.encryptBlock(block, sealed, 4), kCipherNotWholeBlocks);
    ASSERT_EQ(engine.encryptBlock(block, sealed, 8), 0);
    uint8_t direct[8];
    ASSERT_EQ(xxtea.encrypt(block, 8, direct), 0);
    EXPECT_EQ(toHex(sealed, 8), toHex(direct, 8));
}

}  // namespace
