// The encoder against independent codecs: Python's standard library (base64, quopri, binascii, urllib.parse,
// the utf-7 and iso2022_jp codecs, hashlib, hmac), Debian's python3-yenc and coreutils' base32 and basenc.
// Each peer decodes what the encoder wrote and encodes what the encoder's decoder must read back.

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/components/mail/encoder_test_support.h"

using namespace dorvane::components;
using namespace velmora_test;

namespace {

// For each case: Python's decoding of our output and Python's own encoding of the data.
constexpr char kPeerScript[] = R"(
import base64, binascii, quopri, sys, urllib.parse
for line in open(sys.argv[1]):
    kind, data, ours = line.split()
    data = bytes.fromhex(data[1:])
    ours = bytes.fromhex(ours[1:])
    if kind == "base64":
        dec, enc = base64.b64decode(ours), base64.encodebytes(data)
    elif kind == "qp":
        dec, enc = quopri.decodestring(ours), quopri.encodestring(data)
    elif kind == "url":
        dec, enc = urllib.parse.unquote_to_bytes(ours.decode()), urllib.parse.quote_from_bytes(data, safe="").encode()
    elif kind == "hex":
        dec, enc = binascii.unhexlify(ours), binascii.hexlify(data)
    elif kind == "base32":
        dec, enc = base64.b32decode(ours), base64.b32encode(data)
    elif kind == "base32hex":
        dec, enc = base64.b32hexdecode(ours), base64.b32hexencode(data)
    elif kind == "utf7":
        dec, enc = ours.decode("utf-7").encode("utf-8"), data.decode("utf-8").encode("utf-7")
    elif kind == "jis":
        dec, enc = ours.decode("iso2022_jp").encode("shift_jis"), data.decode("shift_jis").encode("iso2022_jp")
    print("x" + dec.hex(), "x" + enc.hex())
)";

// kind selects the branch of the Python script, option turns on extended-hex base32, and ours
// holds the encoder's output once it is encoded.
struct PeerCase {
    std::string kind;
    int32_t format;
    bool option;  // extended-hex base32
    std::string data;
    std::string ours;
};

// Applies the case's base32 option to every run, so base32hex cases encode and decode with the
// same alphabet.
EncoderRun run(int32_t operation, const PeerCase& c, const std::string& input) {
    return runEncoder(operation, c.format, input,
                      [&](Encoder& e) { e.settings().useExtendedHexBase32 = c.option; });
}

// UTF-8 text of random characters: ASCII (the shift characters included), accented letters, CJK and a
// character outside the BMP.
std::string randomUtf8(std::mt19937& random, size_t count) {
    // There are twenty pieces of one to four bytes, so count is a number of pieces, not bytes.
    static const std::vector<std::string> pieces = {"a",
                                                    "Z",
                                                    "0",
                                                    " ",
                                                    "+",
                                                    "-",
                                                    "&",
                                                    "!",
                                                    "~",
                                                    "\\",
                                                    "/",
                                                    ".",
                                                    "\r\n",
                                                    "\t",
                                                    "\xC3\xA9",
                                                    "\xC3\xB6",
                                                    "\xE2\x98\xBA",
                                                    "\xE6\x97\xA5",
                                                    "\xE8\xAA\x9E",
                                                    "\xF0\x9F\x98\x80"};
    std::string text;
    // Each piece is chosen as random() modulo the piece count.
    for (size_t i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
    return text;
}

// Shift-JIS text of ASCII, hiragana, katakana and kanji that ISO-2022-JP carries.
std::string randomShiftJis(std::mt19937& random, size_t count) {
    // Seventeen pieces, chosen the same way as in randomUtf8, so count is a number of pieces.
    static const std::vector<std::string> pieces = {
        "a",        "Q",        "7",        " ",        ",",        "\r\n",
        "\x82\xA0", "\x82\xF1", "\x83\x41", "\x83\x93", "\x93\xFA", "\x96\x7B",
        "\x8C\xEA", "\x8A\xBF", "\x8E\x9A", "\xE0\x40", "\x81\x40"};
    std::string text;
    for (size_t i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
    return text;
}

// Text for quoted-printable: printable ASCII, blanks, "=", high bytes and LF line ends.
std::string randomQpText(std::mt19937& random, size_t n) {
    // LF is the only line end here. withCrLf turns it into CR LF wherever the test compares line
    // ends.
    static const std::string alphabet = "abcXYZ019 \t=.!~\xE9\xFF\x80\n";
    std::string text;
    for (size_t i = 0; i < n; ++i) text += alphabet[random() % alphabet.size()];
    return text;
}

// Puts a CR before each LF. Text already holding CR LF would become CR CR LF, so it is only given
// text from randomQpText, which has no CR.
std::string withCrLf(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

}  // namespace

TEST(EncoderPeers, PythonCodecsReadOurOutputAndWeReadTheirs) {
    std::mt19937 random(57);
    std::vector<PeerCase> cases;
    // Sizes 0 to 20 one by one, then steps of 7 up to 300, which makes 61 sizes of eight cases
    // each.
    for (size_t n = 0; n <= 300; n += (n < 20 ? 1 : 7)) {
        const std::string bytes = randomBytes(random, n);
        cases.push_back({"base64", 1, false, bytes, ""});
        cases.push_back({"url", 3, false, bytes, ""});
        cases.push_back({"hex", 8, false, bytes, ""});
        cases.push_back({"base32", 13, false, bytes, ""});
        cases.push_back({"base32hex", 13, true, bytes, ""});
        cases.push_back({"qp", 2, false, randomQpText(random, n), ""});
        // n / 3 counts pieces, since a piece can take up to four bytes.
        cases.push_back({"utf7", 12, false, randomUtf8(random, n / 3), ""});
        cases.push_back({"jis", 4, false, randomShiftJis(random, n / 3), ""});
    }
    TempDir folder;
    std::ostringstream list;
    for (auto& c : cases) {
        const EncoderRun encoded = run(2, c, c.data);
        ASSERT_EQ(encoded.result, 0) << c.kind << " " << encoded.errorText;
        c.ours = encoded.output;
        // Data and output are written as hex with an "x" in front, so an empty value still gives a
        // field for the script's split, and [1:] drops the x.
        list << c.kind << " x" << toHex(c.data) << " x" << toHex(c.ours) << "\n";
    }
    writeFile(folder.file("cases.txt"), list.str());
    writeFile(folder.file("peer.py"), kPeerScript);
    // One Python run answers every case, one line each, in the order they were written, so the
    // reads below follow the cases.
    std::istringstream answers(
        runCommand("/usr/bin/python3 " + folder.file("peer.py") + " " + folder.file("cases.txt")));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind + " of " + std::to_string(c.data.size()) + " bytes: " + toHex(c.data));
        std::string peerDecoded, peerEncoded;
        // Reads the two x-prefixed fields. substr(1) drops the x before fromHex.
        ASSERT_TRUE(answers >> peerDecoded >> peerEncoded);
        // Quoted-printable is text: both sides write its line ends as CR LF.
        const std::string expected = c.kind == "qp" ? withCrLf(c.data) : c.data;
        EXPECT_EQ(fromHex(peerDecoded.substr(1)), expected) << "ours: " << c.ours;
        // The encoder's decoder must turn Python's encoding back into the same data.
        const EncoderRun decoded = run(1, c, fromHex(peerEncoded.substr(1)));
        EXPECT_EQ(decoded.result, 0) << decoded.errorText;
        EXPECT_EQ(decoded.output, expected) << "theirs: " << fromHex(peerEncoded.substr(1));
    }
}

TEST(EncoderPeers, YencModuleReadsOurOutputAndWeReadItsOutput) {
    std::mt19937 random(5);
    TempDir folder;
    for (const size_t n :
         {size_t{0}, size_t{1}, size_t{127}, size_t{128}, size_t{129}, size_t{300}, size_t{70000}}) {
        SCOPED_TRACE(n);
        const std::string data = randomBytes(random, n);
        writeFile(folder.file("data.bin"), data);
        const EncoderRun ours = encodeBytes(5, data);
        ASSERT_EQ(ours.result, 0);
        writeFile(folder.file("ours.yenc"), ours.output);
        // Python decodes the body between our header and trailer and checks the CRC of the trailer.
        const std::string check = runPython(folder, R"(
import _yenc, zlib
text = open(")" + folder.file("ours.yenc") + R"(", "rb").read()
header, rest = text.split(b"\r\n", 1)
body, trailer = rest.rsplit(b"=yend", 1)
data = open(")" + folder.file("data.bin") + R"(", "rb").read()
decoded, crc, escape = _yenc.decode_string(body)
ok = decoded == data and header == b"=ybegin line=128 size=%d" % len(data)
ok = ok and trailer == b" size=%d crc32=%x" % (len(data), zlib.crc32(data))
ok = ok and all(len(line) <= 129 for line in body.split(b"\r\n"))
print("ok" if ok else "bad")
encoded, crc, column = _yenc.encode_string(data)
if column: encoded += b"\r\n"
open(")" + folder.file("theirs.yenc") + R"(", "wb").write(
    b"=ybegin line=128 size=%d name=x.bin\r\n" % len(data) + encoded
    + b"=yend size=%d crc32=%08x\r\n" % (len(data), zlib.crc32(data)))
)");
        // The script prints "ok" only when every check passed.
        EXPECT_EQ(check, "ok\n");
        const EncoderRun theirs = decodeBytes(5, readFile(folder.file("theirs.yenc")));
        EXPECT_EQ(theirs.result, 0) << theirs.errorText;
        EXPECT_EQ(theirs.output, data);
    }
}

TEST(EncoderPeers, DigestsAndHmacMatchHashlib) {
    std::mt19937 random(10);
    TempDir folder;
    const std::string data = randomBytes(random, 3000);
    writeFile(folder.file("data.bin"), data);
    // Python prints the MD5 and SHA-1 digests, then seven HMAC digests, one per line, in the order
    // of the table below.
    const std::string expected = runPython(folder, R"(
import hashlib, hmac
data = open(")" + folder.file("data.bin") + R"(", "rb").read()
print(hashlib.md5(data).hexdigest())
print(hashlib.sha1(data).hexdigest())
for name, key in (("sha1", b"k"), ("md5", b"secret"), ("sha224", b"\x01\x02"), ("sha256", b"k" * 100),
                  ("sha384", b"k"), ("sha512", b"k"), ("ripemd160", b"k")):
    print(hmac.new(key, data, name).hexdigest())
)");
    std::istringstream lines(expected);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(encodeBytes(6, data).output, line);
    std::getline(lines, line);
    EXPECT_EQ(encodeBytes(7, data).output, line);
    const struct {
        const char* algorithm;
        const char* key;
    } hmacs[] = {{"SHA1", "k"},    {"MD5", "secret"}, {"SHA-224", "0x0102"}, {"SHA-256", nullptr},
                 {"SHA-384", "k"}, {"SHA-512", "k"},  {"RIPEMD160", "k"}};
    for (const auto& h : hmacs) {
        SCOPED_TRACE(h.algorithm);
        std::getline(lines, line);
        const auto run = runEncoder(2, 10, data, [&](Encoder& e) {
            e.settings().hmacAlgorithm.assignString(h.algorithm);
            e.settings().hmacKey.assignString(h.key != nullptr ? h.key : std::string(100, 'k').c_str());
        });
        EXPECT_EQ(run.result, 0);
        EXPECT_EQ(toHex(run.output), line);
    }
}

TEST(EncoderPeers, CoreutilsBase32AgreesWithBothAlphabets) {
    std::mt19937 random(32);
    TempDir folder;
    for (const size_t n :
         {size_t{0}, size_t{1}, size_t{4}, size_t{5}, size_t{59}, size_t{60}, size_t{61}, size_t{1000}}) {
        SCOPED_TRACE(n);
        const std::string data = randomBytes(random, n);
        writeFile(folder.file("data.bin"), data);
        // With -w 0 coreutils writes one unwrapped line, the form our encoder must equal.
        EXPECT_EQ(encodeBytes(13, data).output, runCommand("base32 -w 0 " + folder.file("data.bin")));
        const auto extended =
            runEncoder(2, 13, data, [](Encoder& e) { e.settings().useExtendedHexBase32 = true; });
        EXPECT_EQ(extended.output, runCommand("basenc --base32hex -w 0 " + folder.file("data.bin")));
        // And coreutils' wrapped output (76 columns, LF) decodes back.
        EXPECT_EQ(decodeBytes(13, runCommand("base32 " + folder.file("data.bin"))).output, data);
    }
}

TEST(EncoderPeers, ReversibleFormatsRoundTripRandomData) {
    std::mt19937 random(300);
    struct Format {
        int32_t format;
        bool text;  // round-trips text only (quoted-printable: CR LF line ends; UTF-7: valid UTF-8)
    } formats[] = {{1, false}, {2, true},  {3, false}, {5, false}, {8, false},
                   {9, false}, {11, true}, {12, true}, {13, false}};
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
    // 5 << 20 adds one input of 5 MiB to the 301 lengths from 0 to 300.
    lengths.push_back(5u << 20);
    for (const auto& f : formats) {
        for (const size_t n : lengths) {
            std::string data;
            // Quoted-printable gets CR LF text, the other text formats get UTF-8 pieces (n / 3 of
            // them), and the rest get random bytes.
            if (f.format == 2)
                data = withCrLf(randomQpText(random, n));
            else if (f.text)
                data = randomUtf8(random, n / 3);
            else
                data = randomBytes(random, n);
            const EncoderRun encoded = encodeBytes(f.format, data);
            ASSERT_EQ(encoded.result, 0) << f.format << " " << n;
            const EncoderRun decoded = decodeBytes(f.format, encoded.output);
            ASSERT_EQ(decoded.result, 0) << f.format << " " << n << " " << decoded.errorText;
            // ASSERT stops at the first failing format and length, which the message names.
            ASSERT_EQ(decoded.output, data) << f.format << " " << n;
        }
    }
}
