// What an operator meets when setting the collector up by hand: vl_collector_svc with its own VELMORA_HOME,
// the packaged defaults and the example actions of packaging/examples imported with velmora-reg (only the
// peers' ports put in), fed by vl_agent over TCP and delivering to a UDP syslog receiver, aiosmtpd and a
// file; the change counter set lower while the collector runs; actions that cannot be read whole; and the
// debug log at the quiet level 2.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/collector_process.h"
#include "tests/support/child_process.h"
#include "tests/support/smtp_peer.h"

namespace {

using namespace velmora_e2e;
using velmora_test::SmtpPeer;

constexpr const char* kDefaultTextAction = "8c1f6f0e-5a3b-4d27-9e41-0d7b2c5a9f10";
constexpr const char* kExampleSyslog = "3d5b1c2e-7a40-4f6b-9c1d-2e8f0a6b5c21";
constexpr const char* kExampleMail = "3d5b1c2e-7a40-4f6b-9c1d-2e8f0a6b5c22";
constexpr const char* kExampleText = "3d5b1c2e-7a40-4f6b-9c1d-2e8f0a6b5c23";
const std::string kTargets = "[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora\\Targets\\";

std::string hex(int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

class OperatorSetup : public CollectorProcess {
  protected:
    // A fresh home with the packaged defaults, the clear-text listener on a free port, the TLS listener off.
    void packagedDefaults() {
        std::filesystem::create_directories(home());
        importFile(std::string(VELMORA_SOURCE_DIR) + "/packaging/default.reg");
        port_ = velmora_test::freeTcpPortOutsideEphemeralRange();
        ownListener();
    }
    // The clear-text listener on the test's port, the TLS listener off (the packaged ports are not the
    // test's).
    void ownListener() {
        importReg(
            "[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora\\collector]\n"
            "\"plain_enable\"=dword:00000001\n\"plain_port\"=dword:" +
            hex(port_) + "\n\"secure_enable\"=dword:00000000\n");
    }
    void importFile(const std::string& file) {
        ASSERT_EQ(reg({"import", file}), 0) << readFile(dir_.file("reg.err"));
    }
    // packaging/`name` as it stands, but for the lines `replace` names (whole lines, which must be there),
    // imported into the store.
    void importPackaged(const std::string& name,
                        const std::vector<std::pair<std::string, std::string>>& replace) {
        std::string text = readFile(std::string(VELMORA_SOURCE_DIR) + "/packaging/" + name);
        for (const auto& [line, by] : replace) {
            const size_t at = text.find("\n" + line + "\n");
            ASSERT_NE(at, std::string::npos) << name << " has no line " << line;
            text.replace(at + 1, line.size(), by);
        }
        const std::string file = dir_.file(std::filesystem::path(name).filename().string());
        std::ofstream(file, std::ios::binary) << text;
        importFile(file);
    }
    void setTrigger(int value) {
        ASSERT_EQ(
            reg({"add", kNotify, "/v", "trigger", "/t", "REG_DWORD", "/d", std::to_string(value), "/f"}), 0);
    }
    // The text of the file of the day whose name starts with `prefix` in the home folder; empty while none.
    std::string dayFile(const std::string& prefix) {
        for (const auto& entry : std::filesystem::directory_iterator(home()))
            if (entry.path().filename().string().rfind(prefix, 0) == 0) return readFile(entry.path());
        return std::string();
    }
    int sendTo(const char* action, int envelopes, int records) {
        return agent(
            {"--count", std::to_string(envelopes), "--events", std::to_string(records), "--action", action});
    }
};

// Each example, imported as it stands (the peers' ports put in), delivers what an agent sends, and none of
// them is reported as incomplete.
TEST_F(OperatorSetup, EachExampleActionDeliversToItsPeer) {
    UdpReceiver syslog;
    SmtpPeer mail;
    packagedDefaults();
    importPackaged("examples/syslog.reg",
                   {{"\"SyslogPort\"=dword:00000202", "\"SyslogPort\"=dword:" + hex(syslog.port())}});
    importPackaged("examples/email.reg",
                   {{"\"SmtpPort\"=dword:00000019", "\"SmtpPort\"=dword:" + hex(mail.port())}});
    importPackaged("examples/text_file.reg", {});
    startCollector();

    ASSERT_EQ(sendTo(kExampleSyslog, 2, 3), 0) << readFile(dir_.file("agent.err"));
    ASSERT_EQ(sendTo(kExampleMail, 2, 3), 0) << readFile(dir_.file("agent.err"));
    ASSERT_EQ(sendTo(kExampleText, 2, 3), 0) << readFile(dir_.file("agent.err"));

    EXPECT_TRUE(waitFor([&] { return syslog.messages().size() == 6; })) << syslog.messages().size();
    for (const std::string& line : syslog.messages()) EXPECT_TRUE(contains(line, "velmora ")) << line;

    EXPECT_TRUE(waitFor([&] { return !mail.messages().empty(); })) << debugLog();
    std::string mails;
    for (const auto& m : mail.messages()) {
        EXPECT_EQ(m.mailFrom, "collector@example.com");
        EXPECT_EQ(m.recipients, std::vector<std::string>{"ops@example.com"});
        mails += m.data;
    }
    EXPECT_TRUE(contains(mails, "Subject: Velmora: ")) << mails;

    std::string text;
    EXPECT_TRUE(waitFor([&] { return countOf(text = dayFile("events_text_"), "WKS-") >= 6; })) << text;

    EXPECT_TRUE(eventLines(101).empty()) << eventLog();
    EXPECT_TRUE(eventLines(144).empty()) << eventLog();
    EXPECT_EQ(stopCollector(), 0);
}

// Importing the packaged defaults while the collector runs sets the counter back to 0; the operator then sets
// it to 1, below the height it had: the collector reloads and delivers to the action added meanwhile.
TEST_F(OperatorSetup, ACounterSetLowerReloadsTheSettings) {
    UdpReceiver syslog;
    packagedDefaults();
    setTrigger(5);
    startCollector();

    // The packaged file with the test's listener (its fixed ports could be taken on this machine).
    importPackaged("default.reg", {{"\"plain_port\"=dword:00001388", "\"plain_port\"=dword:" + hex(port_)},
                                   {"\"secure_enable\"=dword:00000001", "\"secure_enable\"=dword:00000000"}});
    importPackaged("examples/syslog.reg",
                   {{"\"SyslogPort\"=dword:00000202", "\"SyslogPort\"=dword:" + hex(syslog.port())}});
    setTrigger(1);
    // Until the reload the records go nowhere (event 144); the agent sends again until some arrive.
    EXPECT_TRUE(waitFor(
        [&] {
            EXPECT_EQ(sendTo(kExampleSyslog, 1, 1), 0);
            return waitFor([&] { return !syslog.messages().empty(); }, 1);
        },
        30))
        << debugLog();
    EXPECT_EQ(stopCollector(), 0);
}

// The operator's e-mail action with server, port, from and to, and syslog action with host and port only:
// each gap is told once (event 101 naming the action's key and the missing value), not again at every reload.
// The syslog action's missing "use_collector" is no gap (an action of the agents alone).
TEST_F(OperatorSetup, AnIncompleteActionIsReportedOnceNamingItsKeyAndTheMissingValue) {
    packagedDefaults();
    importReg(kTargets +
              "Mail to ops]\n\"type\"=dword:00000000\n\"Position\"=dword:00000005\n"
              "\"enable\"=dword:00000001\n\"use_collector\"=dword:00000001\n"
              "\"uuid\"=\"3d5b1c2e-7a40-4f6b-9c1d-2e8f0a6b5c31\"\n\"SmtpHostname\"=\"127.0.0.1\"\n"
              "\"SmtpPort\"=dword:00000019\n\"SmtpSenderEmail\"=\"collector@example.com\"\n"
              "\"SmtpRecipients\"=\"ops@example.com\"\n\n" +
              kTargets +
              "Syslog to siem]\n\"type\"=dword:00000002\n\"Position\"=dword:00000006\n"
              "\"enable\"=dword:00000001\n\"uuid\"=\"3d5b1c2e-7a40-4f6b-9c1d-2e8f0a6b5c32\"\n"
              "\"SyslogHost\"=\"127.0.0.1\"\n\"SyslogPort\"=dword:00000202\n");
    startCollector();
    ASSERT_TRUE(waitFor([&] { return eventLines(101).size() >= 2; })) << eventLog();

    // Two reloads, each applied (event 100), tell nothing again.
    for (int trigger = 1; trigger <= 2; ++trigger) {
        setTrigger(trigger);
        ASSERT_TRUE(waitFor([&] { return eventLines(100).size() >= size_t(trigger); })) << eventLog();
    }
    const std::vector<std::string> events = eventLines(101);
    ASSERT_EQ(events.size(), 2u) << eventLog();
    const std::string all = events[0] + events[1];
    for (const char* expected : {"Targets\\\\Mail to ops", "\\\"SmtpSender\\\" is missing",
                                 "Targets\\\\Syslog to siem", "\\\"SyslogPrefix\\\" is missing"}) {
        EXPECT_TRUE(contains(all, expected)) << expected << "\n" << all;
    }
    EXPECT_FALSE(contains(all, "use_collector")) << all;
    EXPECT_EQ(countOf(debugLog(), "Action \"Mail to ops\""), 1u) << debugLog();
    EXPECT_EQ(stopCollector(), 0);
}

// An action that only the agents carry out (no "use_collector" value, so not the collector's): a normal
// setting, never an error. No event 101 at the start nor at a reload, and the collector runs no thread for it
// (the records an agent names it for are not delivered).
TEST_F(OperatorSetup, AnActionForAgentsOnlyIsNoError) {
    packagedDefaults();
    importReg(kTargets +
              "Agents only]\n\"type\"=dword:00000001\n\"Position\"=dword:00000007\n"
              "\"enable\"=dword:00000001\n\"uuid\"=\"3d5b1c2e-7a40-4f6b-9c1d-2e8f0a6b5c41\"\n"
              "\"TextFilename\"=\"%VELMORA_HOME%/agents_only.txt\"\n\"TextType\"=dword:00000000\n");
    startCollector();
    setTrigger(1);
    ASSERT_TRUE(waitFor([&] { return eventLines(100).size() >= 1; })) << eventLog();
    EXPECT_EQ(eventLines(101).size(), 0u) << eventLog();
    EXPECT_FALSE(contains(debugLog(), "use_collector")) << debugLog();
    ASSERT_EQ(agent({"--count", "1", "--events", "1", "--action", "3d5b1c2e-7a40-4f6b-9c1d-2e8f0a6b5c41"}), 0)
        << readFile(dir_.file("agent.err"));
    ASSERT_TRUE(waitFor([&] { return !eventLines(144).empty(); })) << eventLog();
    EXPECT_FALSE(std::filesystem::exists(home() + "/agents_only.txt"));
    EXPECT_EQ(stopCollector(), 0);
}

// At the quiet level 2 a text-file action's file is named once when it is opened ("Opening file" is a level-2
// line, "Close file handle" a level-1 one), not once per pass: the file stays open from pass to pass.
TEST_F(OperatorSetup, TheQuietLevelNamesTheFileOnceNotOncePerPass) {
    packagedDefaults();
    importReg(
        "[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora]\n\"debuglevel_collector\"=dword:00000002\n");
    startCollector();
    ASSERT_EQ(agent({"--count", "100", "--events", "2", "--rate", "50", "--action", kDefaultTextAction}), 0)
        << readFile(dir_.file("agent.err"));
    std::string text;
    ASSERT_TRUE(waitFor([&] { return countOf(text = dayFile("events_"), "\n") >= 200; })) << text;
    EXPECT_EQ(stopCollector(), 0);
    const std::string log = debugLog();
    EXPECT_FALSE(log.empty());
    EXPECT_EQ(countOf(log, "Opening file"), 1u) << log;
    EXPECT_LE(countOf(log, "Close file handle"), 1u) << log;
}

// The default text-file action's type set to 3 (the database action, which the collector does not deliver)
// under the same uuid: the collector takes it as a removal, with event 131 naming the action, and its debug
// line says that the thread was removed, not recreated; records for it then give event 144.
TEST_F(OperatorSetup, AnActionChangedToATypeWithoutAThreadIsRemovedWithEvent131) {
    packagedDefaults();
    startCollector();
    ASSERT_EQ(sendTo(kDefaultTextAction, 1, 1), 0) << readFile(dir_.file("agent.err"));
    ASSERT_TRUE(waitFor([&] { return countOf(dayFile("events_"), "\n") >= 1; })) << debugLog();
    ASSERT_EQ(reg({"add", "HKLM\\Software\\dorvanesoft\\velmora\\Targets\\Events to file", "/v", "type", "/t",
                   "REG_DWORD", "/d", "3", "/f"}),
              0);
    setTrigger(7);
    ASSERT_TRUE(waitFor([&] { return !eventLines(131).empty(); })) << eventLog() << debugLog();
    EXPECT_TRUE(contains(eventLines(131).front(), "Events to file")) << eventLines(131).front();
    // The debug log is written by a thread of its own, after the event.
    EXPECT_TRUE(waitFor([&] {
        return contains(debugLog(),
                        "Action changed to a type the collector does not serve, removing its thread");
    })) << debugLog();
    EXPECT_FALSE(contains(debugLog(), "recreating its thread")) << debugLog();
    ASSERT_EQ(sendTo(kDefaultTextAction, 1, 1), 0);
    ASSERT_TRUE(waitFor([&] { return !eventLines(144).empty(); })) << eventLog();
    EXPECT_EQ(stopCollector(), 0);
}

}  // namespace
