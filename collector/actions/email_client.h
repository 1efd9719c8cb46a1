#pragma once
// The SMTP side of the e-mail action: one HTMLMailerS object that an SMTP action thread owns for its whole
// life and drives on its own thread. The thread hands it the settings of a host group (setConfig), asks it to
// connect, feeds it one formatted event after the other (appendEventMessage, attachBinaryData) and sends
// (submit); reset empties the e-mail.
//
// connect tries the configured primary and secondary server, each with up to four TLS variants and a
// per-host memory of the variant that last worked, or, with no server configured, up to four mail exchangers
// of the first recipient's domain on the direct-delivery port (25) in clear text and without credentials.
// Every attempt sets the server's credentials, empty when it has none, so a server never receives another's.
// Every attempt on a TLS server is TLS, from the connect or with STARTTLS: a server that offers no STARTTLS
// gets nothing, with or without credentials. Each failed attempt gives a debug line (level 1) naming the
// action, the server (host:port, with the TLS variant, or the domain whose mail exchangers were asked) and
// the error; so does a failed submit's line. While the action's settings are incomplete (a value missing
// in the registry, event 101) and name no server, connect asks no one and its line names the missing value.
// Event 501 says the secondary took over, event 500 that no server could be reached (TLS
// handshake failures of TLS servers aside, but a refused server certificate counts, with the check's
// reason); event 502 that a mail could not be sent, or that the server permanently refused some of its
// recipients while the others took it (the mail counts as sent).
//
// submit holds mails back beyond the threshold (a fixed window of `limit_period`, at most `limit_value`
// mails), composes the subject (tags, "$COUNT", variables, at most 112 characters, no line breaks) and the
// sender and recipients from the settings expanded for the first envelope (line breaks from agent fields
// become blanks), and sends once. Image events become files that only the process can read, under unique
// names in a private folder (0700) inside the action's temporary directory; that folder is the mail
// component's TempFilePath, the only folder whose files an HTML mail embeds. reset deletes them.
//
// Not thread-safe: one client belongs to one action thread; the component's events arrive on that thread
// inside connect and submit.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collector/actions/mail_stop.h"
#include "collector/actions/mx_cache.h"
#include "collector/formatters/event_formatter.h"
#include "common/logging.h"
#include "components/api/htmlmailers.h"
#include "configuration/actions/action_config.h"
#include "pb_main.pb.h"

namespace dorvane::logging {
class LoggingFile;
}

namespace dorvane::velmora::collector {

class EmailClient : public components::api::HTMLMailerS {
  public:
    static constexpr int32_t kDirectDeliveryPort = 25;
    static constexpr int32_t kMaxMailExchangers = 4;
    static constexpr size_t kMaxSubjectLength = 112;
    static constexpr int32_t kTlsHandshakeFailed = 276;

    explicit EmailClient(logging::LoggingFile* debugLog);
    ~EmailClient() override;

    // Accepts a certificate that failed the check only when the action says accept_any_ssl_cert, and says
    // so in the debug log (level 2).
    int32_t FireSSLServerAuthentication(
        components::api::HTMLMailerSSSLServerAuthenticationEventParams* e) override;
    // The component's own notices (Trace direction 2, such as an image left out of the mail) go to the debug
    // log (level 3). Every debug-log text that may hold a server's words is escaped (escapeForLog).
    int32_t FireTrace(components::api::HTMLMailerSTraceEventParams* e) override;

    void setConfig(const configuration::ActionConfig& settings);
    bool connect();
    void appendEventMessage(const std::string& computerName, const std::string& text);
    // An image event of the collector becomes an attached (or, in the modern HTML style, embedded) file; any
    // other binary data goes to the formatter, which renders it as text.
    void attachBinaryData(const PBEventLog& event);
    void clearBinaryData();
    // True when the e-mail was sent (to at least one recipient) or held back by the threshold.
    bool submit();
    void reset();

    // The stop that may end connect and submit from another thread (mail_stop.h): the client registers its
    // component there (and a mail exchangers' query while one runs), and tells it when a setup or a submit
    // begins and ends; after a stop, connect and a submit past the stop's grace fail at once, touching no
    // server. `stop` outlives the client.
    void setMailStop(MailStop* stop);
    bool interrupted() const { return mailStop_ != nullptr && mailStop_->requested(); }
    // The component's Disconnect (after a stop, without waiting for the server's QUIT reply).
    void disconnectServer();

    int32_t eventCount() const { return eventCount_; }
    EventFormatter* formatter() { return formatter_.get(); }
    void setImportance(int32_t importance) { importance_ = importance; }  // 0 none, 1 low, 2 high
    void setSubjectEventIndex(int32_t index) { subjectEventIndex_ = index; }
    std::string lastError() const { return lastError_; }
    // The component's code of lastError (0 when the failure was not the component's).
    int32_t lastErrorCode() const { return lastErrorCode_; }
    int32_t addAttachment(const std::string& fileName);

    // The envelope of the e-mail's first event (subject and variables), an event's own subject, and the
    // result of the last connect (cleared by reset).
    PBData& firstEnvelope() { return firstEnvelope_; }
    void setSubjectOverride(const std::string& subject) { subjectOverride_ = subject; }
    bool connected() const { return connected_; }

    // The cache of mail exchangers and the port of direct delivery (tests point both at their own peers).
    network::MxCache& mxCache() { return *mxCache_; }
    void setDirectDeliveryPort(int32_t port) { directDeliveryPort_ = port; }
    // The private folder of the mail's temporary files; empty until it was first needed.
    const std::string& privateFolder() const { return privateFolder_; }

  private:
    struct Server {
        int32_t sslMode = 0;
        std::string host;
        int32_t port = 0;
        std::string user;
        std::string password;
    };
    struct ExpandedSettings {
        std::string sender, senderEmail, recipients, subject, header, footer;
    };

    const configuration::ActionSmtp& smtp() const;
    void chooseFormatter();
    std::vector<Server> serverList(bool& direct);
    int32_t attempt(const Server& server, int32_t tlsType);  // Connect's result
    // A failed try in the debug log at `level` (1 unless the failure was expected): the action, `target` and
    // the error of the last attempt.
    void logFailedTry(const std::string& target, int level = 1) const;
    // A failure line's text: the action, " at " `target` unless it is empty, and the last error.
    std::string failureText(const std::string& target) const;
    void afterConnect();
    bool ensurePrivateFolder();
    const PBEventLog& subjectEvent() const;
    bool thresholdOn() const { return thresholdCount_ != 0 || thresholdPeriod_ != 0; }
    bool withinWindow(int64_t now) const {
        return now >= thresholdWindowStart_ && now <= thresholdWindowEnd_;
    }
    ExpandedSettings expandSettings(const std::string& hostText) const;
    std::string composeSubject(const std::string& subjectTemplate) const;
    void debugText(int level, std::string_view function, const char* message, const std::string& text) const;

    bool connected_ = false;
    configuration::ActionConfig settings_;
    logging::Logging eventLog_;
    logging::LoggingFile* debugLog_;
    std::unique_ptr<network::MxCache> mxCache_;
    std::unique_ptr<EventFormatter> formatter_;
    int64_t thresholdWindowStart_ = 0;
    int64_t thresholdWindowEnd_ = 0;
    int32_t thresholdWindowCount_ = 0;
    int32_t thresholdCount_ = 0;
    int32_t thresholdPeriod_ = 0;
    int32_t thresholdPeriodSeconds_ = 0;
    int32_t thresholdUnit_ = 1;
    std::map<std::string, int32_t> preferredTlsType_;
    PBData firstEnvelope_;
    int32_t subjectEventIndex_ = 0;
    std::string lastError_;
    int32_t lastErrorCode_ = 0;
    // The server of the connection (host:port, with the TLS variant), for submit's failure line.
    std::string connectedTarget_;
    MailStop* mailStop_ = nullptr;
    // The certificate of the running attempt was refused (set by FireSSLServerAuthentication).
    bool certificateRefused_ = false;
    bool hasEventsFromMultipleHosts_ = false;
    std::string firstHost_;
    int32_t eventCount_ = 0;
    std::string body_;
    int32_t importance_ = 0;
    std::string subjectOverride_;
    std::map<std::string, std::map<int32_t, std::string>> attachments_;
    std::vector<std::string> replacedAttachments_;  // files whose place in attachments_ another took
    int32_t directDeliveryPort_ = kDirectDeliveryPort;
    std::string privateFolder_;
    std::string privateFolderParent_;
};

}  // namespace dorvane::velmora::collector
