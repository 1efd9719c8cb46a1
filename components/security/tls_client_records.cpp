// The TLS client channel's records: received bytes into the handshake or the decryption, plaintext into
// the owner's data path, encryption of what the owner sends, close_notify, alerts and the close hook.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "components/runtime/result_codes.h"
#include "components/runtime/security_table.h"
#include "components/security/sspi_output_token.h"
#include "components/security/tls_client.h"
#include "platform/win32/errors.h"
#include "platform/win32/winsock.h"

namespace dorvane::components {
namespace {

constexpr int32_t kWouldBlock = int32_t(win32::WSAEWOULDBLOCK);
constexpr int32_t kNotConnected = int32_t(win32::WSAENOTCONN);
constexpr uint8_t kContentApplicationData = 23;

}  // namespace

// --- Receive ----------------------------------------------------------------------------------------------

int32_t TlsClient::onHandshakeData(const char* data, int32_t length) noexcept {
    if (!tlsReceive_) return onDataIn(data, length, false);
    if (handshaking_) {
        char text[64];
        std::snprintf(text, sizeof text, "Receiving %d bytes of handshake data.", length);
        fireSslStatus(text);
        if (!sessionAlive()) return 0;
    }
    if (recordBuffer_.append(data, length) != kOk) {
        failChannel(kOutOfMemory, "Out of memory [ssllb]. Aborting connection.", 0);
        return 0;
    }
    for (;;) {
        int32_t more = 0;
        if (handshaking_ && !dataFirstInRenegotiation()) {
            more = continueHandshake();
        } else if (tlsState_ == kTlsEstablished) {
            more = decryptReceived();
        }
        if (more == 0 || !sessionAlive() || !tlsReceive_) break;
    }
    return 0;
}

// TLS 1.2 lets a server go on sending data after it asked for a renegotiation, until its hello: a reply
// written then is the session's data, read under the keys in force, and the handshake goes on with the
// records behind it.
bool TlsClient::dataFirstInRenegotiation() const noexcept {
    return handshaking_ && tlsState_ == kTlsEstablished && !recordBuffer_.isEmpty() &&
           recordBuffer_.bytes()[0] == kContentApplicationData;
}

int32_t TlsClient::handshakeRecordsLength() const noexcept {
    const int32_t total = recordBuffer_.length();
    if (tlsState_ != kTlsEstablished) return total;
    const uint8_t* p = recordBuffer_.bytes();
    int32_t at = 0;
    while (at < total && p[at] != kContentApplicationData) {
        // A record not yet whole goes to the handshake step, which waits for the rest of it.
        if (total - at < kTlsRecordHeader) return total;
        const int32_t body = int32_t(p[at + 3]) << 8 | int32_t(p[at + 4]);
        if (body > total - at - kTlsRecordHeader) return total;
        at += kTlsRecordHeader + body;
    }
    return at;
}

int32_t TlsClient::decryptReceived() noexcept {
    if (recordBuffer_.isEmpty() || !securityContext_.held()) return 0;
    DecryptedRecords decrypted;
    decryptRecords(module_, securityContext_.get(), recordBuffer_, decrypted);
    const win32::SECURITY_STATUS status = decrypted.status;
    if (status == win32::SEC_E_INCOMPLETE_MESSAGE) return 0;
    if (status == win32::SEC_I_RENEGOTIATE) {
        if (tlsSettings().enableRenegotiation) {
            handshaking_ = true;  // the record buffer goes to the handshake step as it is
            return 1;
        }
        fireSslStatus("Renegotiate is disabled. Send NO_RENEGOTIATION alert message.");
        if (!sessionAlive()) return 0;
        sendAlert(win32::TLS1_ALERT_WARNING, win32::TLS1_ALERT_NO_RENEGOTIATION);
        // Only the request goes; records behind it are the session's and are read on.
        const int32_t first = recordBuffer_.length() >= kTlsRecordHeader
                                  ? kTlsRecordHeader + (int32_t(recordBuffer_.bytes()[3]) << 8 |
                                                        int32_t(recordBuffer_.bytes()[4]))
                                  : recordBuffer_.length();
        if (first >= recordBuffer_.length()) {
            recordBuffer_.clear();
            return 0;
        }
        recordBuffer_.assign(recordBuffer_.data() + first, recordBuffer_.length() - first);
        return 1;
    }
    const win32::SecBuffer* data = decrypted.data;
    const int32_t extraLength = decrypted.extraLength;
    if (status == win32::SEC_I_CONTEXT_EXPIRED) {
        fireSslStatus("Server signaled end of session.");
        if (!sessionAlive()) return 0;
        // The connection goes on in clear text, but only with what comes after our own close_notify: bytes
        // behind the server's in the same read are unprotected, came before the server could have seen our
        // answer and may have been put there by anyone on the path, so they are dropped.
        shutdown(true);
        tlsReceive_ = false;
        setSslMode(false);
        recordBuffer_.clear();
        return 0;
    }
    if (status != win32::SEC_E_OK) {
        char text[64];
        std::snprintf(text, sizeof text, "error decrypting data (error 0x%x)", uint32_t(status));
        recordBuffer_.clear();
        failChannel(kTlsChannelDecryptFailed, text, 0);
        return 0;
    }
    if (data && data->cbBuffer > 0) {
        traceConversation(1, data->pvBuffer, int32_t(data->cbBuffer));
        pumpLineBuffer(static_cast<const char*>(data->pvBuffer), int32_t(data->cbBuffer));
    }
    if (!sessionAlive()) return 0;
    recordBuffer_.keepTail(extraLength);
    return extraLength > 0 ? 1 : 0;
}

void TlsClient::pumpLineBuffer(const char* data, int32_t length) noexcept {
    if (!secured_) return;
    if (!stagePlaintext(plaintext_, overflow_, data, length)) {
        failChannel(kOutOfMemory, "Out of memory [ssllb]. Aborting connection.", 0);
        return;
    }
    if (tlsState_ != kTlsEstablished) return;
    deliverStaged(
        plaintext_, overflow_, [this] { return deliveryAllowed() && !interruptRequest_; },
        [this](const char* piece, int32_t pieceLength, bool complete) {
            deliver(piece, pieceLength, complete);
            return sessionAlive();
        });
}

// --- Send -------------------------------------------------------------------------------------------------

int32_t TlsClient::send(const void* data, int32_t length, bool checkTunnel) noexcept {
    if (closePending_) {
        // The session ended inside a receive pass; the close follows, and nothing goes out in clear text.
        win32::WSASetLastError(kNotConnected);
        return kNotConnected;
    }
    if (!secured_ || !tlsSend_) return TcpClient::send(data, length, checkTunnel);
    return encryptAndSend(data, length);
}

int32_t TlsClient::sendRaw(const void* bytes, int32_t length) noexcept {
    const int32_t rc = TcpClient::send(bytes, length);
    return rc;
}

int32_t TlsClient::encryptAndSend(const void* data, int32_t length) noexcept {
    clearError();
    lastSent_ = 0;
    if (!connected_ || !securityContext_.held() || (tlsState_ != kTlsEstablished && !handshaking_) ||
        tlsState_ == kTlsNone) {
        win32::WSASetLastError(kNotConnected);
        return kNotConnected;
    }
    if (handshaking_) {
        win32::WSASetLastError(kWouldBlock);
        return kWouldBlock;
    }
    if (length <= 0 || !data) return 0;
    auto encrypt = securityEntry<SecurityFn::EncryptMessage>(module_);
    if (!encrypt) {
        setErrorText(kSecurityLibraryMissingText);
        return kSecurityLibraryMissing;
    }
    const auto* bytes = static_cast<const char*>(data);
    char* seal = sealRoom(sealBuffer_, cbHeader_, cbMaximumMessage_, cbTrailer_, length);
    if (!seal) {
        setErrorText("Out of memory.");
        return kOutOfMemory;
    }
    int32_t accepted = 0;
    int32_t rc = 0;
    while (accepted < length) {
        const int32_t n = std::min(length - accepted, int32_t(cbMaximumMessage_));
        traceConversation(0, bytes + accepted, n);
        int32_t record = 0;
        const win32::SECURITY_STATUS status = sealRecord(encrypt, securityContext_.get(), seal, cbHeader_,
                                                         cbTrailer_, bytes + accepted, n, &record);
        if (status != win32::SEC_E_OK) {
            lastSent_ = accepted;
            setErrorTextWithCode("error encrypting data ", uint32_t(status), ".");
            return kTlsChannelEncryptFailed;
        }
        rc = sendRaw(seal, record);
        if (rc != 0 && rc != kWouldBlock) break;
        // A record the socket does not take whole waits in the send queue; its chunk counts as taken.
        accepted += n;
        if (rc != 0) break;
    }
    lastSent_ = accepted;
    if (rc == kWouldBlock) win32::WSASetLastError(kWouldBlock);
    // A send that went out whole ends with the ready-to-send notice (after the whole send, never between two
    // of its records), so an owner that waits for it after each send goes on.
    if (rc == 0 && tlsState_ == kTlsEstablished && !handshaking_ && sessionAlive()) onReadyToSend();
    return rc;
}

int32_t TlsClient::onSocketWritable() noexcept {
    // The send queue is flushed already; the owner hears of it only once the session is up.
    if (secured_ && (tlsState_ != kTlsEstablished || handshaking_)) return 0;
    return onReadyToSend();
}

// --- Shutdown, alerts, close ------------------------------------------------------------------------------

int32_t TlsClient::applyAndSend(void* token, uint32_t tokenLength, bool alert) noexcept {
    auto apply = securityEntry<SecurityFn::ApplyControlToken>(module_);
    auto initialize = securityEntry<SecurityFn::InitializeSecurityContextA>(module_);
    if (!apply || !initialize) {
        setErrorText(kSecurityLibraryMissingText);
        return kSecurityLibraryMissing;
    }
    if (!securityContext_.held()) return win32::SEC_E_INVALID_HANDLE;
    win32::SecBuffer tokenBuffer{tokenLength, win32::SECBUFFER_TOKEN, token};
    win32::SecBufferDesc tokenDesc{win32::SECBUFFER_VERSION, 1, &tokenBuffer};
    try {
        win32::SECURITY_STATUS status = apply(securityContext_.get(), &tokenDesc);
        if (status != win32::SEC_E_OK) return status;
        OutputToken output(module_);
        uint32_t attributes = 0;
        win32::TimeStamp expiry = 0;
        win32::SecBuffer empty{0, win32::SECBUFFER_EMPTY, nullptr};
        win32::SecBufferDesc emptyDesc{win32::SECBUFFER_VERSION, 1, &empty};
        status = initialize(credentials_.get(), securityContext_.get(), nullptr, kClientRequestFlags, 0,
                            kNativeDataRepresentation, alert ? &emptyDesc : nullptr, 0,
                            alert ? nullptr : securityContext_.get(), &output.desc, &attributes, &expiry);
        if (securityFailed(status)) return status;
        if (output.buffer.pvBuffer && output.buffer.cbBuffer > 0) {
            const int32_t rc = sendRaw(output.buffer.pvBuffer, int32_t(output.buffer.cbBuffer));
            if (rc != 0 && rc != kWouldBlock) return rc;
        }
        return status;
    } catch (...) {
        return win32::SEC_E_INTERNAL_ERROR;
    }
}

int32_t TlsClient::sendAlert(uint32_t level, uint32_t description) noexcept {
    win32::SCHANNEL_ALERT_TOKEN token{win32::SCHANNEL_ALERT, level, description};
    return applyAndSend(&token, sizeof token, true);
}

int32_t TlsClient::shutdown(bool release) noexcept {
    int32_t status = 0;
    if (tlsSend_ && securityContext_.held() && connected_) {
        uint32_t token = win32::SCHANNEL_SHUTDOWN;
        status = applyAndSend(&token, sizeof token, false);
    }
    tlsSend_ = false;
    if (release) {
        endSession();
        setSslMode(false);
    }
    return status;
}

void TlsClient::endSession() noexcept {
    deleteSecurityContext();
    sealBuffer_.clear();
    recordBuffer_.clear();
}

int32_t TlsClient::onSocketClosed(int32_t code) noexcept {
    onStatus("Remote host disconnected.", code);
    closeTraceFile();
    if (!secured_) return onDisconnected(code);
    acceptData_ = true;
    if (tlsState_ == kTlsEstablished) pumpLineBuffer(nullptr, 0);  // what the server sent before it closed
    int32_t rc = 0;
    if (tlsState_ == kTlsHandshake) {
        char text[80];
        std::snprintf(text, sizeof text, "Server disconnected before handshake completion [0x%x].",
                      uint32_t(lastTlsError_));
        setErrorText(text);
        onError(kTlsChannelHandshakeFailed, text);
        handshaking_ = false;
        setErrorText(text);
        onStatus("SSL handshake failed.", lastTlsError_);
        setErrorText(text);
        rc = reportConnected(kTlsChannelHandshakeFailed);
    } else {
        onStatus("SSL connection terminated.", code);
        rc = onDisconnected(code);
    }
    tlsState_ = kTlsNone;
    handshaking_ = false;
    endSession();
    return rc;
}

}  // namespace dorvane::components
