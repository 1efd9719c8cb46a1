#include "collector/listeners/listener_plain.h"

#include "common/debug_names.h"
#include "common/global_constants.h"
#include "common/string_helpers.h"

namespace dorvane::velmora::collector {
namespace {

using Names = logging::DebugNames<"dorvane::velmora::collector::ListenerPlain">;

constexpr std::string_view kDataInFunction = Names::of<"FireDataIn">;
constexpr std::string_view kErrorFunction = Names::of<"FireError">;
constexpr std::string_view kStartFunction = Names::of<"startListening">;
const std::string kName = "Cleartext";

}  // namespace

ListenerPlain::ListenerPlain(logging::LoggingFile& log, QueueBuffer& queue,
                             const configuration::NetworkSettings& network,
                             const configuration::SecuritySettings& security)
    : IPDaemon(), ListenerBase(*this, log, queue, network, security) {
    processSecuritySettingsBase();
}

ListenerPlain::~ListenerPlain() {
    // Close what is still open while the whole object exists, so the closing events reach this listener.
    if (object()) shutdown();
}

std::string ListenerPlain::getHostKey(int32_t connectionId) {
    return std::string(remoteHost(connectionId)) + ":" + intToString(remotePort(connectionId));
}

void ListenerPlain::processSecuritySettings() { processSecuritySettingsBase(); }

bool ListenerPlain::configureDaemon() {
    const int32_t port = networkSettings().plainPort;
    bool ok = true;
    if (setLocalPort(port) > 0) {
        appendErrorText("Unable to bind to port " + intToString(port));
        ok = false;
    } else {
        // The receive buffer stays the system's: Linux tunes it per connection, and a fixed 16 KB buffer set
        // on an accepted socket makes the kernel close its window and reopen it only on the 200 ms persist
        // timer, which held a connection to about 1 MB/s and left agents waiting.
        // Acknowledgements are small writes that an agent waits for: they go out at once instead of waiting
        // for the previous one to be acknowledged, so the last reply before a close is on the wire.
        config("TcpNoDelay=True");
        config(("MaxSendQueue=" + intToString(kMaxSendQueueBytes)).c_str());
        if (setDefaultMaxLineLength(65535) > 0) {
            appendErrorText("Unable to set max line length");
            ok = false;
        }
    }
    if (ok) return true;
    appendErrorText(lastError());
    reportListenerEvent(logging::EventId::ListenerBindFailed, logging::kSeverityError, kName,
                        networkSettings().plainPort);
    return false;
}

bool ListenerPlain::startListening() {
    beginStart();
    if (!configureDaemon()) return false;
    if (setListening(true) >= 1) {
        appendErrorText("Unable to listen on requested port " + intToString(networkSettings().plainPort) +
                        " due to error " + lastError());
        debugLog().logText(logging::kLogError, kStartFunction, "Unable to listen", errorText());
        // A port in use is the common case: the administrator sees it as a bind failure.
        reportListenerEvent(logging::EventId::ListenerBindFailed, logging::kSeverityError, kName,
                            networkSettings().plainPort);
        markListenStepFailed(true);
        return false;
    }
    markListening();
    reportListenerEvent(logging::EventId::ListenerListening, logging::kSeverityInformation, kName,
                        networkSettings().plainPort);
    return true;
}

void ListenerPlain::stopListening() { stopListeningAs(kName, networkSettings().plainPort); }

bool ListenerPlain::listenAgain() { return listenAgainAs(kName, networkSettings().plainPort); }

void ListenerPlain::pump() {
    doEvents();
    settleHeldConnections();
    resumePausedConnections();
    watchConnectionSlots(kName);
}

void ListenerPlain::closeConnection(int32_t connectionId) { disconnect(connectionId); }

int32_t ListenerPlain::setComponentListening(bool on) { return setListening(on); }

void ListenerPlain::shutdownComponent() { shutdown(); }

int32_t ListenerPlain::FireConnected(components::api::IPDaemonConnectedEventParams* e) {
    const std::string hostKey = getHostKey(e->ConnectionId);
    slotOpened(e->ConnectionId, hostKey);
    connectionRegister(hostKey, e->ConnectionId);
    holdWhileNamed(e->ConnectionId, hostKey);
    return 0;
}

int32_t ListenerPlain::FireConnectionRequest(components::api::IPDaemonConnectionRequestEventParams* e) {
    return ListenerBase::FireConnectionRequest(e);
}

int32_t ListenerPlain::FireDataIn(components::api::IPDaemonDataInEventParams* e) {
    if (refuseWhileShuttingDown(e->ConnectionId, kDataInFunction)) return 1;
    const std::string hostKey = keyOf(e->ConnectionId);
    if (debugLog().threshold() >= 5)
        debugLog().logText(logging::kLogTrace, kDataInFunction, "Data in",
                           hostKey + " " + intToString(e->ConnectionId) + " " + intToString(e->lenText));
    acknowledgeChunk(e->ConnectionId, hostKey, e->Text, e->lenText);
    return 0;
}

int32_t ListenerPlain::FireDisconnected(components::api::IPDaemonDisconnectedEventParams* e) {
    connectionClosed(e->ConnectionId);
    return 0;
}

int32_t ListenerPlain::FireReadyToSend(components::api::IPDaemonReadyToSendEventParams* e) {
    sendUnsentAcknowledgements(e->ConnectionId);
    return 0;
}

int32_t ListenerPlain::FireError(components::api::IPDaemonErrorEventParams* e) {
    componentError(e, logging::kLogError, kErrorFunction, kName, localPort(), maxConnections());
    return 0;
}

int32_t ListenerPlain::sendToConnection(int32_t connectionId, const void* data, int32_t length) {
    return sendBytes(connectionId, data, length);
}

void ListenerPlain::setConnectionAcceptData(int32_t connectionId, bool on) {
    setAcceptData(connectionId, on);
}

}  // namespace dorvane::velmora::collector
