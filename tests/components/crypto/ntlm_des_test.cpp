// The NTLM DES: parity spreading, the FIPS vector, agreement with pycryptodome's DES over seeded random keys
// and blocks, parity-insensitive keys, and many threads encrypting at once getting the single-thread results.

#include "components/crypto/ntlm_des.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <sstream>
#include <thread>

#include "crypto_test_support.h"

using namespace dorvane::components;
using namespace velmora_test;

namespace {

// Encrypts one 8-byte block under the given key with desEncrypt7 and returns the output as hex. A
// nonzero return code is only a non-fatal failure, so the hex of whatever landed in the buffer is
// still compared by the caller.
std::string encryptHex(const Bytes& key, const Bytes& block) {
    StringBuffer out;
    EXPECT_EQ(desEncrypt7(out, block.data(), key.data()), 0);
    return toHex(out);
}

}  // namespace

TEST(NtlmDes, OddParitySpreadsSevenBytesOverEight) {
    struct Case {
        Bytes in;
        std::string out;
    };
    const Case cases[] = {
        {Bytes(7, 0x00), "0101010101010101"},
        {Bytes(7, 0xFF), "fefefefefefefefe"},
        // 0x80 is key bit 1: the top bit of byte 0; 0x01 of byte 6 is bit 56: bit 1 of byte 7.
        {fromHex("80000000000001"), "8001010101010102"},
    };
    // Each case copies its seven input bytes into a zeroed eight-byte array. desSetOddParity works
    // in place and must return the same pointer it was given.
    for (const auto& c : cases) {
        uint8_t key[8] = {};
        std::memcpy(key, c.in.data(), 7);
        EXPECT_EQ(desSetOddParity(key), key);
        EXPECT_EQ(toHex(key, 8), c.out);
    }
    // Random eight-byte keys: whatever the bytes held before, every byte afterwards must have an
    // odd number of set bits.
    std::mt19937 random(64);
    for (int n = 0; n < 200; ++n) {
        uint8_t key[8];
        for (auto& b : key) b = uint8_t(random());
        desSetOddParity(key);
        for (uint8_t b : key) EXPECT_EQ(__builtin_popcount(b) % 2, 1);
    }
}

TEST(NtlmDes, FipsVectorAndParityBitsPlayNoPart) {
    EXPECT_EQ(encryptHex(fromHex("133457799bbcdff1"), fromHex("0123456789abcdef")), "85e813540f0ab405");
    // The same key with every low bit flipped.
    EXPECT_EQ(encryptHex(fromHex("123556789abddef0"), fromHex("0123456789abcdef")), "85e813540f0ab405");
    // Two copies of the plaintext share one 16-byte buffer encrypted in place with a count of 2.
    // Each half must come back as the single-block ciphertext, so equal blocks give equal output.
    uint8_t buffer[16];
    std::memcpy(buffer, fromHex("0123456789abcdef0123456789abcdef").data(), 16);
    ntlmDesEncrypt(buffer, 2, fromHex("133457799bbcdff1").data());
    EXPECT_EQ(toHex(buffer, 16), "85e813540f0ab40585e813540f0ab405");
}

TEST(NtlmDes, AgreesWithPycryptodomeOnRandomKeysAndBlocks) {
    std::mt19937 random(6112);
    std::vector<std::pair<Bytes, Bytes>> cases;
    std::ostringstream script;
    script << "from Cryptodome.Cipher import DES\n";
    for (int n = 0; n < 300; ++n) {
        Bytes key(8), block(8);
        for (auto& b : key) b = uint8_t(random());
        for (auto& b : block) b = uint8_t(random());
        cases.emplace_back(key, block);
        script << "print(DES.new(bytes.fromhex('" << toHex(key) << "'), DES.MODE_ECB).encrypt(bytes.fromhex('"
               << toHex(block) << "')).hex())\n";
    }
    // mkdtemp replaces the six X's and creates the folder. The script is run through kPython, and
    // the folder is removed before any line is compared, so a failing comparison leaves no files
    // behind.
    char folder[] = "/tmp/ntlm_des_testXXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/des.py";
    writeFile(path, script.str());
    std::istringstream expected(runCommand(std::string(kPython) + " " + path));
    std::system(("rm -rf " + std::string(folder)).c_str());
    // Output lines come back in the order the cases were generated, so the n-th line belongs to
    // the n-th case. Running out of lines stops the test.
    for (const auto& [key, block] : cases) {
        std::string line;
        ASSERT_TRUE(std::getline(expected, line));
        EXPECT_EQ(encryptHex(key, block), line) << toHex(key) << " " << toHex(block);
    }
}

TEST(NtlmDes, ThreadsEncryptingAtOnceGetTheSingleThreadResults) {
    std::mt19937 random(7);
    std::vector<Bytes> keys, blocks;
    std::vector<std::string> single;
    for (int n = 0; n < 64; ++n) {
        Bytes key(8), block(8);
        for (auto& b : key) b = uint8_t(random());
        for (auto& b : block) b = uint8_t(random());
        keys.push_back(key);
        blocks.push_back(block);
        single.push_back(encryptHex(key, block));
    }
    // Eight threads make 200 calls each. Thread t uses index (7t + round) mod 64, so thread 3
    // starts at 21 and reaches 71 mod 64 = 7 at round 50. Threads therefore work on overlapping
    // keys at the same moment.
    std::vector<std::thread> threads;
    // One mismatch counter per thread, written only by that thread and read only after every join,
    // so no counter is shared while the threads run.
    std::vector<int> mismatches(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                const size_t i = size_t(t * 7 + round) % keys.size();
                StringBuffer out;
                desEncrypt7(out, blocks[i].data(), keys[i].data());
                if (toHex(out) != single[i]) ++mismatches[size_t(t)];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int m : mismatches) EXPECT_EQ(m, 0);
}
