#pragma once
// The TLS listener: an IPDaemonS component on `secure_port` with the collector's certificate, whose
// connections must first send one authentication line "host:uuid:secret" before their data is taken.
//
//   startListening: makes sure a certificate exists (ListenerCertificate), configures the component (port,
//     the PFX file and its password, the first certificate of the store, TLS from the first byte, TLS 1.2
//     and later, the cipher list when one is set, line length 65535; the receive buffer stays the system's)
//     and listens. Events 105 and 112 on success; event 111 with the accumulated error text when a step or
//     the Listening fails: for a certificate that cannot be used (its store, its password, a file that is
//     no PFX or is damaged, or one the TLS layer will not serve with, as when it lacks its key) the text
//     names the file and carries the component's error, with the store's own code (only a port in use is
//     tried again later); no event when no certificate could be made (ListenerCertificate reports 104).
//   stopListening: refuses further data ("ERROR_SHUTDOWN\n"), closes every connection, event 114.
//   Admission: an address the host access refuses is refused at its connection request; one whose name must
//     be looked up first (security level 2) is held from its first status, before its handshake, and let in
//     or closed once the name is known (listener base), so a refused address is served no handshake.
//   Authentication: the first chunk of a connection (its first TLS record: the component raises one chunk
//     per record until the connection is authenticated, so an agent that sends its frames behind its line
//     without waiting is served), as text up to its length or its first NUL, goes to authenticationOK.
//     Accepted: "AUTH_SUCCESS\n" and the connection is registered at sequence 0 (its first data chunk is
//     acknowledged 1); refused: "AUTH_ERROR\n" and the connection is closed (without waiting for a peer that
//     does not read). After that every chunk is queued and acknowledged as the clear-text listener does. A
//     peer's renegotiation is refused until it has authenticated, then left to the component's
//     SSLEnableRenegotiation; the Connected event that ends it changes nothing of the connection.
//   authenticationOK: fewer than three fields, a uuid not 36 or a secret not 64 characters long: refused
//     silently. At security level 1 a host in no group: event 118. An unknown uuid under a host mapped to
//     another uuid: event 122; otherwise its secret is trusted and kept (first use). A known uuid must
//     present the kept secret (compared in constant time), else event 119. The three events are suppressed
//     for 3600 s per identical texts; host names and uuids reach the logs escaped, secrets never. A host
//     name of blanks only counts as none: the events and log lines name the agent's address instead. The
//     debug log: a known uuid "Remote host has an existing password associated with it" (level 3) and its
//     verdict, a first use "Remote host authenticating for the first time" with host and uuid (level 5),
//     "Sent auth success message" (level 1); at level 5, before each check, the hosts with their uuids, the
//     connections' states and the agents' uuids (traceAuthenticationState; never a secret).
//   Secrets: the listener's AgentSecrets (agent_secrets.h) decide trust on first use and keep the secrets
//     and the store on disk, loaded at construction (before the security settings are applied); the
//     store writes on its own thread: the listener never waits for a learnt secret, but
//     processSecuritySettings returns only once a reset or a removal is on disk; destruction waits for what
//     is still queued (agent_secrets_store.h). A reset or a removal forgets the secret: the uuid's next
//     authentication is a first use. A damaged cache is reported (event 149), kept aside and replaced by
//     what can be read of it and its last generation: secrets learnt since may be lost, removed ones never
//     come back.
// Listener thread only, as the clear-text listener, except the listener base's registry readers.

#include <cstdint>
#include <string>

#include "collector/listeners/agent_secrets.h"
#include "collector/listeners/listener_base.h"
#include "collector/listeners/listener_certificate.h"
#include "components/api/ipdaemon.h"

namespace dorvane::velmora::configuration {
class ConfigurationVelmoraCollector;
}

namespace dorvane::velmora::collector {

class ListenerSsl : public components::api::IPDaemonS, public ListenerBase, private ListenerConnections {
  public:
    static constexpr int kEventSuppressSeconds = 3600;

    // `configuration` receives a certificate made at start; may be null (the registry still does).
    ListenerSsl(logging::LoggingFile& log, QueueBuffer& queue, const configuration::NetworkSettings& network,
                const configuration::SecuritySettings& security,
                configuration::ConfigurationVelmoraCollector* configuration = nullptr);
    ~ListenerSsl() override;

    std::string getHostKey(int32_t connectionId) override;
    void processSecuritySettings() override;

    bool configureDaemon();
    bool startListening();
    void stopListening();
    // Tries the Listening step once more after listenStepFailed, silently; event 112 when it listens.
    bool listenAgain();
    // One DoEvents pass, the resumption of paused connections, the close of those past their deadline (the
    // handshake and the authentication line within the idle bound, 60 s, of the accept; the first frame
    // within the bound of the authentication) and a report of a failed save of the secrets cache.
    void pump();

    bool authenticationOK(const std::string& line, const std::string& hostKey);
    // Loads the secrets (agent_secrets_store.h) and starts the store that keeps them in step.
    void statusSecretsLoadFromFile();
    // Waits until every change of the secrets is on disk; false when a write failed (logged at level 1).
    bool statusSecretsSaveToFile();
    // Whether a change of the secrets waits for its write.
    bool secretsSavePending();
    // The uuid mapped to a host name (any letter case); empty when none. For the health check and tests.
    std::string uuidOfHost(const std::string& hostName);
    size_t sharedSecretCount();
    size_t hostMappingCount();
    bool hasSecretFor(const std::string& uuid);

    int32_t FireConnected(components::api::IPDaemonConnectedEventParams* e) override;
    int32_t FireConnectionRequest(components::api::IPDaemonConnectionRequestEventParams* e) override;
    int32_t FireDataIn(components::api::IPDaemonDataInEventParams* e) override;
    int32_t FireDisconnected(components::api::IPDaemonDisconnectedEventParams* e) override;
    // The connection can take more: the acknowledgements that waited for it go out.
    int32_t FireReadyToSend(components::api::IPDaemonReadyToSendEventParams* e) override;
    int32_t FireError(components::api::IPDaemonErrorEventParams* e) override;
    int32_t FireSSLStatus(components::api::IPDaemonSSSLStatusEventParams* e) override;

  private:
    int32_t sendToConnection(int32_t connectionId, const void* data, int32_t length) override;
    int32_t bytesTaken(int32_t connectionId) override { return bytesSent(connectionId); }
    void closeConnection(int32_t connectionId) override;
    int32_t setComponentListening(bool on) override;
    void shutdownComponent() override;
    void setConnectionAcceptData(int32_t connectionId, bool on) override;
    void pollOften(bool often) override { config(often ? kOftenPoll : kUsualPoll); }

    std::string agentIdOf(const std::string& hostName) override;
    void agentLeft(const std::string& hostName) override;
    void hostLeftConfiguration(const std::string& name) override;

    // The first event of a connection (its first status, as it is accepted; else its Connected): its slot
    // opens, and it is held before its handshake while its address is named (holdWhileNamed).
    void connectionAccepted(int32_t connectionId);
    void refuse(int32_t connectionId, const std::string& hostKey);
    // At the most detailed debug level, before a secret is checked: each host with its uuid, each
    // connection's authentication state, each agent's uuid and whether it holds a secret (never the secret).
    void traceAuthenticationState();

    ListenerCertificate certificate_;
    AgentSecrets secrets_;
    bool removalUnsaved_ = false;  // a secret was removed; processSecuritySettings waits for its save
};

}  // namespace dorvane::velmora::collector
