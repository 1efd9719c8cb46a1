#pragma once
// The type-specific settings of an action, one structure per delivery kind, on the common base ActionBase:
// ActionSmtp (type 0, e-mail), ActionTextFile (type 1), ActionSyslog (type 2) and ActionDatabase (type 3,
// read and compared but never delivered). Plain values: copies share nothing. Fields bear the names of their
// registry values; the actions reader fills them and its tables say what a missing value gives. Fields that
// no value has set yet are zero, false or empty (ODBC_IgnoreBinary starts true).
// Secrets (the SMTP servers' user and password, the database password) are wiped when a record goes.

#include <QString>
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace dorvane::velmora::configuration {

// The delivery kind of an action, as its "type" registry value stores it. A record keeps the number it read
// (ActionConfig::type), which may be none of these: such an action has no settings object, delivers nothing.
enum class ActionType : int32_t { Smtp = 0, TextFile = 1, Syslog = 2, Database = 3 };

// The output of a text-file action, as its "TextType" registry value stores it (ActionTextFile::TextType).
enum class TextType : int32_t { PlainText = 0, Html = 1, Delimited = 2 };

class ActionBase {
  public:
    ActionBase() = default;
    ActionBase(const ActionBase&) = default;
    ActionBase& operator=(const ActionBase&) = default;
    virtual ~ActionBase() = default;
    // Whether the settings are complete enough to deliver; nothing in the collector refuses an action for it.
    virtual bool isValid() const = 0;
};

// Font and character set of HTML output (8-bit texts in the local code page).
struct HtmlSettings {
    std::string font;
    std::string fontSize;
    bool charsetEmpty = true;
    std::string charset;

    // "Charset=" + charset, the mail component's configuration text.
    std::string charsetHeader() const { return "Charset=" + charset; }
    bool operator==(const HtmlSettings&) const = default;
};

struct SmtpServer {
    int32_t sslMode = 0;  // 0 without TLS, anything else with TLS
    std::string host;
    uint16_t port = 0;
    std::string user;
    std::string password;

    SmtpServer() = default;
    SmtpServer(const SmtpServer&) = default;
    SmtpServer& operator=(const SmtpServer&) = default;
    ~SmtpServer();
    bool operator==(const SmtpServer&) const = default;
};

struct ActionSmtp : ActionBase {
    std::string SmtpSender;
    std::string SmtpSenderEmail;
    std::string SmtpRecipients;
    std::string SmtpSubject;
    std::string SmtpHeader2;
    std::string SmtpFooter2;
    int32_t SmtpFooterType = 0;
    int32_t SmtpLimit = 0;
    std::vector<SmtpServer> servers;  // the primary first, then the secondary when configured
    bool SmtpNoBinary = false;
    bool SmtpImportanceHigh = false;
    bool SmtpImportanceLow = false;
    bool SmtpImportanceLiteral = false;
    int32_t SmtpStyle = 0;  // 0 plain text, 1 mini e-mail, 2 and 3 HTML
    HtmlSettings htmlSettings;
    bool SmtpHtmlKeepSpaces = false;
    std::array<int32_t, 8> miniFields{};  // event field key per mini e-mail column, 255 = empty column
    std::array<bool, 13> eventFields{};   // shown event fields by key

    // SmtpSender, SmtpRecipients, SmtpSenderEmail and SmtpSubject are all set.
    bool isValid() const override;
    // SmtpSender + " <" + SmtpSenderEmail + ">".
    std::string senderAddress() const;
    bool isHtml() const { return SmtpStyle == 2 || SmtpStyle == 3; }
    // Same sender, recipients, header, footer, limit, servers, importance flags and style (not the subject,
    // footer type, SmtpNoBinary, HTML settings, SmtpHtmlKeepSpaces, mini columns or event fields).
    bool sameMailSettings(const ActionSmtp& other) const;
    bool operator==(const ActionSmtp& other) const;
};

struct ActionTextFile : ActionBase {
    QString TextFilename;
    QString FileDelimiter;
    int32_t TextType = 0;  // a configuration::TextType number
    HtmlSettings htmlSettings;

    bool isValid() const override { return !TextFilename.isEmpty(); }
    bool operator==(const ActionTextFile& other) const;
};

struct ActionSyslog : ActionBase {
    std::string SyslogHost;
    uint16_t SyslogPort = 0;
    QString SyslogPrefix;
    std::string prefixText;  // SyslogPrefix in the local code page
    QString SyslogDelimiter;
    std::string delimiterText;  // SyslogDelimiter in the local code page
    char delimiterChar = 0;     // first character of delimiterText, when there is one
    int32_t SyslogUseTCP = 0;   // 0 UDP, 1 TCP
    int32_t SyslogFormat = 0;
    int32_t SyslogSnareCriticality = 0;
    bool SyslogUtf8 = false;
    std::map<int32_t, int32_t> facilityMapping;  // event-log class 0..5 → syslog facility

    bool isValid() const override;
    // The 8-bit copies and delimiterChar follow from the texts and are not compared.
    bool operator==(const ActionSyslog& other) const;
};

struct ActionDatabase : ActionBase {
    int32_t connectionMode = 0;  // 1: ODBC_ConnectionString; 0: DSN, user name and password
    QString ODBC_TablePrefix;
    bool ODBC_IgnoreBinary = true;
    bool ODBC_AlwaysAppendBinaryData = false;
    QString ODBC_ConnectionString;
    QString ODBC_Dsn;
    QString ODBC_Username;
    QString ODBC_Password;

    ActionDatabase() = default;
    ActionDatabase(const ActionDatabase&) = default;
    ActionDatabase& operator=(const ActionDatabase&) = default;
    ~ActionDatabase() override;

    bool isValid() const override { return !ODBC_Dsn.isEmpty() || !ODBC_ConnectionString.isEmpty(); }
    // The connection fields that this record's connectionMode uses, then the prefix and both flags.
    bool sameSettings(const ActionDatabase& other) const;
};

}  // namespace dorvane::velmora::configuration
