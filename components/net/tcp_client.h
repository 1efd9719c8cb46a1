#pragma once
// The asynchronous TCP stream socket of the component library on SocketBase: connect to RemoteHost and
// RemotePort (bound to LocalHost and LocalPort), the socket options, a send that never loses data, the
// receive pass that cuts incoming bytes into pieces for the data event (LineBuffer), the AcceptData pause,
// and closing with its events. Subclasses implement the six event hooks; TcpConnection is the accepted form
// a TCP daemon owns.
//
// Send queue (the same for clients and accepted connections): send() gives the bytes to the socket; what the
// socket does not take is kept, in order, in the connection's queue and written out on the next write
// notifications. Such a send answers 10035 with lastSent() equal to the whole length (nothing is for the
// caller to resend); ReadyToSend fires once the queue is empty again. While bytes are queued, later sends
// join the queue. A close flushes what the socket takes at once; the rest of the queue is dropped.
//
// Re-entrancy: no receive pass starts while one runs, and a close requested inside one (from a data event)
// is finished when the pass returns. A read notice that comes while the connect is pending was left for an
// earlier socket of the same number (the system hands a closed socket's number on at once) and is dropped:
// the connection's own notices follow its connected event. Single-threaded like every component core; never
// throws.
//
// With a FirewallType set the client connects to the proxy and its Firewall record negotiates the tunnel to
// RemoteHost and RemotePort (firewall.h); the connected event follows the tunnel.

#include <netinet/in.h>

#include <cstdint>
#include <memory>

#include "components/net/firewall.h"
#include "components/net/line_buffer.h"
#include "components/net/socket_base.h"
#include "components/runtime/string_buffer.h"

namespace dorvane::components {

// Receive pass kinds.
inline constexpr int32_t kReceiveNotification = 0;
inline constexpr int32_t kReceiveDrainBeforeClose = 1;
inline constexpr int32_t kReceiveResume = 3;
inline constexpr int32_t kReceiveBufferedOnly = 4;

class TcpClient : public SocketBase {
  public:
    TcpClient() noexcept;
    ~TcpClient() override;

    // Initialisation after construction: the socket base's, then the client's defaults and a receive
    // buffer of 2048 bytes. 1, or 0 when the buffer cannot be allocated.
    int32_t initialise() noexcept;

    win32::LRESULT handleWindowMessage(uint32_t message, win32::WPARAM wParam,
                                       win32::LPARAM lParam) noexcept override;
    int32_t configure(const ConfigRequest& request, const char** answer) noexcept override;
    const char* localHostName() noexcept override;

    // --- Properties --------------------------------------------------------------------------------------
    int32_t setRemoteHost(const char* name) noexcept;  // 101 while a socket is open
    const char* remoteHost() noexcept;                 // dotted/numeric address, "" when unresolved
    int32_t setRemotePort(int32_t port) noexcept;      // 100 while a socket is open
    int32_t remotePort() const noexcept { return remotePort_; }
    int32_t setLocalPort(int32_t port) noexcept;  // 106 while a socket is open
    int32_t localPort() const noexcept;
    // The RemoteHost text as it was set.
    const char* remoteHostText() const noexcept { return remoteHostText_.data(); }
    virtual int32_t setMaxLineLength(int32_t n) noexcept;  // 112 while a socket is open
    virtual int32_t maxLineLength() const noexcept {
        return (secured_ ? plaintext_ : lineBuffer_).capacity();
    }
    // Secured, the EOL is the one of the plaintext lines (and waiting plaintext is split by it at once).
    int32_t setEol(const void* bytes, int32_t n) noexcept;
    const char* eol() const noexcept { return (secured_ ? plaintext_ : lineBuffer_).eol(); }
    int32_t eolLength() const noexcept { return (secured_ ? plaintext_ : lineBuffer_).eolLength(); }
    int32_t setSplitCrlf(bool on) noexcept;
    bool splitCrlf() const noexcept { return lineBuffer_.crlfMode(); }
    int32_t setAcceptData(bool on) noexcept;
    bool acceptData() const noexcept { return acceptData_; }
    int32_t setInBufferSize(int32_t n) noexcept;
    int32_t setOutBufferSize(int32_t n) noexcept;
    int32_t setLinger(bool on) noexcept;
    bool linger() const noexcept { return linger_; }
    int32_t setLingerTime(int32_t seconds) noexcept;
    int32_t setTcpNoDelay(bool on) noexcept;
    int32_t setKeepAlive(bool on) noexcept;
    bool keepAlive() const noexcept { return keepAlive_; }
    int32_t setKeepAliveTime(int32_t ms) noexcept;
    int32_t setKeepAliveInterval(int32_t ms) noexcept;
    void setMaxTransferRate(int64_t rate) noexcept { maxTransferRate_ = rate; }
    int64_t maxTransferRate() const noexcept { return maxTransferRate_; }
    int32_t setConnected(bool on) noexcept { return on ? connect() : close(0); }
    bool isConnected() const noexcept { return connected_; }
    bool isConnecting() const noexcept { return connecting_; }
    int32_t lastSent() const noexcept { return lastSent_; }
    int32_t queuedBytes() const noexcept { return sendQueue_.length() - sendQueueStart_; }
    // Drops what waits in the send queue (a close that must not wait for a peer that does not read).
    void discardSendQueue() noexcept {
        sendQueue_.clear();
        sendQueueStart_ = 0;
    }
    // Bytes the queue has written to the socket so far (wrapping): the distance a queued send's bytes have
    // moved towards the front since it was queued.
    uint32_t queueWritten() const noexcept { return queueWritten_; }
    // Drops the `n` queued bytes that start `offset` bytes behind the first one (cut to what is queued); what
    // waits before and behind them keeps its order.
    void dropQueued(int32_t offset, int32_t n) noexcept;
    void setKeepSocket(bool keep) noexcept { keepSocket_ = keep; }
    LineBuffer& lineBuffer() noexcept { return lineBuffer_; }

    // --- Operations --------------------------------------------------------------------------------------
    int32_t connect() noexcept;
    // Closes the connection; `code` carries an error in its high word (0 for a normal close).
    int32_t close(int32_t code) noexcept;
    // One send: 0 when the socket took everything, 10035 when part was queued (lastSent() is the whole
    // length), 10057 when not connected (or, with checkTunnel, while a tunnel is negotiated), or a Winsock
    // code. The TLS client encrypts here when secured.
    virtual int32_t send(const void* data, int32_t length, bool checkTunnel = true) noexcept;
    virtual int32_t closeSocket() noexcept;
    virtual int32_t receive(int32_t kind) noexcept;

    // --- Secured operation (TLS edition) -----------------------------------------------------------------
    // Switches between plain and secured operation; nothing when the mode is already the one asked for. On:
    // the plaintext buffer takes the socket buffer's EOL, CRLF mode and capacity, the socket buffer becomes a
    // raw record buffer of 2048 bytes without EOL, and the TLS send and receive paths are on. Off: the socket
    // buffer takes them back, the plaintext buffer gets 2048 bytes, the TLS state becomes 0 and the paths go
    // off unless the connection is up. Pending bytes stay in the buffer they arrived in. 0 or 200.
    int32_t setSslMode(bool on) noexcept;
    // A tunnel negotiation runs or, secured, the TLS handshake (TLS state 1).
    bool isNegotiating() const noexcept {
        return tunnelNegotiating() || (secured_ && tlsState_ == kTlsHandshake);
    }
    // Secured: TLS state 2; plain: connected and not negotiating.
    bool isUsable() const noexcept {
        return secured_ ? tlsState_ == kTlsEstablished : connected_ && !isNegotiating();
    }
    static constexpr int32_t kTlsNone = 0;
    static constexpr int32_t kTlsHandshake = 1;
    static constexpr int32_t kTlsEstablished = 2;
    int32_t tlsState() const noexcept { return tlsState_; }
    void setTlsState(int32_t state) noexcept { tlsState_ = state; }
    bool tlsSendOn() const noexcept { return tlsSend_; }
    bool tlsReceiveOn() const noexcept { return tlsReceive_; }
    LineBuffer& plaintextBuffer() noexcept { return plaintext_; }
    bool gracefullyShutDownSsl() const noexcept { return gracefulTlsShutdown_; }
    void setSecured(bool on) noexcept { secured_ = on; }

    // --- Proxy tunnel
    // ----------------------------------------------------------------------------------------
    // The tunnel record, made at its first use (null when memory runs out): a client that never names a
    // proxy, and an accepted connection, carry none (about 380 bytes), and run as with type 0.
    Firewall* firewall() noexcept;
    // Null while the record was never made.
    const Firewall* firewall() const noexcept { return firewall_.get(); }
    // FirewallType: the type and its default port. 0 or 200.
    int32_t setFirewallType(int32_t type) noexcept;

  protected:
    // Event hooks.
    virtual int32_t onConnected(int32_t code) noexcept = 0;
    virtual int32_t onDisconnected(int32_t code) noexcept = 0;
    virtual int32_t onDataIn(const char* data, int32_t length, bool complete) noexcept = 0;
    virtual int32_t onError(int32_t code, const char* text) noexcept = 0;
    virtual int32_t onReadyToSend() noexcept = 0;
    virtual int32_t onStatus(const char* text, int32_t code) noexcept = 0;
    // The connection to the target stands (0), through the tunnel when there is one, or failed (the connect's
    // Winsock error, or 118 for a failed tunnel): raises onConnected. The TLS client adds its status texts.
    virtual int32_t onSocketConnected(int32_t code) noexcept { return onConnected(code); }

    // Runs the socket's wait passes until `settled()` holds (a connection or session up, or its failure
    // reported): 0. When a pass stops first (an interrupt, the Timeout, the window closed) `close()` ends the
    // connection and the answer is 301 with the pass's own error text, or "Interrupted." where it left none.
    template <class Settled, class Close>
    int32_t waitUntilSettled(Settled settled, Close close) noexcept {
        while (!settled()) {
            if (waitEvents(selectWaitMillis_, window_)) continue;
            StringBuffer kept;
            kept.copyFrom(lastErrorText_);
            close();
            setErrorText(kept.isEmpty() ? "Interrupted." : kept.data());
            return kInterrupted;
        }
        return 0;
    }

    // Authentication of the HTTP tunnels; the TLS edition's client (components/security) overrides these with
    // its schemes, the plain client has none and answers 306 "This functionality is not currently
    // available.". NTLM and Negotiate: start prepares the scheme with the proxy credentials; respond makes
    // `out` the next token in base64 for the target host, from the proxy's base64 challenge ("" for the first
    // message).
    virtual int32_t startTunnelAuth(const char* scheme, const char* user, const char* password) noexcept;
    virtual int32_t respondTunnelAuth(StringBuffer& out, const char* scheme, const char* target,
                                      const char* challenge) noexcept;
    // Digest: reads the challenge parameters (the text after the scheme word) into the state; appends the
    // header value to `out` (nothing without nonce or user; 0 then).
    virtual int32_t parseDigestChallenge(DigestState& state, const char* text) noexcept;
    virtual int32_t buildDigestAuthorization(DigestState& state, StringBuffer& out) noexcept;

    // The client's TLS layer: the graceful shutdown (close notification) of an established session. The TLS
    // client channel overrides it; by default nothing is sent.
    virtual int32_t tlsShutdown() noexcept { return 0; }
    // The session's state goes as the connection closes: by default its context; the TLS client channel
    // drops its records and seal buffer too.
    virtual void endTlsSession() noexcept { deleteSecurityContext(); }
    // Delivers plaintext that was decrypted and is waiting, while the session is up and reading is wanted.
    virtual void deliverPlaintext() noexcept;
    // Secured with the TLS receive path on: every byte read from the socket comes here as it arrives (no
    // line splitting). By default nothing takes them.
    virtual int32_t onRecords(const char*, int32_t) noexcept { return 0; }
    // The connection ended (code: the close's code, its high word already taken), after the tunnel's own
    // close step: by default the disconnected event. Secured, the session still exists when it runs.
    virtual int32_t onSocketClosed(int32_t code) noexcept { return onDisconnected(code); }
    // The socket can write again and the send queue is empty: by default the ready-to-send event.
    virtual int32_t onSocketWritable() noexcept { return onReadyToSend(); }
    // Secured: a handshake runs, the first one (TLS state 1) or, in the TLS layer above, a renegotiation of
    // the established session.
    virtual bool handshakeRunning() const noexcept { return tlsState_ == kTlsHandshake; }
    // Whether the socket is read now: while the owner accepts data, and secured during a handshake, a
    // renegotiation included, whatever the owner wants (the handshake needs the server's records, and a
    // send waits for its end).
    bool readAllowed() const noexcept {
        return deliveryAllowed() || (secured_ && tlsReceive_ && handshakeRunning());
    }

    // The socket options applied before connecting and on accepted sockets.
    void applyKeepAliveValues() noexcept;
    // Writes queued bytes; true when the queue is empty afterwards.
    bool flushSendQueue() noexcept;
    int32_t deliver(const char* data, int32_t length, bool complete) noexcept;
    // A negotiating tunnel reads whatever AcceptData says.
    bool deliveryAllowed() const noexcept { return acceptData_ || tunnelNegotiating(); }
    bool tunnelNegotiating() const noexcept { return firewall_ && firewall_->negotiating(); }
    int32_t tunnelType() const noexcept { return firewall_ ? firewall_->type() : 0; }

    uint32_t remoteAddress_ = 0;
    int32_t remotePort_ = 0;
    StringBuffer remoteHostText_;
    int32_t localPort_ = 0;
    sockaddr_in6 remoteAddress6_{};
    // The IPv6 text remoteHost answers with, made at its first call (an IPv4 connection never needs it).
    struct NumericText {
        char text[60];
    };
    std::unique_ptr<NumericText> remoteNumeric_;
    char addressText_[16] = {};  // a dotted IPv4 address (remoteHost)
    int32_t closeCode_ = 0;
    int32_t lastSent_ = 0;
    std::unique_ptr<Firewall> firewall_;
    bool connected_ = false;
    bool connecting_ = false;
    bool acceptData_ = true;
    bool inReceive_ = false;
    bool linger_ = true;
    int32_t lingerTime_ = 0;
    bool keepAlive_ = false;
    int32_t keepAliveTime_ = 0;
    int32_t keepAliveInterval_ = 0;
    bool closePending_ = false;
    bool closedByPeer_ = false;  // the close under way (or pending) answers the peer's end of the connection
    bool tcpNoDelay_ = false;
    bool keepSocket_ = false;
    int64_t maxTransferRate_ = 0;
    bool bindIPv6Address_ = true;
    bool readyToSend_ = true;
    LineBuffer lineBuffer_;
    LineBuffer plaintext_;  // TLS edition: decrypted bytes, split by the application's EOL
    int32_t tlsState_ = kTlsNone;
    bool tlsSend_ = false;
    bool tlsReceive_ = false;
    bool gracefulTlsShutdown_ = false;  // GracefullyShutDownSSL
    SpillBuffer sendQueue_;             // what the socket did not take yet; freed once written
    int32_t sendQueueStart_ = 0;
    uint32_t queueWritten_ = 0;

  private:
    // One recv into `free`: the byte count, 0 when the peer closed, or below 0 after a failure, whose code is
    // left in `code`; the error event reports it unless it is nothing-yet, a reset or abort, or no socket,
    // which the receive path answers by itself.
    int receiveSome(char* free, int32_t space, int32_t* code) noexcept;
    // No free room to read into: 0, or 200 (and the error event) when released storage cannot be taken again.
    int32_t noRoomToReceive() noexcept;

    friend class Firewall;
    // The tunnel's way out to the client's events and the socket.
    int32_t raiseConnected(int32_t code) noexcept { return onSocketConnected(code); }
    int32_t raiseDisconnected(int32_t code) noexcept { return onSocketClosed(code); }
    // A proxy request: sent in clear past the tunnel check; a credential is masked whole in the trace.
    int32_t sendTunnelRequest(const char* data, int32_t length, bool credential) noexcept;
};

}  // namespace dorvane::components
