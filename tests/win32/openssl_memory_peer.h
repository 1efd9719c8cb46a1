#pragma once
// The Schannel tests' TLS peer: an OpenSSL connection (OpenSSL's own library, never a call of the layer)
// between two memory buffers, as client or server. Records go in with give() and come out with take().
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ssltest {

struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};
struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

struct MemoryPeer {
    using Bytes = std::vector<uint8_t>;
    std::unique_ptr<SSL, SslFree> ssl;
    BIO* in = nullptr;   // records from the layer
    BIO* out = nullptr;  // records for the layer

    MemoryPeer(SSL_CTX* ctx, bool server, SSL_SESSION* session = nullptr) : ssl(SSL_new(ctx)) {
        in = BIO_new(BIO_s_mem());
        out = BIO_new(BIO_s_mem());
        BIO_set_mem_eof_return(in, -1);
        SSL_set_bio(ssl.get(), in, out);
        if (server)
            SSL_set_accept_state(ssl.get());
        else
            SSL_set_connect_state(ssl.get());
        if (session != nullptr) SSL_set_session(ssl.get(), session);
    }
    Bytes take() {
        Bytes bytes(BIO_ctrl_pending(out));
        if (!bytes.empty()) BIO_read(out, bytes.data(), int(bytes.size()));
        return bytes;
    }
    void give(const Bytes& bytes) {
        if (!bytes.empty()) BIO_write(in, bytes.data(), int(bytes.size()));
    }
    // Runs the handshake as far as it goes; the bytes for the layer.
    Bytes step() {
        SSL_do_handshake(ssl.get());
        return take();
    }
    // Reads what came in (a handshake after the first, too); the bytes for the layer.
    Bytes pump() {
        char byte = 0;
        SSL_read(ssl.get(), &byte, 1);
        return take();
    }
    Bytes send(const std::string& text) {
        EXPECT_EQ(SSL_write(ssl.get(), text.data(), int(text.size())), int(text.size()));
        return take();
    }
    std::string receive() {
        std::string text(20000, '\0');
        const int n = SSL_read(ssl.get(), text.data(), int(text.size()));
        text.resize(n > 0 ? size_t(n) : 0);
        return text;
    }
    bool done() const { return SSL_is_init_finished(ssl.get()) == 1; }
    std::string serverName() const {
        const char* name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
        return name != nullptr ? name : "";
    }
};

}  // namespace ssltest
