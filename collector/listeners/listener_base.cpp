#include "collector/listeners/listener_base.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "common/debug_names.h"
#include "common/global_constants.h"
#include "common/log_escape.h"
#include "common/string_helpers.h"
#include "platform/win32/clock.h"

namespace dorvane::velmora::collector {
namespace {

using Names = logging::DebugNames<"dorvane::velmora::collector::ListenerBase">;

constexpr std::string_view kRegisterFunction = Names::of<"connectionRegister">;
constexpr std::string_view kUnregisterFunction = Names::of<"connectionUnregister">;
constexpr std::string_view kCountFunction = Names::of<"getConnectionCount">;
constexpr std::string_view kRequestFunction = Names::of<"FireConnectionRequest">;
constexpr std::string_view kAcknowledgeFunction = Names::of<"acknowledgeChunk">;
constexpr std::string_view kResumeFunction = Names::of<"resumePausedConnections">;
constexpr std::string_view kWatchFunction = Names::of<"watchConnectionSlots">;
constexpr std::string_view kRoomFunction = Names::of<"makeRoomForConnection">;
constexpr std::string_view kHoldFunction = Names::of<"settleHeldConnections">;
constexpr int32_t kWouldBlock = 10035;
constexpr int kSlotsFullSuppressSeconds = 3600;
constexpr uint64_t kSummaryMillis = 60000;

}  // namespace

ListenerBase::ListenerBase(ListenerConnections& connections, logging::LoggingFile& log, QueueBuffer& queue,
                           const configuration::NetworkSettings& network,
                           const configuration::SecuritySettings& security)
    : connections_(connections),
      log_(log),
      queue_(queue),
      networkSettings_(network),
      securitySettings_(security),
      eventLog_("Velmora Collector"),
      hostAccess_(log, eventLog_) {
    win32::InitializeCriticalSection(&lock_);
}

ListenerBase::~ListenerBase() { win32::DeleteCriticalSection(&lock_); }

void ListenerBase::connectionRegister(const std::string& hostKey, int32_t connectionId) {
    const int64_t now = win32::time64();
    win32::CriticalSectionLock guard(&lock_);
    log_.logTextNumber(logging::kLogDetail, kRegisterFunction, "Register connection", hostKey, connectionId);
    Registered& record = registry_[hostKey];  // may hold the host name its agent just gave
    record.sequence = 0;
    record.lastSeen = now;
    record.connectionId = connectionId;
}

void ListenerBase::connectionUnregister(const std::string& hostKey, int32_t connectionId) {
    releaseHold(connectionId);
    std::string hostName;
    {
        win32::CriticalSectionLock guard(&lock_);
        log_.logTextNumber(logging::kLogDetail, kUnregisterFunction, "Unregister connection", hostKey,
                           connectionId);
        // The next connection from this address and port is another agent session: nothing of this one
        // stays.
        if (const auto it = registry_.find(hostKey); it != registry_.end()) {
            hostName = std::move(it->second.hostName);
            registry_.erase(it);
        }
    }
    agentLeft(hostName);
}

int32_t ListenerBase::getConnectionCount() {
    const int64_t threshold = win32::time64() - kRecentSeconds;
    int32_t count = 0;
    win32::CriticalSectionLock guard(&lock_);
    for (const auto& [hostKey, record] : registry_) {
        if (record.connectionId == 0) continue;
        log_.logTextNumber(logging::kLogInfo, kCountFunction, "Connection", hostKey,
                           int32_t(record.lastSeen));
        if (record.lastSeen > threshold) {
            log_.log(logging::kLogInfo, kCountFunction, "Connection is recent");
            ++count;
        }
    }
    return count;
}

std::vector<ConnectionInfo> ListenerBase::listConnections() {
    const int64_t now = win32::time64();
    const int64_t threshold = now - kRecentSeconds;
    std::vector<ConnectionInfo> result;
    std::vector<size_t> unnamed;  // records whose agent gave no name
    {
        win32::CriticalSectionLock guard(&lock_);
        for (const auto& [hostKey, record] : registry_) {
            if (record.connectionId == 0) continue;
            const std::vector<std::string> pieces = splitString(hostKey, ":");
            if (pieces.size() != 2) continue;
            ConnectionInfo info;
            info.recent = record.lastSeen > threshold;
            info.remoteAddress = pieces[0];
            info.remotePort = uint16_t(stringToInt(pieces[1]));
            info.secondsSinceData = now - record.lastSeen;
            info.hostName = record.hostName;
            if (!info.hostName.empty()) {
                info.detail = agentIdOf(info.hostName);
            } else {
                unnamed.push_back(result.size());
            }
            result.push_back(std::move(info));
        }
    }
    // Never a look-up here: the health check must not wait for the DNS (nor hold the listener meanwhile).
    for (const size_t i : unnamed) {
        const std::string name = hostAccess_.cachedHostName(result[i].remoteAddress);
        if (name != result[i].remoteAddress) result[i].hostName = name;
    }
    for (auto& info : result) {
        info.hostName = escapeForLog(info.hostName);
        info.detail = escapeForLog(info.detail);  // an agent's uuid, as it sent it
    }
    return result;
}

void ListenerBase::updateSettings(const configuration::NetworkSettings& network) {
    networkSettings_ = network;
}

void ListenerBase::updateSecuritySettings(const configuration::SecuritySettings& security) {
    securitySettings_ = security;
}

int32_t ListenerBase::FireConnectionRequest(components::api::IPDaemonConnectionRequestEventParams* e) {
    const std::string address = e->Address ? e->Address : "";
    // Answered once the name is known: the look-up must not stop this thread. It starts now, and the
    // connection is held from its first event until the answer (holdWhileNamed), then let in or closed.
    if (hostAccess_.needsName(address)) {
        hostAccess_.requestName(address);
        return 0;
    }
    if (!connectionIsAuthorized(address)) {
        log_.logText(logging::kLogWarning, kRequestFunction, "Connection refused", escapeForLog(address));
        e->Accept = 0;
    }
    return 0;
}

bool ListenerBase::connectionIsAuthorized(const std::string& address) {
    return hostAccess_.connectionIsAuthorized(address);
}

void ListenerBase::processSecuritySettingsBase() {
    // A host the configuration no longer names loses the shared secret of the agent that used its name.
    hostAccess_.apply(securitySettings_, [this](const std::string& name) { hostLeftConfiguration(name); });
}

void ListenerBase::holdWhileNamed(int32_t connectionId, const std::string& hostKey) {
    const std::string address = substringBefore(":", hostKey);
    if (!hostAccess_.needsName(address)) return;
    log_.logTextNumber(logging::kLogInfo, kHoldFunction,
                       "Host name not known yet, connection held while it is looked up",
                       escapeForLog(hostKey), connectionId);
    connections_.setConnectionAcceptData(connectionId, false);
    held_[connectionId] = address;
    hostAccess_.requestName(address);
}

void ListenerBase::releaseHold(int32_t connectionId) {
    const auto it = held_.find(connectionId);
    if (it == held_.end()) return;
    const std::string address = std::move(it->second);
    held_.erase(it);
    // A look-up nobody waits for gives its turn to the next address.
    for (const auto& entry : held_)
        if (entry.second == address) return;
    hostAccess_.withdrawName(address);
}

void ListenerBase::settleHeldConnections() {
    hostAccess_.takeNamed();
    if (held_.empty()) return;
    struct Settled {
        int32_t connectionId;
        bool allowed;
        bool named;
    };
    std::vector<Settled> settled;  // acted on after the walk: a close changes held_
    for (const auto& [connectionId, address] : held_) {
        if (hostAccess_.needsName(address)) continue;
        // A name is no longer needed once it is known, or once the settings changed (a lower level, the
        // address configured as a host, or refused by the networks) while it was looked up.
        const bool named = hostAccess_.nameKnown(address);
        settled.push_back({connectionId, connectionIsAuthorized(address), named});
    }
    for (const auto& [connectionId, allowed, named] : settled) {
        const std::string address = held_[connectionId];
        held_.erase(connectionId);
        if (allowed) {
            log_.logTextNumber(logging::kLogInfo, kHoldFunction,
                               named ? "Host name known, connection accepted"
                                     : "Host name no longer needed, connection accepted",
                               escapeForLog(address), connectionId);
            connections_.setConnectionAcceptData(connectionId, true);
        } else {
            log_.logTextNumber(logging::kLogWarning, kHoldFunction, "Connection refused",
                               escapeForLog(address), connectionId);
            connections_.closeConnection(connectionId);
        }
    }
}

void ListenerBase::slotOpened(int32_t connectionId, const std::string& hostKey, bool authenticates) {
    slots_.opened(connectionId, hostKey, authenticates, win32::time64());
    unsent_.erase(connectionId);  // of an earlier connection with this number
}

void ListenerBase::slotAuthenticated(int32_t connectionId) {
    slots_.authenticated(connectionId, win32::time64());
}

std::string ListenerBase::keyOf(int32_t connectionId) {
    const std::string* hostKey = slots_.hostKeyOf(connectionId);
    return hostKey != nullptr ? *hostKey : connections_.getHostKey(connectionId);
}

void ListenerBase::connectionClosed(int32_t connectionId) {
    // The last paused connection gone: nothing waits for the queue's room any more.
    if (paused_.erase(connectionId) > 0 && paused_.empty()) connections_.pollOften(false);
    const std::string hostKey = keyOf(connectionId);
    slotClosed(connectionId);
    connectionUnregister(hostKey, connectionId);
    // Behind the connection's last chunk: its unfinished frame goes, and a new connection from the same
    // address and port starts with a clean stream.
    queue_.addCloseMarker(hostKey);
}

bool ListenerBase::refuseWhileShuttingDown(int32_t connectionId, std::string_view function) {
    if (!shuttingDown_) return false;
    log_.log(logging::kLogInfo, function, "Class is shutting down, rejecting packet");
    connections_.sendToConnection(connectionId, replyShutdown.data(), int32_t(replyShutdown.size()));
    return true;
}

void ListenerBase::componentError(const components::api::IPDaemonErrorEventParams* e, int level,
                                  std::string_view function, const std::string& name, int32_t port,
                                  int32_t maxConnections) {
    const std::string text = e->Description ? e->Description : "";
    // A connection waits and every slot is taken (as the component's code and this listener's slots say;
    // other failures of an accept share the code): counted, not logged one by one.
    if (e->ConnectionId == 0 && e->ErrorCode == components::api::kOutOfConnectionSlotsCode &&
        slots_.size() >= size_t(std::max(maxConnections, 1))) {
        log_.log(logging::kLogDetail, function, text);
        makeRoomForConnection(name, port, maxConnections);
        return;
    }
    // The end of a handshake that this listener cut short (to make room, or at its deadline) is no news.
    log_.log(slots_.closing(e->ConnectionId) ? logging::kLogDetail : level, function, text);
}

void ListenerBase::stopListeningAs(const std::string& name, int32_t port) {
    shuttingDown_ = true;
    // A paused connection is read once more as it closes, so its agent hears why its data was not taken.
    resumePausedConnections();
    connections_.shutdownComponent();
    // Said whether or not it listened: the thread's first start stops before it listens, and says so too.
    listening_ = false;
    reportListenerEvent(logging::EventId::ListenerStopped, logging::kSeverityInformation, name, port);
}

bool ListenerBase::listenAgainAs(const std::string& name, int32_t port) {
    shuttingDown_ = false;
    if (connections_.setComponentListening(true) >= 1) return false;
    listenStepFailed_ = false;
    listening_ = true;
    reportListenerEvent(logging::EventId::ListenerListening, logging::kSeverityInformation, name, port);
    return true;
}

void ListenerBase::reportListenerEvent(logging::EventId eventId, uint16_t severity, const std::string& name,
                                       int32_t port) {
    if (eventId == logging::EventId::ListenerBindFailed) {
        eventLog_.reportEvent(eventId, severity, {name, "TCP", uint32_t(port), errorText_});
    } else {
        eventLog_.reportEvent(eventId, severity, {name, "TCP", uint32_t(port)});
    }
}

void ListenerBase::watchConnectionSlots(const std::string& name) {
    const int64_t now = win32::time64();
    collectFrameReceipts(now);
    for (const ConnectionSlots::Due& due : slots_.takeDue(now)) {
        if (const auto it = held_.find(due.connectionId); it != held_.end()) {
            // Its time is up before its name is known: refused as an address without a name.
            const std::string address = it->second;
            log_.logTextNumber(logging::kLogError, kWatchFunction,
                               "Host name look-up did not finish in time, connection refused",
                               escapeForLog(address), due.connectionId);
            releaseHold(due.connectionId);
            hostAccess_.refuseUnnamed(address);
        } else {
            log_.logTextNumber(logging::kLogDetail, kWatchFunction,
                               due.stage == ConnectionSlots::Stage::kAuthentication
                                   ? "No authentication in time, closing connection"
                                   : "No complete frame in time, closing connection",
                               escapeForLog(due.hostKey), due.connectionId);
        }
        ++closedLate_;
        connections_.closeConnection(due.connectionId);
    }
    if (refused_ + madeRoom_ + closedLate_ == 0) return;
    const uint64_t tick = win32::GetTickCount64();
    if (summarized_ && tick - summaryAt_ < kSummaryMillis) return;
    // What holds the slots now says whether the room went to agents or to connections that never delivered.
    const ConnectionSlots::Holders held = slots_.holders();
    const auto count = [](size_t n) { return intToString(int32_t(n)); };
    log_.log(logging::kLogWarning, kWatchFunction,
             name + " listener, connection slots since the last report: " + count(refused_) +
                 " refused (no slot could be freed), " + count(madeRoom_) + " closed to make room, " +
                 count(closedLate_) + " closed without authentication or frame in time; slots held now: " +
                 count(held.awaitingAuthentication) + " awaiting authentication, " +
                 count(held.authenticatedWithoutFrame) + " authenticated without a frame, " +
                 count(held.withoutFrame) + " connected without a frame, " + count(held.delivering) +
                 " delivering");
    refused_ = madeRoom_ = closedLate_ = 0;
    summarized_ = true;
    summaryAt_ = tick;
}

void ListenerBase::collectFrameReceipts(int64_t now) {
    // The frames the ingest took since the last look earn their connections' slots, as of when it took them,
    // before any deadline or choice for room.
    receipts_->take(takenFrames_);
    for (const FrameReceipts::Taken& taken : takenFrames_)
        slots_.frameTaken(taken.ticket, std::min(taken.at, now));
}

bool ListenerBase::makeRoomForConnection(const std::string& name, int32_t port, int32_t maxConnections) {
    const int64_t now = win32::time64();
    collectFrameReceipts(now);
    if (const int32_t victim = slots_.chooseForRoom(now); victim != 0) {
        log_.logTextNumber(logging::kLogDetail, kRoomFunction,
                           "All connection slots taken, closing the connection waiting longest for its first "
                           "frame, or else the one idle longest",
                           escapeForLog(*slots_.hostKeyOf(victim)), victim);
        ++madeRoom_;
        connections_.closeConnection(victim);
        return true;
    }
    log_.logNumber(logging::kLogDetail, kRoomFunction,
                   "All connection slots taken by agents delivering, connection refused", maxConnections);
    ++refused_;
    eventLog_.reportEvent(logging::EventId::ListenerConnectionLimit, logging::kSeverityWarning,
                          {name, "TCP", uint32_t(port), uint32_t(maxConnections), "60"},
                          {0, kSlotsFullSuppressSeconds});
    return false;
}

void ListenerBase::acknowledgeChunk(int32_t connectionId, const std::string& hostKey, const char* data,
                                    int32_t length) {
    // The connection earns its slot once the ingest takes a frame this chunk completes (a receipt), not by
    // the bytes alone.
    const uint64_t ticket = slots_.ticketOf(connectionId);
    // Queued before it is acknowledged, but its decoding thread is woken only once the acknowledgement is
    // out: woken first, it may take this thread's processor while the agent waits for the reply.
    QueueBuffer::LaneWake decoderWake =
        queue_.queueRawPacket(reinterpret_cast<const uint8_t*>(data), length, hostKey,
                              ticket != 0 ? FrameReceipt{receipts_, ticket} : FrameReceipt{});
    bool overBound = false;
    {
        win32::CriticalSectionLock guard(&lock_);
        Registered& record = registry_[hostKey];
        if (record.connectionId == 0) record.connectionId = connectionId;
        record.lastSeen = win32::time64();
        const int64_t sequence = ++record.sequence;
        char text[48];
        const int n = std::snprintf(text, sizeof text, "%" PRId64 ":%d\n", sequence, length);
        // Behind those that wait, if any, so the agent reads them in sequence.
        Unsent& unsent = unsent_[connectionId];
        if (!unsent.bytes.empty() && int64_t(unsent.bytes.size() - unsent.gone) + n > unsentBound_) {
            overBound = true;
        } else {
            unsent.bytes.append(text, size_t(n));
            if (!flushUnsent(connectionId, hostKey)) return;
            if (log_.threshold() >= logging::kLogTrace && unsent_.count(connectionId) != 0)
                log_.logTextNumber(logging::kLogTrace, kAcknowledgeFunction,
                                   "Sequence waits until the connection can take it",
                                   std::string(text, n - 1), connectionId);
        }
    }
    if (overBound) {
        reportUnread(hostKey, connectionId);
        connections_.closeConnection(connectionId);
        return;
    }
    decoderWake.wake();
    if (queue_.isFullFor(hostKey) && paused_.emplace(connectionId, hostKey).second) {
        log_.logTextNumber(logging::kLogWarning, kAcknowledgeFunction,
                           "Raw-packet queue full, pausing connection", hostKey, connectionId);
        connections_.setConnectionAcceptData(connectionId, false);
        if (paused_.size() == 1) connections_.pollOften(true);
    }
}

ListenerBase::Sent ListenerBase::sendTaking(int32_t connectionId, const char* data, int32_t length) {
    sending_ = true;
    const int32_t code = connections_.sendToConnection(connectionId, data, length);
    sending_ = false;
    if (code == 0) return {code, length};
    if (code != kWouldBlock) return {code, 0};
    return {code, std::clamp(connections_.bytesTaken(connectionId), 0, length)};
}

void ListenerBase::sendUnsentAcknowledgements(int32_t connectionId) {
    // A send of this listener's own raises the event inside it, with unsent_ not yet brought up to date.
    if (sending_ || unsent_.empty()) return;
    win32::CriticalSectionLock guard(&lock_);
    if (unsent_.count(connectionId) != 0) flushUnsent(connectionId, keyOf(connectionId));
}

bool ListenerBase::flushUnsent(int32_t connectionId, const std::string& hostKey) {
    auto waiting = unsent_.find(connectionId);
    const Sent sent = sendTaking(connectionId, waiting->second.bytes.data() + waiting->second.gone,
                                 int32_t(waiting->second.bytes.size() - waiting->second.gone));
    waiting = unsent_.find(connectionId);  // a close inside the send takes them along
    if (sent.code == components::api::kSendQueueFullCode) {
        // The component closed the connection: the agent did not read its acknowledgements.
        reportUnread(hostKey, connectionId);
        if (waiting != unsent_.end()) unsent_.erase(waiting);
        return false;
    }
    if (waiting == unsent_.end()) return true;
    Unsent& unsent = waiting->second;
    const size_t through = unsent.gone + size_t(sent.taken);
    if (log_.threshold() >= logging::kLogTrace) traceSent(unsent.bytes, through, connectionId);
    if (sent.code != 0 && sent.code != kWouldBlock) {
        log_.logTextNumber(logging::kLogError, kAcknowledgeFunction, "Unable to send sequence",
                           unsent.bytes.substr(0, unsent.bytes.find('\n')), connectionId);
    }
    if (through == unsent.bytes.size()) {
        unsent_.erase(waiting);
        return true;
    }
    // The acknowledgements taken whole leave; one the component took in part stays first, with its part.
    const size_t lastEnd = through == 0 ? std::string::npos : unsent.bytes.rfind('\n', through - 1);
    const size_t whole = lastEnd == std::string::npos ? 0 : lastEnd + 1;
    unsent.bytes.erase(0, whole);
    unsent.gone = through - whole;
    return true;
}

void ListenerBase::reportUnread(const std::string& hostKey, int32_t connectionId) {
    log_.logTextNumber(logging::kLogWarning, kAcknowledgeFunction,
                       "Acknowledgements not read, send queue over its bound: agent disconnected",
                       escapeForLog(hostKey), connectionId);
}

void ListenerBase::traceSent(const std::string& bytes, size_t through, int32_t connectionId) {
    for (size_t start = 0, end = bytes.find('\n'); end != std::string::npos && end < through;
         start = end + 1, end = bytes.find('\n', start))
        log_.logTextNumber(logging::kLogTrace, kAcknowledgeFunction, "Sent Sequence",
                           bytes.substr(start, end - start), connectionId);
}

void ListenerBase::resumePausedConnections() {
    if (paused_.empty()) return;
    std::vector<int32_t> resume;
    for (const auto& [connectionId, hostKey] : paused_)
        if (shuttingDown_ || queue_.hasRoomFor(hostKey)) resume.push_back(connectionId);
    if (resume.empty()) return;
    log_.logNumber(logging::kLogWarning, kResumeFunction, "Raw-packet queue has room, resuming connections",
                   int32_t(resume.size()));
    for (const int32_t connectionId : resume) {
        paused_.erase(connectionId);
        connections_.setConnectionAcceptData(connectionId, true);
    }
    if (paused_.empty()) connections_.pollOften(false);
}

int64_t ListenerBase::sequenceOf(const std::string& hostKey) {
    win32::CriticalSectionLock guard(&lock_);
    const auto it = registry_.find(hostKey);
    return it == registry_.end() || it->second.connectionId == 0 ? -1 : it->second.sequence;
}

void ListenerBase::setHostNameOfKey(const std::string& hostKey, const std::string& hostName) {
    win32::CriticalSectionLock guard(&lock_);
    registry_[hostKey].hostName = hostName;
}

size_t ListenerBase::namedConnectionCount() {
    win32::CriticalSectionLock guard(&lock_);
    size_t named = 0;
    for (const auto& entry : registry_) named += entry.second.hostName.empty() ? 0 : 1;
    return named;
}

}  // namespace dorvane::velmora::collector
