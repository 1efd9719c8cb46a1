// The e-mail client against aiosmtpd (tests/support/smtp_peer.py, mails read back by Python's email) and
// dnsmasq for direct delivery: the styles with their bodies and footers, the subject rules, the threshold on
// the clock seam, servers that are down, refused DATA, a line over SMTP's limit for a strict server, image
// events, and agent fields holding line breaks.
#include "collector/actions/email_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "common/logging_file.h"
#include "components/api/exports.h"
#include "platform/win32/clock.h"
#include "platform/win32/iphlp.h"
#include "tests/actions/action_test_support.h"
#include "tests/actions/smtp_mail_parse.h"
#include "tests/support/child_process.h"
#include "tests/support/dns_server.h"
#include "tests/support/files.h"
#include "tests/support/home_test.h"
#include "tests/support/hostile_smtp_server.h"
#include "tests/support/smtp_peer.h"
#include "tests/support/temp_dir.h"

namespace dorvane::velmora::collector {
namespace {

using action_test::header;
using action_test::parsed;
using configuration::ActionConfig;
using configuration::SmtpServer;
using velmora_test::SmtpPeer;
using velmora_test::SmtpPeerOptions;

// A port where nothing listens (a peer that was started and stopped).
uint16_t deadPort() {
    // Starting a peer and stopping it again gives a loopback port on which nothing listens, so a
    // connect to it fails without any server answering; the down-server, secondary and no-server
    // tests use it as the port of a server that is down.
    SmtpPeer peer;
    const uint16_t port = peer.port();
    peer.stop();
    return port;
}

PBEventLog event(int64_t number, const std::string& message, const std::string& computer = "wks-1") {
    PBEventLog r = action_test::record(2, "System", number, message);
    r.set_computer(computer);
    return r;
}

// One row per style: the style number handed to config, the MIME type the parsed mail must begin
// with, and whether an HTML part is expected.
struct StyleCase {
    int32_t style;
    const char* topType;
    bool htmlPart;  // HTML with an empty plain-text alternative; else the plain text alone
};

class EmailClientTest : public velmora_test::HomeTest {
  protected:
    // The resolv.conf holds only a comment line, so the IP helper has no name server to ask. A
    // direct-delivery test that does not point mxCache at its own DNS server therefore finds no
    // exchanger, and the "no mail exchanger" case of FailedConnectCarriesTheErrorTextAndCode
    // relies on that. The component's static state is set up for each test here and torn down in
    // TearDown.
    void SetUp() override {
        std::ofstream(home_ + "/resolv.conf") << "# no servers\n";
        win32::IpHelperSetResolvConfPath(home_ + "/resolv.conf");
        _QuillnetSSL_HTMLMailerS_StaticInit(nullptr);
    }
    // TearDown undoes SetUp in reverse order: first the component's static state, then the
    // resolv.conf path, which is set back to empty.
    void TearDown() override {
        _QuillnetSSL_HTMLMailerS_StaticDestroy();
        win32::IpHelperSetResolvConfPath("");
    }

    // Each call builds a fresh config for the action named "Mail", the name that event texts and
    // debug lines carry ("action Mail", "\"Mail\" at"). Attachments go under the fixture's
    // TempDir. With two events the subject "Events: $COUNT" becomes "Events: 2". An empty servers
    // list means direct delivery through the recipients' mail exchangers, as
    // DirectDeliveryTriesFourExchangersInPreferenceOrder shows.
    ActionConfig config(std::vector<SmtpServer> servers, int32_t style = 0) {
        ActionConfig c = action_test::baseConfig(0, "Mail");
        c.tempDirectory = QString::fromStdString(temp_.path().string());
        auto s = std::make_shared<configuration::ActionSmtp>();
        s->SmtpSender = "Velmora";
        s->SmtpSenderEmail = "collector@ab.test";
        s->SmtpRecipients = "ann@ab.test";
        s->SmtpSubject = "Events: $COUNT";
        s->SmtpHeader2 = "Header line";
        s->SmtpFooter2 = "Footer line";
        s->SmtpStyle = style;
        s->servers = std::move(servers);
        c.smtpSettings = s;
        return c;
    }
    // Plain SMTP to the loopback address, with sslMode 0. The user and password default to empty,
    // which sends no credentials; the secondary-server test checks that no AUTH command reaches
    // such a server.
    static SmtpServer server(uint16_t port, const std::string& user = "", const std::string& password = "") {
        SmtpServer s;
        s.host = "127.0.0.1";
        s.port = port;
        s.sslMode = 0;
        s.user = user;
        s.password = password;
        return s;
    }
    // The envelope's events into the e-mail, as the action thread feeds them.
    static void feed(EmailClient& client, const PBData& envelope) {
        // firstEnvelope is taken only while no event is counted. A client still holding the events
        // of a mail that the threshold held back keeps the envelope of its first mail, and later
        // envelopes only add events.
        if (client.eventCount() == 0) client.firstEnvelope() = envelope;
        for (const PBEventLog& r : envelope.eventlog()) {
            client.formatter()->setEvent(r);
            // The formatter must hold the record before formatEvent runs. A record without binary
            // data clears whatever an earlier record attached, so one event's image never travels
            // with the next event.
            if (r.binary().empty()) {
                client.clearBinaryData();
            } else {
                client.attachBinaryData(r);
            }
            client.appendEventMessage(r.computer(), client.formatter()->formatEvent());
        }
    }
    // The event-log lines of `id`, as written.
    std::vector<std::string> events(int id) const {
        // Keeps the lines that contain "\"id\":<id>,". Because of the trailing comma, events(50)
        // would not match a line of id 502. A test that writes no events reads an empty or absent
        // file and gets an empty list.
        std::vector<std::string> out;
        std::ifstream in(home_ + "/eventlog/Application.jsonl");
        for (std::string line; std::getline(in, line);)
            if (line.find("\"id\":" + std::to_string(id) + ",") != std::string::npos) out.push_back(line);
        return out;
    }
    // An index past the received messages gives "(no message)", so a failed wait shows a readable
    // text in the expectation messages instead of reading out of range.
    std::string parse(const SmtpPeer& peer, size_t i) {
        const auto messages = peer.messages();
        return i < messages.size() ? parsed(temp_, messages[i].file) : std::string("(no message)");
    }

    void checkStyles(std::initializer_list<StyleCase> cases);
    // Image events of two hosts with the same record number in one mail of `style`.
    void checkImages(int32_t style);

    velmora_test::TempDir temp_;
};

// Each style's mail of two events, with the head (none in the mini layout), the events' texts and the footer
// with the agent's version (none in the mini layout): in the plain text, or for HTML in the HTML part, whose
// plain-text alternative is empty (nothing derived from the page, such as its title and style sheet).
void EmailClientTest::checkStyles(std::initializer_list<StyleCase> cases) {
    // One peer serves every case. The count of mails sent so far lets each case wait for its own
    // mail and parse it at index sent - 1.
    SmtpPeer peer;
    size_t sent = 0;
    for (const StyleCase& c : cases) {
        SCOPED_TRACE(c.style);
        // Each style gets a fresh client with no debug log, so no events from an earlier case are
        // counted.
        EmailClient client(nullptr);
        client.setConfig(config({server(peer.port())}, c.style));
        ASSERT_TRUE(client.connect()) << client.lastError();
        // "wks-1" is the computer of both events, so the footer's version "6.2.1" comes from this
        // entry.
        client.formatter()->agentVersions_["wks-1"] = "6.2.1";
        client.formatter()->setMiniSlot(0, 7);  // the mini layout's one slot: the message
        feed(client, action_test::envelope(1, {event(11, "Disk is full"), event(12, "Service stopped")}));
        ASSERT_TRUE(client.submit()) << client.lastError();
        client.disconnect();
        // The count goes up before the wait: the first case waits for one message, the second for
        // two, and so on.
        ASSERT_TRUE(peer.waitForMessages(int(++sent)));
        const std::string p = parse(peer, sent - 1);
        EXPECT_EQ(p.substr(0, p.find('\n')), c.topType) << p;
        EXPECT_EQ(header(p, "From"), "Velmora <collector@ab.test>") << p;
        EXPECT_EQ(header(p, "To"), "ann@ab.test") << p;
        EXPECT_EQ(header(p, "Subject"), "Events: 2") << p;
        // Returns the first line of the parsed output that starts with the type and a '|', up to
        // the line's end, or an empty string when no such part exists. For an HTML style, the
        // plain line must be exactly "text/plain|None|None|b''", which means an empty alternative.
        const auto partLine = [&p](const char* type) {
            const size_t at = p.find(std::string(type) + "|");
            return at == std::string::npos ? std::string() : p.substr(at, p.find('\n', at) - at);
        };
        const std::string plainLine = partLine("text/plain");
        const std::string htmlLine = partLine("text/html");
        ASSERT_FALSE(plainLine.empty()) << p;
        EXPECT_EQ(!htmlLine.empty(), c.htmlPart) << p;
        if (c.htmlPart) {
            EXPECT_EQ(plainLine, "text/plain|None|None|b''") << p;
        }
        const std::string& text = c.htmlPart ? htmlLine : plainLine;
        EXPECT_NE(text.find("Disk is full"), std::string::npos) << p;
        EXPECT_NE(text.find("Service stopped"), std::string::npos) << p;
        // Style 1 is the mini layout: it has no head or footer, so the header, the footer and the
        // version are checked only for the other styles.
        if (c.style != 1) {
            EXPECT_NE(text.find("Header line"), std::string::npos) << p;
            EXPECT_NE(text.find("Footer line"), std::string::npos) << p;
            EXPECT_NE(text.find("6.2.1"), std::string::npos) << p;
        }
        // A successful submit empties the client's events, and disconnect leaves it unconnected;
        // the next case starts with a client of its own anyway.
        EXPECT_EQ(client.eventCount(), 0);
        EXPECT_FALSE(client.connected());
    }
}

// Style 7 lies outside 0 to 3, and the test expects it to produce the same plain-text result as
// style 0.
TEST_F(EmailClientTest, PlainStylesGiveTheirBodiesWithHeaderAndFooter) {
    // A style outside 0 to 3 gets the plain-text layout.
    checkStyles({{0, "text/plain", false}, {1, "text/plain", false}, {7, "text/plain", false}});
}

TEST_F(EmailClientTest, HtmlStylesGiveTheirBodiesWithHeaderAndFooter) {
    checkStyles({{2, "multipart/alternative", true}, {3, "multipart/alternative", true}});
}

TEST_F(EmailClientTest, SubjectTagsCountLengthAndLineBreaks) {
    struct Case {
        const char* name;
        std::string subject;
        bool retry, rescan, timer;
        std::string expected;
    };
    // The subject is 150 'x' and the expected result is 109 'x' plus "...", 112 characters in all.
    // Worked cases: a retry envelope gets the prefix "[BACKUP]", and $COUNT becomes 3 for three
    // events. The rescan and timer flags give "[RESCAN][TIMER-DELAY]" in that order. CR LF, a lone
    // CR and a lone LF each become one space, so "a\r\nb\rc\nd" gives "a b c d".
    const std::string longSubject(150, 'x');
    const Case cases[] = {
        {"retry", "word: $COUNT", true, false, false, "[BACKUP] word: 3"},
        {"rescan and timer", "s", false, true, true, "[RESCAN][TIMER-DELAY] s"},
        {"long", longSubject, false, false, false, std::string(109, 'x') + "..."},
        {"line breaks", "a\r\nb\rc\nd", false, false, false, "a b c d"},
    };
    SmtpPeer peer;
    int sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EmailClient client(nullptr);
        ActionConfig cfg = config({server(peer.port())});
        cfg.smtpSettings->SmtpSubject = c.subject;
        client.setConfig(cfg);
        ASSERT_TRUE(client.connect()) << client.lastError();
        PBEventLog first = event(1, "one");
        // Only the first of the three records carries the rescan and timer flags. The expected
        // tags show that the subject takes them from that record.
        first.set_isrescan(c.rescan);
        first.set_istimerevent(c.timer);
        PBData envelope = action_test::envelope(1, {first, event(2, "two"), event(3, "three")});
        envelope.set_isretry(c.retry);
        feed(client, envelope);
        ASSERT_TRUE(client.submit()) << client.lastError();
        client.disconnect();
        ASSERT_TRUE(peer.waitForMessages(++sent));
        EXPECT_EQ(header(parse(peer, size_t(sent - 1)), "Subject"), c.expected);
    }
}

TEST_F(EmailClientTest, ThresholdHoldsMailsWithinItsWindow) {
    // The manual clock starts at 1700000000 and the scope routes the client's time reads through
    // it. The limit is 2 mails per period 10 at scale 0. By the expectations below, the third mail
    // at +600 is still held, and at +601 the window is over.
    win32::ManualClock clock(1700000000);
    win32::ScopedClock scoped(clock);
    SmtpPeer peer;
    EmailClient client(nullptr);
    client.setInt(EmailClient::kTimeout, 3600);  // the component's waits pass on the clock too
    ActionConfig cfg = config({server(peer.port())});
    cfg.smtpSettings->SmtpSubject = "Alert";
    cfg.limitEnabled = true;
    cfg.limit_value = 2;
    cfg.limit_period = 10;
    cfg.limit_scale = 0;
    client.setConfig(cfg);

    // Nothing to send: false, and not counted.
    EXPECT_FALSE(client.submit());
    // The lambda connects only when the client is not connected. An ASSERT inside the lambda
    // returns only from the lambda, not from the test.
    const auto mail = [&](const std::string& text) {
        if (!client.connected()) {
            ASSERT_TRUE(client.connect()) << client.lastError();
        }
        feed(client, action_test::envelope(1, {event(1, text)}));
    };
    mail("first");
    EXPECT_TRUE(client.submit());
    // The second mail, at +300, is the one that reaches the limit of 2, and its subject gets the
    // prefix "[ACTION THRESHOLD REACHED]". The third, at +600, is held: submit still returns true
    // and keeps its one event.
    clock.setCalendarSeconds(1700000000 + 300);
    mail("second");
    EXPECT_TRUE(client.submit());
    clock.setCalendarSeconds(1700000000 + 600);
    mail("third");
    EXPECT_TRUE(client.submit());  // held back, and kept
    EXPECT_EQ(client.eventCount(), 1);
    client.disconnect();
    ASSERT_TRUE(peer.waitForMessages(2));
    EXPECT_EQ(header(parse(peer, 0), "Subject"), "Alert");
    EXPECT_EQ(header(parse(peer, 1), "Subject"), "[ACTION THRESHOLD REACHED] Alert");

    // After the window the held mail goes with what was added to it.
    clock.setCalendarSeconds(1700000000 + 601);
    // At +601, one second after the 600 seconds from the first mail, the held event "third" and
    // the new event "fourth" go out together as one mail, so the peer holds 3 messages.
    ASSERT_TRUE(client.connect()) << client.lastError();
    feed(client, action_test::envelope(1, {event(2, "fourth")}));
    EXPECT_TRUE(client.submit());
    client.disconnect();
    ASSERT_TRUE(peer.waitForMessages(3));
    const std::string third = parse(peer, 2);
    EXPECT_NE(third.find("third"), std::string::npos) << third;
    EXPECT_NE(third.find("fourth"), std::string::npos) << third;
    EXPECT_EQ(peer.messageCount(), 3);

    // limit_value 0 with a period holds every mail.
    EmailClient none(nullptr);
    // This is a new client with no history. With limit_value 0 even its first mail is held: submit
    // returns true, its event stays, and the peer's count stays at 3.
    cfg.limit_value = 0;
    none.setConfig(cfg);
    ASSERT_TRUE(none.connect());
    feed(none, action_test::envelope(1, {event(1, "held")}));
    EXPECT_TRUE(none.submit());
    EXPECT_EQ(none.eventCount(), 1);
    none.disconnect();
    EXPECT_EQ(peer.messageCount(), 3);
}

// The peer answers DATA with 554. The submit fails, but the client's events are cleared anyway.
// Event 502 quotes the client's lastError; its quotes are escaped (\\\") because the event log
// stores its strings as JSON.
TEST_F(EmailClientTest, RefusedDataGivesEvent502) {
    SmtpPeerOptions options;
    options.refuse = {"DATA=554 no thanks"};
    SmtpPeer peer(options);
    EmailClient client(nullptr);
    client.setConfig(config({server(peer.port())}));
    ASSERT_TRUE(client.connect());
    feed(client, action_test::envelope(1, {event(1, "one")}));
    EXPECT_FALSE(client.submit());
    EXPECT_FALSE(client.lastError().empty());
    EXPECT_EQ(client.eventCount(), 0);  // emptied all the same
    const auto lines = events(502);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Unable to submit email via action \\\"Mail\\\" due to error \\\"" +
                            client.lastError()),
              std::string::npos)
        << lines[0];
}

// Every refusal of the mail or of its sender fails the submit (the action tries the records again by its
// next pass), and nothing goes to the recipient the server accepted.
TEST_F(EmailClientTest, EveryRefusalOfTheMailOrItsSenderFailsItAndNothingGoes) {
    // Each case has two recipients. In the greylisted case the server accepts ann and defers only
    // bob, yet the submit fails, and the peer's message count of 0 shows that ann received nothing
    // either. disconnectServer closes the session after each failed submit.
    struct Case {
        const char* name;
        std::vector<std::string> refuse;
        std::vector<std::string> refuseRecipients;
    };
    const Case cases[] = {
        {"a recipient greylisted", {}, {"bob@ab.test=450 4.2.0 greylisted"}},
        {"the text refused", {"DATA=554 5.6.0 no thanks"}, {}},
        {"the sender refused for good", {"MAIL=550 5.7.1 sender refused"}, {}},
        {"the sender refused for now", {"MAIL=451 4.3.0 try again later"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpPeerOptions options;
        options.refuse = c.refuse;
        options.refuseRecipients = c.refuseRecipients;
        SmtpPeer peer(options);
        EmailClient client(nullptr);
        ActionConfig settings = config({server(peer.port())});
        settings.smtpSettings->SmtpRecipients = "ann@ab.test, bob@ab.test";
        client.setConfig(settings);
        ASSERT_TRUE(client.connect()) << client.lastError();
        feed(client, action_test::envelope(1, {event(1, "one")}));
        EXPECT_FALSE(client.submit());
        EXPECT_FALSE(client.lastError().empty());
        client.disconnectServer();
        EXPECT_EQ(peer.messageCount(), 0);
    }
}

// A server that refuses every recipient and still answers DATA with 354: no DATA goes, the mail is refused
// (its records stay and are tried again), and event 502 names the refusals without saying that the mail
// went to anyone.
TEST_F(EmailClientTest, AMailThatNoRecipientAcceptedIsRefused) {
    // This server refuses every RCPT and would still answer DATA with 354. read("b'DATA")
    // returning false shows that the client never sent DATA. The event text gives each refused
    // recipient with the server's reply in parentheses.
    velmora_test::HostileSmtpServer hostile("rcpt-refused-data-354");
    EmailClient client(nullptr);
    ActionConfig settings = config({server(uint16_t(hostile.port()))});
    settings.smtpSettings->SmtpRecipients = "ann@ab.test, bob@ab.test";
    client.setConfig(settings);
    ASSERT_TRUE(client.connect()) << client.lastError();
    feed(client, action_test::envelope(1, {event(1, "one")}));
    EXPECT_FALSE(client.submit());
    client.disconnectServer();
    EXPECT_FALSE(hostile.read("b'DATA")) << testing::PrintToString(hostile.lines());
    const auto lines = events(502);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(
        lines[0].find("The server accepted none of the recipients. Recipients refused: ann@ab.test (SMTP "
                      "protocol error. 550 5.1.1 no such user.), bob@ab.test"),
        std::string::npos)
        << lines[0];
    // A partial-success wording must not appear, because no recipient was accepted.
    EXPECT_EQ(lines[0].find("went to the others"), std::string::npos) << lines[0];
}

// Each failed try of a connect is a debug line that names the action, where it tried to deliver (the
// server, or the domain whose mail exchangers were asked) and the error, as the other actions' lines do.
TEST_F(EmailClientTest, EachFailedTryNamesTheActionTheServerAndTheError) {
    velmora_test::DnsRecords records;
    records.mx = {{"cd.test", "127.0.0.1", 10}};
    velmora_test::DnsServer dns(records);
    ASSERT_TRUE(dns.running());
    const uint16_t down = deadPort();
    logging::loggingMode = {true, false};
    std::filesystem::remove_all(home_ + "/logs");
    SmtpPeerOptions refusing;
    refusing.refuse = {"DATA=451 4.3.0 local error"};
    SmtpPeer peer(refusing);
    std::string serverError, domainError, submitError, incompleteError;
    {
        // The log is closed before its file is read. All four failures go through one client, and
        // the expectations check one debug line for each.
        logging::LoggingFile log;
        ASSERT_TRUE(log.openDebugLog(QString()));
        {
            EmailClient client(&log);
            client.mxCache().setDnsServer("127.0.0.1", dns.port());
            client.setConfig(config({server(down)}));
            EXPECT_FALSE(client.connect());
            serverError = client.lastError();
            ActionConfig direct = config({});
            direct.smtpSettings->SmtpRecipients = "ann@missing.test, bob@cd.test";
            client.setConfig(direct);
            EXPECT_FALSE(client.connect());
            domainError = client.lastError();
            // A server that fails the mail: submit's line names the server it was connected to.
            client.setConfig(config({server(peer.port())}));
            ASSERT_TRUE(client.connect()) << client.lastError();
            feed(client, action_test::envelope(1, {event(1, "one")}));
            EXPECT_FALSE(client.submit());
            submitError = client.lastError();
            client.disconnectServer();
            // Settings a reading could not take whole (a value missing before the recipients, which kept
            // their default): no look-up, and the line names the missing value.
            ActionConfig incomplete = config({});
            incomplete.smtpSettings->SmtpRecipients.clear();
            incomplete.missingValue = "SmtpSender";
            client.setConfig(incomplete);
            EXPECT_FALSE(client.connect());
            incompleteError = client.lastError();
        }
        log.close();
    }
    logging::loggingMode = {};
    const std::string text = velmora_test::readFile(home_ + "/logs/vl_collector_svc_1.log");
    const std::string line = "Unable to connect to SMTP server due to error: \"Mail\" at ";
    ASSERT_FALSE(serverError.empty());
    // The full line is the prefix, the server, ": ", the exact lastError and a line feed, so a
    // line with extra text after the error would not match.
    EXPECT_NE(text.find(line + "127.0.0.1:" + std::to_string(down) + ": " + serverError + "\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(domainError.rfind("No mail exchanger found for the first recipient's domain", 0), 0u)
        << domainError;
    EXPECT_NE(text.find(line + "the mail exchangers of missing.test: " + domainError + "\n"),
              std::string::npos)
        << text;
    ASSERT_FALSE(submitError.empty());
    EXPECT_NE(text.find("Unable to submit email: \"Mail\" at 127.0.0.1:" + std::to_string(peer.port()) +
                        ": " + submitError + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(incompleteError.find("incomplete: value \"SmtpSender\" is missing"), std::string::npos)
        << incompleteError;
    EXPECT_NE(text.find(line + "no server: " + incompleteError + "\n"), std::string::npos) << text;
    // The incomplete settings name the missing "SmtpSender". Although the recipients were cleared,
    // no line speaks of a missing recipient.
    EXPECT_EQ(text.find("no recipient"), std::string::npos) << text;
}

// The action logs in with AUTH LOGIN, the only mechanism it uses (the README says so): a server that offers
// only AUTH PLAIN refuses it, and event 500 names the server's reply.
TEST_F(EmailClientTest, TheLoginIsAuthLoginAndAServerWithoutItIsNamedInEvent500) {
    // The peer leaves out every mechanism listed here. The client still sends AUTH LOGIN, the
    // reply contains " 504 ", and event 500 gives that error after the server's address. An empty
    // authResults shows that no login was accepted.
    SmtpPeerOptions options;
    options.authExclude = {"LOGIN", "CRAM-MD5", "XOAUTH2", "GSSAPI", "NTLM"};
    SmtpPeer peer(options);
    EmailClient client(nullptr);
    client.setConfig(config({server(peer.port(), "user", "secret")}));
    EXPECT_FALSE(client.connect());
    EXPECT_NE(client.lastError().find(" 504 "), std::string::npos) << client.lastError();
    const auto lines = events(500);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("127.0.0.1@" + std::to_string(peer.port()) + " (" + client.lastError() + ")"),
              std::string::npos)
        << lines[0];
    const auto commands = peer.commands();
    EXPECT_NE(std::find(commands.begin(), commands.end(), "AUTH LOGIN"), commands.end())
        << testing::PrintToString(commands);
    EXPECT_TRUE(peer.authResults().empty());
}

TEST_F(EmailClientTest, PlainMailWithALongLineReachesAStrictServer) {
    // One 3000-octet line: words, then a run without blanks of two-octet characters.
    std::string line;
    // Words "word0 ", "word1 " and so on are added until the line holds at least 2000 octets, then
    // two-octet pairs fill it up. The ASSERT confirms the result is exactly 3000 octets.
    for (int i = 0; line.size() < 2000; ++i) line += "word" + std::to_string(i) + " ";
    while (line.size() < 3000) line += "\xC3\xA9";
    ASSERT_EQ(line.size(), 3000u);
    SmtpPeerOptions options;
    options.strictLines = true;
    SmtpPeer peer(options);
    EmailClient client(nullptr);
    client.setConfig(config({server(peer.port())}));
    ASSERT_TRUE(client.connect());
    feed(client, action_test::envelope(1, {event(1, line)}));
    ASSERT_TRUE(client.submit()) << client.lastError();
    client.disconnect();
    ASSERT_TRUE(peer.waitForMessages(1));
    const std::string data = peer.messages()[0].data;
    size_t lines = 0;
    // The raw DATA is split on CRLF, and every line must hold at most 998 octets. The last piece,
    // with no CRLF after it, runs to the end of the data.
    for (size_t start = 0; start < data.size(); ++lines) {
        size_t end = data.find("\r\n", start);
        if (end == std::string::npos) end = data.size();
        EXPECT_LE(end - start, 998u) << "line " << lines;
        start = end + 2;
    }
    // Only line ends were added: without them the message is there whole.
    std::string joined = data;
    // Removing every CRLF joins the broken lines again. Finding "MESSAGE     : " followed by the
    // whole 3000-octet line shows that only line ends were inserted and no octet was changed or
    // dropped.
    for (size_t at; (at = joined.find("\r\n")) != std::string::npos;) joined.erase(at, 2);
    EXPECT_NE(joined.find("MESSAGE     : " + line), std::string::npos) << data;
}

TEST_F(EmailClientTest, SecondaryTakesOverWithEvent501) {
    SmtpPeer peer;
    const uint16_t down = deadPort();
    EmailClient client(nullptr);
    // The primary, on a dead port, has credentials; the secondary has none. The connect succeeds
    // through the secondary, and only event 501 is written, with no 500. lastError still holds the
    // primary's error after this success, because the expected text quotes it.
    client.setConfig(config({server(down, "user", "secret"), server(peer.port())}));
    ASSERT_TRUE(client.connect());
    feed(client, action_test::envelope(1, {event(1, "one")}));
    ASSERT_TRUE(client.submit());
    client.disconnect();
    ASSERT_TRUE(peer.waitForMessages(1));
    EXPECT_TRUE(events(500).empty());
    const auto lines = events(501);
    ASSERT_EQ(lines.size(), 1u);
    const std::string expected =
        "A connection with the secondary SMTP server (127.0.0.1@" + std::to_string(peer.port()) +
        ") (action Mail) was successful, but a prior connection attempt with the primary "
        "SMTP host (127.0.0.1@" +
        std::to_string(down) + ") was unsuccessful due to error \\\"" + client.lastError();
    EXPECT_NE(lines[0].find(expected), std::string::npos) << lines[0];
    // The primary's credentials never reach the secondary.
    for (const std::string& command : peer.commands()) EXPECT_NE(command.rfind("AUTH", 0), 0u) << command;
}

TEST_F(EmailClientTest, NoServerReachableGivesEvent500WithOneLinePerAttempt) {
    // Two dead ports give two failed attempts and a single event 500. Its strings are the action
    // name and then "host@port (error)" for each attempt, joined by a line feed that JSON writes
    // as \n. The same lastError stands for both attempts' errors.
    const uint16_t first = deadPort();
    const uint16_t second = deadPort();
    EmailClient client(nullptr);
    client.setConfig(config({server(first), server(second)}));
    EXPECT_FALSE(client.connect());
    EXPECT_FALSE(client.connected());
    const auto lines = events(500);
    ASSERT_EQ(lines.size(), 1u);
    const std::string error = client.lastError();
    ASSERT_FALSE(error.empty());
    // The strings as the event log stores them (JSON): one line per failed attempt, joined by a line feed.
    const std::string expected = "\"strings\":[\"Mail\",\"127.0.0.1@" + std::to_string(first) + " (" + error +
                                 ")\\n127.0.0.1@" + std::to_string(second) + " (" + error + ")\"]";
    EXPECT_NE(lines[0].find(expected), std::string::npos) << lines[0];
}

// A connect that fails says why: the component's error text and code, or, when no server could even be
// tried, the reason for that.
TEST_F(EmailClientTest, FailedConnectCarriesTheErrorTextAndCode) {
    // rfind(text, 0) == 0 tests whether lastError starts with text; an empty text always matches,
    // so the "server down" case only needs some error.
    struct Case {
        const char* name;
        std::vector<SmtpServer> servers;  // none: direct delivery (no DNS server here)
        const char* text;                 // what lastError starts with ("" any non-empty text)
        bool code;                        // a component code is given (the MX component's, when it failed)
    };
    const Case cases[] = {
        {"server down", {server(deadPort())}, "", true},
        {"no mail exchanger", {}, "No mail exchanger found for the first recipient's domain", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EmailClient client(nullptr);
        client.setConfig(config(c.servers));
        EXPECT_FALSE(client.connect());
        EXPECT_FALSE(client.lastError().empty());
        EXPECT_EQ(client.lastError().rfind(c.text, 0), 0u) << client.lastError();
        EXPECT_EQ(client.lastErrorCode() != 0, c.code) << client.lastErrorCode();
    }
}

TEST_F(EmailClientTest, DirectDeliveryTriesFourExchangersInPreferenceOrder) {
    SmtpPeer peer;
    velmora_test::DnsRecords records;
    // Nothing listens on 127.0.0.2 to 127.0.0.5; the peer listens on 127.0.0.1.
    records.mx = {{"ab.test", "127.0.0.5", 40}, {"ab.test", "127.0.0.2", 10}, {"ab.test", "127.0.0.1", 50},
                  {"ab.test", "127.0.0.3", 20}, {"ab.test", "127.0.0.4", 30}, {"cd.test", "127.0.0.1", 30},
                  {"cd.test", "127.0.0.2", 10}};
    velmora_test::DnsServer dns(records);
    ASSERT_TRUE(dns.running());

    struct Case {
        const char* name;
        std::vector<SmtpServer> servers;
        std::string recipients;
        bool connects;
    };
    SmtpServer emptyHost;
    const Case cases[] = {
        {"the fifth is never tried", {}, "ann@ab.test", false},
        {"the first recipient's domain", {emptyHost}, "bob@cd.test, ann@ab.test", true},
        {"no exchanger", {}, "ann@missing.test", false},
        {"no recipient", {}, "", false},
    };
    int sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EmailClient client(nullptr);
        client.mxCache().setDnsServer("127.0.0.1", dns.port());
        client.setDirectDeliveryPort(peer.port());
        ActionConfig cfg = config(c.servers);
        cfg.smtpSettings->SmtpRecipients = c.recipients;
        client.setConfig(cfg);
        ASSERT_EQ(client.connect(), c.connects) << client.lastError();
        if (!c.connects) continue;
        feed(client, action_test::envelope(1, {event(1, "direct")}));
        ASSERT_TRUE(client.submit()) << client.lastError();
        client.disconnect();
        ASSERT_TRUE(peer.waitForMessages(++sent));
        // Direct delivery sends neither AUTH nor STARTTLS. commands() covers every session the
        // peer has seen so far.
        for (const std::string& command : peer.commands()) {
            EXPECT_NE(command.rfind("AUTH", 0), 0u) << command;
            EXPECT_NE(command.rfind("STARTTLS", 0), 0u) << command;
        }
    }
    // Four failed exchangers (one event), nothing for a domain without exchangers or without recipients.
    const auto lines = events(500);
    // There is exactly one event 500 across all cases, from the ab.test case, and it names .2 to
    // .5 but never .1. The cd.test case failed once on .2 but then connected, and writes neither
    // 500 nor 501.
    ASSERT_EQ(lines.size(), 1u);
    for (const char* host : {"127.0.0.2@", "127.0.0.3@", "127.0.0.4@", "127.0.0.5@"})
        EXPECT_NE(lines[0].find(host), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("127.0.0.1@"), std::string::npos) << lines[0];
    EXPECT_TRUE(events(501).empty());
}

// Twelve bytes with an explicit length, because the literal holds a NUL that would otherwise end
// the string.
const std::string kPng("\x89PNG\r\n\x1a\n\0\x01\x02\xff", 12);

void EmailClientTest::checkImages(int32_t style) {
    // Source "velmora" with event id 12150 and binary data makes this an image event;
    // OtherBinaryDataGivesAHexDump uses "Velmora" with 12200 and gets a hex dump instead. Both
    // records have record number 7 but come from different computers, and they must give two
    // separate files.
    const std::string& png = kPng;
    SmtpPeer peer;
    int sent = 0;
    {
        SCOPED_TRACE(style);
        EmailClient client(nullptr);
        client.setConfig(config({server(peer.port())}, style));
        ASSERT_TRUE(client.connect());
        PBEventLog image = event(7, "screen");
        image.set_source("velmora");
        image.set_eventid(12150);
        image.set_binary(png);
        PBEventLog other = image;
        other.set_computer("wks-2");  // the same record number from another host
        PBData envelope = action_test::envelope(1, {image, other});
        // A file planted under the old predictable name stays as it is.
        ASSERT_FALSE(client.privateFolder().empty());
        // A symbolic link under the name velmora_attachment_7.png points at a path in the TempDir
        // that does not exist. After feed that path must still not exist, and the two attachments
        // must be other files, each with mode 0600 and starting with velmora_attachment_7, inside
        // a folder with mode 0700.
        const std::string planted = client.privateFolder() + "/velmora_attachment_7.png";
        ASSERT_EQ(::symlink((temp_.path() / "target").c_str(), planted.c_str()), 0);
        feed(client, envelope);

        std::vector<std::string> files;
        for (const auto& e : std::filesystem::directory_iterator(client.privateFolder()))
            if (e.path().string() != planted) files.push_back(e.path().string());
        ASSERT_EQ(files.size(), 2u);
        for (const std::string& f : files) {
            struct stat st {};
            ASSERT_EQ(::stat(f.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
            EXPECT_EQ(std::filesystem::path(f).filename().string().rfind("velmora_attachment_7", 0), 0u) << f;
        }
        struct stat folder {};
        ASSERT_EQ(::stat(client.privateFolder().c_str(), &folder), 0);
        EXPECT_EQ(folder.st_mode & 0777, 0700u);
        EXPECT_FALSE(std::filesystem::exists(temp_.path() / "target"));

        ASSERT_TRUE(client.submit()) << client.lastError();
        client.disconnect();
        // After submit and disconnect, the client's attachment files no longer exist.
        for (const std::string& f : files) EXPECT_FALSE(std::filesystem::exists(f)) << f;
        ASSERT_TRUE(peer.waitForMessages(++sent));
        const std::string p = parse(peer, size_t(sent - 1));
        // The parsed output prints part payloads as Python byte strings. Finding this text twice
        // means both images went out whole. Style 0 sends them as attachments named after the
        // file, and style 3 embeds them in a multipart/related part.
        const std::string bytes = "b'\\x89PNG\\r\\n\\x1a\\n\\x00\\x01\\x02\\xff'";
        size_t count = 0;
        for (size_t at = p.find(bytes); at != std::string::npos; at = p.find(bytes, at + 1)) ++count;
        EXPECT_EQ(count, 2u) << p;
        if (style == 0) {
            EXPECT_NE(p.find("|attachment|velmora_attachment_7"), std::string::npos) << p;
        }
        if (style == 3) {
            EXPECT_NE(p.find("multipart/related"), std::string::npos) << p;
        }
        ::unlink(planted.c_str());
    }
}

TEST_F(EmailClientTest, ImageEventsBecomePrivateFilesAttached) { checkImages(0); }

TEST_F(EmailClientTest, ImageEventsEmbeddedInTheModernStyle) { checkImages(3); }

TEST_F(EmailClientTest, OtherBinaryDataGivesAHexDump) {
    SmtpPeer peer;
    EmailClient client(nullptr);
    client.setConfig(config({server(peer.port())}, 0));
    ASSERT_TRUE(client.connect());
    PBEventLog dump = event(8, "not an image");
    dump.set_source("Velmora");
    dump.set_eventid(12200);
    dump.set_binary(kPng);
    feed(client, action_test::envelope(1, {dump}));
    // Data that is not an image writes no file to the private folder; it shows up in the text as a
    // hex dump that starts at offset 0000.
    EXPECT_TRUE(std::filesystem::is_empty(client.privateFolder()));
    ASSERT_TRUE(client.submit());
    client.disconnect();
    ASSERT_TRUE(peer.waitForMessages(1));
    const std::string p = parse(peer, 0);
    EXPECT_EQ(p.find("attachment"), std::string::npos) << p;
    EXPECT_NE(p.find("BINARY DATA : 0000: 89 50 4E 47"), std::string::npos) << p;
}

TEST_F(EmailClientTest, AgentFieldsCannotAddHeadersOrRecipients) {
    struct Case {
        const char* name;
        std::string sender, recipients;
    };
    // $STR1 goes into the sender, onto the end of the recipient text, or in as a recipient of its
    // own. The event's insertion string holds CR LF followed by a Bcc header line.
    const Case cases[] = {{"sender", "Velmora $STR1", "ann@ab.test"},
                          {"recipients", "Velmora", "ann@ab.test$STR1"},
                          {"a recipient of its own", "Velmora", "ann@ab.test,$STR1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpPeer peer;
        EmailClient client(nullptr);
        ActionConfig cfg = config({server(peer.port())});
        cfg.smtpSettings->SmtpSender = c.sender;
        cfg.smtpSettings->SmtpRecipients = c.recipients;
        client.setConfig(cfg);
        ASSERT_TRUE(client.connect());
        PBEventLog r = event(1, "one");
        r.add_insertionstrings("\r\nBcc: x@evil.test");
        feed(client, action_test::envelope(1, {r}));
        const bool sent = client.submit();
        client.disconnect();
        // No command may carry the address from the insertion string, whether the submit succeeded
        // or not.
        for (const std::string& command : peer.commands())
            EXPECT_EQ(command.find("<x@evil.test>"), std::string::npos) << command;
        if (!sent) {
            // The server refused the recipient text as a whole: nothing went out.
            EXPECT_EQ(peer.messageCount(), 0);
            continue;
        }
        ASSERT_TRUE(peer.waitForMessages(1));
        const auto message = peer.messages()[0];
        // When the mail goes out, ann is its only recipient. There is a single From header and no
        // Bcc header, and the raw data has no line that begins with "Bcc:".
        EXPECT_EQ(message.recipients, std::vector<std::string>{"ann@ab.test"});
        const std::string p = parse(peer, 0);
        EXPECT_EQ(header(p, "From-count"), "1") << p;
        EXPECT_EQ(header(p, "Bcc"), "") << p;
        EXPECT_EQ(message.data.find("\r\nBcc:"), std::string::npos) << message.data;
    }
}

TEST_F(EmailClientTest, AcceptAnyCertificateOverrulesTheCheckAndSaysSo) {
    // acceptIn is the Accept value passed in, acceptOut the value expected after the handler has
    // run, and logged says whether a debug line is expected. Only the case where the setting
    // overrules a refusal writes a line.
    struct Case {
        const char* name;
        bool acceptAny;
        int32_t acceptIn;
        int32_t acceptOut;
        bool logged;
    };
    const Case cases[] = {{"checked and refused", false, 0, 0, false},
                          {"checked and accepted", false, 1, 1, false},
                          {"refused, accepted by the setting", true, 0, 1, true},
                          {"accepted anyway", true, 1, 1, false}};
    logging::loggingMode = {true, false};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(home_ + "/logs");
        {
            logging::LoggingFile log;
            ASSERT_TRUE(log.openDebugLog(QString()));
            EmailClient client(&log);
            // The port is never dialed: the handler is called directly. The host set through
            // kMailServer is the one that the debug line names.
            ActionConfig cfg = config({server(25)});
            cfg.accept_any_ssl_cert = c.acceptAny;
            client.setConfig(cfg);
            ASSERT_EQ(client.setText(EmailClient::kMailServer, "127.0.0.1"), 0);
            components::api::HTMLMailerSSSLServerAuthenticationEventParams e{
                "der", 3, "CN=mail.ab.test", "CN=Test Root", "certificate name mismatch", c.acceptIn, 0};
            EXPECT_EQ(client.FireSSLServerAuthentication(&e), 0);
            EXPECT_EQ(e.Accept, c.acceptOut);
            log.close();
        }
        std::ifstream in(home_ + "/logs/vl_collector_svc_1.log");
        const std::string text(std::istreambuf_iterator<char>(in), {});
        // The line is found by its method tag, and the host with the certificate status must come
        // after it.
        const size_t line = text.find("EmailClient::FireSSLServerAuthentication]");
        EXPECT_EQ(line != std::string::npos, c.logged) << text;
        if (c.logged) {
            EXPECT_NE(text.find("127.0.0.1: certificate name mismatch", line), std::string::npos) << text;
        }
    }
    logging::loggingMode = {};
}

// A server's reply holding a line break reaches the debug log escaped, and so do the component's notices
// (a Trace of direction 2, such as an image left out): no text from outside can forge a log line.
TEST_F(EmailClientTest, ServerRepliesAndComponentNoticesAreEscapedInTheDebugLog) {
    logging::loggingMode = {true, false};
    std::filesystem::remove_all(home_ + "/logs");
    {
        // This server's refusal holds a line break, so the failed submit leaves a '\n' in
        // lastError. A Trace notice of direction 2 carries a line break too.
        velmora_test::HostileSmtpServer hostile("linebreak-reply");
        const int port = hostile.port();
        logging::LoggingFile log;
        ASSERT_TRUE(log.openDebugLog(QString()));
        {
            EmailClient client(&log);
            client.setConfig(config({server(uint16_t(port))}));
            ASSERT_TRUE(client.connect());
            feed(client, action_test::envelope(1, {event(1, "one")}));
            EXPECT_FALSE(client.submit());
            EXPECT_NE(client.lastError().find('\n'), std::string::npos) << client.lastError();
            components::api::HTMLMailerSTraceEventParams notice{2, "Not embedded: /x.png\nFORGED notice", 0};
            EXPECT_EQ(client.FireTrace(&notice), 0);
        }
        log.close();
    }
    logging::loggingMode = {};
    std::ifstream in(home_ + "/logs/vl_collector_svc_1.log");
    const std::string text(std::istreambuf_iterator<char>(in), {});
    // In the log each line break shows up as the text \x0A inside its line, and no line starts
    // with "FORGED".
    EXPECT_NE(text.find("554 refused\\x0AFORGED 2026-12-13"), std::string::npos) << text;
    EXPECT_NE(text.find("Not embedded: /x.png\\x0AFORGED notice"), std::string::npos) << text;
    EXPECT_EQ(text.find("\nFORGED"), std::string::npos) << text;
}

}  // namespace
}  // namespace dorvane::velmora::collector
