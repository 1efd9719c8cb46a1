#pragma once
// Small UDP sender for the syslog action: open (resolve the receiver, make a socket), send one datagram per
// call, close. One object per action thread, used from that thread only.
//   open: 0, 151 (address text rejected), 152 (name not resolved) or 153 (no socket). The socket is
//     connected to the receiver (this sends nothing), so a receiver that refuses datagrams (port unreachable)
//     is reported to the sender instead of going unnoticed.
//   send: one datagram of the whole buffer; false when it could not be sent or the receiver refused it. A
//     refusal that the network reports only later marks the next send failed: UDP cannot confirm delivery.
//   close: closes the socket (a closed sender closes nothing and succeeds).
// Every failure leaves errorText() ("... (code)" with the Winsock code, at most 127 characters) and the code
// alone in errorCode().

#include <cstdint>
#include <string>

#include "platform/win32/winsock.h"

class CUdp {
  public:
    CUdp();
    virtual ~CUdp();
    CUdp(const CUdp&) = delete;
    CUdp& operator=(const CUdp&) = delete;

    int open(const std::string& host, uint16_t port);
    bool send(const char* data, int length);
    bool close();
    bool isOpen() const { return socket_ != win32::INVALID_SOCKET; }
    const std::string& errorText() const { return errorText_; }
    uint32_t errorCode() const { return errorCode_; }

  private:
    void setError(const char* format, int code);

    win32::SOCKET socket_ = win32::INVALID_SOCKET;
    std::string errorText_;
    uint32_t errorCode_ = 0;
    sockaddr_in remoteAddress_{};
};
