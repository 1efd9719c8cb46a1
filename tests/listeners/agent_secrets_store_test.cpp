// The secrets cache file: its change lines with escapes (every secret comes back as it was), the earlier
// one-blob format (read byte for byte as it was written, written anew as a log), the store that appends
// changes and writes generations off the caller's thread, a removal written as a generation of its own, a
// missing file (nothing loaded, the earlier generation beside it not read) and a damaged file
// (its readable records on top of the previous generation, the file kept aside).
#include "collector/listeners/agent_secrets_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

#include "collector/listeners/agent_secrets_file.h"
#include "common/data_protection.h"
#include "tests/listeners/listener_test_support.h"
#include "tests/support/home_test.h"

namespace dorvane::velmora::collector {
namespace {

namespace fs = std::filesystem;

TEST(SecretsCacheText, EntriesInUuidOrderWithoutEmptySecrets) {
    EXPECT_EQ(composeSecretsText({{"b-uuid", "s2"}, {"a-uuid", "s1"}, {"c-uuid", ""}}),
              "a-uuid:s1\nb-uuid:s2\n");
}

TEST(SecretsCacheText, EverySecretComesBackAsItWasThroughTheChangeLines) {
    const std::vector<std::string> secrets{
        "plain", "with:colon", "line\nfeed", "trailing\\", "\\:", "\\\\n", ":", "\\n", "a\\b"};
    SharedSecrets original;
    std::string changes;
    for (size_t i = 0; i < secrets.size(); ++i) {
        original["uuid:" + std::to_string(i)] = secrets[i];
        changes += secrets_file::putChangeLine("uuid:" + std::to_string(i), secrets[i]);
    }
    SharedSecrets back;
    EXPECT_EQ(secrets_file::applyChangeLines(changes, back), secrets.size());
    EXPECT_EQ(back, original);
}

// The earlier format as it was written: no escapes but the colon's, so a secret holding a backslash and an
// "n", or two backslashes, comes back byte for byte. A file of that format that this program's first versions
// wrote with escapes reads with them undone, told by the length every agent's secret has.
TEST(SecretsCacheText, TheEarlierFormatReadsAsItWasWritten) {
    const std::string k61(61, 'k');
    const std::string k62(62, 'k');
    struct Case {
        const char* name;
        std::string text;
        SharedSecrets expected;
    };
    const std::vector<Case> cases{
        {"two entries", "u1:s1\nu2:s2\n", {{"u1", "s1"}, {"u2", "s2"}}},
        {"a later line wins", "u1:s1\nu1:s2\n", {{"u1", "s2"}}},
        {"runs of colons, empty lines, a lone field", "u1::s1:extra\n\n\nu2\n", {{"u1", "s1"}}},
        {"a backslash before another byte or at the end stays", "u1:a\\b\\", {{"u1", "a\\b\\"}}},
        {"a secret with two backslashes, byte for byte", "u1:\\\\" + k62 + "\n", {{"u1", "\\\\" + k62}}},
        {"a secret with a backslash and an n, byte for byte", "u1:a\\n" + k61 + "\n", {{"u1", "a\\n" + k61}}},
        {"an escaped colon loses its backslash", "u1:a\\:" + k62 + "\n", {{"u1", "a:" + k62}}},
        {"written escaped by a first version", "u1:\\\\" + k62 + "\\n\n", {{"u1", "\\" + k62 + "\n"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SharedSecrets back;
        parseSecretsText(c.text, back);
        EXPECT_EQ(back, c.expected);
    }
}

using listenertest::readFile;

// A store with the map it writes from, changed as AgentSecrets changes its own: the map first, under its
// lock, then the store told.
struct OwnedStore {
    std::mutex lock;
    SharedSecrets secrets;
    SecretsStore store;

    OwnedStore(const std::string& path, SharedSecrets initial, bool rewrite)
        : secrets(std::move(initial)), store(path, secrets, lock, rewrite) {}
    void put(const std::string& uuid, const std::string& secret) {
        std::lock_guard<std::mutex> guard(lock);
        secrets[uuid] = secret;
        store.put(uuid, secret);
    }
    void erase(const std::string& uuid) {
        std::lock_guard<std::mutex> guard(lock);
        secrets.erase(uuid);
        store.erase(uuid);
    }
    void clear() {
        std::lock_guard<std::mutex> guard(lock);
        secrets.clear();
        store.clear();
    }
    bool flush(int& error) { return store.flush(error); }
};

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
    const SecretsLoadReport report = loadSecretsFile(path, back);
    ASSERT_EQ(report.result, SecretsLoadResult::Loaded);
    EXPECT_TRUE(report.earlierFormat);
    EXPECT_EQ(back, (SharedSecrets{{"u2", "s2"}}));
    EXPECT_EQ(report.lines, 1u);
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
    ASSERT_EQ(loadSecretsFile(path, back).result, SecretsLoadResult::Loaded);
    EXPECT_EQ(back, (SharedSecrets{{"u1", "s1"}}));
    EXPECT_EQ(cacheFiles(), (std::vector<std::string>{"blocked", "tls_secrets.tmp"}));
}

TEST_F(SecretsCacheFileTest, MissingAndUnreadableFilesLoadNothing) {
    SharedSecrets back;
    EXPECT_EQ(loadSecretsFile(home_ + "/none", back).result, SecretsLoadResult::Missing);
    std::ofstream(home_ + "/damaged", std::ios::binary) << "garbage";
    const SecretsLoadReport report = loadSecretsFile(home_ + "/damaged", back);
    EXPECT_EQ(report.result, SecretsLoadResult::Damaged);
    EXPECT_EQ(report.unreadable, 1u);
    EXPECT_EQ(report.damagedCopy, home_ + "/damaged.damaged");
    EXPECT_TRUE(fs::exists(home_ + "/damaged.damaged"));
    EXPECT_TRUE(back.empty());
}

// The text protected whole, as a file of the earlier format holds it.
void writeEarlierFormat(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    const std::vector<uint8_t> blob = crypto::protectDataToBytes(text);
    ASSERT_FALSE(blob.empty());
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(blob.data()), std::streamsize(blob.size()));
}

// A file of the earlier format loads byte for byte as it was written (secrets holding "\\" or "\n" among
// them) and, written anew, becomes a log that loads the same; the file it replaced stays as the previous
// generation.
TEST_F(SecretsCacheFileTest, AFileOfTheEarlierFormatLoadsAndIsWrittenAnew) {
    const std::string path = home_ + "/secure/tls_secrets.tmp";
    const std::string tail(60, 'z');
    const SharedSecrets original{
        {"u1", "s1"}, {"u2", "\\\\" + tail + "\\\\"}, {"u3", "ab\\n" + tail}, {"u4", tail + "\\n\\\\"}};
    writeEarlierFormat(path, composeSecretsText(original));
    SharedSecrets loaded;
    const SecretsLoadReport report = loadSecretsFile(path, loaded);
    ASSERT_EQ(report.result, SecretsLoadResult::Loaded);
    EXPECT_TRUE(report.earlierFormat);
    EXPECT_EQ(loaded, original);
    EXPECT_EQ(report.filesRead, std::vector<std::string>{path});
    int error = 0;
    {
        OwnedStore owned(path, loaded, true);
        ASSERT_TRUE(owned.flush(error)) << error;
        EXPECT_EQ(owned.store.generationsWritten(), 1u);
    }
    EXPECT_EQ(readFile(path).rfind("VLSC2\n", 0), 0u);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    SharedSecrets again;
    const SecretsLoadReport second = loadSecretsFile(path, again);
    EXPECT_EQ(second.result, SecretsLoadResult::Loaded);
    EXPECT_FALSE(second.earlierFormat);
    EXPECT_EQ(again, original);
    EXPECT_EQ(cacheFiles(), (std::vector<std::string>{"tls_secrets.tmp", "tls_secrets.tmp.previous"}));
}

// Changes are appended, one record per write, and the log is written whole as a new generation once it holds
// many more records than the cache needs: it never grows with the number of changes.
TEST_F(SecretsCacheFileTest, ChangesAreAppendedAndTheLogIsCompacted) {
    const std::string path = home_ + "/secure/tls_secrets.tmp";
    SharedSecrets expected;
    int error = 0;
    {
        OwnedStore store(path, {}, false);
        store.put("u1", "s1");
        store.put("u2", "s2");
        store.put("u3", "");  // never kept
        store.erase("u1");
        ASSERT_TRUE(store.flush(error)) << error;
        expected = {{"u2", "s2"}};
        SharedSecrets back;
        ASSERT_EQ(loadSecretsFile(path, back).result, SecretsLoadResult::Loaded);
        EXPECT_EQ(back, expected);
        store.clear();
        store.put("u4", "secret-four-in-the-clear");
        expected = {{"u4", "secret-four-in-the-clear"}};
        const size_t changes = SecretsStore::kCompactMinimum + 50;
        for (size_t i = 0; i < changes; ++i) {
            store.put("churn", "secret-" + std::to_string(i));
            ASSERT_TRUE(store.flush(error)) << error;  // one record each
        }
        expected["churn"] = "secret-" + std::to_string(changes - 1);
        ASSERT_TRUE(store.flush(error)) << error;
        EXPECT_GE(store.store.generationsWritten(), 1u);
        EXPECT_FALSE(store.store.pending());
    }
    EXPECT_LT(fs::file_size(path), 400u * SecretsStore::kCompactMinimum);
    SharedSecrets back;
    ASSERT_EQ(loadSecretsFile(path, back).result, SecretsLoadResult::Loaded);
    EXPECT_EQ(back, expected);
    EXPECT_EQ(cacheFiles(), (std::vector<std::string>{"tls_secrets.tmp", "tls_secrets.tmp.previous"}));
    EXPECT_EQ(readFile(path).find("secret-four"), std::string::npos);  // protected
}

// One flipped byte in a generation's record: the damaged file is kept aside, the previous generation (the
// copy written with the last generation) is loaded and what can still be read of the damaged one on top of
// it, so nothing is lost; the report names both files. A file that is missing (an operator removed it to
// forget every secret) loads nothing, whatever generation is left beside it.
TEST_F(SecretsCacheFileTest, AFlippedByteCostsItsRecordAndThePreviousGenerationStandsIn) {
    const std::string path = home_ + "/secure/tls_secrets.tmp";
    int error = 0;
    { OwnedStore first(path, {{"u1", "s1"}, {"u2", "s2"}}, true); }
    {
        OwnedStore second(path, {{"u1", "s1"}, {"u2", "s2"}, {"u3", "s3"}}, true);
        ASSERT_TRUE(second.flush(error));
        second.put("u4", "s4");
        ASSERT_TRUE(second.flush(error));
    }
    std::string bytes = readFile(path);
    bytes[std::string("VLSC2\n").size() + 20] ^= 0x01;  // inside the generation's one record
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;

    SharedSecrets back;
    const SecretsLoadReport report = loadSecretsFile(path, back);
    EXPECT_EQ(report.result, SecretsLoadResult::Damaged);
    EXPECT_EQ(report.unreadable, 1u);
    EXPECT_TRUE(report.fromPrevious);
    EXPECT_EQ(report.filesRead, (std::vector<std::string>{path + ".previous", path}));
    EXPECT_EQ(back, (SharedSecrets{{"u1", "s1"}, {"u2", "s2"}, {"u3", "s3"}, {"u4", "s4"}}));
    EXPECT_EQ(readFile(path + ".damaged"), bytes);
    EXPECT_FALSE(fs::exists(path));

    SharedSecrets none;
    const SecretsLoadReport missing = loadSecretsFile(path, none);
    EXPECT_EQ(missing.result, SecretsLoadResult::Missing);
    EXPECT_FALSE(missing.fromPrevious);
    EXPECT_TRUE(missing.previousLeftUnread);
    EXPECT_TRUE(missing.filesRead.empty());
    EXPECT_TRUE(none.empty());
    // Written anew, the earlier generation no longer holds what the removed file held.
    {
        OwnedStore fresh(path, {}, true);
        ASSERT_TRUE(fresh.flush(error)) << error;
    }
    for (const std::string& file : {path, path + ".previous"}) {
        SharedSecrets back;
        ASSERT_EQ(loadSecretsFile(file, back).result, SecretsLoadResult::Loaded) << file;
        EXPECT_TRUE(back.empty()) << file;
    }
}

// A removal is written as a new generation whole, with a copy of it as the previous generation, before the
// next change: whichever line of the file is damaged (a crash in the middle of a write, a flipped byte), the
// load never brings back a secret that an erase or a clear took away, and never gives a uuid another secret
// than its last. Secrets learnt after the last generation may be lost with their record.
TEST_F(SecretsCacheFileTest, NoDamagedRecordBringsBackARemovedSecret) {
    const std::string path = home_ + "/secure/tls_secrets.tmp";
    struct Step {
        enum { Put, Erase, Clear } kind;
        std::string uuid;
        std::string secret;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    std::vector<Step> many;
    for (size_t i = 0; i < SecretsStore::kEntriesPerRecord + 10; ++i)
        many.push_back({Step::Put, "bulk-" + std::to_string(i), "old-" + std::to_string(i)});
    std::vector<Step> manyThenClear = many;
    manyThenClear.push_back({Step::Clear, "", ""});
    manyThenClear.push_back({Step::Put, "bulk-1", "new-1"});
    std::vector<Step> manyThenErase = many;
    manyThenErase.push_back({Step::Erase, "bulk-300", ""});
    manyThenErase.push_back({Step::Put, "late", "s"});
    const Case cases[] = {
        {"erase after two puts", {{Step::Put, "u1", "s1"}, {Step::Put, "u2", "s2"}, {Step::Erase, "u1", ""}}},
        {"erase, then a new secret for the uuid",
         {{Step::Put, "u1", "old"},
          {Step::Put, "u2", "s2"},
          {Step::Erase, "u1", ""},
          {Step::Put, "u1", "new"},
          {Step::Put, "u3", "s3"}}},
        {"clear after puts", {{Step::Put, "u1", "s1"}, {Step::Put, "u2", "s2"}, {Step::Clear, "", ""}}},
        {"clear of a generation of two records, then a new secret", manyThenClear},
        {"erase from a generation of two records", manyThenErase},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home_ + "/secure");
        SharedSecrets state;
        std::set<std::pair<std::string, std::string>> removed;
        {
            OwnedStore store(path, {}, false);
            int error = 0;
            for (const Step& step : c.steps) {
                if (step.kind == Step::Put) {
                    store.put(step.uuid, step.secret);
                    state[step.uuid] = step.secret;
                } else if (step.kind == Step::Erase) {
                    store.erase(step.uuid);
                    removed.insert({step.uuid, state[step.uuid]});
                    state.erase(step.uuid);
                } else {
                    store.clear();
                    for (const auto& entry : state) removed.insert(entry);
                    state.clear();
                }
                ASSERT_TRUE(store.flush(error)) << error;  // one write per step
            }
        }
        const std::string whole = readFile(path);
        const std::string previous = readFile(path + ".previous");
        SharedSecrets intact;
        ASSERT_EQ(loadSecretsFile(path, intact).result, SecretsLoadResult::Loaded);
        EXPECT_EQ(intact, state);
        for (size_t start = 0; start < whole.size(); start = whole.find('\n', start) + 1) {
            const size_t end = whole.find('\n', start);
            SCOPED_TRACE("line at " + std::to_string(start));
            std::string bytes = whole;
            bytes[start + (end - start) / 2] ^= 0x01;
            std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
            std::ofstream(path + ".previous", std::ios::binary | std::ios::trunc) << previous;
            SharedSecrets back;
            EXPECT_EQ(loadSecretsFile(path, back).result, SecretsLoadResult::Damaged);
            for (const auto& [uuid, secret] : back) {
                EXPECT_EQ(removed.count({uuid, secret}), 0u) << uuid << " came back";
                ASSERT_EQ(state.count(uuid), 1u) << uuid;
                EXPECT_EQ(state.at(uuid), secret) << uuid;
            }
        }
    }
}

}  // namespace
}  // namespace dorvane::velmora::collector
