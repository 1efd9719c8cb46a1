// The secrets cache file: its text form with escapes (every secret comes back as it was, a file without
// escapes reads as before), and its save, which replaces the file whole or not at all.
#include "collector/listeners/secrets_cache_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "common/data_protection.h"
#include "tests/support/home_test.h"

namespace dorvane::velmora::collector {
namespace {

namespace fs = std::filesystem;

TEST(SecretsCacheText, EntriesInUuidOrderWithoutEmptySecrets) {
    EXPECT_EQ(composeSecretsText({{"b-uuid", "s2"}, {"a-uuid", "s1"}, {"c-uuid", ""}}),
              "a-uuid:s1\nb-uuid:s2\n");
}

TEST(SecretsCacheText, EverySecretComesBackAsItWas) {
    const std::vector<std::string> secrets{
        "plain", "with:colon", "line\nfeed", "trailing\\", "\\:", "\\\\n", ":", "\\n", "a\\b"};
    SharedSecrets original;
    for (size_t i = 0; i < secrets.size(); ++i) original["uuid-" + std::to_string(i)] = secrets[i];
    SharedSecrets back;
    EXPECT_EQ(parseSecretsText(composeSecretsText(original), back), secrets.size());
    EXPECT_EQ(back, original);
}

TEST(SecretsCacheText, OldFilesAndOddLinesReadAsBefore) {
    struct Case {
        std::string text;
        SharedSecrets expected;
    };
    const std::vector<Case> cases{
        {"u1:s1\nu2:s2\n", {{"u1", "s1"}, {"u2", "s2"}}},
        {"u1:s1\nu1:s2\n", {{"u1", "s2"}}},          // a later line wins
        {"u1::s1:extra\n\n\nu2\n", {{"u1", "s1"}}},  // runs of colons, empty lines, a lone field
        {"u1:a\\b\\", {{"u1", "a\\b\\"}}},           // a backslash before another byte or at the end stays
    };
    for (const auto& c : cases) {
        SharedSecrets back;
        parseSecretsText(c.text, back);
        EXPECT_EQ(back, c.expected) << c.text;
    }
}

class SecretsCacheFileTest : public velmora_test::HomeTest {
  protected:
    // The names in the secure folder that the saves made (the folder also holds the installation's key).
    std::vector<std::string> cacheFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(home_ + "/secure")) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("tls_secrets", 0) == 0 || name.rfind("blocked", 0) == 0) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(SecretsCacheFileTest, SaveReplacesTheFileWholeAndPrivately) {
    const std::string path = home_ + "/secure/tls_secrets.tmp";
    int error = 0;
    ASSERT_TRUE(saveSecretsFile(path, {{"u1", "s1"}}, error)) << error;
    EXPECT_EQ(fs::status(home_ + "/secure").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(saveSecretsFile(path, {{"u2", "s2"}}, error)) << error;
    SharedSecrets back;
    size_t lines = 0;
    ASSERT_EQ(loadSecretsFile(path, back, lines), SecretsLoadResult::Loaded);
    EXPECT_EQ(back, (SharedSecrets{{"u2", "s2"}}));
    EXPECT_EQ(lines, 1u);
    // No temporary file is left beside the cache file.
    EXPECT_EQ(cacheFiles(), (std::vector<std::string>{"tls_secrets.tmp"}));
}

TEST_F(SecretsCacheFileTest, AFailedSaveLeavesTheOldFileWhole) {
    const std::string path = home_ + "/secure/tls_secrets.tmp";
    int error = 0;
    ASSERT_TRUE(saveSecretsFile(path, {{"u1", "s1"}}, error));
    // The rename cannot replace a folder of that name: the save fails and takes nothing with it.
    const std::string blocked = home_ + "/secure/blocked";
    fs::create_directories(blocked + "/inside");
    EXPECT_FALSE(saveSecretsFile(blocked, {{"u2", "s2"}}, error));
    EXPECT_NE(error, 0);
    EXPECT_TRUE(fs::is_directory(blocked + "/inside"));
    SharedSecrets back;
    size_t lines = 0;
    ASSERT_EQ(loadSecretsFile(path, back, lines), SecretsLoadResult::Loaded);
    EXPECT_EQ(back, (SharedSecrets{{"u1", "s1"}}));
    EXPECT_EQ(cacheFiles(), (std::vector<std::string>{"blocked", "tls_secrets.tmp"}));
}

TEST_F(SecretsCacheFileTest, MissingAndDamagedFilesLoadNothing) {
    SharedSecrets back;
    size_t lines = 0;
    EXPECT_EQ(loadSecretsFile(home_ + "/none", back, lines), SecretsLoadResult::Missing);
    std::ofstream(home_ + "/damaged", std::ios::binary) << "garbage";
    EXPECT_EQ(loadSecretsFile(home_ + "/damaged", back, lines), SecretsLoadResult::Damaged);
    EXPECT_TRUE(back.empty());
}

}  // namespace
}  // namespace dorvane::velmora::collector
