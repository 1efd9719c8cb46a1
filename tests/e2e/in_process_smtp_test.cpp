// The e-mail action inside the test process: frames from the raw-packet queue reach aiosmtpd as mails; a
// server that refuses them keeps them through a stop in the backup file, and the next collector mails them
// once, as a backup; the action log of sent mails, one complete envelope of action triggers per host and
// mail, in UTC when the configuration says so.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <thread>

#include "collector/actions/action_thread_smtp.h"
#include "common/logging_file.h"
#include "components/api/exports.h"
#include "configuration/configuration_velmora_collector.h"
#include "platform/win32/clock.h"
#include "tests/actions/action_test_support.h"
#include "tests/actions/syslog_test_peers.h"
#include "tests/e2e/in_process_collector.h"
#include "tests/support/smtp_peer.h"

namespace {

using namespace e2e_test;
using action_test::record;
using dorvane::velmora::PBData;
using dorvane::velmora::collector::ActionThreadSmtp;
using dorvane::velmora::collector::PacketDispatcher;
using syslog_test::waitUntil;
using velmora_test::SmtpPeer;
using velmora_test::SmtpPeerOptions;

// The e-mail action that every envelope from hostEnvelope names. The backup file's name is built
// from it.
const char* const kMailAction = "5e1a0003-0000-4000-8000-000000000001";
// The action that each action-log envelope names, as the last test checks.
const char* const kLogAction = "5e1a0003-0000-4000-8000-000000000002";

// Builds one host's envelope for the e-mail action, with records numbered first to first+count-1.
// For example, ("alpha", 1, 2, x) gives records 1 and 2 with messages "message 1" and "message 2",
// and sequence number 1. Each record carries the host and a filter named after it, which is what
// the action-log triggers later echo.
PBData hostEnvelope(const std::string& host, int64_t first, int count, int64_t expiry) {
    PBData e;
    e.set_hostname(host);
    e.set_group("Workstations");
    e.set_sequencenr(first);
    e.set_timestampexpire(expiry);
    e.add_action(kMailAction);
    for (int i = 0; i < count; ++i) {
        PBEventLog r = record(1, "Application", first + i, "message " + std::to_string(first + i));
        r.set_computer(host);
        r.set_eventlogpackage("Package");
        r.set_filter("Filter " + host);
        *e.add_eventlog() = r;
    }
    return e;
}

// Every record 1..last mailed once; the subjects count them.
void expectEachOnce(const SmtpPeer& peer, int last) {
    // All mails are joined so that each message is counted across mails, however the records were
    // split between them.
    std::string all;
    int counted = 0;
    for (const auto& m : peer.messages()) {
        all += m.data;
        const size_t at = m.data.find("Subject: ");
        ASSERT_NE(at, std::string::npos);
        // The count is read just past the 8 characters of "Events: ", so a subject ending in
        // "Events: 2" adds 2.
        const size_t colon = m.data.find("Events: ", at);
        ASSERT_NE(colon, std::string::npos);
        counted += std::atoi(m.data.c_str() + colon + 8);
    }
    EXPECT_EQ(counted, last);
    for (int n = 1; n <= last; ++n)
        EXPECT_EQ(occurrences(all, "message " + std::to_string(n) + "\r\n"), 1u) << n;
}

class InProcessSmtpTest : public CollectorHome {
  protected:
    void SetUp() override {
        CollectorHome::SetUp();
        // This is paired with the destroy call in TearDown, so the mailer's process-wide state is
        // set up and torn down around each test.
        _QuillnetSSL_HTMLMailerS_StaticInit(nullptr);
    }
    void TearDown() override { _QuillnetSSL_HTMLMailerS_StaticDestroy(); }
    // Fills the email.reg fixture with the peer's port and the mail limit (0 unless given). Raw
    // registry lines in `extra` go into the fixture too.
    void configure(uint16_t port, const std::string& extra = "", uint32_t limit = 0) {
        importFixture("email.reg", {{"PORT", dword(port)},
                                    {"LIMIT", dword(limit)},
                                    {"STYLE", dword(0)},
                                    {"RECIPIENTS", "ann@example.test"},
                                    {"EXTRA", extra},
                                    {"OUT", outDirectory_}});
    }
    // Returns the event-log lines with the given id. The comma after the number keeps id 50 from
    // matching 502.
    std::vector<std::string> events(int id) const {
        std::vector<std::string> out;
        std::ifstream in(home_ + "/eventlog/Application.jsonl");
        for (std::string line; std::getline(in, line);)
            if (line.find("\"id\":" + std::to_string(id) + ",") != std::string::npos) out.push_back(line);
        return out;
    }
};

TEST_F(InProcessSmtpTest, FramesOfTwoHostsArriveAsMails) {
    SmtpPeer peer;
    configure(peer.port());
    InProcessCollector collector(tempDirectory_, false);
    // The expiry is ten minutes past the component clock's now, so no envelope expires while it
    // waits.
    const int64_t expiry = win32::time64() + 600;
    collector.send(hostEnvelope("alpha", 1, 2, expiry));
    collector.send(hostEnvelope("beta", 3, 1, expiry));
    ASSERT_TRUE(waitUntil([&] {
        int n = 0;
        // This counts records rather than mails, since how the three records are grouped into
        // mails is not fixed.
        for (const auto& m : peer.messages()) n += int(occurrences(m.data, "message "));
        return n >= 3;
    }));
    expectEachOnce(peer, 3);
    for (const auto& m : peer.messages()) {
        EXPECT_EQ(m.mailFrom, "collector@example.test");
        EXPECT_EQ(m.recipients, std::vector<std::string>{"ann@example.test"});
    }
}

TEST_F(InProcessSmtpTest, RefusedMailsSurviveAStopAndArriveOnceAsBackup) {
    const int64_t expiry = win32::time64() + 3600;
    {
        SmtpPeerOptions refusing;
        // The peer answers every DATA command with 554, so no mail is ever accepted.
        refusing.refuse = {"DATA=554 not now"};
        SmtpPeer down(refusing);
        configure(down.port());
        InProcessCollector collector(tempDirectory_, true);
        collector.send(hostEnvelope("alpha", 1, 2, expiry));
        collector.send(hostEnvelope("beta", 3, 1, expiry));
        // Refused, and in two passes when the first began before beta was queued: only an envelope that went
        // through a refused pass is marked as delivered again. Each refusal is one DATA command.
        ASSERT_TRUE(waitUntil([&] { return !events(502).empty(); }));
        ASSERT_TRUE(waitUntil([&] {
            const auto commands = down.commands();
            return std::count(commands.begin(), commands.end(), "DATA") >= 2;
        }));
        // Both envelopes are still queued after the refusals, which is what the stop at the end of
        // the scope must save.
        ASSERT_TRUE(waitUntil([&] { return collector.manager().thread(kMailAction)->queueCount() == 2; }));
        EXPECT_EQ(down.messageCount(), 0);
    }
    // This is the file the stop leaves in the temporary folder. The next collector, given the same
    // folder, replays it.
    const std::string backup = tempDirectory_ + "/action_backup_" + kMailAction + ".tmp";
    ASSERT_TRUE(std::filesystem::exists(backup));
    EXPECT_GT(std::filesystem::file_size(backup), 0u);

    SmtpPeer peer;
    configure(peer.port());
    InProcessCollector next(tempDirectory_, true);
    ASSERT_TRUE(waitUntil([&] {
        int n = 0;
        for (const auto& m : peer.messages()) n += int(occurrences(m.data, "message "));
        return n >= 3;
    }));
    // This pause leaves time for any repeated mail to arrive before the exactly-once check.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    expectEachOnce(peer, 3);
    for (const auto& m : peer.messages()) EXPECT_NE(m.data.find("[BACKUP]"), std::string::npos) << m.data;
    EXPECT_TRUE(waitUntil([&] { return !events(902).empty(); }));
    // Once the replay has been mailed, the backup file is emptied rather than deleted.
    EXPECT_TRUE(waitUntil([&] { return std::filesystem::file_size(backup) == 0; }));
}

// What the e-mail action hands to the action manager.
class RecordingDispatcher : public PacketDispatcher {
  public:
    // Keeps every envelope the action log hands over, in the order given.
    void dispatchItems(std::vector<PBData>&& items) override {
        for (PBData& item : items) received.push_back(std::move(item));
    }
    std::vector<PBData> received;
};

TEST_F(InProcessSmtpTest, ActionLogGivesOneCompleteEnvelopePerHostAndMail) {
    // Local time five hours ahead of UTC, so the two forms differ.
    const char* formerTz = std::getenv("TZ");
    // TZ is saved so that it can be restored, or unset again, once both passes are done.
    const std::string savedTz = formerTz ? formerTz : "";
    ::setenv("TZ", "<+05>-5", 1);
    ::tzset();
    // With TZ at five hours ahead, local time is hour 3 of the next day, which is why the triggers
    // expect day 14 in UTC and day 15 in local time.
    win32::ManualClock clock(1700000000);  // 22:13:20 UTC
    win32::ScopedClock scope(clock);
    // One pass with use_utc_time on and one with it off. Each pass gets a fresh peer,
    // configuration, thread and dispatcher.
    for (const bool utc : {true, false}) {
        SCOPED_TRACE(utc);
        SmtpPeer peer;
        // log_activity is set to 2 and the mail limit to 2 records, so four records need two
        // mails.
        configure(peer.port(), "\"log_activity\"=dword:00000002", 2);
        importText(
            "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora]\n"
            "\"use_utc_time\"=dword:0000000" +
            std::string(utc ? "1" : "0") + "\n");
        dorvane::velmora::configuration::ConfigurationVelmoraCollector configuration(
            dorvane::RegistryKey::localMachine().openSubKey("Software\\dorvanesoft\\velmora"));
        // The configuration must be reloaded before the action is looked up, or the imported
        // values would not be seen.
        configuration.reload();
        const auto mail = configuration.findActionByPosition(1);
        ASSERT_EQ(mail.type, 0);
        ASSERT_TRUE(mail.logActivityEnabled);
        dorvane::logging::LoggingFile log;
        // The action thread is driven directly, without a collector, so its action log goes only
        // to the recording dispatcher.
        ActionThreadSmtp thread(log, mail, false);
        RecordingDispatcher dispatcher;
        // Without this, the thread has nowhere to send its action log and the dispatcher stays
        // empty.
        thread.setActionLog(&dispatcher, &configuration);

        // SmtpLimit 2: mails [alpha 1, alpha 2] and [alpha 3, beta 4].
        std::list<dorvane::velmora::QueuedEnvelope> items;
        // beta is queued before alpha, yet alpha's records fill the first mail.
        items.emplace_back(hostEnvelope("beta", 4, 1, 1700000600));
        items.emplace_back(hostEnvelope("alpha", 1, 3, 1700000600));
        // The result counts records, not envelopes: 1 + 3 = 4.
        EXPECT_EQ(thread.processItems(items), 4);
        ASSERT_TRUE(peer.waitForMessages(2));

        // There is one envelope per host and mail: mail 1 gives alpha, and mail 2 gives both alpha
        // and beta, so 3 in all.
        ASSERT_EQ(dispatcher.received.size(), 3u);
        const struct {
            const char* host;
            std::vector<int64_t> records;
        } expected[] = {{"alpha", {1, 2}}, {"alpha", {3}}, {"beta", {4}}};
        std::set<int64_t> sequences;
        for (size_t k = 0; k < 3; ++k) {
            SCOPED_TRACE(k);
            // Complete: it serialises and parses back.
            std::string bytes;
            ASSERT_TRUE(dispatcher.received[k].SerializeToString(&bytes));
            PBData e;
            ASSERT_TRUE(e.ParseFromString(bytes));
            EXPECT_EQ(e.hostname(), expected[k].host);
            EXPECT_EQ(e.group(), "Workstations");
            ASSERT_EQ(e.action_size(), 1);
            EXPECT_EQ(e.action(0), kLogAction);
            // Every log envelope needs a sequence number of its own, so a repeat fails the insert.
            EXPECT_TRUE(sequences.insert(e.sequencenr()).second);
            // Made during the pass (the test clock moves with the component's waits).
            EXPECT_GE(e.timestampexpire(), 1700000000 + ActionThreadSmtp::kActionLogExpirySeconds);
            EXPECT_LE(e.timestampexpire(), win32::time64() + ActionThreadSmtp::kActionLogExpirySeconds);
            // There is one processed flag per trigger.
            EXPECT_EQ(e.processed_size(), e.actiontriggers_size());
            ASSERT_EQ(size_t(e.actiontriggers_size()), expected[k].records.size());
            for (int t = 0; t < e.actiontriggers_size(); ++t) {
                const auto& trigger = e.actiontriggers(t);
                EXPECT_EQ(trigger.eventrecordid(), expected[k].records[size_t(t)]);
                EXPECT_EQ(trigger.action(), "Mail");
                EXPECT_EQ(trigger.recipients(), "ann@example.test");
                EXPECT_EQ(trigger.type(), 0);
                EXPECT_EQ(trigger.package(), "Package");
                EXPECT_EQ(trigger.filter(), std::string("Filter ") + expected[k].host);
                EXPECT_EQ(trigger.eventlog(), "Application");
                EXPECT_EQ(trigger.eventsource(), "Service Control Manager");
                // 22 is the UTC hour of the test clock; 3 is the same instant five hours ahead.
                EXPECT_EQ(trigger.timestamp().hour(), utc ? 22 : 3);
                EXPECT_EQ(trigger.timestamp().day(), utc ? 14 : 15);
            }
        }
    }
    // The environment is put back as it was, since TZ is process-wide and would affect later
    // tests.
    if (formerTz) {
        ::setenv("TZ", savedTz.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

}  // namespace
