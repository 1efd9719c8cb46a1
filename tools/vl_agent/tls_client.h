#pragma once
// The test agent's TLS client, on OpenSSL directly and on purpose sharing no code with the collector's own
// TLS layer, so that a fault there cannot be mirrored on this side of a test. TLS 1.2 or later; the server is
// trusted only when its certificate equals the pinned one (compared as DER): no CA bundle, no host-name
// check, no way to accept anything else. A `TlsClientContext` is shared by every session of a run
// (thread-safe once made); each connection has its own `TlsConnection`, driven on a non-blocking socket by
// one thread. OpenSSL writes to the socket with write(2), so making a context makes the process ignore
// SIGPIPE (a closed peer then gives an error instead of ending the program).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/vl_agent/byte_stream.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace dorvane::velmora::vlagent {

// Reads a certificate file, PEM or DER, into its DER bytes. False with `error` ("cannot read FILE: reason" or
// "FILE holds no certificate (PEM or DER expected)").
bool loadCertificateDer(const std::string& path, std::vector<uint8_t>& der, std::string& error);

class TlsClientContext {
  public:
    // Null with `error` when OpenSSL cannot make the context.
    static std::shared_ptr<const TlsClientContext> create(const std::vector<uint8_t>& pinnedDer,
                                                          std::string& error);
    ~TlsClientContext();
    TlsClientContext(const TlsClientContext&) = delete;
    TlsClientContext& operator=(const TlsClientContext&) = delete;

    SSL_CTX* get() const { return ctx_; }
    const std::vector<uint8_t>& pinnedDer() const { return pinned_; }

  private:
    TlsClientContext() = default;
    SSL_CTX* ctx_ = nullptr;
    std::vector<uint8_t> pinned_;
};

// A TLS client session on `fd` (not owned; it must outlive this object). Errors name their cause: the
// certificate, the protocol version, the peer closing, or OpenSSL's own text.
class TlsConnection : public ByteStream {
  public:
    TlsConnection(const TlsClientContext& context, int fd);
    ~TlsConnection() override;
    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;

    // One step of the handshake; kDone once it is complete with the pinned certificate. kClosed when the
    // peer closed the connection before it was complete.
    IoStep handshake();
    // Application data. A read returns kClosed on the peer's close_notify or on a bare end of the stream; a
    // write sends at most one record's worth and says how much went.
    IoStep read(char* buffer, size_t size) override;
    IoStep write(const uint8_t* data, size_t size) override;
    // Sends close_notify; kDone once it is out (the peer's own close_notify is not waited for here), kFailed
    // at once after a fatal error.
    IoStep shutdown();
    const std::string& error() const override { return error_; }
    // "TLSv1.3" and the like, once the handshake is done.
    std::string protocolVersion() const;

  private:
    static int verifyPinned(X509_STORE_CTX* store, void* unused);
    IoStep outcome(int result, const char* during);

    const TlsClientContext& context_;
    SSL* ssl_ = nullptr;
    bool certificateRejected_ = false;
    bool fatal_ = false;  // after a fatal error OpenSSL must not be asked to send close_notify
    std::string error_;

    friend class TlsClientContext;
};

}  // namespace dorvane::velmora::vlagent
