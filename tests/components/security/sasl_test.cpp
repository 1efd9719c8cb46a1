// The SASL responses: the RFC 2195 exchange, PLAIN and XOAUTH2 decoded back byte for byte, the long-key rule
// of CRAM-MD5, and HMAC-MD5 against Python's hmac module on random keys and data of every size around the
// block.

#include "components/security/sasl.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>

#include "components/crypto/md5.h"
#include "tests/components/crypto/crypto_test_support.h"
#include "tests/support/temp_dir.h"

using namespace dorvane::components;
using namespace velmora_test;

namespace {

std::string text(const StringBuffer& b) { return std::string(b.data(), size_t(b.length())); }

std::string decoded(const StringBuffer& base64) {
    StringBuffer copy;
    copy.assign(base64.data(), base64.length());
    copy.decodeBase64();
    return text(copy);
}

std::string hexOf(const CramMd5Mac& mac) { return toHex(mac.data(), mac.size()); }

}  // namespace

TEST(Sasl, CramMd5ReproducesTheRfc2195Exchange) {
    StringBuffer challenge;
    const std::string plain = "<1896.697170952@postoffice.reston.mci.net>";
    challenge.appendBase64(plain.data(), int32_t(plain.size()), false, 0);
    EXPECT_EQ(text(challenge), "PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+");
    StringBuffer out;
    ASSERT_EQ(cramMd5Response(challenge.data(), "tim", "tanstaaftanstaaf", out), 0);
    EXPECT_EQ(text(out), "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw");
    EXPECT_EQ(decoded(out), "tim b913a602c7eda7a495b4e6e7334d3890");
}

TEST(Sasl, CramMd5HashesAKeyLongerThanABlockFirst) {
    const std::string longKey(80, 'k');
    Md5Context context;
    md5Init(context);
    md5Update(context, longKey.data(), longKey.size());
    const std::string digest(reinterpret_cast<const char*>(md5Final(context)), 16);
    const std::string data = "challenge";
    EXPECT_EQ(hexOf(cramMd5Hmac(longKey.data(), 80, data.data(), int32_t(data.size()))),
              hexOf(cramMd5Hmac(digest.data(), 16, data.data(), int32_t(data.size()))));
    // A 64-byte key is used as it stands.
    EXPECT_NE(hexOf(cramMd5Hmac(longKey.data(), 64, data.data(), int32_t(data.size()))),
              hexOf(cramMd5Hmac(digest.data(), 16, data.data(), int32_t(data.size()))));
}

TEST(Sasl, PlainIsOneUnbrokenLineOfTheThreeFields) {
    struct Case {
        const char* name;
        std::string authz, user, password;
        size_t base64Length;
    };
    const Case cases[] = {
        {"40/20/20", std::string(40, 'a'), std::string(20, 'u'), std::string(20, 'p'), 112},
        {"no authorisation identity", "", "user", "secret", 16},
        {"everything empty", "", "", "", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StringBuffer out;
        out.assignString("old contents");
        ASSERT_EQ(saslPlain(c.user.c_str(), c.password.c_str(), c.authz.c_str(), out), 0);
        EXPECT_EQ(size_t(out.length()), c.base64Length);
        EXPECT_EQ(text(out).find_first_of("\r\n"), std::string::npos);
        EXPECT_EQ(decoded(out), c.authz + std::string(1, '\0') + c.user + std::string(1, '\0') + c.password);
    }
    StringBuffer out;
    ASSERT_EQ(saslPlain(nullptr, nullptr, nullptr, out), 0);
    EXPECT_EQ(decoded(out), std::string(2, '\0'));
}

TEST(Sasl, Xoauth2AddsBearerOnlyWhenTheTokenLacksIt) {
    struct Case {
        const char* token;
        const char* expected;
    };
    const Case cases[] = {
        {"ya29.abc",
         "user=me@x\x01"
         "auth=Bearer ya29.abc\x01\x01"},
        {"Bearer ya29.abc",
         "user=me@x\x01"
         "auth=Bearer ya29.abc\x01\x01"},
        {"x Bearer y",
         "user=me@x\x01"
         "auth=x Bearer y\x01\x01"},  // anywhere in the token
        {"bearer y",
         "user=me@x\x01"
         "auth=Bearer bearer y\x01\x01"},  // compared exactly
        {"",
         "user=me@x\x01"
         "auth=Bearer \x01\x01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        StringBuffer out;
        ASSERT_EQ(saslXoauth2("me@x", c.token, out), 0);
        EXPECT_EQ(text(out).find_first_of("\r\n"), std::string::npos);
        EXPECT_EQ(decoded(out), c.expected);
    }
}

TEST(Sasl, CramMd5HmacAgreesWithPythonHmac) {
    std::mt19937 random(20261213);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> dataLength(0, 300);
    const int keyLengths[] = {0, 1, 15, 16, 17, 55, 56, 63, 64, 65, 80, 127, 128, 129, 200};
    std::vector<std::pair<Bytes, Bytes>> pairs;
    std::string input;
    for (int round = 0; round < 4; ++round) {
        for (const int keyLength : keyLengths) {
            Bytes key(static_cast<size_t>(keyLength));
            Bytes data(static_cast<size_t>(dataLength(random)));
            for (auto& b : key) b = uint8_t(byte(random));
            for (auto& b : data) b = uint8_t(byte(random));
            input += toHex(key) + " " + toHex(data) + "\n";
            pairs.emplace_back(std::move(key), std::move(data));
        }
    }
    TempDir dir;
    writeFile(dir.file("pairs.txt"), input);
    writeFile(dir.file("oracle.py"),
              "import hmac, sys\n"
              "for line in open(sys.argv[1]):\n"
              "    k, d = (line.rstrip('\\n').split(' ') + [''])[:2]\n"
              "    print(hmac.new(bytes.fromhex(k), bytes.fromhex(d), 'md5').hexdigest())\n");
    std::istringstream macs(
        runCommand(std::string(kPython) + " " + dir.file("oracle.py") + " " + dir.file("pairs.txt")));
    size_t checked = 0;
    for (const auto& [key, data] : pairs) {
        std::string expected;
        ASSERT_TRUE(std::getline(macs, expected)) << "the oracle stopped early";
        SCOPED_TRACE("key " + std::to_string(key.size()) + ", data " + std::to_string(data.size()));
        EXPECT_EQ(hexOf(cramMd5Hmac(key.data(), int32_t(key.size()), data.data(), int32_t(data.size()))),
                  expected);
        ++checked;
    }
    EXPECT_EQ(checked, pairs.size());
}
