/*
 * Implements the pinned-certificate TLS client on OpenSSL. loadCertificateDer turns a PEM or DER
 * file into DER bytes, which TlsClientContext::create stores as the pin, and the context installs
 * verifyPinned in place of chain verification. Each TlsConnection makes its SSL session from that
 * context and stores itself as the session's app data, so the static callback can reach both the
 * pin and that connection's certificateRejected_ flag. handshake, read, write and shutdown clear
 * OpenSSL's error queue and errno before their OpenSSL call and pass any failure to outcome.
 * outcome turns it into an IoStep and a message, and sets fatal_, which later makes shutdown
 * refuse.
 */
#include "tools/vl_agent/tls_client.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace dorvane::velmora::vlagent {
namespace {

// Peeks at the oldest queued error without removing it, since callers clear the queue themselves
// afterwards; a code with no reason text falls back to its number.
std::string firstSslError() {
    const unsigned long code = ERR_peek_error();
    if (code == 0) return "no further detail";
    const char* reason = ERR_reason_error_string(code);
    return reason ? reason : "error " + std::to_string(code);
}

// These SSL-library reasons mean there is no shared protocol version, so outcome can name the TLS
// 1.2 floor instead of OpenSSL's generic text.
bool isVersionRefusal(unsigned long code) {
    if (ERR_GET_LIB(code) != ERR_LIB_SSL) return false;
    const int reason = ERR_GET_REASON(code);
    return reason == SSL_R_UNSUPPORTED_PROTOCOL || reason == SSL_R_TLSV1_ALERT_PROTOCOL_VERSION ||
           reason == SSL_R_NO_PROTOCOLS_AVAILABLE;
}

// Only a SIGPIPE still at its default action is changed, so a handler or ignore set elsewhere
// stays; call_once runs this once even when contexts are made concurrently.
void ignoreSigpipe() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current {};
        if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
            ::signal(SIGPIPE, SIG_IGN);
    });
}

}  // namespace

bool loadCertificateDer(const std::string& path, std::vector<uint8_t>& der, std::string& error) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::vector<uint8_t> bytes;
    uint8_t buffer[16384];
    size_t n = 0;
    // Reads until fread returns 0, which happens both at end of file and on error; ferror below
    // tells the two apart.
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    // errno is taken before fclose, which could overwrite it.
    const int readError = std::ferror(file) ? errno : 0;
    std::fclose(file);
    if (readError != 0) {
        error = "cannot read " + path + ": " + std::strerror(readError);
        return false;
    }
    X509* certificate = nullptr;
    // PEM is tried first; a file with no PEM block leaves certificate null and falls through to
    // DER.
    if (BIO* bio = BIO_new_mem_buf(bytes.data(), int(bytes.size()))) {
        certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
    }
    if (!certificate) {
        // DER: the whole file is one certificate, nothing before or after it.
        const unsigned char* p = bytes.data();
        certificate = d2i_X509(nullptr, &p, long(bytes.size()));
        // d2i_X509 advances p past what it parsed, so if p stops short of the end, bytes follow
        // the certificate.
        if (certificate && p != bytes.data() + bytes.size()) {
            X509_free(certificate);
            certificate = nullptr;
        }
    }
    // A failed PEM attempt leaves errors queued even when DER then succeeds; clearing them keeps
    // them out of a later firstSslError.
    ERR_clear_error();
    if (!certificate) {
        error = path + " holds no certificate (PEM or DER expected)";
        return false;
    }
    // Re-encoding with i2d_X509, as verifyPinned does with the server's certificate, means PEM and
    // DER files produce the same kind of pin.
    unsigned char* encoded = nullptr;
    const int length = i2d_X509(certificate, &encoded);
    X509_free(certificate);
    if (length <= 0) {
        error = path + " holds no certificate (PEM or DER expected)";
        return false;
    }
    der.assign(encoded, encoded + length);
    OPENSSL_free(encoded);
    return true;
}

std::shared_ptr<const TlsClientContext> TlsClientContext::create(const std::vector<uint8_t>& pinnedDer,
                                                                 std::string& error) {
    ignoreSigpipe();
    // Plain new is used because the constructor is private and make_shared cannot call it.
    std::shared_ptr<TlsClientContext> context(new TlsClientContext);
    context->pinned_ = pinnedDer;
    context->ctx_ = SSL_CTX_new(TLS_client_method());
    if (!context->ctx_ || !SSL_CTX_set_min_proto_version(context->ctx_, TLS1_2_VERSION)) {
        error = "cannot set up TLS: " + firstSslError();
        ERR_clear_error();
        return nullptr;
    }
    // The pin replaces chain building altogether: the leaf equals the given certificate or nothing passes.
    SSL_CTX_set_verify(context->ctx_, SSL_VERIFY_PEER, nullptr);
    // The callback is static and finds its connection through the SSL app data set in the
    // TlsConnection constructor.
    SSL_CTX_set_cert_verify_callback(context->ctx_, &TlsConnection::verifyPinned, nullptr);
    // A frame goes out record by record, so a full socket never stalls reading the acknowledgements.
    SSL_CTX_set_mode(context->ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return context;
}

TlsClientContext::~TlsClientContext() { SSL_CTX_free(ctx_); }

// If SSL_new fails, ssl_ stays null: handshake reports this as a failure, and shutdown returns
// kFailed.
TlsConnection::TlsConnection(const TlsClientContext& context, int fd) : context_(context) {
    ssl_ = SSL_new(context.get());
    if (ssl_) {
        SSL_set_app_data(ssl_, this);
        SSL_set_fd(ssl_, fd);
        // Sets the client role up front, so the first SSL_do_handshake starts the exchange.
        SSL_set_connect_state(ssl_);
    }
}

TlsConnection::~TlsConnection() { SSL_free(ssl_); }

// Compares only the leaf the server sent, byte for byte against the pin, and checks the length
// first so memcmp stays within both buffers. Returning 0 aborts the handshake, and
// certificateRejected_ lets outcome blame the certificate.
int TlsConnection::verifyPinned(X509_STORE_CTX* store, void*) {
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = static_cast<TlsConnection*>(SSL_get_app_data(ssl));
    const std::vector<uint8_t>& pinned = self->context_.pinnedDer();
    unsigned char* der = nullptr;
    const int length = i2d_X509(X509_STORE_CTX_get0_cert(store), &der);
    const bool same =
        length > 0 && size_t(length) == pinned.size() && std::memcmp(der, pinned.data(), pinned.size()) == 0;
    OPENSSL_free(der);
    if (same) {
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
    }
    self->certificateRejected_ = true;
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
}

// errno is copied right after SSL_get_error so that later calls cannot change it. The step stays
// kFailed unless a want case or a recognised peer close replaces it.
IoStep TlsConnection::outcome(int result, const char* during) {
    const int code = SSL_get_error(ssl_, result);
    const int savedErrno = errno;
    IoStep step{IoStep::kFailed, 0, 0};
    switch (code) {
        case SSL_ERROR_WANT_READ:
            step = {IoStep::kBlocked, 0, POLLIN};
            break;
        case SSL_ERROR_WANT_WRITE:
            step = {IoStep::kBlocked, 0, POLLOUT};
            break;
        case SSL_ERROR_ZERO_RETURN:
            error_ = "the peer closed the TLS session";
            step = {IoStep::kClosed, 0, 0};
            break;
        case SSL_ERROR_SYSCALL:
            // With an empty queue and errno 0, the stream ended without close_notify; this counts
            // as a close, not a failure.
            if (ERR_peek_error() == 0 && savedErrno == 0) {
                error_ = "the peer closed the connection";
                step = {IoStep::kClosed, 0, 0};
            } else {
                error_ = std::string(during) + ": " +
                         (savedErrno != 0 ? std::strerror(savedErrno) : firstSslError().c_str());
            }
            break;
        default: {
            const unsigned long first = ERR_peek_error();
            if (certificateRejected_) {
                error_ =
                    std::string(during) + ": the server's certificate is not the one given with --tls-cert";
            } else if (isVersionRefusal(first)) {
                error_ = std::string(during) +
                         ": the server offers no protocol version of TLS 1.2 or later (" + firstSslError() +
                         ")";
            } else if (ERR_GET_LIB(first) == ERR_LIB_SSL &&
                       ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                error_ = "the peer closed the connection without close_notify";
                step = {IoStep::kClosed, 0, 0};
            } else {
                error_ = std::string(during) + ": " + firstSslError();
            }
        }
    }
    // SYSCALL and SSL errors are fatal even when mapped to kClosed; only the want cases and a
    // clean close_notify leave shutdown allowed.
    if (step.status == IoStep::kFailed || code == SSL_ERROR_SYSCALL || code == SSL_ERROR_SSL) fatal_ = true;
    ERR_clear_error();
    return step;
}

IoStep TlsConnection::handshake() {
    if (!ssl_) {
        error_ = "TLS handshake failed: no TLS session";
        return {IoStep::kFailed, 0, 0};
    }
    // Clearing first means outcome sees only what this call left behind.
    ERR_clear_error();
    errno = 0;
    const int result = SSL_do_handshake(ssl_);
    if (result == 1) return {IoStep::kDone, 0, 0};
    IoStep step = outcome(result, "TLS handshake failed");
    // Keeps kClosed but replaces outcome's message with one that names the handshake.
    if (step.status == IoStep::kClosed) error_ = "the peer closed the connection during the TLS handshake";
    return step;
}

IoStep TlsConnection::read(char* buffer, size_t size) {
    ERR_clear_error();
    errno = 0;
    size_t got = 0;
    if (SSL_read_ex(ssl_, buffer, size, &got) == 1) return {IoStep::kDone, got, 0};
    // The _ex calls return 0 on failure, and 0 is the value SSL_get_error expects here.
    return outcome(0, "TLS receive failed");
}

IoStep TlsConnection::write(const uint8_t* data, size_t size) {
    ERR_clear_error();
    errno = 0;
    size_t written = 0;
    if (SSL_write_ex(ssl_, data, size, &written) == 1) return {IoStep::kDone, written, 0};
    IoStep step = outcome(0, "TLS send failed");
    if (step.status == IoStep::kClosed) step.status = IoStep::kFailed;  // a write cannot see an orderly end
    return step;
}

IoStep TlsConnection::shutdown() {
    // After a fatal error, or with no session, this returns kFailed without calling OpenSSL.
    if (fatal_ || !ssl_) return {IoStep::kFailed, 0, 0};
    ERR_clear_error();
    errno = 0;
    const int result = SSL_shutdown(ssl_);
    // SSL_shutdown returns 0 once its close_notify is sent and 1 once the peer's has also arrived;
    // both count as done.
    if (result >= 0) return {IoStep::kDone, 0, 0};
    return outcome(result, "TLS close failed");
}

std::string TlsConnection::protocolVersion() const { return ssl_ ? SSL_get_version(ssl_) : ""; }

}  // namespace dorvane::velmora::vlagent
