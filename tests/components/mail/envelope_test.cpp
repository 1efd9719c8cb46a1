// The recipient list with its address-list parser and header text, the generated Date and Message-Id, the
// cleaning of header values and extra headers, the header block's order, and the credential mask that the
// traces share. Python's email package reads header blocks back where a value tries to start a header.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include "components/mail/mail_headers.h"
#include "components/mail/mail_message.h"
#include "components/mail/recipient_list.h"
#include "components/net/credential_mask.h"
#include "platform/win32/clock.h"
#include "tests/support/temp_dir.h"

using namespace dorvane::components;
using namespace velmora_test;

namespace {

// Checks the mail header pieces against fixed expectations: recipient parsing and header text, the
// generated Date and Message-Id, header value cleaning, the block that writeHeaders builds,
// message reset and the credential mask used in traces. The helpers here copy a StringBuffer into
// a std::string, snapshot a recipient list in index order, and hand a header block to the system
// python3, whose email parser prints each header it finds as one name=value line. Tests that read
// the Date install a ManualClock through ScopedClock so the generated text is fixed. Within a test
// one HeaderList is reused across writeHeaders calls. Python decides where a value holding CR or
// LF would start a new header.
std::string text(const StringBuffer& b) { return std::string(b.data(), size_t(b.length())); }

// Writes the script and its input as binary files in a fresh TempDir and runs python3 with both
// paths as arguments, collecting all of its standard output.
std::string runPython(const std::string& script, const std::string& input) {
    TempDir dir;
    std::ofstream(dir.file("script.py"), std::ios::binary) << script;
    std::ofstream(dir.file("input"), std::ios::binary) << input;
    const std::string command = "/usr/bin/python3 " + dir.file("script.py") + " " + dir.file("input");
    // Declared after `dir`, so pclose runs and waits for the script before the TempDir is
    // destroyed; a failed popen leaves a null pointer, and unique_ptr never calls pclose on null.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string out;
    char buffer[4096];
    size_t n;
    while (pipe && (n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, n);
    return out;
}

// Every header of a block as "name=value" lines, as Python's email parser reads them (folds unfolded).
std::string parsedHeaders(const std::string& block) {
    // The block ends with its blank line, so the appended "body\r\n" becomes the message body;
    // split and join turn folds and runs of blanks into single spaces, so a folded or cleaned
    // value compares as one line.
    return runPython(
        "import sys, email, email.policy\n"
        "m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=email.policy.compat32)\n"
        "for k, v in m.items(): print(k + '=' + ' '.join(v.split()))\n",
        block + "body\r\n");
}

// One recipient's fields copied out, so a test can compare the whole list after several changes.
struct RecipientRow {
    std::string address, name;
    int32_t type;
};

std::vector<RecipientRow> rows(const RecipientList& list) {
    std::vector<RecipientRow> out;
    for (int32_t i = 0; i < list.count(); ++i) out.push_back({list.address(i), list.name(i), list.type(i)});
    return out;
}

}  // namespace

// Each case gives the text, the recipients parsed from it and the To header rebuilt from them; a
// non-empty name is written quoted before "<address>", e.g. "a@x (word)" parses to address "word",
// name "a@x" and prints as "\"a@x\" <word>".
TEST(RecipientList, AddressListTextsParseAsTheHeaderShowsThem) {
    struct Case {
        const char* name;
        const char* text;
        std::vector<std::pair<std::string, std::string>> recipients;  // address, name
        const char* header;
    };
    const Case cases[] = {
        {"quoted name with a comma, then a bare address",
         "\"Doe, John\" <john@x>, jane@y",
         {{"john@x", "Doe, John"}, {"jane@y", ""}},
         "\"Doe, John\" <john@x>, jane@y"},
        {"parentheses act like angle brackets", "a@x (word)", {{"word", "a@x"}}, "\"a@x\" <word>"},
        {"an address in brackets alone is also the name", "<a@x>", {{"a@x", "a@x"}}, "\"a@x\" <a@x>"},
        {"a bare address", "  a@x  ", {{"a@x", ""}}, "a@x"},
        {"a text without @ is a name", "John", {{"", "John"}}, "\"John\" <>"},
        {"semicolons separate too; nothing after the last separator",
         "a@x;b@y;",
         {{"a@x", ""}, {"b@y", ""}},
         "a@x, b@y"},
        {"an empty piece adds an empty recipient", ",a@x", {{"", ""}, {"a@x", ""}}, ", a@x"},
        {"a backslash inside quotes keeps the quote",
         "\"say \\\"hi\\\", ok\" <a@x>",
         {{"a@x", "say \\\"hi\\\", ok"}},
         "\"say \\\"hi\\\", ok\" <a@x>"},
        {"CR and LF cut the part they stand in", "a@x\r\nBcc: evil@z", {{"a@x", ""}}, "a@x"},
        {"the name before the brackets", "John Doe <j@x>", {{"j@x", "John Doe"}}, "\"John Doe\" <j@x>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecipientList list;
        // ASSERT so a failed parse ends the case before the rows are read.
        ASSERT_EQ(list.setFromAddressList(RecipientList::kTo, c.text), 0);
        // Checked first so that c.recipients[i] stays in range in the loop below.
        ASSERT_EQ(size_t(list.count()), c.recipients.size());
        for (int32_t i = 0; i < list.count(); ++i) {
            EXPECT_EQ(list.address(i), c.recipients[size_t(i)].first);
            EXPECT_EQ(list.name(i), c.recipients[size_t(i)].second);
            EXPECT_EQ(list.type(i), RecipientList::kTo);
        }
        StringBuffer header;
        ASSERT_EQ(list.headerText(RecipientList::kTo, header), 0);
        EXPECT_EQ(text(header), c.header);
    }
}

// Replacing To drops a@x and b@x and appends e@x after the Cc and Bcc rows already there, so the
// list reads c, d, e.
TEST(RecipientList, SettingOneTypeReplacesOnlyThatType) {
    RecipientList list;
    list.setFromAddressList(RecipientList::kTo, "a@x, b@x");
    list.setFromAddressList(RecipientList::kCc, "c@x");
    list.setFromAddressList(RecipientList::kBcc, "d@x");
    list.setFromAddressList(RecipientList::kTo, "e@x");
    const auto got = rows(list);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].address, "c@x");
    EXPECT_EQ(got[0].type, RecipientList::kCc);
    EXPECT_EQ(got[1].address, "d@x");
    EXPECT_EQ(got[2].address, "e@x");
    EXPECT_EQ(got[2].type, RecipientList::kTo);
    EXPECT_TRUE(list.hasType(RecipientList::kBcc));
    // An empty text removes the type's recipients.
    list.setFromAddressList(RecipientList::kCc, "");
    EXPECT_FALSE(list.hasType(RecipientList::kCc));
    EXPECT_EQ(list.count(), 2);

    // Resizing adds empty To recipients; index errors are 432 and change nothing.
    ASSERT_EQ(list.resize(4), 0);
    EXPECT_EQ(list.type(3), RecipientList::kTo);
    EXPECT_STREQ(list.address(3), "");
    // Index 4 is one past the last of the four rows; -1 below is before the first.
    EXPECT_EQ(list.setAddress(4, "x@y"), 432);
    EXPECT_EQ(list.setType(-1, 1), 432);
    ASSERT_EQ(list.setOptions(3, "NOTIFY=NEVER"), 0);
    EXPECT_STREQ(list.options(3), "NOTIFY=NEVER");
    ASSERT_EQ(list.resize(1), 0);
    EXPECT_EQ(list.count(), 1);
}

// A field of "*" asks for a generated date: the result goes to `out`, and the field keeps the star
// with the date after it.
TEST(MailHeaders, DateComesFromTheClockAndIsNotKept) {
    win32::ManualClock clock(1736067787);  // 2025-01-05 09:03:07 UTC
    win32::ScopedClock scoped(clock);
    StringBuffer field, out;
    field.assignString("*");
    ASSERT_EQ(formatMailDate(field, out), 0);
    EXPECT_EQ(text(out), "Sun, 5 Jan 2025 09:03:07 GMT");
    EXPECT_EQ(text(field), "*Sun, 5 Jan 2025 09:03:07 GMT");
    // A value of its own is used as it stands.
    field.assignString("Mon, 6 Jan 2025 10:00:00 +0100");
    ASSERT_EQ(formatMailDate(field, out), 0);
    EXPECT_EQ(text(out), "Mon, 6 Jan 2025 10:00:00 +0100");
}

TEST(MailHeaders, MessageIdForms) {
    // Four groups of digits with "l" marks, then "@" and the domain taken from the From address.
    const std::regex generated(R"(^<\d+l\.\d+l\d+l\d+l@x\.example>$)");
    StringBuffer field, first, second;
    field.assignString("*");
    ASSERT_EQ(formatMessageId(field, "Sender <me@x.example>", 7, first), 0);
    EXPECT_TRUE(std::regex_match(text(first), generated)) << text(first);
    EXPECT_EQ(text(field), "*" + text(first));
    // The field now holds "*" followed by the first id and still yields a different id, so the
    // star keeps asking for a new one.
    ASSERT_EQ(formatMessageId(field, "me@x.example", 7, second), 0);  // each send makes a new one
    EXPECT_TRUE(std::regex_match(text(second), generated)) << text(second);
    EXPECT_NE(text(first), text(second));

    struct Case {
        const char* field;
        const char* from;
        const char* expected;
    };
    // An empty field gives no id; missing brackets are added; text without "@" gets "@" plus the
    // From domain, or none when From has no "@"; the domain ends at CR.
    const Case cases[] = {
        {"", "me@x", ""},
        {"<id@host>", "me@x", "<id@host>"},
        {"id@host", "me@x", "<id@host>"},
        {"<id@host", "me@x", "<id@host>"},
        {"abc", "Me <me@dom.example>", "<abc@dom.example>"},
        {"abc", "no-at-sign", "<abc>"},
        {"abc", "me@dom\r\nBcc: evil", "<abc@dom>"},  // the domain stops at a control byte
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        StringBuffer f, out;
        f.assignString(c.field);
        ASSERT_EQ(formatMessageId(f, c.from, 1, out), 0);
        EXPECT_EQ(text(out), c.expected);
    }
}

// Each CR or LF that does not begin a fold becomes one space, so "ends\r\n\r\n" gives "ends" and
// four spaces; CR LF followed by a space or tab is a fold and stays.
TEST(MailHeaders, ValuesNeverStartALineOfTheirOwn) {
    struct Case {
        const char* value;
        const char* expected;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"a\r\nBcc: x", "a  Bcc: x"},
        {"a\nBcc: x", "a Bcc: x"},
        {"a\rb", "a b"},
        {"folded\r\n value", "folded\r\n value"},
        {"folded\r\n\tvalue", "folded\r\n\tvalue"},
        {"ends\r\n", "ends  "},
        {"ends\r\n\r\n", "ends    "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        StringBuffer out;
        ASSERT_EQ(cleanHeaderValue(c.value, int32_t(std::strlen(c.value)), out), 0);
        EXPECT_EQ(text(out), c.expected);
    }
}

// Expected order: To, From, Subject, Reply-To, Date, Message-Id, Cc, the receipt and priority
// headers, the extra headers, then Content-Type and the blank line; the Bcc recipient never
// appears in the block.
TEST(MailHeaders, BlockOrderAndContentType) {
    win32::ManualClock clock(1736067787);
    win32::ScopedClock scoped(clock);
    MailMessage m;
    m.recipients.setFromAddressList(RecipientList::kTo, "\"To One\" <to@x>, to2@x");
    m.recipients.setFromAddressList(RecipientList::kCc, "cc@x");
    m.recipients.setFromAddressList(RecipientList::kBcc, "hidden@x");
    m.from.assignString("Me <me@x>");
    m.subject.assignString("Hello");
    m.replyTo.assignString("reply@x");
    m.messageId.assignString("id1@x");
    m.dispositionNotificationTo.assignString("dn@x");
    m.returnReceiptTo.assignString("rr@x");
    m.priority = 2;
    m.importance = 1;
    m.sensitivity = 3;
    // The extra headers get a blank after "X-Two:", the unindented line becomes a continuation
    // with a leading blank, and the trailing empty lines are dropped.
    m.otherHeaders.assignString("X-One: 1\r\nX-Two:2\r\n continued\r\nnot indented\r\n\r\n\r\n");
    m.charset.assignString("utf-8");
    HeaderList headers;
    ASSERT_EQ(writeHeaders(m, headers, 1, 0), 0);
    EXPECT_EQ(text(m.headerText),
              "To: \"To One\" <to@x>, to2@x\r\n"
              "From: Me <me@x>\r\n"
              "Subject: Hello\r\n"
              "Reply-To: reply@x\r\n"
              "Date: Sun, 5 Jan 2025 09:03:07 GMT\r\n"
              "Message-Id: <id1@x>\r\n"
              "Cc: cc@x\r\n"
              "Disposition-Notification-To: dn@x\r\n"
              "Return-Receipt-To: rr@x\r\n"
              "Priority: Urgent\r\n"
              "Importance: High\r\n"
              "Sensitivity: Company-Confidential\r\n"
              "X-One: 1\r\n"
              "X-Two: 2\r\n continued\r\n not indented\r\n"
              "Content-Type: text/plain; charset=\"utf-8\"\r\n"
              "\r\n");
    // The message's own extra headers are rewritten too, trimmed to end in one CR LF but without
    // the other repairs.
    EXPECT_EQ(text(m.otherHeaders), "X-One: 1\r\nX-Two:2\r\n continued\r\nnot indented\r\n");

    struct Case {
        const char* name;
        const char* other;
        const char* charset;
        int32_t charsetMode;
        const char* contentType;  // the Content-Type line expected, or "" for none
    };
    // With no charset and mode 0 no Content-Type is written; mode 1 gives iso-2022-jp even with an
    // empty charset; an extra Content-Type in the same case replaces the generated one, but a
    // lowercase one is not recognised, so the generated line is still added.
    const Case cases[] = {
        {"no charset: none", "", "", 0, ""},
        {"charset mode 1", "", "", 1, "Content-Type: text/plain; charset=iso-2022-jp\r\n"},
        {"an extra Content-Type wins", "Content-Type: text/html\r\n", "utf-8", 0,
         "Content-Type: text/html\r\n"},
        {"compared with case", "content-type: text/html\r\n", "utf-8", 0,
         "Content-Type: text/plain; charset=\"utf-8\"\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MailMessage plain;
        plain.recipients.setFromAddressList(RecipientList::kTo, "to@x");
        plain.from.assignString("me@x");
        plain.messageDate.clear();
        plain.messageId.clear();
        plain.otherHeaders.assignString(c.other);
        plain.charset.assignString(c.charset);
        ASSERT_EQ(writeHeaders(plain, headers, 1, c.charsetMode), 0);
        const std::string block = text(plain.headerText);
        const size_t at = block.find("Content-Type");
        // Skips the first letter so a generated text/plain line is caught whatever case it starts
        // with.
        const size_t atAny = block.find("ontent-Type: text/plain");
        if (*c.contentType == 0) {
            EXPECT_EQ(atAny, std::string::npos) << block;
        } else {
            ASSERT_NE(block.find(c.contentType), std::string::npos) << block;
            // No second "Content-Type" after the first, so the extra one and a generated one never
            // both appear.
            EXPECT_EQ(block.find("Content-Type", at + 1), std::string::npos) << block;
        }
    }
}

// Extra headers that start with CR LF stand for the whole block: even To and the generated
// Content-Type are left out, and the last line gets its CR LF before the blank line.
TEST(MailHeaders, ExtraHeadersStartingWithCrLfReplaceEveryOther) {
    MailMessage m;
    m.recipients.setFromAddressList(RecipientList::kTo, "to@x");
    m.from.assignString("me@x");
    m.subject.clear();
    m.charset.assignString("utf-8");
    m.otherHeaders.assignString("\r\nFrom: other@x\r\nX-Only: 1");
    HeaderList headers;
    ASSERT_EQ(writeHeaders(m, headers, 1, 0), 0);
    EXPECT_EQ(text(m.headerText), "From: other@x\r\nX-Only: 1\r\n\r\n");

    // Without extra headers an empty Subject gives no Subject header, and headers are not deduplicated.
    m.otherHeaders.assignString("Subject: second\r\n");
    ASSERT_EQ(writeHeaders(m, headers, 1, 0), 0);
    // The last "Subject" in the block is the extra one, so the empty Subject field adds nothing
    // after it.
    EXPECT_EQ(text(m.headerText).find("Subject: second\r\n"), text(m.headerText).rfind("Subject"));
    m.subject.assignString("first");
    // With a Subject of its own both lines appear; headers are not merged by name.
    ASSERT_EQ(writeHeaders(m, headers, 1, 0), 0);
    EXPECT_NE(text(m.headerText).find("Subject: first\r\n"), std::string::npos);
    EXPECT_NE(text(m.headerText).find("Subject: second\r\n"), std::string::npos);
}

// Each value holding CR or LF must still be read back by Python as a single header, its line ends
// turned into blanks.
TEST(MailHeaders, InjectedLinesStayInsideOneHeader) {
    MailMessage m;
    m.recipients.setFromAddressList(RecipientList::kTo, "to@x");
    m.from.assignString("me@x");
    m.subject.assignString("Hi\r\nBcc: x@evil");
    m.messageId.assignString("<id@x>\r\nBcc: x@evil");
    m.dispositionNotificationTo.assignString("dn@x\r\n\r\nbody injected");
    m.returnReceiptTo.assignString("rr@x\nBcc: y@evil");
    m.otherHeaders.assignString("X-A: 1\r\nBcc: z@evil\rX-B: 2");
    m.maxHeaderLength = 0;
    HeaderList headers;
    ASSERT_EQ(writeHeaders(m, headers, 1, 0), 0);
    const std::string parsed = parsedHeaders(text(m.headerText));
    EXPECT_NE(parsed.find("Subject=Hi Bcc: x@evil\n"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("Message-Id=<id@x> Bcc: x@evil\n"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("Disposition-Notification-To=dn@x body injected\n"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("Return-Receipt-To=rr@x Bcc: y@evil\n"), std::string::npos) << parsed;
    // The extra headers are header lines by design: each of their lines is a header, a bare CR ending one
    // too.
    EXPECT_NE(parsed.find("X-A=1\nBcc=z@evil\nX-B=2\n"), std::string::npos) << parsed;
    // A bare CR in the extra headers ends a header line without leaving a doubled CR.
    EXPECT_EQ(text(m.headerText).find("\r\r"), std::string::npos);
    // The Bcc text from Subject and Return-Receipt-To must appear only inside those values, never
    // as a header of its own.
    EXPECT_EQ(parsed.find("Bcc=x@evil"), std::string::npos) << parsed;
    EXPECT_EQ(parsed.find("Bcc=y@evil"), std::string::npos) << parsed;
}

// resetHeaders clears recipients, From, Subject and body, sets Date and Message-Id back to "*" and
// the three levels to 0, but keeps charset, maxHeaderLength and the two flags.
TEST(MailMessage, ResetKeepsTheSettings) {
    MailMessage m;
    m.recipients.setFromAddressList(RecipientList::kTo, "a@x");
    m.from.assignString("me@x");
    m.subject.assignString("s");
    m.messageDate.assignString("*Sun, 5 Jan 2025 09:03:07 GMT");
    m.messageId.assignString("*<1l.2l3l4l@x>");
    m.priority = m.importance = m.sensitivity = 2;
    m.setBodyText("body", 4);
    m.charset.assignString("utf-8");
    m.maxHeaderLength = 40;
    m.stopOnCcErrors = false;
    m.allowEmptyTo = true;
    ASSERT_EQ(m.resetHeaders(), 0);
    EXPECT_EQ(m.recipients.count(), 0);
    EXPECT_TRUE(m.from.isEmpty() && m.subject.isEmpty() && m.bodyText.isEmpty());
    EXPECT_EQ(text(m.messageDate), "*");
    EXPECT_EQ(text(m.messageId), "*");
    EXPECT_EQ(m.priority + m.importance + m.sensitivity, 0);
    EXPECT_EQ(text(m.charset), "utf-8");
    EXPECT_EQ(m.maxHeaderLength, 40);
    EXPECT_FALSE(m.stopOnCcErrors);
    EXPECT_TRUE(m.allowEmptyTo);
}

// After AUTH and a mechanism the argument becomes "****", keeping the keyword's case; a mechanism
// with no argument stays; any line answering a challenge is masked whole; for Proxy-Authorization
// the blank after the colon is masked too.
TEST(CredentialMask, TracesShowNoCredential) {
    struct Case {
        const char* line;
        bool afterChallenge;
        const char* shown;
    };
    const Case cases[] = {
        {"AUTH PLAIN AGEAYg==", false, "AUTH PLAIN ****"},
        {"AUTH XOAUTH2 dXNlcj1h", false, "AUTH XOAUTH2 ****"},
        {"auth login dXNlcg==", false, "auth login ****"},
        {"AUTH LOGIN", false, "AUTH LOGIN"},
        {"AUTH CRAM-MD5", false, "AUTH CRAM-MD5"},
        {"dGltIGI5MTNh", true, "****"},  // any line answering a 334
        {"", true, ""},
        {"PASS secret", false, "PASS ****"},
        {"MAIL FROM: <a@x>", false, "MAIL FROM: <a@x>"},
        {"Proxy-Authorization: Basic abc", false, "Proxy-Authorization:****"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        StringBuffer out;
        ASSERT_EQ(maskCredentialLine(c.line, int32_t(std::strlen(c.line)), c.afterChallenge, out), 0);
        EXPECT_EQ(text(out), c.shown);
    }
    // Only a line starting with the 334 reply code is a challenge; "33" is too short to hold the
    // code.
    EXPECT_TRUE(isCredentialChallenge("334 VXNlcm5hbWU6", 16));
    EXPECT_FALSE(isCredentialChallenge("250 OK", 6));
    EXPECT_FALSE(isCredentialChallenge("33", 2));
}
