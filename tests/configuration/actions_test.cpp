// The actions reader on registry fixtures: the four action types from a ".reg" file, the edge cases of the
// reading rules as a table, identifiers, and a changed action reaching the configuration at the next cycle.
#include "configuration/actions/actions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/string_helpers.h"
#include "configuration/configuration_velmora_collector.h"
#include "configuration_test_home.h"
#include "platform/win32/clock.h"

using namespace dorvane;
using namespace dorvane::velmora::configuration;

namespace {

// Each subkey of Targets is one action, and the subkey name becomes the action's name (see "kept"
// in ActionsLeftOut).
const std::string kTargets = velmora_test::kProductKey + "\\Targets";

// A ".reg" file of tests/configuration/fixtures.
std::string fixture(const std::string& name) {
    // VELMORA_CONFIGURATION_FIXTURES is a compile-time definition holding the fixtures directory.
    return std::string(VELMORA_CONFIGURATION_FIXTURES) + "/" + name;
}

// server builds an SmtpServer to compare against a read one with ==, field by field in one call.
SmtpServer server(int32_t sslMode, const std::string& host, uint16_t port, const std::string& user,
                  const std::string& password) {
    SmtpServer s;
    s.sslMode = sslMode;
    s.host = host;
    s.port = port;
    s.user = user;
    s.password = password;
    return s;
}

class ActionsReader : public velmora_test::ConfigurationTestHome {
  protected:
    // A new Actions per call with empty Variables, so nothing from an earlier reading carries
    // over.
    std::vector<ActionConfig> readActions(const QString& tempDirectory = QString()) {
        Actions actions(productKey());
        actions.read(tempDirectory, Variables());
        return actions.getActions();
    }
    // The one action read from a subkey "X" holding `values`.
    ActionConfig readOne(const std::string& values) {
        // In .reg syntax "[-key]" deletes the key, so Targets holds only subkey X afterwards,
        // whatever earlier cases wrote.
        importReg("[-" + kTargets + "]\n[" + kTargets + "\\X]\n" + values);
        std::vector<ActionConfig> list = readActions();
        EXPECT_EQ(list.size(), 1u);
        // A default record is returned when nothing was read, so the size failure above is
        // reported before any check runs.
        return list.empty() ? ActionConfig() : list.front();
    }
};

TEST_F(ActionsReader, FourActionTypesFromAFixture) {
    importRegFile(fixture("four_actions.reg"));
    const QString temp = QString::fromStdString(home_ + "/temp");
    const std::vector<ActionConfig> list = readActions(temp);
    ASSERT_EQ(list.size(), 4u);
    // The reader creates the temporary directory it is given, so the backups have somewhere to go.
    EXPECT_TRUE(std::filesystem::is_directory(home_ + "/temp")) << "the reader creates the directory";

    const ActionConfig& text = list[0];
    EXPECT_EQ(text.name, "A Text file");
    EXPECT_EQ(text.type, 1);
    EXPECT_EQ(text.Position, 1);
    EXPECT_TRUE(text.enable && text.use_collector);
    EXPECT_EQ(text.polling_interval, 10);
    EXPECT_EQ(uuidToString(text.uuid), "1e0c0a10-0000-4000-8000-000000000001");
    EXPECT_EQ(text.tempDirectory, temp);
    ASSERT_NE(text.textFileSettings, nullptr);
    // The file name is stored unexpanded: %VELMORA_HOME% and $YEAR are still in it after reading.
    EXPECT_EQ(text.textFileSettings->TextFilename, "%VELMORA_HOME%/out/events_$YEAR.txt");
    EXPECT_EQ(text.textFileSettings->TextType, 2);
    EXPECT_EQ(text.textFileSettings->FileDelimiter, ";");
    EXPECT_EQ(text.textFileSettings->htmlSettings, (HtmlSettings{"Verdana", "10pt", false, "utf-8"}));
    EXPECT_FALSE(text.logActivityEnabled);
    EXPECT_FALSE(text.accept_any_ssl_cert) << "missing accept_any_ssl_cert accepts no certificate";

    const ActionConfig& syslog = list[1];
    ASSERT_NE(syslog.syslogSettings, nullptr);
    const ActionSyslog& s = *syslog.syslogSettings;
    EXPECT_EQ(s.SyslogHost, "127.0.0.1");
    EXPECT_EQ(s.SyslogPort, 514);
    EXPECT_EQ(s.SyslogPrefix, "velmora $HOSTNAME");
    // prefixText repeats SyslogPrefix, and delimiterChar is the first character of delimiterText
    // "|;".
    EXPECT_EQ(s.prefixText, "velmora $HOSTNAME");
    EXPECT_EQ(s.delimiterText, "|;");
    EXPECT_EQ(s.delimiterChar, '|');
    EXPECT_EQ(s.SyslogUseTCP, 1);
    EXPECT_EQ(s.SyslogFormat, 1);
    EXPECT_EQ(s.SyslogSnareCriticality, 3);
    EXPECT_TRUE(s.SyslogUtf8);
    EXPECT_EQ(s.facilityMapping,
              (std::map<int32_t, int32_t>{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 1}, {5, 1}}));
    EXPECT_TRUE(syslog.logActivityEnabled);
    EXPECT_EQ(syslog.log_activity, 3);
    EXPECT_TRUE(syslog.log_success_to_eventlog);
    EXPECT_TRUE(s.isValid());

    const ActionConfig& mail = list[2];
    ASSERT_NE(mail.smtpSettings, nullptr);
    const ActionSmtp& m = *mail.smtpSettings;
    EXPECT_TRUE(mail.accept_any_ssl_cert);
    EXPECT_TRUE(mail.limitEnabled);
    EXPECT_EQ(mail.limit_value, 100);
    EXPECT_EQ(mail.limit_period, 2);
    EXPECT_EQ(mail.limit_scale, 1);
    EXPECT_EQ(m.senderAddress(), "Velmora <velmora@example.org>");
    EXPECT_EQ(m.SmtpRecipients, "ops@example.org;dev@example.org");
    EXPECT_EQ(m.SmtpSubject, "Events of $HOSTNAME");
    EXPECT_TRUE(m.SmtpNoBinary);
    EXPECT_EQ(m.SmtpHeader2, "Header");
    EXPECT_EQ(m.SmtpFooter2, "Footer");
    EXPECT_EQ(m.SmtpFooterType, 1);
    EXPECT_EQ(m.SmtpLimit, 50);
    EXPECT_TRUE(m.SmtpImportanceHigh);
    EXPECT_FALSE(m.SmtpImportanceLow || m.SmtpImportanceLiteral);
    EXPECT_EQ(m.SmtpStyle, 3);
    EXPECT_TRUE(m.isHtml());
    EXPECT_TRUE(m.SmtpHtmlKeepSpaces);
    EXPECT_EQ(m.htmlSettings, (HtmlSettings{"Arial", "12px", false, "iso-8859-1"}));
    // Eight mini columns, with 255 filling the slots the fixture leaves unused.
    EXPECT_EQ(m.miniFields, (std::array<int32_t, 8>{1, 2, 3, 4, 5, 6, 7, 255}));
    // Only event fields 0 and 2 are shown, and every other index is false.
    for (size_t i = 0; i < m.eventFields.size(); ++i) EXPECT_EQ(m.eventFields[i], i == 0 || i == 2) << i;
    ASSERT_EQ(m.servers.size(), 2u);
    EXPECT_EQ(m.servers[0], server(1, "mail1.example.org", 25, "mailer", "secret1"));
    EXPECT_EQ(m.servers[1], server(2, "mail2.example.org", 587, "mailer2", "secret2"));

    const ActionConfig& database = list[3];
    EXPECT_FALSE(database.enable);
    EXPECT_FALSE(database.use_collector);
    ASSERT_NE(database.databaseSettings, nullptr);
    const ActionDatabase& d = *database.databaseSettings;
    EXPECT_EQ(d.connectionMode, 0);
    EXPECT_EQ(d.ODBC_Dsn, "events");
    EXPECT_EQ(d.ODBC_Username, "collector");
    EXPECT_EQ(d.ODBC_Password, "dbsecret");
    EXPECT_EQ(d.ODBC_TablePrefix, "vel.");
    EXPECT_FALSE(d.ODBC_IgnoreBinary);
    EXPECT_TRUE(d.ODBC_AlwaysAppendBinaryData);

    // Two readings of the same data give equal records.
    EXPECT_TRUE(readActions(temp) == list);
}

// The three values every action needs to be listed at all. Type 0 makes it an SMTP action, so
// kSmtp* chains can follow.
const std::string kCommon =
    "\"type\"=dword:00000000\n\"Position\"=dword:00000001\n\"enable\"=dword:00000001\n";
// The SMTP values are read in a fixed order, and the first missing one ends the reading. Each
// constant below extends the last up to the next point where reading could stop.
const std::string kSmtpHead =
    "\"SmtpSender\"=\"S\"\n\"SmtpSenderEmail\"=\"s@example.org\"\n"
    "\"SmtpRecipients\"=\"r@example.org\"\n";
const std::string kSmtpToStyle = kSmtpHead +
                                 "\"SmtpSubject\"=\"subject\"\n\"SmtpLimit\"=dword:0\n"
                                 "\"SmtpImportanceHigh\"=dword:0\n\"SmtpImportanceLow\"=dword:0\n"
                                 "\"SmtpImportanceLiteral\"=dword:0\n";
const std::string kSmtpToServer =
    kSmtpToStyle + "\"SmtpStyle\"=dword:0\n\"SmtpHostname\"=\"m1\"\n\"SmtpPort\"=dword:19\n";

// Only one digit follows seven zeros, so this builds a valid eight-digit dword only for types 0 to
// 9.
std::string withType(int type) {
    return "\"type\"=dword:0000000" + std::to_string(type) +
           "\n\"Position\"=dword:00000001\n\"enable\"=dword:1\n";
}

// Each case reads a lone action X and checks what one edge of the reading rules leaves in the
// record.
TEST_F(ActionsReader, ReadingRulesOfTheTables) {
    struct Case {
        const char* name;
        std::string values;
        std::function<void(const ActionConfig&)> check;
    };
    const Case cases[] = {
        {"no use_collector", kCommon, [](const ActionConfig& a) { EXPECT_FALSE(a.use_collector); }},
        {"limit_type 1 leaves the limit off",
         kCommon + "\"limit_type\"=dword:1\n\"limit_value\"=dword:5\n\"limit_period\"=dword:1\n\"limit_"
                   "scale\"=dword:1\n",
         [](const ActionConfig& a) {
             // limit_type 1 stops at the type: the limit stays off and limit_value is not read.
             EXPECT_FALSE(a.limitEnabled);
             EXPECT_EQ(a.limit_value, 0);
         }},
        {"limit_type 2 without limit_scale",
         kCommon + "\"limit_type\"=dword:2\n\"limit_value\"=dword:5\n\"limit_period\"=dword:3\n",
         [](const ActionConfig& a) {
             // With limit_type 2, value and period are read, but without limit_scale the limit is
             // not switched on.
             EXPECT_FALSE(a.limitEnabled);
             EXPECT_EQ(a.limit_value, 5);
             EXPECT_EQ(a.limit_period, 3);
         }},
        {"defaults of the common values", kCommon,
         [](const ActionConfig& a) {
             EXPECT_EQ(a.polling_interval, 5);
             EXPECT_FALSE(a.logActivityEnabled);
             EXPECT_FALSE(a.log_success_to_eventlog);
             EXPECT_FALSE(a.accept_any_ssl_cert);
         }},
        {"SMTP without subject", kCommon + kSmtpHead + "\"SmtpHostname\"=\"m1\"\n\"SmtpPort\"=dword:19\n",
         [](const ActionConfig& a) {
             // Reading stops at the missing subject, so the recipients are kept while servers and
             // HTML settings keep their defaults.
             EXPECT_EQ(a.smtpSettings->SmtpRecipients, "r@example.org");
             EXPECT_TRUE(a.smtpSettings->servers.empty());
             EXPECT_EQ(a.smtpSettings->htmlSettings, HtmlSettings());
         }},
        {"SMTP without SmtpImportanceLow",
         kCommon + kSmtpHead +
             "\"SmtpSubject\"=\"subject\"\n\"SmtpHeader2\"=\"h\"\n\"SmtpLimit\"=dword:7\n"
             "\"SmtpImportanceHigh\"=dword:1\n\"SmtpStyle\"=dword:2\n\"HtmlFont\"=\"Arial\"\n"
             "\"SmtpHostname\"=\"m1\"\n\"SmtpPort\"=dword:19\n",
         [](const ActionConfig& a) {
             const ActionSmtp& s = *a.smtpSettings;
             EXPECT_EQ(s.SmtpHeader2, "h");
             // Reading stops after SmtpImportanceHigh: the footer type keeps its default 2, the
             // style stays 0, and neither font nor servers are read.
             EXPECT_EQ(s.SmtpFooterType, 2);
             EXPECT_EQ(s.SmtpLimit, 7);
             EXPECT_TRUE(s.SmtpImportanceHigh);
             EXPECT_EQ(s.SmtpStyle, 0);
             EXPECT_TRUE(s.htmlSettings.font.empty());
             EXPECT_TRUE(s.servers.empty());
         }},
        {"older style values: HTML",
         kCommon + kSmtpToStyle + "\"SmtpMiniEmail\"=dword:0\n\"SmtpHtml\"=dword:1\n",
         [](const ActionConfig& a) { EXPECT_EQ(a.smtpSettings->SmtpStyle, 2); }},
        {"older style values: mini",
         kCommon + kSmtpToStyle + "\"SmtpMiniEmail\"=dword:1\n\"SmtpHtml\"=dword:1\n",
         [](const ActionConfig& a) { EXPECT_EQ(a.smtpSettings->SmtpStyle, 1); }},
        {"older style value missing ends the reading",
         kCommon + kSmtpToStyle + "\"SmtpMiniEmail\"=dword:1\n\"HtmlFont\"=\"Arial\"\n",
         [](const ActionConfig& a) {
             // Without SmtpHtml the pair is incomplete, so style and everything after it, such as
             // HtmlFont, stay at their defaults.
             EXPECT_EQ(a.smtpSettings->SmtpStyle, 0);
             EXPECT_TRUE(a.smtpSettings->htmlSettings.font.empty());
         }},
        {"empty secondary host", kCommon + kSmtpToServer + "\"SmtpHostname2\"=\"\"\n\"SmtpPort2\"=dword:19\n",
         [](const ActionConfig& a) { EXPECT_EQ(a.smtpSettings->servers.size(), 1u); }},
        {"secondary host without port", kCommon + kSmtpToServer + "\"SmtpHostname2\"=\"m2\"\n",
         [](const ActionConfig& a) { EXPECT_EQ(a.smtpSettings->servers.size(), 1u); }},
        {"SmtpSSL 1 gives mode 2", kCommon + kSmtpToServer + "\"SmtpSSL\"=dword:1\n",
         [](const ActionConfig& a) { EXPECT_EQ(a.smtpSettings->servers.at(0).sslMode, 2); }},
        {"user without password",
         kCommon + kSmtpToServer + "\"SmtpUsername\"=\"u\"\n\"SmtpPassword\"=dword:1\n",
         [](const ActionConfig& a) {
             // A password stored as a dword is not taken, so the user is kept with an empty
             // password.
             EXPECT_EQ(a.smtpSettings->servers.at(0).user, "u");
             EXPECT_EQ(a.smtpSettings->servers.at(0).password, "");
         }},
        {"missing mini column",
         kCommon + kSmtpToServer +
             "\"mini_0\"=dword:9\n\"mini_1\"=dword:9\n\"mini_2\"=dword:9\n\"mini_4\"=dword:9\n",
         [](const ActionConfig& a) {
             // With mini_3 missing, none of the 9s are kept: the columns come out as 0, 3, 5, 6, 7
             // and then 255s, and every event field is shown.
             EXPECT_EQ(a.smtpSettings->miniFields, (std::array<int32_t, 8>{0, 3, 5, 6, 7, 255, 255, 255}));
             for (bool shown : a.smtpSettings->eventFields) EXPECT_TRUE(shown);
         }},
        {"syslog without host",
         withType(2) + "\"SyslogPort\"=dword:514\n\"SyslogFormat\"=dword:2\n"
                       "\"SyslogSnareCriticality\"=dword:4\n\"SyslogUtf8\"=dword:1\n",
         [](const ActionConfig& a) {
             const ActionSyslog& s = *a.syslogSettings;
             // A missing host leaves the port at 0, yet format, criticality and UTF-8 are still
             // read, and the facility mapping has entries for 0 to 5.
             EXPECT_EQ(s.SyslogPort, 0);
             EXPECT_EQ(s.SyslogFormat, 2);
             EXPECT_EQ(s.SyslogSnareCriticality, 4);
             EXPECT_TRUE(s.SyslogUtf8);
             EXPECT_EQ(s.facilityMapping,
                       (std::map<int32_t, int32_t>{{0, 1}, {1, 4}, {2, 0}, {3, 3}, {4, 3}, {5, 3}}));
             EXPECT_FALSE(s.isValid());
         }},
        {"text file type 1 ignores the delimiter",
         withType(1) +
             "\"TextFilename\"=\"f\"\n\"TextType\"=dword:1\n\"FileDelimiter\"=\";\"\n\"HtmlFont\"=\"A\"\n",
         [](const ActionConfig& a) {
             // TextType 1 skips the delimiter value but still reads the HTML font after it.
             EXPECT_TRUE(a.textFileSettings->FileDelimiter.isEmpty());
             EXPECT_EQ(a.textFileSettings->htmlSettings.font, "A");
         }},
        {"text file type 2 without delimiter",
         withType(1) + "\"TextFilename\"=\"f\"\n\"TextType\"=dword:2\n\"HtmlFont\"=\"A\"\n",
         [](const ActionConfig& a) { EXPECT_TRUE(a.textFileSettings->htmlSettings.font.empty()); }},
        {"database with connection string",
         withType(3) +
             "\"ODBC_ConnectionString\"=\"DSN=x\"\n\"ODBC_Dsn\"=\"d\"\n\"ODBC_TablePrefix\"=\"abc\"\n"
             "\"ODBC_IgnoreBinary\"=dword:0\n",
         [](const ActionConfig& a) {
             const ActionDatabase& d = *a.databaseSettings;
             // A connection string selects mode 1, where ODBC_Dsn is not taken. The prefix "abc"
             // gets a dot appended, giving "abc.".
             EXPECT_EQ(d.connectionMode, 1);
             EXPECT_TRUE(d.ODBC_Dsn.isEmpty());
             EXPECT_EQ(d.ODBC_TablePrefix, "abc.");
             EXPECT_FALSE(d.ODBC_IgnoreBinary);
         }},
        {"database with empty prefix",
         withType(3) + "\"ODBC_ConnectionString\"=\"DSN=x\"\n\"ODBC_TablePrefix\"=\"\"\n",
         [](const ActionConfig& a) { EXPECT_TRUE(a.databaseSettings->ODBC_TablePrefix.isEmpty()); }},
        {"type 9", withType(9),
         [](const ActionConfig& a) {
             // An unknown type is still listed, with its number kept and no settings object.
             EXPECT_EQ(a.type, 9);
             EXPECT_EQ(a.typeSettings(), nullptr);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.check(readOne(c.values));
    }
}

TEST_F(ActionsReader, ActionsLeftOut) {
    // Missing enable, missing type and a Position stored as text each leave an action out. Only
    // "kept" has all three as dwords.
    importReg("[" + kTargets +
              "\\no enable]\n\"type\"=dword:1\n\"Position\"=dword:1\n"
              "[" +
              kTargets +
              "\\no type]\n\"Position\"=dword:1\n\"enable\"=dword:1\n"
              "[" +
              kTargets +
              "\\text position]\n\"type\"=dword:1\n\"Position\"=\"1\"\n\"enable\"=dword:1\n"
              "[" +
              kTargets + "\\kept]\n" + kCommon);
    const std::vector<ActionConfig> list = readActions();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "kept");
}

// What a reading could not take whole, per action: the first value whose absence stopped it and what that
// did. Optional values (the secondary server, the defaults of the tables) leave no gap.
TEST_F(ActionsReader, ReadingGapsNameTheValueThatStoppedTheReading) {
    using Effect = ActionReadingGap::Effect;
    const std::string kUse = "\"use_collector\"=dword:1\n";
    const std::string kSyslog = withType(2) + kUse + "\"SyslogHost\"=\"h\"\n\"SyslogPort\"=dword:514\n";
    struct Case {
        const char* name;
        std::string values;
        std::vector<std::pair<std::string, Effect>> gaps;
    };
    const Case cases[] = {
        {"whole e-mail action with one server", kCommon + kUse + kSmtpToServer, {}},
        {"whole syslog action", kSyslog + "\"SyslogPrefix\"=\"\"\n\"SyslogDelimiter\"=\"|\"\n", {}},
        {"whole text-file action", withType(1) + kUse + "\"TextFilename\"=\"f\"\n\"TextType\"=dword:0\n", {}},
        {"no enable", "\"type\"=dword:1\n\"Position\"=dword:1\n" + kUse, {{"enable", Effect::LeftOut}}},
        {"Position as text",
         "\"type\"=dword:1\n\"Position\"=\"1\"\n\"enable\"=dword:1\n",
         {{"Position", Effect::LeftOut}}},
        // An action of the agents alone: listed with use_collector false, no gap.
        {"no use_collector", withType(1) + "\"TextFilename\"=\"f\"\n\"TextType\"=dword:0\n", {}},
        // An operator's e-mail action: server, port, from and to, nothing else.
        {"e-mail with server, port, from, to",
         kCommon + kUse +
             "\"SmtpHostname\"=\"m1\"\n\"SmtpPort\"=dword:19\n\"SmtpSenderEmail\"=\"s@example.org\"\n"
             "\"SmtpRecipients\"=\"r@example.org\"\n",
         {{"SmtpSender", Effect::ValuesSkipped}}},
        {"e-mail without SmtpLimit",
         kCommon + kUse + kSmtpHead + "\"SmtpSubject\"=\"s\"\n",
         {{"SmtpLimit", Effect::ValuesSkipped}}},
        {"e-mail without any style value",
         kCommon + kUse + kSmtpToStyle,
         {{"SmtpStyle", Effect::ValuesSkipped}}},
        {"e-mail without SmtpPort",
         kCommon + kUse + kSmtpToStyle + "\"SmtpStyle\"=dword:0\n\"SmtpHostname\"=\"m\"\n",
         {{"SmtpPort", Effect::ValuesSkipped}}},
        // An operator's syslog action: type, Position, enable, uuid, host, port.
        {"syslog with host and port only, no use_collector",
         withType(2) + "\"uuid\"=\"5e1a0002-0000-4000-8000-000000000001\"\n\"SyslogHost\"=\"h\"\n"
                       "\"SyslogPort\"=dword:514\n",
         {{"SyslogPrefix", Effect::ValuesSkipped}}},
        {"syslog without delimiter",
         kSyslog + "\"SyslogPrefix\"=\"\"\n",
         {{"SyslogDelimiter", Effect::ValuesSkipped}}},
        {"delimited text file without delimiter",
         withType(1) + kUse + "\"TextFilename\"=\"f\"\n\"TextType\"=dword:2\n",
         {{"FileDelimiter", Effect::ValuesSkipped}}},
        {"database without prefix",
         withType(3) + kUse + "\"ODBC_ConnectionString\"=\"DSN=x\"\n",
         {{"ODBC_TablePrefix", Effect::ValuesSkipped}}},
        {"type 9", withType(9) + kUse, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset Targets so each case reads its own subkey X only.
        importReg("[-" + kTargets + "]\n[" + kTargets + "\\X]\n" + c.values);
        // A new Actions per case, so gaps from an earlier case cannot remain in readingGaps().
        Actions actions(productKey());
        actions.read(QString(), Variables());
        std::vector<ActionReadingGap> expected;
        for (const auto& [value, effect] : c.gaps)
            expected.push_back({"X", QString::fromStdString(value), effect});
        EXPECT_EQ(actions.readingGaps(), expected);
    }
}

TEST_F(ActionsReader, MissingTargetsRaisesAndKeepsTheList) {
    Actions actions(productKey());
    // Reading with no Targets key throws. Once the key exists, even an empty one, reading succeeds
    // with an empty list.
    EXPECT_ANY_THROW(actions.read(QString(), Variables()));
    importReg("[" + kTargets + "]\n");
    actions.read(QString(), Variables());
    EXPECT_TRUE(actions.getActions().empty());
    importReg("[" + kTargets + "\\a]\n" + kCommon + "[" + kTargets + "\\b]\n" + kCommon);
    actions.read(QString(), Variables());
    ASSERT_EQ(actions.getActions().size(), 2u);
    importReg("[-" + kTargets + "]\n");
    // A failed reading keeps the list from the last successful one.
    EXPECT_ANY_THROW(actions.read(QString(), Variables()));
    EXPECT_EQ(actions.getActions().size(), 2u);
    EXPECT_EQ(actions.findActionByPosition(1).name, "a") << "the first of two with the same position";
    // No action at position 2, so a default record with type 255 comes back.
    EXPECT_EQ(actions.findActionByPosition(2).type, 255);
}

TEST_F(ActionsReader, IdentifiersAreStable) {
    // "no uuid" has none, "Bad Uuid" has an unparsable one, and "upper" has a valid one in upper
    // case with braces.
    importReg("[" + kTargets + "\\no uuid]\n" + kCommon + "[" + kTargets + "\\Bad Uuid]\n" + kCommon +
              "\"uuid\"=\"not a uuid\"\n" + "[" + kTargets + "\\upper]\n" + kCommon +
              "\"uuid\"=\"{0F3A5C2E-1B2D-4E5F-8A9B-0C1D2E3F4A5B}\"\n");
    std::vector<std::string> lines;
    Actions actions(productKey());
    // The sink collects the log lines; the first argument is not used here.
    actions.setLogSink([&](int, const std::string& line) { lines.push_back(line); });
    actions.read(QString(), Variables());
    const std::vector<ActionConfig> first = actions.getActions();
    actions.read(QString(), Variables());
    const std::vector<ActionConfig> second = actions.getActions();
    ASSERT_EQ(first.size(), 3u);
    for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].uuid, second[i].uuid) << i;
    // Without a usable uuid the identifier comes from the key name regardless of case, so "Bad
    // Uuid" and "bad uuid" match and repeated readings agree.
    EXPECT_EQ(first[0].uuid, Actions::identifierFromKeyName("bad uuid"));
    EXPECT_EQ(first[1].uuid, Actions::identifierFromKeyName("NO UUID"));
    EXPECT_NE(first[0].uuid, first[1].uuid);
    EXPECT_EQ(uuidToString(first[2].uuid), "0f3a5c2e-1b2d-4e5f-8a9b-0c1d2e3f4a5b");
    // Two such actions over two readings give two lines, so the second reading logs nothing new.
    EXPECT_EQ(lines.size(), 2u) << "each action without a uuid is logged once";
}

TEST_F(ActionsReader, ChangedActionReachesTheConfigurationAtTheNextCycle) {
    // The manual clock replaces the clock for this test's scope.
    win32::ManualClock clock;
    win32::ScopedClock scoped(clock);
    importRegFile(fixture("four_actions.reg"));
    // The collector's dir_temp becomes the temporary directory given to every action at reload.
    importReg("[" + velmora_test::kProductKey + "\\collector]\n\"dir_temp\"=\"" + home_ + "/backups\"\n");
    ConfigurationVelmoraCollector configuration(productKey());
    configuration.reload();
    const std::vector<ActionConfig> before = configuration.getActions();
    ASSERT_EQ(before.size(), 4u);
    EXPECT_EQ(before[0].tempDirectory, QString::fromStdString(home_ + "/backups"))
        << "the actions get the directory of this reading";

    // dword:00000515 is hexadecimal: 5*256 + 1*16 + 5 = 1301. Setting Notify\trigger announces the
    // change.
    importReg("[" + kTargets + "\\B Syslog]\n\"SyslogPort\"=dword:00000515\n[" + velmora_test::kProductKey +
              "\\Notify]\n\"trigger\"=dword:00000001\n");
    bool ready = false;
    // Poll at most 2000 times with 5 ms sleeps, about ten seconds, until the configuration reports
    // the change is ready.
    for (int i = 0; i < 2000 && !ready; ++i) {
        ready = configuration.isChangeReady();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(ready);
    const std::vector<ActionConfig> after = configuration.getActions();
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[1].syslogSettings->SyslogPort, 1301);
    EXPECT_FALSE(after[1] == before[1]);
    // Only the syslog action at index 1 was changed, so the other three must compare equal to
    // before.
    for (size_t i : {0u, 2u, 3u}) EXPECT_TRUE(after[i] == before[i]) << i;
}

}  // namespace
