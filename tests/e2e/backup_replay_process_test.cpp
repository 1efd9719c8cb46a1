// The e-mail action's backup replay as a process: vl_collector_svc with its own VELMORA_HOME finds a backup
// file of 20 records, as a stopped collector leaves it, and mails them to aiosmtpd
// (tests/support/smtp_peer.py). The replayed mail meets a server that takes its DATA and keeps nothing; the
// collector is killed (SIGKILL) or stopped there, and the next start, against a server that works, mails
// every record. A replay whose mail goes removes the working copy once the mail is delivered.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "libs/protocol/backup_record.h"
#include "tests/e2e/agent_frames.h"
#include "tests/e2e/collector_process.h"
#include "tests/e2e/email_action_process.h"
#include "tests/support/child_process.h"
#include "tests/support/smtp_peer.h"

namespace {

using namespace velmora_e2e;
using velmora_test::SmtpPeer;
using velmora_test::SmtpPeerOptions;

constexpr const char* kMailAction = "5e1a0003-0000-4000-8000-000000000001";
constexpr int kRecords = 20;

class BackupReplayProcess : public EmailActionProcess {
  protected:
    std::string backupFile() const {
        return home() + "/temp/collector/action_backup_" + std::string(kMailAction) + ".tmp";
    }
    std::string workingCopy() const { return backupFile() + ".processing"; }

    // Record n's message: a mark that no other record's contains.
    static std::string mark(int n) { return "RPL" + std::to_string(n) + "X"; }
    // The backup file as a stopped collector leaves it: four envelopes of five records for the e-mail action,
    // expiring in an hour.
    void writeBackupFile() {
        auto list = envelopes("WKS-REPLAY", kMailAction, 4, kRecords / 4);
        std::vector<uint8_t> bytes;
        int n = 0;
        for (auto& e : list) {
            e.set_timestampexpire(int64_t(std::time(nullptr)) + 3600);
            for (auto& r : *e.mutable_eventlog()) r.set_message(mark(++n));
            ASSERT_TRUE(dorvane::velmora::appendBackupRecord(e, bytes));
        }
        std::filesystem::create_directories(home() + "/temp/collector");
        std::ofstream(backupFile(), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    // How often each record (index n - 1) arrived: its mark counted in the plain-text bodies of the mails the
    // server accepted, as Python's email package decodes them.
    std::vector<int> arrivals(const SmtpPeer& peer) {
        std::vector<int> counts(kRecords, 0);
        const auto messages = peer.messages();
        if (messages.empty()) return counts;
        const std::string script = dir_.file("bodies.py");
        std::ofstream(script) << R"(
import sys, email, email.policy
for f in sys.argv[1:]:
    m = email.message_from_binary_file(open(f, 'rb'), policy=email.policy.default)
    for p in m.walk():
        if p.get_content_type() == 'text/plain': print(p.get_content())
)";
        std::string command = "/usr/bin/python3 " + script;
        for (const auto& m : messages) command += " " + m.file;
        const std::string bodies = velmora_test::commandOutput(command + " 2>&1");
        for (int n = 1; n <= kRecords; ++n) counts[size_t(n - 1)] = int(countOf(bodies, mark(n)));
        return counts;
    }
    static bool allArrived(const std::vector<int>& counts) {
        for (int c : counts)
            if (c == 0) return false;
        return true;
    }
    bool holdsRecords(const std::string& file) const {
        std::error_code ec;
        return std::filesystem::exists(file, ec) && std::filesystem::file_size(file, ec) > 0;
    }
};

// The server has the replayed mail's DATA and keeps nothing: the records are nowhere but in the collector. A
// kill there leaves them on disk (the working copy), a stop writes them to the backup file; the next start
// mails every one. After a kill a record may come twice (counted); after a stop each comes once.
TEST_F(BackupReplayProcess, AReplayedMailThatTheServerDoesNotKeepArrivesAfterAKillOrAStop) {
    for (const bool kill : {true, false}) {
        SCOPED_TRACE(kill ? "SIGKILL" : "SIGINT");
        SmtpPeerOptions stalling;
        stalling.stallAfterData = true;
        auto stall = std::make_unique<SmtpPeer>(stalling);
        configure(stall->port());
        writeBackupFile();
        startCollector();
        ASSERT_TRUE(waitFor([&] {
            for (const std::string& c : stall->commands())
                if (c == "STALL") return true;
            return false;
        })) << debugLog();
        if (kill) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        } else {
            EXPECT_EQ(stopCollector(), 0);
        }
        stall.reset();
        EXPECT_TRUE(holdsRecords(workingCopy()) || holdsRecords(backupFile()))
            << "the records are on disk nowhere";
        if (!kill) {
            // The stop wrote them to the backup file: the copy has gone, no record is kept twice.
            EXPECT_FALSE(std::filesystem::exists(workingCopy()));
        }

        SmtpPeer peer;
        setSmtpPort(peer.port());
        std::filesystem::remove_all(home() + "/eventlog");
        startCollector();
        EXPECT_TRUE(waitFor([&] { return allArrived(arrivals(peer)); }, 60)) << debugLog();
        // Delivered: the working copy goes, and the stop leaves nothing behind.
        EXPECT_TRUE(waitFor([&] { return !std::filesystem::exists(workingCopy()); }, 10));
        EXPECT_EQ(stopCollector(), 0);
        EXPECT_FALSE(std::filesystem::exists(workingCopy()));
        EXPECT_FALSE(holdsRecords(backupFile()));
        const std::vector<int> counts = arrivals(peer);
        int duplicates = 0;
        for (int n = 1; n <= kRecords; ++n) {
            EXPECT_GE(counts[size_t(n - 1)], 1) << mark(n);
            if (!kill) {
                EXPECT_EQ(counts[size_t(n - 1)], 1) << mark(n);
            }
            duplicates += std::max(0, counts[size_t(n - 1)] - 1);
        }
        std::printf("%s: %d records arrived twice or more\n", kill ? "SIGKILL" : "SIGINT", duplicates);
        EXPECT_LE(duplicates, kRecords);
        std::filesystem::remove_all(dir_.file("home"));
    }
}

// A server that works: the replay mails each record once, and its working copy stays until the mail is
// delivered, then goes; the backup file is left empty.
TEST_F(BackupReplayProcess, AReplayedMailThatGoesArrivesOnceAndTheWorkingCopyGoesAfterIt) {
    SmtpPeer peer;
    configure(peer.port());
    writeBackupFile();
    startCollector();
    ASSERT_TRUE(waitFor([&] { return allArrived(arrivals(peer)); }, 60)) << debugLog();
    EXPECT_TRUE(waitFor([&] { return !std::filesystem::exists(workingCopy()); }, 10));
    EXPECT_EQ(stopCollector(), 0);
    const std::vector<int> counts = arrivals(peer);
    for (int n = 1; n <= kRecords; ++n) EXPECT_EQ(counts[size_t(n - 1)], 1) << mark(n);
    EXPECT_FALSE(std::filesystem::exists(workingCopy()));
    EXPECT_FALSE(holdsRecords(backupFile()));
    EXPECT_EQ(eventLines(902).size(), 1u) << eventLog();
}

}  // namespace
