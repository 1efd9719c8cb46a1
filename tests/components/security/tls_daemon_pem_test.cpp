// IPDaemonS serving TLS with its certificate and key from one PEM file (store kind 6): `openssl s_client`
// checks the served certificate against that file and exchanges a line.
#include <string>

#include "tests/components/security/tls_daemon_fixture.h"

namespace tlsdaemontest {
namespace {

TEST_F(TlsDaemonTest, ServesTheCertificateAndKeyOfAPemFile) {
    // The key is rewritten in the traditional RSA form, encrypted with AES-128 under "pem secret",
    // the password given later in field 26, so serving it needs that password.
    ASSERT_EQ(openssl({"rsa", "-in", server_.keyPem, "-traditional", "-aes128", "-passout", "pass:pem secret",
                       "-out", file("server.rsa")}),
              0);
    const std::string pem = file("server-and-key.pem");
    // The certificate comes first and the encrypted key is appended; the inner block closes the
    // stream before the daemon reads the file.
    certtest::writeBytes(pem, certtest::readBytes(server_.certPem));
    {
        const certtest::Bytes key = certtest::readBytes(file("server.rsa"));
        std::ofstream out(pem, std::ios::binary | std::ios::app);
        out.write(reinterpret_cast<const char*>(key.data()), std::streamsize(key.size()));
    }

    TlsDaemon d;
    ASSERT_NE(d.object(), nullptr);
    // Store kind 6 takes the certificate and key from this one PEM file, where the fixture's
    // setCertificate uses kind 2 with the PFX.
    ASSERT_EQ(d.setInt(27, 0, 6), 0);
    ASSERT_EQ(d.setBytes(25, 0, pem.data(), int32_t(pem.size())), 0) << d.lastError();
    ASSERT_EQ(d.setBytes(26, 0, "pem secret", 0), 0);
    ASSERT_EQ(d.setBytes(28, 0, "*", 0), 0) << d.lastError();
    ASSERT_EQ(d.setInt(kStartMode, 0, 1), 0);
    ASSERT_EQ(d.config("SSLEnabledProtocols=4032"), 0);
    ASSERT_EQ(d.setBytes(14, 0, "\r\n", 2), 0);
    ASSERT_EQ(d.setLocalPort(0), 0);
    ASSERT_EQ(d.setListening(true), 0) << d.lastError();
    port_ = d.localPort();

    // With -verify_return_error, s_client ends the handshake unless the served certificate
    // verifies against server_.certPem and carries the name collector.test.
    Peer ossl = python({"drive", "0", "over pem\n", "over pem", "/usr/bin/openssl", "s_client", "-connect",
                        "127.0.0.1:" + portText(), "-tls1_2", "-quiet", "-crlf", "-CAfile", server_.certPem,
                        "-verify_return_error", "-verify_hostname", "collector.test"});
    const std::string out = finish(d, ossl);
    EXPECT_NE(out.find("over pem"), std::string::npos) << out;
    // The line arrives without its CRLF (sent through -crlf), since DefaultEOL "\r\n" ends it; the
    // default echo sends it back, which puts "over pem" in the peer's output.
    EXPECT_EQ(d.received[1], "over pem") << ::testing::PrintToString(d.log);
    d.shutdown();
}

}  // namespace
}  // namespace tlsdaemontest
