#pragma once
// A TLS daemon that a fuzz target drives through its exported interface, and the OpenSSL client context of
// its peer: the daemon's certificate is a PFX file (password "daemon") of a self-signed identity made in
// memory, written in the run's folder.
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "components/api/exports.h"
#include "components/api/ipdaemon.h"
#include "tests/fuzz/peer_chain.h"
#include "tests/win32/sspi_identity.h"

namespace fuzzing {

// The file's path; made once per run.
inline std::string writeDaemonPfx() {
    static sspitest::Identity identity;
    if (!identity.ok) std::abort();
    PKCS12* p12 =
        PKCS12_create("daemon", nullptr, identity.key, identity.certificate, nullptr, 0, 0, 0, 0, 0);
    uint8_t* der = nullptr;
    const int size = p12 ? i2d_PKCS12(p12, &der) : 0;
    PKCS12_free(p12);
    if (size <= 0) std::abort();
    const std::string path = "daemon.pfx";
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(der, 1, size_t(size), file) != size_t(size)) std::abort();
    std::fclose(file);
    OPENSSL_free(der);
    return path;
}

// The run's set-up (peer_chain.h) and a new daemon of the target's own type `Daemon` (an IPDaemonS) with that
// certificate, TLS from the first byte, TLS 1.2 and 1.3, passes that wait a millisecond when there is nothing
// to do, and a client certificate requested when `requestClientCertificate`, listening on a loopback port the
// system chose; the run ends when it does not listen.
template <class Daemon>
Daemon* newListeningDaemon(bool requestClientCertificate) {
    peerChainRunSetup();
    _QuillnetSSL_IPDaemonS_StaticInit(nullptr);
    const std::string pfx = writeDaemonPfx();
    auto* d = new Daemon;
    const bool ok =
        d->object() != nullptr &&
        d->setInt(Daemon::kSslRequestClientCertificate, 0, requestClientCertificate ? 1 : 0) == 0 &&
        d->setInt(Daemon::kSslCertStoreType, 0, 2) == 0 &&
        d->setBytes(Daemon::kSslCertStore, 0, pfx.data(), int32_t(pfx.size())) == 0 &&
        d->setBytes(Daemon::kSslCertStorePassword, 0, "daemon", 0) == 0 &&
        d->setBytes(Daemon::kSslCertSubject, 0, "*", 0) == 0 && d->setInt(Daemon::kSslStartMode, 0, 1) == 0 &&
        d->config("SSLEnabledProtocols=15360") == 0 && d->config("SelectWaitMillis=1") == 0 &&
        d->setBytes(Daemon::kLocalHost, 0, "127.0.0.1", 0) == 0 && d->setLocalPort(0) == 0 &&
        d->setListening(true) == 0;
    if (!ok) {
        std::fprintf(stderr, "the daemon does not listen: %s\n", d->lastError());
        std::abort();
    }
    return d;
}

// The client context of the daemon's peer: TLS 1.2 and up, any server certificate, security level 0.
inline SSL_CTX* daemonClientContext() {
    static SSL_CTX* context = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        if (c == nullptr) std::abort();
        SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
        SSL_CTX_set_security_level(c, 0);
        return c;
    }();
    return context;
}

}  // namespace fuzzing
