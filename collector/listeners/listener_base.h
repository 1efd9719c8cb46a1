#pragma once
// What the clear-text and the TLS listener share: the registry of agent connections, the acknowledgement of
// received chunks, the listener's copies of the network and security settings, host access and the listener's
// event-log reporter. The base reaches the listener's connections only through the ListenerConnections it is
// given (listener_connections.h), which must outlive it.
//
// Registry: per connection, named by its host key (remote address ":" remote port), one record: its number,
// a 64-bit count of the chunks acknowledged on it, the time data last arrived and the host name its agent
// gave (named as it authenticates, just before it is registered). A record lives from connectionRegister (or
// the naming) to connectionUnregister, which removes all of it, so the registry holds only connected agents
// and the next connection from the same address and port starts clean. Counts and lists show registered
// records only. A connection counts as recent while its last data is less than 1800 s old (clock seam).
//
// Acknowledgement (acknowledgeChunk): the chunk is appended to the raw-packet queue, the connection's
// sequence number is raised and "<sequence>:<length>\n" is sent, all of it before the listener thread returns
// to its event loop; the send either writes the whole text or keeps the rest for the socket, never cutting
// it. The chunk's decoding thread is woken after the send (QueueBuffer::queueRawPacket). When the queue is
// full for the connection (its bound, or its decoding lane's share of it: QueueBuffer::isFullFor) the
// connection is paused (no more reading) until the queue has room for it again (resumePausedConnections,
// called by the listener thread every pass): an acknowledged chunk is always held. An acknowledgement the
// component does not take whole (a TLS connection takes nothing while its send queue holds a record) waits in
// the listener, and every later one waits behind it, until the connection's ReadyToSend or its next
// acknowledgement finds room: the agent gets them all, in sequence, and "Sent Sequence" (level 5) is logged
// for each once the component has taken it.
//
// Connection slots (listener thread): the base keeps one ConnectionSlots (connection_slots.h: deadlines,
// earned slots, room for a newcomer) from each accept (slotOpened; for TLS before the handshake) to its end
// (slotClosed), and closes what it decides: every pass the connections past their deadline
// (watchConnectionSlots), and, when every slot is taken (makeRoomForConnection, from the component's Error
// event of a waiting connection, which then takes the slot made), one that never delivered a frame, the one
// waiting longest, or else the one idle longest; when none may go the newcomer is refused, and event 146 (at
// most once an hour) names the listener and the limit. A connection delivers a frame when the ingest takes it
// (frame_receipts.h: each chunk queued carries the listener's receipts and its accept's ticket; the receipts
// are collected every pass). The debug log gives one line a minute with the counts of the connections
// refused, closed to make room and closed at their deadline (each one only at the detail level) and what
// holds the slots then (awaiting authentication, authenticated without a frame, connected without a frame,
// delivering). An agent whose acknowledgements
// pile up unread past kMaxSendQueueBytes is disconnected (logged at level 2), by the component when they
// wait in its send queue (clear text), by the listener when they wait in the listener (TLS); it resends what
// it had no acknowledgement for.
//
// Agents: the host name an agent gave (TLS authentication) is kept in its connection's registry record;
// what it means (its uuid, its secret) is the TLS listener's AgentSecrets', which the base reaches through
// two hooks: agentIdOf (the health check's detail) and hostLeftConfiguration (a host the settings no longer
// name).
//
// Host names (security level 2): a connection request from an address whose name is not cached yet starts
// the look-up on the host access's look-up threads and is accepted, but the connection is held from its first
// event (the clear-text listener's Connected, the TLS listener's first status, before any handshake byte is
// read) and nothing of it is read; settleHeldConnections, every pass, then lets it in or closes it by the
// usual rules as soon as the name is known, or no longer needed because the settings changed meanwhile (the
// log says which), with event 117 for a refusal, however long the resolver takes. A held
// connection keeps its slot and its deadline: when its deadline comes before the name, it is refused as an
// address without a name (event 117), and one chosen to make room goes as any connection without a frame
// does. A look-up still waiting for its turn is withdrawn when the last connection held for it goes. An
// address whose name is cached is answered at its request. Other connections are read and acknowledged all
// the while. listConnections reads names from the cache only (an address not cached yet is listed without a
// name and looked up for the next time).
//
// Threads: everything runs on the listener thread, except getConnectionCount and listConnections, which the
// health check calls from its own. The listener lock (recursive) guards the registry that those two read;
// every write of it takes it, and so does the acknowledgement, so sequence numbers go out in the order they
// are assigned. listConnections asks agentIdOf under the lock (the hook takes only its own lock) and host
// access for names after it has let the lock go. Every member is private: a listener reaches what it needs
// through the protected operations below.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collector/ingest/frame_receipts.h"
#include "collector/ingest/queue_buffer.h"
#include "collector/listeners/connection_slots.h"
#include "collector/listeners/host_access.h"
#include "collector/listeners/listener_connections.h"
#include "collector/listeners/published_listener.h"
#include "common/logging.h"
#include "common/logging_file.h"
#include "components/api/ipdaemon.h"
#include "configuration/collector_settings.h"
#include "platform/win32/sync.h"

namespace dorvane::velmora::collector {

class ListenerBase : public ConnectionLister {
  public:
    // The component's event wait while some connection is paused, and its usual one (the component's
    // default), as Config settings (see ListenerConnections::pollOften).
    static constexpr const char* kOftenPoll = "SelectWaitMillis=1";
    static constexpr const char* kUsualPoll = "SelectWaitMillis=20";

    static constexpr int64_t kRecentSeconds = 1800;
    static constexpr int64_t kIdleSeconds = ConnectionSlots::kIdleSeconds;
    static constexpr int32_t kMaxSendQueueBytes = 1024 * 1024;

    ListenerBase(ListenerConnections& connections, logging::LoggingFile& log, QueueBuffer& queue,
                 const configuration::NetworkSettings& network,
                 const configuration::SecuritySettings& security);
    ~ListenerBase() override;
    ListenerBase(const ListenerBase&) = delete;
    ListenerBase& operator=(const ListenerBase&) = delete;

    // Applies the listener's security settings (host access and what the listener keeps per host).
    virtual void processSecuritySettings() = 0;

    void connectionRegister(const std::string& hostKey, int32_t connectionId);
    // Forgets the entry and the host name its agent gave (agentLeft hears of that name).
    void connectionUnregister(const std::string& hostKey, int32_t connectionId);
    // Registered connections whose data is recent.
    int32_t getConnectionCount();
    // One record per registered connection, by host key; keys that are not "address:port" are left out. Host
    // names are escaped for logs.
    std::vector<ConnectionInfo> listConnections() override;

    void updateSettings(const configuration::NetworkSettings& network);
    void updateSecuritySettings(const configuration::SecuritySettings& security);
    const configuration::NetworkSettings& networkSettings() const { return networkSettings_; }
    const configuration::SecuritySettings& securitySettings() const { return securitySettings_; }

    // Clears Accept when the address may not connect; leaves it as the component proposed otherwise.
    int32_t FireConnectionRequest(components::api::IPDaemonConnectionRequestEventParams* e);
    bool connectionIsAuthorized(const std::string& address);
    void processSecuritySettingsBase();

    // Resumes each connection paused while the raw-packet queue was full for it, once it has room for it, or
    // at once while shutting down (what they still send is then refused with "ERROR_SHUTDOWN", not queued).
    void resumePausedConnections();

    // Failure texts of configuration and start-up, appended in order, never cleared.
    const std::string& errorText() const { return errorText_; }
    bool isShuttingDown() const { return shuttingDown_.load(); }
    bool isListening() const { return listening_; }
    // The last start failed at its last step, the Listening itself (the port in use, typically), after the
    // configuration went through: listenAgain may then succeed later.
    bool listenStepFailed() const { return listenStepFailed_; }
    // The sequence number of a registered host key; -1 when it is not registered.
    int64_t sequenceOf(const std::string& hostKey);
    size_t pausedConnectionCount() const { return paused_.size(); }

    // Every pass: closes the connections past their deadline (see above) and, at most once a minute, logs the
    // counts of the listener `name` (e.g. "TLS").
    void watchConnectionSlots(const std::string& name);
    // Lets in or closes the connections held for their host name (see above).
    void settleHeldConnections();
    size_t heldConnectionCount() const { return held_.size(); }
    size_t pendingNameLookups() const { return hostAccess_.pendingLookups(); }
    // The bytes of acknowledgements that may wait in the listener for one connection (kMaxSendQueueBytes
    // unless a test sets another).
    void setUnsentBound(int32_t bytes) { unsentBound_ = bytes; }
    // The idle bound (kIdleSeconds unless a test sets another).
    void setIdleSeconds(int64_t seconds) { slots_.setIdleSeconds(seconds); }
    int64_t idleSeconds() const { return slots_.idleSeconds(); }

  protected:
    // Steps shared by both listeners' data events once the data is accepted: queue the chunk, count it, send
    // the acknowledgement under the lock, pause the connection when the queue is full.
    void acknowledgeChunk(int32_t connectionId, const std::string& hostKey, const char* data, int32_t length);
    // The connection can take more (its ReadyToSend): the acknowledgements waiting for it go as far as it
    // takes them. Nothing happens when none wait, or inside a send of the listener's own.
    void sendUnsentAcknowledgements(int32_t connectionId);
    // Every slot is taken: closes a connection by the rule above (true), else reports event 146 for the
    // listener (`name`, e.g. "Cleartext") on `port` with its `maxConnections`.
    bool makeRoomForConnection(const std::string& name, int32_t port, int32_t maxConnections);
    // A connection was accepted (its slot record starts now; `authenticates`: it must authenticate before its
    // data is taken), one authenticated, and one ended (Disconnected, or a handshake that failed). Opening a
    // slot that has a record replaces it: the component reuses its numbers.
    void slotOpened(int32_t connectionId, const std::string& hostKey, bool authenticates = false);
    void slotAuthenticated(int32_t connectionId);
    // A connection that ends takes its hold along (a TLS connection closed in its handshake has no
    // Disconnected event), so no answer for it acts on the next connection given its number.
    void slotClosed(int32_t connectionId) {
        slots_.closed(connectionId);
        releaseHold(connectionId);
        unsent_.erase(connectionId);
    }
    bool hasSlot(int32_t connectionId) const { return slots_.has(connectionId); }
    // The connection has a slot and authenticated (or never had to): its data is taken.
    bool slotPastAuthentication(int32_t connectionId) const {
        return slots_.pastAuthentication(connectionId);
    }
    // Each connection's host key and whether it authenticated (or never had to).
    void forEachSlot(
        const std::function<void(const std::string& hostKey, bool pastAuthentication)>& visit) const {
        slots_.forEachSlot(visit);
    }
    // The host key taken at the accept (a peer that reset its connection has no address any more when its
    // close is handled); read from the component for a connection without a slot record.
    std::string keyOf(int32_t connectionId);
    // The close of a connection as both listeners see it: its pause, slot and registry entries go, and a
    // close marker follows its last chunk in the raw-packet queue.
    void connectionClosed(int32_t connectionId);
    // Data while shutting down: "ERROR_SHUTDOWN\n" to the sender, nothing queued; true when refused.
    bool refuseWhileShuttingDown(int32_t connectionId, std::string_view function);
    // A component error: logged, or, when a waiting connection finds every slot taken, counted and room made.
    void componentError(const components::api::IPDaemonErrorEventParams* e, int level,
                        std::string_view function, const std::string& name, int32_t port,
                        int32_t maxConnections);
    // Stops listening as both listeners do: data refused from now on, paused connections read once more as
    // they close, every connection closed; event 114 for `name` on `port`, also when it was not listening
    // (the thread's first start stops before it starts).
    void stopListeningAs(const std::string& name, int32_t port);
    // The Listening step once more after listenStepFailed, silently; event 112 when it listens.
    bool listenAgainAs(const std::string& name, int32_t port);
    // Events 111, 112 and 114 of the listener `name` on `port`; 111 carries the error text.
    void reportListenerEvent(logging::EventId eventId, uint16_t severity, const std::string& name,
                             int32_t port);
    // Holds a connection at its first event while its address is named, when it must be (the component's
    // ConnectionRequest let it in for that and started the look-up): nothing of it is read until then.
    void holdWhileNamed(int32_t connectionId, const std::string& hostKey);
    // Records the host name an agent gave for a connection (TLS authentication).
    void setHostNameOfKey(const std::string& hostKey, const std::string& hostName);
    // The agent's id for the health check's detail of a connection named `hostName`; empty by default.
    // Called under the listener lock, from the health check's thread too.
    virtual std::string agentIdOf(const std::string& /*hostName*/) { return {}; }
    // The connection whose agent gave `hostName` (empty: none) was unregistered.
    virtual void agentLeft(const std::string& /*hostName*/) {}
    // The settings no longer name host `name`: what the listener keeps for it goes.
    virtual void hostLeftConfiguration(const std::string& /*name*/) {}
    size_t namedConnectionCount();

    // What the listeners share, for their own steps.
    logging::LoggingFile& debugLog() { return log_; }
    logging::Logging& eventLog() { return eventLog_; }
    HostAccess& hostAccess() { return hostAccess_; }
    configuration::NetworkSettings& mutableNetworkSettings() { return networkSettings_; }
    configuration::SecuritySettings& mutableSecuritySettings() { return securitySettings_; }
    void appendErrorText(const std::string& text) { errorText_ += text; }
    // A start begins (not shutting down, no failed Listening), listens, or failed at its Listening step.
    void beginStart() {
        shuttingDown_ = false;
        listenStepFailed_ = false;
    }
    void markListening() { listening_ = true; }
    void markListenStepFailed(bool failed) { listenStepFailed_ = failed; }

  private:
    // One send to a connection: the component's code and how many of the bytes it took.
    struct Sent {
        int32_t code;
        int32_t taken;
    };
    Sent sendTaking(int32_t connectionId, const char* data, int32_t length);
    // Under lock_: sends what waits for the connection (it has an entry); the acknowledgements the component
    // takes are logged as sent and leave, the rest waits on in order. False when the component closed the
    // connection (its own bound).
    bool flushUnsent(int32_t connectionId, const std::string& hostKey);
    // The agent left its acknowledgements unread past the bound and is disconnected: logged at level 2.
    void reportUnread(const std::string& hostKey, int32_t connectionId);
    // The acknowledgements that reached the end of `bytes` before `through`, one "Sent Sequence" line each.
    void traceSent(const std::string& bytes, size_t through, int32_t connectionId);
    // Hands the receipts of frames the ingest took to the slots.
    void collectFrameReceipts(int64_t now);
    // The connection is no longer held; the look-up of its address is withdrawn when no other connection
    // waits for it.
    void releaseHold(int32_t connectionId);

    ListenerConnections& connections_;
    logging::LoggingFile& log_;
    QueueBuffer& queue_;
    std::string errorText_;
    std::atomic<bool> shuttingDown_{false};
    bool listening_ = false;  // between a start that listened and the next stop
    bool listenStepFailed_ = false;
    configuration::NetworkSettings networkSettings_;
    configuration::SecuritySettings securitySettings_;
    logging::Logging eventLog_;  // before hostAccess_, which reports through it
    HostAccess hostAccess_;

    // The registry, under lock_: one record per registered host key.
    struct Registered {
        int64_t sequence = 0;      // of the last acknowledged chunk
        int64_t lastSeen = 0;      // time64 of the registration or the last data
        int32_t connectionId = 0;  // 0: named, not registered yet
        std::string hostName;      // the host name its agent gave; empty until then
    };
    win32::CRITICAL_SECTION lock_;
    std::map<std::string, Registered> registry_;

    // Listener thread only.
    ConnectionSlots slots_;
    std::map<int32_t, std::string> paused_;  // connection number: host key
    // Where the decoding threads tell of the frames they took from this listener's connections.
    std::shared_ptr<FrameReceipts> receipts_ = std::make_shared<FrameReceipts>();
    std::vector<FrameReceipts::Taken> takenFrames_;  // what the last look collected
    // The counts since the last summary line, and the tick count when it was written.
    uint32_t refused_ = 0;
    uint32_t madeRoom_ = 0;
    uint32_t closedLate_ = 0;
    bool summarized_ = false;
    uint64_t summaryAt_ = 0;
    std::map<int32_t, std::string> held_;  // connection number: the address whose name it waits for
    // Acknowledgements the component has not taken yet, per connection number (sent under lock_): whole
    // lines in order, of which the component took the first `gone` bytes.
    struct Unsent {
        std::string bytes;
        size_t gone = 0;
    };
    std::map<int32_t, Unsent> unsent_;
    int64_t unsentBound_ = kMaxSendQueueBytes;
    bool sending_ = false;  // a send of the listener's runs: a ReadyToSend raised inside it leaves unsent_ be
};

}  // namespace dorvane::velmora::collector
