#pragma once
// What the listener base asks of the component that holds a listener's connections: a connection's host key,
// a send to it, pausing and resuming its reading, closing it, and the listening socket. The listener
// (clear-text or TLS) implements it over its own component and hands it to its ListenerBase, so the base
// never calls up into the listener. Called on the listener thread only, while the component exists.

#include <cstdint>
#include <string>

namespace dorvane::velmora::collector {

class ListenerConnections {
  public:
    virtual ~ListenerConnections() = default;

    // The host key (remote address ":" remote port) of a connection.
    virtual std::string getHostKey(int32_t connectionId) = 0;
    // The component's send: 0, or the component's code (10035: not a failure; bytesTaken says how much of it
    // the component took, sent or queued for the socket).
    virtual int32_t sendToConnection(int32_t connectionId, const void* data, int32_t length) = 0;
    // The bytes of the last send to the connection that the component took (its BytesSent). A TLS connection
    // whose send queue still holds a record takes nothing more until the queue drains (its ReadyToSend).
    virtual int32_t bytesTaken(int32_t connectionId) = 0;
    // Pauses (false) or resumes (true) the reading of a connection: the component's AcceptData.
    virtual void setConnectionAcceptData(int32_t connectionId, bool on) = 0;
    // While some connection is paused (`often`), the component's event wait returns within a millisecond
    // instead of its usual interval, so that the listener notices the queue's room as soon as it comes and
    // the agents do not stand still meanwhile; `often` false restores the usual interval.
    virtual void pollOften(bool often) = 0;
    // The component's disconnect of one connection (its Disconnected event follows).
    virtual void closeConnection(int32_t connectionId) = 0;
    // The component's Listening: 0, or its failure code.
    virtual int32_t setComponentListening(bool on) = 0;
    // The component's Shutdown: no more listening, every connection closed.
    virtual void shutdownComponent() = 0;
};

}  // namespace dorvane::velmora::collector
