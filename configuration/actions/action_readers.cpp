// The per-type readers of the action settings. Values are read in a fixed order; where a missing value ends
// the reading, the function returns and the fields after it keep their values.
#include <optional>

#include "common/string_helpers.h"
#include "configuration/actions/actions.h"
#include "configuration/registry_readers.h"

namespace dorvane::velmora::configuration {

namespace {

// Reads a text value as UTF-8. A missing value stays nullopt, so callers can tell it apart from an
// empty text.
std::optional<std::string> readUtf8(DataNode& key, const QString& name) {
    if (auto text = readText(key, name)) return qstringToUtf8(*text);
    return std::nullopt;
}

// Same as readUtf8 but converts to the local 8-bit code page; the HTML settings use it.
std::optional<std::string> readLocal8Bit(DataNode& key, const QString& name) {
    if (auto text = readText(key, name)) return qstringToLocal8Bit(*text);
    return std::nullopt;
}

// Stores a value that was read in `field`; false when the value is missing, which ends the reading.
template <typename T, typename Field>
bool take(const std::optional<T>& value, Field& field) {
    if (!value) return false;
    // The cast lets a 32-bit number fill a narrower field, e.g. a port read as int32_t stored in
    // the uint16_t SmtpServer::port.
    field = static_cast<Field>(*value);
    return true;
}

std::optional<bool> readFlag(DataNode& key, const QString& name) {
    // Any non-zero number counts as true, so 1 and 2 both give true.
    if (auto number = readNumber(key, name)) return *number != 0;
    return std::nullopt;
}

// The primary or secondary server's user name, password and TLS mode (`suffix` "" or "2").
void readServerDetails(DataNode& key, const QString& suffix, SmtpServer& server) {
    // The password is read only when a user name exists; without SmtpUsername both keep their
    // prior values.
    if (auto user = readUtf8(key, "SmtpUsername" + suffix)) {
        server.user = *user;
        if (auto password = readUtf8(key, "SmtpPassword" + suffix)) server.password = *password;
    }
    // SmtpSslMode takes precedence. Otherwise the older SmtpSSL switch maps non-zero to mode 2 and
    // zero to 0, and with neither value TLS is off. Example: SmtpSSL2 = 1 with no SmtpSslMode2
    // gives the secondary server sslMode 2.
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
    // The font size is read only together with a font, so a size stored without a font is ignored.
    if (auto font = readLocal8Bit(key, QStringLiteral("HtmlFont"))) {
        html.font = *font;
        if (auto size = readLocal8Bit(key, QStringLiteral("HtmlFontSize"))) html.fontSize = *size;
    }
    if (auto charset = readLocal8Bit(key, QStringLiteral("Charset"))) html.charset = *charset;
    // Set after the read, so it is true both when Charset is missing and when it is stored empty.
    html.charsetEmpty = html.charset.empty();
    return html;
}

QString readSmtpSettings(DataNode& key, ActionSmtp& s) {
    // Each `need` reads one value whose absence ends the reading; the reader then answers that value's name.
    QString missing;
    // Shared by the three helpers below. On success it stores the value; on failure it records
    // `name` in `missing` so the caller can return it.
    auto need = [&](const QString& name, const auto& value, auto& field) {
        if (take(value, field)) return true;
        missing = name;
        return false;
    };
    auto text = [&](const char* name, std::string& field) {
        return need(QString::fromLatin1(name), readUtf8(key, QString::fromLatin1(name)), field);
    };
    auto number = [&](const char* name, auto& field) {
        return need(QString::fromLatin1(name), readNumber(key, QString::fromLatin1(name)), field);
    };
    auto flag = [&](const char* name, bool& field) {
        return need(QString::fromLatin1(name), readFlag(key, QString::fromLatin1(name)), field);
    };

    // The four mail texts are required and are checked in order. The first missing one ends the
    // reading, its name is returned, and the later fields keep their defaults.
    if (!text("SmtpSender", s.SmtpSender) || !text("SmtpSenderEmail", s.SmtpSenderEmail) ||
        !text("SmtpRecipients", s.SmtpRecipients) || !text("SmtpSubject", s.SmtpSubject)) {
        return missing;
    }
    // These four values are optional: a missing value keeps the field's default, and
    // SmtpFooterType falls back to 2.
    if (auto noBinary = readFlag(key, QStringLiteral("SmtpNoBinary"))) s.SmtpNoBinary = *noBinary;
    if (auto header = readUtf8(key, QStringLiteral("SmtpHeader2"))) s.SmtpHeader2 = *header;
    if (auto footer = readUtf8(key, QStringLiteral("SmtpFooter2"))) s.SmtpFooter2 = *footer;
    s.SmtpFooterType = readNumber(key, QStringLiteral("SmtpFooterType")).value_or(2);
    // SmtpLimit and the three importance flags are required. A gap here stops the reading before
    // style, HTML settings, fields and servers.
    if (!number("SmtpLimit", s.SmtpLimit) || !flag("SmtpImportanceHigh", s.SmtpImportanceHigh) ||
        !flag("SmtpImportanceLow", s.SmtpImportanceLow) ||
        !flag("SmtpImportanceLiteral", s.SmtpImportanceLiteral)) {
        return missing;
    }

    if (auto style = readNumber(key, QStringLiteral("SmtpStyle"))) {
        s.SmtpStyle = *style;
    } else {
        // Older settings: a mini e-mail switch and an HTML switch.
        auto mini = readNumber(key, QStringLiteral("SmtpMiniEmail"));
        auto html = readNumber(key, QStringLiteral("SmtpHtml"));
        // When SmtpStyle and either legacy switch are missing, the gap is reported under the name
        // SmtpStyle. Mapping: mini 1 gives 1; mini 0 with html 1 gives 2; both 0 give 0.
        if (!mini || !html) return QStringLiteral("SmtpStyle");
        s.SmtpStyle = *mini != 0 ? 1 : (*html != 0 ? 2 : 0);
    }
    if (auto keepSpaces = readFlag(key, QStringLiteral("SmtpHtmlKeepSpaces")))
        s.SmtpHtmlKeepSpaces = *keepSpaces;
    // HTML settings are read for every style, not only for the HTML ones.
    s.htmlSettings = readHtmlSettings(key);

    if (auto fields = readNumber(key, QStringLiteral("SmtpEventFields"))) {
        // Bit i of SmtpEventFields shows event field i. For example, 5 (binary 101) sets fields 0
        // and 2 and clears the rest of the 13. Without the value, every field is shown.
        for (size_t i = 0; i < s.eventFields.size(); ++i) s.eventFields[i] = ((*fields >> i) & 1) != 0;
    } else {
        s.eventFields.fill(true);
    }

    bool allColumns = true;
    // Columns mini_0 to mini_7 are read in order, and the loop stops at the first missing one.
    for (size_t i = 0; i < s.miniFields.size() && allColumns; ++i) {
        if (auto column = readNumber(key, "mini_" + QString::number(i))) {
            s.miniFields[i] = *column;
        } else {
            allColumns = false;
        }
    }
    // A partial set is not kept: one missing column replaces all eight with the fixed layout,
    // including the columns already read.
    if (!allColumns) s.miniFields = {0, 3, 5, 6, 7, 255, 255, 255};

    SmtpServer primary;
    // The primary host and port are required; without them no server is added and the gap is
    // reported.
    if (!text("SmtpHostname", primary.host) || !number("SmtpPort", primary.port)) return missing;
    readServerDetails(key, QString(), primary);
    s.servers.push_back(primary);

    // Without a secondary server the reading is complete.
    SmtpServer secondary;
    // A missing secondary host or port is not a gap: the reading ends complete with only the
    // primary server.
    if (!text("SmtpHostname2", secondary.host) || !number("SmtpPort2", secondary.port)) return QString();
    readServerDetails(key, QStringLiteral("2"), secondary);
    // A secondary host that is present but empty is read and then dropped, so servers keeps a
    // single entry.
    if (!secondary.host.empty()) s.servers.push_back(secondary);
    return QString();
}

QString readTextFileSettings(DataNode& key, ActionTextFile& t) {
    // Filename and type are required in that order. The delimiter is required only for delimited
    // output, so plain-text and HTML files may lack it.
    if (!take(readPath(key, QStringLiteral("TextFilename")), t.TextFilename))
        return QStringLiteral("TextFilename");
    if (!take(readNumber(key, QStringLiteral("TextType")), t.TextType)) return QStringLiteral("TextType");
    if (TextType(t.TextType) == TextType::Delimited) {
        if (!take(readText(key, QStringLiteral("FileDelimiter")), t.FileDelimiter))
            return QStringLiteral("FileDelimiter");
    }
    // HTML settings are read for every text type and never cause a gap.
    t.htmlSettings = readHtmlSettings(key);
    return QString();
}

QString readSyslogSettings(DataNode& key, ActionSyslog& s) {
    // The first five values form one group.
    const QString missing = [&]() -> QString {
        if (!take(readUtf8(key, QStringLiteral("SyslogHost")), s.SyslogHost))
            return QStringLiteral("SyslogHost");
        if (!take(readNumber(key, QStringLiteral("SyslogPort")), s.SyslogPort))
            return QStringLiteral("SyslogPort");
        if (!take(readText(key, QStringLiteral("SyslogPrefix")), s.SyslogPrefix))
            return QStringLiteral("SyslogPrefix");
        // Each 8-bit copy is made right after its text is taken, so it matches that QString.
        s.prefixText = qstringToLocal8Bit(s.SyslogPrefix);
        if (!take(readText(key, QStringLiteral("SyslogDelimiter")), s.SyslogDelimiter))
            return QStringLiteral("SyslogDelimiter");
        s.delimiterText = qstringToLocal8Bit(s.SyslogDelimiter);
        // An empty delimiter leaves delimiterChar at 0.
        if (!s.delimiterText.empty()) s.delimiterChar = s.delimiterText[0];
        // Any non-zero SyslogUseTCP becomes 1, which keeps the field within isValid's 0 or 1. A
        // missing value keeps 0.
        if (auto useTcp = readNumber(key, QStringLiteral("SyslogUseTCP")))
            s.SyslogUseTCP = *useTcp != 0 ? 1 : 0;
        return QString();
    }();
    s.SyslogFormat = readNumber(key, QStringLiteral("SyslogFormat")).value_or(0);
    s.SyslogSnareCriticality = readNumber(key, QStringLiteral("SyslogSnareCriticality")).value_or(0);
    s.SyslogUtf8 = readFlag(key, QStringLiteral("SyslogUtf8")).value_or(false);
    s.facilityMapping.clear();
    if (auto mapping = readNumber(key, QStringLiteral("SyslogFacilityMapping"))) {
        const auto bits = static_cast<uint32_t>(*mapping);
        // Each class takes five bits. With 0x41, class 5 gets 1 (bits 0–4 = 00001) and class 4
        // gets 2 (bits 5–9 = 00010); the other classes get 0.
        for (int32_t eventClass = 0; eventClass <= 5; ++eventClass) {
            // Class 5 holds bits 0 to 4, class 0 bits 25 to 29.
            s.facilityMapping[eventClass] = static_cast<int32_t>((bits >> (5 * (5 - eventClass))) & 0x1F);
        }
    } else {
        // Without the value, a fixed map covering all six classes applies.
        s.facilityMapping = {{0, 1}, {1, 4}, {2, 0}, {3, 3}, {4, 3}, {5, 3}};
    }
    return missing;
}

QString readDatabaseSettings(DataNode& key, ActionDatabase& d) {
    if (auto connection = readText(key, QStringLiteral("ODBC_ConnectionString")))
        d.ODBC_ConnectionString = *connection;
    // A non-empty connection string selects mode 1, in which DSN, user name and password are not
    // read. An empty or missing one selects mode 0, where all three are required in order.
    d.connectionMode = d.ODBC_ConnectionString.isEmpty() ? 0 : 1;
    if (d.connectionMode == 0) {
        if (!take(readText(key, QStringLiteral("ODBC_Dsn")), d.ODBC_Dsn)) return QStringLiteral("ODBC_Dsn");
        if (!take(readText(key, QStringLiteral("ODBC_Username")), d.ODBC_Username))
            return QStringLiteral("ODBC_Username");
        if (!take(readText(key, QStringLiteral("ODBC_Password")), d.ODBC_Password))
            return QStringLiteral("ODBC_Password");
    }
    auto prefix = readText(key, QStringLiteral("ODBC_TablePrefix"));
    // The prefix is required even when it is empty. A non-empty prefix gets a dot appended, e.g.
    // "dbo" becomes "dbo.".
    if (!prefix) return QStringLiteral("ODBC_TablePrefix");
    d.ODBC_TablePrefix = prefix->isEmpty() ? *prefix : *prefix + QStringLiteral(".");
    // Both binary flags are required. A missing ODBC_IgnoreBinary also skips
    // ODBC_AlwaysAppendBinaryData, so the first keeps true and the second keeps false.
    if (!take(readFlag(key, QStringLiteral("ODBC_IgnoreBinary")), d.ODBC_IgnoreBinary))
        return QStringLiteral("ODBC_IgnoreBinary");
    if (!take(readFlag(key, QStringLiteral("ODBC_AlwaysAppendBinaryData")), d.ODBC_AlwaysAppendBinaryData))
        return QStringLiteral("ODBC_AlwaysAppendBinaryData");
    return QString();
}

QString readTypeSettings(ActionConfig& record, DataNode& key) {
    // A fresh settings object for the type is created before reading, so after a gap the record
    // still holds an object with the values read so far plus defaults. Any other type number
    // creates nothing and reports no gap.
    switch (ActionType(record.type)) {
        case ActionType::Database:
            record.databaseSettings = std::make_shared<ActionDatabase>();
            return readDatabaseSettings(key, *record.databaseSettings);
        case ActionType::Smtp:
            record.smtpSettings = std::make_shared<ActionSmtp>();
            return readSmtpSettings(key, *record.smtpSettings);
        case ActionType::Syslog:
            record.syslogSettings = std::make_shared<ActionSyslog>();
            return readSyslogSettings(key, *record.syslogSettings);
        case ActionType::TextFile:
            record.textFileSettings = std::make_shared<ActionTextFile>();
            return readTextFileSettings(key, *record.textFileSettings);
        default:
            return QString();
    }
}

}  // namespace dorvane::velmora::configuration
