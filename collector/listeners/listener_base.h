#pragma once
// What the clear-text and the TLS listener share: the registry of agent connections, the acknowledgement of
// received chunks, the listener's copies of the network and security settings, host access and the listener's
// event-log reporter. The base reaches the listener's connections only through the ListenerConnections it is
// given (listener_connections.h), which must outlive it.
//
// Registry: per connection, named by its host key (remote address ":" remote port), a 64-bit count of the
// chunks acknowledged on it and the time data last arrived. An entry lives from connectionRegister to
// connectionUnregister (which also forgets the host name an agent gave for that key), so the maps hold only
// connected agents. A connection counts as recent while its last data is less than 1800 s old (clock seam).
//
// Acknowledgement (acknowledgeChunk): the chunk is appended to the raw-packet queue, the connection's
// sequence number is raised and "<sequence>:<length>\n" is sent, all of it before the listener thread returns
// to its event loop; the send either writes the whole text or keeps the rest for the socket, never cutting
// it. When the queue has reached its bound the connection is paused (no more reading) until the queue has
// room again (resumePausedConnections, called by the listener thread every pass): an acknowledged chunk is
// always held.
//
// Connection slots (listener thread): every accepted connection has a slot record from its accept
// (slotOpened; for TLS before the handshake) to its end (slotClosed), with its host key and how far it has
// come. A connection earns its slot by its authentication (TLS) and by every whole frame it delivers (a part
// of a frame, a dripped byte, earns nothing). Deadlines, checked every pass (watchConnectionSlots): a TLS
// connection must be through its handshake and its authentication line within idleSeconds (60) of its
// accept, and then deliver its first whole frame within idleSeconds of its authentication; a clear-text
// connection its first whole frame within idleSeconds of its accept. After its first frame a connection has
// no deadline. When every slot is taken (makeRoomForConnection, from the component's Error event of a
// waiting connection, which then takes the slot made), room is made only from the connections that have not
// earned theirs, whatever their address: those that never did (not yet authenticated, or no whole frame yet)
// and those whose last whole frame (or authentication) is older than idleSeconds; the one that has been
// without longest goes (since its accept, or since it last earned). A connection that delivered a whole
// frame within idleSeconds is never closed for a newcomer; when none can be closed the newcomer is refused,
// and event 146 (at most once an hour) names the listener and the limit. The debug log gives one line a
// minute with the counts of the connections refused, closed to make room and closed at their deadline (each
// one only at the detail level). An agent whose acknowledgements pile up unread past kMaxSendQueueBytes is
// disconnected by the component (logged at level 2); it resends what it had no acknowledgement for.
//
// Host names (security level 2): a connection from an address whose name is not cached yet is accepted but
// held (not read) while the host access's look-up thread names it; settleHeldConnections, every pass, then
// lets it in or closes it by the usual rules, and closes it when no answer came within kNameLookupMillis.
// Other connections are read and acknowledged all the while. listConnections reads names from the cache only
// (an address not cached yet is listed without a name and looked up for the next time).
//
// Threads: everything runs on the listener thread, except getConnectionCount and listConnections, which the
// health check calls from its own. The listener lock (recursive) guards every map that those two read; every
// write of them takes it, and so does the acknowledgement, so sequence numbers go out in the order they are
// assigned. listConnections asks host access for names after it has let the lock go.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "collector/ingest/queue_buffer.h"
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
    static constexpr int64_t kRecentSeconds = 1800;
    static constexpr int64_t kIdleSeconds = 60;
    static constexpr int32_t kMaxSendQueueBytes = 1024 * 1024;
    static constexpr uint64_t kNameLookupMillis = 5000;

    ListenerBase(ListenerConnections& connections, logging::LoggingFile& log, QueueBuffer& queue,
                 const configuration::NetworkSettings& network,
                 const configuration::SecuritySettings& security);
    ~ListenerBase() override;
    ListenerBase(const ListenerBase&) = delete;
    ListenerBase& operator=(const ListenerBase&) = delete;

    // Applies the listener's security settings (host access and what the listener keeps per host).
    virtual void processSecuritySettings() = 0;

    void connectionRegister(const std::string& hostKey, int32_t connectionId);
    virtual void connectionUnregister(const std::string& hostKey, int32_t connectionId);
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

    // Resumes the connections paused while the raw-packet queue was full, once it has room, or at once while
    // shutting down (what they still send is then refused with "ERROR_SHUTDOWN", not queued).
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
    // The idle bound (kIdleSeconds unless a test sets another).
    void setIdleSeconds(int64_t seconds) { idleSeconds_ = seconds; }
    int64_t idleSeconds() const { return idleSeconds_; }

  protected:
    // Steps shared by both listeners' data events once the data is accepted: queue the chunk, count it, send
    // the acknowledgement under the lock, pause the connection when the queue is full.
    void acknowledgeChunk(int32_t connectionId, const std::string& hostKey, const char* data, int32_t length);
    // Every slot is taken: closes a connection by the rule above (true), else reports event 146 for the
    // listener (`name`, e.g. "Cleartext") on `port` with its `maxConnections`.
    bool makeRoomForConnection(const std::string& name, int32_t port, int32_t maxConnections);
    // A connection was accepted (its slot record starts now; `authenticates`: it must authenticate before its
    // data is taken), one authenticated, and one ended (Disconnected, or a handshake that failed). Opening a
    // slot that has a record replaces it: the component reuses its numbers.
    void slotOpened(int32_t connectionId, const std::string& hostKey, bool authenticates = false);
    void slotAuthenticated(int32_t connectionId);
    void slotClosed(int32_t connectionId);
    bool hasSlot(int32_t connectionId) const { return slots_.count(connectionId) != 0; }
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
    // they close, every connection closed; event 114 for `name` on `port` when it was listening.
    void stopListeningAs(const std::string& name, int32_t port);
    // The Listening step once more after listenStepFailed, silently; event 112 when it listens.
    bool listenAgainAs(const std::string& name, int32_t port);
    // Events 111, 112 and 114 of the listener `name` on `port`; 111 carries the error text.
    void reportListenerEvent(logging::EventId eventId, uint16_t severity, const std::string& name,
                             int32_t port);
    // Holds a just-connected connection while its address is named, when it must be (the component's
    // ConnectionRequest let it in for that).
    void holdWhileNamed(int32_t connectionId, const std::string& hostKey);
    // Forgets a paused connection that went away.
    void forgetPaused(int32_t connectionId) { paused_.erase(connectionId); }
    // A shared secret was removed because its host left the configuration (the TLS listener forgets it on
    // disk too).
    virtual void sharedSecretErased(const std::string& /*uuid*/) {}
    // Records the host name an agent gave for a connection (TLS authentication).
    void setHostNameOfKey(const std::string& hostKey, const std::string& hostName);
    void setUuidOfHost(const std::string& hostName, const std::string& uuid);

    ListenerConnections& connections_;
    logging::LoggingFile& log_;
    QueueBuffer& queue_;
    std::string errorText_;
    std::atomic<bool> shuttingDown_{false};
    bool listening_ = false;  // event 114 only for a listener that listened
    bool listenStepFailed_ = false;
    win32::CRITICAL_SECTION lock_;
    std::map<std::string, int64_t> sequence_;
    std::map<std::string, int64_t> lastSeen_;
    std::map<std::string, std::string> hostToUuid_;
    std::map<std::string, std::string> hostKeyToHostName_;
    configuration::NetworkSettings networkSettings_;
    configuration::SecuritySettings securitySettings_;
    logging::Logging eventLog_;  // before hostAccess_, which reports through it
    HostAccess hostAccess_;
    std::map<std::string, std::string> statusSharedSecrets_;
    std::set<int32_t> paused_;  // listener thread only

  private:
    // Where a connection's stream stands between frames (listener thread only): the header of the frame under
    // way and the bytes still missing from it; `foreign` once a header was not ours (nothing more is
    // counted).
    struct FrameProgress {
        uint8_t header[9] = {};
        size_t headerBytes = 0;
        uint64_t frameLeft = 0;
        bool foreign = false;
    };
    // Whether the bytes complete at least one whole frame.
    static bool completesFrame(FrameProgress& progress, const uint8_t* data, size_t length);

    // How far a connection has come; a deadline guards the first two stages.
    enum class Stage : uint8_t { kAuthentication, kFirstFrame, kDelivering };
    struct Slot {
        std::string hostKey;
        uint64_t serial = 0;  // which accept of this ConnectionId
        Stage stage = Stage::kFirstFrame;
        int64_t earnedAt = 0;  // time64 of the authentication or the last whole frame; 0: never
        uint64_t since = 0;    // orders the accepts and the earnings, ties included
        bool closing = false;  // closed by this listener, to make room or at its deadline
        FrameProgress progress;
    };
    std::map<int32_t, Slot> slots_;                 // listener thread only
    std::map<std::string, int32_t> connectionIds_;  // by host key, under lock_
    struct Deadline {
        int64_t from;  // time64 of the accept or the authentication
        int32_t connectionId;
        uint64_t serial;
        Stage stage;  // the connection is closed when it is still there at the deadline
    };
    std::deque<Deadline> deadlines_;  // in time order
    // The counts since the last summary line, and the tick count when it was written.
    uint32_t refused_ = 0;
    uint32_t madeRoom_ = 0;
    uint32_t closedLate_ = 0;
    bool summarized_ = false;
    uint64_t summaryAt_ = 0;
    struct Held {
        std::string address;
        uint64_t deadline;  // tick count
    };
    std::map<int32_t, Held> held_;
    uint64_t serial_ = 0;
    uint64_t order_ = 0;
    int64_t idleSeconds_ = kIdleSeconds;
};

}  // namespace dorvane::velmora::collector
