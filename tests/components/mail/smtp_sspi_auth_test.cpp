// AUTH GSSAPI and AUTH NTLM of the SMTP client against real peers: Debian's KDC in a throwaway realm
// (tests/support/kdc.h), aiosmtpd accepting through python3-gssapi (Kerberos from the service keytab, NTLM
// through gss-ntlmssp from a user file), and the scripted server for replies no real server gives. Checks
// the security layer the acceptor reads, the service name, NTLM on the system's package and on the library's
// own engine, the failure texts, and that no secret reaches the Trace events or the RecordToFile trace.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "components/mail/mail_events.h"
#include "components/runtime/config_request.h"
#include "tests/components/mail/smtp_test_support.h"
#include "tests/support/files.h"
#include "tests/support/kdc.h"
#include "tests/support/smtp_peer.h"
#include "tests/support/temp_dir.h"

using namespace dorvane::components;
using namespace velmora_test;
namespace ev = dorvane::components::mail_events;

namespace {

// Exercises the SMTP client's AUTH GSSAPI and AUTH NTLM against an aiosmtpd peer whose acceptors
// use the shared test realm, and against a scripted server that answers AUTH with a fixed token.
// The fixture starts from the suite-wide KDC, writes a fresh NTLM user file per test and passes
// both to each peer through its environment. Each case builds a new RecordingSmtp, applies
// settings through this helper (a parsed "Name=value" request whose configure result it returns),
// connects, and then compares the result code, the start of the error text and the line the peer
// logged. The credential Trace lines must be masked, and no password or token may appear in any
// event text or in the RecordToFile trace.
int32_t config(RecordingSmtp& smtp, const std::string& text) {
    ConfigRequest r;
    r.parse(text.c_str(), false);
    const char* answer = nullptr;
    return smtp.configure(r, &answer);
}

using velmora_test::readFile;

class SmtpSspiAuthTest : public ::testing::Test {
  protected:
    // Runs once for the whole suite, before the first SetUp.
    static void SetUpTestSuite() { sharedKdc().useInThisProcess(); }
    void SetUp() override {
        // An ASSERT in SetUp stops the test before its body runs, so no case runs against a realm
        // that is down.
        ASSERT_TRUE(sharedKdc().running());
        // Each line is domain:user:password, and carol-secret is the password the NTLM cases treat
        // as right. The file lives in this test's own TempDir.
        std::ofstream(dir_.file("ntlm.users")) << "VELMORA:carol:carol-secret\n";
    }
    // An aiosmtpd peer whose acceptors use the realm's service keytab and the NTLM user file.
    SmtpPeerOptions peerOptions() const {
        SmtpPeerOptions options;
        options.environment = sharedKdc().acceptorEnvironment();
        // Added after the acceptor environment, so the peer's acceptors get both the realm's
        // settings and the NTLM users.
        options.environment.push_back("NTLM_USER_FILE=" + dir_.file("ntlm.users"));
        // The library's own NTLM sends NTLMv1 responses with extended session security, which the acceptor
        // takes at this level.
        options.environment.push_back("LM_COMPAT_LEVEL=2");
        return options;
    }
    // Checks every text argument of every recorded event against every secret. With the default
    // empty trace, the second loop always passes.
    void expectNoSecrets(const RecordingSmtp& smtp, const std::vector<std::string>& secrets,
                         const std::string& trace = {}) {
        for (const auto& e : smtp.events)
            for (const auto& t : e.texts)
                for (const auto& s : secrets) EXPECT_EQ(t.find(s), std::string::npos) << t;
        for (const auto& s : secrets) EXPECT_EQ(trace.find(s), std::string::npos) << s;
    }
    // The initial response of the last AUTH line the peer read (the client's first token).
    static std::string lastInitialResponse(const SmtpPeer& peer) {
        // Scans from the newest command. rfind(x, 0) == 0 is a prefix test, so "AUTH GSSAPI abc"
        // yields "abc", the text after the last space. The result is empty when no AUTH line was
        // read.
        const auto commands = peer.commands();
        for (auto it = commands.rbegin(); it != commands.rend(); ++it)
            if (it->rfind("AUTH ", 0) == 0) return it->substr(it->rfind(' ') + 1);
        return {};
    }
    TempDir dir_;
};

TEST_F(SmtpSspiAuthTest, GssapiWithUserAndPasswordRunsTheSecurityLayer) {
    MailModuleScope scope;
    SmtpPeer peer(peerOptions());
    ASSERT_TRUE(peer.running());
    // The acceptor logs the realm-qualified principal, followed by the authorisation identity
    // exactly as the client gave it as user.
    const struct {
        const char* user;
        const char* logged;  // principal and authorisation identity as the acceptor read them
    } kCases[] = {
        {"alice@VELMORA.TEST", "GSSAPI ok alice@VELMORA.TEST alice@VELMORA.TEST"},
        {"alice", "GSSAPI ok alice@VELMORA.TEST alice"},
        {"VELMORA.TEST\\alice", "GSSAPI ok alice@VELMORA.TEST VELMORA.TEST\\alice"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.user);
        RecordingSmtp smtp;
        smtp.useServer(peer.port());
        smtp.setAuthMechanism(SmtpClient::kGssapi);
        smtp.setUser(c.user);
        smtp.setPassword("alice-secret");
        ASSERT_EQ(config(smtp, "RecordToFile=" + dir_.file("trace.txt")), 0);
        ASSERT_EQ(smtp.runOperation(SmtpClient::kConnect), 0)
            << smtp.lastErrorText() << " / " << (peer.authResults().empty() ? "" : peer.authResults().back());
        EXPECT_EQ(peer.authResults().back(), c.logged);
        // Every credential line is masked: the token, then the security-layer answer.
        const auto sent = smtp.traces(ev::kTraceSent);
        // At least one earlier line (such as EHLO) comes before the two credential lines checked
        // next.
        ASSERT_GE(sent.size(), 3u);
        EXPECT_EQ(sent[sent.size() - 2], "AUTH GSSAPI ****");
        EXPECT_EQ(sent.back(), "****");
        smtp.message().from.assignString("alice@velmora.test");
        smtp.message().recipients.setFromAddressList(RecipientList::kTo, "bob@velmora.test");
        // 27 is the byte length of the body: 25 characters of text plus CR LF.
        smtp.message().setBodyText("authenticated by Kerberos\r\n", 27);
        EXPECT_EQ(smtp.runOperation(SmtpClient::kSend), 0) << smtp.lastErrorText();
        smtp.runOperation(SmtpClient::kDisconnect);
        // Read after disconnect from the peer's command log. It is the base64 Kerberos token,
        // which must appear nowhere on the client side.
        const std::string ticket = lastInitialResponse(peer);
        // A real Kerberos token runs well past 100 characters, so the leak search below is
        // meaningful. The 40-character prefix also catches a partly written token.
        ASSERT_GT(ticket.size(), 100u);
        expectNoSecrets(smtp, {"alice-secret", ticket, ticket.substr(0, 40)},
                        readFile(dir_.file("trace.txt")));
    }
    // One message is sent per case, so three cases give three messages.
    EXPECT_EQ(peer.messageCount(), 3);
}

TEST_F(SmtpSspiAuthTest, GssapiFailures) {
    MailModuleScope scope;
    SmtpPeer peer(peerOptions());
    ASSERT_TRUE(peer.running());
    const struct {
        const char* name;
        const char* user;
        const char* password;
        const char* spn;
        int32_t result;
        const char* text;  // the start of the error text
        bool authSent;
    } kCases[] = {
        {"wrong password", "alice", "wrong", "", 880,
         "Could not acquire security credentials (0x8009030c): The logon attempt failed (", false},
        {"unknown user", "mallory", "x", "", 880,
         "Could not acquire security credentials (0x8009030c): ", false},
        {"KerberosSPN overrides the service name", "alice", "alice-secret", "SMTP/elsewhere.velmora.test",
         882,
         "Could not initialize security context (0x80090303): The specified target is unknown or unreachable "
         "(",
         false},
        {"a KerberosSPN the realm knows", "alice", "alice-secret", "smtp/mail.velmora.test", 0, "", true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RecordingSmtp smtp;
        smtp.useServer(peer.port());
        smtp.setAuthMechanism(SmtpClient::kGssapi);
        smtp.setUser(c.user);
        smtp.setPassword(c.password);
        ASSERT_EQ(config(smtp, std::string("KerberosSPN=") + c.spn), 0);
        // The peer is shared across cases, so only commands after this count belong to the current
        // case.
        const size_t before = peer.commands().size();
        EXPECT_EQ(smtp.runOperation(SmtpClient::kConnect), c.result) << smtp.lastErrorText();
        // A prefix test on the error text. In the last case the text is "", and rfind("", 0) is 0,
        // so any error text passes.
        EXPECT_EQ(std::string(smtp.lastErrorText()).rfind(c.text, 0), 0u) << smtp.lastErrorText();
        bool authSent = false;
        const auto commands = peer.commands();
        // Becomes true if any of this case's commands starts with AUTH. The three failing cases
        // fail before an AUTH line is sent.
        for (size_t i = before; i < commands.size(); ++i)
            authSent = authSent || commands[i].rfind("AUTH", 0) == 0;
        EXPECT_EQ(authSent, c.authSent);
        // The connection stays open after an authentication failure.
        EXPECT_TRUE(smtp.isConnected());
        smtp.runOperation(SmtpClient::kDisconnect);
    }
}

TEST_F(SmtpSspiAuthTest, AKdcThatIsDownFailsWithItsReasonWithinTheTimeout) {
    MailModuleScope scope;
    SmtpPeer peer(peerOptions());
    ASSERT_TRUE(peer.running());
    std::string config = readFile(sharedKdc().configFile());
    const std::string live = "127.0.0.1:" + std::to_string(sharedKdc().port());
    // Swaps the KDC's live address for port 1, where nothing listens. The shared config file must
    // contain the live address for find to locate it.
    config.replace(config.find(live), live.size(), "127.0.0.1:1");
    std::ofstream(dir_.file("krb5.conf")) << config;
    ::setenv("KRB5_CONFIG", dir_.file("krb5.conf").c_str(), 1);
    RecordingSmtp smtp;
    smtp.useServer(peer.port());
    // The client timeout is 10 seconds, and the check below requires the failure to arrive in less
    // time than that.
    smtp.setTimeout(10);
    smtp.setAuthMechanism(SmtpClient::kGssapi);
    smtp.setUser("alice");
    smtp.setPassword("alice-secret");
    const auto start = std::chrono::steady_clock::now();
    const int32_t result = smtp.runOperation(SmtpClient::kConnect);
    // duration_cast truncates, so 9.9 seconds counts as 9 and still passes the check.
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    ::setenv("KRB5_CONFIG", sharedKdc().configFile().c_str(), 1);
    // KRB5_CONFIG was restored just above, before any check, so later tests use the live realm
    // again.
    EXPECT_EQ(result, 880);
    EXPECT_STREQ(smtp.lastErrorText(),
                 "Could not acquire security credentials (0x80090311): No authority could be contacted for "
                 "authentication. (Cannot contact any KDC for realm 'VELMORA.TEST')");
    EXPECT_LT(seconds, 10);
    smtp.runOperation(SmtpClient::kDisconnect);
}

TEST_F(SmtpSspiAuthTest, NtlmOnTheSystemPackageAndOnTheOwnEngine) {
    MailModuleScope scope;
    SmtpPeer peer(peerOptions());
    ASSERT_TRUE(peer.running());
    // Four runs in all: the system package and the own engine, each with the right and the wrong
    // password.
    for (const bool system : {true, false}) {
        for (const char* password : {"carol-secret", "wrong-secret"}) {
            SCOPED_TRACE(std::string(system ? "system package, " : "own engine, ") + password);
            RecordingSmtp smtp;
            smtp.useServer(peer.port());
            smtp.setAuthMechanism(SmtpClient::kNtlm);
            smtp.setUser("VELMORA\\carol");
            smtp.setPassword(password);
            ASSERT_EQ(config(smtp, std::string("UseSystemSSPI=") + (system ? "true" : "false")), 0);
            ASSERT_EQ(config(smtp, "RecordToFile=" + dir_.file("ntlm-trace.txt")), 0);
            // Only carol-secret matches the user file, so the wrong password must end in result
            // 161.
            const bool right = std::string(password) == "carol-secret";
            EXPECT_EQ(smtp.runOperation(SmtpClient::kConnect), right ? 0 : 161) << smtp.lastErrorText();
            // "NTLM fail" is nine characters, so a failure is compared by its prefix alone. On
            // success, npos keeps the whole logged line.
            EXPECT_EQ(peer.authResults().back().substr(0, right ? std::string::npos : 9),
                      right ? "NTLM ok VELMORA\\carol" : "NTLM fail");
            const auto sent = smtp.traces(ev::kTraceSent);
            ASSERT_GE(sent.size(), 2u);
            EXPECT_EQ(sent[sent.size() - 2], "AUTH NTLM ****");
            EXPECT_EQ(sent.back(), "****");
            smtp.runOperation(SmtpClient::kDisconnect);
            // The initial response of an NTLM AUTH line is the client's first token, and it must
            // not leak either.
            const std::string negotiate = lastInitialResponse(peer);
            ASSERT_FALSE(negotiate.empty());
            expectNoSecrets(smtp, {password, negotiate}, readFile(dir_.file("ntlm-trace.txt")));
        }
    }
}

TEST_F(SmtpSspiAuthTest, ServerTokensOfGarbage) {
    MailModuleScope scope;
    // NTLM: the challenge goes to the package, which refuses it (881); GSSAPI: the security-layer offer does
    // not unwrap (885).
    SmtpScript script({"220 scripted"}, {{"EHLO", {"250-scripted", "250 AUTH NTLM GSSAPI"}},
                                         {"AUTH", {"334 bm90IGEgdG9rZW4gYXQgYWxsLCBqdXN0IHRleHQ="}}});
    ScriptedSmtpServer server(script);
    const struct {
        int32_t mechanism;
        const char* user;
        const char* password;
        int32_t result;
        const char* text;
    } kCases[] = {
        {SmtpClient::kNtlm, "VELMORA\\carol", "carol-secret", 881, "Error consuming security token (0x"},
        {SmtpClient::kGssapi, "alice", "alice-secret", 885, "Could not decrypt message data (0x"},
    };
    for (const auto& c : kCases) {
        // Labels the case by the mechanism's number.
        SCOPED_TRACE(c.mechanism);
        RecordingSmtp smtp;
        smtp.useServer(server.port());
        smtp.setAuthMechanism(c.mechanism);
        smtp.setUser(c.user);
        smtp.setPassword(c.password);
        EXPECT_EQ(smtp.runOperation(SmtpClient::kConnect), c.result);
        EXPECT_EQ(std::string(smtp.lastErrorText()).rfind(c.text, 0), 0u) << smtp.lastErrorText();
        smtp.runOperation(SmtpClient::kDisconnect);
    }
}

// With UseSystemSSPI off, GSSAPI fails locally with 306, and the peer never receives an AUTH
// command.
TEST_F(SmtpSspiAuthTest, GssapiNeedsTheSystemPackage) {
    MailModuleScope scope;
    SmtpPeer peer(peerOptions());
    ASSERT_TRUE(peer.running());
    RecordingSmtp smtp;
    smtp.useServer(peer.port());
    smtp.setAuthMechanism(SmtpClient::kGssapi);
    smtp.setUser("alice");
    smtp.setPassword("alice-secret");
    ASSERT_EQ(config(smtp, "UseSystemSSPI=false"), 0);
    const size_t before = peer.commands().size();
    EXPECT_EQ(smtp.runOperation(SmtpClient::kConnect), 306);
    EXPECT_STREQ(smtp.lastErrorText(), "This functionality is not currently available.");
    const auto commands = peer.commands();
    // No command this client sent after the recorded count may start with AUTH.
    for (size_t i = before; i < commands.size(); ++i) EXPECT_NE(commands[i].rfind("AUTH", 0), 0u);
    smtp.runOperation(SmtpClient::kDisconnect);
}

}  // namespace
