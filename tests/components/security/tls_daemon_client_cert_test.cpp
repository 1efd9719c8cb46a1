// IPDaemonS requesting client certificates, with the chain engine bound: `openssl s_client` presents a
// certificate under the test's root (its intermediate in the chain it sends) and is accepted, with the
// chain's status in ClientCertificate; one under a root that is nowhere trusted is refused with 280; one the
// system's security level refuses (signed with SHA-1, a small key) is the check's and the application's to
// judge.
#include <gtest/gtest.h>

#include <string>

#include "tests/components/security/tls_daemon_fixture.h"
#include "tests/support/test_pki.h"
#include "tests/support/trusted_root.h"

namespace tlsdaemontest {
namespace {

class ClientCertificateTest : public TlsDaemonTest {
  protected:
    void SetUp() override {
        TlsDaemonTest::SetUp();
        ASSERT_TRUE(velmora_test::trustOnlyFixtureRoot(pki_));
    }
    void TearDown() override {
        win32::testing::setSystemTrustBundleEnabled(true);
        TlsDaemonTest::TearDown();
    }
    Peer client(const std::string& leaf, const std::string& chain, std::vector<std::string> more = {}) {
        std::vector<std::string> args = {
            "/usr/bin/openssl", "s_client", "-connect",    "127.0.0.1:" + portText(), "-tls1_2", "-cert",
            pki_.pem(leaf),     "-key",     pki_.key(leaf)};
        if (!chain.empty()) args.insert(args.end(), {"-cert_chain", pki_.pem(chain)});
        args.insert(args.end(), more.begin(), more.end());
        return start(args);
    }
    // The position of the first log line starting with `prefix`, or the log's size.
    static size_t position(const TlsDaemon& d, const std::string& prefix) {
        size_t i = 0;
        while (i < d.log.size() && d.log[i].rfind(prefix, 0) != 0) ++i;
        return i;
    }

    velmora_test::TempDir dir_;
    velmora_test::TestPki pki_{dir_.path().string()};
};

TEST_F(ClientCertificateTest, TrustedAcceptedUnknownRootRefused) {
    {
        TlsDaemon d;
        ASSERT_EQ(d.setInt(23, 0, 1), 0);
        listen(d);
        Peer peer = client("client", "inter");
        ASSERT_TRUE(pumpUntil(d, [&] { return d.logged("cert 1 "); })) << ::testing::PrintToString(d.log);
        finish(d, peer);
        EXPECT_TRUE(d.logged("cert 1 CN=client.test|CN=Velmora Test Intermediate|OK|1"))
            << ::testing::PrintToString(d.log);
        EXPECT_FALSE(d.logged("error 1 280")) << ::testing::PrintToString(d.log);
        EXPECT_TRUE(d.logged("connected 1 0 OK")) << ::testing::PrintToString(d.log);
        d.shutdown();
    }
    {
        TlsDaemon d;
        ASSERT_EQ(d.setInt(23, 0, 1), 0);
        listen(d);
        Peer peer = client("stranger", "other_root");
        ASSERT_TRUE(pumpUntil(d, [&] { return d.logged("cert 1 "); })) << ::testing::PrintToString(d.log);
        finish(d, peer);
        EXPECT_TRUE(d.logged("error 1 280 error verifying client certificate: 0x800b0109"))
            << ::testing::PrintToString(d.log);
        EXPECT_TRUE(
            d.logged("cert 1 CN=mail.test|CN=Velmora Other Root|[0x800b0109] A certification chain "
                     "processed correctly but terminated in a root certificate not trusted by the trust "
                     "provider.|0"))
            << ::testing::PrintToString(d.log);
        EXPECT_FALSE(d.logged("connected 1 0 OK")) << ::testing::PrintToString(d.log);
        d.shutdown();
    }
}

// A client certificate too weak for the system's security level (signed with SHA-1 by an older CA, or with a
// key under 2048 bits) does not fail the handshake, whether its chain comes with it or not: the check refuses
// it with its verdict (Error 280, then ClientCertificate): 0x80094016 with its chain, 0x800B010A without it,
// whose issuer the daemon does not hold; and the application decides. One it accepts keeps
// the connection (the session is established and the greeting reaches the client); one it leaves refused is
// closed. A SHA-256 certificate with its chain passes as before. The handshake's own signatures stay at the
// level: a client that can only sign with SHA-1 gets no session.
TEST_F(ClientCertificateTest, TheApplicationDecidesOnACertificateTheLevelRefuses) {
    const std::string weak =
        "[0x80094016] A signature algorithm or public key length does not meet the system's minimum required "
        "strength.";
    struct Row {
        const char* leaf;
        const char* chain;
        int32_t hostAccept;  // -1: the host leaves Accept as it is
        const char* error;   // "": none
        std::string certificateEvent;
        bool kept;
    };
    const Row rows[] = {
        {"sha1", "inter", -1, "error 1 280 error verifying client certificate: 0x80094016",
         "cert 1 CN=127.0.0.1|CN=Velmora Test Intermediate|" + weak + "|0", false},
        {"sha1", "inter", 1, "error 1 280 error verifying client certificate: 0x80094016",
         "cert 1 CN=127.0.0.1|CN=Velmora Test Intermediate|" + weak + "|0", true},
        {"sha1", "", 1, "error 1 280 error verifying client certificate: 0x800b010a",
         "cert 1 CN=127.0.0.1|CN=Velmora Test Intermediate|[0x800b010a] A chain of certificates was not "
         "correctly created.|0",
         true},
        {"weak", "inter", 1, "error 1 280 error verifying client certificate: 0x80094016",
         "cert 1 CN=127.0.0.1|CN=Velmora Test Intermediate|" + weak + "|0", true},
        {"weak", "", 1, "error 1 280 error verifying client certificate: 0x800b010a",
         "cert 1 CN=127.0.0.1|CN=Velmora Test Intermediate|[0x800b010a] A chain of certificates was not "
         "correctly created.|0",
         true},
        {"client", "inter", -1, "", "cert 1 CN=client.test|CN=Velmora Test Intermediate|OK|1", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.leaf) + " chain " + row.chain + " accept " +
                     std::to_string(row.hostAccept));
        TlsDaemon d;
        d.certAccept = row.hostAccept;
        d.onConnected = [&](int32_t c) {
            d.sendBytes(c, "kept\r\n", 6);
            d.disconnect(c);
        };
        ASSERT_EQ(d.setInt(23, 0, 1), 0);
        listen(d);
        // The client's own level lets it present such a certificate; the daemon's stays the system's.
        Peer peer = client(row.leaf, row.chain, {"-ign_eof", "-cipher", "DEFAULT:@SECLEVEL=0"});
        const std::string out = finish(d, peer);
        EXPECT_FALSE(d.logged("error 1 276 Error handshaking")) << ::testing::PrintToString(d.log);
        const auto events = d.linesStarting("cert 1 ");
        ASSERT_EQ(events.size(), 1u) << ::testing::PrintToString(d.log) << out;
        EXPECT_EQ(events[0], row.certificateEvent);
        if (*row.error) {
            EXPECT_LT(position(d, row.error), position(d, "cert 1 ")) << ::testing::PrintToString(d.log);
        } else {
            EXPECT_FALSE(d.logged("error 1 ")) << ::testing::PrintToString(d.log);
        }
        EXPECT_EQ(d.logged("connected 1 0 OK"), row.kept) << ::testing::PrintToString(d.log);
        EXPECT_EQ(contains(out, "kept\r\n"), row.kept) << out;
        d.shutdown();
    }
    // A client whose only signature algorithm uses SHA-1 finds none it may prove its key with: the daemon
    // asks for none, so no certificate comes.
    TlsDaemon d;
    ASSERT_EQ(d.setInt(23, 0, 1), 0);
    listen(d);
    Peer peer =
        client("client", "inter", {"-cipher", "DEFAULT:@SECLEVEL=0", "-client_sigalgs", "ECDSA+SHA1"});
    const std::string out = finish(d, peer);
    EXPECT_TRUE(d.logged("error 1 282 Can't find client certificate")) << ::testing::PrintToString(d.log);
    EXPECT_EQ(d.linesStarting("cert 1 "), std::vector<std::string>{"cert 1 |||0"});
    EXPECT_FALSE(d.logged("connected 1 0 OK")) << ::testing::PrintToString(d.log) << out;
    d.shutdown();
}

}  // namespace
}  // namespace tlsdaemontest
