// The action settings records: initial values, deep copies, equality, validity, the backup file name, the
// variable expansion and the SMTP helpers.
#include "configuration/actions/action_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "common/network_helpers.h"
#include "common/string_helpers.h"
#include "configuration_test_home.h"

using namespace dorvane;
using namespace dorvane::velmora::configuration;

namespace {

// smtpRecord builds a complete SMTP action (type 0) with two servers that differ in host, port and
// sslMode. The uuid is written in upper case with braces, and BackupFileName expects it back in
// lower case without them. The subject holds $HOSTNAME, so it must be left unexpanded by copying
// and comparison.
ActionConfig smtpRecord() {
    ActionConfig record(QStringLiteral("/var/tmp"));
    // Type 0 is the type whose settings live in smtpSettings, as the typeSettings() check in
    // CopiesShareNoTypeSettings shows.
    record.type = 0;
    record.name = "Mail";
    record.uuid = qstringToUuid("{0F3A5C2E-1B2D-4E5F-8A9B-0C1D2E3F4A5B}");
    record.smtpSettings = std::make_shared<ActionSmtp>();
    ActionSmtp& s = *record.smtpSettings;
    s.SmtpSender = "Velmora";
    s.SmtpSenderEmail = "velmora@example.org";
    s.SmtpRecipients = "ops@example.org";
    s.SmtpSubject = "Events of $HOSTNAME";
    SmtpServer primary;
    primary.host = "mail1";
    primary.port = 25;
    SmtpServer secondary;
    secondary.host = "mail2";
    secondary.port = 587;
    // Giving the secondary a different sslMode and port means swapping the two servers changes the
    // record, which the equality table relies on.
    secondary.sslMode = 2;
    s.servers = {primary, secondary};
    return record;
}

// A record built from only a temporary directory is enabled, has type 255 and has no type-specific
// settings, so typeSettings() stays null until settings of its type are attached.
TEST(ActionConfig, InitialValues) {
    const ActionConfig record(QStringLiteral("dir"));
    EXPECT_TRUE(record.enable);
    EXPECT_FALSE(record.use_collector);
    EXPECT_EQ(record.Position, 0);
    EXPECT_EQ(record.polling_interval, 5);
    EXPECT_FALSE(record.accept_any_ssl_cert);
    EXPECT_FALSE(record.limitEnabled);
    EXPECT_EQ(record.type, 255);
    EXPECT_EQ(record.tempDirectory, "dir");
    EXPECT_EQ(record.typeSettings(), nullptr);
    EXPECT_TRUE(ActionDatabase().ODBC_IgnoreBinary);
    EXPECT_TRUE(HtmlSettings().charsetEmpty);
}

// Copying must duplicate the shared_ptr settings, not share them, or editing one action would
// silently change another.
TEST(ActionConfig, CopiesShareNoTypeSettings) {
    const ActionConfig original = smtpRecord();
    ActionConfig copy = original;
    // ASSERT rather than EXPECT, because the next line writes through the copy's pointer and would
    // corrupt the original if both pointed at one object.
    ASSERT_NE(copy.smtpSettings, original.smtpSettings);
    copy.smtpSettings->SmtpSubject = "changed";
    EXPECT_EQ(original.smtpSettings->SmtpSubject, "Events of $HOSTNAME");
    EXPECT_FALSE(copy == original);

    // Assignment must replace every type's settings: the text-file settings that the original
    // lacks are dropped, not kept from the old value.
    ActionConfig assigned(QString{});
    assigned.textFileSettings = std::make_shared<ActionTextFile>();
    assigned = original;
    EXPECT_EQ(assigned.textFileSettings, nullptr);
    EXPECT_TRUE(assigned == original);
    EXPECT_EQ(assigned.typeSettings(), assigned.smtpSettings.get());
}

TEST(ActionConfig, EqualityCoversEverySetting) {
    const ActionConfig base = smtpRecord();
    struct Case {
        const char* name;
        std::function<void(ActionConfig&)> change;
        bool equal;
    };
    const Case cases[] = {
        {"unchanged", [](ActionConfig&) {}, true},
        {"enable", [](ActionConfig& r) { r.enable = false; }, false},
        {"polling interval", [](ActionConfig& r) { r.polling_interval = 6; }, false},
        {"limit block", [](ActionConfig& r) { r.limit_scale = 1; }, false},
        {"name", [](ActionConfig& r) { r.name = "mail"; }, false},
        {"uuid", [](ActionConfig& r) { r.uuid = newRandomUuid(); }, false},
        {"accept_any_ssl_cert", [](ActionConfig& r) { r.accept_any_ssl_cert = true; }, false},
        {"temporary directory", [](ActionConfig& r) { r.tempDirectory = "/other"; }, false},
        {"subject", [](ActionConfig& r) { r.smtpSettings->SmtpSubject = "x"; }, false},
        {"servers swapped",
         [](ActionConfig& r) { std::swap(r.smtpSettings->servers[0], r.smtpSettings->servers[1]); }, false},
        {"server password", [](ActionConfig& r) { r.smtpSettings->servers[1].password = "p"; }, false},
        {"mini column", [](ActionConfig& r) { r.smtpSettings->miniFields[7] = 1; }, false},
        {"html charset", [](ActionConfig& r) { r.smtpSettings->htmlSettings.charset = "utf-8"; }, false},
        {"syslog settings of an SMTP action",
         [](ActionConfig& r) { r.syslogSettings = std::make_shared<ActionSyslog>(); }, true},
    };
    // Each case changes one thing on a fresh copy of base, so changes never pile up. The last case
    // shows that settings of a type other than the record's own are ignored.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ActionConfig changed = base;
        c.change(changed);
        EXPECT_EQ(changed == base, c.equal);
        // Both operand orders are checked so an operator that compares only one side's settings
        // would fail.
        EXPECT_EQ(base == changed, c.equal);
    }
}

// Only the settings object that matches the shared type takes part in the comparison.
TEST(ActionConfig, TypeComparisons) {
    ActionConfig a(QString{}), b(QString{});
    a.type = b.type = 7;
    a.syslogSettings = std::make_shared<ActionSyslog>();
    // Type 7 has no settings of its own, so a's extra syslog settings do not count.
    EXPECT_TRUE(a == b) << "no type-specific settings for type 7";

    a.type = b.type = 3;
    a.databaseSettings = std::make_shared<ActionDatabase>();
    b.databaseSettings = std::make_shared<ActionDatabase>();
    // In connection mode 1 the differing Dsn and Password are ignored, but the table prefix still
    // counts.
    a.databaseSettings->connectionMode = b.databaseSettings->connectionMode = 1;
    a.databaseSettings->ODBC_ConnectionString = b.databaseSettings->ODBC_ConnectionString = "DSN=x";
    a.databaseSettings->ODBC_Dsn = "one";
    b.databaseSettings->ODBC_Password = "two";
    EXPECT_TRUE(a == b) << "mode 1 compares the connection string only";
    a.databaseSettings->ODBC_TablePrefix = "db.";
    EXPECT_FALSE(a == b);

    // a keeps the syslog settings from the type 7 step and b gets default ones. prefixText differs
    // yet compares equal, while facilityMapping is compared.
    a.type = b.type = 2;
    b.syslogSettings = std::make_shared<ActionSyslog>();
    a.syslogSettings->prefixText = "derived copy";
    EXPECT_TRUE(a == b) << "the 8-bit copies are not compared";
    a.syslogSettings->facilityMapping[0] = 1;
    EXPECT_FALSE(a == b);

    // Two default text-file settings are equal, and a font inside htmlSettings is enough to make
    // them differ.
    a.type = b.type = 1;
    a.textFileSettings = std::make_shared<ActionTextFile>();
    b.textFileSettings = std::make_shared<ActionTextFile>();
    EXPECT_TRUE(a == b);
    b.textFileSettings->htmlSettings.font = "Arial";
    EXPECT_FALSE(a == b);
}

// Minimum needs per type: SMTP needs a subject among its filled values, syslog a host and a
// nonzero port with SyslogUseTCP not 2, text a filename, database a DSN.
TEST(ActionConfig, Validity) {
    ActionSmtp smtp;
    EXPECT_FALSE(smtp.isValid());
    smtp = *smtpRecord().smtpSettings;
    EXPECT_TRUE(smtp.isValid());
    smtp.SmtpSubject.clear();
    EXPECT_FALSE(smtp.isValid());

    ActionSyslog syslog;
    syslog.SyslogHost = "127.0.0.1";
    syslog.SyslogPort = 514;
    EXPECT_TRUE(syslog.isValid());
    syslog.SyslogUseTCP = 2;
    EXPECT_FALSE(syslog.isValid());
    syslog.SyslogUseTCP = 1;
    syslog.SyslogPort = 0;
    EXPECT_FALSE(syslog.isValid());

    ActionTextFile text;
    EXPECT_FALSE(text.isValid());
    text.TextFilename = "/tmp/x.txt";
    EXPECT_TRUE(text.isValid());

    ActionDatabase database;
    EXPECT_FALSE(database.isValid());
    database.ODBC_Dsn = "dsn";
    EXPECT_TRUE(database.isValid());
}

// An empty temporary directory gives no backup name. Otherwise %NAME% environment references are
// expanded, giving directory + "/action_backup_" + lower-case uuid + ".tmp".
TEST(ActionConfig, BackupFileName) {
    ActionConfig record = smtpRecord();
    record.tempDirectory.clear();
    EXPECT_EQ(record.actionBackupFileName(), "");
    // The last argument 1 overwrites any value already in the environment, so the expected path
    // does not depend on the caller's environment.
    setenv("VELMORA_BACKUP_TEST", "/srv/velmora", 1);
    record.tempDirectory = "%VELMORA_BACKUP_TEST%/temp";
    EXPECT_EQ(record.actionBackupFileName(),
              "/srv/velmora/temp/action_backup_0f3a5c2e-1b2d-4e5f-8a9b-0c1d2e3f4a5b.tmp");
}

// senderAddress writes "Sender <email>" and keeps the space when the sender is empty. isHtml holds
// for styles 2 and 3 only.
TEST(ActionConfig, SmtpHelpers) {
    ActionSmtp s = *smtpRecord().smtpSettings;
    EXPECT_EQ(s.senderAddress(), "Velmora <velmora@example.org>");
    s.SmtpSender.clear();
    EXPECT_EQ(s.senderAddress(), " <velmora@example.org>");
    for (int style : {0, 1, 2, 3}) {
        s.SmtpStyle = style;
        EXPECT_EQ(s.isHtml(), style >= 2) << style;
    }
    // The fourth member of HtmlSettings is the charset, and charsetHeader prefixes it with
    // "Charset=".
    EXPECT_EQ((HtmlSettings{"", "", false, "iso-8859-1"}.charsetHeader()), "Charset=iso-8859-1");

    const ActionSmtp base = *smtpRecord().smtpSettings;
    ActionSmtp other = base;
    other.SmtpSubject = "another subject";
    other.SmtpFooterType = 1;
    other.htmlSettings.font = "Arial";
    other.miniFields[0] = 9;
    other.eventFields[3] = true;
    // sameMailSettings leaves out subject, footer type, HTML layout and columns, but a server port
    // or an importance flag makes it false.
    EXPECT_TRUE(base.sameMailSettings(other)) << "the subject, footer type and layout do not count";
    other.servers[1].port = 25;
    EXPECT_FALSE(base.sameMailSettings(other));
    // Reset to base so that only the importance flag differs in the last check.
    other = base;
    other.SmtpImportanceLow = true;
    EXPECT_FALSE(base.sameMailSettings(other));
}

class ActionVariables : public velmora_test::ConfigurationTestHome {};

// RELAY defaults to "relay-$GROUP", and the Web group overrides it with "webrelay". In the second
// call, group Db takes the default, and $GROUP inside it becomes "Db". $HOSTNAMEFQDN takes the
// FQDN argument and is not read as $HOSTNAME followed by "FQDN".
TEST_F(ActionVariables, UserVariablesThenHostVariables) {
    importReg("[" + velmora_test::kProductKey +
              "\\Filtergroups]\n\"variables\"=dword:1\n"
              "\"var_0_name\"=\"RELAY\"\n\"var_0_value\"=\"relay-$GROUP\"\n"
              "[" +
              velmora_test::kProductKey + "\\Filtergroups\\Web]\n\"var_0_value\"=\"webrelay\"\n");
    Variables variables(productKey());
    variables.read();
    ActionConfig record = smtpRecord();
    record.variables = variables;
    EXPECT_EQ(record.expandVariables("$RELAY for $HOSTNAME", "Web", "pc1", "", "", "10.0.0.1"),
              "webrelay for pc1");
    EXPECT_EQ(record.expandVariables("$RELAY for $HOSTNAMEFQDN", "Db", "pc2", "pc2.example.org", "", ""),
              "relay-Db for pc2.example.org")
        << "a user value may hold host variables; they are expanded after it";
}

}  // namespace
