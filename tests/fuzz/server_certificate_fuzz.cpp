// libFuzzer target for a mail server's certificate chain on the TLS client's road: the mail component's SMTP
// client connects with TLS from the connect (SSLStartMode 1) to an OpenSSL server on loopback that presents
// the input's end certificate, proves the input's key and sends the input's chain. The client has no
// certificate it was told to accept, so the whole check runs on what arrived: the chain engine (with the
// input's trusted root the only trusted certificate), the SSL policy for "127.0.0.1" (the MailServer) under
// the input's SSLSecurityFlags, the refusal's cause in the error text, the texts of the certificate event.
// A chain that passes goes on to an SMTP session (greeting, AUTH LOGIN, one message, QUIT). The input
// (peer_chain.h, with the key): byte 0 bit 0 SSLIncludeCertChain, bit 6 TLS 1.3 offered besides TLS 1.2;
// bytes 1-4 SSLSecurityFlags; then the key, the trusted root (or nothing), the end certificate, the chain. An
// end certificate that OpenSSL does not take with the key cannot go out in a handshake: such an input ends
// there. ASan and UBSan report any fault. No wait of the client's runs into its Timeout: the server always
// ends its sending.
#include <openssl/ssl.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "tests/fuzz/fuzz_peer.h"
#include "tests/fuzz/peer_chain.h"
#include "tests/fuzz/smtp_session.h"

using namespace dorvane::components;

namespace {

constexpr char kSmtpReplies[] =
    "220 mail.example ESMTP\r\n250-mail.example\r\n250 AUTH LOGIN\r\n"
    "334 VXNlcm5hbWU6\r\n334 UGFzc3dvcmQ6\r\n235 ok\r\n"
    "250 sender ok\r\n250 recipient ok\r\n250 recipient ok\r\n354 go ahead\r\n250 queued\r\n221 bye\r\n";

SSL_CTX* serverContext() {
    static SSL_CTX* context = [] {
        fuzzing::peerChainRunSetup();
        SSL_CTX* c = SSL_CTX_new(TLS_server_method());
        if (c == nullptr) std::abort();
        SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
        return c;
    }();
    return context;
}

// One connection: the handshake with the input's chain, the SMTP replies, close_notify; the end of sending
// follows (ScriptedPeer).
void serve(int fd, const fuzzing::PresentedChain& chain) {
    // A step that waits on the client waits a bounded time.
    fuzzing::ScriptedPeer::boundWaits(fd);
    SSL* ssl = SSL_new(serverContext());
    if (chain.presentOn(ssl)) {
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            SSL_write(ssl, kSmtpReplies, int(sizeof kSmtpReplies - 1));
            SSL_shutdown(ssl);
        }
    }
    SSL_free(ssl);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::PeerChainInput input;
    if (!input.parse(data, size, true)) return 0;
    serverContext();
    auto chain = std::make_shared<fuzzing::PresentedChain>(input);
    {
        // A chain OpenSSL will not present never reaches the client's check.
        SSL* probe = SSL_new(serverContext());
        const bool presentable = chain->presentOn(probe);
        SSL_free(probe);
        if (!presentable) return 0;
    }
    static auto* peer = new fuzzing::ScriptedPeer;
    fuzzing::trustOnly(input.trusted);
    const std::string flags = input.securityFlagsSetting();
    fuzzing::SessionTls tls;
    tls.startMode = 1;
    tls.settings = {(input.options & 0x40) ? "SSLEnabledProtocols=15360" : "SSLEnabledProtocols=3072",
                    flags.c_str(), input.includeCertChainSetting()};
    peer->serveConnections([chain](int fd) {
        serve(fd, *chain);
        fuzzing::ScriptedPeer::endSending(fd);
    });
    fuzzing::smtpSession(peer->port(), SmtpClient::kLogin, false, 0, tls);
    peer->finish();
    return 0;
}
