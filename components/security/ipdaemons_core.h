#pragma once
// The core of the IPDaemonS component: the TCP daemon with server-side TLS on its accepted connections.
// It adds the certificate gate of Listening (no TLS without a loaded certificate), SSLStartMode (0, 1 and
// other values start TLS on every accepted connection; 2 only where the host calls StartSSL; 3 never),
// SSLRequestClientCertificate, and the TLS forms of the per-connection operations: sending (with the Timeout
// loop), SendLine, the file steps, EOL, AcceptData, Connected, BytesSent and Disconnect. The TLS session
// itself is its TlsServer's.
//
// A connection's TLS flag decides per connection: a connection without TLS (start mode 2 before StartSSL,
// or 3) behaves exactly as on the plain daemon. On a TLS connection every completed handshake (a
// renegotiation too) raises the parameters' SSLStatus, Connected (id, 0, "OK") and ReadyToSend, and so does
// every send that went out whole (ReadyToSend), except while a file is sent. The certificate settings live in
// the socket base's certificate selection, the credentials in its handle. One thread; never throws.

#include <cstdint>

#include "components/net/tcp_daemon.h"
#include "components/runtime/string_buffer.h"
#include "components/security/tls_server.h"

namespace dorvane::components {

class IPDaemonSCore final : public TcpDaemon {
  public:
    IPDaemonSCore() noexcept : tls_(*this) {}

    // Listening with the certificate gate: 0, 282, the credentials' failure or the listener's error; a
    // request for the state the daemon is in answers 0.
    int32_t setListening(bool on) noexcept override;
    int32_t setStartMode(int32_t mode) noexcept;  // the low 8 bits; always 0
    int32_t startMode() const noexcept { return startMode_; }
    bool tlsAtAccept() const noexcept { return tlsAtAccept_; }
    bool requestClientCertificate = false;
    int32_t startSsl(int32_t c) noexcept;  // 0, 126 or 284

    int32_t sendToConnection(int32_t c, const void* data, int32_t length) noexcept override;
    int32_t sendLine(int32_t c, const char* text) noexcept override;
    int32_t setConnected(int32_t c, bool on) noexcept override;
    bool isConnected(int32_t c) noexcept override;
    const char* eol(int32_t c, int32_t* length) noexcept override;
    int32_t setEol(int32_t c, const void* bytes, int32_t n) noexcept override;
    int32_t setAcceptData(int32_t c, bool on) noexcept override;
    bool splitCrlf(int32_t c) noexcept override;
    int32_t setSplitCrlf(int32_t c, bool on) noexcept override;
    int32_t bytesSent(int32_t c) noexcept override;

    // Besides the daemon's keys, per connection: "SSLEnableRenegotiation[ConnectionId]", its own word on its
    // peer's renegotiation (True by default), which can only narrow the daemon's SSLEnableRenegotiation; and
    // "SSLDataInPerRecord[ConnectionId]": True (the default) raises DataIn for each decrypted record on its
    // own (a host that tells a first line from the data behind it by record), False the plaintext of the
    // whole records of one read together. 126 for a connection that does not exist.
    int32_t configure(const ConfigRequest& request, const char** answer) noexcept override;

    int32_t connectionDataIn(int32_t c, const char* data, int32_t length, bool complete) noexcept override;
    int32_t connectionDisconnected(int32_t c, int32_t code, const char* text) noexcept override;
    int32_t connectionReadyToSend(int32_t c) noexcept override;

    // What the TLS part raises and calls (the plain daemon's forms).
    int32_t raiseConnected(int32_t c, int32_t code, const char* text) noexcept;
    int32_t raiseDataIn(int32_t c, const char* data, int32_t length, bool complete) noexcept {
        return TcpDaemon::connectionDataIn(c, data, length, complete);
    }
    int32_t raiseDisconnected(int32_t c, int32_t code, const char* text) noexcept {
        return TcpDaemon::connectionDisconnected(c, code, text);
    }
    int32_t raiseReadyToSend(int32_t c) noexcept { return TcpDaemon::connectionReadyToSend(c); }
    int32_t raiseError(int32_t c, int32_t code, const char* text) noexcept {
        return TcpDaemon::raiseError(c, code, text);
    }
    int32_t raiseSslStatus(int32_t c, const char* text) noexcept;
    int32_t raiseClientCertificate(int32_t c, const StringBuffer& encoded, const char* subject,
                                   const char* issuer, const char* status, int32_t* accept) noexcept;
    int32_t closePlain(int32_t c) noexcept { return TcpDaemon::setConnected(c, false); }
    // A connection that ended during its handshake: counted out and removed without Disconnected.
    void dropConnection(int32_t c) noexcept;

  protected:
    void onSecuredAccept(TcpConnection& conn) noexcept override;
    void onConnected(TcpConnection& conn, int32_t c) noexcept override;
    int32_t sendFilePiece(int32_t c, TcpConnection& conn, const void* data, int32_t length,
                          bool waiting) noexcept override;

  private:
    // The TLS send with the Timeout rule: one send without a Timeout, else repeated while it would block,
    // with wait passes between the tries that drain the send queue and read a handshake's flights, until the
    // Timeout or an Interrupt ends it with 301 (sendTlsWaiting); ReadyToSend once it went out whole.
    int32_t sendTls(TcpConnection& conn, int32_t c, const void* data, int32_t length) noexcept;
    int32_t sendTlsWaiting(TcpConnection& conn, int32_t c, const void* data, int32_t length) noexcept;

    TlsServer tls_;
    bool tlsAtAccept_ = true;
    int32_t startMode_ = 0;
};

}  // namespace dorvane::components
