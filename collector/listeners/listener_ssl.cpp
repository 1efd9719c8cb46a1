#include "collector/listeners/listener_ssl.h"

#include "common/debug_names.h"
#include "common/global_constants.h"
#include "common/log_escape.h"
#include "common/string_helpers.h"
#include "platform/win32/clock.h"

namespace dorvane::velmora::collector {
namespace {

using Names = logging::DebugNames<"dorvane::velmora::collector::ListenerSsl">;

constexpr std::string_view kDestructorFunction = Names::of<"~ListenerSsl">;
constexpr std::string_view kConfigureFunction = Names::of<"configureDaemon">;
constexpr std::string_view kStartFunction = Names::of<"startListening">;
constexpr std::string_view kUnregisterFunction = Names::of<"connectionUnregister">;
constexpr std::string_view kDataInFunction = Names::of<"FireDataIn">;
constexpr std::string_view kErrorFunction = Names::of<"FireError">;
constexpr std::string_view kStatusFunction = Names::of<"FireSSLStatus">;
constexpr std::string_view kAuthFunction = Names::of<"authenticationOK">;
constexpr std::string_view kSecurityFunction = Names::of<"processSecuritySettings">;
constexpr std::string_view kLoadFunction = Names::of<"statusSecretsLoadFromFile">;
constexpr std::string_view kSaveFunction = Names::of<"statusSecretsSaveToFile">;
const std::string kName = "TLS";

constexpr size_t kUuidLength = 36;
constexpr size_t kSecretLength = 64;
constexpr int32_t kWouldBlock = 10035;
constexpr int32_t kCertStoreTypePfxFile = 2;
constexpr int32_t kStartModeImplicit = 1;
// TLS 1.0 to 1.2 in the platform's protocol bits; the credentials refuse what is older than TLS 1.2.
constexpr const char* kEnabledProtocols = "SSLEnabledProtocols=4032";

// Wipes the fields of a split line when the scope ends.
struct WipeFields {
    std::vector<std::string>& fields;
    ~WipeFields() {
        for (auto& field : fields) wipeString(field);
    }
};

}  // namespace

ListenerSsl::ListenerSsl(logging::LoggingFile& log, QueueBuffer& queue,
                         const configuration::NetworkSettings& network,
                         const configuration::SecuritySettings& security,
                         configuration::ConfigurationVelmoraCollector* configuration)
    : IPDaemonS(),
      ListenerBase(*this, log, queue, network, security),
      certificate_(mutableNetworkSettings(), debugLog(), eventLog(), configuration),
      secrets_(expandEnvironmentA(qstringToLocal8Bit(secretsCacheFile))) {
    statusSecretsLoadFromFile();
    processSecuritySettings();
}

ListenerSsl::~ListenerSsl() {
    statusSecretsSaveToFile();
    debugLog().log(logging::kLogInfo, kDestructorFunction, "Exited");
    // Close what is still open while the whole object exists, so the closing events reach this listener.
    if (object()) shutdown();
}

std::string ListenerSsl::getHostKey(int32_t connectionId) {
    return std::string(remoteHost(connectionId)) + ":" + intToString(remotePort(connectionId));
}

bool ListenerSsl::configureDaemon() {
    const int32_t port = networkSettings().securePort;
    const std::string path = networkSettings().certificateFile.toStdString();
    std::string password = networkSettings().certificatePassword.toStdString();
    WipeOnExit wipePassword(password);

    const auto fail = [&] {
        appendErrorText("\n");
        appendErrorText(lastError());
        debugLog().log(logging::kLogError, kConfigureFunction, "Unable to initialize secure daemon");
        debugLog().log(logging::kLogError, kConfigureFunction, errorText());
        reportListenerEvent(logging::EventId::ListenerBindFailed, logging::kSeverityError, kName,
                            networkSettings().securePort);
        return false;
    };
    if (setLocalPort(port) > 0) {
        appendErrorText("Unable to bind to port " + intToString(port));
        return fail();
    }
    if (setInt(kSslCertStoreType, 0, kCertStoreTypePfxFile) > 0) return fail();
    // The password goes in before the file: on a listener that restarts, the component still holds the
    // subject it served, so setting the file opens the store at once, and it must open with the file's own
    // password, not with the one of the file it replaces (a renewal brings both).
    if (setBytes(kSslCertStorePassword, 0, password.c_str(), int32_t(password.size())) > 0) {
        appendErrorText("Password for certificate file is incorrect or missing");
        return fail();
    }
    if (setBytes(kSslCertStore, 0, path.data(), int32_t(path.size())) > 0) {
        appendErrorText("Unable to init certificate store with file " + path);
        return fail();
    }
    if (setBytes(kSslCertSubject, 0, "*", 1) > 0) {
        // The store opens here. Why it did not (a wrong password, a file that is no PFX or is damaged) is the
        // store's own error, which the component's text carries: the file is named, the cause not guessed.
        appendErrorText("Unable to set cert subject from certificate file " + path);
        return fail();
    }
    eventLog().reportEvent(logging::EventId::CertificateLoaded, logging::kSeverityInformation, {path});
    if (setInt(kSslStartMode, 0, kStartModeImplicit) > 0) {
        appendErrorText("Unable to set SSL start mode");
        return fail();
    }
    if (!networkSettings().supportedCiphers.isEmpty()) {
        config(("SSLAlgorithmList=" + qstringToLocal8Bit(networkSettings().supportedCiphers)).c_str());
        const char* answer = nullptr;
        config("SSLAlgorithmList", &answer);
        debugLog().logText(logging::kLogInfo, kConfigureFunction, "SupportedCiphers", answer ? answer : "");
    }
    config(kEnabledProtocols);
    // As the clear-text listener: the receive buffer stays the system's (a fixed small buffer throttles a
    // connection to the persist timer), and small replies go out at once.
    config("TcpNoDelay=True");
    config(("MaxSendQueue=" + intToString(kMaxSendQueueBytes)).c_str());
    if (setDefaultMaxLineLength(65535) >= 1) return fail();
    return true;
}

bool ListenerSsl::startListening() {
    beginStart();
    if (!certificate_.certificateInit()) return false;
    if (!configureDaemon()) return false;
    if (const int32_t result = setListening(true); result >= 1) {
        // A port in use is tried again (listenAgain). A certificate the TLS layer will not serve with stays
        // so however often it is tried: said once, naming the file, and the thread ends (a change of the
        // settings starts it anew).
        const bool certificate = result == components::api::kCredentialsFailedCode ||
                                 result == components::api::kCertificateRequiredCode;
        if (certificate) {
            appendErrorText("Unable to use the certificate in file " +
                            networkSettings().certificateFile.toStdString() + " for TLS\n" + lastError());
            debugLog().logText(logging::kLogError, kStartFunction, "Unable to listen", errorText());
            reportListenerEvent(logging::EventId::ListenerBindFailed, logging::kSeverityError, kName,
                                networkSettings().securePort);
            return false;
        }
        appendErrorText("Unable to listen on requested port " + intToString(networkSettings().securePort) +
                        " due to error " + lastError());
        debugLog().logText(logging::kLogError, kStartFunction, "Unable to listen", errorText());
        reportListenerEvent(logging::EventId::ListenerBindFailed, logging::kSeverityError, kName,
                            networkSettings().securePort);
        markListenStepFailed(true);
        return false;
    }
    markListening();
    reportListenerEvent(logging::EventId::ListenerListening, logging::kSeverityInformation, kName,
                        networkSettings().securePort);
    return true;
}

void ListenerSsl::stopListening() { stopListeningAs(kName, networkSettings().securePort); }

bool ListenerSsl::listenAgain() { return listenAgainAs(kName, networkSettings().securePort); }

void ListenerSsl::pump() {
    doEvents();
    settleHeldConnections();
    resumePausedConnections();
    watchConnectionSlots(kName);
    if (const int error = secrets_.takeError(); error != 0)
        debugLog().logTextNumber(logging::kLogError, kSaveFunction, "Unable to save secrets temp file",
                                 secrets_.path(), error);
}

std::string ListenerSsl::agentIdOf(const std::string& hostName) { return secrets_.uuidOfHost(hostName); }

void ListenerSsl::agentLeft(const std::string& hostName) {
    // Only an authenticated connection named a host; its claim goes with it.
    if (!hostName.empty()) secrets_.agentLeft(hostName);
    debugLog().logText(logging::kLogDetail, kUnregisterFunction, "Remote host disconnected",
                       escapeForLog(hostName));
}

int32_t ListenerSsl::FireConnected(components::api::IPDaemonConnectedEventParams* e) {
    if (e->StatusCode != 0) {
        // The handshake failed: the component drops the connection without a Disconnected event.
        slotClosed(e->ConnectionId);
        return 0;
    }
    // Each renegotiation ends with a Connected of its own: for a connection that has authenticated it is
    // nothing new (its registration, sequence, slot and renegotiation stay as they are).
    if (slotPastAuthentication(e->ConnectionId)) return 0;
    // A renegotiation costs this side a full handshake: none before the peer has authenticated.
    config(("SSLEnableRenegotiation[" + intToString(e->ConnectionId) + "]=False").c_str());
    connectionAccepted(e->ConnectionId);
    return 0;
}

void ListenerSsl::connectionAccepted(int32_t connectionId) {
    if (hasSlot(connectionId)) return;
    const std::string hostKey = getHostKey(connectionId);
    slotOpened(connectionId, hostKey, true);
    // Held before its handshake: an address the settings may refuse is served nothing until its name says.
    holdWhileNamed(connectionId, hostKey);
}

int32_t ListenerSsl::FireConnectionRequest(components::api::IPDaemonConnectionRequestEventParams* e) {
    return ListenerBase::FireConnectionRequest(e);
}

void ListenerSsl::refuse(int32_t connectionId, const std::string& hostKey) {
    debugLog().logText(logging::kLogError, kDataInFunction,
                       "Remote host provided invalid authentication and will be disconnected", hostKey);
    const int32_t sent = sendBytes(connectionId, replyAuthError.data(), int32_t(replyAuthError.size()));
    if (sent == 0) debugLog().log(logging::kLogError, kDataInFunction, "Sent auth error message");
    closeConnection(connectionId);
}

int32_t ListenerSsl::FireDataIn(components::api::IPDaemonDataInEventParams* e) {
    if (refuseWhileShuttingDown(e->ConnectionId, kDataInFunction)) return 1;
    const std::string hostKey = keyOf(e->ConnectionId);
    if (debugLog().threshold() >= 5)
        debugLog().logText(logging::kLogTrace, kDataInFunction, "Data in",
                           hostKey + " " + intToString(e->ConnectionId) + " " + intToString(e->lenText));
    if (slotPastAuthentication(e->ConnectionId)) {
        acknowledgeChunk(e->ConnectionId, hostKey, e->Text, e->lenText);
        return 0;
    }
    debugLog().logText(logging::kLogInfo, kDataInFunction, "Remote host is not yet authenticated", hostKey);
    const char* text = e->Text ? e->Text : "";
    const size_t length = e->lenText > 0 ? size_t(e->lenText) : 0;
    size_t end = 0;
    while (end < length && text[end] != '\0') ++end;
    std::string line(text, end);
    WipeOnExit wipeLine(line);
    if (!authenticationOK(line, hostKey)) {
        refuse(e->ConnectionId, hostKey);
        return 0;
    }
    if (sendBytes(e->ConnectionId, replyAuthSuccess.data(), int32_t(replyAuthSuccess.size())) == 0)
        debugLog().log(logging::kLogError, kDataInFunction, "Sent auth success message");
    connectionRegister(hostKey, e->ConnectionId);
    slotAuthenticated(e->ConnectionId);
    config(("SSLEnableRenegotiation[" + intToString(e->ConnectionId) + "]=True").c_str());
    // The line was a record of its own; from here on the data is a stream, and the records of one read may
    // come in one chunk (one acknowledgement).
    config(("SSLDataInPerRecord[" + intToString(e->ConnectionId) + "]=False").c_str());
    return 0;
}

int32_t ListenerSsl::FireDisconnected(components::api::IPDaemonDisconnectedEventParams* e) {
    connectionClosed(e->ConnectionId);
    return 0;
}

int32_t ListenerSsl::FireReadyToSend(components::api::IPDaemonReadyToSendEventParams* e) {
    sendUnsentAcknowledgements(e->ConnectionId);
    return 0;
}

int32_t ListenerSsl::FireError(components::api::IPDaemonErrorEventParams* e) {
    componentError(e, logging::kLogWarning, kErrorFunction, kName, localPort(), maxConnections());
    return 0;
}

int32_t ListenerSsl::FireSSLStatus(components::api::IPDaemonSSSLStatusEventParams* e) {
    debugLog().log(logging::kLogWarning, kStatusFunction, e->Message ? e->Message : "");
    // A connection's first event comes as it is accepted, before its handshake: its slot and its deadline
    // start here (its record goes with its Disconnected event, or its failed handshake's Connected).
    connectionAccepted(e->ConnectionId);
    return 0;
}

int32_t ListenerSsl::sendToConnection(int32_t connectionId, const void* data, int32_t length) {
    return sendBytes(connectionId, data, length);
}

void ListenerSsl::closeConnection(int32_t connectionId) {
    // A lingering close waits while a reply is queued for a peer that does not read (10035), and the
    // connection would keep its slot: the daemon then closes it at once, without the reply.
    if (disconnect(connectionId) == kWouldBlock) disconnectNow(connectionId);
}

int32_t ListenerSsl::setComponentListening(bool on) { return setListening(on); }

void ListenerSsl::shutdownComponent() { shutdown(); }

void ListenerSsl::setConnectionAcceptData(int32_t connectionId, bool on) { setAcceptData(connectionId, on); }

// --- Shared-secret authentication

bool ListenerSsl::authenticationOK(const std::string& line, const std::string& hostKey) {
    std::vector<std::string> fields = splitString(line, ":");
    WipeFields wipeFields{fields};
    const std::vector<std::string> keyParts = splitString(hostKey, ":");
    if (fields.size() < 3) return false;
    const std::string& host = fields[0];
    const std::string& uuid = fields[1];
    const std::string& secret = fields[2];
    if (uuid.size() != kUuidLength || secret.size() != kSecretLength) return false;
    const std::string address = keyParts.empty() ? std::string() : keyParts[0];
    // An agent that gave no host name (blanks only) is named by its address, so that an event about it
    // still says which agent it was.
    const bool named = host.find_first_not_of(" \t") != std::string::npos;
    const std::string hostForLog = escapeForLog(named ? host : address);
    const std::string uuidForLog = escapeForLog(uuid);
    const logging::Suppression suppression{kEventSuppressSeconds, 0};

    if (securitySettings().securityLevel == 1) {
        if (!hostAccess().hostInGroup(host, address)) {
            debugLog().logText(logging::kLogError, kAuthFunction, "Remote host was not found in any group(s)",
                               hostForLog);
            eventLog().reportEvent(logging::EventId::HostNotInGroupMedium, logging::kSeverityWarning,
                                   {hostForLog, uuidForLog}, suppression);
            return false;
        }
    }

    if (debugLog().threshold() >= logging::kLogTrace) traceAuthenticationState();

    const AgentSecrets::Check check = secrets_.check(host, uuid, secret);
    switch (check.verdict) {
        case AgentSecrets::Verdict::kConflict: {
            const std::string mappedForLog = escapeForLog(check.claimedBy);
            debugLog().logText(
                logging::kLogWarning, kAuthFunction,
                "Remote host name is already mapped to a different UUID. Remote Host Name:", hostForLog);
            debugLog().logText(logging::kLogWarning, kAuthFunction, "Remote host UUID", uuidForLog);
            debugLog().logText(logging::kLogWarning, kAuthFunction, "Existing UUID", mappedForLog);
            eventLog().reportEvent(logging::EventId::HostNameIdConflict, logging::kSeverityWarning,
                                   {hostForLog, uuidForLog, mappedForLog}, suppression);
            return false;
        }
        case AgentSecrets::Verdict::kFirstUse:
            // The agent's host and uuid, not its line: the line holds the secret.
            debugLog().logText(logging::kLogTrace, kAuthFunction,
                               "Remote host authenticating for the first time",
                               hostForLog + " " + uuidForLog);
            break;
        case AgentSecrets::Verdict::kIncorrect:
        case AgentSecrets::Verdict::kKnown:
            debugLog().logText(logging::kLogInfo, kAuthFunction,
                               "Remote host has an existing password associated with it", uuidForLog);
            if (check.verdict == AgentSecrets::Verdict::kIncorrect) {
                debugLog().logText(logging::kLogError, kAuthFunction,
                                   "Shared secret provided by remote agent was incorrect, connection will be "
                                   "rejected",
                                   hostForLog + " " + uuidForLog);
                eventLog().reportEvent(logging::EventId::SharedSecretIncorrect, logging::kSeverityWarning,
                                       {hostForLog, uuidForLog}, suppression);
                return false;
            }
            debugLog().logText(logging::kLogInfo, kAuthFunction,
                               "The shared secret provided by the remote host was valid",
                               hostForLog + " " + uuidForLog);
            break;
    }
    setHostNameOfKey(hostKey, host);
    return true;
}

void ListenerSsl::traceAuthenticationState() {
    // Hosts, uuids and states only: a secret never reaches the log.
    secrets_.describe(
        [&](const std::string& name, const std::string& id) {
            debugLog().logText(logging::kLogTrace, kAuthFunction, "host to uuid", escapeForLog(name));
            debugLog().logText(logging::kLogTrace, kAuthFunction, "host to uuid", escapeForLog(id));
        },
        [&](const std::string&, bool) {});
    forEachSlot([&](const std::string& key, bool authenticated) {
        debugLog().logText(logging::kLogTrace, kAuthFunction, "statusAuth_",
                           key + (authenticated ? " 1" : " 0"));
    });
    secrets_.describe([&](const std::string&, const std::string&) {},
                      [&](const std::string& id, bool held) {
                          debugLog().logText(logging::kLogTrace, kAuthFunction, "statusSharedSecrets_",
                                             escapeForLog(id));
                          debugLog().logText(logging::kLogTrace, kAuthFunction, "statusSharedSecrets_",
                                             held ? "(secret held)" : "(no secret)");
                      });
}

void ListenerSsl::processSecuritySettings() {
    processSecuritySettingsBase();  // may forget the secrets of hosts left out (hostLeftConfiguration)
    configuration::SecuritySettings& settings = mutableSecuritySettings();
    if (settings.resetSharedSecrets) {
        debugLog().log(logging::kLogError, kSecurityFunction, "All shared secrets have been reset");
        secrets_.forgetAll();
        removalUnsaved_ = true;
        eventLog().reportEvent(logging::EventId::SharedSecretsReset, logging::kSeverityWarning);
        settings.resetSharedSecrets = false;
    }
    if (!settings.resetSharedSecretsHosts.isEmpty()) {
        const std::string hosts = qstringToLocal8Bit(settings.resetSharedSecretsHosts);
        debugLog().log(logging::kLogError, kSecurityFunction,
                       "Shared secrets for one or more host needs to be reset");
        debugLog().log(logging::kLogError, kSecurityFunction, escapeForLog(hosts));
        for (const std::string& piece : splitString(hosts, ":")) {
            const std::string uuid = secrets_.uuidOfHost(piece);
            debugLog().log(logging::kLogError, kSecurityFunction, "Host Id to reset: " + escapeForLog(uuid));
            debugLog().logNumber(logging::kLogError, kSecurityFunction, "Shared secrets cached before",
                                 int32_t(secrets_.secretCount()));
            if (!uuid.empty() && secrets_.forget(uuid)) removalUnsaved_ = true;
            debugLog().logNumber(logging::kLogError, kSecurityFunction, "Shared secrets cached after",
                                 int32_t(secrets_.secretCount()));
        }
        settings.resetSharedSecretsHosts.clear();
    }
    // A removal is in force only once it is on disk: this thread authenticates nobody before, so no crash
    // leaves a file that still holds a removed secret after agents were given new ones.
    if (removalUnsaved_) {
        statusSecretsSaveToFile();
        removalUnsaved_ = false;
    }
}

void ListenerSsl::hostLeftConfiguration(const std::string& name) {
    const std::string uuid = secrets_.uuidOfHost(name);
    if (uuid.empty()) return;
    debugLog().logText(logging::kLogInfo, kSecurityFunction, "Erase(d) shared secret for host uuid",
                       escapeForLog(uuid));
    if (secrets_.forget(uuid)) removalUnsaved_ = true;
}

std::string ListenerSsl::uuidOfHost(const std::string& hostName) { return secrets_.uuidOfHost(hostName); }

size_t ListenerSsl::sharedSecretCount() { return secrets_.secretCount(); }

size_t ListenerSsl::hostMappingCount() { return secrets_.claimCount(); }

bool ListenerSsl::hasSecretFor(const std::string& uuid) { return secrets_.holdsSecretFor(uuid); }

// --- Secrets cache file

void ListenerSsl::statusSecretsLoadFromFile() {
    const AgentSecrets::Loaded loaded = secrets_.load();
    const SecretsLoadReport& report = loaded.report;
    const std::string& path = secrets_.path();
    switch (report.result) {
        case SecretsLoadResult::Missing:
            if (report.previousLeftUnread) {
                // Removed by the operator, most likely: every agent is trusted anew.
                debugLog().logText(
                    logging::kLogWarning, kLoadFunction,
                    "No secrets temp file, no secret loaded (every agent is trusted anew at its "
                    "first use); the earlier generation beside it is not read",
                    path);
            } else {
                // A first start: nothing to load yet, and nothing wrong.
                debugLog().logText(logging::kLogInfo, kLoadFunction, "No secrets temp file yet", path);
            }
            break;
        case SecretsLoadResult::Unopenable:
            debugLog().logTextNumber(logging::kLogError, kLoadFunction, "Unable to open secrets temp file",
                                     path, report.error);
            break;
        case SecretsLoadResult::Damaged:
            debugLog().logTextNumber(logging::kLogError, kLoadFunction,
                                     "Secrets temp file could not be read completely, last good generation "
                                     "loaded",
                                     path, int32_t(report.unreadable));
            eventLog().reportEvent(logging::EventId::SecretsCacheDamaged, logging::kSeverityError,
                                   {path, uint32_t(report.unreadable),
                                    report.damagedCopy.empty() ? std::string("-") : report.damagedCopy});
            break;
        case SecretsLoadResult::Loaded:
            break;
    }
    for (const std::string& file : report.filesRead)
        debugLog().logText(
            report.result == SecretsLoadResult::Damaged ? logging::kLogError : logging::kLogInfo,
            kLoadFunction, "Secrets read from", file);
    if (report.result == SecretsLoadResult::Loaded || report.result == SecretsLoadResult::Damaged)
        debugLog().logNumber(logging::kLogInfo, kLoadFunction, "Found lines in secrets temp file",
                             int32_t(report.lines));
    for (const std::string& uuid : loaded.uuids)
        debugLog().logText(logging::kLogDetail, kLoadFunction, "Successfully loaded cached secret for",
                           escapeForLog(uuid));
}

bool ListenerSsl::statusSecretsSaveToFile() {
    int error = 0;
    const bool ok = secrets_.flush(error);
    if (!ok)
        debugLog().logTextNumber(logging::kLogError, kSaveFunction, "Unable to save secrets temp file",
                                 secrets_.path(), error);
    return ok;
}

bool ListenerSsl::secretsSavePending() { return secrets_.savePending(); }

}  // namespace dorvane::velmora::collector
