// The MIME builder: part defaults, header blocks, the multipart layout and its boundaries, the memory and
// file outputs and their failures. Python's email package is the independent reader of every message built.

#include "components/mail/mime_builder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/win32/clock.h"
#include "tests/components/mail/encoder_test_support.h"

namespace {

using dorvane::components::MimeBuilder;
using dorvane::components::MimeBuilderReceiver;
using velmora_test::readFile;
using velmora_test::runPython;
using velmora_test::TempDir;
using velmora_test::writeFile;

// One leaf part as Python reports it; the body is read back from the file the script wrote, so
// binary bodies come back unchanged.
struct ParsedPart {
    std::string type, encoding, disposition, filename, body;
};

// The boundary is empty for a single-part message, and defects holds Python's defect class names
// joined by commas, empty when there were none.
struct ParsedMessage {
    bool multipart = false;
    std::string boundary;
    std::vector<ParsedPart> parts;
    std::string defects;
};

// Python's email package reads the message in `path`: one line per leaf part with its decoded body written to
// its own file, the boundary and every defect Python noticed.
ParsedMessage parseWithPython(const TempDir& dir, const std::string& path) {
    // The script is spliced together from Python source, the message path and the temp folder; a
    // first command-line argument would override the path. Leaf parts are numbered in walk order,
    // and each filename is printed as hex so that a '|' or a line break in a name cannot break the
    // one-line format.
    const std::string script = R"(
import email, email.policy, sys
with open(sys.argv[1] if len(sys.argv) > 1 else ")" +
                               path + R"(", "rb") as f:
    msg = email.message_from_binary_file(f, policy=email.policy.default)
print("multipart" if msg.is_multipart() else "single")
print(msg.get_boundary() or "")
defects = [type(d).__name__ for p in msg.walk() for d in p.defects]
print(",".join(defects))
for i, part in enumerate(p for p in msg.walk() if not p.is_multipart()):
    body = part.get_payload(decode=True) or b""
    with open(")" + dir.path().string() +
                               R"(/part%d.bin" % i, "wb") as out:
        out.write(body)
    print("%s|%s|%s|%s" % (part.get_content_type(), part.get("Content-Transfer-Encoding", ""),
                           part.get_content_disposition() or "", (part.get_filename() or "").encode("utf-8").hex()))
)";
    std::istringstream lines(runPython(dir, script));
    ParsedMessage message;
    std::string line;
    // The first three lines always come in this order: the layout, the boundary and the defects.
    std::getline(lines, line);
    message.multipart = line == "multipart";
    std::getline(lines, message.boundary);
    std::getline(lines, message.defects);
    // i counts part lines in the same order as the script's enumerate, so part<i>.bin holds this
    // line's body.
    for (int i = 0; std::getline(lines, line); ++i) {
        ParsedPart part;
        std::istringstream fields(line);
        std::string hexName;
        std::getline(fields, part.type, '|');
        std::getline(fields, part.encoding, '|');
        std::getline(fields, part.disposition, '|');
        std::getline(fields, hexName, '|');
        // fromHex undoes the script's hex encoding, giving back the name's UTF-8 bytes.
        part.filename = velmora_test::fromHex(hexName);
        part.body = readFile(dir.file("part" + std::to_string(i) + ".bin"));
        message.parts.push_back(part);
    }
    return message;
}

// Python's parser hands text bodies over with LF line ends.
std::string withLf(std::string text) {
    // Each CR of a CR LF pair is erased and at stays on the LF, so scanning resumes after it:
    // "a\r\nb\r\n" becomes "a\nb\n".
    for (size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos;) text.erase(at, 1);
    return text;
}

std::string memoryOutput(MimeBuilder& builder) {
    const char* data = nullptr;
    int32_t length = 0;
    // messageData hands out a pointer and length into the builder's memory output; the copy is
    // taken before any further build.
    builder.messageData(data, length);
    return std::string(data, static_cast<size_t>(length));
}

// The bytes of a memory build written out with the header block in front, as a mail would carry them.
std::string asMail(MimeBuilder& builder) {
    // The header block is kept without a trailing line end, so "\r\n\r\n" ends its last header and
    // adds the blank line before the body.
    return std::string(builder.headerBlock().data()) + "\r\n\r\n" + memoryOutput(builder);
}

// setPartData picks defaults from the bytes. All printable ASCII with CR, LF and tab gives
// text/plain with encoding 0, and so does empty data. A DEL keeps text/plain but moves to encoding
// 1. A NUL, any byte above 0x7F or another control such as BEL gives application/octet-stream with
// encoding 2.
TEST(MimeBuilder, PartDataChoosesTypeAndEncodingByItsBytes) {
    struct Case {
        std::string bytes;
        const char* type;
        int32_t encoding;
    };
    const std::vector<Case> cases = {
        {"plain text\r\nwith\ttab\n", "text/plain", 0},
        {std::string("text with a DEL \x7f here"), "text/plain", 1},
        {std::string("a NUL \0 inside", 14), "application/octet-stream", 2},
        {"caf\xc3\xa9", "application/octet-stream", 2},
        {std::string("\x80", 1), "application/octet-stream", 2},
        {"bell \a", "application/octet-stream", 2},
        {"", "text/plain", 0},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(velmora_test::toHex(c.bytes));
        MimeBuilder builder;
        // Two parts make the message multipart and let part 0 be checked next to a known second
        // part.
        ASSERT_EQ(builder.setPartCount(2), 0);
        ASSERT_EQ(builder.setPartData(0, c.bytes.data(), static_cast<int32_t>(c.bytes.size())), 0);
        EXPECT_STREQ(builder.partContentType(0), c.type);
        EXPECT_EQ(builder.partEncoding(0), c.encoding);
        ASSERT_EQ(builder.setPartData(1, "second", 6), 0);
        ASSERT_EQ(builder.build(MimeBuilder::kEncodeToMemory), 0) << builder.lastErrorText();
        // The header block goes in front so that Python reads a complete message.
        writeFile(dir.file("mail.eml"), asMail(builder));
        const ParsedMessage parsed = parseWithPython(dir, dir.file("mail.eml"));
        EXPECT_EQ(parsed.defects, "");
        ASSERT_EQ(parsed.parts.size(), 2u);
        EXPECT_EQ(parsed.parts[0].type, c.type);
        EXPECT_EQ(parsed.parts[0].encoding, dorvane::components::mimeEncodingName(c.encoding));
        // Quoted-printable carries text: its line ends arrive as CR LF whatever they were.
        EXPECT_EQ(parsed.parts[0].body, c.encoding == 2 ? c.bytes : withLf(c.bytes));
        EXPECT_EQ(parsed.parts[1].body, "second");
    }
}

// setPartFile chooses the type from the extension regardless of case, with
// application/octet-stream for an unknown extension or none. Text attachments get quoted-printable
// and the rest base64, every one gets disposition attachment, and the filename is the base name
// without its folder.
TEST(MimeBuilder, AttachmentFilesGetTypeEncodingAndBaseName) {
    struct Case {
        const char* file;
        const char* type;
        const char* encoding;
    };
    const std::vector<Case> cases = {
        {"Report.PDF", "application/pdf", "base64"},
        {"sub/notes.txt", "text/plain", "quoted-printable"},
        {"data.unknownext", "application/octet-stream", "base64"},
        {"README", "application/octet-stream", "base64"},
        {"picture.jpeg", "image/jpeg", "base64"},
    };
    TempDir dir;
    std::filesystem::create_directory(dir.file("sub"));
    // A fixed seed makes the random attachment bodies the same on every run.
    std::mt19937 random(58);
    MimeBuilder builder;
    ASSERT_EQ(builder.setPartCount(static_cast<int32_t>(cases.size()) + 1), 0);
    ASSERT_EQ(builder.setPartData(0, "The body.\r\n", 11), 0);
    std::vector<std::string> contents;
    for (size_t k = 0; k < cases.size(); ++k) {
        // The sizes grow by 777 bytes per part (1000, 1777, 2554, ...), so no two attachments
        // match.
        std::string bytes = velmora_test::randomBytes(random, 1000 + k * 777);
        // The text attachment holds text with CR LF line ends, which quoted-printable keeps.
        if (std::string(cases[k].encoding) == "quoted-printable") bytes = "line one\r\nz\xc3\xbcrich = 3\r\n";
        writeFile(dir.file(cases[k].file), bytes);
        contents.push_back(bytes);
        ASSERT_EQ(builder.setPartFile(static_cast<int32_t>(k) + 1, dir.file(cases[k].file).c_str()), 0)
            << builder.lastErrorText();
    }
    // kEncodeToFile writes the body to this target, while the header block stays in memory and is
    // joined to it by hand below.
    builder.setMessageTarget(dir.file("body.mime").c_str());
    ASSERT_EQ(builder.build(MimeBuilder::kEncodeToFile), 0) << builder.lastErrorText();
    writeFile(dir.file("mail.eml"),
              std::string(builder.headerBlock().data()) + "\r\n\r\n" + readFile(dir.file("body.mime")));
    const ParsedMessage parsed = parseWithPython(dir, dir.file("mail.eml"));
    EXPECT_TRUE(parsed.multipart);
    EXPECT_EQ(parsed.defects, "");
    ASSERT_EQ(parsed.parts.size(), cases.size() + 1);
    EXPECT_EQ(parsed.parts[0].type, "text/plain");
    // The text part's CR LF arrives as LF from Python's parser.
    EXPECT_EQ(parsed.parts[0].body, "The body.\n");
    for (size_t k = 0; k < cases.size(); ++k) {
        const ParsedPart& part = parsed.parts[k + 1];
        SCOPED_TRACE(cases[k].file);
        EXPECT_EQ(part.type, cases[k].type);
        EXPECT_EQ(part.encoding, cases[k].encoding);
        EXPECT_EQ(part.disposition, "attachment");
        EXPECT_EQ(part.filename, std::filesystem::path(cases[k].file).filename().string());
        // Text attachments are compared after withLf; the others byte for byte.
        EXPECT_EQ(part.body, part.type == "text/plain" ? withLf(contents[k]) : contents[k]);
    }
}

// With the UTF-8 charset name the non-ASCII filename is written in a form that Python decodes back
// to exactly the same bytes.
TEST(MimeBuilder, NonAsciiAttachmentNameDecodesToTheOriginal) {
    TempDir dir;
    const std::string name = "r\xc3\xa9sum\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.pdf";
    writeFile(dir.file(name), "%PDF-1.4 bytes");
    MimeBuilder builder;
    builder.setCharsetName("UTF-8");
    ASSERT_EQ(builder.setPartCount(2), 0);
    ASSERT_EQ(builder.setPartData(0, "body", 4), 0);
    ASSERT_EQ(builder.setPartFile(1, dir.file(name).c_str()), 0);
    ASSERT_EQ(builder.build(MimeBuilder::kEncodeToMemory), 0);
    writeFile(dir.file("mail.eml"), asMail(builder));
    const ParsedMessage parsed = parseWithPython(dir, dir.file("mail.eml"));
    ASSERT_EQ(parsed.parts.size(), 2u);
    EXPECT_EQ(parsed.parts[1].filename, name);
    EXPECT_EQ(parsed.parts[1].body, "%PDF-1.4 bytes");
}

TEST(MimeBuilder, LayoutOptions) {
    TempDir dir;
    {  // Encoding 5: the part's headers, no body.
        // Encoding 5 writes "unknown" as the transfer encoding and an empty body. The memory
        // output starts at the first delimiter with no preamble, each body is followed by CR LF
        // before the next delimiter, and the closing delimiter ends with CR LF.
        MimeBuilder builder;
        builder.setPartCount(2);
        builder.setPartData(0, "kept", 4);
        builder.setPartData(1, "left out", 8);
        ASSERT_EQ(builder.setPartEncoding(1, 5), 0);
        ASSERT_EQ(builder.build(MimeBuilder::kEncodeToMemory), 0) << builder.lastErrorText();
        const std::string out = memoryOutput(builder);
        // The boundary is read after the build that chose it.
        const std::string b = builder.boundary().data();
        EXPECT_EQ(
            out, "--" + b +
                     "\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: 7bit\r\n\r\nkept\r\n--" + b +
                     "\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: unknown\r\n\r\n\r\n--" + b +
                     "--\r\n");
    }
    {  // Force-multipart off with one part: that part alone; include-headers puts the block in front.
        // With force-multipart off, the single part's headers become the message headers.
        // Include-headers puts the block and a blank line at the front of the memory output. '='
        // and DEL make the part quoted-printable, giving "=3D" and "=7F".
        MimeBuilder builder;
        builder.setForceMultipart(false);
        builder.setIncludeHeaders(true);
        builder.setPartCount(1);
        builder.setPartData(0, "=only\x7f", 6);
        ASSERT_EQ(builder.build(MimeBuilder::kEncodeToMemory), 0);
        EXPECT_STREQ(
            builder.headerBlock().data(),
            "MIME-Version: 1.0\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable");
        EXPECT_EQ(memoryOutput(builder), std::string(builder.headerBlock().data()) + "\r\n\r\n=3Donly=7F");
        // The output already carries its headers, so it is written as it stands.
        writeFile(dir.file("mail.eml"), memoryOutput(builder));
        const ParsedMessage parsed = parseWithPython(dir, dir.file("mail.eml"));
        EXPECT_FALSE(parsed.multipart);
        ASSERT_EQ(parsed.parts.size(), 1u);
        EXPECT_EQ(parsed.parts[0].body, "=only\x7f");
    }
    {  // Force-multipart on (the default) with one part, include-headers: a complete message.
        // With force-multipart on, even one part goes inside multipart/mixed, under the same
        // boundary that the builder reports.
        MimeBuilder builder;
        builder.setIncludeHeaders(true);
        builder.setPartCount(1);
        builder.setPartData(0, "one", 3);
        ASSERT_EQ(builder.build(MimeBuilder::kEncodeToMemory), 0);
        writeFile(dir.file("mail.eml"), memoryOutput(builder));
        const ParsedMessage parsed = parseWithPython(dir, dir.file("mail.eml"));
        EXPECT_TRUE(parsed.multipart);
        EXPECT_EQ(parsed.boundary, builder.boundary().data());
        ASSERT_EQ(parsed.parts.size(), 1u);
        EXPECT_EQ(parsed.parts[0].body, "one");
    }
    {  // No parts: nothing is written.
        // A builder with no parts builds with 0 and leaves the output empty.
        MimeBuilder builder;
        EXPECT_EQ(builder.build(MimeBuilder::kEncodeToMemory), 0);
        EXPECT_EQ(memoryOutput(builder), "");
    }
}

TEST(MimeBuilder, BoundariesDifferWithinOneSecondAndDelimitTheParts) {
    // The manual clock, installed by ScopedClock for this scope, keeps both builds in the same
    // second, so only the boundary's trailing counter (0, then 1) tells them apart.
    win32::ManualClock clock(1765584000);  // 2025-12-13 00:00:00 UTC, a Saturday
    win32::ScopedClock scoped(clock);
    MimeBuilder builder;
    std::vector<std::string> boundaries;
    for (int k = 0; k < 2; ++k) {
        // kReset drops the previous parts and output before each build.
        ASSERT_EQ(builder.build(MimeBuilder::kReset), 0);
        builder.setPartCount(2);
        builder.setPartData(0, "a", 1);
        builder.setPartData(1, "b", 1);
        ASSERT_EQ(builder.build(MimeBuilder::kEncodeToMemory), 0);
        const std::string b = builder.boundary().data();
        boundaries.push_back(b);
        // rfind with position 0 tests that the boundary starts with the fixed prefix and the
        // clock's time.
        EXPECT_EQ(b.rfind("--boundary.qln.202512613000.", 0), 0u) << b;
        // The text after the last dot is the counter, which grows by one with each build on this
        // builder.
        EXPECT_EQ(b.substr(b.rfind('.') + 1), std::to_string(k));
        EXPECT_STREQ(builder.headerBlock().data(),
                     ("MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" + b + "\"").c_str());
        // Every line starting with "--" is a delimiter of this boundary.
        const std::string out = memoryOutput(builder);
        // The output is scanned line by line: two parts give two opening delimiters and one
        // closing delimiter, 3 in all, and no body line may start with "--".
        size_t delimiters = 0;
        for (size_t at = 0; at < out.size();) {
            const size_t end = out.find("\r\n", at);
            const std::string line = out.substr(at, end - at);
            if (line.rfind("--", 0) == 0) {
                EXPECT_TRUE(line == "--" + b || line == "--" + b + "--") << line;
                ++delimiters;
            }
            // A last line without CR LF ends the scan.
            at = end == std::string::npos ? out.size() : end + 2;
        }
        EXPECT_EQ(delimiters, 3u);
    }
    EXPECT_NE(boundaries[0], boundaries[1]);
}

TEST(MimeBuilder, EscapeHeavyQuotedPrintableFitsItsMemoryEstimate) {
    // Every byte becomes "=XX" and a soft break follows every 25 input bytes: more than three bytes a byte.
    TempDir dir;
    std::string text;
    while (text.size() < 40000) text += "\xc3\xa9";
    MimeBuilder builder;
    builder.setPartCount(1);
    ASSERT_EQ(builder.setPartContentType(0, "text/plain"), 0);
    // The type and encoding are set before the data, so the defaults the bytes would give
    // (octet-stream, encoding 2) are not applied.
    ASSERT_EQ(builder.setPartEncoding(0, 1), 0);
    ASSERT_EQ(builder.setPartData(0, text.data(), static_cast<int32_t>(text.size())), 0);
    ASSERT_EQ(builder.build(MimeBuilder::kEncodeToMemory), 0) << builder.lastErrorText();
    EXPECT_GT(memoryOutput(builder).size(), 3 * text.size());
    writeFile(dir.file("mail.eml"), asMail(builder));
    const ParsedMessage parsed = parseWithPython(dir, dir.file("mail.eml"));
    ASSERT_EQ(parsed.parts.size(), 1u);
    EXPECT_EQ(parsed.parts[0].encoding, "quoted-printable");
    // EXPECT_TRUE on the comparison keeps a failure from printing both 40000-byte strings.
    EXPECT_TRUE(parsed.parts[0].body == text);
}

TEST(MimeBuilder, SettersKeepWhatTheCallerChoseBeforeTheBody) {
    TempDir dir;
    writeFile(dir.file("photo.bin"), "bytes");
    MimeBuilder builder;
    // Two parts, one for each order of calls checked below.
    builder.setPartCount(2);
    // A type set before the file stays, and no defaults replace it.
    ASSERT_EQ(builder.setPartContentType(0, "image/png"), 0);
    ASSERT_EQ(builder.setPartFile(0, dir.file("photo.bin").c_str()), 0);
    EXPECT_STREQ(builder.partContentType(0), "image/png");
    EXPECT_EQ(builder.partEncoding(0), 0);
    // A file after data drops the data and takes the file's defaults.
    ASSERT_EQ(builder.setPartData(1, "text", 4), 0);
    ASSERT_EQ(builder.setPartFile(1, dir.file("photo.bin").c_str()), 0);
    EXPECT_STREQ(builder.partContentType(1), "application/octet-stream");
    EXPECT_EQ(builder.partEncoding(1), 2);
    // The data set before the file is dropped, leaving the part's data empty.
    EXPECT_EQ(builder.part(1)->data.length(), 0);
    // An empty path forgets the file and its defaults.
    ASSERT_EQ(builder.setPartFile(1, ""), 0);
    EXPECT_STREQ(builder.partContentType(1), "");
    EXPECT_STREQ(builder.part(1)->filename.data(), "");
}

// Calls build(0) from inside each progress report and records what it returns, checking along the
// way that the percentages never go down.
class BusyProbe : public MimeBuilderReceiver {
  public:
    explicit BusyProbe(MimeBuilder& builder) : builder_(builder) {}
    void onMimeProgress(int32_t percent) noexcept override {
        if (!percents.empty()) monotonic = monotonic && percent >= percents.back();
        percents.push_back(percent);
        // This build is started while the outer build is still running.
        nested.push_back(builder_.build(0));
    }
    std::vector<int32_t> percents;
    std::vector<int32_t> nested;
    bool monotonic = true;

  private:
    MimeBuilder& builder_;
};

// Every nested build returns 284, so the builder refuses a build while one is running. The last
// report falls between 99 and 100, and once the outer build has returned, build(0) gives 0 again.
TEST(MimeBuilder, ProgressCoversThePartsAndTheBuilderIsBusyMeanwhile) {
    MimeBuilder builder;
    BusyProbe probe(builder);
    builder.setReceiver(&probe);
    const std::string big(100000, 'x');
    builder.setPartCount(2);
    builder.setPartData(0, big.data(), static_cast<int32_t>(big.size()));
    builder.setPartData(1, big.data(), static_cast<int32_t>(big.size()));
    ASSERT_EQ(builder.build(MimeBuilder::kEncodeToMemory), 0);
    ASSERT_FALSE(probe.percents.empty());
    EXPECT_TRUE(probe.monotonic);
    EXPECT_LE(probe.percents.back(), 100);
    EXPECT_GE(probe.percents.back(), 99);
    for (int32_t code : probe.nested) EXPECT_EQ(code, 284);
    EXPECT_EQ(builder.build(0), 0);
}

TEST(MimeBuilder, BadInputGivesClearErrorsAndLeavesNothing) {
    TempDir dir;
    MimeBuilder builder;
    builder.setPartCount(1);
    // Index 1 on a one-part builder is refused with 280 and "Invalid PartIdx".
    EXPECT_EQ(builder.setPartContentType(1, "text/plain"), 280);
    EXPECT_STREQ(builder.lastErrorText(), "Invalid PartIdx");
    // setPartData with the same index returns 0, and lastErrorText still holds the earlier text.
    EXPECT_EQ(builder.setPartData(1, "x", 1), 0);
    EXPECT_STREQ(builder.lastErrorText(), "Invalid PartIdx");
    EXPECT_STREQ(builder.partContentType(-1), "");
    // Encoding 6 is refused, with 6 as the return.
    EXPECT_EQ(builder.setPartEncoding(0, 6), 6);

    const std::string missing = dir.file("missing.pdf");
    // A missing file returns 283, and the error text carries the full path.
    EXPECT_EQ(builder.setPartFile(0, missing.c_str()), 283);
    EXPECT_EQ(std::string(builder.lastErrorText()), "File not found: " + missing);

    // A file that grows after it was set outgrows the memory estimate: 9, and no output.
    writeFile(dir.file("grows.bin"), "abc");
    ASSERT_EQ(builder.setPartFile(0, dir.file("grows.bin").c_str()), 0);
    // Encoding 4 is set on the three-byte file before it grows.
    ASSERT_EQ(builder.setPartEncoding(0, 4), 0);
    writeFile(dir.file("grows.bin"), std::string(5000, 'z'));
    // The file now holds 5000 bytes while the memory estimate was sized for 3, so the build
    // returns 9 and leaves the output empty.
    EXPECT_EQ(builder.build(MimeBuilder::kEncodeToMemory), 9);
    EXPECT_STREQ(builder.lastErrorText(), "There's not enough space in output string");
    EXPECT_EQ(memoryOutput(builder), "");

    // A source file gone by the time of the build: its stream error, and the target file removed.
    ASSERT_EQ(builder.setPartFile(0, dir.file("grows.bin").c_str()), 0);
    std::filesystem::remove(dir.file("grows.bin"));
    builder.setMessageTarget(dir.file("out.mime").c_str());
    // The build to a file fails with the source's stream error, and no target file is left behind.
    EXPECT_NE(builder.build(MimeBuilder::kEncodeToFile), 0);
    EXPECT_STRNE(builder.lastErrorText(), "");
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.mime")));

    // A target in a missing folder.
    builder.setPartData(0, "x", 1);
    builder.setMessageTarget(dir.file("no/such/out.mime").c_str());
    // The target's folder does not exist, so the build to a file returns nonzero.
    EXPECT_NE(builder.build(MimeBuilder::kEncodeToFile), 0);
}

// A CR LF inside a content type or a name must not start a new line in the part's header block.
TEST(MimeBuilder, HeaderFieldsCannotStartHeadersOfTheirOwn) {
    MimeBuilder builder;
    builder.setPartCount(1);
    builder.setPartData(0, "x", 1);
    builder.setPartContentType(0, "text/plain\r\nBcc: victim@example.com");
    builder.setPartName(0, "a\r\nX-Injected: 1");
    builder.setPartDisposition(0, "inline");
    // The part's header block is read straight after the setters, with no build.
    const std::string headers = builder.part(0)->headerBlock.data();
    EXPECT_EQ(headers.find("\r\nBcc"), std::string::npos) << headers;
    EXPECT_EQ(headers.find("\r\nX-Injected"), std::string::npos) << headers;
}

TEST(MimeBuilder, LargeAttachmentThroughFileAndMemory) {
    TempDir dir;
    std::mt19937 random(20);
    // 20u << 20 is 20971520 random bytes.
    const std::string bytes = velmora_test::randomBytes(random, 20u << 20);
    writeFile(dir.file("big.zip"), bytes);
    // The same attachment goes through the file output and the memory output, and Python must read
    // back identical bytes from both.
    for (int32_t operation : {MimeBuilder::kEncodeToFile, MimeBuilder::kEncodeToMemory}) {
        MimeBuilder builder;
        builder.setPartCount(2);
        builder.setPartData(0, "see attached", 12);
        ASSERT_EQ(builder.setPartFile(1, dir.file("big.zip").c_str()), 0);
        builder.setMessageTarget(dir.file("big.mime").c_str());
        ASSERT_EQ(builder.build(operation), 0) << builder.lastErrorText();
        const std::string body =
            operation == MimeBuilder::kEncodeToFile ? readFile(dir.file("big.mime")) : memoryOutput(builder);
        writeFile(dir.file("mail.eml"), std::string(builder.headerBlock().data()) + "\r\n\r\n" + body);
        const ParsedMessage parsed = parseWithPython(dir, dir.file("mail.eml"));
        ASSERT_EQ(parsed.parts.size(), 2u);
        // The .zip extension maps to application/x-compressed.
        EXPECT_EQ(parsed.parts[1].type, "application/x-compressed");
        EXPECT_TRUE(parsed.parts[1].body == bytes);
    }
}

// Records each header the parser reports through onMimeHeader as one "name=value" string.
class HeaderRecorder : public MimeBuilderReceiver {
  public:
    void onMimeProgress(int32_t) noexcept override {}
    void onMimeHeader(const char* name, const char* value) noexcept override {
        headers.push_back(std::string(name) + "=" + value);
    }
    std::vector<std::string> headers;
};

// A round trip: four parts built with their headers into memory, then parsed again both from
// memory and from a file. For kParseMemory the target is the message text itself, and for
// kParseFile it is a path. Every part field must match what was built.
TEST(MimeParser, TheBuildersOwnOutputParsesBackIntoTheSameParts) {
    TempDir dir;
    const std::string name =
        "\xc3\xbc"
        "bersicht.pdf";
    writeFile(dir.file(name), "%PDF");
    writeFile(dir.file("notes.txt"), "a\r\nb\r\n");
    MimeBuilder built;
    built.setCharsetName("UTF-8");
    built.setIncludeHeaders(true);
    built.setPartCount(4);
    built.setPartData(0, "body text", 9);
    ASSERT_EQ(built.setPartFile(1, dir.file(name).c_str()), 0);
    ASSERT_EQ(built.setPartFile(2, dir.file("notes.txt").c_str()), 0);
    built.setPartData(3, "\x01\x02", 2);
    built.setPartContentId(3, "<id@x>");
    ASSERT_EQ(built.build(MimeBuilder::kEncodeToMemory), 0);
    writeFile(dir.file("message.eml"), memoryOutput(built));

    for (int32_t operation : {MimeBuilder::kParseMemory, MimeBuilder::kParseFile}) {
        MimeBuilder parsed;
        HeaderRecorder recorder;
        parsed.setReceiver(&recorder);
        // With the MIME-Version requirement on, the built message must carry that header to parse.
        parsed.setRequireMimeVersion(true);
        if (operation == MimeBuilder::kParseMemory) {
            parsed.setMessageTarget(memoryOutput(built).c_str());
        } else {
            parsed.setMessageTarget(dir.file("message.eml").c_str());
        }
        ASSERT_EQ(parsed.build(operation), 0) << parsed.lastErrorText();
        EXPECT_STREQ(parsed.boundary().data(), built.boundary().data());
        EXPECT_STREQ(parsed.contentType().data(), "multipart/mixed");
        // Two top-level headers are reported, MIME-Version first.
        ASSERT_EQ(recorder.headers.size(), 2u);
        EXPECT_EQ(recorder.headers[0], "MIME-Version=1.0");
        ASSERT_EQ(parsed.partCount(), 4);
        for (int32_t i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            const auto* a = built.part(i);
            const auto* b = parsed.part(i);
            EXPECT_STREQ(b->contentType.data(), a->contentType.data());
            EXPECT_EQ(b->encoding, a->encoding);
            EXPECT_STREQ(b->filename.data(), a->filename.data());
            EXPECT_STREQ(b->name.data(), a->name.data());
            EXPECT_STREQ(b->disposition.data(), a->disposition.data());
            EXPECT_STREQ(b->contentId.data(), a->contentId.data());
        }
        EXPECT_STREQ(parsed.part(0)->data.data(), "body text");
        // The UTF-8 filename comes back as the same bytes it was built from.
        EXPECT_STREQ(parsed.part(1)->filename.data(), name.c_str());
    }
}

// A missing closing delimiter and a multipart type without a boundary parameter both give 282,
// each with its own text. A MIME-Version other than 1.0, with the requirement on, gives 281.
TEST(MimeParser, DamagedFormsCommentsParametersAndNames) {
    struct Case {
        std::string message;
        int32_t code;
        const char* text;
    };
    const std::string head = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n";
    const std::vector<Case> cases = {
        {head + "--b1\r\n\r\nx\r\n--b1\r\n\r\ny\r\n", 282, "Could not find final boundary."},
        {"MIME-Version: 1.0\r\nContent-Type: multipart/mixed\r\n\r\n--b1\r\n\r\nx\r\n--b1--\r\n", 282,
         "No MIME-boundary found"},
        {"MIME-Version: 2.0\r\nContent-Type: text/plain\r\n\r\nx", 281, "Unknown MIME type."},
    };
    for (const Case& c : cases) {
        MimeBuilder parser;
        parser.setRequireMimeVersion(true);
        parser.setMessageTarget(c.message.c_str());
        EXPECT_EQ(parser.build(MimeBuilder::kParseMemory), c.code) << c.message;
        EXPECT_STREQ(parser.lastErrorText(), c.text);
    }

    // This damaged but readable message has a preamble and an epilogue. Its content type holds a
    // comment in parentheses, while a quoted name keeps its parentheses. The filename is split
    // into two percent-escaped continuation pieces, and the transfer encoding is in capitals with
    // spaces around it.
    const std::string message =
        head +
        "preamble\r\n--b1\r\nContent-Type: text/plain (a comment) ; name=\"a (1).txt\"\r\n"
        "Content-Disposition: attachment;\r\n filename*0*=UTF-8''%C3%BC; filename*1*=ber.txt\r\n"
        "Content-Transfer-Encoding:  BASE64 \r\n\r\nYQ==\r\n--b1\r\n"
        "Content-Disposition: attachment; filename=\"../x:y|z.txt\"\r\n\r\nraw\r\n--b1--\r\nepilogue";
    // The same message is parsed with filename sanitizing off and then on; only part 1's filename
    // differs.
    for (bool sanitize : {false, true}) {
        MimeBuilder parser;
        parser.setSanitizeFileNames(sanitize);
        parser.setMessageTarget(message.c_str());
        ASSERT_EQ(parser.build(MimeBuilder::kParseMemory), 0) << parser.lastErrorText();
        ASSERT_EQ(parser.partCount(), 2);
        EXPECT_STREQ(parser.part(0)->contentType.data(), "text/plain");
        EXPECT_STREQ(parser.part(0)->name.data(), "a (1).txt");
        // The two continuation pieces are joined and their percent escapes decoded into UTF-8
        // bytes.
        EXPECT_STREQ(parser.part(0)->filename.data(),
                     "\xc3\xbc"
                     "ber.txt");
        // " BASE64 " is matched regardless of case and spaces, giving encoding 2.
        EXPECT_EQ(parser.part(0)->encoding, 2);
        // The parsed data stays in its transfer form; "YQ==" is not decoded.
        EXPECT_STREQ(parser.part(0)->data.data(), "YQ==");
        // Sanitizing replaces '/', ':' and '|' with '_' and keeps the dots, so "../x:y|z.txt"
        // becomes ".._x_y_z.txt".
        EXPECT_STREQ(parser.part(1)->filename.data(), sanitize ? ".._x_y_z.txt" : "../x:y|z.txt");
        EXPECT_STREQ(parser.part(1)->data.data(), "raw");
    }
}

}  // namespace
