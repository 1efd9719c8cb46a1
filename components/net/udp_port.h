#pragma once
// The datagram socket core of the component library on SocketBase: a remote endpoint (RemoteHost,
// RemotePort) for sending, a bound local endpoint, connected (UseConnection) or unconnected operation, the
// receive loop run from the hidden window's FD_READ (or first in every wait pass with PumpDataInDoEvents or a
// null window), per-datagram destination capture (CaptureIPPacketInfo), the socket options and their Config
// keys, and a raw-frame send path when a source address is forced (raw_frame_sender.h).
//
// The port is active while its socket is open. MaxPacketSize, UseConnection, LocalPort and LocalHost change
// only while inactive; RemoteHost and RemotePort only while inactive or without UseConnection. A datagram
// longer than MaxPacketSize fails the receive with 10040 and a port-unreachable answer to an earlier send
// with 10054; both reach onError with their texts. Re-entrancy: the receive loop never runs twice on one
// stack, and a deactivation asked for inside onDataIn closes the socket only once the loop returns; while
// onDataIn runs the byte after the datagram reads 0. An activation that fails after the socket was made
// closes it and leaves the port inactive, so a later activation can run. One thread; never throws.

#include <netinet/in.h>

#include <cstdint>

#include "components/net/socket_base.h"
#include "components/runtime/string_buffer.h"

namespace dorvane::components {

inline constexpr int32_t kUdpDefaultPacketSize = 8192;
inline constexpr int32_t kUdpMaxPacketSize = 65536;

class UdpPort : public SocketBase {
  public:
    UdpPort() noexcept;
    ~UdpPort() override;

    // The socket base's initialisation, the initial values and a packet buffer of 8192 bytes; 1, or 0 when
    // the buffer cannot be made.
    int32_t initialise() noexcept;

    win32::LRESULT handleWindowMessage(uint32_t message, win32::WPARAM wParam,
                                       win32::LPARAM lParam) noexcept override;
    int32_t configure(const ConfigRequest& request, const char** answer) noexcept override;
    // While active the address the socket is bound to, else the socket base's text.
    const char* localHostName() noexcept override;
    int32_t setLocalHost(const char* name) noexcept override;  // 107 while active
    int32_t waitEvents(uint32_t milliseconds, win32::HWND window) noexcept override;

    bool isActive() const noexcept { return socket_ != win32::INVALID_SOCKET; }
    // 0 or a code: 104 already active, 116 UseConnection without RemotePort, a Winsock code, 307 or 308.
    int32_t setActive(bool on) noexcept;
    // 0 (also for 0 bytes), 109 inactive, 116 RemotePort 0, a Winsock code, or the raw-frame results.
    int32_t send(const void* data, int32_t length) noexcept;
    // The receive loop: 0 or the code that ended it. `draining` reads what has arrived before a close.
    int32_t receive(bool draining) noexcept;

    int32_t setRemoteHost(const char* name) noexcept;  // 114, or a resolution error
    const char* remoteHostText() noexcept;             // numeric IPv6 or dotted IPv4; "" when unset
    int32_t setRemotePort(int32_t port) noexcept;      // 115
    int32_t remotePort() const noexcept { return remotePort_; }
    int32_t setLocalPort(int32_t port) noexcept;  // 106
    int32_t localPort() noexcept;                 // while active the bound port
    int32_t setUseConnection(bool on) noexcept;   // 117
    bool useConnection() const noexcept { return useConnection_; }
    int32_t setMaxPacketSize(int32_t n) noexcept;  // 112, or 200 when the buffer cannot be made
    int32_t maxPacketSize() const noexcept { return packetCapacity_; }
    int32_t setTimeToLive(int32_t n) noexcept;
    int32_t setQosFlags(int32_t n) noexcept;
    void setAcceptData(bool on) noexcept { acceptData_ = on; }
    const char* destinationAddress() const noexcept { return destinationAddress_.data(); }

  protected:
    // The three event raisers; the defaults do nothing. A non-zero result of onDataIn ends the loop.
    virtual int32_t onDataIn(const char* data, int32_t length, const char* source, int32_t port) noexcept;
    virtual int32_t onError(int32_t code, const char* text) noexcept;
    virtual int32_t onReadyToSend() noexcept;

    // QoS marking of a new socket towards `destination` (qWAVE): 0, 307 or 308.
    int32_t applyQos(win32::SOCKET oldSocket, win32::SOCKET newSocket, const sockaddr* destination) noexcept;

  private:
    void reset() noexcept;
    int32_t deactivate() noexcept;
    int32_t failActivation(int32_t code) noexcept;
    void applySocketOptions() noexcept;
    int32_t readDatagram(sockaddr_in6& from, int32_t& fromLength) noexcept;
    int32_t remoteEndpoint(sockaddr_in6& out) noexcept;  // its length

    uint32_t remoteAddress_ = 0;
    sockaddr_in6 remoteAddress6_{};
    char remoteText_[64] = {};
    int32_t remotePort_ = 0;
    int32_t localPort_ = 0;
    int32_t qosFlags_ = 0;
    int32_t timeToLive_ = 0;
    char* packet_ = nullptr;  // packetCapacity_ bytes and one for the terminator shown to onDataIn
    int32_t packetCapacity_ = 0;
    int32_t packetLength_ = 0;
    bool inReceive_ = false;
    bool closeRequested_ = false;
    bool pumpDataInDoEvents_ = false;
    bool doNotRoute_ = false;
    bool useConnection_ = false;
    bool shareLocalPort_ = false;
    int32_t captureIPPacketInfo_ = 0;
    StringBuffer destinationAddress_;
    StringBuffer sourceMacAddress_;
    StringBuffer sourceIpAddress_;
    bool acceptData_ = true;
    void* qosHandle_ = nullptr;
    uint32_t qosFlowId_ = 0;
};

}  // namespace dorvane::components
