// Non-ASCII headers as mail readers take them: seeded random texts (quotes, parentheses, backslashes,
// blanks, tabs, several scripts, up to several hundred bytes) set as Subject, an extra header, a From
// display name, a To name and an attachment's file name, written with Charset UTF-8 and read back by
// Python's email package twice: with the default policy (every header without a defect and with exactly
// the text set; a display name is a phrase, whose white space that reader normalises, so names are compared
// without it there) and with the legacy compat32 policy through email.header and email.utils (exactly the
// texts, display names included).
// Every encoded word is at most 75 characters and every line that holds one at most 76. ASCII-only values
// keep the bytes they had.

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "components/mail/header_words.h"
#include "components/mail/mail_headers.h"
#include "components/mail/mail_message.h"
#include "components/runtime/result_codes.h"
#include "tests/components/mail/encoder_test_support.h"

using namespace dorvane::components;
using namespace velmora_test;

namespace {

struct Texts {
    std::string subject, extra, fromName, toName, fileName;
};

// One random text of `count` characters; `plainOnly` leaves out the quote and the backslash (a To name is
// quoted as it stands), `edges` allows white space at either end.
std::string randomText(std::mt19937& random, int count, bool plainOnly, bool edges) {
    static const std::vector<std::string> kPieces = {
        "a",
        "Z",
        "0",
        " ",
        "  ",
        "\t",
        "(",
        ")",
        "\"",
        "\\",
        ",",
        ";",
        "<",
        ">",
        "@",
        ":",
        "=?",
        "?=",
        "\xC3\xA9",
        "\xC3\xBC",
        "\xC3\x9F",  // Latin
        "\xCE\xBB",
        "\xCE\xA9",  // Greek
        "\xD0\xB6",
        "\xD0\xAF",  // Cyrillic
        "\xD8\xB9",
        "\xD7\xA9",  // Arabic, Hebrew
        "\xE6\x97\xA5",
        "\xE6\x9C\xAC",
        "\xE3\x81\x82",      // CJK, Hiragana
        "\xE0\xA4\x95",      // Devanagari
        "\xF0\x9F\x98\x80",  // an emoji (four bytes)
    };
    std::string text;
    while (int(text.size()) < count) {
        const std::string& piece = kPieces[random() % kPieces.size()];
        if (plainOnly && (piece == "\"" || piece == "\\")) continue;
        text += piece;
    }
    text += "\xC3\xA4";  // at least one character that needs a word
    if (!edges) {
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.erase(0, 1);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
    }
    return text;
}

std::string quoted(const std::string& name) {
    std::string out = "\"";
    for (const char c : name) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The message of one case: the header block as writeHeaders makes it (the values set as the component's
// setters set them), then the attachment's Content-Disposition with its file name parameter.
std::string messageOf(const Texts& t) {
    MailMessage m;
    m.charset.assignString("UTF-8");
    m.messageDate.assignString("Sun, 13 Dec 2026 04:00:00 +0000");
    m.messageId.assignString("<id@x>");
    const std::string from = quoted(t.fromName) + " <joerg@example.org>";
    EXPECT_EQ(encodeAddressHeader(m.from, from.data(), int32_t(from.size()), m.maxHeaderLength, 0, ""), kOk);
    EXPECT_EQ(
        encodeSubjectHeader(m.subject, t.subject.data(), int32_t(t.subject.size()), m.maxHeaderLength, 0, ""),
        kOk);
    m.recipients.add("to@example.org", t.toName.c_str(), "", RecipientList::kTo);
    m.recipients.add("plain@example.org", "", "", RecipientList::kTo);
    m.otherHeaders.assignString(("X-Extra: " + t.extra).c_str());
    HeaderList headers;
    EXPECT_EQ(writeHeaders(m, headers, 1, 0), kOk);
    std::string block = bytesOf(m.headerText);
    block.erase(block.size() - 2);  // the empty line comes after the disposition
    StringBuffer disposition;
    disposition.assignString("Content-Disposition: attachment;");
    EXPECT_EQ(encodeHeaderParameter(disposition, "filename", t.fileName.data(), int32_t(t.fileName.size()), 0,
                                    "UTF-8"),
              kOk);
    return block + bytesOf(disposition) + "\r\n\r\nbody\r\n";
}

// The Python reader: for every message file, both policies; one line per finding, "ok N" when none.
const char* kMessageReader = R"(
import email, email.policy, email.utils, re, sys
from email.header import decode_header, make_header
folder, count = sys.argv[1], int(sys.argv[2])
def norm(text):
    # The default policy reads a display name as a phrase: each run of blanks and tabs becomes one blank, and
    # it puts a blank between two encoded words (where RFC 2047 drops the white space). So a long name
    # without white space where a word had to end reads with one more blank there; compat32 reads it exactly.
    return re.sub(r'[ \t]+', '', text)
def legacy(value):
    return str(make_header(decode_header(value)))
for i in range(count):
    raw = open(f'{folder}/m{i}.eml', 'rb').read()
    want = [bytes.fromhex(l).decode('utf-8') for l in open(f'{folder}/m{i}.want').read().split()]
    subject, extra, from_name, to_name, file_name = want
    bad = []
    head = raw.split(b'\r\n\r\n')[0].decode('ascii')
    for word in re.findall(r'=\?[^?]*\?[BbQq]\?[^?]*\?=', head):
        if len(word) > 75: bad.append(f'word of {len(word)}')
    for line in head.split('\r\n'):
        if '=?' in line and len(line) > 76: bad.append(f'line of {len(line)}')
    m = email.message_from_bytes(raw, policy=email.policy.default)
    for name, value in m.items():
        if value.defects: bad.append(f'{name} defects {value.defects!r}')
    if m.defects: bad.append(f'message defects {m.defects!r}')
    if str(m['Subject']) != subject: bad.append(f'Subject {str(m["Subject"])!r}')
    if str(m['X-Extra']) != extra: bad.append(f'X-Extra {str(m["X-Extra"])!r}')
    f = m['From'].addresses
    if len(f) != 1 or norm(f[0].display_name) != norm(from_name) or f[0].addr_spec != 'joerg@example.org':
        bad.append(f'From {f!r} want {from_name!r}')
    t = m['To'].addresses
    if [(norm(a.display_name), a.addr_spec) for a in t] != [(norm(to_name), 'to@example.org'), ('', 'plain@example.org')]:
        bad.append(f'To {t!r} want {to_name!r}')
    if i == 0 and (f[0].display_name, t[0].display_name) != (from_name, to_name):
        bad.append('the names of the first case are not exact')
    if m.get_filename() != file_name: bad.append(f'filename {m.get_filename()!r}')
    c = email.message_from_bytes(raw, policy=email.policy.compat32)
    if legacy(c['Subject']) != subject: bad.append(f'legacy Subject {legacy(c["Subject"])!r}')
    if legacy(c['X-Extra']) != extra: bad.append(f'legacy X-Extra {legacy(c["X-Extra"])!r}')
    names = [legacy(n) for n, a in email.utils.getaddresses([c['From'], c['To']])]
    if names != [from_name, to_name, '']: bad.append(f'legacy names {names!r}')
    if c.get_filename() != file_name: bad.append(f'legacy filename {c.get_filename()!r}')
    print(f'ok {i}' if not bad else f'case {i}: ' + '; '.join(bad))
)";

}  // namespace

TEST(HeaderReaders, RandomNonAsciiTextsReadBackExactlyWithoutDefects) {
    TempDir folder;
    std::mt19937 random(20261213);
    std::vector<Texts> cases = {
        // The row of the report: names and a subject as people write them, and a long subject.
        {"He said \"h\xC3\xA9llo\" ok", "caf\xC3\xA9",
         "J\xC3\xB6rg M\xC3\xBC"
         "ller",
         "Ren\xC3\xA9",
         "Pr\xC3\xBC"
         "fbericht M\xC3\xA4rz.pdf"},
        {std::string(40, 'x') + " " +
             [] {
                 std::string s;
                 for (int i = 0; i < 40; ++i) s += "\xC3\xA9\xE6\x97\xA5";
                 return s;
             }(),
         "\t leading and trailing \xC3\xA9 ", "\xE6\x97\xA5\xE6\x9C\xAC (Tokyo) \\ office",
         "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD", "\xE6\x8A\xA5\xE5\x91\x8A.pdf"},
    };
    for (int i = 0; i < 60; ++i) {
        const int length = i < 40 ? 1 + int(random() % 60) : 100 + int(random() % 400);
        cases.push_back({randomText(random, length, false, true), randomText(random, length, false, true),
                         randomText(random, length / 2 + 1, false, false),
                         randomText(random, length / 2 + 1, true, false),
                         randomText(random, length / 3 + 1, false, false)});
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const Texts& t = cases[i];
        writeFile(folder.file("m" + std::to_string(i) + ".eml"), messageOf(t));
        writeFile(folder.file("m" + std::to_string(i) + ".want"),
                  toHex(t.subject) + "\n" + toHex(t.extra) + "\n" + toHex(t.fromName) + "\n" +
                      toHex(t.toName) + "\n" + toHex(t.fileName));
    }
    writeFile(folder.file("reader.py"), kMessageReader);
    std::istringstream lines(runCommand("/usr/bin/python3 " + folder.file("reader.py") + " " +
                                        folder.path().string() + " " + std::to_string(cases.size()) +
                                        " 2>&1"));
    size_t ok = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("ok ", 0) == 0) {
            ++ok;
        } else {
            ADD_FAILURE() << line;
        }
    }
    EXPECT_EQ(ok, cases.size());
}

TEST(HeaderReaders, AsciiValuesKeepTheirBytes) {
    // With a Charset set, values without a byte that needs a word are written as they were before.
    MailMessage m;
    m.charset.assignString("UTF-8");
    m.messageDate.assignString("Sun, 13 Dec 2026 04:00:00 +0000");
    m.messageId.assignString("<id@x>");
    const std::string from = "\"Ann (Ops) \\\"A\\\"\" <ann@example.org>";
    const std::string subject = "He said \"hello\" (twice)\tand left, " + std::string(80, 'y') + " end";
    encodeAddressHeader(m.from, from.data(), int32_t(from.size()), m.maxHeaderLength, 0, "");
    encodeSubjectHeader(m.subject, subject.data(), int32_t(subject.size()), m.maxHeaderLength, 0, "");
    m.recipients.add("b@example.org", "Bob", "", RecipientList::kTo);
    HeaderList headers;
    ASSERT_EQ(writeHeaders(m, headers, 1, 0), kOk);
    EXPECT_EQ(bytesOf(m.headerText),
              "To: \"Bob\" <b@example.org>\r\n"
              "From: \"Ann (Ops) \\\"A\\\"\" <ann@example.org>\r\n"
              "Subject: He said \"hello\" (twice)\tand left, " +
                  std::string(80, 'y') +
                  "\r\n end\r\n"
                  "Date: Sun, 13 Dec 2026 04:00:00 +0000\r\n"
                  "Message-Id: <id@x>\r\n"
                  "Content-Type: text/plain; charset=\"UTF-8\"\r\n\r\n");
    StringBuffer parameter;
    ASSERT_EQ(encodeHeaderParameter(parameter, "filename", "report 1.pdf", 12, 0, "UTF-8"), kOk);
    EXPECT_EQ(bytesOf(parameter), " filename=\"report 1.pdf\"");
}
