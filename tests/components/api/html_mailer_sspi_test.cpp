// HTMLMailerS with AuthMechanism 6 (GSSAPI) and 2 (NTLM) through its exports, against a throwaway realm on
// Debian's KDC (tests/support/kdc.h) and aiosmtpd accepting through python3-gssapi and gss-ntlmssp: the mail
// arrives, KerberosSPN and UseSystemSSPI go through Config, a failed logon leaves its text and code, and no
// secret reaches the Trace events.
#include <fstream>
#include <string>
#include <vector>

#include "tests/components/api/html_mailer_driver.h"
#include "tests/support/kdc.h"
#include "tests/support/scoped_home.h"
#include "tests/support/smtp_peer.h"
#include "tests/support/temp_dir.h"

namespace {

using velmora_test::MailerDriver;
using velmora_test::N;
using velmora_test::sharedKdc;
using velmora_test::SmtpPeer;
using velmora_test::SmtpPeerOptions;
namespace ev = dorvane::components::mail_events;

// Each test gets its own ScopedHome and TempDir, while the KDC is shared by the whole suite:
// SetUpTestSuite runs once, before the first test, and SetUp only checks that the realm is still
// running.
class HtmlMailerSspi : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { sharedKdc().useInThisProcess(); }
    void SetUp() override {
        ASSERT_TRUE(sharedKdc().running());
        // Written in SetUp, so the file exists before any test starts its peer. peerOptions then
        // points NTLM_USER_FILE at it, which gives the NTLM acceptor the one account carol in
        // VELMORA with carol-secret.
        std::ofstream(dir_.file("ntlm.users")) << "VELMORA:carol:carol-secret\n";
    }
    // Starts from the KDC's acceptor environment and appends the NTLM settings. The push_back
    // calls change only this options object's own vector.
    SmtpPeerOptions peerOptions() const {
        SmtpPeerOptions options;
        options.environment = sharedKdc().acceptorEnvironment();
        options.environment.push_back("NTLM_USER_FILE=" + dir_.file("ntlm.users"));
        options.environment.push_back("LM_COMPAT_LEVEL=2");
        return options;
    }
    // A failed ASSERT in this void helper returns only from the helper. The caller goes on to
    // Send, and its own checks then report the result.
    static void mail(MailerDriver& m, int32_t mechanism, const std::string& user,
                     const std::string& password) {
        ASSERT_EQ(m.set(N::kAuthMechanism, mechanism), 0);
        ASSERT_EQ(m.setText(N::kUser, user), 0);
        ASSERT_EQ(m.setText(N::kPassword, password), 0);
        ASSERT_EQ(m.setText(N::kFrom, "alice@velmora.test"), 0);
        ASSERT_EQ(m.setText(N::kSendTo, "bob@velmora.test"), 0);
        ASSERT_EQ(m.setText(N::kSubject, "Authenticated"), 0);
        ASSERT_EQ(m.setText(N::kMessageText, "Sent after AUTH.\r\n"), 0);
    }
    // Checks every Trace event for the secret as a substring, and prints the offending event text
    // when one matches.
    static void expectNoSecret(const MailerDriver& m, const std::string& secret) {
        for (const auto& e : m.eventsWithId(ev::kTrace)) EXPECT_EQ(e.find(secret), std::string::npos) << e;
    }
    velmora_test::ScopedHome home_;
    velmora_test::TempDir dir_;
};

// The four cases share one peer, so its message count grows with each case.
TEST_F(HtmlMailerSspi, MailsWithGssapiAndNtlm) {
    SmtpPeer peer(peerOptions());
    ASSERT_TRUE(peer.running());
    const struct {
        const char* name;
        int32_t mechanism;
        const char* user;
        const char* password;
        std::vector<std::string> config;
        const char* logged;
    } kCases[] = {
        {"GSSAPI for SMTP/127.0.0.1",
         6,
         "alice@VELMORA.TEST",
         "alice-secret",
         {},
         "GSSAPI ok alice@VELMORA.TEST alice@VELMORA.TEST"},
        {"GSSAPI for KerberosSPN",
         6,
         "alice",
         "alice-secret",
         {"KerberosSPN=smtp/mail.velmora.test"},
         "GSSAPI ok alice@VELMORA.TEST alice"},
        {"NTLM on the system's package", 2, "VELMORA\\carol", "carol-secret", {}, "NTLM ok VELMORA\\carol"},
        {"NTLM on the own engine",
         2,
         "carol@VELMORA",
         "carol-secret",
         {"UseSystemSSPI=false"},
         "NTLM ok VELMORA\\carol"},
    };
    // The running total of delivered mails. After the third case the peer must hold 3 messages.
    int sent = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh driver, so a Config setting from one case never reaches the next.
        MailerDriver m;
        m.usePeer(peer.port());
        // Config settings are applied before the properties are set.
        for (const auto& setting : c.config) ASSERT_EQ(m.config(setting), 0) << setting;
        mail(m, c.mechanism, c.user, c.password);
        ASSERT_EQ(m.call(N::kSend), 0) << m.lastError();
        // back() is the authentication line the peer recorded most recently, so it belongs to this
        // case's Send.
        EXPECT_EQ(peer.authResults().back(), c.logged);
        // Incremented before the wait, so the wait is for this case's mail on top of the earlier
        // ones.
        ASSERT_TRUE(peer.waitForMessages(++sent));
        expectNoSecret(m, c.password);
    }
}

TEST_F(HtmlMailerSspi, FailedLogonsKeepTheirText) {
    SmtpPeer peer(peerOptions());
    ASSERT_TRUE(peer.running());
    {
        MailerDriver m;
        m.usePeer(peer.port());
        // A wrong password for alice must fail with 880 both as Send's result and as the last
        // error code.
        mail(m, 6, "alice", "not-her-password");
        EXPECT_EQ(m.call(N::kSend), 880);
        EXPECT_EQ(m.lastErrorCode(), 880);
        // rfind(prefix, 0) == 0 only checks that the text starts with the prefix, so further
        // detail after it is allowed.
        EXPECT_EQ(m.lastError().rfind(
                      "Could not acquire security credentials (0x8009030c): The logon attempt failed", 0),
                  0u)
            << m.lastError();
        expectNoSecret(m, "not-her-password");
    }
    {
        MailerDriver m;
        m.usePeer(peer.port());
        // With the correct password but UseSystemSSPI=false, mechanism 6 ends Send with 306 and
        // the fixed text.
        ASSERT_EQ(m.config("UseSystemSSPI=false"), 0);
        mail(m, 6, "alice", "alice-secret");
        EXPECT_EQ(m.call(N::kSend), 306);
        EXPECT_EQ(m.lastError(), "This functionality is not currently available.");
    }
    // Neither failed logon may have delivered anything to the shared peer.
    EXPECT_EQ(peer.messageCount(), 0);
}

}  // namespace
