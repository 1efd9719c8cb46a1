#pragma once
// The TCP server components' (IPDaemon, IPDaemonS) property, method and event numbers and the error a host
// acts on: the contract of their exported interface, named once for the component object, its core and the
// program-side wrapper. IPDaemon answers properties 1..22 and events 1..6; IPDaemonS adds the rest.

#include <cstdint>

namespace dorvane::components {

struct IPDaemonNumbers {
    enum Property : int32_t {
        kConnectionBacklog = 1,
        kConnectionCount,
        kAcceptData,  // indexed by ConnectionId from here to kTimeout
        kBytesSent,
        kConnected,
        kConnectionId,
        kDataToSend,
        kEol,
        kLocalAddress,
        kRemoteHost,
        kRemotePort,
        kSplitCrlf,
        kTimeout,
        kDefaultEol,
        kDefaultMaxLineLength,
        kDefaultSplitCrlf,
        kDefaultTimeout,
        kKeepAlive,
        kLinger,
        kListening,
        kLocalHost,
        kLocalPort,
        kSslRequestClientCertificate,
        kSslCertEncoded,
        kSslCertStore,
        kSslCertStorePassword,
        kSslCertStoreType,
        kSslCertSubject,
        kSslStartMode,
    };
    enum Method : int32_t {
        kConfig = 2,
        kDisconnect,
        kDoEvents,
        kInterrupt,
        kSendBytes,
        kSendFile,
        kSendLine,
        kShutdown,
        kStartSsl,
        // Both editions: Disconnect that does not wait for the peer. What the connection still has to send is
        // dropped, a wait on it ends (as by the any-thread interrupt), and it closes at once (its Disconnected
        // event follows as for Disconnect).
        kDisconnectNow,
    };
    enum EventId : int32_t {
        kEventConnected = 1,
        kEventConnectionRequest,
        kEventDataIn,
        kEventDisconnected,
        kEventError,
        kEventReadyToSend,
        kEventSslClientCertificate,
        kEventSslStatus,
    };
};

// Error event text and code when every slot is taken (ConnectionId 0; other failures of an accept raise the
// same code with their own texts). The host may close a connection inside that event: the daemon looks for
// a free slot once more before it refuses the waiting connection.
inline constexpr const char* kOutOfSlotsText = "Out of connection slots.";
inline constexpr int32_t kOutOfSlotsCode = 200;  // kOutOfMemory
// The TLS edition raises SSLStatus first for every accepted connection, before its handshake: a host that
// must see each accept (to start its deadline) opens its record at a connection's first event. Its texts
// are for people; no host decides by them.
// A send to a connection whose send queue would pass MaxSendQueue (config "MaxSendQueue=bytes", 0 = no
// bound, the default) closes the connection (its Disconnected event fires) and answers this code
// (WSAENOBUFS) with this text.
inline constexpr int32_t kSendQueueFull = 10055;
inline constexpr const char* kSendQueueFullText = "Send queue limit reached, connection closed.";

}  // namespace dorvane::components
