#pragma once
// The clear-text listener: an IPDaemon component on `plain_port` whose connections the listener base
// registers and whose every received chunk it queues and acknowledges.
//
//   startListening: configures the component (port, line length 65535; the receive buffer stays the system's)
//     and listens; event 112 on success, event 111 with the accumulated error text when the port cannot be
//     set or bound.
//   stopListening: refuses further data ("ERROR_SHUTDOWN\n", nothing queued), closes the listening socket and
//     every connection (data already received is answered the same way before the close), event 114.
//   pump: one DoEvents pass of the component (events run inside it), the resumption of paused connections
//     and the close of connections that sent no whole frame within the bound of their accept. When every slot
//     is taken, the Error event makes room from a connection that has not earned its slot, or the newcomer is
//     refused (see the listener base). Acknowledgements an agent leaves unread are bounded at
//     kMaxSendQueueBytes per connection.
// Built, used and destroyed on its listener thread (the component and its hidden window belong to the thread
// that creates them); only the listener base's registry readers may be called from elsewhere. The listener is
// its base's ListenerConnections, over its own component.

#include <cstdint>
#include <map>
#include <string>

#include "collector/listeners/listener_base.h"
#include "components/api/ipdaemon.h"

namespace dorvane::velmora::collector {

class ListenerPlain : public components::api::IPDaemon, public ListenerBase, private ListenerConnections {
  public:
    ListenerPlain(logging::LoggingFile& log, QueueBuffer& queue,
                  const configuration::NetworkSettings& network,
                  const configuration::SecuritySettings& security);
    ~ListenerPlain() override;

    std::string getHostKey(int32_t connectionId) override;
    void processSecuritySettings() override;

    bool configureDaemon();
    bool startListening();
    void stopListening();
    // Tries the Listening step once more after listenStepFailed, silently; event 112 when it listens.
    bool listenAgain();
    void pump();
    // localPort() (the component's): the configured port, or the one the system chose for port 0.

    int32_t FireConnected(components::api::IPDaemonConnectedEventParams* e) override;
    int32_t FireConnectionRequest(components::api::IPDaemonConnectionRequestEventParams* e) override;
    int32_t FireDataIn(components::api::IPDaemonDataInEventParams* e) override;
    int32_t FireDisconnected(components::api::IPDaemonDisconnectedEventParams* e) override;
    // The connection can take more: the acknowledgements that waited for it go out.
    int32_t FireReadyToSend(components::api::IPDaemonReadyToSendEventParams* e) override;
    int32_t FireError(components::api::IPDaemonErrorEventParams* e) override;

  private:
    int32_t sendToConnection(int32_t connectionId, const void* data, int32_t length) override;
    int32_t bytesTaken(int32_t connectionId) override { return bytesSent(connectionId); }
    void closeConnection(int32_t connectionId) override;
    int32_t setComponentListening(bool on) override;
    void shutdownComponent() override;
    void setConnectionAcceptData(int32_t connectionId, bool on) override;
    void pollOften(bool often) override { config(often ? kOftenPoll : kUsualPoll); }
};

}  // namespace dorvane::velmora::collector
