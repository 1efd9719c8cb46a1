// The TLS client channel: connect, the handshake with InitializeSecurityContextA, the server certificate
// (read from the records when asked, and checked once the handshake is done), and TLS on an open
// connection. Records in and out are in tls_client_records.cpp.
#include <cstdio>
#include <cstring>

#include "components/runtime/crypt32_binding.h"
#include "components/runtime/result_codes.h"
#include "components/runtime/security_table.h"
#include "components/security/sspi_output_token.h"
#include "components/security/tls_client.h"
#include "platform/win32/errors.h"
#include "platform/win32/winsock.h"

namespace dorvane::components {
namespace {

constexpr win32::SECURITY_STATUS kIncompleteCredentials = 0x00090320;

constexpr uint8_t kContentHandshake = 22;
constexpr uint8_t kHandshakeCertificate = 11;
constexpr int32_t kMessageHeader = 4;

// Reads big-endian fields as TLS writes them: the bytes 0x01 0x2C give 300 from be16, and 0x00
// 0x01 0x2C give 300 from be24.
uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t be24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }

// The DER of the first certificate of the first Certificate message, or null. Records are walked by their
// headers; handshake messages within one record by theirs (a message cut by a record end is not joined).
const uint8_t* findCertificate(const uint8_t* p, int32_t length, uint32_t* size, bool* malformed) {
    *malformed = false;
    int32_t at = 0;
    // A tail shorter than a record header ends the walk without counting as malformed; only a
    // declared length that runs past the input does.
    while (length - at >= kTlsRecordHeader) {
        // The record's body length is read from bytes 3 and 4 of its header.
        const int32_t recordLength = int32_t(be16(p + at + 3));
        // A header that declares 400 bytes with only 300 behind it stops the whole search, even if
        // an earlier record had been readable.
        if (recordLength > length - at - kTlsRecordHeader) {
            *malformed = true;
            return nullptr;
        }
        const uint8_t* body = p + at + kTlsRecordHeader;
        if (p[at] == kContentHandshake) {
            // `m` walks the handshake messages inside this record's body only, each with a 4-byte
            // header: type, then a 24-bit length.
            int32_t m = 0;
            while (recordLength - m >= kMessageHeader) {
                const uint8_t type = body[m];
                const int32_t messageLength = int32_t(be24(body + m + 1));
                const int32_t available = recordLength - m - kMessageHeader;
                if (type == kHandshakeCertificate) {
                    const uint8_t* message = body + m + kMessageHeader;
                    // A Certificate message cut by the record end is read only as far as the
                    // record goes. With a message length of 2000 and 1200 bytes left, `inMessage`
                    // is 1200, and the list header and the first certificate must fit in those
                    // 1200 bytes.
                    const int32_t inMessage = messageLength < available ? messageLength : available;
                    if (inMessage < 3) break;
                    const int32_t listLength = int32_t(be24(message));
                    // The message body is a 24-bit list length, then each certificate behind its
                    // own 24-bit length. A list shorter than one length field, or longer than what
                    // is here, leaves this record, and the walk goes on with the next one.
                    if (listLength > inMessage - 3 || listLength < 3) break;
                    const int32_t certificateLength = int32_t(be24(message + 3));
                    if (certificateLength == 0 || certificateLength > listLength - 3) break;
                    *size = uint32_t(certificateLength);
                    // Skips the list length and the first certificate's length; `*size` counts
                    // only the certificate's DER.
                    return message + 6;
                }
                // A message that runs past the record end is never joined with the next record, so
                // the rest of this record is skipped.
                if (messageLength > available) break;
                m += kMessageHeader + messageLength;
            }
        }
        at += kTlsRecordHeader + recordLength;
    }
    return nullptr;
}

}  // namespace

int32_t parseServerCertificate(const Module* module, const uint8_t* records, int32_t length,
                               StringBuffer& subject, StringBuffer& issuer, StringBuffer& certificateText,
                               StringBuffer* der) noexcept {
    // Subject, issuer and text are emptied even when nothing is found; `der` is written only when
    // everything has succeeded.
    subject.clear();
    issuer.clear();
    certificateText.clear();
    if (!records || length <= 0) return kServerCertificateMissing;
    uint32_t size = 0;
    bool malformed = false;
    const uint8_t* certificate = findCertificate(records, length, &size, &malformed);
    if (!certificate) return kServerCertificateMissing;
    // Builds a context from the DER only to read its names; it is freed below on every path after
    // it was created.
    win32::PCCERT_CONTEXT context = callBoundFunction<Crypt32Fn::CertCreateCertificateContext>(
        module, win32::X509_ASN_ENCODING, certificate, size);
    if (!context) return kServerCertificateMissing;
    certificateNameText(module, &context->pCertInfo->Subject, subject);
    certificateNameText(module, &context->pCertInfo->Issuer, issuer);
    int32_t rc = certificateText.appendBase64(certificate, int32_t(size), true, 64);
    if (rc == kOk && der) rc = der->assign(certificate, int32_t(size));
    callBoundFunction<Crypt32Fn::CertFreeCertificateContext>(module, context);
    // Any buffer failure in the base64 text or the DER copy is reported as a missing certificate
    // (281).
    return rc == kOk ? 0 : kServerCertificateMissing;
}

int32_t TlsClient::initialise() noexcept {
    // When the TLS edition cannot be enabled, the result is 0 and the TCP client is not
    // initialised.
    if (enableTls() != kOk) return 0;
    recordBuffer_.clear();
    overflow_.clear();
    sealBuffer_.clear();
    handshaking_ = false;
    lastTlsError_ = 0;
    parseServerCertificate_ = false;
    acceptedServerCertificate_.clear();
    serverCertificate_.clear();
    channelFailure_.clear();
    return TcpClient::initialise();
}

int32_t TlsClient::reportConnected(int32_t code) noexcept {
    // Code and text are kept for negotiateOnConnection, which reads them after its wait. The text
    // is copied before the event, whose handler may change the error text.
    connectedReported_ = true;
    connectedCode_ = code;
    connectedText_.copyFrom(lastErrorText_);
    return onConnected(code);
}

// --- Connect ----------------------------------------------------------------------------------------------

int32_t TlsClient::connect(bool on, int32_t code) noexcept {
    if (!on) {
        // A client not in TLS mode only closes.
        if (!secured_) return close(code);
        // The handshake is not finished, so there is no session to shut down. A nonzero code
        // reports the failure as the connected event, which also ends a waiting
        // negotiateOnConnection with that code.
        if (tlsState_ != kTlsEstablished) {
            tlsState_ = kTlsNone;
            handshaking_ = false;
            if (code != 0) {
                onStatus("SSL handshake failed.", code);
                reportConnected(code);
            }
            endSession();
            return close(code);
        }
        // With Linger on, queued records that the flush cannot send keep the connection open and
        // give 10035.
        if (queuedBytes() > 0 && linger_ && !flushSendQueue()) {
            setErrorText("Operation would block (to force disconnection, set Linger to FALSE).");
            return int32_t(win32::WSAEWOULDBLOCK);
        }
        tlsState_ = kTlsNone;
        // An error code skips close_notify and only ends the session. With code 0, shutdown(true)
        // sends close_notify, ends the session and leaves TLS mode before the close.
        if (code != 0) {
            endSession();
            return close(code);
        }
        shutdown(true);
        return close(0);
    }
    // The certificate of the last handshake and the failure of the last channel belong to their connection:
    // a new one starts without any.
    if (tlsState_ == kTlsNone) {
        serverCertificate_.clear();
        channelFailure_.clear();
    }
    if (!secured_) return TcpClient::connect();
    clearError();
    // Any TLS state, whether handshake or established, refuses a second connect.
    if (tlsState_ != kTlsNone) {
        setErrorText("Already connected. If you want to reconnect, close the current connection first.");
        return kAlreadyConnected;
    }
    // A credential failure returns before any state changes, so the client stays as it was.
    if (const int32_t rc = acquireCredentials(*this, win32::SECPKG_CRED_OUTBOUND); rc != 0) return rc;
    connectedReported_ = false;
    lastTlsError_ = -1;
    // The state is set before the TCP connect so that onSocketConnected starts the handshake.
    tlsState_ = kTlsHandshake;
    fireSslStatus("Attempting to connect to server.");
    const int32_t rc = TcpClient::connect();
    if (rc != 0) tlsState_ = kTlsNone;  // no socket: no handshake will run
    return rc;
}

int32_t TlsClient::onSocketConnected(int32_t code) noexcept {
    onStatus(code == 0 ? "Remote host connection complete." : "Remote host connection failed.", code);
    if (!secured_) return onConnected(code);
    if (code == 0) {
        fireSslStatus("Socket connection established.");
        // The status hook may have closed the socket; then no handshake starts.
        if (socket_ == win32::INVALID_SOCKET) return 0;
        return startHandshake();
    }
    // A failed connect drops the credentials and their key, so the next connect acquires new ones
    // instead of reusing these.
    freeCredentials();
    credentials().clear();
    credentialKey().clear();
    tlsState_ = kTlsNone;
    onStatus("Connection to host failed.", code);
    return reportConnected(code);
}

int32_t TlsClient::beginTls() noexcept {
    // TLS mode comes first. Without an open connection, the full connect runs, and its connected
    // event starts the handshake.
    if (const int32_t rc = setSslMode(true); rc != 0) return rc;
    if (socket_ == win32::INVALID_SOCKET || !connected_) return connect(true);
    // Whatever arrived in clear text before the handshake (in the buffer, or already waiting in the socket)
    // is not the server's TLS: a server sends nothing of its handshake before our ClientHello.
    lineBuffer_.clear();
    char discard[2048];
    // Drains the socket until recv returns 0 or an error.
    while (win32::recv(socket_, discard, int(sizeof discard), 0) > 0) {
    }
    clearError();
    // A new channel on the same connection starts without the previous channel's failure text.
    channelFailure_.clear();
    if (const int32_t rc = acquireCredentials(*this, win32::SECPKG_CRED_OUTBOUND); rc != 0) return rc;
    connectedReported_ = false;
    lastTlsError_ = -1;
    tlsState_ = kTlsHandshake;
    return startHandshake();
}

int32_t TlsClient::negotiateOnConnection() noexcept {
    interruptRequest_ = false;
    connectedReported_ = false;
    const uint32_t savedTimeout = timeoutMs_;
    // A deadline is started unless an absolute timeout already runs; the timeout value is restored
    // before returning.
    if (!absoluteTimeout_) startDeadline();
    if (const int32_t rc = beginTls(); rc != 0) {
        // beginTls failed after TLS state had been set up: the connection is closed, but the
        // failure's text is kept and set again, because the close can overwrite it.
        if (secured_ && tlsState_ != kTlsEstablished && socket_ != win32::INVALID_SOCKET) {
            StringBuffer kept;
            kept.copyFrom(lastErrorText_);
            connect(false, 0);
            setErrorText(kept.data());
        }
        return rc;
    }
    // Settles when the session is up or a connected event reports a failure. On interruption or
    // timeout the second callback closes the connection.
    int32_t result = waitUntilSettled(
        [this] { return tlsState_ == kTlsEstablished || (connectedReported_ && connectedCode_ != 0); },
        [this] { connect(false, 0); });
    // A failed handshake returns the code and text that its connected event reported, not the
    // wait's result.
    if (result == 0 && connectedReported_ && connectedCode_ != 0) {
        setErrorText(connectedText_.data());
        result = connectedCode_;
    } else if (result == 0) {
        setAcceptData(true);
    }
    timeoutMs_ = savedTimeout;
    return result;
}

// --- Handshake --------------------------------------------------------------------------------------------

void TlsClient::handshakeFailed(int32_t status) noexcept {
    // The context goes first, so nothing later in the close runs on a failed context.
    deleteSecurityContext();
    handshaking_ = false;
    lastTlsError_ = status;
    setErrorTextWithCode("error during handshake[2]: ", uint32_t(status), "");
    // The text is copied because onError's handler may change the error text. It is set again
    // before the close so that the close reports it.
    StringBuffer text;
    text.copyFrom(lastErrorText_);
    noteChannelFailure(text.data());
    onError(kTlsChannelHandshakeFailed, text.data());
    // The error handler may have closed the connection already; then there is no second close.
    if (socket_ != win32::INVALID_SOCKET && !closePending_) {
        setErrorText(text.data());
        connect(false, kTlsChannelHandshakeFailed);
    }
}

int32_t TlsClient::startHandshake() noexcept {
    // Both directions go through TLS from here on. Records and plaintext from any earlier session
    // are dropped.
    tlsSend_ = tlsReceive_ = true;
    recordBuffer_.clear();
    overflow_.clear();
    plaintext_.clear();
    // Bytes still queued are offered before the ClientHello goes out.
    if (queuedBytes() > 0) flushSendQueue();
    fireSslStatus("Starting secure channel handshake.");
    if (!sessionAlive()) return 0;
    handshaking_ = true;
    // An earlier context is dropped so that this call, with a null context, starts a new one.
    deleteSecurityContext();
    auto initialize = securityEntry<SecurityFn::InitializeSecurityContextA>(module_);
    if (!initialize) {
        setErrorText(kSecurityLibraryMissingText);
        connect(false, kSecurityLibraryMissing);
        return kSecurityLibraryMissing;
    }
    OutputToken output(module_);
    uint32_t attributes = 0;
    win32::TimeStamp expiry = 0;
    win32::SECURITY_STATUS status = win32::SEC_E_INTERNAL_ERROR;
    // The target is the host as the owner named it (an address literal gives no server name).
    try {
        status = initialize(credentials_.get(), nullptr, remoteHostText_.data(), kClientRequestFlags, 0,
                            kNativeDataRepresentation, nullptr, 0, securityContext_.get(), &output.desc,
                            &attributes, &expiry);
    } catch (...) {
        status = win32::SEC_E_INTERNAL_ERROR;
    }
    // Only CONTINUE_NEEDED with a non-empty token is a started handshake. Every other result,
    // SEC_E_OK included, fails, and a status that is not a failure code is reported as
    // SEC_E_INTERNAL_ERROR.
    if (status != win32::SEC_I_CONTINUE_NEEDED || !output.buffer.pvBuffer || output.buffer.cbBuffer == 0) {
        // Nothing would ever come from the server: the failure is reported now instead of at the timeout.
        handshakeFailed(securityFailed(status) ? status : win32::SEC_E_INTERNAL_ERROR);
        return 0;
    }
    const int32_t n = int32_t(output.buffer.cbBuffer);
    const int32_t rc = sendRaw(output.buffer.pvBuffer, n);
    char text[64];
    std::snprintf(text, sizeof text, "Sending %d bytes of handshake data.", n);
    fireSslStatus(text);
    // A ClientHello left waiting in the send queue is not an error.
    return rc == int32_t(win32::WSAEWOULDBLOCK) ? 0 : rc;
}

int32_t TlsClient::continueHandshake() noexcept {
    auto initialize = securityEntry<SecurityFn::InitializeSecurityContextA>(module_);
    // Application data behind the handshake's records (during a renegotiation) stays for the decryption.
    const int32_t offered = handshakeRecordsLength();
    const int32_t heldBack = recordBuffer_.length() - offered;
    win32::SecBuffer input[2] = {{uint32_t(offered), win32::SECBUFFER_TOKEN, recordBuffer_.data()},
                                 {0, win32::SECBUFFER_EMPTY, nullptr}};
    win32::SecBufferDesc inputDesc{win32::SECBUFFER_VERSION, 2, input};
    OutputToken output(module_);
    uint32_t attributes = 0;
    win32::TimeStamp expiry = 0;
    win32::SECURITY_STATUS status = win32::SEC_E_INTERNAL_ERROR;
    if (initialize) {
        try {
            status = initialize(credentials_.get(), securityContext_.get(), nullptr, kClientRequestFlags, 0,
                                kNativeDataRepresentation, &inputDesc, 0, securityContext_.get(),
                                &output.desc, &attributes, &expiry);
        } catch (...) {
            status = win32::SEC_E_INTERNAL_ERROR;
        }
    }
    // With extended errors on, a failing step may still produce a token (an alert) that the server
    // should receive, so it is sent before the failure is handled.
    const bool sendToken = status == win32::SEC_E_OK || status == win32::SEC_I_CONTINUE_NEEDED ||
                           (securityFailed(status) && (attributes & win32::ISC_RET_EXTENDED_ERROR) != 0);
    if (sendToken && output.buffer.pvBuffer && output.buffer.cbBuffer > 0) {
        const int32_t n = int32_t(output.buffer.cbBuffer);
        sendRaw(output.buffer.pvBuffer, n);
        char text[64];
        std::snprintf(text, sizeof text, "Sending %d handshake bytes.", n);
        fireSslStatus(text);
        if (!sessionAlive()) return 0;
    }
    // An incomplete message keeps the whole buffer for the next read.
    if (status == win32::SEC_E_INCOMPLETE_MESSAGE) return 0;
    if (securityFailed(status)) {
        handshakeFailed(status);
        return 0;
    }
    // The early look at the certificate runs before the consumed bytes are dropped. `accept`
    // starts at 0, so an owner that does not set it refuses the certificate.
    if (parseServerCertificate_) {
        StringBuffer subject, issuer, text;
        if (parseServerCertificate(module_, recordBuffer_.bytes(), recordBuffer_.length(), subject, issuer,
                                   text) == 0) {
            int32_t accept = 0;
            fireSslServerAuthentication(text.data(), text.length(), subject.data(), issuer.data(), "Parsed",
                                        &accept);
            if (!sessionAlive()) return 0;
            if (accept == 0) {
                fireSslStatus("Server certificate verification failed. Aborting connection...");
                setErrorText("Server certificate verification failed. Connection aborted.");
                noteChannelFailure(lastErrorText_.data());
                if (sessionAlive()) connect(false, kTlsChannelHandshakeFailed);
                return 0;
            }
        }
    }
    // The package hands back what it did not take (a later record, or the start of one) as EXTRA at the
    // end of the input.
    recordBuffer_.keepTail((input[1].BufferType == win32::SECBUFFER_EXTRA ? int32_t(input[1].cbBuffer) : 0) +
                           heldBack);
    if (status == win32::SEC_E_OK) {
        completeHandshake();
        // 1 when records remain behind the final handshake message, so the caller runs another
        // step.
        return sessionAlive() && recordBuffer_.length() > 0 ? 1 : 0;
    }
    // The server asked for a client certificate. The handshake goes on with another step.
    if (status == kIncompleteCredentials) {
        fireSslStatus("Client certificate requested from server.");
        return sessionAlive() ? 1 : 0;
    }
    return recordBuffer_.length() > 0 ? 1 : 0;
}

bool TlsClient::serverCertificateAccepted() noexcept {
    refusalCause_.clear();
    int32_t accept = 0;
    win32::PCCERT_CONTEXT certificate = nullptr;
    const win32::SECURITY_STATUS query =
        queryRemoteCertificate(module_, securityContext_.get(), &certificate);
    char text[96];
    if (query != win32::SEC_E_OK) {
        std::snprintf(text, sizeof text, "can't find server certificate (error 0x%x)", uint32_t(query));
        onError(kServerCertificateMissing, text);
        return false;
    }
    // Kept before the check, so serverCertificate() shows what the server presented even when it
    // is refused.
    serverCertificate_.assign(certificate->pbCertEncoded, int32_t(certificate->cbCertEncoded));
    // A byte-for-byte match with the accepted certificate skips both the check and the owner hook.
    if (!acceptedServerCertificate_.isEmpty() &&
        acceptedServerCertificate_.equals(reinterpret_cast<const char*>(certificate->pbCertEncoded),
                                          int32_t(certificate->cbCertEncoded))) {
        accept = 1;
    } else {
        StringBuffer status, subject, issuer, certificateText;
        // Checked against the host as the owner named it, with 2 for a client checking a server. A
        // refusal also fills `refusalCause_`.
        const int32_t rc = verifyServerCertificate(*this, certificate, remoteHostText_.data(), 2, status,
                                                   subject, issuer, certificateText, &refusalCause_);
        // A refusal is raised as 280, yet the owner hook below may still set `accept` to 1.
        if (rc != 0) {
            std::snprintf(text, sizeof text, "error verifying server certificate: 0x%x", uint32_t(rc));
            onError(kServerCertificateRefused, text);
        } else {
            accept = 1;
        }
        if (sessionAlive())
            fireSslServerAuthentication(certificateText.data(), certificateText.length(), subject.data(),
                                        issuer.data(), status.data(), &accept);
    }
    // Freed on every path once the query has succeeded.
    callBoundFunction<Crypt32Fn::CertFreeCertificateContext>(module_, certificate);
    return accept != 0;
}

int32_t TlsClient::queryStreamSizes() noexcept {
    return querySealSizes(module_, securityContext_.get(), cbHeader_, cbMaximumMessage_, cbTrailer_);
}

void TlsClient::completeHandshake() noexcept {
    // A renegotiation ends here too: the server is checked again, and the owner hears of the completed
    // handshake as after the first one.
    const bool accepted = serverCertificateAccepted();
    // The error event or the authentication hook may have closed the client.
    if (!sessionAlive()) return;
    if (!accepted) {
        fireSslStatus("Server certificate verification failed. Aborting connection...");
        // The check's own reason, when it refused the certificate, so that the owner can say why.
        if (refusalCause_.isEmpty()) {
            setErrorText("Server certificate verification failed. Connection aborted.");
        } else {
            setErrorTextParts("Server certificate verification failed: ", refusalCause_.data(),
                              ". Connection aborted.", nullptr);
        }
        noteChannelFailure(lastErrorText_.data());
        if (sessionAlive()) connect(false, kTlsChannelHandshakeFailed);
        return;
    }
    // The header, trailer and maximum message sizes are needed for every record sent. Without
    // them, the channel ends with 'Out of memory'.
    if (queryStreamSizes() != 0) {
        deleteSecurityContext();
        handshaking_ = false;
        lastTlsError_ = 0;
        failChannel(kOutOfMemory, "Out of memory. Aborting connection...", kOutOfMemory);
        return;
    }
    handshaking_ = false;
    tlsState_ = kTlsEstablished;
    StringBuffer report;
    // The parameters text goes out as a status even when the query fails.
    reportParameters(*this, securityContext_.get(), report);
    fireSslStatus(report.data());
    if (!sessionAlive()) return;
    onStatus("SSL handshake complete.", 0);
    if (!sessionAlive()) return;
    // The connected event comes before the ready-to-send event, after a renegotiation as well.
    reportConnected(0);
    if (sessionAlive()) onReadyToSend();
}

}  // namespace dorvane::components
