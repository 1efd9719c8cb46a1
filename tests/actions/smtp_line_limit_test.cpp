// The line limit of plain mail bodies: where a long line is broken (after its last blank, at the limit, never
// inside a UTF-8 character, one octet earlier for a line the data phase gives a doubled dot) and what stays
// as it was (short lines, the line ends).
#include "collector/actions/smtp_line_limit.h"

#include <gtest/gtest.h>

#include <string>

namespace dorvane::velmora::collector {
namespace {

// Builds n copies of one octet, so each case's lengths can be read directly against the limit of
// 998 octets.
std::string run(size_t n, char c) { return std::string(n, c); }

// Joins text the given number of times; with "word " and 250 it gives 1250 octets with a blank at
// every fifth octet.
std::string repeated(const std::string& text, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += text;
    return out;
}

// One row of the table: name labels the trace, body goes in, and expected is the whole text
// withSmtpLineLimit must return.
struct LineCase {
    const char* name;
    std::string body;
    std::string expected;
};

TEST(SmtpLineLimit, BreaksLongLinesOnly) {
    // With 997 a before it, this character's two octets would fall at 998 and 999, across the
    // limit, so the break comes before it; after 996 a it ends at 998 and stays on the line.
    const std::string e = "\xC3\xA9";              // two octets
    const std::string smile = "\xF0\x9F\x98\x80";  // four octets
    // Worked traces: 2100 x with no blank give 998, 998 and a rest of 104; 250 "word " have their
    // last blank within 998 at octet 995, after 199 words, so 51 words (255 octets) follow; a
    // leading dot is doubled on the wire, so "." plus 997 a breaks after 997 octets; a 999-octet
    // rest that starts with a dot gives 997 and then 2; a blank at 401 is used when the next one
    // sits at 999.
    const LineCase cases[] = {
        {"empty", "", ""},
        {"short lines unchanged", "EVENT #     : 1\nMESSAGE     : ok\n",
         "EVENT #     : 1\nMESSAGE     : ok\n"},
        {"exactly 998 unchanged", run(998, 'a') + "\r\n", run(998, 'a') + "\r\n"},
        {"999 broken at the limit", run(999, 'a'), run(998, 'a') + "\r\n" + "a"},
        {"after the last blank within the limit", run(300, 'a') + " " + run(300, 'b') + " " + run(600, 'c'),
         run(300, 'a') + " " + run(300, 'b') + " \r\n" + run(600, 'c')},
        {"a blank as the 998th octet ends a full line", run(997, 'a') + " " + run(10, 'b'),
         run(997, 'a') + " \r\n" + run(10, 'b')},
        {"a blank as the 999th octet is past the limit",
         run(400, 'a') + " " + run(597, 'b') + " " + run(10, 'c'),
         run(400, 'a') + " \r\n" + run(597, 'b') + " " + run(10, 'c')},
        {"a tab is a blank", run(500, 'a') + "\t" + run(600, 'b'), run(500, 'a') + "\t\r\n" + run(600, 'b')},
        {"no blank: at 998, as often as needed", run(2100, 'x'),
         run(998, 'x') + "\r\n" + run(998, 'x') + "\r\n" + run(104, 'x')},
        {"a two-octet character across the limit", run(997, 'a') + e + "b", run(997, 'a') + "\r\n" + e + "b"},
        {"a four-octet character across the limit", run(996, 'a') + smile + "b",
         run(996, 'a') + "\r\n" + smile + "b"},
        {"a character ending at the limit stays", run(996, 'a') + e + "b", run(996, 'a') + e + "\r\n" + "b"},
        {"a leading dot: 997 unchanged", "." + run(996, 'a'), "." + run(996, 'a')},
        {"a leading dot: 998 broken one octet earlier", "." + run(997, 'a'),
         "." + run(996, 'a') + "\r\n" + "a"},
        {"a rest that starts with a dot", run(998, 'a') + "." + run(998, 'b'),
         run(998, 'a') + "\r\n" + "." + run(996, 'b') + "\r\n" + "bb"},
        {"CRLF and LF ends kept", run(999, 'a') + "\r\n" + "short\n" + run(999, 'b') + "\n\n",
         run(998, 'a') + "\r\n" + "a\r\n" + "short\n" + run(998, 'b') + "\r\n" + "b\n\n"},
        {"a lone CR ends a line as on the wire", run(600, 'a') + "\r" + run(600, 'b'),
         run(600, 'a') + "\r" + run(600, 'b')},
        {"several long lines, each on its own", repeated("word ", 250) + "\n" + run(1500, 'y') + "\n" + "end",
         repeated("word ", 199) + "\r\n" + repeated("word ", 51) + "\n" + run(998, 'y') + "\r\n" +
             run(502, 'y') + "\n" + "end"},
    };
    // Every row shares one EXPECT_EQ, so the trace is what names the row that failed.
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(withSmtpLineLimit(c.body), c.expected);
    }
}

}  // namespace
}  // namespace dorvane::velmora::collector
