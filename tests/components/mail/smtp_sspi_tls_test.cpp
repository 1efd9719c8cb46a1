// AUTH GSSAPI and AUTH NTLM after STARTTLS: aiosmtpd's acceptors (python3-gssapi, gss-ntlmssp) are given the
// channel bindings of the server's certificate, so an exchange that carries bindings must carry those of this
// channel. The NTLM package's answer to the challenge carries them (the socket's ExtendedProtection on, the
// default of the TLS edition here); switched off, or against an acceptor that expects another channel's, the
// exchange shows whether they went out.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "components/mail/mail_events.h"
#include "components/runtime/config_request.h"
#include "tests/components/mail/smtp_test_support.h"
#include "tests/components/security/tls_client_fixture.h"
#include "tests/support/files.h"
#include "tests/support/kdc.h"
#include "tests/support/smtp_peer.h"
#include "tests/support/trusted_root.h"

using namespace dorvane::components;
using namespace velmora_test;

namespace {

class SmtpSspiTlsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { sharedKdc().useInThisProcess(); }
    void SetUp() override {
        ASSERT_TRUE(sharedKdc().running());
        ASSERT_TRUE(velmora_test::trustOnlyFixtureRoot(pki_));
        std::ofstream(chain_) << read(pki_.pem("ip")) << read(pki_.pem("inter"));
        std::ofstream(dir_.file("ntlm.users")) << "VELMORA:carol:carol-secret\n";
    }
    void TearDown() override { win32::testing::setSystemTrustBundleEnabled(true); }
    static std::string read(const std::string& path) { return velmora_test::readFile(path); }
    SmtpPeerOptions peerOptions(bool wrongBindings = false) const {
        SmtpPeerOptions options;
        options.starttls = true;
        options.certFile = chain_;
        options.keyFile = pki_.key("ip");
        options.wrongBindings = wrongBindings;
        options.environment = sharedKdc().acceptorEnvironment();
        options.environment.push_back("NTLM_USER_FILE=" + dir_.file("ntlm.users"));
        options.environment.push_back("LM_COMPAT_LEVEL=2");
        return options;
    }
    // Connects with STARTTLS and authenticates; the result.
    static int32_t connect(RecordingSmtp& smtp, int port, int32_t mechanism, const char* user,
                           const char* password, const std::vector<std::string>& settings = {}) {
        smtp.useServer(port);
        smtp.setSslStartMode(2);
        smtp.setAuthMechanism(mechanism);
        smtp.setUser(user);
        smtp.setPassword(password);
        for (const auto& s : settings) {
            ConfigRequest r;
            r.parse(s.c_str(), false);
            const char* answer = nullptr;
            EXPECT_EQ(smtp.configure(r, &answer), 0) << s;
        }
        return smtp.runOperation(SmtpClient::kConnect);
    }

    ScopedHome home_;
    MailModuleScope scope_;
    TempDir dir_;
    TestPki pki_{dir_.path().string()};
    std::string chain_ = dir_.file("ip-chain.pem");
};

TEST_F(SmtpSspiTlsTest, ExchangesAfterStartTls) {
    SmtpPeer peer(peerOptions());
    ASSERT_TRUE(peer.running());
    const struct {
        const char* name;
        int32_t mechanism;
        const char* user;
        const char* password;
        std::vector<std::string> settings;
        int32_t result;
        const char* logged;
    } kCases[] = {
        {"GSSAPI", SmtpClient::kGssapi, "alice", "alice-secret", {}, 0, "GSSAPI ok alice@VELMORA.TEST alice"},
        {"NTLM on the system's package, bound to the channel",
         SmtpClient::kNtlm,
         "VELMORA\\carol",
         "carol-secret",
         {},
         0,
         "NTLM ok VELMORA\\carol"},
        {"NTLM on the own engine",
         SmtpClient::kNtlm,
         "VELMORA\\carol",
         "carol-secret",
         {"UseSystemSSPI=false"},
         0,
         "NTLM ok VELMORA\\carol"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RecordingSmtp smtp;
        EXPECT_EQ(connect(smtp, peer.port(), c.mechanism, c.user, c.password, c.settings), c.result)
            << smtp.lastErrorText();
        EXPECT_TRUE(smtp.secured());
        EXPECT_EQ(peer.authResults().back(), c.logged);
        smtp.runOperation(SmtpClient::kDisconnect);
    }
}

TEST_F(SmtpSspiTlsTest, TheNtlmPackageSendsTheBindingsOfThisChannel) {
    // Bindings of another channel: the acceptor refuses what the package bound to this one.
    SmtpPeer other(peerOptions(true));
    ASSERT_TRUE(other.running());
    RecordingSmtp smtp;
    EXPECT_EQ(connect(smtp, other.port(), SmtpClient::kNtlm, "VELMORA\\carol", "carol-secret"), 161);
    EXPECT_EQ(other.authResults().back().rfind("NTLM fail", 0), 0u) << other.authResults().back();
    smtp.runOperation(SmtpClient::kDisconnect);
    // Without ExtendedProtection no bindings go out, and that acceptor has nothing to compare.
    RecordingSmtp unbound;
    EXPECT_EQ(connect(unbound, other.port(), SmtpClient::kNtlm, "VELMORA\\carol", "carol-secret",
                      {"ExtendedProtection=false"}),
              0)
        << unbound.lastErrorText();
    EXPECT_EQ(other.authResults().back(), "NTLM ok VELMORA\\carol");
    unbound.runOperation(SmtpClient::kDisconnect);
}

}  // namespace
