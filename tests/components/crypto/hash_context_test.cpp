// HashContext: the standard vectors of every id, the life cycle (setAlgorithm starts every message) and the
// refusal of unknown ids.

#include "components/crypto/hash_context.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/components/crypto/crypto_test_support.h"

using namespace dorvane::components;
using velmora_test::bytesOf;
using velmora_test::digestHex;
using velmora_test::toHex;

namespace {

// These are 62 bytes: the upper-case letters, the lower-case letters and the digits.
const std::string kAlphaNum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// These are 80 bytes, "1234567890" eight times over.
const std::string kDigits80 =
    "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
// The two-block messages of FIPS 180-4 (56 bytes for the 64-byte block, 112 for the 128-byte block).
const std::string kTwoBlock = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// These are 112 bytes. Padding needs at least one 0x80 byte and a 16-byte length, so 112 + 1 + 16
// = 129 exceeds one 128-byte block. Likewise, for kTwoBlock, 56 + 1 + 8 = 65 exceeds one 64-byte
// block.
const std::string kTwoBlock512 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
    "nopqrstu";
// A million bytes is exactly 15625 blocks of 64 bytes, so the final padding fills a block of its
// own.
const std::string kMillionA(1000000, 'a');

// The digest is kept as lower-case hex. Its length also gives the expected digest size, at 4 bits
// per hex character.
struct DigestVector {
    int32_t id;
    std::string message;
    const char* digest;
};

// The message is a std::string so that "\xcc" becomes a one-byte message. The digests are compared
// as text with the hex produced by toHex.
const DigestVector kDigestVectors[] = {
    // RFC 1321
    {kHashMd5, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {kHashMd5, "a", "0cc175b9c0f1b6a831c399e269772661"},
    {kHashMd5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {kHashMd5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {kHashMd5, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {kHashMd5, kAlphaNum, "d174ab98d277d9f5a5611c2c9f419d9f"},
    {kHashMd5, kDigits80, "57edf4a22be3c955ac49da2e2107b67a"},
    // RFC 1320
    {kHashMd4, "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
    {kHashMd4, "a", "bde52cb31de33e46245e05fbdbd6fb24"},
    {kHashMd4, "abc", "a448017aaf21d8525fc10ae87aa6729d"},
    {kHashMd4, "message digest", "d9130a8164549fe818874806e1c7014b"},
    {kHashMd4, "abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
    {kHashMd4, kAlphaNum, "043f8582f241db351ce627e153e7f0e4"},
    {kHashMd4, kDigits80, "e33b4ddc9c38f2199c3e7b164fcc0536"},
    // RFC 1319
    {kHashMd2, "", "8350e5a3e24c153df2275c9f80692773"},
    {kHashMd2, "a", "32ec01ec4a6dac72c0ab96fb34c0b5d1"},
    {kHashMd2, "abc", "da853b0d3f88d99b30283a69e6ded6bb"},
    {kHashMd2, "message digest", "ab4f496bfb2a530b219ff33031fe06b0"},
    {kHashMd2, "abcdefghijklmnopqrstuvwxyz", "4e8ddff3650292ab5a4108c3aa47940b"},
    {kHashMd2, kAlphaNum, "da33def2a42df13975352846c30338cd"},
    {kHashMd2, kDigits80, "d5976f79d83d3a0dc9806c3c66f3efd8"},
    // FIPS 180-4 (and its long message of a million "a")
    {kHashSha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {kHashSha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {kHashSha1, kTwoBlock, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {kHashSha1, kMillionA, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {kHashSha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {kHashSha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {kHashSha256, kTwoBlock, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {kHashSha256, kMillionA, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {kHashSha224, "", "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
    {kHashSha224, "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {kHashSha224, kTwoBlock, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
    {kHashSha512, "",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931b"
     "d47417a81a5"
     "38327af927da3e"},
    {kHashSha512, "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d442"
     "3643ce80e2a"
     "9ac94fa54ca49f"},
    {kHashSha512, kTwoBlock512,
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329e"
     "eb6dd26545e"
     "96e55b874be909"},
    {kHashSha512, kMillionA,
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5"
     "c2c49aa2e4e"
     "adb217ad8cc09b"},
    {kHashSha384, "",
     "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
    {kHashSha384, "abc",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {kHashSha384, kTwoBlock512,
     "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
    // The RIPEMD-160 page's test vectors
    {kHashRipemd160, "", "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
    {kHashRipemd160, "a", "0bdc9d2d256b3ee9daae347be6f4dc835a467ffe"},
    {kHashRipemd160, "abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
    {kHashRipemd160, "message digest", "5d0689ef49d2fae572b881b123a85ffa21595f36"},
    {kHashRipemd160, "abcdefghijklmnopqrstuvwxyz", "f71c27109c692c1b56bbdceb5b9d2865b3708dbc"},
    {kHashRipemd160, kTwoBlock, "12a053384a9c0c88e405a06c27dcf49ada62eb2b"},
    {kHashRipemd160, kAlphaNum, "b0e20b6e3116640286ed3a87a5713079b21f5189"},
    {kHashRipemd160, kDigits80, "9b752e45573d4b39f4dbd3323cab82bf63326bfb"},
    {kHashRipemd160, kMillionA, "52783243c1697bdbe16d37f97f68f08325dc1528"},
    // The Keccak submission's known answers (ShortMsgKAT, Len = 0 and Len = 8 with the byte CC)
    {kHashKeccak224, "", "f71837502ba8e10837bdd8d365adb85591895602fc552b48b7390abd"},
    {kHashKeccak224, "\xcc", "a9cab59eb40a10b246290f2d6086e32e3689faf1d26b470c899f2802"},
    {kHashKeccak256, "", "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
    {kHashKeccak256, "\xcc", "eead6dbfc7340a56caedc044696a168870549a6a7f6f56961e84a54bd9970b8a"},
    {kHashKeccak384, "",
     "2c23146a63a29acf99e73b88f8c24eaa7dc60aa771780ccc006afbfa8fe2479b2dd2b21362337441ac12b515911957ff"},
    {kHashKeccak384, "\xcc",
     "1b84e62a46e5a201861754af5dc95c4a1a69caf4a796ae405680161e29572641f5fa1e8641d7958336ee7b11c58f73e9"},
    {kHashKeccak512, "",
     "0eab42de4c3ceb9235fc91acffe746b29c29a8c366b7c60e4e67c466f36a4304c00fa9caf9d87976ba469bcbe06713b435f091e"
     "f2769fb160c"
     "dab33d3670680e"},
    {kHashKeccak512, "\xcc",
     "8630c13cbd066ea74bbe7fe468fec1dee10edc1254fb4c1b7c5fd69b646e44160b8ce01d05a0908ca790dfb080f4b513bc3b622"
     "5ece7a81037"
     "1441a5ac666eb9"},
    // The pair: MD5 then SHA-1 of the same bytes
    {kHashMd5Sha1, "abc", "900150983cd24fb0d6963f7d28e17f72a9993e364706816aba3e25717850c26c9cd0d89d"},
};

}  // namespace

TEST(HashContext, StandardVectorsOfEveryId) {
    for (const auto& v : kDigestVectors) {
        SCOPED_TRACE("id " + std::to_string(v.id) + ", message of " + std::to_string(v.message.size()) +
                     " bytes");
        // Each vector is hashed in a single update through digestHex. An empty result there means
        // update or finish returned nonzero, and that shows up as a mismatch.
        EXPECT_EQ(digestHex(v.id, bytesOf(v.message)), v.digest);
        // The size check is derived from the hex length. For example, 40 hex characters give 160
        // bits, and the MD5-then-SHA-1 row's 72 characters give 288 bits.
        EXPECT_EQ(HashContext::digestBitsOf(v.id), int32_t(std::string(v.digest).size() * 4));
    }
}

TEST(HashContext, NewObjectFinishedAtOnceGivesSha1OfEmptyMessage) {
    HashContext context;
    // A fresh context reports algorithm 0 and holds no digest until finish is called.
    EXPECT_EQ(context.algorithm(), 0);
    EXPECT_TRUE(context.digestBuffer().isEmpty());
    // Finishing with no updates must give the digest of the empty message under id 0. This test
    // expects that digest to be the SHA-1 of the empty string.
    ASSERT_EQ(context.finish(), 0);
    EXPECT_EQ(toHex(context.digestBuffer()), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(HashContext, PairGivesMd5FollowedBySha1In36Bytes) {
    const auto message = bytesOf(kAlphaNum);
    HashContext context;
    context.setAlgorithm(kHashMd5Sha1);
    // The bit count is 128 + 160 = 288: MD5's digest followed by SHA-1's.
    EXPECT_EQ(context.digestBits(), 288);
    ASSERT_EQ(context.update(message.data(), int32_t(message.size())), 0);
    ASSERT_EQ(context.finish(), 0);
    // The 36 bytes are 16 bytes of MD5 followed by 20 bytes of SHA-1, with nothing in between.
    ASSERT_EQ(context.digestBuffer().length(), 36);
    EXPECT_EQ(toHex(context.digestBuffer()), digestHex(kHashMd5, message) + digestHex(kHashSha1, message));
}

TEST(HashContext, UnknownIdIsRefusedAndChangesNothing) {
    for (int32_t id : {14, -1, 1000}) {
        SCOPED_TRACE(id);
        HashContext context;
        // A SHA-256 digest is finished first so that there is an earlier result that the unknown
        // id must leave untouched.
        context.setAlgorithm(kHashSha256);
        ASSERT_EQ(context.update("abc", 3), 0);
        ASSERT_EQ(context.finish(), 0);
        const std::string before = toHex(context.digestBuffer());

        // setAlgorithm accepts an unknown id and returns 0. The refusal comes only from the calls
        // after it.
        EXPECT_EQ(context.setAlgorithm(id), 0);
        EXPECT_EQ(context.digestBits(), 0);
        // Even an empty update returns kUnknownHashId, so the id is checked before the length.
        EXPECT_EQ(context.update("abc", 3), kUnknownHashId);
        EXPECT_EQ(context.update("", 0), kUnknownHashId);
        EXPECT_EQ(context.finish(), kUnknownHashId);
        // finish fails without touching the buffer, so the SHA-256 digest from before is still
        // there.
        EXPECT_EQ(toHex(context.digestBuffer()), before);
        // The rejected id is stored as given rather than being replaced by a default.
        EXPECT_EQ(context.algorithm(), id);
    }
}

TEST(HashContext, SecondMessageAfterSetAlgorithmEqualsFreshObject) {
    const auto first = bytesOf(kTwoBlock512);
    const auto second = bytesOf("second message");
    for (int32_t id = 0; id < kHashIdCount; ++id) {
        SCOPED_TRACE(id);
        HashContext context;
        context.setAlgorithm(id);
        // The first message spans several blocks under every id. Any buffered bytes or chaining
        // state left behind would change the second digest.
        ASSERT_EQ(context.update(first.data(), int32_t(first.size())), 0);
        ASSERT_EQ(context.finish(), 0);
        // setAlgorithm is what starts a new message. The second digest has to match that of a
        // brand-new context, here the one built inside digestHex.
        context.setAlgorithm(id);
        ASSERT_EQ(context.update(second.data(), int32_t(second.size())), 0);
        ASSERT_EQ(context.finish(), 0);
        EXPECT_EQ(toHex(context.digestBuffer()), digestHex(id, second));
    }
}

TEST(HashContext, EmptyAndNegativeUpdatesChangeNothing) {
    for (int32_t id = 0; id < kHashIdCount; ++id) {
        SCOPED_TRACE(id);
        HashContext context;
        context.setAlgorithm(id);
        // A zero length, a null pointer and a negative length must each return 0 and add nothing.
        // The final digest therefore equals the digest of "abc" alone.
        EXPECT_EQ(context.update("abc", 0), 0);
        EXPECT_EQ(context.update(nullptr, 5), 0);
        EXPECT_EQ(context.update("xyz", -3), 0);
        EXPECT_EQ(context.update("abc", 3), 0);
        ASSERT_EQ(context.finish(), 0);
        EXPECT_EQ(toHex(context.digestBuffer()), digestHex(id, bytesOf("abc")));
    }
}

TEST(HashContext, ReleaseKeepsIdAndDigestButEmptiesTheSlot) {
    HashContext context;
    context.setAlgorithm(kHashMd5);
    // With no update, finish gives the MD5 of the empty message, the same value as the first MD5
    // row of the table.
    ASSERT_EQ(context.finish(), 0);
    context.release();
    // release leaves the chosen id and the last digest in place.
    EXPECT_EQ(context.algorithm(), kHashMd5);
    EXPECT_EQ(toHex(context.digestBuffer()), "d41d8cd98f00b204e9800998ecf8427e");
    // With the slot gone there is no context to feed: the out-of-memory code, as for a failed allocation.
    EXPECT_EQ(context.update("a", 1), kOutOfMemory);
    EXPECT_EQ(context.finish(), kOutOfMemory);
}
