/*
 * Tests the helpers that fill templates. They cover single-variable replacement in a string and in
 * a fixed buffer, date variables read from a manual clock, and file names (dates first, then
 * environment names). They also cover host variables, event record fields and insertion strings.
 * Each test sets the shared state it reads, such as the clock, an environment variable or
 * computerHostName, before it calls. The expected outputs pin down the rules: names are matched as
 * prefixes, there are length limits, and an empty or missing value sometimes leaves the name as
 * written and sometimes removes it.
 */
#include "collector/formatters/variable_expansion.h"

#include <gtest/gtest.h>

#include "common/computer_names.h"
#include "pb_dataitem_eventlog.pb.h"
#include "platform/win32/clock.h"

namespace dorvane::velmora {
namespace {

// Builds a fixed Security audit record whose insertion strings are "s1" to "sN" for N =
// `insertionStrings`, so $STRn should expand to "sn" exactly when n ≤ N.
PBEventLog record(int insertionStrings) {
    PBEventLog r;
    // Severity 16 is what EventFields expects $EVENTTYPE to render as "Audit Failure".
    r.set_severity(16);
    r.set_log("Security");
    r.set_eventnumber(9001);
    r.set_eventid(4625);
    r.set_source("Microsoft-Windows-Security-Auditing");
    r.set_message("An account failed to log on.");
    r.set_computer("dc1.example.local");
    r.set_strdatetime("2024.03.07 09:05:01");
    r.set_category("Logon");
    r.set_user("EXAMPLE\\bob");
    for (int i = 1; i <= insertionStrings; ++i) r.add_insertionstrings("s" + std::to_string(i));
    return r;
}

TEST(ReplaceVariable, Rules) {
    struct Case {
        const char* name;
        std::string text, value, variable, expected;
    };
    // When the full result does not fit, the text comes back untouched rather than partly
    // replaced: 3 × 10 = 30 characters pass, while 4 × 12 = 48 do not. A $-name longer than 15
    // characters, or one with a non-alphanumeric character, is left alone. A value is never
    // rescanned for the name.
    const Case kCases[] = {
        {"no occurrence", "plain text", "v", "$X", "plain text"},
        {"whole text", "$HOST", "pc1", "$HOST", "pc1"},
        {"letters after the name do not stop it", "$EVENTIDS", "42", "$EVENTID", "42S"},
        {"three occurrences fit", "$A$A$A", "0123456789", "$A", "012345678901234567890123456789"},
        {"four long values do not fit", "$A$A$A$A", "0123456789AB", "$A", "$A$A$A$A"},
        {"name without dollar", "a-b-c", "+", "-", "a+b+c"},
        {"dollar name longer than 15", "$ABCDEFGHIJKLMNOP x", "v", "$ABCDEFGHIJKLMNOP",
         "$ABCDEFGHIJKLMNOP x"},
        {"dollar name with a non-alphanumeric", "$A_B", "v", "$A_B", "$A_B"},
        {"dollar name with a non-alphanumeric inside text", "x $A_B", "v", "$A_B", "x $A_B"},
        {"value holding the name is not expanded again", "[$M]", "$M$M", "$M", "[$M$M]"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(replaceVariable(c.text, c.value, c.variable), c.expected);
    }
}

// The 8-byte buffer holds 7 characters plus the terminator. "$X" with a 10-character value is cut
// to "0123456" and still returns true, while "a$Xb" would need 8 characters, so it returns false
// and the source is left in `out`.
TEST(ReplaceVariable, BufferLimits) {
    char out[8];
    EXPECT_TRUE(replaceVariableInBuffer("abcdefghijk", "v", "$X", out, sizeof out));
    EXPECT_STREQ(out, "abcdefg");
    EXPECT_FALSE(replaceVariableInBuffer("abc $X defgh", "v", "$X", out, sizeof out));
    EXPECT_STREQ(out, "abc $X ");
    EXPECT_TRUE(replaceVariableInBuffer("$X", "0123456789", "$X", out, sizeof out));
    EXPECT_STREQ(out, "0123456");
    EXPECT_FALSE(replaceVariableInBuffer("a$Xb", "123456", "$X", out, sizeof out)) << "too long: source kept";
    EXPECT_STREQ(out, "a$Xb");
}

TEST(VariableExpansion, DateVariablesFromTheClock) {
    win32::ManualClock clock(1709629501);  // 2024-03-05 09:05:01 UTC
    clock.setUtcOffset(0);
    win32::ScopedClock scoped(clock);
    EXPECT_EQ(expandDateVariables("log_$YEAR-$MONTH-$DAY_$HOUR$MINUTE$SECOND.txt"),
              "log_2024-03-05_090501.txt");
    // Input longer than 260 characters is cut to 260 before any expansion.
    EXPECT_EQ(expandDateVariables(std::string(300, 'a')), std::string(260, 'a'));
    // 256 + 4 = 260 characters, exactly at the limit, so the trailing $DAY survives the cut and
    // expands to "05".
    const std::string nearLimit = std::string(256, 'b') + "$DAY";
    EXPECT_EQ(expandDateVariables(nearLimit), std::string(256, 'b') + "05");
    EXPECT_EQ(expandDateVariables("x" + nearLimit), "x" + std::string(256, 'b') + "$DA")
        << "cut to 260 first";
    // A 260-character text with no '$' comes back whole.
    const std::string noDollar(260, 'c');
    EXPECT_EQ(expandDateVariables(noDollar), noDollar);
}

// A file name: the date variables in the text as written, then the environment names, so a deep folder behind
// a name neither cuts the file's name nor is searched for date variables.
TEST(VariableExpansion, FileNameDatesFirstThenEnvironment) {
    win32::ManualClock clock(1709629501);  // 2024-03-05 09:05:01 UTC
    clock.setUtcOffset(0);
    win32::ScopedClock scoped(clock);
    const std::string deep = "/srv/" + std::string(300, 'd') + "/$DAY";
    ::setenv("VT_DEEP_FOLDER", deep.c_str(), 1);
    EXPECT_EQ(expandFileName("%VT_DEEP_FOLDER%/events_$YEAR-$MONTH-$DAY.txt"),
              deep + "/events_2024-03-05.txt");
    EXPECT_EQ(expandFileName("/var/x_$HOUR$MINUTE.log"), "/var/x_0905.log");
    // An unset environment name stays as written, while the date variable next to it still
    // expands.
    EXPECT_EQ(expandFileName("%VT_NOT_SET_HERE%/a_$DAY"), "%VT_NOT_SET_HERE%/a_05");
    ::unsetenv("VT_DEEP_FOLDER");
}

TEST(VariableExpansion, HostVariables) {
    // $COLLECTOR reads this global, so the shared expected string below ends in "collector1".
    computerHostName = "collector1";
    struct Case {
        const char* name;
        std::string text, host, fqdn, alias, group, ip, expected;
    };
    const Case kCases[] = {
        {"fqdn falls back to the host name", "$HOSTNAMEFQDN", "pc7", "", "", "", "", "pc7"},
        {"alias and fqdn first", "$HOSTNAMEALIAS/$HOSTNAMEFQDN/$HOSTNAME", "pc7", "pc7.lan", "web", "", "",
         "web/pc7.lan/pc7"},
        {"empty host name stays", "$HOSTNAME", "", "", "", "", "", "$HOSTNAME"},
        {"empty group stays", "$GROUP", "pc", "", "", "", "", "$GROUP"},
        {
            "group, address and collector",
            "$GROUP@$IPADDRESS via $COLLECTOR",
            "pc",
            "",
            "",
            "srv",
            "10.0.0.9",
            "",
        },
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // An empty `expected` stands for the last case's result; the other cases spell theirs out.
        const std::string expected = c.expected.empty() ? "srv@10.0.0.9 via collector1" : c.expected;
        EXPECT_EQ(expandHostVariables(c.text, c.host, c.fqdn, c.alias, c.group, c.ip), expected);
    }
}

TEST(VariableExpansion, EventFields) {
    PBEventLog r = record(0);
    EXPECT_EQ(expandEventFieldVariables(r, "[$GROUP]", "", ""), "[]") << "empty group removes the name";
    // With the filter, package and address all empty, these names stay as written, unlike $GROUP
    // above, which is removed.
    EXPECT_EQ(expandEventFieldVariables(r, "$FILTER $PACKAGE $IPADDRESS", "", ""),
              "$FILTER $PACKAGE $IPADDRESS");
    r.set_filter("f1");
    r.set_eventlogpackage("pkg");
    EXPECT_EQ(expandEventFieldVariables(r, "$FILTER $PACKAGE $IPADDRESS", "", "1.2.3.4"), "f1 pkg 1.2.3.4");
    // $EVENTIDS gives "4625S" because $EVENTID matches as a prefix. Severity 16 renders as "Audit
    // Failure".
    EXPECT_EQ(
        expandEventFieldVariables(
            r,
            "$LOG|$EVENTDATETIME|$EVENTTYPE|$EVENTSOURCE|$EVENTNUMBER|$EVENTIDS|$EVENTCATEGORY|"
            "$EVENTUSER|$EVENTCOMPUTER|$EVENTMESSAGE",
            "g", ""),
        "Security|2024.03.07 09:05:01|Audit Failure|Microsoft-Windows-Security-Auditing|9001|4625S|Logon|"
        "EXAMPLE\\bob|dc1.example.local|An account failed to log on.");
    // A field value that contains a variable name is inserted once and not expanded again.
    r.set_message("look: $EVENTMESSAGE");
    EXPECT_EQ(expandEventFieldVariables(r, "$EVENTMESSAGE", "", ""), "look: $EVENTMESSAGE");
}

TEST(VariableExpansion, InsertionStrings) {
    struct Case {
        int strings;
        std::string text, expected;
    };
    // With 2 strings, "$STR33" matches $STR3, which is out of range and therefore empty, leaving
    // the final "3". Out-of-range names are removed only when the record has some strings; with 0
    // strings, every name stays.
    const Case kCases[] = {
        {12, "$STR12 $STR1", "s12 s1"},
        {12, "$STR20", "s20"},  // "$STR2" is found at the start of "$STR20"
        {2, "[$STR5]", "[]"},
        {2, "$STR33", "3"},
        {0, "$STR1 $STR2", "$STR1 $STR2"},
        {3, "$STR1,$STR2,$STR3,$STR4", "s1,s2,s3,"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(expandInsertionStrings(record(c.strings), c.text), c.expected);
    }
    // expandEventVariables fills both event fields and insertion strings in one call.
    EXPECT_EQ(expandEventVariables(record(1), "$EVENTID:$STR1", "", ""), "4625:s1");
}

}  // namespace
}  // namespace dorvane::velmora
