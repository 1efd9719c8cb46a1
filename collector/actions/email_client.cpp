#include "collector/actions/email_client.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "collector/actions/address_variables.h"
#include "collector/actions/smtp_line_limit.h"
#include "collector/formatters/event_formatter_html.h"
#include "collector/formatters/event_formatter_html_legacy.h"
#include "collector/formatters/event_formatter_html_modern.h"
#include "collector/formatters/event_formatter_mini.h"
#include "collector/formatters/event_formatter_plaintext.h"
#include "collector/formatters/variable_expansion.h"
#include "common/computer_names.h"
#include "common/debug_names.h"
#include "common/log_escape.h"
#include "common/logging_file.h"
#include "common/string_helpers.h"
#include "libs/protocol/event_log_helpers.h"
#include "platform/win32/clock.h"

namespace dorvane::velmora::collector {
namespace {

using Names = logging::DebugNames<"dorvane::velmora::collector::EmailClient">;
constexpr int32_t kNoTls = 3;
constexpr int32_t kImplicitTls = 1;
constexpr int32_t kStartTls = 2;
constexpr const char* kProtocolsWide = "SSLEnabledProtocols=4080";
constexpr const char* kProtocolsNarrow = "SSLEnabledProtocols=240";
constexpr int32_t kImportanceHigh = 1;
constexpr int32_t kImportanceLow = 3;

// Every CR and LF of a header value from agent fields becomes a blank, so no field starts a header line.
std::string withoutLineBreaks(std::string text) {
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    return text;
}

// "\r\n" first, so a pair becomes one blank, then the lone ones.
std::string lineBreaksToBlanks(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        out += (text[i] == '\r' || text[i] == '\n') ? ' ' : text[i];
    }
    return out;
}

// At most `limit` bytes ending in "...", never cutting a UTF-8 sequence.
std::string shortened(const std::string& text, size_t limit) {
    if (text.size() <= limit) return text;
    size_t keep = limit - 3;
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    return text.substr(0, keep) + "...";
}

std::string localPath(const QString& text) { return qstringToLocal8Bit(expandEnvironment(text)); }

// How attempt `tlsType` reaches a server, for the failure lines.
template <class Server>
const char* variantText(const Server& server, int32_t tlsType) {
    return server.sslMode == 0 ? "" : tlsType < 2 ? " (TLS from the connect)" : " (STARTTLS)";
}

// Ends the stop's phase (a setup or a submit) on every way out.
class StopPhase {
  public:
    explicit StopPhase(MailStop* stop) : stop_(stop) {}
    ~StopPhase() {
        if (stop_ != nullptr) stop_->end();
    }
    StopPhase(const StopPhase&) = delete;
    StopPhase& operator=(const StopPhase&) = delete;

  private:
    MailStop* stop_;
};

}  // namespace

EmailClient::EmailClient(logging::LoggingFile* debugLog)
    : eventLog_("Velmora Collector"), debugLog_(debugLog), mxCache_(std::make_unique<network::MxCache>()) {}

EmailClient::~EmailClient() {
    // The component goes with this object: a stop must no longer reach it.
    if (mailStop_ != nullptr) mailStop_->attach(MailStop::Slot::Mailer, nullptr);
    formatter_.reset();
    mxCache_.reset();
    // Attachment files are reset's to delete; an empty private folder goes with the client.
    if (!privateFolder_.empty()) ::rmdir(privateFolder_.c_str());
}

const configuration::ActionSmtp& EmailClient::smtp() const {
    static const configuration::ActionSmtp kNone;
    return settings_.smtpSettings ? *settings_.smtpSettings : kNone;
}

void EmailClient::debugText(int level, std::string_view function, const char* message,
                            const std::string& text) const {
    // Texts from the server (its replies inside an error text) are escaped: a line break cannot forge a line.
    if (debugLog_) debugLog_->logText(level, function, message, escapeForLog(text));
}

int32_t EmailClient::FireTrace(components::api::HTMLMailerSTraceEventParams* e) {
    // The component's own notices (direction 2), such as an image it did not embed; not the session's lines.
    constexpr int32_t kTraceInfo = 2;
    if (e->Direction != kTraceInfo || e->Message == nullptr) return 0;
    debugText(3, Names::of<"FireTrace">, "Mail component", e->Message);
    return 0;
}

int32_t EmailClient::FireSSLServerAuthentication(
    components::api::HTMLMailerSSSLServerAuthenticationEventParams* e) {
    if (settings_.accept_any_ssl_cert) {
        if (!e->Accept && debugLog_)
            debugLog_->logText(
                2, Names::of<"FireSSLServerAuthentication">,
                "Accepting a server certificate that failed the check (accept_any_ssl_cert)",
                escapeForLog(std::string(getText(kMailServer)) + ": " + (e->Status ? e->Status : "")));
        e->Accept = 1;
    }
    // A refused certificate is a reason of its own, not a TLS variant the server lacks (see connect).
    certificateRefused_ = e->Accept == 0;
    return 0;
}

void EmailClient::setConfig(const configuration::ActionConfig& settings) {
    settings_ = settings;
    if (settings_.limitEnabled) {
        thresholdCount_ = settings_.limit_value;
        thresholdPeriod_ = settings_.limit_period;
        thresholdPeriodSeconds_ = settings_.limit_scale == 0   ? settings_.limit_period * 60
                                  : settings_.limit_scale == 1 ? settings_.limit_period * 3600
                                                               : settings_.limit_period;
        thresholdUnit_ = settings_.limit_scale;
        if (debugLog_)
            debugLog_->logNumber(1, Names::of<"setConfig">, "Enable a threshold of", settings_.limit_value);
    } else {
        thresholdCount_ = 0;
        thresholdPeriod_ = 0;
    }
}

void EmailClient::chooseFormatter() {
    formatter_.reset();
    const bool keepSpaces = smtp().SmtpHtmlKeepSpaces;
    switch (smtp().SmtpStyle) {
        case 1:
            formatter_ = std::make_unique<EventFormatterMini>(keepSpaces);
            break;
        case 2:
            formatter_ = std::make_unique<EventFormatterHtmlLegacy>(keepSpaces);
            break;
        case 3:
            formatter_ = std::make_unique<EventFormatterHtmlModern>(keepSpaces);
            break;
        default:
            if (smtp().SmtpStyle != 0 && debugLog_)
                debugLog_->logNumber(1, Names::of<"connect">, "Unknown e-mail style, using plain text",
                                     smtp().SmtpStyle);
            formatter_ = std::make_unique<EventFormatterPlaintext>(keepSpaces);
            break;
    }
}

std::vector<EmailClient::Server> EmailClient::serverList(bool& direct) {
    std::vector<Server> list;
    const auto& servers = smtp().servers;
    direct = servers.empty() || (servers.size() == 1 && servers[0].host.empty());
    if (direct) {
        const std::vector<std::string> recipients = splitString(smtp().SmtpRecipients, ",");
        if (recipients.empty()) return list;
        for (const std::string& host : mxCache_->hostList(recipients[0])) {
            if (int32_t(list.size()) == kMaxMailExchangers) break;
            list.push_back({0, host, directDeliveryPort_, {}, {}});
            preferredTlsType_[host] = 0;
        }
        return list;
    }
    for (const auto& s : servers) {
        if (preferredTlsType_.find(s.host) == preferredTlsType_.end()) {
            debugText(3, Names::of<"connect">, "Initializing preferred TLS type to 0 for", s.host);
            preferredTlsType_[s.host] = 0;
        }
        list.push_back({s.sslMode, s.host, s.port, s.user, s.password});
    }
    return list;
}

int32_t EmailClient::attempt(const Server& server, int32_t tlsType) {
    if (server.sslMode == 0) {
        setInt(kSSLStartMode, kNoTls);
    } else {
        // Attempts 1 and 3 repeat 0 and 2 with the older protocols. Their start mode is set as well: the
        // component keeps the last one, and a connect that starts at attempt 1 or 3 (the variant that worked
        // last time) after a server without TLS would otherwise go in clear text.
        setInt(kSSLStartMode, tlsType < 2 ? kImplicitTls : kStartTls);
        config(tlsType % 2 == 0 ? kProtocolsWide : kProtocolsNarrow);
    }
    setText(kMailServer, server.host.c_str());
    setInt(kMailPort, server.port);
    // Always both, empty for a server without credentials, so no server receives another's.
    setText(kUser, server.user.c_str());
    setText(kPassword, server.password.c_str());
    return HTMLMailerS::connect();
}

bool EmailClient::ensurePrivateFolder() {
    std::string parent = localPath(settings_.tempDirectory);
    if (parent.empty()) {
        std::error_code ec;
        parent = std::filesystem::temp_directory_path(ec).string();
        if (ec) parent = "/tmp";
    }
    if (!privateFolder_.empty() && parent == privateFolderParent_) return true;
    std::string pattern = parent + "/velmora_mail_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        debugText(1, Names::of<"connect">, "Unable to create the folder for the mail's files in", parent);
        return false;
    }
    if (!privateFolder_.empty()) ::rmdir(privateFolder_.c_str());
    privateFolder_ = pattern;
    privateFolderParent_ = parent;
    return true;
}

void EmailClient::afterConnect() {
    setText(kMessageDate, "*");
    setText(kMessageId, "*");
    if (smtp().SmtpImportanceLiteral) {
        if (smtp().SmtpImportanceHigh) {
            setInt(kImportance, kImportanceHigh);
        } else if (smtp().SmtpImportanceLow) {
            setInt(kImportance, kImportanceLow);
        }
    }
    config(smtp().htmlSettings.charset.empty() ? "Charset=" : smtp().htmlSettings.charsetHeader().c_str());
    if (ensurePrivateFolder()) config(("TempFilePath=" + privateFolder_).c_str());
    // A recipient the server refuses does not cost the others their mail (submit names the refused ones).
    config("StopOnToErrors=False");
}

void EmailClient::disconnectServer() { HTMLMailerS::disconnect(); }

void EmailClient::logFailedTry(const std::string& target, int level) const {
    // As the other actions' failure lines: the action, where it delivers, and why not.
    if (debugLog_)
        debugLog_->logText(level, Names::of<"connect">, "Unable to connect to SMTP server due to error",
                           failureText(target));
}

std::string EmailClient::failureText(const std::string& target) const {
    return "\"" + escapeForLog(qstringToLocal8Bit(settings_.name)) + "\"" +
           (target.empty() ? "" : " at " + escapeForLog(target)) + ": " + escapeForLog(lastError_);
}

void EmailClient::setMailStop(MailStop* stop) {
    if (mailStop_ != nullptr) mailStop_->attach(MailStop::Slot::Mailer, nullptr);
    mailStop_ = stop;
    if (mailStop_ != nullptr) mailStop_->attach(MailStop::Slot::Mailer, this);
    // A mail exchangers' query is part of the connection's setup: the stop ends it as well.
    mxCache_->setQueryObserver([this](components::api::ComponentWrapper* query) {
        if (mailStop_ != nullptr) mailStop_->attach(MailStop::Slot::Lookup, query);
    });
}

bool EmailClient::connect() {
    lastError_.clear();
    lastErrorCode_ = 0;
    chooseFormatter();
    if (mailStop_ != nullptr && !mailStop_->beginSetup()) {
        lastError_ = "Interrupted.";
        connected_ = false;
        return false;
    }
    const StopPhase phase(mailStop_);
    bool direct = false;
    connectedTarget_.clear();
    // Incomplete settings name no server by accident: nobody is asked (a look-up of the mail exchangers of
    // no recipient was never meant), and the line says which value is missing.
    const auto& configured = smtp().servers;
    const bool noServer = configured.empty() || (configured.size() == 1 && configured[0].host.empty());
    const std::vector<Server> servers =
        noServer && !settings_.missingValue.isEmpty() ? std::vector<Server>() : serverList(direct);
    if (servers.empty()) {
        if (!settings_.missingValue.isEmpty()) {
            lastError_ = settings_.incompleteText() + ", and no SMTP server is configured";
            logFailedTry("no server");
        } else if (direct) {
            const network::MxCache::QueryError e = mxCache_->lastQueryError();
            lastError_ = "No mail exchanger found for the first recipient's domain" +
                         (e.text.empty() ? std::string() : " (" + e.text + ")");
            lastErrorCode_ = e.code;
            const std::vector<std::string> recipients = splitString(smtp().SmtpRecipients, ",");
            logFailedTry(recipients.empty()
                             ? "no recipient"
                             : "the mail exchangers of " + network::MxCache::mailDomainOf(recipients[0]));
        } else {
            lastError_ = "No SMTP server configured";
            logFailedTry("no server");
        }
    }
    std::vector<std::string> failures;
    for (size_t k = 0; k < servers.size() && !interrupted(); ++k) {
        const Server& server = servers[k];
        const int32_t tries = server.sslMode != 0 ? 4 : 1;
        if (debugLog_) {
            // A server's name may hold an agent's values (its variables): escaped, as every such text.
            debugLog_->logTextNumber(3, Names::of<"connect">, "Attempt connection to ",
                                     escapeForLog(server.host), server.port);
            debugLog_->logNumber(3, Names::of<"connect">, "Max tries: ", tries);
        }
        // A host remembered with a TLS variant that its server no longer has (its TLS setting was turned
        // off) starts from the first, so the server is still tried.
        int32_t first = preferredTlsType_[server.host];
        if (first >= tries) first = 0;
        for (int32_t i = first; i < tries && !interrupted(); ++i) {
            if (debugLog_) debugLog_->logNumber(4, Names::of<"connect">, "Attempt", i);
            certificateRefused_ = false;
            const int32_t code = attempt(server, i);
            if (code == 0) {
                if (server.sslMode != 0 && i > 0) preferredTlsType_[server.host] = i;
                connectedTarget_ = server.host + ":" + std::to_string(server.port) + variantText(server, i);
                afterConnect();
                if (!direct && k == 1) {
                    const Server& primary = servers[0];
                    eventLog_.reportEvent(logging::EventId::SmtpSecondaryHostUsed, logging::kSeverityWarning,
                                          {escapeForLog(server.host), std::to_string(server.port),
                                           escapeForLog(primary.host), std::to_string(primary.port),
                                           escapeForLog(lastError_), qstringToLocal8Bit(settings_.name)},
                                          {3600, 0});
                }
                connected_ = true;
                return true;
            }
            preferredTlsType_[server.host] = 0;
            lastError_ = HTMLMailerS::lastError();
            lastErrorCode_ = code;
            debugText(4, Names::of<"connect">, "Connection was unsuccessful", lastError_);
            // A failed handshake of a TLS variant is expected while the variants are tried, but a
            // certificate that was refused is a reason the administrator must hear of. An expected failure
            // with a variant still to come is a detail of the search (level 4); the last one ends the
            // server's attempts and is said as the connect's failure.
            const bool expected = server.sslMode != 0 && code == kTlsHandshakeFailed && !certificateRefused_;
            logFailedTry(server.host + ":" + std::to_string(server.port) + variantText(server, i),
                         expected && i + 1 < tries ? 4 : 1);
            if (!expected)
                failures.push_back(escapeForLog(server.host) + "@" + std::to_string(server.port) + " (" +
                                   escapeForLog(lastError_) + ")");
        }
    }
    // A stop's interruption is no failure of the servers.
    if (!failures.empty() && !interrupted()) {
        std::string joined;
        for (const std::string& f : failures) joined += (joined.empty() ? "" : "\n") + f;
        eventLog_.reportEvent(logging::EventId::SmtpNoHostReachable, logging::kSeverityError,
                              {qstringToLocal8Bit(settings_.name), joined}, {900, 0});
    }
    connected_ = false;
    return false;
}

void EmailClient::appendEventMessage(const std::string& computerName, const std::string& text) {
    if (body_.empty()) {
        const auto& s = smtp();
        switch (s.SmtpStyle) {
            case 3:
                body_ += htmlModernHeader(s.SmtpHeader2);
                break;
            case 2:
                body_ +=
                    htmlLegacyHeader("", s.SmtpHeader2, s.htmlSettings.font, s.htmlSettings.fontSize, false);
                break;
            case 1:
                break;
            default:
                body_ += plainTextHeader(s.SmtpHeader2);
                break;
        }
    }
    if (computerName != firstHost_) {
        debugText(1, Names::of<"appendEventMessage">, "Hostnames don't match", computerName);
        debugText(1, Names::of<"appendEventMessage">, "Hostnames don't match", firstHost_);
        if (!firstHost_.empty()) {
            hasEventsFromMultipleHosts_ = true;
            if (debugLog_)
                debugLog_->log(1, Names::of<"appendEventMessage">,
                               "setting hasEventsFromMultipleHosts_ to TRUE");
        }
        firstHost_ = computerName;
    }
    body_ += text;
    ++eventCount_;
}

void EmailClient::attachBinaryData(const PBEventLog& event) {
    if (!isImageAttachment(event)) {
        if (formatter_) formatter_->setBinaryData(event.binary());
        return;
    }
    if (!ensurePrivateFolder()) return;
    const int32_t record = static_cast<int32_t>(static_cast<uint32_t>(event.eventnumber()));
    // A fresh name, created exclusively and readable by the process only: never an existing file or link.
    std::string path = privateFolder_ + "/velmora_attachment_" + std::to_string(record) + "_XXXXXX.png";
    const int fd = ::mkstemps(path.data(), 4);
    if (fd < 0) return;
    const std::string& bytes = event.binary();
    bool written = true;
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            written = false;
            break;
        }
        done += size_t(n);
    }
    ::close(fd);
    if (!written) {
        ::unlink(path.c_str());
        return;
    }
    std::string& slot = attachments_[event.computer()][record];
    // A second image of the same host and record: the first file may be attached already, so it stays
    // until reset.
    if (!slot.empty()) replacedAttachments_.push_back(slot);
    slot = path;
    if (smtp().SmtpStyle == 3) {
        if (formatter_) formatter_->imageSource_ = path;
    } else {
        addAttachment(path);
    }
}

void EmailClient::clearBinaryData() {
    if (formatter_) formatter_->setBinaryData(std::string());
}

int32_t EmailClient::addAttachment(const std::string& fileName) {
    return HTMLMailerS::addAttachment(fileName.c_str());
}

const PBEventLog& EmailClient::subjectEvent() const {
    if (firstEnvelope_.eventlog_size() == 0) return PBEventLog::default_instance();
    const int32_t index = subjectEventIndex_ >= 0 && subjectEventIndex_ < firstEnvelope_.eventlog_size()
                              ? subjectEventIndex_
                              : 0;
    return firstEnvelope_.eventlog(index);
}

EmailClient::ExpandedSettings EmailClient::expandSettings(const std::string& hostText) const {
    const PBData& e = firstEnvelope_;
    const PBEventLog& event = subjectEvent();
    const auto hostFields = [&](const std::string& text, const std::string& host) {
        return settings_.expandVariables(text, e.group(), host, e.hostnamefqdn(), e.hostnamealias(),
                                         e.ipaddress());
    };
    // Address texts: the agent's values cannot change which addresses the lists name.
    const auto address = [&](const std::string& text, const std::string& host) {
        const AgentHostFields fields{e.group(), host, e.hostnamefqdn(), e.hostnamealias(), e.ipaddress()};
        return expandAddressEventVariables(event, expandAddressHostVariables(settings_, text, fields),
                                           e.group(), e.ipaddress());
    };
    const auto& s = smtp();
    ExpandedSettings x;
    x.sender = address(s.SmtpSender, hostText);
    x.recipients = address(s.SmtpRecipients, hostText);
    x.senderEmail = address(s.SmtpSenderEmail, computerHostName);
    x.subject = hostFields(s.SmtpSubject, hostText);
    x.header = hostFields(s.SmtpHeader2, hostText);
    x.footer = hostFields(s.SmtpFooter2, hostText);
    return x;
}

std::string EmailClient::composeSubject(const std::string& subjectTemplate) const {
    const std::string& base = subjectOverride_.empty() ? subjectTemplate : subjectOverride_;
    const PBEventLog& event = subjectEvent();
    std::string subject;
    if (thresholdOn() && withinWindow(win32::time64()) && thresholdWindowCount_ == thresholdCount_)
        subject += "[ACTION THRESHOLD REACHED]";
    if (firstEnvelope_.isretry()) subject += "[BACKUP]";
    if (event.isrescan()) subject += "[RESCAN]";
    if (event.istimerevent()) subject += "[TIMER-DELAY]";
    if (!subject.empty()) subject += ' ';
    subject += replaceVariable(base, std::to_string(eventCount_), "$COUNT");
    subject = expandEventVariables(event, subject, firstEnvelope_.group(), firstEnvelope_.ipaddress());
    return lineBreaksToBlanks(shortened(subject, kMaxSubjectLength));
}

bool EmailClient::submit() {
    lastError_.clear();
    lastErrorCode_ = 0;
    if (eventCount_ == 0) return false;
    if (mailStop_ != nullptr && !mailStop_->beginSubmit()) {
        // A stop's grace is over: not sent. The mail is emptied as after a failed send, its records stay with
        // the action.
        lastError_ = "Interrupted.";
        reset();
        return false;
    }
    const StopPhase phase(mailStop_);

    const int64_t now = win32::time64();
    if (now < thresholdWindowStart_ || now > thresholdWindowEnd_) {
        thresholdWindowStart_ = now;
        thresholdWindowEnd_ = now + thresholdPeriodSeconds_;
        thresholdWindowCount_ = 1;
    } else {
        ++thresholdWindowCount_;
    }
    if (thresholdOn() && withinWindow(win32::time64()) && thresholdWindowCount_ > thresholdCount_) {
        if (debugLog_)
            debugLog_->log(1, Names::of<"submit">, "Threshold limit is exceeded, not sending email");
        return true;
    }

    const auto& s = smtp();
    const std::string hostText = firstEnvelope_.hostname() + (hasEventsFromMultipleHosts_ ? "+" : "");
    debugText(1, Names::of<"submit">, "Hostname", hostText);
    debugText(1, Names::of<"submit">, "Email Sender Name", s.SmtpSender);
    debugText(1, Names::of<"submit">, "Email Sender", s.SmtpSenderEmail);
    debugText(1, Names::of<"submit">, "Email Recipient(s)", s.SmtpRecipients);

    ExpandedSettings x = expandSettings(hostText);
    setText(kSubject, composeSubject(x.subject).c_str());
    debugText(1, Names::of<"submit">, "Email Sender Name", x.sender);
    debugText(1, Names::of<"submit">, "Email Sender", x.senderEmail);
    debugText(1, Names::of<"submit">, "Email Recipient(s)", x.recipients);

    configuration::ActionSmtp expanded;
    expanded.SmtpSender = x.sender;
    expanded.SmtpSenderEmail = x.senderEmail;
    setText(kFrom, withoutLineBreaks(expanded.senderAddress()).c_str());
    setText(kSendTo, withoutLineBreaks(x.recipients).c_str());

    if (formatter_) body_ += formatter_->getFooter(x.footer);
    // The HTML first, then the empty plain text: setting the HTML derives a plain text from it (the page's
    // title and style sheet as words included), which the empty text then replaces, so the mail's text part
    // stays empty. The HTML is encoded by the MIME layer; the plain text goes as it is, so its long lines (a
    // record's message can be one line of any length) are broken here, or a strict server refuses the mail
    // on every retry.
    if (s.isHtml()) {
        setText(kMessageHTML, body_.c_str());
        setText(kMessageText, "");
    } else {
        setText(kMessageHTML, "");
        setText(kMessageText, withSmtpLineLimit(body_).c_str());
    }
    if (importance_ == 2) setInt(kImportance, kImportanceHigh);
    if (importance_ == 1) setInt(kImportance, kImportanceLow);

    const int32_t result = send();
    if (result != 0) {
        lastError_ = HTMLMailerS::lastError();
        lastErrorCode_ = result;
    }
    // The recipients the server refused while the others took the mail, with its replies.
    const char* refusedAnswer = nullptr;
    config("RefusedRecipients", &refusedAnswer);
    const std::string refused = refusedAnswer != nullptr ? refusedAnswer : "";
    std::string reason;
    if (result != 0) {
        // As a failed connect's line: the action, the server and the error.
        if (debugLog_)
            debugLog_->logText(1, Names::of<"submit">, "Unable to submit email",
                               failureText(connectedTarget_));
        reason = lastError_ + (refused.empty() ? "" : " Recipients refused: " + refused);
    } else if (!refused.empty()) {
        debugText(2, Names::of<"submit">, "Recipients refused, the mail went to the others", refused);
        reason = "Recipients refused, the mail went to the others: " + refused;
    }
    if (!reason.empty() && !interrupted())
        eventLog_.reportEvent(logging::EventId::SmtpSubmitFailed, logging::kSeverityError,
                              {qstringToLocal8Bit(settings_.name), reason}, {600, 0});
    if (formatter_) formatter_->clearHostFooter();
    setInt(kAttachmentCount, 0);
    reset();
    return result == 0;
}

void EmailClient::reset() {
    connected_ = false;
    firstHost_.clear();
    hasEventsFromMultipleHosts_ = false;
    importance_ = 0;
    eventCount_ = 0;
    body_.clear();
    for (const auto& [host, files] : attachments_)
        for (const auto& [record, path] : files) ::unlink(path.c_str());
    attachments_.clear();
    for (const std::string& path : replacedAttachments_) ::unlink(path.c_str());
    replacedAttachments_.clear();
    subjectOverride_.clear();
    resetHeaders();
}

}  // namespace dorvane::velmora::collector
