#pragma once
// The TLS part of the TLS daemon core: the server side of a Schannel session on each accepted connection.
// It acquires the server credentials for listening, runs the handshake with AcceptSecurityContext (asking
// for a client certificate when told to, and checking it once the handshake is done: a certificate the
// security level refuses, sent with its chain or not, is the check's verdict and the application's decision
// like any other), decrypts received records into the connection's TLS receive buffer and raises DataIn
// from there, encrypts what the application sends in records of at most cbMaximumMessage bytes, and ends a
// session with a close_notify or answers with an alert.
//
// Records are sealed in one buffer for every connection of the daemon: nothing a send calls raises an event,
// so no send runs inside another, and an idle crowd carries no seal buffer each. The ReadyToSend that ends a
// send that went out whole is raised by the daemon once the send has returned (readyToSend). Encrypted bytes
// that the socket does not take wait in the connection's send queue (TcpClient::send), which writes them out
// first on the next write notifications; nothing keeps a second copy. A record that was queued counts as sent
// for the caller: the send answers 10035 and the caller goes on after the bytes accepted
// (TlsConnectionState::bytesAccepted).
//
// Every SSPI call goes through the daemon module's table copy. Runs on the daemon's thread inside its window
// processing; an event handler may call back into the daemon (send, close) and the steps stop when the
// connection went meanwhile. Never throws.

#include <cstdint>

#include "components/net/tcp_connection.h"
#include "platform/win32/sspi.h"

namespace dorvane::components {

class IPDaemonSCore;

inline constexpr int32_t kTlsHandshakeFailed = 276;
inline constexpr int32_t kTlsClientCertificateFailed = 280;
inline constexpr int32_t kTlsNoCertificate = 282;
inline constexpr int32_t kTlsEncryptFailed = 283;
inline constexpr int32_t kTlsDecryptFailed = 284;
inline constexpr const char* kCertificateRequiredText =
    "A valid certificate is required before the server can be activated.";

class TlsServer {
  public:
    explicit TlsServer(IPDaemonSCore& daemon) noexcept : daemon_(daemon) {}

    // The credentials for listening: both directions when client certificates are requested, else inbound.
    // 0 or the failure of the acquisition (273, 270).
    int32_t acquireServerCredentials(bool requestClientCertificate) noexcept;

    // The raw bytes received on a TLS connection (handshake or records).
    int32_t onReceive(int32_t c, const char* data, int32_t length) noexcept;
    // One handshake step: the bytes left in the record buffer (non-zero: run another step).
    int32_t handshake(int32_t c) noexcept;
    // Decrypts the whole records waiting, each delivered before the next is decrypted (one DataIn per record
    // when no EOL is set), or, when the host asked for it (SSLDataInPerRecord false), all of them together;
    // while the host takes no data, the records behind what waits stay encrypted. 1 when the buffer goes to
    // a handshake step next (a renegotiation), else 0.
    int32_t decryptReceived(int32_t c) noexcept;
    // Decrypted bytes into the TLS receive buffer and DataIn out of it; no bytes only delivers what waits.
    void pumpLineBuffer(int32_t c, const char* data, int32_t length) noexcept;
    // The host takes data again (AcceptData on): what waits is delivered, then the records a pause left.
    void resumeReceive(int32_t c) noexcept;
    // SendBytes on a TLS connection: 0, 126, 10035, 10057, 283 or a socket error.
    int32_t sendToConnection(int32_t c, const void* data, int32_t length) noexcept;
    // Disconnect: the close_notify (after the waiting records, with Linger), then the plain close. 0, 10035
    // or the plain close's result.
    int32_t closeConnection(int32_t c) noexcept;
    // The connection ended (the daemon's close hook): the session's resources go, and the host hears of it.
    int32_t onConnectionClosed(int32_t c, int32_t code, const char* text) noexcept;
    // The socket can write again and the send queue is empty.
    int32_t onReadyToSend(int32_t c) noexcept;
    // ReadyToSend for a connection whose session is up (or that runs no TLS) and that sends no file: after a
    // completed handshake, a write notification, or a send that went out whole. A handler that sends again
    // hears of its own send's ReadyToSend once it has returned, from the same run (no nesting).
    void readyToSend(int32_t c, TcpConnection& conn) noexcept;
    // StartSSL on a connection without TLS: its next bytes are the client's handshake. 0, 126 or 284.
    int32_t startRequest(int32_t c) noexcept;

  private:
    // Handshake or decryption steps over the record buffer until one has nothing more to do.
    void consumeRecords(int32_t c, TcpConnection* conn) noexcept;
    // One record or token handed to the connection's send (queued when the socket is full); 0, 10035 or an
    // error.
    int32_t sendRaw(TcpConnection& conn, const void* bytes, int32_t length) noexcept;
    int32_t flushPending(TcpConnection& conn) noexcept;  // 0 when the queue is empty, else 10035 or an error
    int32_t queryStreamSizes(TcpConnection& conn) noexcept;
    void sessionEstablished(int32_t c, TcpConnection& conn) noexcept;
    bool clientCertificateAccepted(int32_t c, TcpConnection& conn) noexcept;
    int32_t shutdownConnection(TcpConnection& conn) noexcept;
    int32_t sendAlert(TcpConnection& conn, uint32_t level, uint32_t description) noexcept;
    // Runs a control token, then AcceptSecurityContext without input for the bytes it makes, and sends them.
    int32_t applyAndSend(TcpConnection& conn, void* token, uint32_t tokenLength) noexcept;
    void endSession(TcpConnection& conn) noexcept;  // context deleted, seal and record buffers freed
    // A handshake or decryption that failed: the error "<what> connection #c (code 0x...)." is raised and
    // the connection, if still there and not closing, closed.
    void failConnection(int32_t c, TcpConnection& conn, int32_t code, const char* what,
                        win32::SECURITY_STATUS status) noexcept;
    // The connection still exists and is up after an event handler ran.
    bool stillThere(int32_t c, const TcpConnection* conn) const noexcept;

    IPDaemonSCore& daemon_;
    // The record being sealed: header, data and trailer. Its block goes after each send (most sends,
    // acknowledgements, fit its inline area).
    StringBuffer seal_;
};

}  // namespace dorvane::components
