// libFuzzer target for the TLS daemon's road for a client certificate: IPDaemonS, driven through its exported
// interface with SSLRequestClientCert on and its own certificate from a PFX file made in the run's folder,
// listens on loopback and is pumped on the target's thread, while an OpenSSL client on a thread of its own
// connects, presents the input's end certificate, proves the input's key and sends the input's chain. When
// the handshake is through the daemon takes the client's certificate from the session, checks its chain (the
// input's trusted root the only trusted certificate; SSLSecurityFlags and SSLIncludeCertChain from the
// input), raises Error 280 or 282 and ClientCertificate, and keeps or closes the connection as the host
// decides. The input (peer_chain.h, with the key): byte 0 bit 0 SSLIncludeCertChain, bits 1-2 the host's
// answer in ClientCertificate (0 none, 1 accept, 2 refuse), bit 6 the client offers TLS 1.3 besides TLS 1.2;
// bytes 1-4 SSLSecurityFlags; then the key, the trusted root (or nothing), the end certificate, the chain. A
// certificate that OpenSSL does not take with the key is not presented: the client then connects without
// one. A connected client sends a line, close_notify and the end of its sending, and reads until the daemon
// closes. ClientCertificate must come with Accept set exactly when the status is "OK", and afterwards the
// daemon must hold no connection. ASan and UBSan report any fault.
#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "components/api/exports.h"
#include "components/api/ipdaemon.h"
#include "tests/fuzz/fuzz_peer.h"
#include "tests/fuzz/peer_chain.h"
#include "tests/fuzz/tls_daemon_setup.h"
#include "tests/support/free_port.h"

using namespace dorvane::components::api;

namespace {

struct Daemon : IPDaemonS {
    int32_t hostAnswer = -1;  // written into Accept when not -1

    int32_t FireConnected(IPDaemonConnectedEventParams* e) override {
        if (e->StatusCode == 0) sendBytes(e->ConnectionId, "220 ready\r\n", 11);
        return 0;
    }
    int32_t FireClientCertificate(IPDaemonSClientCertificateEventParams* e) override {
        if ((e->Accept != 0) != (std::strcmp(e->Status, "OK") == 0)) {
            std::fprintf(stderr, "ClientCertificate: Accept %d with status \"%s\"\n", e->Accept, e->Status);
            std::abort();
        }
        if (hostAnswer != -1) e->Accept = hostAnswer;
        return 0;
    }
};

Daemon& listeningDaemon() {
    static Daemon* instance = fuzzing::newListeningDaemon<Daemon>(true);
    return *instance;
}

void runClient(int port, const fuzzing::PresentedChain& chain, bool tls13) {
    const int fd = velmora_test::connectTo(port);
    if (fd < 0) return;
    // A step that waits on the daemon waits a bounded time.
    fuzzing::ScriptedPeer::boundWaits(fd);
    SSL* ssl = SSL_new(fuzzing::daemonClientContext());
    if (!chain.presentOn(ssl)) {
        SSL_free(ssl);
        ssl = SSL_new(fuzzing::daemonClientContext());
    }
    SSL_set_max_proto_version(ssl, tls13 ? TLS1_3_VERSION : TLS1_2_VERSION);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
        SSL_write(ssl, "hello\r\n", 7);
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    fuzzing::ScriptedPeer::endSending(fd);
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::PeerChainInput input;
    if (!input.parse(data, size, true)) return 0;
    Daemon& d = listeningDaemon();
    d.config(input.securityFlagsSetting().c_str());
    d.config(input.includeCertChainSetting());
    static constexpr int32_t kAnswers[] = {-1, 1, 0, -1};
    d.hostAnswer = kAnswers[(input.options >> 1) & 3];
    fuzzing::trustOnly(input.trusted);
    const fuzzing::PresentedChain chain(input);
    std::atomic<bool> done{false};
    const int port = d.localPort();
    std::thread client([&] {
        runClient(port, chain, (input.options & 0x40) != 0);
        done = true;
    });
    while (!done) d.doEvents();
    client.join();
    fuzzing::requireNoConnectionLeft(d);
    return 0;
}
