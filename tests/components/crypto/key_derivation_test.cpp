// PBKDF2 (RFC 6070 and its 29-block limit), deriveKeyByName's name table and its iterated-hash mode beside
// `openssl enc -P` (the salted MD5 derivation without -pbkdf2), and deriveKeyAndIv's split.

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>

#include "components/crypto/hash_set.h"
#include "components/crypto/pbkdf2.h"
#include "tests/components/crypto/crypto_test_support.h"
#include "tests/support/temp_dir.h"

using namespace dorvane::components;
using namespace velmora_test;

namespace {

// Wraps pbkdf2 with the output length given in bits (bytes * 8) and an output buffer of exactly
// that many bytes. It returns lowercase hex, or "code N" so that a failure appears readably in the
// mismatch.
std::string pbkdf2Hex(int32_t id, const std::string& password, const std::string& salt, int32_t iterations,
                      int32_t bytes) {
    HmacContext hmac;
    Bytes out(static_cast<size_t>(bytes));
    const int32_t code = pbkdf2(hmac, id, password.data(), int32_t(password.size()), salt.data(),
                                int32_t(salt.size()), iterations, bytes * 8, out.data());
    return code == 0 ? toHex(out) : "code " + std::to_string(code);
}

// The key and IV that `openssl enc -<cipher> -P -md md5 -S <salt>` prints, as "key=..." and "iv=..." hex.
std::map<std::string, std::string> opensslDerivation(const std::string& cipher, const std::string& password,
                                                     const std::string& saltHex) {
    // The password goes to a temporary file and is passed with -pass file:, not on the command
    // line. Stderr is discarded, so a missing openssl gives empty output and the caller's
    // count("key") assertion fails.
    TempDir dir;
    writeFile(dir.file("password"), password);
    const std::string out = runCommand("openssl enc -" + cipher + " -P -md md5 -S " + saltHex +
                                       " -pass file:" + dir.file("password") + " 2>/dev/null");
    std::map<std::string, std::string> fields;
    size_t start = 0;
    // Splits the output on '\n'. A last line without a newline is still handled, because end falls
    // back to out.size(); start = end + 1 then passes the end and stops the loop.
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(start, end - start);
        const size_t eq = line.find('=');
        // Lines without '=' are skipped. A repeated name keeps its last value.
        if (eq != std::string::npos) {
            std::string value = line.substr(eq + 1);
            // Hex values are lowercased so they compare equal to toHex output, which the vectors
            // here show as lowercase.
            for (auto& c : value) c = char(std::tolower(static_cast<unsigned char>(c)));
            std::string name = line.substr(0, eq);
            while (!name.empty() && name.back() == ' ')
                name.pop_back();  // it prints "iv =" aligned with "key="
            fields[name] = value;
        }
        start = end + 1;
    }
    return fields;
}

}  // namespace

TEST(Pbkdf2, Rfc6070Vectors) {
    struct Vector {
        std::string password, salt;
        int32_t iterations, bytes;
        const char* derived;
    };
    // The last vector has zero bytes inside both password and salt. Its lengths (9 and 5) come
    // from std::string::size, so the zero bytes are hashed rather than ending the input.
    const Vector kVectors[] = {
        {"password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
        {"password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
        {"password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16,
         "56fa6aa75548099dcc37d7f03425e0c3"},
    };
    for (const auto& v : kVectors) {
        SCOPED_TRACE(std::to_string(v.iterations) + " iterations, " + std::to_string(v.bytes) + " bytes");
        EXPECT_EQ(pbkdf2Hex(kHashSha1, v.password, v.salt, v.iterations, v.bytes), v.derived);
    }
}

TEST(Pbkdf2, AtMost29BlocksAndWholeBytes) {
    const std::string password = "password", salt = "salt";
    for (const auto& [id, d] :
         {std::pair{kHashSha1, 20}, std::pair{kHashSha256, 32}, std::pair{kHashSha512, 64}}) {
        SCOPED_TRACE(id);
        HmacContext hmac;
        // The buffer has 8 bytes of 0xEE after the 29 * d limit, to detect writes past it. For
        // SHA-1, d = 20 gives a limit of 580 bytes, or 4640 bits.
        Bytes out(size_t(29 * d + 8), 0xEE);
        ASSERT_EQ(pbkdf2(hmac, id, password.data(), 8, salt.data(), 4, 2, 29 * d * 8, out.data()), 0);
        EXPECT_EQ(out[size_t(29 * d)], 0xEE);  // nothing past 29 x d
        // The first 40 bytes of the long output equal a separate 40-byte derivation, so asking for
        // more blocks only extends the output.
        EXPECT_EQ(toHex(Bytes(out.begin(), out.begin() + 40)),
                  pbkdf2Hex(id, password, salt, 2, 40));  // a prefix

        // One byte more: 200, and the output untouched.
        Bytes untouched(size_t(29 * d + 8), 0xEE);
        // One byte past 29 blocks (581 bytes for SHA-1) is refused with kOutOfMemory before
        // anything is written, as the untouched comparison that follows checks.
        EXPECT_EQ(pbkdf2(hmac, id, password.data(), 8, salt.data(), 4, 2, (29 * d + 1) * 8, untouched.data()),
                  kOutOfMemory);
        EXPECT_EQ(untouched, Bytes(size_t(29 * d + 8), 0xEE));
    }
    // 135 bits give 16 bytes: the 7 remainder bits are dropped.
    HmacContext hmac;
    Bytes out(20, 0xEE);
    // 135 bits are rounded down to 135 / 8 = 16 whole bytes. The result is the first 16 bytes of
    // the one-iteration vector, and out[16] keeps its 0xEE.
    ASSERT_EQ(pbkdf2(hmac, kHashSha1, "password", 8, "salt", 4, 1, 135, out.data()), 0);
    EXPECT_EQ(toHex(Bytes(out.begin(), out.begin() + 16)), "0c60c80f961f0e71f3a9b524af601206");
    EXPECT_EQ(out[16], 0xEE);
    // No output asked for: nothing written; an id without a digest: 2001.
    EXPECT_EQ(pbkdf2(hmac, kHashSha1, "password", 8, "salt", 4, 1, 7, out.data()), 0);
    EXPECT_EQ(out[0], 0x0c);
    EXPECT_EQ(pbkdf2(hmac, 14, "password", 8, "salt", 4, 1, 160, out.data()), kUnknownHashId);
}

// Several spellings of the HMAC names ("HMAC-SHA256", "hmacSha256", "hmac-sha1",
// "PBKDF2-HMAC-SHA1") select the same PBKDF2 hash. Names that are not recognised fail with
// kUnknownHashName, which is also stored in set.lastError.
TEST(DeriveKeyByName, NameTable) {
    // PBKDF2 of "password" / "salt" with 2 iterations, 40 bytes (Python's hashlib.pbkdf2_hmac as reference).
    const char* kSha1 = "ea600e44311f192490414fa62d3027f05da0c066cae93136266537a8d7bf4b76c51094cc1ae010b1";
    const char* kSha224 = "93200ffa96c5776d38fa10abdf8f5bfc0054b9718513df472d2331d2d1e66a3f97b510224f700ce7";
    const char* kSha256 = "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43830651afcb5c862f";
    const char* kSha384 = "54f775c6d790f21930459162fc535dbf04a939185127016a04176a0730c6f1f4fb48832ad1261baa";
    const char* kSha512 = "e1d9c16aa681708a45f5c7c4e215ceb66e011a2e9f0040713f18aefdb866d53cf76cab2868a39b9f";
    const char* kMd5 = "042407b552be345ad6eee2cf2f7ed01dd9662d8f0c6950eaec7124aa0c82279ed0b7e2a854d0f29e";
    const char* kRipemd = "768dcc27b7bfdef794a1ff9d935090fcf598555e66913180b9ce363c615e9ed953b95fd07169be53";
    struct Case {
        const char* name;
        int32_t code;
        const char* derived;  // hex, or "" for an empty output
    };
    const Case kCases[] = {
        {"HMAC-SHA256", 0, kSha256},           {"hmacSha256", 0, kSha256},
        {"PBKDF2-HMAC-SHA1", 0, kSha1},        {"hmac-sha1", 0, kSha1},
        {"HMAC-SHA224", 0, kSha224},           {"HMAC-SHA384", 0, kSha384},
        {"HMAC-SHA512", 0, kSha512},           {"HMAC-MD5", 0, kMd5},
        {"HMAC-RIPEMD160", 0, kRipemd},        {"sha1hmac", kUnknownHashName, ""},  // "sha1" only at index 0
        {"sha256-hmac", kUnknownHashName, ""}, {"HMAC", kUnknownHashName, ""},
        {"HMAC-SHA3", kUnknownHashName, ""},   {"SHA-1", kUnknownHashName, ""},
        {"sha256", kUnknownHashName, ""},      {"", kUnknownHashName, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        HashSet set;
        StringBuffer output;
        // The stale contents are there to show that output is replaced: with the derived bytes on
        // success, and with nothing (c.derived is "") on failure.
        output.assignString("stale");
        // The arguments are 2 iterations, the 4-byte salt "salt", 40 output bytes and
        // passwordFirst 0, the same inputs as the reference values above.
        EXPECT_EQ(deriveKeyByName(set, 2, c.name, "password", "salt", 4, 40, 0, output), c.code);
        EXPECT_EQ(set.lastError, c.code);
        EXPECT_EQ(toHex(output), c.derived);
    }
}

TEST(DeriveKeyByName, NoOutputGivesZeroAndNothingWhateverTheName) {
    for (const char* name : {"md5", "bogus", "HMAC-SHA256"}) {
        for (int32_t length : {0, -5}) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(length));
            HashSet set;
            StringBuffer output;
            output.assignString("stale");
            // A length of 0 or below returns 0 and empties output even for a name that would
            // otherwise be rejected, so the length is checked before the name.
            EXPECT_EQ(deriveKeyByName(set, 1, name, "password", "salt", 4, length, 0, output), 0);
            EXPECT_TRUE(output.isEmpty());
        }
    }
}

TEST(DeriveKeyByName, IteratedHashModes) {
    const std::string salt("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    struct Case {
        const char* name;
        int32_t iterations, length, passwordFirst;
        std::string salt;
        const char* derived;  // Python's hashlib / pycryptodome, chained by hand
    };
    // The first two cases differ only in case and expect the same bytes, so these names match
    // without regard to case. Lengths of 30 and 32 are longer than one SHA-1 or MD5 digest, so the
    // chained steps are exercised.
    const Case kCases[] = {
        {"SHA1", 3, 30, 0, salt, "4af9d0b68594beb18c13151708a4c94483fd5d1eabf575a7a8350a64791b"},
        {"sha1", 3, 30, 0, salt, "4af9d0b68594beb18c13151708a4c94483fd5d1eabf575a7a8350a64791b"},
        {"Md2", 1, 20, 1, "", "aa1865139a1caceabfa45e6635aa7761cea1f510"},
        // The SSH2 key reader's form: MD5, password first, no salt, iterations 0 (one hash per step).
        {"MD5", 0, 32, 1, "", "5ebe2294ecd0e0f08eab7690d2a6ee697037640f18ffcbd60697ace29ceeed2c"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        HashSet set;
        StringBuffer output;
        // For the empty-salt cases the size passed is 0, so no salt bytes are read.
        ASSERT_EQ(deriveKeyByName(set, c.iterations, c.name, "secret", c.salt.data(), int32_t(c.salt.size()),
                                  c.length, c.passwordFirst, output),
                  0);
        EXPECT_EQ(toHex(output), c.derived);
    }
}

TEST(DeriveKeyByName, LowerCaseMd5MatchesOpensslEncWithoutPbkdf2) {
    const std::string saltHex = "a1b2c3d4e5f60718";
    const Bytes salt = fromHex(saltHex);
    for (const char* cipher : {"aes-256-cbc", "des-ede3-cbc"}) {
        SCOPED_TRACE(cipher);
        const auto expected = opensslDerivation(cipher, "correct horse", saltHex);
        ASSERT_EQ(expected.count("key"), 1u) << "openssl enc -P printed no key";
        // Lengths come from the printed hex, two characters per byte. For aes-256-cbc this gives a
        // 32-byte key and a 16-byte IV.
        const int32_t keyLength = int32_t(expected.at("key").size() / 2);
        const int32_t ivLength = int32_t(expected.at("iv").size() / 2);

        HashSet set;
        StringBuffer output;
        ASSERT_EQ(
            deriveKeyByName(set, 1, "md5", "correct horse", salt.data(), 8, keyLength + ivLength, 0, output),
            0);
        // One derivation of keyLength + ivLength bytes equals openssl's key followed by its IV, so
        // the key and IV are one continuous stream.
        EXPECT_EQ(toHex(output), expected.at("key") + expected.at("iv"));

        // The same through the set: key and IV split after keyLength bytes.
        set.hashName.assignString("md5");
        set.password.assignString("correct horse");
        set.salt.assign(salt.data(), 8);
        const uint8_t* key = nullptr;
        const uint8_t* iv = nullptr;
        // deriveKeyAndIv reads hash name, password and salt from the set and stores the results in
        // set.key and set.iv. The returned pointers point into those members, as the next two
        // checks confirm.
        ASSERT_EQ(deriveKeyAndIv(set, 1, &key, keyLength, &iv, ivLength, 0), 0);
        EXPECT_EQ(toHex(key, size_t(keyLength)), expected.at("key"));
        EXPECT_EQ(toHex(iv, size_t(ivLength)), expected.at("iv"));
        EXPECT_EQ(key, set.key.bytes());
        EXPECT_EQ(iv, set.iv.bytes());
    }
}

TEST(DeriveKeyAndIv, TwentyFourPlusEightSplitAsWritten) {
    // key = MD5(password, salt) followed by the first 8 bytes of MD5(D1, password, salt); IV = its last 8.
    const std::string password = "pem pass", salt = "8bytesal";
    // D1 is the 16-byte MD5 of password followed by salt.
    const Bytes d1 = fromHex(digestHex(kHashMd5, bytesOf(password + salt)));
    Bytes second = d1;
    // The second hash input is D1 followed by password and salt.
    for (char c : password + salt) second.push_back(uint8_t(c));
    const Bytes d2 = fromHex(digestHex(kHashMd5, second));

    HashSet set;
    // A new HashSet defaults to the name "MD5", so no name needs to be set here.
    EXPECT_TRUE(set.hashName.equals("MD5"));
    set.password.assignString(password.c_str());
    set.salt.assignString(salt.c_str());
    const uint8_t* key = nullptr;
    const uint8_t* iv = nullptr;
    ASSERT_EQ(deriveKeyAndIv(set, 1, &key, 24, &iv, 8, 0), 0);
    // The 24-byte key is the 16 bytes of D1 plus the first 8 bytes of D2. The IV on the next line
    // is the remaining 8 bytes of D2.
    EXPECT_EQ(toHex(set.key), toHex(d1) + toHex(Bytes(d2.begin(), d2.begin() + 8)));
    EXPECT_EQ(toHex(set.iv), toHex(Bytes(d2.begin() + 8, d2.end())));
    EXPECT_EQ(set.lastError, 0);

    // No IV asked for: the IV member and pointer stay; an unknown name: 3001 kept as the last error.
    const uint8_t marker = 0;
    const uint8_t* untouched = &marker;
    // With ivLength 0 only a 16-byte key is derived, which equals D1. set.iv keeps the previous
    // IV, and the caller's IV pointer is not written.
    ASSERT_EQ(deriveKeyAndIv(set, 1, &key, 16, &untouched, 0, 0), 0);
    EXPECT_EQ(toHex(set.key), toHex(d1));
    EXPECT_EQ(toHex(set.iv), toHex(Bytes(d2.begin() + 8, d2.end())));
    EXPECT_EQ(untouched, &marker);
    set.hashName.assignString("SHA-1");
    // "SHA-1" is not an accepted name here; the failure leaves kUnknownHashName in lastError.
    EXPECT_EQ(deriveKeyAndIv(set, 1, &key, 16, &iv, 8, 0), kUnknownHashName);
    EXPECT_EQ(set.lastError, kUnknownHashName);

    // reset() restores the default "MD5" name, empties the password and clears lastError.
    set.reset();
    EXPECT_TRUE(set.hashName.equals("MD5"));
    EXPECT_TRUE(set.password.isEmpty());
    EXPECT_EQ(set.lastError, 0);
}
