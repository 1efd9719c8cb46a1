// The header block with a Charset, without one, and in Japanese mode: writeHeaders encodes the values that
// need it, the joined To and Cc texts go through the address conversion, the body text is converted to
// ISO-2022-JP, and Python's email package reads the block back into the original texts.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "components/mail/header_words.h"
#include "components/mail/mail_headers.h"
#include "components/mail/mail_message.h"
#include "components/runtime/result_codes.h"
#include "tests/components/mail/encoder_test_support.h"

using namespace dorvane::components;
using namespace velmora_test;

namespace {

std::string headerBlock(MailMessage& m, int32_t charsetMode, int32_t textCodePage = -1) {
    m.messageDate.assignString("Sun, 13 Dec 2026 04:00:00 +0000");
    m.messageId.assignString("<id@x>");
    HeaderList headers;
    EXPECT_EQ(writeHeaders(m, headers, 1, charsetMode, textCodePage), kOk);
    return bytesOf(m.headerText);
}

// Python's reading of each header of the block: email.header's decode_header and make_header on the value as
// it stands (folded), with the blanks that make_header sets inside quotes taken out; the text in `encoding`,
// hex-encoded, one header a line.
std::string readBlock(const TempDir& folder, const std::string& block, const std::string& encoding) {
    writeFile(folder.file("block.txt"), block);
    return runPython(folder, R"(
import email, email.policy, re
from email.header import decode_header, make_header
raw = open(')" + folder.file("block.txt") +
                                 R"(', 'rb').read()
msg = email.message_from_bytes(raw, policy=email.policy.compat32)
for name, value in msg.items():
    text = str(make_header(decode_header(value)))
    text = re.sub(r'^"\s+', '"', re.sub(r'\s+"(?= <)', '"', text))
    print(name, text.encode(')" + encoding +
                                 R"(').hex())
)");
}

}  // namespace

TEST(HeaderBlockWords, CharsetEncodesValuesThatNeedIt) {
    TempDir folder;
    MailMessage m;
    m.charset.assignString("UTF-8");
    m.from.assignString("\"J\xC3\xB6rg M\xC3\xBCller\" <j@x.org>");
    m.subject.assignString("Hello W\xC3\xB6rld");
    m.recipients.add("to@x.org", "Ren\xC3\xA9", "", RecipientList::kTo);
    m.recipients.add("cc@x.org", "", "", RecipientList::kCc);
    m.otherHeaders.assignString("X-Note: caf\xC3\xA9\r\nX-Plain: ascii");
    const std::string block = headerBlock(m, 0);
    // The ASCII word stays as it is; the other becomes an encoded word on a folded line.
    EXPECT_NE(block.find("\r\nSubject: Hello\r\n =?UTF-8?B?V8O2cmxk?=\r\n"), std::string::npos) << block;
    EXPECT_NE(block.find("\r\nCc: cc@x.org\r\n"), std::string::npos);
    EXPECT_NE(block.find("\r\nX-Plain: ascii\r\n"), std::string::npos);
    EXPECT_NE(block.find("Content-Type: text/plain; charset=\"UTF-8\"\r\n"), std::string::npos);
    for (const unsigned char c : block) ASSERT_LT(c, 0x80) << block;

    std::istringstream lines(readBlock(folder, block, "utf-8"));
    std::map<std::string, std::string> read;
    for (std::string name, hex; lines >> name >> hex;) read[name] = fromHex(hex);
    EXPECT_EQ(read["Subject"], "Hello W\xC3\xB6rld");
    EXPECT_EQ(read["From"], "J\xC3\xB6rg M\xC3\xBCller <j@x.org>");
    EXPECT_EQ(read["To"], "Ren\xC3\xA9 <to@x.org>");
    EXPECT_EQ(read["X-Note"], "caf\xC3\xA9");

    // Without a Charset the values go out as they stand.
    m.charset.clear();
    EXPECT_NE(headerBlock(m, 0).find("Subject: Hello W\xC3\xB6rld\r\n"), std::string::npos);
}

// Without a Charset, the values with bytes of 0x80 or above become words of the charset the texts are in
// (the component's code page; the system's is UTF-8), so that a reader gets them back; ASCII values, and the
// whole block of a message without such bytes, stay byte for byte; no Content-Type is added.
TEST(HeaderBlockWords, WithoutACharsetHighBytesBecomeWordsOfTheTextsCharset) {
    TempDir folder;
    MailMessage m;
    m.from.assignString("J\xC3\xB6rg M\xC3\xBCller alpha <j@x.org>");
    m.subject.assignString("Ereignisse f\xC3\xBCr alpha: 3");
    m.recipients.add("to@x.org", "", "", RecipientList::kTo);
    m.otherHeaders.assignString("X-Note: caf\xC3\xA9\r\nX-Plain: ascii");
    const std::string block = headerBlock(m, 0, 0);
    for (const unsigned char c : block) ASSERT_LT(c, 0x80) << block;
    EXPECT_NE(block.find("=?UTF-8?B?"), std::string::npos) << block;
    EXPECT_NE(block.find("\r\nX-Plain: ascii\r\n"), std::string::npos) << block;
    EXPECT_EQ(block.find("Content-Type"), std::string::npos) << block;
    std::istringstream lines(readBlock(folder, block, "utf-8"));
    std::map<std::string, std::string> read;
    for (std::string name, hex; lines >> name >> hex;) read[name] = fromHex(hex);
    EXPECT_EQ(read["From"], "J\xC3\xB6rg M\xC3\xBCller alpha <j@x.org>");
    EXPECT_EQ(read["Subject"], "Ereignisse f\xC3\xBCr alpha: 3");
    EXPECT_EQ(read["X-Note"], "caf\xC3\xA9");

    MailMessage ascii;
    ascii.from.assignString("Velmora alpha <j@x.org>");
    ascii.subject.assignString("Events: 3");
    ascii.recipients.add("to@x.org", "Ann", "", RecipientList::kTo);
    const std::string asIs = headerBlock(ascii, 0);
    EXPECT_EQ(headerBlock(ascii, 0, 0), asIs);
    EXPECT_NE(asIs.find("\r\nFrom: Velmora alpha <j@x.org>\r\nSubject: Events: 3\r\n"), std::string::npos)
        << asIs;

    // A code page without a charset name keeps the bytes as they stand.
    EXPECT_NE(headerBlock(m, 0, 12345).find("Subject: Ereignisse f\xC3\xBCr alpha: 3\r\n"),
              std::string::npos);
}

TEST(HeaderBlockWords, JapaneseModeHeadersAndBody) {
    TempDir folder;
    MailMessage m;
    const std::string name = kNihonSjis + "\x8C\xEA";  // 日本語
    const std::string from = "\"" + name + "\" <a@x>";
    ASSERT_EQ(encodeAddressHeader(m.from, from.data(), int32_t(from.size()), m.maxHeaderLength, 1, ""), kOk);
    const std::string subject = "Re: " + name + " " + name;
    ASSERT_EQ(
        encodeSubjectHeader(m.subject, subject.data(), int32_t(subject.size()), m.maxHeaderLength, 1, ""),
        kOk);
    m.recipients.add("b@x", name.c_str(), "", RecipientList::kTo);
    const std::string block = headerBlock(m, 1);
    EXPECT_EQ(bytesOf(m.from).rfind("=?ISO-2022-JP?B?", 0), 0u);
    EXPECT_NE(block.find("Content-Type: text/plain; charset=iso-2022-jp\r\n"), std::string::npos);
    for (const unsigned char c : block) ASSERT_LT(c, 0x80) << block;
    std::istringstream lines(readBlock(folder, block, "shift_jis"));
    std::map<std::string, std::string> read;
    for (std::string key, hex; lines >> key >> hex;) read[key] = fromHex(hex);
    EXPECT_EQ(read["From"], name + " <a@x>");
    EXPECT_EQ(read["To"], name + " <b@x>");
    EXPECT_EQ(read["Subject"], subject);  // the blank between the two encoded words included

    // The body: Shift-JIS to ISO-2022-JP, then the data-phase form.
    const std::string body = name + "\n." + name;
    ASSERT_EQ(m.setBodyText(body.data(), int32_t(body.size()), 1), kOk);
    EXPECT_EQ(bytesOf(m.bodyText), "\x1B$BF|K\\8l\x1B(B\r\n..\x1B$BF|K\\8l\x1B(B");
    // A cut lead byte at the end stops the conversion there (still in double-byte mode).
    ASSERT_EQ(m.setBodyText((name + "\x93").data(), int32_t(name.size() + 1), 1), kOk);
    EXPECT_EQ(bytesOf(m.bodyText), "\x1B$BF|K\\8l");
    ASSERT_EQ(m.setBodyText(body.data(), int32_t(body.size()), 0), kOk);
    EXPECT_EQ(bytesOf(m.bodyText), name + "\r\n.." + name);
}

TEST(HeaderBlockWords, JoinedRecipientsAreFoldedAtMaxHeaderLength) {
    MailMessage m;
    std::string list;
    for (int i = 0; i < 8; ++i)
        list += (i ? ", " : "") + std::string("recipient") + std::to_string(i) + "@example.org";
    ASSERT_EQ(m.recipients.setFromAddressList(RecipientList::kTo, list.c_str()), kOk);
    // The joined text folds after a comma once 71 characters stand on the line.
    StringBuffer joinedText;
    ASSERT_EQ(m.recipients.headerText(RecipientList::kTo, joinedText), kOk);
    const std::string joined = bytesOf(joinedText);
    StringBuffer expected;
    ASSERT_EQ(expected.appendWrapped(joined.data(), int32_t(joined.size()), 72), kOk);
    std::string block = headerBlock(m, 0);
    EXPECT_NE(block.find("To: " + bytesOf(expected) + "\r\n"), std::string::npos) << block;
    EXPECT_NE(bytesOf(expected).find(",\r\n "), std::string::npos);
    // MaxHeaderLength 0 leaves the joined text as it is.
    m.maxHeaderLength = 0;
    block = headerBlock(m, 0);
    EXPECT_NE(block.find("To: " + joined + "\r\n"), std::string::npos) << block;
}
