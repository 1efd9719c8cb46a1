// The e-mail action's pace as mail servers meet it: vl_collector_svc with the action of
// tests/e2e/fixtures/email.reg, fed by vl_agent, mailing to aiosmtpd (tests/support/smtp_peer.py). A server
// slow to take a mail still gets one pass per polling interval (with and without a send limit); hosts whose
// mail goes to three servers (a host variable in SmtpHostname), one of which refuses the sender, fails every
// mail or cannot be reached, while the other two keep getting their mail at the action's pace; a sender
// refused for a while is served by the next pass once the server takes it again; an action whose settings
// a reading could not take whole says so in its failure line.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/email_action_process.h"
#include "tests/support/smtp_peer.h"

namespace {

using namespace velmora_e2e;
using velmora_test::SmtpPeer;
using velmora_test::SmtpPeerOptions;

constexpr const char* kMailAction = "5e1a0003-0000-4000-8000-000000000001";

class SmtpPace : public EmailActionProcess {
  protected:
    // The records the server took, by the "Events: N" of each subject.
    static int mailedRecords(const SmtpPeer& peer) {
        int n = 0;
        for (const auto& m : peer.messages()) {
            const size_t at = m.data.find("Events: ");
            if (at != std::string::npos) n += std::atoi(m.data.c_str() + at + 8);
        }
        return n;
    }
    static int commandCount(const SmtpPeer& peer, const std::string& verb) {
        int n = 0;
        for (const std::string& c : peer.commands()) n += c.rfind(verb, 0) == 0 ? 1 : 0;
        return n;
    }
    int send(const std::string& host, int count = 1, const char* rate = "0") {
        return agent({"--count", std::to_string(count), "--events", "1", "--host", host, "--rate", rate,
                      "--action", kMailAction});
    }
};

// A server that answers the final dot only after two seconds, a polling interval of six seconds, one envelope
// a second for twelve seconds: twelve seconds of arrivals meet at most three passes, so every record arrives
// in at most three mails, and a send limit of three mails per ten minutes loses none of them.
TEST_F(SmtpPace, ASlowServerGetsOnePassPerPollingInterval) {
    for (const bool limit : {false, true}) {
        SCOPED_TRACE(limit ? "a limit of three mails per ten minutes" : "no limit");
        SmtpPeerOptions slow;
        slow.dataDelay = 2;
        SmtpPeer peer(slow);
        std::string extra = "\"polling_interval\"=dword:00000006\n";
        if (limit)
            extra +=
                "\"limit_type\"=dword:00000002\n\"limit_value\"=dword:00000003\n"
                "\"limit_period\"=dword:0000000a\n\"limit_scale\"=dword:00000000\n";
        configure(peer.port(), 0, extra);
        startCollector();
        ASSERT_EQ(send("alpha", 12, "1"), 0) << readFile(dir_.file("agent.err"));
        // The last arrival is mailed within two intervals and a session.
        ASSERT_TRUE(waitFor([&] { return mailedRecords(peer) >= 12 || commandCount(peer, "KEPT") >= 4; }, 40))
            << debugLog();
        std::this_thread::sleep_for(std::chrono::seconds(3));  // a mail under way has its answer
        EXPECT_EQ(stopCollector(), 0);
        EXPECT_EQ(mailedRecords(peer), 12) << debugLog();
        EXPECT_LE(peer.messageCount(), 3) << debugLog();
        EXPECT_FALSE(contains(debugLog(), "Threshold limit is exceeded")) << debugLog();
        std::filesystem::remove_all(home());
    }
}

// Three hosts whose mail goes to three servers on one port (127.0.0.1, .2 and .3, the host variable in
// SmtpHostname), a polling interval of 0. The third server refuses the sender, fails every mail, or is not
// there: its host's records come back to the queue and are tried by every pass, while each record of the
// other two hosts is mailed within the pass that follows its arrival; a failed mail's line names the action
// and the server, as a failed connect's does. At the stop nothing is lost: the third host's records are in
// the backup file.
TEST_F(SmtpPace, AFailingServerHoldsBackOnlyTheMailOfItsOwnHosts) {
    struct Case {
        const char* name;
        std::vector<std::string> refuse;  // none: nothing listens on the third address
        const char* line;                 // how the debug log tells the failure
    };
    const Case cases[] = {
        {"refuses the sender", {"MAIL=451 4.3.0 try again later"}, "Unable to submit email: "},
        {"fails every mail", {"DATA=451 4.3.0 local error"}, "Unable to submit email: "},
        {"is not there", {}, "Unable to connect to SMTP server due to error: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpPeer first;
        SmtpPeerOptions options;
        options.port = first.port();
        options.address = "127.0.0.2";
        SmtpPeer second(options);
        std::unique_ptr<SmtpPeer> failing;
        if (!c.refuse.empty()) {
            options.address = "127.0.0.3";
            options.refuse = c.refuse;
            failing = std::make_unique<SmtpPeer>(options);
        }
        configure(first.port(), 0, "", "ann@example.test");
        ASSERT_EQ(reg({"add", "HKLM\\Software\\dorvanesoft\\velmora\\Targets\\Mail", "/v", "SmtpHostname",
                       "/t", "REG_SZ", "/d", "$HOSTNAME", "/f"}),
                  0);
        startCollector();
        ASSERT_EQ(send("127.0.0.3"), 0) << readFile(dir_.file("agent.err"));
        const std::string failureLine =
            std::string(c.line) + "\"Mail\" at 127.0.0.3:" + std::to_string(first.port()) + ": ";
        ASSERT_TRUE(waitFor([&] { return contains(debugLog(), failureLine); })) << debugLog();
        // The failing server has been tried for a while: long enough for a pause of the action's own,
        // doubling from a second, to reach eight seconds.
        std::this_thread::sleep_for(std::chrono::seconds(7));
        for (int k = 1; k <= 4; ++k) {
            SCOPED_TRACE(k);
            ASSERT_EQ(send("127.0.0.1"), 0);
            ASSERT_EQ(send("127.0.0.2"), 0);
            const auto sent = std::chrono::steady_clock::now();
            ASSERT_TRUE(waitFor([&] { return mailedRecords(first) == k && mailedRecords(second) == k; }))
                << debugLog();
            EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(3)) << debugLog();
        }
        if (failing) {
            // Tried again pass after pass, never taken.
            EXPECT_GE(commandCount(*failing, "MAIL"), 10);
            EXPECT_EQ(failing->messageCount(), 0);
        }
        EXPECT_EQ(stopCollector(), 0);
        EXPECT_EQ(mailedRecords(first), 4);
        EXPECT_EQ(mailedRecords(second), 4);
        EXPECT_FALSE(contains(debugLog(), "next attempt in milliseconds")) << debugLog();
        const std::string backup = home() + "/temp/collector/action_backup_" + kMailAction + ".tmp";
        std::error_code ec;
        EXPECT_GT(std::filesystem::file_size(backup, ec), 0u) << "the third host's record was lost";
        std::filesystem::remove_all(home());
    }
}

// The server refuses the sender (451 to MAIL FROM) for seven seconds, a polling interval of 0: the action
// asks again at its pace, and once the server takes the sender again the next pass mails the records, not a
// pause of the action's own later.
TEST_F(SmtpPace, ARecoveredServerIsServedByTheNextPass) {
    SmtpPeerOptions options;
    options.refusalsWhile = dir_.file("refusing");
    std::ofstream(options.refusalsWhile) << "1";
    options.refuse = {"MAIL=451 4.3.0 sender check failed, try again later"};
    SmtpPeer peer(options);
    configure(peer.port(), 0);
    startCollector();
    ASSERT_EQ(send("alpha", 2), 0) << readFile(dir_.file("agent.err"));
    ASSERT_TRUE(waitFor([&] { return commandCount(peer, "MAIL") >= 1; })) << debugLog();
    std::this_thread::sleep_for(std::chrono::seconds(7));
    EXPECT_GE(commandCount(peer, "MAIL"), 8) << "asked again at the action's pace";
    std::filesystem::remove(options.refusalsWhile);
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitFor([&] { return mailedRecords(peer) >= 2; })) << debugLog();
    EXPECT_LT(std::chrono::steady_clock::now() - back, std::chrono::seconds(3)) << debugLog();
    EXPECT_EQ(stopCollector(), 0);
    EXPECT_EQ(mailedRecords(peer), 2);
    EXPECT_EQ(peer.messageCount(), 1);
}

// A value missing in the e-mail action's key before its recipients (here SmtpSender): event 101 names it,
// and so does the action's failure line, instead of a look-up of the mail exchangers of no recipient that
// nobody meant.
TEST_F(SmtpPace, AnIncompleteActionsFailureLineNamesTheMissingValue) {
    SmtpPeer peer;
    configure(peer.port(), 0);
    ASSERT_EQ(
        reg({"delete", "HKLM\\Software\\dorvanesoft\\velmora\\Targets\\Mail", "/v", "SmtpSender", "/f"}), 0);
    startCollector();
    ASSERT_TRUE(waitFor([&] { return !eventLines(101).empty(); })) << eventLog();
    EXPECT_TRUE(contains(eventLines(101).front(), "SmtpSender")) << eventLines(101).front();
    ASSERT_EQ(send("alpha"), 0) << readFile(dir_.file("agent.err"));
    const std::string line =
        "Unable to connect to SMTP server due to error: \"Mail\" at no server: The action's "
        "settings are incomplete: value \"SmtpSender\" is missing";
    ASSERT_TRUE(waitFor([&] { return contains(debugLog(), line); })) << debugLog();
    EXPECT_EQ(stopCollector(), 0);
    EXPECT_FALSE(contains(debugLog(), "No mail exchanger found")) << debugLog();
    EXPECT_EQ(peer.messageCount(), 0);
}

}  // namespace
