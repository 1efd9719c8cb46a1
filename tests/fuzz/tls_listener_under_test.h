#pragma once
// The TLS listener that the fuzz targets of the TLS port drive over loopback: a ListenerSsl at security level
// 0, with the certificate it makes itself in the run's own folder (fuzz_home.h), listening on a port the
// system chose, and an OpenSSL client context that accepts any server certificate and offers TLS 1.2 and up.
// Made once per target, at its first input; its events run on the thread that calls pass(), which counts the
// passes, so that the client's thread can wait until the listener has had some at what it sent. A pass with
// nothing to do waits a millisecond, not the usual 20.
#include <openssl/ssl.h>

#include <csignal>
#include <cstdlib>
#include <memory>

#include "collector/ingest/queue_buffer.h"
#include "collector/listeners/listener_ssl.h"
#include "components/api/exports.h"
#include "configuration/collector_settings.h"
#include "tests/fuzz/fuzz_home.h"
#include "tests/fuzz/fuzz_peer.h"

namespace fuzzing {

struct TlsListenerUnderTest {
    TlsListenerUnderTest() : queue(home().log) {
        // OpenSSL writes to the socket without MSG_NOSIGNAL: a listener that closed must not end the run.
        std::signal(SIGPIPE, SIG_IGN);
        ::_QuillnetSSL_CertMgr_StaticInit(nullptr);
        ::_QuillnetSSL_IPDaemonS_StaticInit(nullptr);
        dorvane::velmora::configuration::NetworkSettings network;
        network.secureEnable = true;
        network.securePort = 0;
        network.signatureAlgorithm = "SHA256";
        network.keyBits = 2048;
        network.validityDays = 30;
        dorvane::velmora::configuration::SecuritySettings security;
        security.securityLevel = 0;
        listener =
            std::make_unique<dorvane::velmora::collector::ListenerSsl>(home().log, queue, network, security);
        if (!listener->startListening()) std::abort();
        listener->config("SelectWaitMillis=1");
        port = listener->localPort();
        client = SSL_CTX_new(TLS_client_method());
        if (client == nullptr || port <= 0) std::abort();
        SSL_CTX_set_verify(client, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_min_proto_version(client, TLS1_2_VERSION);
    }

    // One pass of the listener, counted.
    void pass() {
        listener->pump();
        passes.counted();
    }

    // The end of an input whose client has closed: the listener handles the close of a connection whose peer
    // is gone within a few passes, and must then hold none (else the run aborts); what it queued is dropped.
    void endInput() {
        for (int pass = 0; pass < 500 && listener->connectionCount() > 0; ++pass) listener->pump();
        if (listener->connectionCount() > 0) std::abort();
        queue.takeUndecoded();
    }

    dorvane::velmora::collector::QueueBuffer queue;
    std::unique_ptr<dorvane::velmora::collector::ListenerSsl> listener;
    int port = 0;
    SSL_CTX* client = nullptr;
    PassCount passes;
};

}  // namespace fuzzing
