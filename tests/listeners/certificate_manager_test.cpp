// The collector's certificate manager on the CertMgr component (the settings it sends, the subject text, the
// two failure texts) and the export password's draw from the system's random source.
#include "collector/listeners/certificate_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>

#include "collector/listeners/export_password.h"
#include "components/api/exports.h"
#include "tests/support/home_test.h"

namespace dorvane::crypto {
namespace {

// Each test sets up the CertMgr component before it runs and destroys it afterwards. query reads
// one setting back through config, fails the test if config returns nonzero, and returns "" when
// no answer is given.
class CertificateManagerTest : public velmora_test::HomeTest {
  protected:
    void SetUp() override { ASSERT_EQ(::_QuillnetSSL_CertMgr_StaticInit(nullptr), 0); }
    void TearDown() override { ::_QuillnetSSL_CertMgr_StaticDestroy(); }

    static std::string query(CertificateManager& manager, const char* name) {
        const char* answer = nullptr;
        EXPECT_EQ(manager.config(name, &answer), 0) << name;
        return answer ? answer : "";
    }
};

// The provider name is sent only for keys above 1024 bits: 2048 sets it, while 1024 leaves CSP as
// it is.
TEST_F(CertificateManagerTest, SendsItsSettingsAndTheProviderOnlyAbove1024Bits) {
    CertificateManager strong(730, 2048, "SHA256");
    ASSERT_NE(strong.object(), nullptr);
    EXPECT_EQ(query(strong, "CertValidityTime"), "730");
    EXPECT_EQ(query(strong, "CertKeyLength"), "2048");
    EXPECT_EQ(query(strong, "CertSignatureAlgorithm"), "SHA256");
    EXPECT_EQ(query(strong, "CSP"), "Microsoft Strong Cryptographic Provider");

    CertificateManager plain(1825, 1024, "SHA1");
    EXPECT_EQ(query(plain, "CertKeyLength"), "1024");
    EXPECT_EQ(query(plain, "CertSignatureAlgorithm"), "SHA1");
    CertificateManager untouched(1, 512, "");
    // A 512-bit manager serves as the baseline for the component's own CSP value, so the 1024-bit
    // one must match it.
    EXPECT_EQ(query(plain, "CSP"), query(untouched, "CSP")) << "1024 bits send no provider";
    EXPECT_NE(query(plain, "CSP"), "Microsoft Strong Cryptographic Provider");
}

TEST(CertificateSubjectText, OrganisationKeepsOnlyLettersDigitsAndBlanks) {
    struct Case {
        CertificateSubject subject;
        const char* text;
    };
    // Only the organisation is filtered: "Acme, Inc. (EU)=1" loses its comma, dots, brackets and
    // '=' and becomes "Acme Inc EU1", while the other fields pass unchanged and empty fields still
    // appear as "C=," and so on.
    const Case cases[] = {
        {{"US", "", "Velmora", "collector.example.org"}, "C=US,O=,OU=Velmora,CN=collector.example.org"},
        {{"DE", "Acme, Inc. (EU)=1", "Ops", "host"}, "C=DE,O=Acme Inc EU1,OU=Ops,CN=host"},
        {{"", "", "", ""}, "C=,O=,OU=,CN="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CertificateManager::composeSubject(c.subject), c.text);
    }
}

// A failure's text is the fixed phrase followed by the component's error code; an unknown
// signature algorithm fails creation with code 282, before any password is drawn or any file is
// written.
TEST_F(CertificateManagerTest, FailuresGatherTheirTextWithTheComponentsCode) {
    const CertificateSubject subject{"US", "", "Velmora", "collector.example"};
    std::string password = "unchanged";
    CertificateManager unknownAlgorithm(1825, 2048, "NOSUCHHASH");
    EXPECT_FALSE(unknownAlgorithm.createAndExport(subject, home_ + "/a.pfx", password));
    EXPECT_EQ(unknownAlgorithm.getString(), "Unable to create certificate due to error 282");
    EXPECT_EQ(password, "unchanged") << "no password is drawn before a certificate exists";
    EXPECT_FALSE(std::filesystem::exists(home_ + "/a.pfx"));

    // A folder where the file should go: the export fails however the file modes are (tests run as root).
    const std::string blocked = home_ + "/blocked.pfx";
    // A directory at the target path makes the export itself fail after the certificate was
    // created, so the export failure text is produced here.
    std::filesystem::create_directories(blocked);
    CertificateManager manager(1825, 1024, "SHA256");
    EXPECT_FALSE(manager.createAndExport(subject, blocked, password));
    const std::string text = manager.getString();
    const std::string prefix = "Unable to export certificate due to error ";
    ASSERT_EQ(text.substr(0, prefix.size()), prefix);
    const std::string code = text.substr(prefix.size());
    EXPECT_FALSE(code.empty());
    // The code that follows the phrase must be a nonzero string made only of digits.
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << text;
    EXPECT_NE(code, "0");
    // Creation succeeded before the export failed, so a password of kExportPasswordLength was
    // already drawn into the out-parameter.
    EXPECT_EQ(password.size(), kExportPasswordLength);

    // A later success adds nothing to the text.
    EXPECT_TRUE(manager.createAndExport(subject, home_ + "/good.pfx", password)) << manager.lastError();
    // getString still holds the earlier export failure, because a success neither clears the text
    // nor adds to it.
    EXPECT_EQ(manager.getString(), text);
}

TEST(ExportPassword, DrawsEveryAllowedCharacterEvenly) {
    std::string allowed;
    // Codes 33 to 124 are 92 characters; removing the six in the strchr set leaves 86.
    for (int c = 33; c <= 124; ++c)
        if (!std::strchr("',<>\\`", c)) allowed += char(c);
    ASSERT_EQ(allowed.size(), 86u);

    constexpr int kDraws = 4000;
    std::array<int64_t, 256> counts{};
    std::string previous;
    for (int i = 0; i < kDraws; ++i) {
        const std::string password = generateExportPassword();
        ASSERT_EQ(password.size(), 32u);
        for (unsigned char c : password) {
            ASSERT_NE(allowed.find(char(c)), std::string::npos) << "character " << int(c);
            ++counts[c];
        }
        EXPECT_NE(password, previous);
        previous = password;
    }
    // Every allowed character occurs, and the counts fit a uniform draw: the chi-square statistic of 85
    // degrees of freedom stays far below 200 (mean 85, deviation 13) unless the draw is skewed.
    const double expected = double(kDraws) * 32 / 86;
    double chiSquare = 0;
    for (char c : allowed) {
        EXPECT_GT(counts[uint8_t(c)], 0) << "never drawn: " << c;
        const double d = double(counts[uint8_t(c)]) - expected;
        chiSquare += d * d / expected;
    }
    EXPECT_LT(chiSquare, 200.0);
}

TEST(ExportPassword, RandomInRangeKeepsToLowUpToHighLessOne) {
    struct Case {
        int32_t high;
        int32_t low;
    };
    // {7, 7} and {3, 9} have high not above low and must always give low; {INT32_MIN, INT32_MAX}
    // checks that the full width of the range does not overflow.
    const Case cases[] = {{125, 33}, {1, 0}, {2, 0}, {-10, -20}, {INT32_MAX, INT32_MIN}, {7, 7}, {3, 9}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.low) + ".." + std::to_string(c.high));
        int32_t seenLow = INT32_MAX, seenHigh = INT32_MIN;
        for (int i = 0; i < 2000; ++i) {
            const int32_t v = randomInRange(c.high, c.low);
            if (c.high <= c.low) {
                ASSERT_EQ(v, c.low);
                continue;
            }
            ASSERT_GE(v, c.low);
            ASSERT_LT(v, c.high);
            seenLow = std::min(seenLow, v);
            seenHigh = std::max(seenHigh, v);
        }
        // Small ranges are covered end to end.
        if (c.high > c.low && int64_t(c.high) - c.low <= 100) {
            EXPECT_EQ(seenLow, c.low);
            EXPECT_EQ(seenHigh, c.high - 1);
        }
    }
}

}  // namespace
}  // namespace dorvane::crypto
