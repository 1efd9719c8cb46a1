#pragma once
// The program-side wrappers of the TCP server components, IPDaemon and IPDaemonS. The collector's listeners
// derive from them and override the events they need; each event operation receives its parameters as a
// record (the by-reference fields are written back to the component after the call). The defaults return 0
// and leave Accept as it is. A thin set of helpers drives the component through its exports, with typed
// accessors for the properties a host uses (numbers from ipdaemon_numbers.h, so a host writes none).

#include <cstdint>

#include "components/api/component_wrapper.h"
#include "components/net/ipdaemon_numbers.h"

namespace dorvane::components::api {

struct IPDaemonConnectedEventParams {
    int32_t ConnectionId;
    int32_t StatusCode;
    const char* Description;
    int32_t reserved;
};
struct IPDaemonConnectionRequestEventParams {
    const char* Address;
    int32_t Port;
    int32_t Accept;  // by reference
    int32_t reserved;
};
struct IPDaemonDataInEventParams {
    int32_t ConnectionId;
    const char* Text;
    int32_t lenText;
    int32_t EOL;
    int32_t reserved;
};
struct IPDaemonDisconnectedEventParams {
    int32_t ConnectionId;
    int32_t StatusCode;
    const char* Description;
    int32_t reserved;
};
struct IPDaemonErrorEventParams {
    int32_t ConnectionId;
    int32_t ErrorCode;
    const char* Description;
    int32_t reserved;
};
struct IPDaemonReadyToSendEventParams {
    int32_t ConnectionId;
    int32_t reserved;
};
struct IPDaemonSClientCertificateEventParams {
    int32_t ConnectionId;
    const char* CertEncoded;
    int32_t lenCertEncoded;
    const char* CertSubject;
    const char* CertIssuer;
    const char* Status;
    int32_t Accept;  // by reference
    int32_t reserved;
};
struct IPDaemonSSSLStatusEventParams {
    int32_t ConnectionId;
    const char* Message;
    int32_t reserved;
};

// What the TCP server components report that a host acts on: the Error event's code and text (ConnectionId 0)
// when every connection slot is taken (closing a connection inside that event lets the waiting one in; the
// code alone is shared with other failures of an accept), and the send result when a connection's send queue
// passed its bound ("MaxSendQueue") and the connection was closed.
inline constexpr const char* kOutOfConnectionSlotsText = kOutOfSlotsText;
inline constexpr int32_t kOutOfConnectionSlotsCode = kOutOfSlotsCode;
inline constexpr int32_t kSendQueueFullCode = kSendQueueFull;
// What the TLS edition's Listening answers when its certificate cannot serve (not a port in use): no
// certificate selected, or the TLS layer would not take the certificate with its key (the last-error text
// holds the layer's status).
inline constexpr int32_t kCertificateRequiredCode = 282;
inline constexpr int32_t kCredentialsFailedCode = 273;

// Shared by both editions: the six events and the helpers.
class IPDaemonBase : public ComponentWrapper, public IPDaemonNumbers {
  public:
    virtual int32_t FireConnected(IPDaemonConnectedEventParams*) { return 0; }
    virtual int32_t FireConnectionRequest(IPDaemonConnectionRequestEventParams*) { return 0; }
    virtual int32_t FireDataIn(IPDaemonDataInEventParams*) { return 0; }
    virtual int32_t FireDisconnected(IPDaemonDisconnectedEventParams*) { return 0; }
    virtual int32_t FireError(IPDaemonErrorEventParams*) { return 0; }
    virtual int32_t FireReadyToSend(IPDaemonReadyToSendEventParams*) { return 0; }

    int32_t setInt(int32_t property, int32_t index, intptr_t value);
    int32_t setBytes(int32_t property, int32_t index, const void* data, int32_t length);
    intptr_t getInt(int32_t property, int32_t index = 0);
    const char* getText(int32_t property, int32_t index = 0);
    int32_t config(const char* text, const char** answer = nullptr);
    int32_t doEvents();
    int32_t sendBytes(int32_t connectionId, const void* data, int32_t length);
    int32_t sendLine(int32_t connectionId, const char* text);
    int32_t sendFile(int32_t connectionId, const char* fileName);
    int32_t disconnect(int32_t connectionId);
    // Closes a connection at once, dropping what it still has to send: for a peer that does not read, whose
    // lingering Disconnect answers 10035 (tcp_daemon.h). Its Disconnected event follows. 0, or 126.
    int32_t disconnectNow(int32_t connectionId);
    int32_t shutdown();
    const char* lastError();

    // Typed accessors: each answers what the generic call with its property number answers (a setter the
    // result code, 0 for success; a text getter "" when there is none).
    int32_t setLocalPort(int32_t port) { return setInt(kLocalPort, 0, port); }
    int32_t localPort() { return int32_t(getInt(kLocalPort)); }
    int32_t setListening(bool on) { return setInt(kListening, 0, on ? 1 : 0); }
    bool listening() { return getInt(kListening) != 0; }
    int32_t setDefaultMaxLineLength(int32_t length) { return setInt(kDefaultMaxLineLength, 0, length); }
    int32_t connectionCount() { return int32_t(getInt(kConnectionCount)); }
    int32_t maxConnections();  // the Config answer of "MaxConnections" as a number
    int32_t setAcceptData(int32_t connectionId, bool on) {
        return setInt(kAcceptData, connectionId, on ? 1 : 0);
    }
    // The bytes the connection's last send took (on a TLS connection, those of the records it sealed).
    int32_t bytesSent(int32_t connectionId) { return int32_t(getInt(kBytesSent, connectionId)); }
    const char* remoteHost(int32_t connectionId) { return getText(kRemoteHost, connectionId); }
    int32_t remotePort(int32_t connectionId) { return int32_t(getInt(kRemotePort, connectionId)); }

  protected:
    using ComponentWrapper::ComponentWrapper;
    int32_t dispatchEvent(int32_t id, int32_t count, intptr_t* params, int32_t* lengths) override;
};

class IPDaemon : public IPDaemonBase {
  public:
    IPDaemon();
};

class IPDaemonS : public IPDaemonBase {
  public:
    IPDaemonS();
    virtual int32_t FireClientCertificate(IPDaemonSClientCertificateEventParams*) { return 0; }
    virtual int32_t FireSSLStatus(IPDaemonSSSLStatusEventParams*) { return 0; }
    int32_t startSsl(int32_t connectionId);  // StartSSL: 0, 126 or 284

  protected:
    int32_t dispatchEvent(int32_t id, int32_t count, intptr_t* params, int32_t* lengths) override;
};

}  // namespace dorvane::components::api
