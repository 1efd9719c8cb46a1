// Mails with non-ASCII headers through the SMTP client to aiosmtpd: with a Charset the values are sent as
// encoded words, in Japanese mode (the Config key CharsetMode) the set-time conversions and the body give
// ISO-2022-JP; Python's email package reads the recorded messages back into the original texts, and no
// header line holds a bare CR or LF.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "components/mail/header_words.h"
#include "tests/components/mail/encoder_test_support.h"
#include "tests/components/mail/smtp_test_support.h"
#include "tests/support/smtp_peer.h"

using namespace dorvane::components;
using namespace velmora_test;

namespace {

// Python's reading of a recorded message: each header through email.header's decode_header and make_header
// (the blanks that make_header sets inside quotes taken out) and the body decoded from its charset, every
// text in `encoding`, hex-encoded: "name hex" lines, the body as "(body) hex".
std::string readMessage(const TempDir& folder, const std::string& file, const std::string& encoding) {
    return runPython(folder, R"(
import email, email.policy, re
from email.header import decode_header, make_header
msg = email.message_from_bytes(open(')" +
                                 file + R"(', 'rb').read(), policy=email.policy.compat32)
for name, value in msg.items():
    text = str(make_header(decode_header(value)))
    text = re.sub(r'^"\s+', '"', re.sub(r'\s+"(?= <)', '"', text))
    print(name, text.encode(')" + encoding +
                                 R"(').hex() or '-')
payload = msg.get_payload(decode=True)
charset = msg.get_content_charset() or 'ascii'
print('(body)', payload.decode(charset).encode(')" +
                                 encoding + R"(').hex() or '-')
)");
}

std::map<std::string, std::string> parse(const std::string& listing) {
    std::map<std::string, std::string> read;
    std::istringstream lines(listing);
    for (std::string name, hex; lines >> name >> hex;) read[name] = hex == "-" ? "" : fromHex(hex);
    return read;
}

// Every line of the header block ends in CR LF; no CR or LF stands alone.
void expectCleanHeaderBlock(const std::string& data) {
    const size_t end = data.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    const std::string block = data.substr(0, end + 2);
    for (size_t i = 0; i < block.size(); ++i) {
        if (block[i] == '\r') {
            ASSERT_EQ(block[i + 1], '\n') << block;
            ++i;
        } else {
            ASSERT_NE(block[i], '\n') << block;
            ASSERT_LT(static_cast<unsigned char>(block[i]), 0x80) << block;
        }
    }
}

// The mail module, an aiosmtpd peer that records what it gets, a folder for Python's reading and a client
// of that peer.
class SmtpCharset : public ::testing::Test {
  protected:
    // Points the client at the peer and sets its character-set Config key (`config`, "name=value").
    void start(const char* config) {
        ASSERT_TRUE(peer.running());
        smtp.useServer(peer.port());
        ASSERT_EQ(configSet(smtp, config), 0);
    }

    MailModuleScope scope;
    SmtpPeer peer;
    TempDir folder;
    RecordingSmtp smtp;
};

}  // namespace

TEST_F(SmtpCharset, Utf8HeadersReadBackWithPython) {
    ASSERT_NO_FATAL_FAILURE(start("Charset=UTF-8"));
    MailMessage& m = smtp.message();
    const std::string from = "\"J\xC3\xB6rg M\xC3\xBCller\" <a@x.org>";
    const std::string subject =
        "Gr\xC3\xBC\xC3\x9F"
        "e aus K\xC3\xB6ln, \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80";
    ASSERT_EQ(encodeAddressHeader(m.from, from.data(), int32_t(from.size()), m.maxHeaderLength,
                                  smtp.charsetMode(), ""),
              0);
    ASSERT_EQ(encodeSubjectHeader(m.subject, subject.data(), int32_t(subject.size()), m.maxHeaderLength,
                                  smtp.charsetMode(), ""),
              0);
    // A value set without the set-time conversion keeps its line break, but it must not add a header.
    m.replyTo.assignString("R\xC3\xA9ply <r@x.org>\r\nBcc: evil@x");
    m.otherHeaders.assignString("X-Note: caf\xC3\xA9");
    m.recipients.setFromAddressList(RecipientList::kTo, "\"Ren\xC3\xA9 Fran\xC3\xA7ois\" <b@y.org>");
    m.setBodyText("Body\r\n", 6, smtp.charsetMode());
    ASSERT_EQ(smtp.runOperation(SmtpClient::kSend), 0) << smtp.lastErrorText();
    const auto messages = peer.messages();
    ASSERT_EQ(messages.size(), 1u);
    expectCleanHeaderBlock(messages[0].data);
    const auto read = parse(readMessage(folder, messages[0].file, "utf-8"));
    EXPECT_EQ(read.at("Subject"), subject);
    // The display names travel as encoded words outside quotes, so the reader gives them without quotes.
    EXPECT_EQ(read.at("From"), "J\xC3\xB6rg M\xC3\xBCller <a@x.org>");
    EXPECT_EQ(read.at("To"), "Ren\xC3\xA9 Fran\xC3\xA7ois <b@y.org>");
    EXPECT_EQ(read.at("X-Note"), "caf\xC3\xA9");
    EXPECT_EQ(read.count("Bcc"), 0u);
    EXPECT_NE(read.at("Reply-To").find("Bcc: evil@x"), std::string::npos);
    EXPECT_EQ(read.at("Content-Type"), "text/plain; charset=\"UTF-8\"");
}

// With Charset UTF-8 a subject keeps its ASCII words as they are: only the words that need it travel as
// encoded words, so a filter that does not decode them still reads the rest; readers get the text back.
TEST_F(SmtpCharset, AsciiWordsOfASubjectStayPlain) {
    struct Case {
        std::string subject;
        std::string line;  // the Subject line as it travels
    };
    const Case cases[] = {
        {"Hello w\xC3\xB6rld", "Subject: Hello\r\n =?UTF-8?B?d8O2cmxk?=\r\n"},
        // The quoted word goes whole, quotes inside, and "(Halle" with it: a reader would drop the blank
        // between the encoded word and a parenthesis on the next line.
        {"Alarm \"K\xC3\xBChlraum\" (Halle 2)",
         "Subject: Alarm\r\n =?UTF-8?B?IkvDvGhscmF1bSIgKEhhbGxl?= 2)\r\n"},
    };
    ASSERT_NO_FATAL_FAILURE(start("Charset=UTF-8"));
    int sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subject);
        MailMessage& m = smtp.message();
        m.from.assignString("a@x.org");
        m.recipients.setFromAddressList(RecipientList::kTo, "b@y.org");
        ASSERT_EQ(encodeSubjectHeader(m.subject, c.subject.data(), int32_t(c.subject.size()),
                                      m.maxHeaderLength, smtp.charsetMode(), ""),
                  0);
        m.setBodyText("Body\r\n", 6, smtp.charsetMode());
        ASSERT_EQ(smtp.runOperation(SmtpClient::kSend), 0) << smtp.lastErrorText();
        const auto messages = peer.messages();
        ASSERT_EQ(int(messages.size()), ++sent);
        expectCleanHeaderBlock(messages.back().data);
        EXPECT_NE(messages.back().data.find("\r\n" + c.line), std::string::npos) << messages.back().data;
        EXPECT_EQ(parse(readMessage(folder, messages.back().file, "utf-8")).at("Subject"), c.subject);
    }
}

TEST_F(SmtpCharset, JapaneseModeReadsBackAsIso2022Jp) {
    ASSERT_NO_FATAL_FAILURE(start("CharsetMode=1"));
    ASSERT_EQ(smtp.charsetMode(), 1);
    MailMessage& m = smtp.message();
    const std::string name = "\x93\xFA\x96\x7B\x8C\xEA\x82\xCC\x96\xBC\x91\x4F";  // 日本語の名前
    const std::string from = "\"" + name + "\" <a@x.org>";
    // A subject longer than one word: words of more than 22 bytes are cut.
    const std::string subject = "Re: " + name + name + name + " \xB6\xDE\xB2\xC4\xDE";  // half-width kana
    ASSERT_EQ(encodeAddressHeader(m.from, from.data(), int32_t(from.size()), m.maxHeaderLength,
                                  smtp.charsetMode(), ""),
              0);
    ASSERT_EQ(encodeSubjectHeader(m.subject, subject.data(), int32_t(subject.size()), m.maxHeaderLength,
                                  smtp.charsetMode(), ""),
              0);
    m.recipients.setFromAddressList(RecipientList::kTo, ("\"" + name + "\" <b@y.org>").c_str());
    const std::string body = name + "\r\n." + name + "\r\nascii line\r\n";
    ASSERT_EQ(m.setBodyText(body.data(), int32_t(body.size()), smtp.charsetMode()), 0);
    ASSERT_EQ(smtp.runOperation(SmtpClient::kSend), 0) << smtp.lastErrorText();
    const auto messages = peer.messages();
    ASSERT_EQ(messages.size(), 1u);
    expectCleanHeaderBlock(messages[0].data);
    const auto read = parse(readMessage(folder, messages[0].file, "shift_jis"));
    EXPECT_EQ(read.at("From"), name + " <a@x.org>");
    EXPECT_EQ(read.at("To"), name + " <b@y.org>");
    // Half-width kana come back full-width (ISO-2022-JP has none).
    EXPECT_EQ(toHex(read.at("Subject")), toHex("Re: " + name + name + name + " \x83\x4B\x83\x43\x83\x68"));
    EXPECT_EQ(read.at("Content-Type"), "text/plain; charset=iso-2022-jp");
    // The data phase ends the text with CR LF before the final "." line.
    EXPECT_EQ(toHex(read.at("(body)")), toHex(body + "\r\n"));
}
