#include "components/security/tls_server.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "components/runtime/crypt32_binding.h"
#include "components/runtime/result_codes.h"
#include "components/runtime/security_table.h"
#include "components/security/ipdaemons_core.h"
#include "components/security/sspi_output_token.h"
#include "components/security/tls_client.h"
#include "platform/win32/winsock.h"

namespace dorvane::components {
namespace {

constexpr int32_t kWouldBlock = 10035;
constexpr int32_t kNotConnected = 10057;

// Replay and sequence detection, confidentiality, allocated output, extended errors, stream.
constexpr uint32_t kRequestFlags = 0x1811C;

bool failed(win32::SECURITY_STATUS status) { return status < 0; }

}  // namespace

bool TlsServer::stillThere(int32_t c, const TcpConnection* conn) const noexcept {
    return conn && daemon_.connection(c) == conn && !conn->tls.closing && conn->isConnected();
}

int32_t TlsServer::acquireServerCredentials(bool requestClientCertificate) noexcept {
    return TlsClient::acquireCredentials(
        daemon_, requestClientCertificate ? win32::SECPKG_CRED_BOTH : win32::SECPKG_CRED_INBOUND);
}

// --- Receive ----------------------------------------------------------------------------------------------

int32_t TlsServer::onReceive(int32_t c, const char* data, int32_t length) noexcept {
    TcpConnection* conn = daemon_.connection(c);
    if (!conn) return 0;
    TlsConnectionState& tls = conn->tls;
    if (!tls.tlsEnabled && !tls.handshaking) return daemon_.raiseDataIn(c, data, length, true);
    if (tls.closing) return 0;  // this side is ending the session: what still arrives has no reader
    // After the session ended (closed by this side) nothing more is read from the peer.
    if (!tls.handshaking && conn->tlsState() != TcpClient::kTlsEstablished) return 0;
    if (tls.recordBuffer.append(data, length) != kOk) {
        daemon_.raiseError(c, kOutOfMemory, "Out of memory [ssllb]. Aborting connection.");
        conn->setLinger(false);
        closeConnection(c);
        return 0;
    }
    if (tls.handshaking) {
        char text[96];
        std::snprintf(text, sizeof text, "Receiving %d handshake bytes through connection #%d.", length, c);
        daemon_.raiseSslStatus(c, text);
        if (!stillThere(c, conn)) return 0;
    }
    consumeRecords(c, conn);
    return 0;
}

void TlsServer::consumeRecords(int32_t c, TcpConnection* conn) noexcept {
    for (;;) {
        const int32_t more = conn->tls.handshaking ? handshake(c) : decryptReceived(c);
        if (more == 0 || !stillThere(c, conn)) break;
    }
}

void TlsServer::resumeReceive(int32_t c) noexcept {
    TcpConnection* conn = daemon_.connection(c);
    if (!conn) return;
    pumpLineBuffer(c, nullptr, 0);
    // The records a pause left encrypted, one by one as they came.
    if (stillThere(c, conn) && !conn->tls.handshaking && conn->tlsState() == TcpClient::kTlsEstablished)
        consumeRecords(c, conn);
}

// --- Handshake --------------------------------------------------------------------------------------------

int32_t TlsServer::handshake(int32_t c) noexcept {
    TcpConnection* conn = daemon_.connection(c);
    if (!conn) return 0;
    TlsConnectionState& tls = conn->tls;
    const Module* m = daemon_.module();
    auto accept = securityEntry<SecurityFn::AcceptSecurityContext>(m);
    win32::SECURITY_STATUS status = win32::SEC_E_INTERNAL_ERROR;
    win32::SecBuffer input[2] = {
        {uint32_t(tls.recordBuffer.length()), win32::SECBUFFER_TOKEN, tls.recordBuffer.data()},
        {0, win32::SECBUFFER_EMPTY, nullptr}};
    win32::SecBufferDesc inputDesc{win32::SECBUFFER_VERSION, 2, input};
    OutputToken output(m);
    uint32_t attributes = 0;
    if (accept) {
        const uint32_t flags =
            kRequestFlags | (daemon_.requestClientCertificate ? win32::ASC_REQ_MUTUAL_AUTH : 0);
        const bool valid = conn->securityContext().held();
        win32::TimeStamp expiry = 0;
        try {
            status =
                accept(daemon_.credentials().get(), valid ? conn->securityContext().get() : nullptr,
                       &inputDesc, flags, kNativeDataRepresentation,
                       valid ? nullptr : conn->securityContext().get(), &output.desc, &attributes, &expiry);
        } catch (...) {
            status = win32::SEC_E_INTERNAL_ERROR;
        }
    }
    const bool sendToken = status == win32::SEC_E_OK || status == win32::SEC_I_CONTINUE_NEEDED ||
                           (failed(status) && (attributes & win32::ASC_RET_EXTENDED_ERROR) != 0);
    if (sendToken && output.buffer.pvBuffer && output.buffer.cbBuffer > 0) {
        char text[96];
        std::snprintf(text, sizeof text, "Sending %d handshake bytes in connection #%d.",
                      int32_t(output.buffer.cbBuffer), c);
        daemon_.raiseSslStatus(c, text);
        if (!stillThere(c, conn)) return 0;
        sendRaw(*conn, output.buffer.pvBuffer, int32_t(output.buffer.cbBuffer));
    }
    if (status == win32::SEC_E_INCOMPLETE_MESSAGE || status == 0x00090320 /* SEC_I_INCOMPLETE_CREDENTIALS */)
        return 0;
    if (failed(status)) {
        conn->deleteSecurityContext();
        tls.handshaking = false;
        tls.lastTlsError = status;
        failConnection(c, *conn, kTlsHandshakeFailed, "Error handshaking with", status);
        return 0;
    }
    // The package hands back what it did not take (a later record, or the start of one) as EXTRA at the
    // end of the input.
    tls.recordBuffer.keepTail(input[1].BufferType == win32::SECBUFFER_EXTRA ? int32_t(input[1].cbBuffer) : 0);
    if (status == win32::SEC_E_OK) {
        if (daemon_.requestClientCertificate && !clientCertificateAccepted(c, *conn)) return 0;
        if (!stillThere(c, conn)) return 0;
        sessionEstablished(c, *conn);
        if (!stillThere(c, conn)) return 0;
    }
    return tls.recordBuffer.length();
}

bool TlsServer::clientCertificateAccepted(int32_t c, TcpConnection& conn) noexcept {
    const Module* m = daemon_.module();
    int32_t accept = 0;
    StringBuffer status, subject, issuer, certificateText;
    win32::PCCERT_CONTEXT certificate = nullptr;
    const win32::SECURITY_STATUS query =
        queryRemoteCertificate(m, conn.securityContext().get(), &certificate);
    char text[96];
    if (query != win32::SEC_E_OK) {
        certificate = nullptr;
        std::snprintf(text, sizeof text, "Can't find client certificate (connection %d error 0x%x).", c,
                      uint32_t(query));
        daemon_.raiseError(c, kTlsNoCertificate, text);
    } else {
        const int32_t rc = TlsClient::verifyServerCertificate(daemon_, certificate, nullptr, 1, status,
                                                              subject, issuer, certificateText);
        if (rc != 0) {
            std::snprintf(text, sizeof text, "error verifying client certificate: 0x%x", uint32_t(rc));
            daemon_.raiseError(c, kTlsClientCertificateFailed, text);
        } else {
            accept = 1;
        }
    }
    if (stillThere(c, &conn))
        daemon_.raiseClientCertificate(c, certificateText, subject.data(), issuer.data(), status.data(),
                                       &accept);
    if (certificate) callBoundFunction<Crypt32Fn::CertFreeCertificateContext>(m, certificate);
    if (!stillThere(c, &conn)) return false;
    if (accept == 0) {
        closeConnection(c);
        return false;
    }
    return true;
}

int32_t TlsServer::queryStreamSizes(TcpConnection& conn) noexcept {
    TlsConnectionState& tls = conn.tls;
    return querySealSizes(daemon_.module(), conn.securityContext().get(), tls.cbHeader, tls.cbMaximumMessage,
                          tls.cbTrailer);
}

void TlsServer::sessionEstablished(int32_t c, TcpConnection& conn) noexcept {
    TlsConnectionState& tls = conn.tls;
    if (const int32_t status = queryStreamSizes(conn); status != 0) {
        conn.deleteSecurityContext();
        tls.handshaking = false;
        tls.lastTlsError = status;
        closeConnection(c);
        char text[96];
        std::snprintf(text, sizeof text, "Out of memory (connection #%d code 0x%0x).", c, uint32_t(status));
        daemon_.raiseError(c, kOutOfMemory, text);
        return;
    }
    // A renegotiation ends here too, as the first handshake did: the host hears of every handshake that
    // completes, and that it may send again (sends waited while it ran).
    tls.handshaking = false;
    conn.setTlsState(TcpClient::kTlsEstablished);
    StringBuffer report;
    TlsClient::reportParameters(daemon_, conn.securityContext().get(), report);
    daemon_.raiseSslStatus(c, report.data());
    if (!stillThere(c, &conn)) return;
    daemon_.raiseConnected(c, 0, "OK");
    if (stillThere(c, &conn)) readyToSend(c, conn);
}

// --- Decrypt and deliver ----------------------------------------------------------------------------------

int32_t TlsServer::decryptReceived(int32_t c) noexcept {
    TcpConnection* conn = daemon_.connection(c);
    if (!conn || !conn->securityContext().held()) return 0;
    TlsConnectionState& tls = conn->tls;
    if (tls.recordBuffer.isEmpty() || tls.decrypting) return 0;
    // Every whole record of the buffer is decrypted in place, one after the other, and the buffer moves once,
    // after the walk. Each record's plaintext goes to the host before the next record is decrypted, so each
    // record reaches the host as a piece of its own (a peer may send its first line and the data behind it
    // as records of one write, and the host tells them apart by record); a host that asked for the records of
    // a read together (SSLDataInPerRecord false) has their plaintext staged and hears of it once, after the
    // walk. While the host takes no data the walk stops as soon as plaintext waits: the records behind it
    // stay encrypted until the host takes data again (resumeReceive), so what waited never merges with what
    // follows. Whatever stopped the walk (a partial record, the peer's close_notify, a renegotiation request,
    // an error) is handled after it, so the order of what the peer sent holds. An event handler that calls
    // back into the daemon does not start a second walk over the same buffer.
    DecryptedRecords decrypted;
    decrypted.status = win32::SEC_E_OK;
    int32_t taken = 0;
    tls.decrypting = true;
    const auto gone = [&] {
        if (stillThere(c, conn)) return false;
        if (daemon_.connection(c) == conn) tls.decrypting = false;
        return true;
    };
    for (;;) {
        LineBuffer& lines = conn->plaintextBuffer();
        if (!conn->acceptData() && (lines.pending() > 0 || !tls.overflow.isEmpty())) break;
        decrypted = DecryptedRecords{};
        decryptRecords(daemon_.module(), conn->securityContext().get(), tls.recordBuffer, decrypted, taken);
        const win32::SECURITY_STATUS status = decrypted.status;
        if (status != win32::SEC_E_OK && status != win32::SEC_I_CONTEXT_EXPIRED) break;
        const win32::SecBuffer* data = decrypted.data;
        const int32_t extraLength = decrypted.extraLength;
        // The plaintext is copied into the receive buffer before any event runs; the records behind it stay
        // readable (the buffer moves only after the walk, and only a connection still there walks on).
        const char* plaintext = data ? static_cast<const char*>(data->pvBuffer) : nullptr;
        const int32_t length = data ? int32_t(data->cbBuffer) : 0;
        if (length > 0 && tls.dataInPerRecord) {
            pumpLineBuffer(c, plaintext, length);
            if (gone()) return 0;
        } else if (length > 0) {
            // What is staged goes out before this record's plaintext would spill into the overflow.
            if (length > lines.capacity() - lines.pending() && lines.pending() > 0) {
                pumpLineBuffer(c, nullptr, 0);
                if (gone()) return 0;
            }
            if (!stagePlaintext(lines, tls.overflow, plaintext, length)) {
                tls.decrypting = false;
                daemon_.raiseError(c, kOutOfMemory, "Out of memory [ssllb]. Aborting connection.");
                if (daemon_.connection(c) != conn) return 0;
                conn->setLinger(false);
                closeConnection(c);
                return 0;
            }
        }
        taken = tls.recordBuffer.length() - extraLength;
        if (status != win32::SEC_E_OK || extraLength == 0) break;
    }
    tls.decrypting = false;
    const win32::SECURITY_STATUS status = decrypted.status;
    // What was not taken stays: the start of a record, or the record that stopped the walk and all behind it.
    if (taken > 0) {
        tls.recordBuffer.keepTail(tls.recordBuffer.length() - taken);
        if (!tls.dataInPerRecord) {
            pumpLineBuffer(c, nullptr, 0);
            if (!stillThere(c, conn)) return 0;
        }
    }
    if (status == win32::SEC_E_OK || status == win32::SEC_E_INCOMPLETE_MESSAGE) return 0;
    if (status == win32::SEC_I_CONTEXT_EXPIRED) {
        // Nothing follows the peer's close_notify; its socket close ends the connection.
        tls.recordBuffer.clear();
        daemon_.raiseSslStatus(c, "Client signaled end of session.");
        return 0;
    }
    if (status == win32::SEC_I_RENEGOTIATE) {
        if (daemon_.tlsSettings().enableRenegotiation && tls.renegotiationAllowed) {
            tls.handshaking = true;  // the record buffer goes to the handshake step as it is
            return 1;
        }
        daemon_.raiseSslStatus(c, "Renegotiate is disabled. Send NO_RENEGOTIATION alert message.");
        tls.recordBuffer.clear();
        if (stillThere(c, conn))
            sendAlert(*conn, win32::TLS1_ALERT_WARNING, win32::TLS1_ALERT_NO_RENEGOTIATION);
        return 0;
    }
    failConnection(c, *conn, kTlsDecryptFailed, "Error decrypting data from", status);
    return 0;
}

void TlsServer::failConnection(int32_t c, TcpConnection& conn, int32_t code, const char* what,
                               win32::SECURITY_STATUS status) noexcept {
    char text[96];
    std::snprintf(text, sizeof text, "%s connection #%d (code 0x%0x).", what, c, uint32_t(status));
    daemon_.raiseError(c, code, text);
    if (daemon_.connection(c) == &conn && !conn.tls.closing) closeConnection(c);
}

void TlsServer::pumpLineBuffer(int32_t c, const char* data, int32_t length) noexcept {
    TcpConnection* conn = daemon_.connection(c);
    if (!conn) return;
    if (!stagePlaintext(conn->plaintextBuffer(), conn->tls.overflow, data, length)) {
        daemon_.raiseError(c, kOutOfMemory, "Out of memory [ssllb]. Aborting connection.");
        if (daemon_.connection(c) != conn) return;
        conn->setLinger(false);
        closeConnection(c);
        return;
    }
    deliverStaged(
        conn->plaintextBuffer(), conn->tls.overflow, [conn] { return conn->acceptData(); },
        [this, c, conn](const char* piece, int32_t pieceLength, bool complete) {
            daemon_.raiseDataIn(c, piece, pieceLength, complete);
            return daemon_.connection(c) == conn && !conn->tls.closing;
        });
}

// --- Send -------------------------------------------------------------------------------------------------

int32_t TlsServer::sendRaw(TcpConnection& conn, const void* bytes, int32_t length) noexcept {
    return conn.send(bytes, length);
}

int32_t TlsServer::flushPending(TcpConnection& conn) noexcept {
    if (conn.queuedBytes() == 0) return 0;
    if (conn.flushQueue()) return 0;
    win32::WSASetLastError(kWouldBlock);
    return kWouldBlock;
}

int32_t TlsServer::sendToConnection(int32_t c, const void* data, int32_t length) noexcept {
    TcpConnection* conn = daemon_.connection(c);
    if (!conn) {
        daemon_.setErrorText("Invalid ConnectionId");
        return kInvalidConnectionId;
    }
    TlsConnectionState& tls = conn->tls;
    tls.bytesAccepted = 0;
    if (length <= 0) return flushPending(*conn);
    // Before any handshake record there is nothing to send on; during a handshake the caller waits.
    if (!conn->isConnected() || tls.closing || !conn->securityContext().held() ||
        (!tls.handshaking && conn->tlsState() != TcpClient::kTlsEstablished)) {
        win32::WSASetLastError(kNotConnected);
        return kNotConnected;
    }
    if (tls.handshaking) {
        win32::WSASetLastError(kWouldBlock);
        return kWouldBlock;
    }
    if (const int32_t rc = flushPending(*conn); rc != 0) return rc;
    auto encrypt = securityEntry<SecurityFn::EncryptMessage>(daemon_.module());
    const auto* bytes = static_cast<const char*>(data);
    char* seal = sealRoom(seal_, tls.cbHeader, tls.cbMaximumMessage, tls.cbTrailer, length);
    if (!seal) {
        daemon_.setErrorText("Out of memory.");
        return kOutOfMemory;
    }
    // A block the send needed goes with it: most sends (acknowledgements) fit the buffer's inline area, and
    // the daemon keeps no record-sized block between sends.
    const struct ReleaseSeal {
        StringBuffer& seal;
        ~ReleaseSeal() { seal.clear(); }
    } releaseSeal{seal_};
    for (int32_t done = 0; done < length;) {
        const int32_t n = std::min(length - done, int32_t(tls.cbMaximumMessage));
        int32_t record = 0;
        const win32::SECURITY_STATUS status =
            sealRecord(encrypt, conn->securityContext().get(), seal, tls.cbHeader, tls.cbTrailer,
                       bytes + done, n, &record);
        if (status != win32::SEC_E_OK) {
            daemon_.setErrorTextWithCode("error encrypting data ", uint32_t(status), ".");
            return kTlsEncryptFailed;
        }
        tls.bytesAccepted += n;
        done += n;
        // A record the socket does not take whole waits in the send queue; its chunk counts as accepted.
        if (const int32_t rc = sendRaw(*conn, seal, record); rc != 0) return rc;
    }
    return 0;
}

int32_t TlsServer::onReadyToSend(int32_t c) noexcept {
    if (TcpConnection* conn = daemon_.connection(c)) readyToSend(c, *conn);
    return 0;
}

void TlsServer::readyToSend(int32_t c, TcpConnection& conn) noexcept {
    TlsConnectionState& tls = conn.tls;
    if (tls.raisingReady) {
        tls.readyAgain = true;
        return;
    }
    tls.raisingReady = true;
    do {
        tls.readyAgain = false;
        if (conn.sendingFile() || (tls.tlsEnabled && (conn.tlsState() != TcpClient::kTlsEstablished ||
                                                      tls.handshaking || tls.closing)))
            break;
        daemon_.raiseReadyToSend(c);
        if (daemon_.connection(c) != &conn) return;  // closed from the handler: nothing of it is left
    } while (tls.readyAgain);
    tls.raisingReady = false;
}

// --- Start, close, alerts ---------------------------------------------------------------------------------

int32_t TlsServer::startRequest(int32_t c) noexcept {
    daemon_.clearError();
    TcpConnection* conn = daemon_.connection(c);
    if (!conn) {
        daemon_.setErrorText("Invalid ConnectionId");
        return kInvalidConnectionId;
    }
    TlsConnectionState& tls = conn->tls;
    if (tls.tlsEnabled) {
        daemon_.setErrorText("SSL already started on this connection.");
        return kTlsDecryptFailed;
    }
    LineBuffer& raw = conn->lineBuffer();
    LineBuffer& plain = conn->plaintextBuffer();
    int32_t rc = raw.crlfMode() ? plain.setCrlfMode(true) : plain.setEol(raw.eol(), raw.eolLength());
    if (rc == kOk) rc = raw.setCrlfMode(false);  // the raw bytes are taken as they come
    if (rc != kOk) return rc;
    tls.recordBuffer.clear();
    tls.overflow.clear();
    tls.tlsEnabled = true;
    tls.handshaking = true;
    return 0;
}

int32_t TlsServer::applyAndSend(TcpConnection& conn, void* token, uint32_t tokenLength) noexcept {
    const Module* m = daemon_.module();
    auto apply = securityEntry<SecurityFn::ApplyControlToken>(m);
    auto accept = securityEntry<SecurityFn::AcceptSecurityContext>(m);
    if (!apply || !accept) return win32::SEC_E_INTERNAL_ERROR;
    win32::SecBuffer tokenBuffer{tokenLength, win32::SECBUFFER_TOKEN, token};
    win32::SecBufferDesc tokenDesc{win32::SECBUFFER_VERSION, 1, &tokenBuffer};
    win32::SECURITY_STATUS status = win32::SEC_E_INTERNAL_ERROR;
    try {
        status = apply(conn.securityContext().get(), &tokenDesc);
        if (status != win32::SEC_E_OK) return status;
        OutputToken output(m);
        uint32_t attributes = 0;
        win32::TimeStamp expiry = 0;
        status = accept(daemon_.credentials().get(), conn.securityContext().get(), nullptr, kRequestFlags,
                        kNativeDataRepresentation, nullptr, &output.desc, &attributes, &expiry);
        if (failed(status)) return status;
        if (!output.buffer.pvBuffer || output.buffer.cbBuffer == 0) return win32::SEC_E_INTERNAL_ERROR;
        return sendRaw(conn, output.buffer.pvBuffer, int32_t(output.buffer.cbBuffer));
    } catch (...) {
        return win32::SEC_E_INTERNAL_ERROR;
    }
}

int32_t TlsServer::sendAlert(TcpConnection& conn, uint32_t level, uint32_t description) noexcept {
    win32::SCHANNEL_ALERT_TOKEN token{win32::SCHANNEL_ALERT, level, description};
    return applyAndSend(conn, &token, sizeof token);
}

void TlsServer::endSession(TcpConnection& conn) noexcept {
    conn.deleteSecurityContext();
    conn.tls.recordBuffer.clear();
}

int32_t TlsServer::shutdownConnection(TcpConnection& conn) noexcept {
    uint32_t token = win32::SCHANNEL_SHUTDOWN;
    const int32_t rc = applyAndSend(conn, &token, sizeof token);
    endSession(conn);
    return rc;
}

int32_t TlsServer::closeConnection(int32_t c) noexcept {
    TcpConnection* conn = daemon_.connection(c);
    if (!conn) {
        daemon_.setErrorText("Invalid ConnectionId");
        return kInvalidConnectionId;
    }
    TlsConnectionState& tls = conn->tls;
    // Decided by the connection's own TLS flag, so one that entered TLS by StartSSL ends its session too.
    if (tls.tlsEnabled && conn->tlsState() == TcpClient::kTlsEstablished && !tls.closing) {
        if (conn->queuedBytes() > 0 && conn->linger() && flushPending(*conn) == kWouldBlock) {
            daemon_.setErrorText("Operation would block. (To force disconnection, set Linger false).");
            return kWouldBlock;
        }
        shutdownConnection(*conn);
        conn->setTlsState(TcpClient::kTlsNone);
    }
    tls.closing = true;
    // The socket closes after the close_notify: a peer that never closes cannot keep its slot.
    return daemon_.closePlain(c);
}

int32_t TlsServer::onConnectionClosed(int32_t c, int32_t code, const char* text) noexcept {
    TcpConnection* conn = daemon_.connection(c);
    if (!conn || !conn->tls.tlsEnabled) return daemon_.raiseDisconnected(c, code, text);
    TlsConnectionState& tls = conn->tls;
    const int32_t state = conn->tlsState();
    conn->setTlsState(TcpClient::kTlsNone);
    if (!tls.closing) {
        pumpLineBuffer(c, nullptr, 0);  // what the peer sent before it closed
        if (daemon_.connection(c) != conn) return 0;
    }
    endSession(*conn);
    tls.handshaking = false;
    if (state == TcpClient::kTlsHandshake) {
        char message[64];
        std::snprintf(message, sizeof message, "[cid %d] error during handshake[1]: 0x%x", c,
                      uint32_t(tls.lastTlsError));
        daemon_.raiseError(c, kTlsHandshakeFailed, message);
        daemon_.raiseConnected(c, -1, message);
        daemon_.dropConnection(c);
        return 0;
    }
    return daemon_.raiseDisconnected(c, code, text);
}

}  // namespace dorvane::components
