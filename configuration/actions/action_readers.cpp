// The per-type readers of the action settings. Values are read in a fixed order; where a missing value ends
// the reading, the function returns and the fields after it keep their values.
#include <optional>

#include "common/string_helpers.h"
#include "configuration/actions/actions.h"
#include "configuration/registry_readers.h"

namespace dorvane::velmora::configuration {

namespace {

std::optional<std::string> readUtf8(DataNode& key, const QString& name) {
    if (auto text = readText(key, name)) return qstringToUtf8(*text);
    return std::nullopt;
}

std::optional<std::string> readLocal8Bit(DataNode& key, const QString& name) {
    if (auto text = readText(key, name)) return qstringToLocal8Bit(*text);
    return std::nullopt;
}

std::optional<bool> readFlag(DataNode& key, const QString& name) {
    if (auto number = readNumber(key, name)) return *number != 0;
    return std::nullopt;
}

// The primary or secondary server's user name, password and TLS mode (`suffix` "" or "2").
void readServerDetails(DataNode& key, const QString& suffix, SmtpServer& server) {
    if (auto user = readUtf8(key, "SmtpUsername" + suffix)) {
        server.user = *user;
        if (auto password = readUtf8(key, "SmtpPassword" + suffix)) server.password = *password;
    }
    if (auto mode = readNumber(key, "SmtpSslMode" + suffix)) {
        server.sslMode = *mode;
    } else if (auto legacy = readNumber(key, "SmtpSSL" + suffix)) {
        server.sslMode = *legacy != 0 ? 2 : 0;
    } else {
        server.sslMode = 0;
    }
}

}  // namespace

HtmlSettings readHtmlSettings(DataNode& key) {
    HtmlSettings html;
    if (auto font = readLocal8Bit(key, QStringLiteral("HtmlFont"))) {
        html.font = *font;
        if (auto size = readLocal8Bit(key, QStringLiteral("HtmlFontSize"))) html.fontSize = *size;
    }
    if (auto charset = readLocal8Bit(key, QStringLiteral("Charset"))) html.charset = *charset;
    html.charsetEmpty = html.charset.empty();
    return html;
}

void readSmtpSettings(DataNode& key, ActionSmtp& s) {
    auto sender = readUtf8(key, QStringLiteral("SmtpSender"));
    if (!sender) return;
    s.SmtpSender = *sender;
    auto senderEmail = readUtf8(key, QStringLiteral("SmtpSenderEmail"));
    if (!senderEmail) return;
    s.SmtpSenderEmail = *senderEmail;
    auto recipients = readUtf8(key, QStringLiteral("SmtpRecipients"));
    if (!recipients) return;
    s.SmtpRecipients = *recipients;
    auto subject = readUtf8(key, QStringLiteral("SmtpSubject"));
    if (!subject) return;
    s.SmtpSubject = *subject;
    if (auto noBinary = readFlag(key, QStringLiteral("SmtpNoBinary"))) s.SmtpNoBinary = *noBinary;
    if (auto header = readUtf8(key, QStringLiteral("SmtpHeader2"))) s.SmtpHeader2 = *header;
    if (auto footer = readUtf8(key, QStringLiteral("SmtpFooter2"))) s.SmtpFooter2 = *footer;
    s.SmtpFooterType = readNumber(key, QStringLiteral("SmtpFooterType")).value_or(2);
    auto limit = readNumber(key, QStringLiteral("SmtpLimit"));
    if (!limit) return;
    s.SmtpLimit = *limit;
    auto high = readFlag(key, QStringLiteral("SmtpImportanceHigh"));
    if (!high) return;
    s.SmtpImportanceHigh = *high;
    auto low = readFlag(key, QStringLiteral("SmtpImportanceLow"));
    if (!low) return;
    s.SmtpImportanceLow = *low;
    auto literal = readFlag(key, QStringLiteral("SmtpImportanceLiteral"));
    if (!literal) return;
    s.SmtpImportanceLiteral = *literal;

    if (auto style = readNumber(key, QStringLiteral("SmtpStyle"))) {
        s.SmtpStyle = *style;
    } else {
        // Older settings: a mini e-mail switch and an HTML switch.
        auto mini = readNumber(key, QStringLiteral("SmtpMiniEmail"));
        auto html = readNumber(key, QStringLiteral("SmtpHtml"));
        if (!mini || !html) return;
        s.SmtpStyle = *mini != 0 ? 1 : (*html != 0 ? 2 : 0);
    }
    if (auto keepSpaces = readFlag(key, QStringLiteral("SmtpHtmlKeepSpaces")))
        s.SmtpHtmlKeepSpaces = *keepSpaces;
    s.htmlSettings = readHtmlSettings(key);

    if (auto fields = readNumber(key, QStringLiteral("SmtpEventFields"))) {
        for (size_t i = 0; i < s.eventFields.size(); ++i) s.eventFields[i] = ((*fields >> i) & 1) != 0;
    } else {
        s.eventFields.fill(true);
    }

    bool allColumns = true;
    for (size_t i = 0; i < s.miniFields.size() && allColumns; ++i) {
        if (auto column = readNumber(key, "mini_" + QString::number(i))) {
            s.miniFields[i] = *column;
        } else {
            allColumns = false;
        }
    }
    if (!allColumns) s.miniFields = {0, 3, 5, 6, 7, 255, 255, 255};

    SmtpServer primary;
    auto host = readUtf8(key, QStringLiteral("SmtpHostname"));
    if (!host) return;
    primary.host = *host;
    auto port = readNumber(key, QStringLiteral("SmtpPort"));
    if (!port) return;
    primary.port = static_cast<uint16_t>(*port);
    readServerDetails(key, QString(), primary);
    s.servers.push_back(primary);

    SmtpServer secondary;
    auto host2 = readUtf8(key, QStringLiteral("SmtpHostname2"));
    if (!host2) return;
    secondary.host = *host2;
    auto port2 = readNumber(key, QStringLiteral("SmtpPort2"));
    if (!port2) return;
    secondary.port = static_cast<uint16_t>(*port2);
    readServerDetails(key, QStringLiteral("2"), secondary);
    if (!secondary.host.empty()) s.servers.push_back(secondary);
}

void readTextFileSettings(DataNode& key, ActionTextFile& t) {
    auto filename = readText(key, QStringLiteral("TextFilename"));
    if (!filename) return;
    t.TextFilename = *filename;
    auto textType = readNumber(key, QStringLiteral("TextType"));
    if (!textType) return;
    t.TextType = *textType;
    if (TextType(t.TextType) == TextType::Delimited) {
        auto delimiter = readText(key, QStringLiteral("FileDelimiter"));
        if (!delimiter) return;
        t.FileDelimiter = *delimiter;
    }
    t.htmlSettings = readHtmlSettings(key);
}

void readSyslogSettings(DataNode& key, ActionSyslog& s) {
    // The first five values form one group.
    [&] {
        auto host = readUtf8(key, QStringLiteral("SyslogHost"));
        if (!host) return;
        s.SyslogHost = *host;
        auto port = readNumber(key, QStringLiteral("SyslogPort"));
        if (!port) return;
        s.SyslogPort = static_cast<uint16_t>(*port);
        auto prefix = readText(key, QStringLiteral("SyslogPrefix"));
        if (!prefix) return;
        s.SyslogPrefix = *prefix;
        s.prefixText = qstringToLocal8Bit(*prefix);
        auto delimiter = readText(key, QStringLiteral("SyslogDelimiter"));
        if (!delimiter) return;
        s.SyslogDelimiter = *delimiter;
        s.delimiterText = qstringToLocal8Bit(*delimiter);
        if (!s.delimiterText.empty()) s.delimiterChar = s.delimiterText[0];
        if (auto useTcp = readNumber(key, QStringLiteral("SyslogUseTCP")))
            s.SyslogUseTCP = *useTcp != 0 ? 1 : 0;
    }();
    s.SyslogFormat = readNumber(key, QStringLiteral("SyslogFormat")).value_or(0);
    s.SyslogSnareCriticality = readNumber(key, QStringLiteral("SyslogSnareCriticality")).value_or(0);
    s.SyslogUtf8 = readFlag(key, QStringLiteral("SyslogUtf8")).value_or(false);
    s.facilityMapping.clear();
    if (auto mapping = readNumber(key, QStringLiteral("SyslogFacilityMapping"))) {
        const auto bits = static_cast<uint32_t>(*mapping);
        for (int32_t eventClass = 0; eventClass <= 5; ++eventClass) {
            // Class 5 holds bits 0 to 4, class 0 bits 25 to 29.
            s.facilityMapping[eventClass] = static_cast<int32_t>((bits >> (5 * (5 - eventClass))) & 0x1F);
        }
    } else {
        s.facilityMapping = {{0, 1}, {1, 4}, {2, 0}, {3, 3}, {4, 3}, {5, 3}};
    }
}

void readDatabaseSettings(DataNode& key, ActionDatabase& d) {
    if (auto connection = readText(key, QStringLiteral("ODBC_ConnectionString")))
        d.ODBC_ConnectionString = *connection;
    d.connectionMode = d.ODBC_ConnectionString.isEmpty() ? 0 : 1;
    if (d.connectionMode == 0) {
        auto dsn = readText(key, QStringLiteral("ODBC_Dsn"));
        if (!dsn) return;
        d.ODBC_Dsn = *dsn;
        auto user = readText(key, QStringLiteral("ODBC_Username"));
        if (!user) return;
        d.ODBC_Username = *user;
        auto password = readText(key, QStringLiteral("ODBC_Password"));
        if (!password) return;
        d.ODBC_Password = *password;
    }
    auto prefix = readText(key, QStringLiteral("ODBC_TablePrefix"));
    if (!prefix) return;
    d.ODBC_TablePrefix = prefix->isEmpty() ? *prefix : *prefix + QStringLiteral(".");
    auto ignoreBinary = readFlag(key, QStringLiteral("ODBC_IgnoreBinary"));
    if (!ignoreBinary) return;
    d.ODBC_IgnoreBinary = *ignoreBinary;
    auto appendBinary = readFlag(key, QStringLiteral("ODBC_AlwaysAppendBinaryData"));
    if (!appendBinary) return;
    d.ODBC_AlwaysAppendBinaryData = *appendBinary;
}

void readTypeSettings(ActionConfig& record, DataNode& key) {
    switch (ActionType(record.type)) {
        case ActionType::Database:
            record.databaseSettings = std::make_shared<ActionDatabase>();
            readDatabaseSettings(key, *record.databaseSettings);
            break;
        case ActionType::Smtp:
            record.smtpSettings = std::make_shared<ActionSmtp>();
            readSmtpSettings(key, *record.smtpSettings);
            break;
        case ActionType::Syslog:
            record.syslogSettings = std::make_shared<ActionSyslog>();
            readSyslogSettings(key, *record.syslogSettings);
            break;
        case ActionType::TextFile:
            record.textFileSettings = std::make_shared<ActionTextFile>();
            readTextFileSettings(key, *record.textFileSettings);
            break;
        default:
            break;
    }
}

}  // namespace dorvane::velmora::configuration
