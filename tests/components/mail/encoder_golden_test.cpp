// The encoder's formats on fixed inputs whose encodings are known: line lengths, escapes, headers and
// trailers, option switches and the dispatcher's own results.

#include <gtest/gtest.h>

#include <string>

#include "components/runtime/config_request.h"
#include "tests/components/mail/encoder_test_support.h"

using namespace dorvane::components;
using namespace velmora_test;

namespace {

// One case: operation 1 decodes and 2 encodes, format picks the codec, and the output must equal
// expected byte for byte.
struct GoldenCase {
    const char* name;
    int32_t operation;
    int32_t format;
    std::string input;
    std::string expected;
};

// Letters a to z repeated, so letters(80) starts with letters(75) and the soft-break case can cut
// it at 75.
std::string letters(size_t n) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text += char('a' + i % 26);
    return text;
}

}  // namespace

TEST(EncoderGolden, FormatsOnKnownInputs) {
    // 54 zero bytes are 18 groups of three, each written as four "A", which gives 72 characters,
    // one full line.
    const std::string b64Of54 = std::string(72, 'A');
    const GoldenCase cases[] = {
        {"base64 of 54 bytes is one line", 2, 1, std::string(54, '\0'), b64Of54},
        {"base64 of 55 bytes is two lines", 2, 1, std::string(55, '\0'), b64Of54 + "\r\nAA=="},
        {"base64 decodes across lines", 1, 1, "  aGVs\r\nbG8=\r\n", "hello"},
        {"base64 keeps a remainder of three", 1, 1, "aGVsbG8", "hello"},
        {"qp blank before line end", 2, 2, "a \nb", "a=20\r\nb"},
        {"qp blank at end of data", 2, 2, "a\t", "a=09"},
        {"qp soft break after 75 letters", 2, 2, letters(80), letters(75) + "=\r\n" + letters(80).substr(75)},
        {"qp equals sign", 2, 2, "a=b", "a=3Db"},
        {"qp lone CR", 2, 2, "a\rb", "a=0Db"},
        {"qp high byte and CRLF", 2, 2, "\xE9t\xE9\r\nx", "=E9t=E9\r\nx"},
        {"qp decodes either case and soft breaks", 1, 2, "a=3d=3D=\r\nb\r\nc", "a==b\r\nc"},
        {"qp '==' takes its digits from the next line", 1, 2, "ab==\r\n41cd", "abAcd"},
        {"url blank and tilde", 2, 3, " ~", "%20%7E"},
        {"url plain characters", 2, 3, "Az09*-.@_/", "Az09*-.@_%2F"},
        {"url plus and escape", 1, 3, "a+%41%4a", "a AJ"},
        {"url broken escape loses the percent", 1, 3, "%zz+%+", "zz  "},
        {"url percent with one character at the end", 1, 3, "x%4", "x4"},
        {"md5 hex", 2, 6, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"sha1 hex", 2, 7, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"hex", 2, 8, std::string("\x01\xAB\x00\xFF", 4), "01ab00ff"},
        {"hex decode skips other characters", 1, 8, "01 AB\r\nz0f", std::string("\x01\xAB\x0F", 3)},
        {"xml entities", 2, 9, "<a href=\"x\">'&'</a>\xE9",
         "&lt;a href=&quot;x&quot;&gt;&apos;&amp;&apos;&lt;/a&gt;&#233;"},
        {"xml decode", 1, 9, "&LT;&gt;&Apos;&quot;&amp;&#233;&#321;&nbsp;x", "<>'\"&\xE9\x41x"},
        {"xml '&' without ';'", 1, 9, "a&b\r\nc", "ab\nc"},
        {"utf-7 standard", 2, 12, "Hi Mom -\xE2\x98\xBA-!", "Hi Mom -+Jjo--+ACE-"},
        {"utf-7 plus sign", 2, 12, "1 + 1 = 2", "1 +- 1 +AD0- 2"},
        {"utf-7 decodes an implicit end", 1, 12, "A+ImIDkQ.", "A\xE2\x89\xA2\xCE\x91."},
        {"base32", 2, 13, "foobar", "MZXW6YTBOI======"},
        {"base32 decode carries across lines", 1, 13, "MZXW6\r\nYTBOI======", "foobar"},
        {"yenc critical byte", 2, 5, "\xD6",
         "=ybegin line=128 size=1\r\n=@\r\n=yend size=1 crc32=" + std::string("bdb2986c")},
    };
    // Every case must succeed and match. A 55th zero byte adds CR LF and a last line "AA==", and
    // the quoted-printable soft break comes after 75 characters plus "=", 76 in all.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const EncoderRun run = runEncoder(c.operation, c.format, c.input, [](Encoder&) {});
        EXPECT_EQ(run.result, 0) << run.errorText;
        EXPECT_EQ(run.output, c.expected);
    }
}

TEST(EncoderGolden, OptionsChangeTheOutput) {
    // 200 bytes are 66 full groups and one group of two bytes padded with "=", so 268 characters
    // with no CR LF when line breaks are off.
    const auto noBreaks =
        runEncoder(2, 1, std::string(200, 'x'), [](Encoder& e) { e.settings().base64LineBreak = false; });
    EXPECT_EQ(noBreaks.output.find('\r'), std::string::npos);
    EXPECT_EQ(noBreaks.output.size(), 268u);

    const auto hex32 =
        runEncoder(2, 13, "foobar", [](Encoder& e) { e.settings().useExtendedHexBase32 = true; });
    // The extended-hex alphabet gives a different text for "foobar", and the same setting must
    // read it back.
    EXPECT_EQ(hex32.output, "CPNMUOJ1E8======");
    const auto hex32Back =
        runEncoder(1, 13, "CPNMUOJ1E8======", [](Encoder& e) { e.settings().useExtendedHexBase32 = true; });
    EXPECT_EQ(hex32Back.output, "foobar");

    // The mailbox name example of IMAP's modified UTF-7.
    const std::string mailbox = "~peter/mail/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E/\xE5\x8F\xB0\xE5\x8C\x97";
    const auto modified = runEncoder(2, 12, mailbox, [](Encoder& e) { e.settings().useModifiedUtf7 = true; });
    // Modified UTF-7 opens a shift with "&" and uses "," in place of "/" inside it, while the "/"
    // between shifts stays literal.
    EXPECT_EQ(modified.output, "~peter/mail/&ZeVnLIqe-/&U,BTFw-");
    const auto back =
        runEncoder(1, 12, modified.output, [](Encoder& e) { e.settings().useModifiedUtf7 = true; });
    EXPECT_EQ(back.output, mailbox);
    const auto ampersand = runEncoder(2, 12, "a&b!", [](Encoder& e) { e.settings().useModifiedUtf7 = true; });
    // A literal "&" is written as "&-", and "!" passes unchanged in this mode.
    EXPECT_EQ(ampersand.output, "a&-b!");

    // Lenient base64 skips what strict decoding refuses.
    const auto strict = decodeBytes(1, "aGVs*bG8=");
    EXPECT_EQ(strict.result, 26);
    EXPECT_EQ(strict.errorText, "Invalid character in base64 data.");
    const auto lenient =
        runEncoder(1, 1, "aGVs*bG8=", [](Encoder& e) { e.settings().requireBase64Chars = false; });
    EXPECT_EQ(lenient.result, 0);
    // With requireBase64Chars off, "*" is skipped and the rest decodes to "hello", where strict
    // decoding gave 26.
    EXPECT_EQ(lenient.output, "hello");
}

TEST(EncoderGolden, YencLinesAndTrailer) {
    // 128 plain values make one line of 128 characters.
    std::string plain(128, 'a');
    const auto run = encodeBytes(5, plain);
    ASSERT_EQ(run.result, 0);
    const size_t first = run.output.find("\r\n");
    const size_t second = run.output.find("\r\n", first + 2);
    // 128 plain bytes fill exactly one line of 128 characters between the header's CR LF and the
    // next one.
    EXPECT_EQ(second - first - 2, 128u);
    EXPECT_EQ(run.output.substr(second + 2, 11), "=yend size=");
    EXPECT_NE(run.output.find(" crc32="), std::string::npos);
    // One more byte starts a second line.
    const auto longer = encodeBytes(5, plain + "a");
    // The 129th byte starts a line of its own: "a" plus 42 is 0x8b, followed by CR LF before
    // =yend.
    EXPECT_EQ(longer.output.substr(longer.output.find("=yend") - 3, 3), "\x8b\r\n");
    // The decoder reads it back and checks the CRC.
    EXPECT_EQ(decodeBytes(5, longer.output).output, plain + "a");
}

// SHA-256-128 gives 128 bits, 32 hex digits. "SHA-1" and the empty name give 500 with this text,
// although the peer test expects "SHA1" to be accepted.
TEST(EncoderGolden, HmacAlgorithmNamesAndBits) {
    const std::string message = "The quick brown fox jumps over the lazy dog";
    struct Case {
        const char* algorithm;
        int32_t result;
        std::string hexDigest;
    } cases[] = {
        {"SHA-256-128", 0, "f7bc83f430538424b13298e6aa6fb143"},
        {"MD5", 0, "80070713463e7749b90c2dc24911e275"},
        {"SHA-1", 500, ""},
        {"", 500, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.algorithm);
        const auto run = runEncoder(2, 10, message, [&](Encoder& e) {
            e.settings().hmacKey.assignString("key");
            e.settings().hmacAlgorithm.assignString(c.algorithm);
        });
        EXPECT_EQ(run.result, c.result);
        if (c.result == 0) {
            EXPECT_EQ(toHex(run.output), c.hexDigest);
        } else {
            EXPECT_EQ(run.errorText, "Invalid HMACAlgorithm.");
        }
    }
}

TEST(EncoderGolden, DispatcherResultsAndTexts) {
    const auto digestDecode = decodeBytes(6, "abc");
    EXPECT_EQ(digestDecode.result, 19);
    EXPECT_EQ(digestDecode.errorText, "The current format does not support decoding.");
    // Decoding with a digest or HMAC format (6, 7 or 10) gives 19.
    for (const int32_t format : {7, 10}) EXPECT_EQ(decodeBytes(format, "abc").result, 19);
    const auto unknown = encodeBytes(14, "abc");
    // Format 14 gives 25 with this text.
    EXPECT_EQ(unknown.result, 25);
    EXPECT_EQ(unknown.errorText, "Output buffer length was not calculated.");
    const auto brokenQp = decodeBytes(2, "a=4G");
    EXPECT_EQ(brokenQp.result, -1);
    // A broken quoted-printable escape gives -1 and leaves the error text empty.
    EXPECT_EQ(brokenQp.errorText, "");
    EXPECT_EQ(encodeBytes(0, "x").result, 7);  // uuencode needs a name

    Encoder encoder;
    encoder.settings().format = 6;
    EXPECT_EQ(encoder.encodeDecode(1), 19);
    EXPECT_EQ(encoder.encodeDecode(3), 0);
    // After the failed decode, operation 3 on format 6 succeeds and the error text is empty again.
    EXPECT_STREQ(encoder.lastErrorText(), "");
}

TEST(EncoderGolden, ConfigKeys) {
    Encoder encoder;
    const char* answer = nullptr;
    // Each call parses one request and hands it to configure. A key alone reads its value into
    // answer, and key=value sets it.
    auto config = [&](const char* text) {
        ConfigRequest request;
        request.parse(text, false);
        return encoder.configure(request, &answer);
    };
    EXPECT_EQ(config("HMACAlgorithm"), 0);
    EXPECT_STREQ(answer, "MD5");
    EXPECT_EQ(config("Base64LineBreak"), 0);
    EXPECT_STREQ(answer, "True");
    EXPECT_EQ(config("MaxFileSize=4096"), 0);
    EXPECT_EQ(encoder.settings().maxFileSize, 4096u);
    EXPECT_EQ(config("UseModifiedUTF7=true"), 0);
    EXPECT_TRUE(encoder.settings().useModifiedUtf7);
    EXPECT_EQ(config("RequireBase64Chars=false"), 0);
    EXPECT_FALSE(encoder.settings().requireBase64Chars);
    // "1" counts as true, as "true" did above.
    EXPECT_EQ(config("UseExtendedHexBase32=1"), 0);
    EXPECT_TRUE(encoder.settings().useExtendedHexBase32);
    EXPECT_EQ(config("HMACKey=0x0102"), 0);
    // The key is stored as written, "0x" prefix included.
    EXPECT_STREQ(encoder.settings().hmacKey.data(), "0x0102");
    EXPECT_EQ(config("HMACKey"), 0);
    EXPECT_STREQ(answer, "");  // the key is not shown
    // An unknown key gives -1.
    EXPECT_EQ(config("NoSuchKey=1"), -1);
}
