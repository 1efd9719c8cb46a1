#pragma once
// The core of the TCP server components IPDaemon and IPDaemonS: one listening socket, a fixed table of
// numbered connection slots (ConnectionId = slot number from 1), one TcpConnection per accepted socket, and
// the component's events for new, refused, closed and failing connections and for received data.
//
// One hidden window serves the daemon and all its connections; a socket map routes each notification to
// its connection. A connection whose own handler is on the stack is never deleted: it leaves the map and
// waits on the pending-purge list, which is worked off at the next window-message boundary. The free slots
// are a two-level bitset (the lowest free slot in a few word scans), the connections sending a file in the
// background are a list, so no pass costs in proportion to the number of connections.
//
// The TLS edition's core derives from this class and replaces what TLS changes: the virtual operations below
// (listening, the per-connection reads and writes that differ on a TLS connection, the close), the hooks of
// accepting (onSecuredAccept after the line buffer, onConnected at the end) and the send of the file steps.
//
// Everything runs on the thread that owns the component; events fire inside its DoEvents or a blocking
// call. Never throws.

#include <cstdint>

#include "components/net/ipdaemon_numbers.h"
#include "components/net/socket_base.h"
#include "components/net/socket_slot_map.h"
#include "components/net/tcp_connection.h"

namespace dorvane::components {

inline constexpr int32_t kInvalidConnectionId = 126;
inline constexpr int32_t kComponentBusy = 703;

class TcpDaemon : public SocketBase, public ConnectionOwner {
  public:
    TcpDaemon() noexcept = default;
    ~TcpDaemon() override;

    // Window, defaults and 1000 slots; 1, or 0 when the slot table cannot be made.
    int32_t initialise() noexcept;

    win32::LRESULT handleWindowMessage(uint32_t message, win32::WPARAM wParam,
                                       win32::LPARAM lParam) noexcept override;
    int32_t configure(const ConfigRequest& request, const char** answer) noexcept override;
    int32_t setLocalHost(const char* name) noexcept override;  // 107 while listening

    // --- Daemon-wide -----------------------------------------------------------------------------------
    int32_t setMaxConnections(int32_t n) noexcept;  // 108 once listening was requested or out of 1..100000
    int32_t maxConnections() const noexcept { return maxConnections_; }
    virtual int32_t setListening(bool on) noexcept;
    bool isListening() const noexcept { return socket_ != win32::INVALID_SOCKET; }
    int32_t localPort() const noexcept;
    int32_t setLocalPort(int32_t port) noexcept;  // 106 while listening
    virtual int32_t shutdown() noexcept;          // Listening off, then every connection closed
    int32_t doEvents() noexcept;                  // one wait pass, then the background file steps; 0
    int32_t connectionCount() const noexcept { return connectionCount_; }
    int32_t checkConnectionId(int32_t c) noexcept;  // 0, or 126 with "Invalid ConnectionId."
    int32_t removeConnection(int32_t c) noexcept;   // 1 when deleted now
    void purgeClosed() noexcept;
    int32_t findFreeSlot() const noexcept;  // lowest free ConnectionId, 0 when none
    // Test seam: the ConnectionUID handed out last (the next connection gets the one after it).
    void setLastConnectionUid(uint32_t uid) noexcept { uidCounter_ = uid; }

    // Defaults given to new connections.
    int32_t backlog = 0x7FFFFFFF;
    int32_t defaultMaxLineLength = 2048;
    int32_t defaultTimeout = 0;
    int32_t defaultSplitCrlf = 0;
    uint8_t keepAliveDefault = 0;
    uint8_t lingerDefault = 1;
    int32_t setDefaultEol(const void* bytes, int32_t n) noexcept { return defaultEol_.assign(bytes, n); }
    const StringBuffer& defaultEol() const noexcept { return defaultEol_; }

    // --- Per connection (each validates c: "Invalid ConnectionId" and the result of the table) -----------
    TcpConnection* connection(int32_t c) const noexcept;  // null for an invalid id
    bool acceptData(int32_t c) noexcept;
    virtual int32_t setAcceptData(int32_t c, bool on) noexcept;
    virtual int32_t bytesSent(int32_t c) noexcept;
    virtual bool isConnected(int32_t c) noexcept;
    virtual int32_t setConnected(int32_t c, bool on) noexcept;
    const char* connectionIdText(int32_t c) noexcept;
    virtual const char* eol(int32_t c, int32_t* length) noexcept;
    virtual int32_t setEol(int32_t c, const void* bytes, int32_t n) noexcept;
    const char* localAddress(int32_t c) noexcept;
    const char* remoteHost(int32_t c) noexcept;
    int32_t remotePort(int32_t c) noexcept;
    virtual bool splitCrlf(int32_t c) noexcept;
    virtual int32_t setSplitCrlf(int32_t c, bool on) noexcept;
    int32_t timeout(int32_t c) noexcept;
    int32_t setTimeout(int32_t c, int32_t value) noexcept;
    int32_t interrupt(int32_t c) noexcept;
    // Disconnect without waiting for the peer (a TLS connection's lingering close answers 10035 while its
    // queue waits for a peer that does not read): the connection's pending send is dropped, a wait on it
    // ends through its any-thread interrupt, and it closes as Disconnect closes it. 0, or 126.
    int32_t disconnectNow(int32_t c) noexcept;
    int32_t sendBytes(int32_t c, const void* data, int32_t length) noexcept;
    virtual int32_t sendLine(int32_t c, const char* text) noexcept;
    int32_t sendFile(int32_t c, const char* fileName) noexcept;
    virtual int32_t sendToConnection(int32_t c, const void* data, int32_t length) noexcept;

    // --- ConnectionOwner --------------------------------------------------------------------------------
    int32_t connectionDataIn(int32_t c, const char* data, int32_t length, bool complete) noexcept override;
    int32_t connectionDisconnected(int32_t c, int32_t code, const char* text) noexcept override;
    int32_t connectionError(int32_t c, int32_t code, const char* text) noexcept override;
    int32_t connectionReadyToSend(int32_t c) noexcept override;

  protected:
    // An accepted connection of a TLS-edition daemon, which starts secured: the TLS daemon core decides here
    // whether it runs TLS and clears the secured flag of one that does not.
    virtual void onSecuredAccept(TcpConnection&) noexcept {}
    // The end of accepting: ConnectionCount goes up and Connected (c, 0, "OK") fires. The TLS edition
    // starts the handshake here instead and applies DefaultEOL itself.
    virtual void onConnected(TcpConnection& conn, int32_t c) noexcept;
    // Sends one piece of a file: at once (background steps), or until it went out (waiting, with a Timeout).
    virtual int32_t sendFilePiece(int32_t c, TcpConnection& conn, const void* data, int32_t length,
                                  bool waiting) noexcept;
    // Sends with the connection's wait loop until the socket took this send's bytes (Timeout set, or
    // SendLine): after each wait pass the rest is offered to the socket, and whatever it takes restarts the
    // deadline (unless AbsoluteTimeout is set). The Timeout, or an Interrupt given during the wait, ends it
    // with 301 and drops what of it still waited, so nothing more of it reaches the peer; an Interrupt given
    // before it began does not stop it (TcpConnection::beginBlockingSend). A connection closed before or
    // during the wait ends it with 10057 once a pass has seen the close (what still waited never went out);
    // a send the socket itself refuses (a reset it already knows of) answers the socket's code.
    int32_t sendWaiting(TcpConnection* conn, const void* data, int32_t length) noexcept;
    // Sends as SendBytes does, without the busy test.
    int32_t sendOnce(TcpConnection& conn, int32_t c, const void* data, int32_t length) noexcept;
    virtual int32_t onConnectionRemoved(int32_t) noexcept { return 0; }
    virtual int32_t onSendFileProgress(int32_t, int32_t) noexcept { return 0; }
    int32_t raiseError(int32_t c, int32_t code, const char* text) noexcept;
    void countConnection() noexcept { ++connectionCount_; }
    void uncountConnection() noexcept {
        if (connectionCount_ > 0) --connectionCount_;
    }

  private:
    void acceptConnection() noexcept;
    void refusePending() noexcept;  // accepts the waiting connection and closes it at once
    void markSlot(int32_t c, bool used) noexcept;
    int32_t invalidId(int32_t result) noexcept;
    // The prelude of every call on one connection (see the source): find it, fail on an unknown id, run op.
    template <typename T, typename Op>
    T readConnection(int32_t c, T none, Op&& op) noexcept;
    template <typename Op>
    int32_t onConnection(int32_t c, Op&& op) noexcept;
    template <typename Op>
    int32_t changeConnection(int32_t c, Op&& op) noexcept;
    template <typename Op>
    int32_t forwardToConnection(int32_t c, Op&& op) noexcept;
    template <typename Op>
    int32_t sendOnConnection(int32_t c, Op&& op) noexcept;  // and 703 while a file is being sent
    int32_t startFile(int32_t c, TcpConnection* conn, const char* fileName) noexcept;  // SendFile's body
    int32_t fileStep(int32_t c) noexcept;  // one step of a background file send
    void endFile(int32_t c, int32_t code, bool failed) noexcept;
    void addFileSender(int32_t c) noexcept;

    int32_t localPort_ = 0;
    TcpConnection** slots_ = nullptr;
    uint64_t* freeBits_ = nullptr;     // bit set = slot free
    uint64_t* freeSummary_ = nullptr;  // bit w set = freeBits_[w] has a free slot
    int32_t* purgeList_ = nullptr;
    int32_t purgeCount_ = 0;
    int32_t* fileList_ = nullptr;
    int32_t fileCount_ = 0;
    int32_t highWater_ = 0;
    SocketSlotMap map_;
    int32_t maxConnections_ = 0;
    bool listeningRequested_ = false;
    bool bindExclusively_ = true;
    int32_t keepAliveInterval_ = 0;
    int32_t keepAliveTime_ = 0;
    StringBuffer connectionList_;
    uint32_t uidCounter_ = 0x00FFFFFF;
    StringBuffer defaultEol_;
    bool tcpNoDelay_ = false;
    bool pumpGuard_ = false;
    int64_t maxTransferRate_ = 0;
    int32_t maxSendQueue_ = 0;
    int32_t connectionCount_ = 0;
    char connectionIdText_[16] = {};
    char hostText_[64] = {};
};

}  // namespace dorvane::components
