// HmacContext against RFC 2202 and RFC 4231, the block-size edge of the key, the empty message and the
// calling order.

#include <gtest/gtest.h>

#include <string>

#include "components/crypto/hmac_context.h"
#include "tests/components/crypto/crypto_test_support.h"

using namespace dorvane::components;
using namespace velmora_test;

namespace {

// Builds n copies of one byte; this gives the filled keys and messages (0x0b, 0xaa, 0xdd, ...)
// that the vector table uses.
Bytes repeated(uint8_t byte, size_t n) { return Bytes(n, byte); }

// The HMAC as hex, its first `keep` bytes when keep > 0; "" when a step fails.
std::string hmacHex(int32_t id, const Bytes& key, const Bytes& message, size_t keep = 0) {
    HmacContext hmac;
    // If init fails the function returns "", so a failing step shows up as an empty string in the
    // mismatch, not as wrong hex.
    if (hmac.init(id, key.data(), int32_t(key.size())) != 0) return "";
    // The || short-circuits, so finish is skipped once update has failed. Either failure yields
    // "".
    if (hmac.update(message.data(), int32_t(message.size())) != 0 || hmac.finish() != 0) return "";
    const std::string hex = toHex(hmac.digest());
    // keep counts bytes and each byte is two hex characters. For example, keep = 16 keeps the
    // first 32 hex characters, which is how the truncation vectors are compared.
    return keep > 0 ? hex.substr(0, keep * 2) : hex;
}

// One known-answer case. hmac is the expected lowercase hex, which is either the full digest or,
// for the "first 16 bytes" entries, only a prefix.
struct HmacVector {
    const char* name;
    int32_t id;
    Bytes key;
    Bytes message;
    const char* hmac;
};

// Key lengths 80 and 131 go past the block size of their hash, 64 bytes for MD5 and SHA-1 and 128
// for SHA-384 and SHA-512, so those entries exercise hashing the key first. Messages of 50 and
// more bytes span more than one block in some cases.
const HmacVector kHmacVectors[] = {
    {"RFC 2202 MD5 1", kHashMd5, repeated(0x0b, 16), bytesOf("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
    {"RFC 2202 MD5 2", kHashMd5, bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
     "750c783e6ab0b503eaa86e310a5db738"},
    {"RFC 2202 MD5 3", kHashMd5, repeated(0xaa, 16), repeated(0xdd, 50), "56be34521d144c88dbb8c733f0e8b3f6"},
    {"RFC 2202 MD5 4", kHashMd5, fromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"),
     repeated(0xcd, 50), "697eaf0aca3a3aea3a75164746ffaa79"},
    {"RFC 2202 MD5 5", kHashMd5, repeated(0x0c, 16), bytesOf("Test With Truncation"),
     "56461ef2342edc00f9bab995690efd4c"},
    {"RFC 2202 MD5 6", kHashMd5, repeated(0xaa, 80),
     bytesOf("Test Using Larger Than Block-Size Key - Hash Key First"), "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
    {"RFC 2202 MD5 7", kHashMd5, repeated(0xaa, 80),
     bytesOf("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
     "6f630fad67cda0ee1fb1f562db3aa53e"},
    {"RFC 2202 SHA-1 1", kHashSha1, repeated(0x0b, 20), bytesOf("Hi There"),
     "b617318655057264e28bc0b6fb378c8ef146be00"},
    {"RFC 2202 SHA-1 2", kHashSha1, bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
     "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    {"RFC 2202 SHA-1 3", kHashSha1, repeated(0xaa, 20), repeated(0xdd, 50),
     "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
    {"RFC 2202 SHA-1 4", kHashSha1, fromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"),
     repeated(0xcd, 50), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
    {"RFC 2202 SHA-1 5", kHashSha1, repeated(0x0c, 20), bytesOf("Test With Truncation"),
     "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
    {"RFC 2202 SHA-1 6", kHashSha1, repeated(0xaa, 80),
     bytesOf("Test Using Larger Than Block-Size Key - Hash Key First"),
     "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    {"RFC 2202 SHA-1 7", kHashSha1, repeated(0xaa, 80),
     bytesOf("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
     "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    {"RFC 4231 SHA-224 1", kHashSha224, repeated(0x0b, 20), bytesOf("Hi There"),
     "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22"},
    {"RFC 4231 SHA-224 2", kHashSha224, bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
     "a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44"},
    {"RFC 4231 SHA-224 3", kHashSha224, repeated(0xaa, 20), repeated(0xdd, 50),
     "7fb3cb3588c6c1f6ffa9694d7d6ad2649365b0c1f65d69d1ec8333ea"},
    {"RFC 4231 SHA-224 4", kHashSha224, fromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"),
     repeated(0xcd, 50), "6c11506874013cac6a2abc1bb382627cec6a90d86efc012de7afec5a"},
    {"RFC 4231 SHA-224 6", kHashSha224, repeated(0xaa, 131),
     bytesOf("Test Using Larger Than Block-Size Key - Hash Key First"),
     "95e9a0db962095adaebe9b2d6f0dbce2d499f112f2d2b7273fa6870e"},
    {"RFC 4231 SHA-224 7", kHashSha224, repeated(0xaa, 131),
     bytesOf("This is a test using a larger than block-size key and a larger than block-size data. The key "
             "needs to be hashed before being used by the HMAC algorithm."),
     "3a854166ac5d9f023f54d517d0b39dbd946770db9c2b95c9f6f565d1"},
    {"RFC 4231 SHA-224 5 (first 16 bytes)", kHashSha224, repeated(0x0c, 20), bytesOf("Test With Truncation"),
     "0e2aea68a90c8d37c988bcdb9fca6fa8"},
    {"RFC 4231 SHA-256 1", kHashSha256, repeated(0x0b, 20), bytesOf("Hi There"),
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {"RFC 4231 SHA-256 2", kHashSha256, bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {"RFC 4231 SHA-256 3", kHashSha256, repeated(0xaa, 20), repeated(0xdd, 50),
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
    {"RFC 4231 SHA-256 4", kHashSha256, fromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"),
     repeated(0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
    {"RFC 4231 SHA-256 6", kHashSha256, repeated(0xaa, 131),
     bytesOf("Test Using Larger Than Block-Size Key - Hash Key First"),
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {"RFC 4231 SHA-256 7", kHashSha256, repeated(0xaa, 131),
     bytesOf("This is a test using a larger than block-size key and a larger than block-size data. The key "
             "needs to be hashed before being used by the HMAC algorithm."),
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    {"RFC 4231 SHA-256 5 (first 16 bytes)", kHashSha256, repeated(0x0c, 20), bytesOf("Test With Truncation"),
     "a3b6167473100ee06e0c796c2955552b"},
    {"RFC 4231 SHA-384 1", kHashSha384, repeated(0x0b, 20), bytesOf("Hi There"),
     "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
    {"RFC 4231 SHA-384 2", kHashSha384, bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
     "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
    {"RFC 4231 SHA-384 3", kHashSha384, repeated(0xaa, 20), repeated(0xdd, 50),
     "88062608d3e6ad8a0aa2ace014c8a86f0aa635d947ac9febe83ef4e55966144b2a5ab39dc13814b94e3ab6e101a34f27"},
    {"RFC 4231 SHA-384 4", kHashSha384, fromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"),
     repeated(0xcd, 50),
     "3e8a69b7783c25851933ab6290af6ca77a9981480850009cc5577c6e1f573b4e6801dd23c4a7d679ccf8a386c674cffb"},
    {"RFC 4231 SHA-384 6", kHashSha384, repeated(0xaa, 131),
     bytesOf("Test Using Larger Than Block-Size Key - Hash Key First"),
     "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952"},
    {"RFC 4231 SHA-384 7", kHashSha384, repeated(0xaa, 131),
     bytesOf("This is a test using a larger than block-size key and a larger than block-size data. The key "
             "needs to be hashed before being used by the HMAC algorithm."),
     "6617178e941f020d351e2f254e8fd32c602420feb0b8fb9adccebb82461e99c5a678cc31e799176d3860e6110c46523e"},
    {"RFC 4231 SHA-384 5 (first 16 bytes)", kHashSha384, repeated(0x0c, 20), bytesOf("Test With Truncation"),
     "3abf34c3503b2a23a46efc619baef897"},
    {"RFC 4231 SHA-512 1", kHashSha512, repeated(0x0b, 20), bytesOf("Hi There"),
     "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914"
     "eeb61f1702e696c203a126854"},
    {"RFC 4231 SHA-512 2", kHashSha512, bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
     "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a"
     "34d4a6b4b636e070a38bce737"},
    {"RFC 4231 SHA-512 3", kHashSha512, repeated(0xaa, 20), repeated(0xdd, 50),
     "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807b946a33"
     "7bee8942674278859e13292fb"},
    {"RFC 4231 SHA-512 4", kHashSha512, fromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"),
     repeated(0xcd, 50),
     "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063a5f1974"
     "1120c4f2de2adebeb10a298dd"},
    {"RFC 4231 SHA-512 6", kHashSha512, repeated(0xaa, 131),
     bytesOf("Test Using Larger Than Block-Size Key - Hash Key First"),
     "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f7"
     "3f63f0aec8b915a985d786598"},
    {"RFC 4231 SHA-512 7", kHashSha512, repeated(0xaa, 131),
     bytesOf("This is a test using a larger than block-size key and a larger than block-size data. The key "
             "needs to be hashed before being used by the HMAC algorithm."),
     "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15134676f"
     "b6de0446065c97440fa8c6a58"},
    {"RFC 4231 SHA-512 5 (first 16 bytes)", kHashSha512, repeated(0x0c, 20), bytesOf("Test With Truncation"),
     "415fad6271580a531d4179bc891d87a6"},
};

}  // namespace

TEST(HmacContext, Rfc2202AndRfc4231Vectors) {
    for (const auto& v : kHmacVectors) {
        SCOPED_TRACE(v.name);
        // The number of bytes to keep comes from the length of the expected hex. For a full
        // SHA-256 vector that is 64 / 2 = 32, the whole digest. For a truncated entry it is 32 / 2
        // = 16, so one loop covers both kinds.
        EXPECT_EQ(hmacHex(v.id, v.key, v.message, std::string(v.hmac).size() / 2), v.hmac);
    }
}

TEST(HmacContext, KeyOfExactlyTheBlockIsUsedAsItIsAndOneByteMoreIsHashed) {
    const auto message = bytesOf("Test Using Larger Than Block-Size Key - Hash Key First");
    // 128-byte keys for SHA-384 and SHA-512 (Python's hmac as the reference): used as they are.
    EXPECT_EQ(
        hmacHex(kHashSha384, repeated(0xaa, 128), message),
        "d46cb7fc966871f46e151ab056e572d1dd8e829dfd994f59046118c881fbd58439d9b3098725cd8570c4d361b7b4772c");
    EXPECT_EQ(hmacHex(kHashSha512, repeated(0xaa, 128), message),
              "3509e3c2f595a04cded036836e06094146d866a0834de4839f4c349292e8a03e91f29070f7e414b64f286c29aacd4c"
              "19baebcda0"
              "d529abcbfb6caf189fb3079f");
    // A key longer than the block equals its digest as the key; one of exactly the block does not.
    struct Edge {
        int32_t id;
        size_t block;
    };
    // Each entry pairs a hash id with the block size that blockSize() is expected to report after
    // init. The list includes MD2, the combined MD5+SHA-1 id and Keccak-256.
    for (const Edge e : {Edge{kHashSha1, 64}, Edge{kHashSha384, 128}, Edge{kHashSha512, 128},
                         Edge{kHashMd2, 64}, Edge{kHashMd5Sha1, 64}, Edge{kHashKeccak256, 64}}) {
        SCOPED_TRACE(e.id);
        HmacContext probe;
        // Init with a null key of length 0 is done only to read blockSize(). No data is hashed
        // with this context.
        probe.init(e.id, nullptr, 0);
        EXPECT_EQ(size_t(probe.blockSize()), e.block);
        // Tests the two lengths on either side of the rule: exactly one block, and one byte more.
        for (size_t length : {e.block, e.block + 1}) {
            const Bytes key = repeated(0xaa, length);
            // The digest of the key itself. Per the HMAC rule, this is what a key longer than the
            // block is replaced by.
            const Bytes hashedKey = fromHex(digestHex(e.id, key));
            if (length > e.block) {
                // For block + 1 bytes the key is hashed before use, so keying with the long key
                // and keying with its digest must give the same HMAC.
                EXPECT_EQ(hmacHex(e.id, key, message), hmacHex(e.id, hashedKey, message));
            } else {
                // A key of exactly one block is used as it is. Its HMAC must therefore differ from
                // the HMAC keyed with its digest; if this were equal, the boundary would be off by
                // one.
                EXPECT_NE(hmacHex(e.id, key, message), hmacHex(e.id, hashedKey, message));
            }
        }
    }
}

TEST(HmacContext, EmptyMessage) {
    const auto key = bytesOf("key");
    HmacContext hmac;
    ASSERT_EQ(hmac.init(kHashSha256, key.data(), 3), 0);
    // A zero-length update is accepted and returns 0 without changing the result.
    ASSERT_EQ(hmac.update("", 0), 0);
    ASSERT_EQ(hmac.finish(), 0);
    EXPECT_EQ(toHex(hmac.digest()), "5d5d139563c95b5967b9bd9a8c9b233a9dedb45072794cd232dc1b74832607d0");
    // finish straight after init applies the key first and gives the same HMAC of the empty message.
    ASSERT_EQ(hmac.init(kHashMd5, key.data(), 3), 0);
    // No update between init and finish; the expected value is the MD5 HMAC of the empty message
    // under the same key.
    ASSERT_EQ(hmac.finish(), 0);
    EXPECT_EQ(toHex(hmac.digest()), "63530468a04e386459855da0063b6596");
}

TEST(HmacContext, KeyPendingLifeCycleAndPiecewiseUpdates) {
    const auto key = bytesOf("Jefe");
    const auto message = bytesOf("what do ya want for nothing?");
    HmacContext hmac;
    // A fresh context reports the key as pending and hash id 0 before any init.
    EXPECT_TRUE(hmac.keyPending());
    EXPECT_EQ(hmac.hashId(), 0);
    ASSERT_EQ(hmac.init(kHashSha256, key.data(), int32_t(key.size())), 0);
    // After init the key is still pending: it is applied only when data first arrives, or at
    // finish.
    EXPECT_TRUE(hmac.keyPending());
    ASSERT_EQ(hmac.update(message.data(), 10), 0);
    // The first update applies the key, so keyPending turns false.
    EXPECT_FALSE(hmac.keyPending());
    // The message is split 10 + 18 bytes. The result must match the one-shot value, so updates
    // concatenate.
    ASSERT_EQ(hmac.update(message.data() + 10, int32_t(message.size()) - 10), 0);
    ASSERT_EQ(hmac.finish(), 0);
    // After finish the key is pending again, ready for the next message.
    EXPECT_TRUE(hmac.keyPending());
    EXPECT_EQ(toHex(hmac.digest()), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // The key survives finish: init with the same id and key again gives the same HMAC.
    ASSERT_EQ(hmac.init(kHashSha256, key.data(), int32_t(key.size())), 0);
    ASSERT_EQ(hmac.update(message.data(), int32_t(message.size())), 0);
    ASSERT_EQ(hmac.finish(), 0);
    EXPECT_EQ(toHex(hmac.digest()), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

    hmac.release();
    // release() drops the digest, so digest() is empty afterwards.
    EXPECT_TRUE(hmac.digest().isEmpty());
}

TEST(HmacContext, UnknownIdGives2001) {
    HmacContext hmac;
    // Init with the unknown id 14 still returns 0. The error only shows at update and at finish,
    // and no digest is produced.
    ASSERT_EQ(hmac.init(14, "k", 1), 0);
    EXPECT_EQ(hmac.update("abc", 3), kUnknownHashId);
    EXPECT_EQ(hmac.finish(), kUnknownHashId);
    EXPECT_TRUE(hmac.digest().isEmpty());
}
