// HTMLMailerS over TLS through its exports: every SSLStartMode to aiosmtpd (STARTTLS and TLS from the
// connect, Python's ssl) with the server checked under the fixture PKI's root, SSLAcceptServerCert,
// SSLServerAuthentication and its Accept, ParseSSLServerCert, SSLServerCert, and a client certificate from a
// PFX presented to openssl s_server -Verify 1.
#include <fstream>
#include <string>
#include <vector>

#include "platform/win32/crypt.h"
#include "platform/win32/crypt_chain.h"
#include "tests/components/api/html_mailer_driver.h"
#include "tests/components/security/tls_client_fixture.h"
#include "tests/support/scoped_home.h"
#include "tests/support/smtp_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"
#include "tests/support/trusted_root.h"

namespace {

using velmora_test::MailerDriver;
using velmora_test::N;
using velmora_test::SmtpPeer;
using velmora_test::SmtpPeerOptions;

using tlsclienttest::readFile;

// SetUp trusts only the fixture root. TearDown turns the system trust bundle back on, so later
// tests in the process are not left with the narrowed trust.
class HtmlMailerTls : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(velmora_test::trustOnlyFixtureRoot(pki_)); }
    void TearDown() override { win32::testing::setSystemTrustBundleEnabled(true); }
    // starttls and implicitTls are set as opposites here. withChain serves the chain file built
    // for the leaf; otherwise only the leaf's own PEM is served.
    SmtpPeerOptions peerOptions(const std::string& leaf, bool withChain, bool starttls) {
        SmtpPeerOptions o;
        o.starttls = starttls;
        o.implicitTls = !starttls;
        o.certFile = withChain ? tlsclienttest::chainFile(dir_, pki_, leaf) : pki_.pem(leaf);
        o.keyFile = pki_.key(leaf);
        return o;
    }
    // The port is narrowed to uint16_t for usePeer. The body "Secret body" is what the tests later
    // look for in the delivered data.
    static void prepare(MailerDriver& m, int port, int32_t mode) {
        m.usePeer(uint16_t(port));
        ASSERT_EQ(m.set(N::kSSLStartMode, mode), 0);
        ASSERT_EQ(m.setText(N::kFrom, "sender@velmora.test"), 0);
        ASSERT_EQ(m.setText(N::kSendTo, "ann@velmora.test"), 0);
        ASSERT_EQ(m.setText(N::kSubject, "Over TLS"), 0);
        ASSERT_EQ(m.setText(N::kMessageText, "Secret body"), 0);
    }
    // Matches whole lines only. A prefix of an event does not count.
    static bool has(const std::vector<std::string>& lines, const std::string& line) {
        for (const auto& l : lines)
            if (l == line) return true;
        return false;
    }
    // Joins all recorded events one per line. It is only used to make failure messages readable.
    static std::string dump(const MailerDriver& m) {
        std::string out;
        for (const auto& e : m.events) out += e + "\n";
        return out;
    }

    velmora_test::ScopedHome home_;
    velmora_test::TempDir dir_;
    // Members are built in declaration order, so dir_ already exists when pki_ takes its path.
    velmora_test::TestPki pki_{dir_.path().string()};
};

TEST_F(HtmlMailerTls, EveryStartModeDeliversWithTheServerChecked) {
    struct Case {
        const char* name;
        int32_t mode;
        int kind;  // 0 STARTTLS, 1 TLS from the connect, 2 clear text
        std::vector<std::string> opening;
    };
    const Case kCases[] = {
        {"2: STARTTLS", 2, 0, {"EHLO", "STARTTLS", "EHLO"}},
        {"1: from the connect", 1, 1, {"EHLO", "RSET"}},
        {"0 on a port other than 25: from the connect", 0, 1, {"EHLO", "RSET"}},
        {"3: none", 3, 2, {"EHLO", "RSET"}},
    };
    // The DER bytes of the "ip" leaf, which SSLServerCert must return after each TLS case.
    const auto der = pki_.der("ip");
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Only kind 0 gets a STARTTLS peer. Kinds 1 and 2 get implicit TLS from peerOptions.
        SmtpPeerOptions options = peerOptions("ip", true, c.kind == 0);
        // For clear text, implicit TLS is also switched off, so the peer speaks plain SMTP from
        // the start.
        if (c.kind == 2) options.implicitTls = false;
        SmtpPeer peer(options);
        ASSERT_TRUE(peer.running());
        MailerDriver m;
        prepare(m, peer.port(), c.mode);
        ASSERT_EQ(m.call(N::kSend), 0) << m.lastError() << dump(m);
        ASSERT_EQ(peer.messages().size(), 1u);
        EXPECT_NE(peer.messages()[0].data.find("Secret body"), std::string::npos);
        const auto commands = peer.commands();
        ASSERT_GE(commands.size(), c.opening.size());
        // Each expected command must be a prefix of the peer's command at the same position. For
        // STARTTLS, EHLO comes again after the upgrade; otherwise RSET follows the first EHLO.
        for (size_t i = 0; i < c.opening.size(); ++i) EXPECT_EQ(commands[i].rfind(c.opening[i], 0), 0u);
        // Event 5 is the server-authentication event and event 6 the status event, as the events
        // recorded by the driver show.
        const auto auth = m.eventsWithId(5);
        const auto status = m.eventsWithId(6);
        // Without TLS there is no certificate event, no status event and no server certificate.
        if (c.kind == 2) {
            EXPECT_TRUE(auth.empty());
            EXPECT_TRUE(status.empty());
            EXPECT_EQ(m.bytes(N::kSSLServerCert), "");
            continue;
        }
        ASSERT_EQ(auth.size(), 1u) << dump(m);
        // Cuts the event at its first "|CN=", which leaves subject, issuer, status and Accept. A
        // trusted chain gives status OK with Accept 1.
        EXPECT_EQ(auth[0].substr(auth[0].find("|CN=")), "|CN=127.0.0.1|CN=Velmora Test Intermediate|OK|1");
        EXPECT_TRUE(has(status, "6|Starting secure channel handshake.")) << dump(m);
        EXPECT_EQ(m.bytes(N::kSSLServerCert), std::string(der.begin(), der.end()));
    }
}

TEST_F(HtmlMailerTls, ServerCertificateDecisions) {
    struct Case {
        const char* name;
        const char* leaf;
        bool withChain;
        bool acceptPem;  // SSLAcceptServerCert set to the leaf's PEM text
        int32_t accept;  // written into Accept (-1 leaves it)
        bool parse;      // ParseSSLServerCert
        int32_t result;
        std::vector<std::string> authStatuses;  // "status|accept" of each event 5
        const char* error;
        const char* cause = nullptr;  // the check's reason in the last error of a refusal
    };
    // The status text expected in event 5 for the self-signed leaf under the fixture-only trust.
    const std::string untrusted =
        "[0x800b0109] A certification chain processed correctly but terminated in a root certificate not "
        "trusted by the trust provider.";
    // "accepted bytes" raises no event 5 at all, because SSLAcceptServerCert already holds the
    // leaf. In "untrusted, accepted" the event still ends in "|0": the Accept value is recorded as
    // passed in, before the sink writes 1.
    const Case kCases[] = {
        {"accepted bytes", "self", false, true, -1, false, 0, {}, nullptr},
        {"untrusted, left",
         "self",
         false,
         false,
         -1,
         false,
         276,
         {untrusted + "|0"},
         "3|280|error verifying server certificate: 0x800b0109",
         "certificate not issued by a trusted authority"},
        {"untrusted, accepted",
         "self",
         false,
         false,
         1,
         false,
         0,
         {untrusted + "|0"},
         "3|280|error verifying server certificate: 0x800b0109"},
        {"another name",
         "mail",
         true,
         false,
         -1,
         false,
         276,
         {"[0x800b010f] The certificate's CN name does not match the passed value.|0"},
         "3|280|error verifying server certificate: 0x800b010f",
         "certificate is for mail.test"},
        {"parsed, then checked", "ip", true, false, 1, true, 0, {"Parsed|0", "OK|1"}, nullptr},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        SmtpPeer peer(peerOptions(c.leaf, c.withChain, false));
        ASSERT_TRUE(peer.running());
        MailerDriver m;
        prepare(m, peer.port(), 1);
        // The value the driver's sink writes into Accept. -1 leaves Accept as it came.
        m.acceptValue = c.accept;
        if (c.acceptPem) {
            // Reads the leaf's PEM text and sets it as SSLAcceptServerCert.
            ASSERT_EQ(m.setText(N::kSSLAcceptServerCert, readFile(pki_.pem(c.leaf))), 0);
        }
        if (c.parse) {
            ASSERT_EQ(m.config("ParseSSLServerCert=True"), 0);
        }
        EXPECT_EQ(m.call(N::kSend), c.result) << m.lastError() << dump(m);
        const auto auth = m.eventsWithId(5);
        ASSERT_EQ(auth.size(), c.authStatuses.size()) << dump(m);
        for (size_t i = 0; i < auth.size(); ++i) {
            const std::string& e = auth[i];
            // Compares only the tail of each event with "status|accept". For "parsed, then
            // checked" the first event ends "Parsed|0" and the second "OK|1".
            EXPECT_EQ(e.substr(e.size() - c.authStatuses[i].size()), c.authStatuses[i]) << e;
        }
        if (c.error) {
            // Event 3 must contain this exact line, with 280 after the id.
            EXPECT_TRUE(has(m.eventsWithId(3), c.error)) << dump(m);
        }
        if (c.result == 0) {
            EXPECT_EQ(peer.messages().size(), 1u);
        } else {
            // On refusal, the last error is the fixed prefix, the case's cause, and ". Connection
            // aborted.".
            EXPECT_EQ(m.lastError(), std::string("Server certificate verification failed: ") + c.cause +
                                         ". Connection aborted.");
            EXPECT_TRUE(
                has(m.eventsWithId(6), "6|Server certificate verification failed. Aborting connection..."))
                << dump(m);
            EXPECT_TRUE(peer.messages().empty());
            // A refused certificate must leave the mailer disconnected and the peer without a
            // message.
            EXPECT_EQ(m.get(N::kConnected), 0);
        }
    }
}

TEST_F(HtmlMailerTls, ClientCertificateFromAPfxIsPresented) {
    const std::string pfx = dir_.file("client.pfx");
    // Builds an RSA client PFX protected with "pw". The PKI log is printed if this fails.
    ASSERT_TRUE(pki_.rsaClientPfx(pfx, "pw")) << pki_.log();
    const std::string trusted = dir_.file("trusted.pem");
    // Root and intermediate PEMs in one file, passed as -CAfile so s_server can check the client's
    // chain.
    std::ofstream(trusted) << readFile(pki_.pem("root")) << readFile(pki_.pem("inter"));
    // -Verify 1 makes the server ask for a client certificate. The session is limited to TLS 1.2.
    tlsclienttest::OpensslServer server(pki_, "ip", "inter",
                                        {"-tls1_2", "-Verify", "1", "-CAfile", trusted, "-crlf"});
    // The greeting and the EHLO reply wait in the server's input until the session stands.
    ASSERT_TRUE(server.process().type("220 tls peer\n250 hello\n"));
    MailerDriver m;
    m.usePeer(uint16_t(server.port()));
    ASSERT_EQ(m.set(N::kSSLStartMode, 1), 0);
    // Store type and password are set before the store path. The store's set is checked together
    // with its error text.
    ASSERT_EQ(m.set(N::kSSLCertStoreType, 2), 0);
    ASSERT_EQ(m.setText(N::kSSLCertStorePassword, "pw"), 0);
    ASSERT_EQ(m.setText(N::kSSLCertStore, pfx), 0) << m.lastError();
    ASSERT_EQ(m.setText(N::kSSLCertSubject, "*"), 0) << m.lastError();
    // Only Connect is called, so the exchange ends after the greeting and EHLO that were typed in
    // earlier.
    ASSERT_EQ(m.call(N::kConnect), 0) << m.lastError() << dump(m) << server.output();
    // The server's output must mention client.test, which this test takes as the presented client
    // certificate.
    EXPECT_TRUE(server.saw("client.test")) << server.output();
    EXPECT_TRUE(server.saw("EHLO")) << server.output();
}

}  // namespace
