/*
 * Implements the settings structures' completeness checks, their comparisons and the destructors
 * that wipe secrets. ActionSmtp has both a full operator== and the narrower sameMailSettings,
 * which leaves out presentation fields. ActionDatabase compares only the connection fields that
 * its own mode uses.
 */
#include "configuration/actions/action_types.h"

#include "common/string_helpers.h"

namespace dorvane::velmora::configuration {

// Runs for every SmtpServer destroyed, including the reader's local primary and secondary after
// they have been copied into servers.
SmtpServer::~SmtpServer() {
    wipeString(user);
    wipeString(password);
}

bool ActionSmtp::isValid() const {
    return !SmtpSender.empty() && !SmtpRecipients.empty() && !SmtpSenderEmail.empty() && !SmtpSubject.empty();
}

std::string ActionSmtp::senderAddress() const { return SmtpSender + " <" + SmtpSenderEmail + ">"; }

bool ActionSmtp::sameMailSettings(const ActionSmtp& other) const {
    return SmtpSender == other.SmtpSender && SmtpSenderEmail == other.SmtpSenderEmail &&
           SmtpRecipients == other.SmtpRecipients && SmtpHeader2 == other.SmtpHeader2 &&
           SmtpFooter2 == other.SmtpFooter2 && SmtpLimit == other.SmtpLimit && servers == other.servers &&
           SmtpImportanceHigh == other.SmtpImportanceHigh && SmtpImportanceLow == other.SmtpImportanceLow &&
           SmtpImportanceLiteral == other.SmtpImportanceLiteral && SmtpStyle == other.SmtpStyle;
}

// Every field counts, including each server's user and password through SmtpServer's defaulted
// comparison.
bool ActionSmtp::operator==(const ActionSmtp& other) const {
    return SmtpSender == other.SmtpSender && SmtpSenderEmail == other.SmtpSenderEmail &&
           SmtpRecipients == other.SmtpRecipients && SmtpSubject == other.SmtpSubject &&
           SmtpHeader2 == other.SmtpHeader2 && SmtpFooter2 == other.SmtpFooter2 &&
           SmtpFooterType == other.SmtpFooterType && SmtpLimit == other.SmtpLimit &&
           servers == other.servers && SmtpNoBinary == other.SmtpNoBinary &&
           SmtpImportanceHigh == other.SmtpImportanceHigh && SmtpImportanceLow == other.SmtpImportanceLow &&
           SmtpImportanceLiteral == other.SmtpImportanceLiteral && SmtpStyle == other.SmtpStyle &&
           htmlSettings == other.htmlSettings && SmtpHtmlKeepSpaces == other.SmtpHtmlKeepSpaces &&
           miniFields == other.miniFields && eventFields == other.eventFields;
}

bool ActionTextFile::operator==(const ActionTextFile& other) const {
    return TextFilename == other.TextFilename && FileDelimiter == other.FileDelimiter &&
           TextType == other.TextType && htmlSettings == other.htmlSettings;
}

bool ActionSyslog::isValid() const {
    // Port 0 counts as missing, and a protocol number other than 0 or 1 is invalid.
    return !SyslogHost.empty() && SyslogPort > 0 && (SyslogUseTCP == 0 || SyslogUseTCP == 1);
}

bool ActionSyslog::operator==(const ActionSyslog& other) const {
    return SyslogHost == other.SyslogHost && SyslogPort == other.SyslogPort &&
           SyslogPrefix == other.SyslogPrefix && SyslogDelimiter == other.SyslogDelimiter &&
           SyslogUseTCP == other.SyslogUseTCP && SyslogFormat == other.SyslogFormat &&
           facilityMapping == other.facilityMapping &&
           SyslogSnareCriticality == other.SyslogSnareCriticality && SyslogUtf8 == other.SyslogUtf8;
}

// Only the password is wiped; DSN, user name and connection string are left as they are.
ActionDatabase::~ActionDatabase() { wipeQString(ODBC_Password); }

// This record's connectionMode chooses the fields. Mode 0 skips the connection strings, and mode 1
// skips DSN, user and password. The other record's mode is not compared, so a.sameSettings(b) and
// b.sameSettings(a) can differ.
bool ActionDatabase::sameSettings(const ActionDatabase& other) const {
    if (connectionMode == 0) {
        if (ODBC_Dsn != other.ODBC_Dsn || ODBC_Username != other.ODBC_Username ||
            ODBC_Password != other.ODBC_Password) {
            return false;
        }
    } else if (ODBC_ConnectionString != other.ODBC_ConnectionString) {
        return false;
    }
    return ODBC_TablePrefix == other.ODBC_TablePrefix && ODBC_IgnoreBinary == other.ODBC_IgnoreBinary &&
           ODBC_AlwaysAppendBinaryData == other.ODBC_AlwaysAppendBinaryData;
}

}  // namespace dorvane::velmora::configuration
