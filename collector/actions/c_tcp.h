#pragma once
// Small blocking TCP sender for the syslog action: connect, send whole buffers, close. One object per action
// thread, used from that thread only.
//   connect: resolves the host (dotted text or name, IPv4), opens a socket bound to any local address and
//     connects, waiting at most selectTimeout_ seconds; 0 or the failing step (2 address text, 3 name, 4
//     socket, 5 bind, 6 connection). A socket of a failed attempt is closed; so is one left open by an
//     earlier connect.
//   send: sends every byte, waiting at most selectTimeout_ seconds each time the socket has no room; 0, 9
//     when the peer stopped taking data or a cancel ended the wait (not all sent), 10 on a socket error.
//   close: closes the socket (a closed sender closes nothing and succeeds).
// Every failure leaves errorText() ("... (code)" with the Winsock code, at most 127 characters) and the code
// alone in errorCode() (0 for a failure without one). Sends never raise SIGPIPE; the destructor closes an
// open socket.

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/win32/winsock.h"

class CTcp {
  public:
    CTcp();
    virtual ~CTcp();
    CTcp(const CTcp&) = delete;
    CTcp& operator=(const CTcp&) = delete;

    int connect(const std::string& host, uint16_t port);
    // A length of 0 sends the zero-terminated text.
    int send(const char* data, int length);
    bool close();
    bool isOpen() const { return socket_ != win32::INVALID_SOCKET; }
    // While `*cancel` holds, waits end at once (checked every kCancelSliceMs); null: never cancelled.
    void setCancel(const std::atomic<bool>* cancel) { cancel_ = cancel; }
    const std::string& errorText() const { return errorText_; }
    uint32_t errorCode() const { return errorCode_; }

    // Seconds to wait for the socket to become writable (connected, or with room for more data).
    int selectTimeout_ = 3;
    static constexpr int kCancelSliceMs = 100;

  protected:
    void setError(const char* format, int code);
    // Waits until the socket is writable; false on time-out or error.
    bool waitWritable();

    win32::SOCKET socket_ = win32::INVALID_SOCKET;
    std::string errorText_;
    uint32_t errorCode_ = 0;
    const std::atomic<bool>* cancel_ = nullptr;
};

// The syslog action's TCP sender: a CTcp that waits 3 seconds for room.
class CSyslogTCP : public CTcp {
  public:
    CSyslogTCP() { selectTimeout_ = 3; }
};

// The IPv4 address of `host`, a dotted text or a name, into `address` (port left as it is). Returns 0, 1 when
// the text looks like an address but is not one, 2 when the name does not resolve; the Winsock code is the
// last error.
int resolveIpv4(const std::string& host, sockaddr_in& address);

// The start both senders share: resolves `host` into `remote` with `port` and makes a socket of `type` into
// `socket`. Returns 0, or firstCode (address text refused), firstCode + 1 (name not resolved), firstCode + 2
// (no socket), with `errorText` saying why and `errorCode` the Winsock code.
int openIpv4Socket(const std::string& host, uint16_t port, int type, sockaddr_in& remote,
                   win32::SOCKET& socket, int firstCode, std::string& errorText, uint32_t& errorCode);

// Closes `socket` once (a closed one succeeds) and leaves it invalid; false with `errorText` and `errorCode`
// when closing failed.
bool closeIpv4Socket(win32::SOCKET& socket, std::string& errorText, uint32_t& errorCode);

// "format" with the code, at most 127 characters: the senders' error texts.
std::string socketErrorText(const char* format, int code);
