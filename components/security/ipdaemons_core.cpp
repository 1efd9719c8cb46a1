#include "components/security/ipdaemons_core.h"

#include "components/net/ipdaemon_numbers.h"
#include "components/runtime/result_codes.h"
#include "platform/win32/clock.h"

namespace dorvane::components {
namespace {

constexpr int32_t kWouldBlock = 10035;
// The first SSLStatus of an accepted connection (ipdaemon_numbers.h says what a host may rely on).
constexpr const char* kSocketEstablishedText = "Socket connection established.";
constexpr uint32_t kWritePassLimitMs = 200;

}  // namespace

// --- Daemon-wide ------------------------------------------------------------------------------------------

int32_t IPDaemonSCore::setListening(bool on) noexcept {
    clearError();
    if (on == isListening()) return 0;
    if (on && (tlsAtAccept_ || startMode_ == 2)) {
        const CertSelection* selection = certSelection();
        if (!selection || !selection->selected) {
            setErrorText(kCertificateRequiredText);
            return kTlsNoCertificate;
        }
        if (const int32_t rc = tls_.acquireServerCredentials(requestClientCertificate); rc != 0) return rc;
    }
    return TcpDaemon::setListening(on);
}

int32_t IPDaemonSCore::setStartMode(int32_t mode) noexcept {
    startMode_ = mode & 0xFF;
    tlsAtAccept_ = startMode_ != 2 && startMode_ != 3;
    return 0;
}

// --- Accepting --------------------------------------------------------------------------------------------

void IPDaemonSCore::onSecuredAccept(TcpConnection& conn) noexcept {
    // The socket classes' secured mode is the client channel's; a daemon connection keeps its raw bytes in
    // the line buffer and its session in TlsConnectionState.
    conn.setSecured(false);
    conn.tls.tlsEnabled = tlsAtAccept_;
    conn.tls.renegotiationAllowed = true;
    conn.tls.dataInPerRecord = true;
    if (conn.plaintextBuffer().allocate(defaultMaxLineLength) != kOk)
        raiseError(0, kOutOfMemory, "Can't allocate SSLLineBuffer.");
}

int32_t IPDaemonSCore::configure(const ConfigRequest& r, const char** answer) noexcept {
    if (r.index >= 0 && (r.nameIs("SSLEnableRenegotiation") || r.nameIs("SSLDataInPerRecord"))) {
        TcpConnection* conn = connection(r.index);
        if (!conn) {
            setErrorText("Invalid ConnectionId");
            return kInvalidConnectionId;
        }
        return boolSetting(
            r,
            r.nameIs("SSLEnableRenegotiation") ? conn->tls.renegotiationAllowed : conn->tls.dataInPerRecord,
            answer);
    }
    return TcpDaemon::configure(r, answer);
}

void IPDaemonSCore::onConnected(TcpConnection& conn, int32_t c) noexcept {
    countConnection();
    if (!conn.tls.tlsEnabled) {
        if (!defaultEol().isEmpty()) conn.lineBuffer().setEol(defaultEol().data(), defaultEol().length());
        raiseConnected(c, 0, "OK");
        return;
    }
    TlsConnectionState& tls = conn.tls;
    tls.recordBuffer.clear();
    tls.overflow.clear();
    raiseSslStatus(c, kSocketEstablishedText);
    if (connection(c) != &conn || tls.closing) return;  // the host closed it from the event
    raiseSslStatus(c, "Waiting for SSL handshake.");
    if (connection(c) != &conn || tls.closing) return;
    tls.handshaking = true;
    // Line splitting belongs to the decrypted bytes; the raw bytes are taken as they come.
    LineBuffer& plain = conn.plaintextBuffer();
    if (conn.lineBuffer().crlfMode()) {
        plain.setCrlfMode(true);
        conn.lineBuffer().setCrlfMode(false);
    } else if (!defaultEol().isEmpty()) {
        plain.setEol(defaultEol().data(), defaultEol().length());
    }
    conn.setTlsState(TcpClient::kTlsHandshake);
}

// --- StartSSL ---------------------------------------------------------------------------------------------

int32_t IPDaemonSCore::startSsl(int32_t c) noexcept { return tls_.startRequest(c); }

// --- Receiving and the connection's end -------------------------------------------------------------------

int32_t IPDaemonSCore::connectionDataIn(int32_t c, const char* data, int32_t length, bool complete) noexcept {
    TcpConnection* conn = connection(c);
    if (!conn || !conn->tls.tlsEnabled) return TcpDaemon::connectionDataIn(c, data, length, complete);
    return tls_.onReceive(c, data, length);
}

int32_t IPDaemonSCore::connectionDisconnected(int32_t c, int32_t code, const char* text) noexcept {
    return tls_.onConnectionClosed(c, code, text);
}

int32_t IPDaemonSCore::connectionReadyToSend(int32_t c) noexcept { return tls_.onReadyToSend(c); }

void IPDaemonSCore::dropConnection(int32_t c) noexcept {
    uncountConnection();
    removeConnection(c);
}

// --- Sending ----------------------------------------------------------------------------------------------

int32_t IPDaemonSCore::sendTls(TcpConnection& conn, int32_t c, const void* data, int32_t length) noexcept {
    const int32_t rc =
        conn.timeout() == 0 ? tls_.sendToConnection(c, data, length) : sendTlsWaiting(conn, c, data, length);
    // A send that went out whole ends with ReadyToSend, so a host that waits for it after each send goes on.
    // It comes after the whole send, not after each of its records, so a host that sends from the event
    // never puts its bytes between two records of another send. A file's pieces raise none.
    if (rc == 0 && connection(c) == &conn) tls_.readyToSend(c, conn);
    return rc;
}

int32_t IPDaemonSCore::sendTlsWaiting(TcpConnection& conn, int32_t c, const void* data,
                                      int32_t length) noexcept {
    conn.beginBlockingSend();
    const auto* bytes = static_cast<const char*>(data);
    int32_t sent = 0;
    int32_t rc = 0;
    for (;;) {
        rc = tls_.sendToConnection(c, bytes + sent, length - sent);
        sent += conn.tls.bytesAccepted;
        if (rc != kWouldBlock) break;
        // Wait passes while the connection cannot take the bytes, for at most 200 ms before the send is
        // tried again: until the write notification has emptied the send queue, or, during a handshake (a
        // peer's renegotiation, or the first one), until the peer's flights have been read and the session
        // is up again; only a pass reads them, and a send retried without one would never see the end.
        const uint32_t start = win32::GetTickCount();
        while ((conn.queuedBytes() > 0 || conn.tls.handshaking) && conn.isConnected() &&
               win32::GetTickCount() - start < kWritePassLimitMs) {
            if (conn.doEvents() == 0) {
                setErrorText(conn.lastErrorText());
                rc = kInterrupted;
                break;
            }
        }
        if (rc == kInterrupted) break;
    }
    conn.tls.bytesAccepted = sent;
    conn.endBlockingSend();
    return rc;
}

int32_t IPDaemonSCore::sendToConnection(int32_t c, const void* data, int32_t length) noexcept {
    TcpConnection* conn = connection(c);
    if (!conn) {
        setErrorText("Invalid ConnectionId");
        return kInvalidConnectionId;
    }
    if (!conn->tls.tlsEnabled) return sendOnce(*conn, c, data, length);
    return sendTls(*conn, c, data, length);
}

int32_t IPDaemonSCore::sendLine(int32_t c, const char* text) noexcept {
    TcpConnection* conn = connection(c);
    if (!conn || !conn->tls.tlsEnabled) return TcpDaemon::sendLine(c, text);
    clearError();
    if (conn->sendingFile()) {
        setErrorText("Component is busy.");
        return kComponentBusy;
    }
    StringBuffer line;
    if (line.appendString(text) != kOk || line.append("\r\n", 2) != kOk) return kOutOfMemory;
    return sendTls(*conn, c, line.data(), line.length());
}

int32_t IPDaemonSCore::sendFilePiece(int32_t c, TcpConnection& conn, const void* data, int32_t length,
                                     bool waiting) noexcept {
    if (!conn.tls.tlsEnabled) return TcpDaemon::sendFilePiece(c, conn, data, length, waiting);
    const int32_t rc = sendTls(conn, c, data, length);
    // The file steps take a piece as gone once the connection accepted it; a session that is not up
    // accepts nothing, and the file ends with that failure.
    if (rc == kWouldBlock && conn.tls.bytesAccepted < length) return 10057;
    return rc;
}

// --- Per connection ---------------------------------------------------------------------------------------

int32_t IPDaemonSCore::setConnected(int32_t c, bool on) noexcept {
    TcpConnection* conn = connection(c);
    if (on || !conn || !conn->tls.tlsEnabled) return TcpDaemon::setConnected(c, on);
    clearError();
    return tls_.closeConnection(c);
}

bool IPDaemonSCore::isConnected(int32_t c) noexcept {
    TcpConnection* conn = connection(c);
    if (!conn || !conn->tls.tlsEnabled || !tlsAtAccept_) return TcpDaemon::isConnected(c);
    return conn->isConnected() && conn->tlsState() == TcpClient::kTlsEstablished;
}

const char* IPDaemonSCore::eol(int32_t c, int32_t* length) noexcept {
    TcpConnection* conn = connection(c);
    if (!conn || !conn->tls.tlsEnabled) return TcpDaemon::eol(c, length);
    if (length) *length = conn->plaintextBuffer().eolLength();
    return conn->plaintextBuffer().eol();
}

int32_t IPDaemonSCore::setEol(int32_t c, const void* bytes, int32_t n) noexcept {
    TcpConnection* conn = connection(c);
    if (!conn || !conn->tls.tlsEnabled) return TcpDaemon::setEol(c, bytes, n);
    clearError();
    if (const int32_t rc = conn->plaintextBuffer().setEol(bytes, n); rc != kOk) return rc;
    // Lines waiting under the old EOL are delivered under the new one.
    if (conn->isConnected()) tls_.pumpLineBuffer(c, nullptr, 0);
    return 0;
}

// SplitCRLF, like the EOL, splits the decrypted bytes of a TLS connection; its raw bytes are never split.
bool IPDaemonSCore::splitCrlf(int32_t c) noexcept {
    TcpConnection* conn = connection(c);
    if (!conn || !conn->tls.tlsEnabled) return TcpDaemon::splitCrlf(c);
    return conn->plaintextBuffer().crlfMode();
}

int32_t IPDaemonSCore::setSplitCrlf(int32_t c, bool on) noexcept {
    TcpConnection* conn = connection(c);
    if (!conn || !conn->tls.tlsEnabled) return TcpDaemon::setSplitCrlf(c, on);
    clearError();
    if (const int32_t rc = conn->plaintextBuffer().setCrlfMode(on); rc != kOk) return rc;
    if (conn->isConnected()) tls_.pumpLineBuffer(c, nullptr, 0);
    return 0;
}

int32_t IPDaemonSCore::setAcceptData(int32_t c, bool on) noexcept {
    TcpConnection* conn = connection(c);
    if (!conn || !conn->tls.tlsEnabled) return TcpDaemon::setAcceptData(c, on);
    const int32_t rc = TcpDaemon::setAcceptData(c, on);
    // What was decrypted while the host did not accept data goes out before anything new is read (the
    // setter only posts the read), then the records that waited behind it, each on its own.
    if (on && connection(c) == conn) tls_.resumeReceive(c);
    return rc;
}

int32_t IPDaemonSCore::bytesSent(int32_t c) noexcept {
    TcpConnection* conn = connection(c);
    if (!conn || !conn->tls.tlsEnabled) return TcpDaemon::bytesSent(c);
    return conn->tls.bytesAccepted;
}

// --- Events -----------------------------------------------------------------------------------------------

int32_t IPDaemonSCore::raiseConnected(int32_t c, int32_t code, const char* text) noexcept {
    EventArg args[] = {EventArg::integer(c), EventArg::integer(code), EventArg::text(text)};
    return raiseEvent(IPDaemonNumbers::kEventConnected, args, 3);
}

int32_t IPDaemonSCore::raiseSslStatus(int32_t c, const char* text) noexcept {
    EventArg args[] = {EventArg::integer(c), EventArg::text(text)};
    return raiseEvent(IPDaemonNumbers::kEventSslStatus, args, 2);
}

int32_t IPDaemonSCore::raiseClientCertificate(int32_t c, const StringBuffer& encoded, const char* subject,
                                              const char* issuer, const char* status,
                                              int32_t* accept) noexcept {
    EventArg args[] = {EventArg::integer(c),    EventArg::bytes(encoded.data(), encoded.length()),
                       EventArg::text(subject), EventArg::text(issuer),
                       EventArg::text(status),  EventArg::flag(accept)};
    return raiseEvent(IPDaemonNumbers::kEventSslClientCertificate, args, 6);
}

}  // namespace dorvane::components
