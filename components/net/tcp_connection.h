#pragma once
// An accepted connection: the TCP client in the form a TCP daemon owns. It uses the daemon's hidden window
// (the daemon routes each socket notification to it by socket), keeps its socket for the daemon to close
// (keep-socket), counts the handlers of its own that are running (nesting) so that the daemon defers its
// deletion, and hands its events to the owner with its ConnectionId. A background file send keeps its state
// here; the daemon drives it.
//
// Size: an idle crowd holds one object per connection, and what only a client or an object of the TLS edition
// uses (the proxy tunnel, the TLS settings, the remembered credentials) is made at its first use, which an
// accepted connection never comes to; so are the texts only a caller of LocalHost or of an IPv6 peer's
// RemoteHost needs, and the settings seldom set (Kerberos SPN, trace file name) keep their text on the heap.
// 1016 bytes on x86-64, within the allocator's 1024-byte class (the next is 1280; tcp_connection.cpp checks
// it, and bench/idle_tls_memory.sh shows it).

#include <cstdint>

#include "components/net/tcp_client.h"
#include "components/runtime/string_buffer.h"
#include "platform/win32/file.h"

namespace dorvane::components {

// What an accepted connection reports to the daemon that owns it.
class ConnectionOwner {
  public:
    virtual int32_t connectionDataIn(int32_t connectionId, const char* data, int32_t length,
                                     bool complete) noexcept = 0;
    // The connection closed (code 0 and "OK", or the error and its Winsock text); the owner raises its
    // event and removes the connection.
    virtual int32_t connectionDisconnected(int32_t connectionId, int32_t code, const char* text) noexcept = 0;
    virtual int32_t connectionError(int32_t connectionId, int32_t code, const char* text) noexcept = 0;
    virtual int32_t connectionReadyToSend(int32_t connectionId) noexcept = 0;

  protected:
    ~ConnectionOwner() = default;
};

// The TLS session of an accepted connection of the TLS edition, held here as data; the TLS daemon core
// (components/security) runs it. The session's context is the connection's security context, its TLS state
// the client's, and its decrypted bytes wait in the plaintext buffer (the connection's TLS receive buffer,
// with its own EOL). Encrypted bytes the socket did not take wait in the connection's send queue; a record
// is sealed in the daemon's one seal buffer (TlsServer), not in one per connection.
struct TlsConnectionState {
    bool tlsEnabled = false;   // the connection runs TLS (from accept, or from StartSSL)
    bool handshaking = false;  // received records go to the handshake step
    int32_t lastTlsError = 0;  // the status of the last failed handshake step
    // Received bytes not yet consumed: its block stays between reads while the peer sends (keepTail) and goes
    // when the connection falls idle (TcpConnection::releaseIdleStorage).
    TlsRecordBuffer recordBuffer;
    SpillBuffer overflow;  // decrypted bytes that did not fit into the TLS receive buffer yet
    uint32_t cbHeader = 0;
    uint32_t cbTrailer = 0;
    uint32_t cbMaximumMessage = 0;
    int32_t bytesAccepted = 0;  // by the last TLS send
    bool closing = false;       // the daemon closes it: nothing more is delivered
    // The host's word on a peer's renegotiation on this connection; with false it is refused whatever the
    // daemon's SSLEnableRenegotiation says (a host that first wants the peer to authenticate).
    bool renegotiationAllowed = true;
    // The host's word on how decrypted records reach it: each on its own (true, the default), or the whole
    // records of one read together (fewer events for a host that takes the bytes as a stream).
    bool dataInPerRecord = true;
    bool decrypting = false;  // a walk over the record buffer runs (an event handler may call back)
    // ReadyToSend is being raised; one due meanwhile (for a send from inside the event) is raised by the same
    // run once the handler has returned, so a host that sends on each ReadyToSend does not nest its handlers.
    bool raisingReady = false;
    bool readyAgain = false;
};

class TcpConnection : public TcpClient {
  public:
    static constexpr int32_t kFileBlock = 4096;

    // Prepares the connection on the daemon's window: the client initialisation, then keep-socket set and
    // no file being sent. 1, or 0 when the receive buffer cannot be allocated.
    int32_t prepare(win32::HWND daemonWindow) noexcept;
    // Stores the owner, ids and socket, marks it connected and selects read, write and close notifications
    // to the daemon's window. 0 or a Winsock code.
    int32_t attach(ConnectionOwner* owner, int32_t connectionId, uint32_t uid, win32::SOCKET socket) noexcept;
    // Detaches from the daemon's window before the daemon deletes the object.
    void releaseWindow() noexcept { useForeignWindow(nullptr); }

    win32::LRESULT handleWindowMessage(uint32_t message, win32::WPARAM wParam,
                                       win32::LPARAM lParam) noexcept override;

    int32_t connectionId() const noexcept { return connectionId_; }
    uint32_t uid() const noexcept { return uid_; }
    int32_t nesting() const noexcept { return nesting_; }
    void enter() noexcept { ++nesting_; }
    void leave() noexcept { --nesting_; }
    bool busy() const noexcept { return nesting_ > 0; }
    // A blocking send (a Timeout, SendLine, a file sent before the call returns), in either edition: it
    // first clears an interrupt requested before it began, which was meant for a wait that is over, and
    // keeps the connection busy under its deadline until endBlockingSend.
    void beginBlockingSend() noexcept {
        interruptRequest_ = false;
        enter();
        startDeadline();
    }
    void endBlockingSend() noexcept {
        clearDeadline();
        leave();
    }
    // Gives back the receive storage an idle connection does not need: the line buffers' blocks while nothing
    // is pending in them and the TLS record buffer's block while it is empty (each is taken again by the next
    // read). Runs after each notification the connection handled; an idle crowd then holds no read-sized
    // blocks.
    void releaseIdleStorage() noexcept;
    // Writes what the send queue holds as far as the socket takes it; true when the queue is empty.
    bool flushQueue() noexcept { return flushSendQueue(); }

    TlsConnectionState tls;

    // The peer's address text and port (getpeername); "" and 0 when it fails.
    const char* peerAddress() noexcept;
    int32_t peerPort() noexcept;

    ~TcpConnection() override;

    // Background file send state (the daemon drives it).
    win32::HANDLE sendFile = win32::INVALID_HANDLE_VALUE;
    char* fileBuffer = nullptr;  // kFileBlock bytes, allocated with the first file
    int32_t filePosition = 0;
    int32_t fileLength = 0;
    int64_t fileDone = 0;
    bool sendingFile() const noexcept { return sendFile != win32::INVALID_HANDLE_VALUE; }
    void closeSendFile() noexcept;
    // Deleting a connection closes its socket whatever keep-socket says: the daemon deletes it last.

  protected:
    int32_t onConnected(int32_t code) noexcept override;
    int32_t onDisconnected(int32_t code) noexcept override;
    int32_t onDataIn(const char* data, int32_t length, bool complete) noexcept override;
    int32_t onError(int32_t code, const char* text) noexcept override;
    int32_t onReadyToSend() noexcept override;
    int32_t onStatus(const char* text, int32_t code) noexcept override;

  private:
    ConnectionOwner* owner_ = nullptr;
    int32_t connectionId_ = 0;
    uint32_t uid_ = 0;
    int32_t nesting_ = 0;
    char peerText_[64] = {};
};

}  // namespace dorvane::components
