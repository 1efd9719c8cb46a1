// Authentication against aiosmtpd (LOGIN and PLAIN as it has them, CRAM-MD5 and XOAUTH2 from the peer's
// handlers): each mechanism with right and wrong credentials, the rules for empty credentials, the XOAUTH2
// refusal by a 334 reply, and Trace events without credentials. NTLM and GSSAPI: smtp_sspi_auth_test.cpp.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "components/mail/mail_events.h"
#include "tests/components/mail/smtp_test_support.h"
#include "tests/support/smtp_peer.h"

using namespace dorvane::components;
using namespace velmora_test;
namespace ev = dorvane::components::mail_events;

namespace {

// Encodes the text as Base64 in the same way the client does, so the tests can look for credential
// encodings in the traced lines.
std::string base64(const std::string& s) {
    StringBuffer b;
    b.appendBase64(s.data(), int32_t(s.size()), false, 0);
    return b.data();
}

// No Trace event may show a credential or any encoding of one.
void expectNoCredentialIn(const RecordingSmtp& smtp, const std::vector<std::string>& secrets) {
    // Only Trace events are checked, and texts[0] holds the traced line; other events may carry
    // the values on purpose.
    for (const auto& e : smtp.events) {
        if (e.id != ev::kTrace) continue;
        for (const auto& s : secrets) EXPECT_EQ(e.texts[0].find(s), std::string::npos) << e.texts[0];
    }
}

}  // namespace

// The peer accepts only alice@x with s3cret-pass, and with ya29.token-value for XOAUTH2; each
// mechanism runs once with the right values and once with wrong ones.
TEST(SmtpAuth, EachMechanismWithRightAndWrongCredentials) {
    MailModuleScope scope;
    SmtpPeerOptions options;
    options.user = "alice@x";
    options.password = "s3cret-pass";
    options.token = "ya29.token-value";
    SmtpPeer peer(options);
    ASSERT_TRUE(peer.running());
    struct Case {
        int32_t mechanism;
        const char* name;
        std::vector<std::string> traced;  // the lines sent after EHLO as Trace shows them (right credentials)
    };
    const Case cases[] = {
        {SmtpClient::kLogin, "LOGIN", {"AUTH LOGIN", "****", "****"}},
        {SmtpClient::kCramMd5, "CRAM-MD5", {"AUTH CRAM-MD5", "****"}},
        {SmtpClient::kPlain, "PLAIN", {"AUTH PLAIN ****"}},
        {SmtpClient::kXoauth2, "XOAUTH2", {"AUTH XOAUTH2 ****"}},
    };
    // Twelve Base64 characters encode exactly nine input bytes, so the two cut entries are the
    // encodings of "\0alice@x\0" and "user=alic". These prefixes stay the same whatever follows
    // them, so they match the start of any PLAIN or XOAUTH2 argument for this user.
    const std::vector<std::string> secrets = {"s3cret-pass",
                                              "wrong-pass",
                                              "ya29.token-value",
                                              "bad-token",
                                              base64("alice@x"),
                                              base64("s3cret-pass"),
                                              base64("wrong-pass"),
                                              base64(std::string("\0alice@x\0s3cret-pass", 21)).substr(0, 12),
                                              base64("user=alice@x").substr(0, 12)};
    for (const auto& c : cases) {
        // Each run gets its own client, but all of them share one peer.
        for (const bool right : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (right ? " right" : " wrong"));
            RecordingSmtp smtp;
            smtp.useServer(peer.port());
            smtp.setAuthMechanism(c.mechanism);
            smtp.setUser("alice@x");
            smtp.setPassword(right ? "s3cret-pass" : "wrong-pass");
            // The right run of XOAUTH2 succeeds only with ya29.token-value here, so the
            // authorization identity is what carries the XOAUTH2 token.
            smtp.setAuthorizationIdentity(right ? "ya29.token-value" : "bad-token");
            const int32_t code = smtp.runOperation(SmtpClient::kConnect);
            // 161 is the result for refused credentials; 0 means the connection was set up and
            // authenticated.
            EXPECT_EQ(code, right ? 0 : 161) << smtp.lastErrorText();
            EXPECT_TRUE(smtp.isConnected());  // an authentication failure leaves the connection open
            // The last entry in authResults is this run's outcome, because the peer appends one
            // entry per attempt.
            EXPECT_EQ(peer.authResults().back(), std::string(c.name) + (right ? " ok" : " fail"));
            const auto sent = smtp.traces(ev::kTraceSent);
            ASSERT_FALSE(sent.empty());
            // rfind with position 0 works as a prefix test: it returns 0 only if the line starts
            // with "EHLO ".
            EXPECT_EQ(sent[0].rfind("EHLO ", 0), 0u);
            if (right) {
                // After EHLO the traced lines must equal the list exactly, with every credential
                // line masked as "****" and nothing else sent.
                EXPECT_EQ(std::vector<std::string>(sent.begin() + 1, sent.end()), c.traced);
            } else {
                // Only the opening AUTH line is compared, because what follows a refusal differs
                // by mechanism.
                EXPECT_EQ(sent.at(1), c.traced[0]);
            }
            if (c.mechanism == SmtpClient::kXoauth2 && !right) {
                // The refusal arrives in a 334 reply, and its JSON is copied into the error text.
                EXPECT_STREQ(smtp.lastErrorText(),
                             "SMTP protocol error. Invalid SASL XOAUTH2 credentials. "
                             "{\"status\":\"401\",\"schemes\":\"bearer\",\"scope\":\"mail\"}.");
            }
            expectNoCredentialIn(smtp, secrets);
            // Disconnects so the peer sees each run as a separate session.
            smtp.runOperation(SmtpClient::kDisconnect);
        }
    }
}

TEST(SmtpAuth, EmptyCredentialsAndMechanismsWithoutAuthentication) {
    MailModuleScope scope;
    SmtpPeer peer;
    ASSERT_TRUE(peer.running());
    struct Case {
        const char* name;
        int32_t mechanism;
        const char* user;
        const char* password;
        int32_t result;
        const char* authCommand;  // the AUTH command the server read, or null for none
    };
    // An empty user or password skips AUTH and still connects with 0, as do the mechanism numbers
    // 3, 5 and 42. XOAUTH2 sends AUTH even with nothing set, and the peer refuses it.
    const Case cases[] = {
        {"LOGIN without a password", SmtpClient::kLogin, "user", "", 0, nullptr},
        {"CRAM-MD5 without a user", SmtpClient::kCramMd5, "", "secret", 0, nullptr},
        {"mechanism 3", 3, "user", "secret", 0, nullptr},
        {"mechanism 5", 5, "user", "secret", 0, nullptr},
        {"an unknown mechanism", 42, "user", "secret", 0, nullptr},
        {"XOAUTH2 with nothing still asks", SmtpClient::kXoauth2, "", "", 161, "AUTH XOAUTH2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSmtp smtp;
        smtp.useServer(peer.port());
        smtp.setAuthMechanism(c.mechanism);
        smtp.setUser(c.user);
        smtp.setPassword(c.password);
        // The peer's command log grows over all cases, so only the entries after this index belong
        // to the current case.
        const size_t before = peer.commands().size();
        EXPECT_EQ(smtp.runOperation(SmtpClient::kConnect), c.result) << smtp.lastErrorText();
        std::vector<std::string> auth;
        const auto commands = peer.commands();
        for (size_t i = before; i < commands.size(); ++i)
            if (commands[i].rfind("AUTH", 0) == 0)
                auth.push_back(commands[i].substr(0, commands[i].rfind(' ')));
        if (c.authCommand) {
            EXPECT_EQ(auth, std::vector<std::string>{c.authCommand});
        } else {
            EXPECT_TRUE(auth.empty());
        }
        smtp.runOperation(SmtpClient::kDisconnect);
    }
}

TEST(SmtpAuth, FailedTlsNeverGoesOnInClear) {
    MailModuleScope scope;
    TempDir dir;
    // Makes a self-signed certificate and an unencrypted key that are valid for one day, with
    // openssl on the PATH.
    ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " +
                           dir.file("key.pem") + " -out " + dir.file("cert.pem") + " >/dev/null 2>&1")
                              .c_str()),
              0);
    SmtpPeerOptions options;
    options.starttls = true;
    options.certFile = dir.file("cert.pem");
    options.keyFile = dir.file("key.pem");
    SmtpPeer peer(options);
    ASSERT_TRUE(peer.running());
    for (const int32_t mode : {0, 1, 2}) {  // (0 on a port other than 25: TLS from the start)
        SCOPED_TRACE(mode);
        RecordingSmtp smtp;
        smtp.useServer(peer.port());
        smtp.setSslStartMode(mode);
        const size_t before = peer.commands().size();
        // Mode 2 meets a certificate nobody trusts, the others a server that answers in clear text.
        EXPECT_EQ(smtp.runOperation(SmtpClient::kConnect), 276);
        EXPECT_FALSE(smtp.isConnected());
        const auto commands = peer.commands();
        // STARTTLS is sent (mode 2) but nothing after it.
        EXPECT_EQ(commands.size() - before, mode == 2 ? 2u : 0u);
        if (mode == 2) {
            EXPECT_EQ(commands.back(), "STARTTLS");
        }
    }
}
