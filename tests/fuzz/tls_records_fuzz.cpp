// libFuzzer target for the TLS client's record path as a mail server feeds it: the mail component's SMTP
// client connects with TLS from the connect (SSLStartMode 1) to a server on loopback, and what that server
// sends comes from the input. Two roads, by the first byte's top bit:
//   set: the server answers the ClientHello with the input's bytes as they stand and ends its sending, as
//     anyone on the path can before the certificate check (the handshake step and its record reading);
//   clear: an OpenSSL server completes the handshake with a certificate the client was told to accept, then
//     runs the input as a script of steps, each a byte (the step, its low three bits), a two-byte big-endian
//     length and that many bytes (fewer when the input ends):
//       0 the bytes as application data (the SMTP replies: greeting, EHLO, MAIL, RCPT, DATA, QUIT),
//       1 the bytes raw into the stream (records of its own, damaged or foreign),
//       2 a TLS 1.3 key update (the bytes' first byte odd: the client is asked to update too), then the
//         bytes as application data,
//       3 a TLS 1.2 renegotiation the server starts, then the bytes as application data,
//       4 an alert in clear text (its level and description the bytes' first two),
//       5 close_notify, then the bytes raw (clear text behind the end of the session),
//       6 on TLS 1.3 a key update for each of the bytes (at most 256; an odd byte asks the client to update
//         too), all in one write and without data, while the client waits for a reply and sends nothing,
//       7 a TLS 1.2 renegotiation the server starts with the bytes as application data behind its request in
//         the same write (before the client's new hello), the new handshake then run as the server reads
//         (on TLS 1.3 a key update that asks the client to update too, then the bytes),
//     then close_notify and the end of its sending; it reads what the client sends until the client closes.
// Bit 6 of the first byte lets the client offer TLS 1.3 (SSLEnabledProtocols with the TLS 1.3 bits), bit 5
// turns the client's renegotiation off. The client decrypts, delivers the plaintext as SMTP replies, answers
// alerts and ends the session; ASan and UBSan report any fault. No wait of the client's runs into its
// Timeout: the server always ends its sending.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_peer.h"
#include "tests/fuzz/smtp_session.h"
#include "tests/fuzz/tls_script.h"
#include "tests/win32/sspi_identity.h"

using namespace dorvane::components;

namespace {

// The server's TLS context on the identity made in memory, and the DER of its certificate, made once (the
// layer's key containers below VELMORA_HOME: the run's own folder).
struct Server {
    SSL_CTX* context = nullptr;
    std::vector<uint8_t> certificateDer;

    Server() {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) != nullptr) setenv("VELMORA_HOME", cwd, 1);
        // OpenSSL writes to the socket without MSG_NOSIGNAL: a client gone must not end the run.
        std::signal(SIGPIPE, SIG_IGN);
        static sspitest::Identity identity;
        if (!identity.ok) std::abort();
        uint8_t* der = nullptr;
        const int size = i2d_X509(identity.certificate, &der);
        if (size <= 0) std::abort();
        certificateDer.assign(der, der + size);
        OPENSSL_free(der);
        context = SSL_CTX_new(TLS_server_method());
        if (context == nullptr || SSL_CTX_use_certificate(context, identity.certificate) != 1 ||
            SSL_CTX_use_PrivateKey(context, identity.key) != 1)
            std::abort();
        SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    }
};

Server& server() {
    static auto* instance = new Server;
    return *instance;
}

// One connection of the established road: the handshake, the script, close_notify; the connection's end of
// sending follows (ScriptedPeer).
void runScript(int fd, const std::string& script) {
    // A step that waits on the client (a renegotiation it does not answer) waits a bounded time.
    fuzzing::ScriptedPeer::boundWaits(fd);
    SSL* ssl = SSL_new(server().context);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        static const fuzzing::TlsStep kSteps[8] = {
            fuzzing::TlsStep::kData,        fuzzing::TlsStep::kRaw,    fuzzing::TlsStep::kKeyUpdate,
            fuzzing::TlsStep::kRenegotiate, fuzzing::TlsStep::kAlert,  fuzzing::TlsStep::kCloseThenRaw,
            fuzzing::TlsStep::kKeyUpdates,  fuzzing::TlsStep::kRenegotiateThenData};
        fuzzing::runTlsScript(ssl, fd, script, kSteps);
    }
    SSL_free(ssl);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1 << 16)) return 0;
    static auto* peer = new fuzzing::ScriptedPeer;
    fuzzing::SessionTls tls;
    tls.startMode = 1;
    tls.acceptedCertificate = server().certificateDer;
    tls.settings = {(data[0] & 0x40) ? "SSLEnabledProtocols=15360" : "SSLEnabledProtocols=3072",
                    (data[0] & 0x20) ? "SSLEnableRenegotiation=False" : "SSLEnableRenegotiation=True"};
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 0x80) {
        peer->serve(std::move(rest));
    } else {
        peer->serveConnections([script = std::move(rest)](int fd) {
            runScript(fd, script);
            fuzzing::ScriptedPeer::endSending(fd);
        });
    }
    fuzzing::smtpSession(peer->port(), SmtpClient::kLogin, false, 0, tls);
    peer->finish();
    return 0;
}
