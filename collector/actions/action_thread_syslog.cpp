#include "collector/actions/action_thread_syslog.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "collector/formatters/event_formatter.h"
#include "collector/formatters/variable_expansion.h"
#include "common/computer_names.h"
#include "common/debug_names.h"
#include "common/local_time.h"
#include "common/log_escape.h"
#include "common/string_helpers.h"
#include "common/win32_error_text.h"
#include "libs/protocol/event_log_helpers.h"
#include "libs/protocol/queued_envelope.h"

namespace dorvane::velmora::collector {

namespace {

using Names = logging::DebugNames<"dorvane::velmora::collector::ActionThreadSyslog">;

constexpr size_t kHeadBufferSize = 8192;

const configuration::ActionSyslog kNoSettings{};

// The text formatted into a buffer of kHeadBufferSize characters and taken up to its first zero character.
template <typename... Args>
std::string formatHead(const char* format, Args... args) {
    char buffer[kHeadBufferSize];
    std::snprintf(buffer, sizeof buffer, format, args...);
    return std::string(buffer);
}

// A sender's error text, and the system's words for its Winsock code when it has one.
template <typename Sender>
std::string senderError(const Sender& sender) {
    if (sender.errorCode() == 0) return sender.errorText();
    return sender.errorText() + ": " + win32ErrorText(sender.errorCode());
}

// Each piece of `text` between `separator`s (empty pieces dropped) followed by one blank.
std::string piecesWithBlanks(const std::string& text, const std::string& separator) {
    std::string out;
    for (const std::string& piece : splitString(text, separator)) out += piece + " ";
    return out;
}

}  // namespace

ActionThreadSyslog::ActionThreadSyslog(logging::LoggingFile& log, const configuration::ActionConfig& config,
                                       bool withBackup)
    : ActionThread(log, config, withBackup) {
    ensureSender();
    log_.log(logging::kLogWarning, Names::of<"ActionThreadSyslog">, "Initialized");
}

ActionThreadSyslog::~ActionThreadSyslog() {
    udpSender_.reset();
    tcpSender_.reset();
    log_.log(logging::kLogWarning, Names::of<"~ActionThreadSyslog">, "Destroyed");
}

void ActionThreadSyslog::settingsApplied() {
    // Named after the call that handed the settings over: to the reader this is the end of that change.
    log_.log(logging::kLogWarning, Names::of<"setConfig">, "Config updated");
}

void ActionThreadSyslog::ensureSender() {
    win32::CriticalSectionLock guard(&configLock_);
    const configuration::ActionSyslog* settings = actionConfig_.syslogSettings.get();
    const bool useTcp = settings != nullptr && settings->SyslogUseTCP != 0;
    if (useTcp && tcpSender_ == nullptr) {
        udpSender_.reset();
        tcpSender_ = std::make_unique<CSyslogTCP>();
        // A stop ends a wait for the receiver at once.
        tcpSender_->setCancel(&stopRequested_);
    } else if (!useTcp && udpSender_ == nullptr) {
        tcpSender_.reset();
        udpSender_ = std::make_unique<CUdp>();
    }
}

bool ActionThreadSyslog::connect() {
    const configuration::ActionSyslog* settings = actionConfig_.syslogSettings.get();
    if (settings == nullptr) return false;
    // A value missing in the registry left the receiver unnamed: nobody is asked (a look-up of no host was
    // never meant), and the line says which value is missing.
    if (receiverUnnamed()) {
        lastError_ = actionConfig_.incompleteText();
        return false;
    }
    ensureSender();
    if (settings->SyslogUseTCP == 0) {
        if (udpSender_->open(settings->SyslogHost, settings->SyslogPort) == 0) return true;
        lastError_ = senderError(*udpSender_);
        return false;
    }
    if (tcpSender_->connect(settings->SyslogHost, settings->SyslogPort) == 0) return true;
    lastError_ = senderError(*tcpSender_);
    return false;
}

bool ActionThreadSyslog::receiverUnnamed() const {
    const configuration::ActionSyslog* settings = actionConfig_.syslogSettings.get();
    return settings != nullptr && !settings->isValid() && !actionConfig_.missingValue.isEmpty();
}

std::string ActionThreadSyslog::deliveryTarget() {
    const configuration::ActionSyslog* settings = actionConfig_.syslogSettings.get();
    // None named. The reading stopped at a missing value: the port and the protocol it never got to are
    // defaults, not where the action would send.
    if (settings == nullptr || settings->SyslogHost.empty() || receiverUnnamed()) return std::string();
    return escapeForLog(settings->SyslogHost) + ":" + std::to_string(settings->SyslogPort) +
           (settings->SyslogUseTCP == 0 ? " (UDP)" : " (TCP)");
}

void ActionThreadSyslog::disconnect() {
    // Closing failures are kept in the sender's error text.
    if (udpSender_ != nullptr) udpSender_->close();
    if (tcpSender_ != nullptr) tcpSender_->close();
}

bool ActionThreadSyslog::processItem(QueuedEnvelope& item) {
    const PBData& envelope = item.envelope();
    for (int i = 0; i < envelope.eventlog_size(); ++i) {
        if (isProcessed(item, i)) continue;
        if (stopping()) return false;
        if (sendEvent(envelope.eventlog(i), envelope.group(), envelope.ipaddress())) {
            markProcessed(item, i);
            continue;
        }
        if (udpSender_ != nullptr && udpSender_->errorCode() == win32::WSAEMSGSIZE) {
            // The record's line is larger than any datagram: no receiver takes it, now or later. It stays
            // unprocessed and the others go on; it fails neither the item nor the pass, so it pauses nothing
            // and is not kept for a retry (unless the item comes back for another record's sake).
            leaveOut(envelope, i);
            continue;
        }
        // The receiver failed as a whole (a TCP send, a UDP receiver that refuses datagrams): the pass ends
        // and the item waits for the next one, expired or not, as after a failed connect. A TCP connection
        // may hold part of the line: it is closed so that no other record ever continues it.
        if (tcpSender_ != nullptr) {
            lastError_ = senderError(*tcpSender_);
            tcpSender_->close();
        } else if (udpSender_ != nullptr) {
            lastError_ = senderError(*udpSender_);
        }
        connectionLost_ = true;
        return false;
    }
    return true;
}

void ActionThreadSyslog::leaveOut(const PBData& envelope, int index) {
    const PBEventLog& record = envelope.eventlog(index);
    const std::string which = envelope.hostname() + '\0' + std::to_string(envelope.sequencenr()) + ':' +
                              std::to_string(index) + ':' + std::to_string(record.eventnumber());
    // Said once per record: an item that comes back (another of its records failed) tries it again quietly.
    if (std::find(leftOut_.begin(), leftOut_.end(), which) != leftOut_.end()) return;
    if (leftOut_.size() >= kLeftOutMemory) leftOut_.pop_front();
    leftOut_.push_back(which);
    log_.logText(logging::kLogError, Names::of<"processItem">, "Record cannot be sent and is left out",
                 actionAndTarget() + ": record " + std::to_string(record.eventnumber()) + " of host " +
                     escapeForLog(envelope.hostname()) + " (sequence " +
                     std::to_string(envelope.sequencenr()) + ", record " + std::to_string(index + 1) +
                     " of " + std::to_string(envelope.eventlog_size()) + "): " + senderError(*udpSender_));
}

bool ActionThreadSyslog::sendEvent(const PBEventLog& record, const std::string& group,
                                   const std::string& ipAddress) {
    const configuration::ActionSyslog& settings =
        actionConfig_.syslogSettings != nullptr ? *actionConfig_.syslogSettings : kNoSettings;
    const std::string prefix = expandEventVariables(record, settings.prefixText, group, ipAddress);
    std::string line = formatSyslogLine(record, prefix, settings.SyslogFormat);
    // One record is one line: a line break inside it (from the agent's fields or the hex dump) would let a
    // record pass for several, and a zero character would end the text before its line end; each becomes a
    // blank.
    std::replace_if(
        line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
    if (settings.SyslogUtf8 && !line.empty()) {
        std::string converted = ansiToUtf8(line);
        if (!converted.empty()) line = std::move(converted);
    }
    line += "\r\n";
    const int length = static_cast<int>(line.size());
    if (settings.SyslogUseTCP == 0) return udpSender_ != nullptr && udpSender_->send(line.data(), length);
    return tcpSender_ != nullptr && tcpSender_->send(line.data(), length) == 0;
}

std::string ActionThreadSyslog::formatSyslogLine(const PBEventLog& record, const std::string& prefix,
                                                 int32_t format) {
    const configuration::ActionSyslog& settings =
        actionConfig_.syslogSettings != nullptr ? *actionConfig_.syslogSettings : kNoSettings;
    const int priority = syslogPriority(record.log(), record.severity());
    const char* host = computerFqdn.c_str();
    const auto type = static_cast<uint32_t>(record.severity());
    if (format == 0) {
        // An empty delimiter would put a zero character into the line; a blank takes its place.
        const std::string delimiter =
            settings.delimiterText.empty() ? std::string(" ") : settings.delimiterText;
        const char d = delimiter[0];
        std::string line =
            formatHead("<%d> %s: %s[%s-%" PRId64 "]ID=%d%c%s%c%s%c%s%c", priority, host, prefix.c_str(),
                       record.strdatetime().c_str(), record.eventnumber(), record.eventid(), d,
                       record.computer().c_str(), d, record.log().c_str(), d, record.source().c_str(), d);
        if (record.has_category()) line += record.category() + delimiter;
        line += std::string(eventTypeName(type)) + delimiter;
        if (record.has_user()) line += record.user() + delimiter;
        if (record.has_message()) line += piecesWithBlanks(record.message(), "\r\n");
        if (record.has_binary() && !record.binary().empty()) line += delimiter + hexDump(record.binary(), 0);
        return line;
    }
    if (format == 1) {
        const char* accountKind = !record.has_user()             ? ""
                                  : endsWith(record.user(), "$") ? "computer"
                                                                 : "user";
        const std::string timestamp = formatSyslogTimestamp();
        std::string line = formatHead(
            "<%d>%s %s MSWinEventLog\t%d\t%s\t%u\t%s\t%d\t%s\t%s\t%s\t%s\t%s\t%s", priority,
            timestamp.c_str(), host, settings.SyslogSnareCriticality, record.log().c_str(), lineCounter_++,
            record.strdatetime().c_str(), record.eventid(), record.source().c_str(), record.user().c_str(),
            accountKind, eventTypeName(type), record.computer().c_str(), record.category().c_str());
        if (record.has_message())
            line += "\t" + piecesWithBlanks(piecesWithBlanks(record.message(), "\r\n"), "\t");
        return line;
    }
    return std::string();
}

uint16_t ActionThreadSyslog::syslogPriority(const std::string& logName, int32_t type) {
    int severity = 0;
    switch (type) {
        case 1:
        case 128:
            severity = 3;
            break;
        case 2:
        case 16:
            severity = 4;
            break;
        case 4:
        case 8:
            severity = 6;
            break;
        default:
            break;
    }
    int32_t facility = 0;
    if (const configuration::ActionSyslog* settings = actionConfig_.syslogSettings.get()) {
        const auto it = settings->facilityMapping.find(eventLogClass(logName));
        if (it != settings->facilityMapping.end()) facility = it->second;
    }
    return static_cast<uint16_t>(facility * 8 + severity);
}

int32_t ActionThreadSyslog::eventLogClass(const std::string& logName) {
    if (logName.size() < 2) return 0;
    const auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
    const char first = lower(logName[0]);
    // Both letters in either case: "DNS Server" and "dns server" alike.
    const char second = lower(logName[1]);
    switch (first) {
        case 'a':
            return 0;
        case 's':
            return second == 'e' ? 1 : second == 'y' ? 2 : 0;
        case 'd':
            return second == 'i' ? 3 : second == 'n' ? 5 : 0;
        case 'f':
            return 4;
        default:
            return 0;
    }
}

}  // namespace dorvane::velmora::collector
