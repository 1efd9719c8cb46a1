#pragma once
// The blocking request-and-reply client of line protocols on the TLS edition's TCP client: a connect that
// waits for its outcome, a send that waits until every byte is taken and keeps to MaxTransferRate, and a
// command line followed by the wait for one reply line. Every wait runs the socket's wait passes, so the
// component's events keep firing during a blocking call. The SMTP classes derive from it and implement the
// seven hooks and the TCP client's onError, onReadyToSend and onStatus.
//
// Sending: sendBytes hands the data to TcpClient::send in pieces of one socket buffer (sendQueueBound());
// what the socket does not take waits in the client's send queue and counts as taken, and before the next
// piece (and before every rate measure) wait passes run until the queue holds at most one such piece, so a
// large block never sits in the queue whole and the rate is measured on bytes that left. lastSendTaken()
// counts the bytes of the last sendBytes that left the client (never those still queued).
//
// Rate: bytes counted in a window × 1000 ÷ milliseconds since the window's start, in 64 bits (a window's
// first millisecond measures 0); a window restarts after 60 s without a send or when the clock went back.
// Milliseconds are the UTC system time (FILETIME ÷ 10000) of the clock seam.
//
// Replies are bounded, whatever the server sends: a reply line longer than kMaxReplyLine bytes (SMTP allows
// 512) ends the wait with 301 and a text that says so, and the connection is closed, so the memory a server
// can make the client hold stays at one line.
//
// A connection lost during a wait gives "The connection was closed before the reply arrived." (or "... right
// after it was made." in a connect); when the TLS layer's own failure closed it, its error follows after a
// colon ("...: error decrypting data (error 0x80090326).").
//
// Reading is off while a command is sent and on while its reply is awaited, so no reply is consumed before
// the sender waits for it. Single-threaded; hooks must not start another blocking call on the same object.
// Never throws.

#include <cstdint>

#include "components/runtime/string_buffer.h"
#include "components/security/tls_client.h"

namespace dorvane::components {

class CommandClient : public TlsClient {
  public:
    static constexpr int32_t kForcedReceivePasses = 1001;
    static constexpr int64_t kRateWindowMillis = 60000;
    static constexpr int32_t kMaxReplyLine = 65536;

    // Empties the reply, sets the flags to their initial values, runs the TLS client's initialisation
    // (SSLEnabledProtocols 192, SSLEnableRenegotiation true, a plaintext buffer of 2048) and clears the
    // connect timeout. Set the module first. 1, or 0 when a buffer cannot be allocated.
    int32_t initialize() noexcept;

    // Stores the reading wish and applies it (secured, to the plaintext; a handshake reads on regardless).
    int32_t setReading(bool on) noexcept;

    // Connects and waits for the outcome: 0, the connection's error code with the text of its connected
    // event, 301 ("Timeout." or "Interrupted.", the connection closed without events; no connect starts once
    // another thread interrupted the object; "The connection was closed right after it was made." when it
    // was gone as soon as it was reported made), or the connect's own error. A connect timeout above 0
    // replaces a non-zero Timeout during the wait only.
    int32_t connectAndWait() noexcept;

    // Sends `length` bytes, waiting while the rate exceeds MaxTransferRate and while the send queue is above
    // its bound. reportProgress raises the progress hook after each piece; notify raises the before- and
    // after-send hooks. 0, 301 (also before any piece once another thread interrupted the object), a hook's
    // error, or the Winsock error (of the send, or the one the connection closed with).
    int32_t sendBytes(const void* data, int32_t length, bool reportProgress, bool notify) noexcept;

    // Waits for one complete reply line: 0, 301 (the wait stopped, the connection is no longer usable, or
    // the line grew past kMaxReplyLine and the connection was closed), or the check-while-waiting hook's
    // error.
    int32_t waitForReply() noexcept;
    // Sends the bytes with reading off, then waits for the reply; a send error clears the wait.
    int32_t sendAndWaitReply(const void* data, int32_t length) noexcept;
    // command + (" " + argument unless empty) + terminator, then the reply; an empty command only waits.
    int32_t sendCommand(const char* command, const char* argument, const char* terminator) noexcept;

    int32_t configure(const ConfigRequest& request, const char** answer) noexcept override;

    const StringBuffer& reply() const noexcept { return reply_; }
    void resetReply() noexcept { reply_.clear(); }
    bool waiting() const noexcept { return waiting_; }
    bool readingWanted() const noexcept { return readingWanted_; }
    void setPauseAfterReply(bool on) noexcept { pauseAfterReply_ = on; }
    void setConnectTimeout(int32_t seconds) noexcept { connectTimeout_ = seconds; }
    int32_t connectTimeout() const noexcept { return connectTimeout_; }
    bool useExtendedDst() const noexcept { return useExtendedDst_; }
    int32_t connectionResult() const noexcept { return connectionResult_; }
    int64_t lastSendTaken() const noexcept { return lastSendTaken_; }
    // The largest send queue any sendBytes left behind a send (for tests and measurements).
    int32_t queueHighWater() const noexcept { return queueHighWater_; }
    // One socket buffer's worth: SO_SNDBUF of the open socket, within 4 KiB .. 4 MiB (64 KiB without one).
    int32_t sendQueueBound() const noexcept;

    // UTC milliseconds of the clock seam (the tick count when the system time reads 0).
    static int64_t currentMillis() noexcept;

  protected:
    // --- Hooks, in this order ---------------------------------------------------------------------------
    virtual int32_t onConnectedStatus(int32_t, const char*) noexcept { return 0; }
    virtual int32_t onDisconnectedStatus(int32_t, const char*) noexcept { return 0; }
    virtual int32_t onProgress(int64_t bytesSent) noexcept { return onProgressDetail(bytesSent, 0); }
    virtual int32_t onBeforeSend(const void*, int32_t) noexcept { return 0; }
    virtual int32_t onAfterSend(const void*, int32_t) noexcept { return 0; }
    virtual int32_t onCheckWhileWaiting() noexcept { return 0; }
    virtual int32_t onProgressDetail(int64_t, int32_t value) noexcept { return value; }

    // --- Events of the client --------------------------------------------------------------------------
    // Keeps the code and the error text (made from the code when none is set, except for 118) as the
    // connection result and raises the connected-status hook with "OK" or that text.
    int32_t onConnected(int32_t code) noexcept override;
    // Appends to the reply (error event 200 "Out of memory in DataIn [IPPMsg]." when it cannot grow; the
    // wait goes on); a complete line ends the wait and, with pause after reply, stops reading.
    int32_t onDataIn(const char* data, int32_t length, bool complete) noexcept override;
    // Keeps the code and raises the disconnected-status hook with "OK" or the code's text, unless the
    // client closes itself after a stopped connect wait.
    int32_t onDisconnected(int32_t code) noexcept override;

    // Bytes per second in the current window, -1 without a limit (restarting the window when due).
    int64_t measureRate() noexcept;

  private:
    int32_t waitPassStopped() noexcept;
    // "<what>." for a connection that is gone, or "<what>: <the TLS layer's error>." when its channel
    // failed and closed it.
    void setConnectionLostText(const char* what) noexcept;
    void noteQueue() noexcept;

    StringBuffer reply_;
    bool waiting_ = false;
    bool replyTooLong_ = false;  // the line being read passed kMaxReplyLine: its bytes are dropped
    bool pauseAfterReply_ = true;
    bool readingWanted_ = false;
    int32_t connectionResult_ = 0;
    bool connectionReported_ = false;
    StringBuffer connectionResultText_;
    int32_t connectTimeout_ = 0;
    bool useExtendedDst_ = true;
    bool quietClose_ = false;
    int32_t disconnectCode_ = 0;
    int64_t bytesCounted_ = 0;
    int64_t windowStart_ = 0;
    int64_t lastSend_ = 0;
    int64_t lastSendTaken_ = 0;
    int32_t queueHighWater_ = 0;
};

}  // namespace dorvane::components
