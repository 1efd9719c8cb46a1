// The agent secrets' contract on its own: trust on first use, host names claimed by one agent at a time,
// resets that forget secrets but not claims (the uuid's next authentication is a first use, its old secret
// included), what reaches the disk (also when damage takes what was learnt after a reset, and files with the
// digest lines of an earlier version), and readers on another thread.
#include "collector/listeners/agent_secrets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/files.h"
#include "tests/support/home_test.h"

namespace dorvane::velmora::collector {
namespace {

using Verdict = AgentSecrets::Verdict;

std::string agentUuid(char c) { return std::string(36, c); }
std::string agentSecret(char c) { return std::string(64, c); }

class AgentSecretsTest : public velmora_test::HomeTest {
  protected:
    std::string path() const { return home_ + "/secure/tls_secrets.tmp"; }
};

// Steps on one AgentSecrets: a check (host, uuid, secret) with its verdict, or a change between checks.
TEST_F(AgentSecretsTest, TrustOnFirstUseTable) {
    struct Step {
        char what;  // 'C' check, 'L' agentLeft(host), 'F' forget(uuid), 'A' forgetAll
        std::string host;
        char uuid;
        char secret;
        Verdict verdict;  // 'C'
        char claimedBy;   // 'C' with kConflict
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases{
        {"first use, then the same secret, then another",
         {{'C', "wks-1", '1', 'a', Verdict::kFirstUse, 0},
          {'C', "wks-1", '1', 'a', Verdict::kKnown, 0},
          {'C', "wks-1", '1', 'b', Verdict::kIncorrect, 0}}},
        {"a known agent under any name still needs its secret",
         {{'C', "wks-1", '1', 'a', Verdict::kFirstUse, 0}, {'C', "other", '1', 'b', Verdict::kIncorrect, 0}}},
        {"a claimed name (any letter case) refuses a new agent until its agent left",
         {{'C', "WKS-1", '1', 'a', Verdict::kFirstUse, 0},
          {'C', "wks-1", '2', 'b', Verdict::kConflict, '1'},
          {'L', "Wks-1", 0, 0, Verdict::kKnown, 0},
          {'C', "wks-1", '2', 'b', Verdict::kFirstUse, 0}}},
        {"a forgotten agent is trusted anew with the secret it keeps, its name still its own",
         {{'C', "wks-1", '1', 'a', Verdict::kFirstUse, 0},
          {'F', "", '1', 0, Verdict::kKnown, 0},
          {'C', "wks-1", '1', 'a', Verdict::kFirstUse, 0},
          {'C', "wks-1", '1', 'a', Verdict::kKnown, 0},
          {'C', "wks-1", '1', 'b', Verdict::kIncorrect, 0}}},
        {"a forgotten agent is trusted anew with a new secret; the old one is then refused",
         {{'C', "wks-1", '1', 'a', Verdict::kFirstUse, 0},
          {'F', "", '1', 0, Verdict::kKnown, 0},
          {'C', "wks-1", '1', 'b', Verdict::kFirstUse, 0},
          {'C', "wks-1", '1', 'a', Verdict::kIncorrect, 0}}},
        {"a reset forgets every secret, not the claims; each uuid's next secret is kept",
         {{'C', "wks-1", '1', 'a', Verdict::kFirstUse, 0},
          {'C', "wks-2", '2', 'a', Verdict::kFirstUse, 0},
          {'A', "", 0, 0, Verdict::kKnown, 0},
          {'C', "wks-1", '3', 'c', Verdict::kConflict, '1'},
          {'C', "wks-2", '2', 'a', Verdict::kFirstUse, 0},
          {'C', "wks-2", '2', 'c', Verdict::kIncorrect, 0},
          {'C', "wks-1", '1', 'c', Verdict::kFirstUse, 0},
          {'C', "wks-3", '3', 'a', Verdict::kFirstUse, 0}}},
        {"the secret of a forgotten agent is another agent's to keep",
         {{'C', "wks-1", '1', 'a', Verdict::kFirstUse, 0},
          {'F', "", '1', 0, Verdict::kKnown, 0},
          {'C', "wks-2", '2', 'a', Verdict::kFirstUse, 0}}},
    };
    for (size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.name);
        AgentSecrets secrets(path() + std::to_string(k));
        secrets.load();
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            SCOPED_TRACE(i);
            switch (step.what) {
                case 'C': {
                    const AgentSecrets::Check check =
                        secrets.check(step.host, agentUuid(step.uuid), agentSecret(step.secret));
                    EXPECT_EQ(check.verdict, step.verdict);
                    EXPECT_EQ(check.claimedBy, step.claimedBy ? agentUuid(step.claimedBy) : "");
                    break;
                }
                case 'L':
                    secrets.agentLeft(step.host);
                    break;
                case 'F':
                    EXPECT_TRUE(secrets.forget(agentUuid(step.uuid)));
                    EXPECT_FALSE(secrets.forget(agentUuid(step.uuid)));
                    break;
                default:
                    secrets.forgetAll();
                    EXPECT_EQ(secrets.secretCount(), 0u);
            }
        }
    }
}

// What a new start finds: the secrets learnt and not forgotten once flush returned; the claims are not kept.
TEST_F(AgentSecretsTest, ANewStartFindsWhatWasFlushed) {
    {
        AgentSecrets secrets(path());
        EXPECT_EQ(secrets.load().report.result, SecretsLoadResult::Missing);
        EXPECT_EQ(secrets.check("wks-1", agentUuid('1'), agentSecret('a')).verdict, Verdict::kFirstUse);
        EXPECT_EQ(secrets.check("wks-2", agentUuid('2'), agentSecret('b')).verdict, Verdict::kFirstUse);
        EXPECT_TRUE(secrets.forget(agentUuid('2')));
        int error = 0;
        EXPECT_TRUE(secrets.flush(error)) << error;
        EXPECT_FALSE(secrets.savePending());
    }
    AgentSecrets secrets(path());
    const AgentSecrets::Loaded loaded = secrets.load();
    EXPECT_EQ(loaded.report.result, SecretsLoadResult::Loaded);
    EXPECT_EQ(loaded.uuids, std::vector<std::string>{agentUuid('1')});
    EXPECT_EQ(secrets.claimCount(), 0u);
    EXPECT_EQ(secrets.check("renamed", agentUuid('1'), agentSecret('x')).verdict, Verdict::kIncorrect);
    EXPECT_EQ(secrets.check("wks-2", agentUuid('2'), agentSecret('c')).verdict, Verdict::kFirstUse);
}

// A removal, then the removed agent's new secret learnt and appended; the file's last record (that secret) is
// damaged before the next start. That start has lost the new secret and does not know the agent, but the
// secret the removal took is not back either (the removal wrote a generation of its own): the agent is
// trusted anew at its next authentication. The file written anew after the damage keeps what it learnt.
TEST_F(AgentSecretsTest, ARemovalHoldsWhenDamageLosesTheSecretLearntSince) {
    {
        AgentSecrets secrets(path());
        secrets.load();
        EXPECT_EQ(secrets.check("wks-1", agentUuid('1'), agentSecret('a')).verdict, Verdict::kFirstUse);
        EXPECT_EQ(secrets.check("wks-2", agentUuid('2'), agentSecret('o')).verdict, Verdict::kFirstUse);
        int error = 0;
        ASSERT_TRUE(secrets.flush(error)) << error;
        EXPECT_TRUE(secrets.forget(agentUuid('1')));
        ASSERT_TRUE(secrets.flush(error)) << error;
        EXPECT_EQ(secrets.check("wks-1", agentUuid('1'), agentSecret('b')).verdict, Verdict::kFirstUse);
        ASSERT_TRUE(secrets.flush(error)) << error;
    }
    std::string bytes = velmora_test::readFile(path());
    ASSERT_EQ(bytes.back(), '\n');
    const size_t last = bytes.rfind('\n', bytes.size() - 2) + 1;
    bytes[last + (bytes.size() - 1 - last) / 2] ^= 0x01;
    std::ofstream(path(), std::ios::binary | std::ios::trunc) << bytes;

    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        AgentSecrets secrets(path());
        const AgentSecrets::Loaded loaded = secrets.load();
        EXPECT_EQ(loaded.report.result, start == 0 ? SecretsLoadResult::Damaged : SecretsLoadResult::Loaded);
        EXPECT_EQ(secrets.check("wks-2", agentUuid('2'), agentSecret('o')).verdict, Verdict::kKnown);
        if (start == 0) {
            EXPECT_FALSE(secrets.holdsSecretFor(agentUuid('1')));
            EXPECT_EQ(secrets.check("wks-1", agentUuid('1'), agentSecret('c')).verdict, Verdict::kFirstUse);
        } else {
            EXPECT_EQ(secrets.check("wks-1", agentUuid('1'), agentSecret('a')).verdict, Verdict::kIncorrect);
            EXPECT_EQ(secrets.check("wks-1", agentUuid('1'), agentSecret('c')).verdict, Verdict::kKnown);
        }
        int error = 0;
        ASSERT_TRUE(secrets.flush(error)) << error;
    }
}

// A file an earlier version wrote with digest lines ("x" and 64 hexadecimal digits, for secrets a reset took
// away) loads its secrets and ignores the digests: the agent whose secret a digest names is trusted anew with
// it. The file is written anew at once, without them.
TEST_F(AgentSecretsTest, AFileWithDigestLinesOfAnEarlierVersionLoadsWithoutThem) {
    const std::string changes =
        "+" + agentUuid('1') + ":" + agentSecret('a') + "\nx" + std::string(64, 'c') + "\n";
    const std::string record = secrets_file::protectedRecordLine(changes);
    ASSERT_FALSE(record.empty());
    std::filesystem::create_directories(home_ + "/secure");
    velmora_test::writeFile(path(), std::string(secrets_file::kLogMagicLine) + record);
    {
        AgentSecrets secrets(path());
        const AgentSecrets::Loaded loaded = secrets.load();
        EXPECT_EQ(loaded.report.result, SecretsLoadResult::Loaded);
        EXPECT_TRUE(loaded.report.obsoleteLines);
        EXPECT_EQ(loaded.uuids, std::vector<std::string>{agentUuid('1')});
        EXPECT_EQ(secrets.check("wks-2", agentUuid('2'), agentSecret('b')).verdict, Verdict::kFirstUse);
        int error = 0;
        ASSERT_TRUE(secrets.flush(error)) << error;
    }
    AgentSecrets secrets(path());
    const AgentSecrets::Loaded loaded = secrets.load();
    EXPECT_EQ(loaded.report.result, SecretsLoadResult::Loaded);
    EXPECT_FALSE(loaded.report.obsoleteLines);
    EXPECT_EQ(secrets.check("wks-1", agentUuid('1'), agentSecret('a')).verdict, Verdict::kKnown);
    EXPECT_EQ(secrets.check("wks-2", agentUuid('2'), agentSecret('b')).verdict, Verdict::kKnown);
}

// The health check reads claims from its own thread while the listener thread checks agents and lets them
// go: no torn read (the sanitizer tree sees a race at once).
TEST_F(AgentSecretsTest, ReadersOnAnotherThread) {
    AgentSecrets secrets(path());
    secrets.load();
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            const std::string uuid = secrets.uuidOfHost("wks-7");
            EXPECT_TRUE(uuid.empty() || uuid == agentUuid('7'));
            secrets.claimCount();
            secrets.holdsSecretFor(agentUuid('7'));
        }
    });
    for (int i = 0; i < 2000; ++i) {
        const std::string host = "wks-" + std::to_string(i % 10);
        secrets.check(host, agentUuid(char('0' + i % 10)), agentSecret('a'));
        secrets.agentLeft(host);
    }
    done = true;
    reader.join();
    EXPECT_EQ(secrets.secretCount(), 10u);
}

}  // namespace
}  // namespace dorvane::velmora::collector
