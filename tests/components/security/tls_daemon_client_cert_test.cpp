// IPDaemonS requesting client certificates, with the chain engine bound: `openssl s_client` presents a
// certificate under the test's root (its intermediate in the chain it sends) and is accepted, with the
// chain's status in ClientCertificate; one under a root that is nowhere trusted is refused with 280.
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
    Peer client(const std::string& leaf, const std::string& chain) {
        std::vector<std::string> args = {
            "/usr/bin/openssl", "s_client", "-connect",    "127.0.0.1:" + portText(), "-tls1_2", "-cert",
            pki_.pem(leaf),     "-key",     pki_.key(leaf)};
        if (!chain.empty()) args.insert(args.end(), {"-cert_chain", pki_.pem(chain)});
        return start(args);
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

}  // namespace
}  // namespace tlsdaemontest
