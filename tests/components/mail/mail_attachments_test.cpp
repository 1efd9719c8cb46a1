// The attachment level: messages with attachments built into a private temporary file, sent to aiosmtpd and
// read back by Python's email package; the attachment Config keys; the temporary file's safety and clean-up.

#include "components/mail/mail_attachments.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "components/mail/temp_file.h"
#include "components/runtime/config_request.h"
#include "tests/components/mail/encoder_test_support.h"
#include "tests/components/mail/smtp_test_support.h"
#include "tests/support/smtp_peer.h"

namespace {

using dorvane::components::ConfigRequest;
using dorvane::components::MailAttachments;
using dorvane::components::SmtpClient;
using velmora_test::MailModuleScope;
using velmora_test::readFile;
using velmora_test::SmtpPeer;
using velmora_test::TempDir;
using velmora_test::writeFile;

// A test-facing MailAttachments with the same Config helper as the HTML mailer and the component's
// build, send and clean-up sequence.
class Mailer : public MailAttachments {
  public:
    Mailer() {
        setModule(&MailModuleScope::module());
        initialize();
        setTimeout(20);
    }
    int32_t config(const std::string& text, std::string* answer = nullptr) {
        ConfigRequest request;
        request.parse(text.c_str(), false);
        const char* out = nullptr;
        const int32_t code = configure(request, &out);
        if (answer != nullptr) *answer = out != nullptr ? out : "";
        return code;
    }
    // The send of the mail component: build, send, clean up.
    int32_t send(const std::string& body) {
        // No header block is passed, so part 0 gets the builder's default headers;
        // AttachmentKeysAndTheBuiltFlag passes one.
        int32_t code = buildPlainMessage(body.data(), static_cast<int32_t>(body.size()), nullptr);
        if (code == 0) code = runOperation(SmtpClient::kSend);
        // Runs even when the build or send failed, so the temporary file is removed in every case,
        // as the file counts in the tests check.
        cleanUpMessage();
        return code;
    }
};

// One leaf part: type, transfer encoding, disposition, file name and decoded payload.
struct Part {
    std::string type, encoding, disposition, filename, body;
};

// Python's email package on one recorded message: its top-level type and each leaf part.
std::vector<Part> parseMail(const TempDir& dir, const std::string& file, std::string& topType) {
    // The file name is printed as hex, so non-ASCII names and any "|" survive the one-line format;
    // it is decoded again at 527.
    const std::string script = R"(
import email, email.policy
msg = email.message_from_binary_file(open(")" +
                               file + R"(", "rb"), policy=email.policy.default)
print(msg.get_content_type())
for i, part in enumerate(p for p in msg.walk() if not p.is_multipart()):
    open(")" + dir.path().string() +
                               R"(/p%d.bin" % i, "wb").write(part.get_payload(decode=True) or b"")
    print("%s|%s|%s|%s" % (part.get_content_type(), part.get("Content-Transfer-Encoding", ""),
                           part.get_content_disposition() or "", (part.get_filename() or "").encode().hex()))
)";
    std::istringstream lines(velmora_test::runPython(dir, script));
    // The first line is the message's top-level content type; the leaf lines follow in walk order.
    std::getline(lines, topType);
    std::vector<Part> parts;
    std::string line;
    for (int i = 0; std::getline(lines, line); ++i) {
        Part p;
        std::istringstream fields(line);
        std::string hexName;
        std::getline(fields, p.type, '|');
        std::getline(fields, p.encoding, '|');
        std::getline(fields, p.disposition, '|');
        std::getline(fields, hexName, '|');
        p.filename = velmora_test::fromHex(hexName);
        p.body = readFile(dir.file("p" + std::to_string(i) + ".bin"));
        parts.push_back(p);
    }
    return parts;
}

// Counts only regular files directly in the folder, so a subfolder does not count.
size_t filesIn(const std::string& folder) {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        n += entry.is_regular_file() ? 1 : 0;
    return n;
}

// Four file attachments and one in-memory attachment go through the temporary file and the peer.
// Each leaf is checked for type, encoding, disposition and exact bytes.
TEST(MailAttachments, MailsWithAttachmentsReachThePeerWhole) {
    MailModuleScope scope;
    SmtpPeer peer;
    ASSERT_TRUE(peer.running());
    TempDir dir;
    std::filesystem::create_directory(dir.file("temp"));
    std::filesystem::create_directory(dir.file("files"));
    // A fixed seed gives the same random contents on every run.
    std::mt19937 random(5);
    const std::string pdf = velmora_test::randomBytes(random, 3000);
    // 20u << 20 is 20,971,520 bytes, so the large attachment goes through the build and send at a
    // size of many megabytes.
    const std::string big = velmora_test::randomBytes(random, 20u << 20);
    writeFile(dir.file("files/Report.PDF"), pdf);
    writeFile(dir.file("files/big.bin"), big);
    writeFile(dir.file("files/notes.txt"), "first line\r\nsecond = line\r\n");
    writeFile(dir.file("files/README"), "no dot");

    Mailer mailer;
    mailer.setMailServer("127.0.0.1");
    mailer.setMailPort(peer.port());
    mailer.setSslStartMode(3);
    // The built message goes into this folder, which must be empty again after the send.
    ASSERT_EQ(mailer.config("TempFilePath=" + dir.file("temp")), 0);
    mailer.message().from.assignString("a@x.org");
    mailer.message().recipients.setFromAddressList(dorvane::components::RecipientList::kTo, "b@y.org");
    mailer.message().otherHeaders.assignString("X-Mine: kept");
    for (const char* name : {"Report.PDF", "notes.txt", "README", "big.bin"})
        ASSERT_EQ(mailer.addAttachment(dir.file(std::string("files/") + name).c_str()), 0);
    // In-memory data through its hex Config key, appended at the index equal to the count.
    ASSERT_EQ(mailer.config("AttachmentText[4]=00ff41"), 0);
    // The display name alone decides the type here: ".zip" gives application/x-compressed in the
    // expectations.
    ASSERT_EQ(mailer.setAttachmentName(4, "data.zip"), 0);
    ASSERT_EQ(mailer.send("Hello,\r\nthe files.\r\n"), 0) << mailer.lastErrorText();
    EXPECT_EQ(filesIn(dir.file("temp")), 0u);
    // The builder adds its own MIME headers but leaves the user's header string as it was.
    EXPECT_STREQ(mailer.message().otherHeaders.data(), "X-Mine: kept");

    const auto messages = peer.messages();
    ASSERT_EQ(messages.size(), 1u);
    // One MIME-Version and one Content-Type in the message's headers: the builder's, after the user's.
    const std::string headers = messages[0].data.substr(0, messages[0].data.find("\r\n\r\n") + 2);
    auto count = [&](const std::string& what) {
        size_t n = 0;
        // Advancing past each hit counts every occurrence, not just the first.
        for (size_t at = 0; (at = headers.find(what, at)) != std::string::npos; ++at) ++n;
        return n;
    };
    EXPECT_EQ(count("\r\nMIME-Version:"), 1u) << headers;
    EXPECT_EQ(count("\r\nContent-Type:"), 1u) << headers;
    EXPECT_EQ(count("\r\nX-Mine: kept\r\n"), 1u) << headers;
    std::string top;
    const auto parts = parseMail(dir, messages[0].file, top);
    EXPECT_EQ(top, "multipart/mixed");
    // The body text comes first, then the five attachments in the order they were added.
    ASSERT_EQ(parts.size(), 6u);
    EXPECT_EQ(parts[0].type, "text/plain");
    EXPECT_EQ(parts[0].encoding, "quoted-printable");
    EXPECT_EQ(parts[0].body, "Hello,\nthe files.\n");
    const std::vector<std::vector<std::string>> expected = {
        {"application/pdf", "base64", "Report.PDF"},        {"text/plain", "quoted-printable", "notes.txt"},
        {"application/octet-stream", "base64", "README"},   {"application/octet-stream", "base64", "big.bin"},
        {"application/x-compressed", "base64", "data.zip"},
    };
    const std::vector<std::string> bodies = {pdf, "first line\nsecond = line\n", "no dot", big,
                                             std::string("\0\xff"
                                                         "A",
                                                         3)};
    for (size_t k = 0; k < expected.size(); ++k) {
        SCOPED_TRACE(expected[k][2]);
        EXPECT_EQ(parts[k + 1].type, expected[k][0]);
        EXPECT_EQ(parts[k + 1].encoding, expected[k][1]);
        EXPECT_EQ(parts[k + 1].disposition, "attachment");
        // Compared through EXPECT_TRUE so that a mismatch does not print the 20 MiB body.
        EXPECT_TRUE(parts[k + 1].body == bodies[k]);
    }
    EXPECT_EQ(parts[1].filename, "Report.PDF");
}

// A UTF-8 file name, then per-attachment overrides of name, type and encoding, all read back from
// what Python parsed.
TEST(MailAttachments, NonAsciiNameUnderUtf8AndTheOverrides) {
    MailModuleScope scope;
    SmtpPeer peer;
    ASSERT_TRUE(peer.running());
    TempDir dir;
    const std::string name =
        "\xc3\xbc"
        "bersicht \xe6\x97\xa5\xe6\x9c\xac.txt";
    writeFile(dir.file(name), "text");
    writeFile(dir.file("plain.dat"), "abc");
    Mailer mailer;
    mailer.setMailServer("127.0.0.1");
    mailer.setMailPort(peer.port());
    mailer.setSslStartMode(3);
    // With the UTF-8 charset, the non-ASCII name is expected to come back byte for byte.
    ASSERT_EQ(mailer.config("Charset=UTF-8"), 0);
    ASSERT_EQ(mailer.config("TempFilePath=" + dir.path().string()), 0);
    ASSERT_EQ(mailer.config("OverrideFilename=true"), 0);
    std::string answer;
    mailer.config("OverrideFilename", &answer);
    // Reads back in upper case whatever case was set.
    EXPECT_EQ(answer, "TRUE");
    mailer.message().from.assignString("a@x.org");
    mailer.message().recipients.setFromAddressList(dorvane::components::RecipientList::kTo, "b@y.org");
    ASSERT_EQ(mailer.addAttachment(dir.file(name).c_str()), 0);
    ASSERT_EQ(mailer.setAttachmentName(0, name.c_str()), 0);
    ASSERT_EQ(mailer.addAttachment(dir.file("plain.dat").c_str()), 0);
    ASSERT_EQ(mailer.setAttachmentName(1, "shown.dat"), 0);
    ASSERT_EQ(mailer.config("AttachmentType[1]=image/png"), 0);
    // With value 1 the part is expected as quoted-printable, in place of the default chosen for a
    // ".dat" name.
    ASSERT_EQ(mailer.config("AttachmentEncoding[1]=1"), 0);
    // Index 2 equals the count, yet unlike AttachmentText this key does not append, so it gives
    // 169.
    EXPECT_EQ(mailer.config("AttachmentType[2]=x/y"), 169);
    ASSERT_EQ(mailer.send("Body"), 0) << mailer.lastErrorText();
    const auto messages = peer.messages();
    ASSERT_EQ(messages.size(), 1u);
    std::string top;
    const auto parts = parseMail(dir, messages[0].file, top);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[1].filename, name);
    EXPECT_EQ(parts[2].filename, "shown.dat");
    EXPECT_EQ(parts[2].type, "image/png");
    EXPECT_EQ(parts[2].encoding, "quoted-printable");
    EXPECT_EQ(parts[2].body, "abc");
}

// A missing attachment and an unusable temporary folder each fail the send with no temporary file
// left and nothing delivered.
TEST(MailAttachments, FailuresLeaveNoFileAndSendNothing) {
    MailModuleScope scope;
    SmtpPeer peer;
    ASSERT_TRUE(peer.running());
    TempDir dir;
    Mailer mailer;
    mailer.setMailServer("127.0.0.1");
    mailer.setMailPort(peer.port());
    mailer.setSslStartMode(3);
    mailer.message().from.assignString("a@x.org");
    mailer.message().recipients.setFromAddressList(dorvane::components::RecipientList::kTo, "b@y.org");
    ASSERT_EQ(mailer.config("TempFilePath=" + dir.path().string()), 0);
    const std::string missing = dir.file("missing.pdf");
    // Adding a path that does not exist is accepted; the failure appears only at send time, as 283
    // with the path in the text.
    ASSERT_EQ(mailer.addAttachment(missing.c_str()), 0);
    EXPECT_EQ(mailer.send("Body"), 283);
    EXPECT_EQ(std::string(mailer.lastErrorText()), "File not found: " + missing);
    EXPECT_EQ(filesIn(dir.path().string()), 0u);
    EXPECT_TRUE(peer.messages().empty());

    writeFile(dir.file("a.txt"), "a");
    // The missing file is replaced so that the temporary folder is the only remaining cause of
    // failure.
    ASSERT_EQ(mailer.setAttachmentFile(0, dir.file("a.txt").c_str()), 0);
    // A folder that does not exist and a regular file used as a folder both give 170.
    for (const std::string& folder : {dir.file("no-such-folder"), dir.file("a.txt")}) {
        ASSERT_EQ(mailer.config("TempFilePath=" + folder), 0);
        // Cleared each time so the text compared belongs to this send.
        mailer.clearError();
        EXPECT_EQ(mailer.send("Body"), 170) << folder;
        EXPECT_STREQ(mailer.lastErrorText(), "Can't create temp file.");
    }
    // Only a.txt is there; no temporary file was left by either failed send.
    EXPECT_EQ(filesIn(dir.path().string()), 1u);
    EXPECT_TRUE(peer.messages().empty());
}

// Attachment Config keys, their index ranges, and the refusals while built() is true, followed by
// the built temporary file itself.
TEST(MailAttachments, AttachmentKeysAndTheBuiltFlag) {
    MailModuleScope scope;
    TempDir dir;
    Mailer mailer;
    std::string answer;
    mailer.config("OverrideFilename", &answer);
    // Default answers of the two keys before anything is set.
    EXPECT_EQ(answer, "FALSE");
    mailer.config("MessageTextEncoding", &answer);
    EXPECT_EQ(answer, "1");
    ASSERT_EQ(mailer.setAttachmentCount(2), 0);
    // Index 2 equals the count of 2, so this appends and the count becomes 3. The non-hex tail
    // still gives bytes, as the expected answer shows.
    ASSERT_EQ(mailer.config("AttachmentText[2]=414243zz4"), 0);
    EXPECT_EQ(mailer.attachmentCount(), 3);
    mailer.config("AttachmentText[2]", &answer);
    EXPECT_EQ(answer, "ABC\xff\xff");
    // Index 4 is past the new count of 3, and this setter refuses index 3 as well.
    EXPECT_EQ(mailer.config("AttachmentText[4]=41"), 169);
    EXPECT_EQ(mailer.setAttachmentFile(3, "x"), 169);
    EXPECT_STREQ(mailer.lastErrorText(), "Invalid attachment index (out of range).");

    ASSERT_EQ(mailer.config("TempFilePath=" + dir.path().string()), 0);
    ASSERT_EQ(mailer.setAttachmentCount(1), 0);
    ASSERT_EQ(mailer.config("AttachmentText[0]=41"), 0);
    // The third argument is used as the header block of part 0, and the body is written under it
    // unchanged.
    ASSERT_EQ(
        mailer.buildPlainMessage("related body", 12, "Content-Type: multipart/related; boundary=\"r\"\r\n"),
        0);
    EXPECT_TRUE(mailer.built());
    const std::string file = mailer.messageFileName();
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The temporary file is readable and writable by its owner only, and its name starts with
    // "fml".
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(std::filesystem::path(file).filename().string().rfind("fml", 0), 0u);
    // Part 0 is copied as it is under the header block handed over.
    const std::string built = readFile(file);
    EXPECT_NE(built.find("\r\nContent-Type: multipart/related; boundary=\"r\"\r\n\r\nrelated body\r\n"),
              std::string::npos)
        << built;
    // While built, both the hex key and the count setter answer 166.
    EXPECT_EQ(mailer.config("AttachmentText[0]=42"), 166);
    EXPECT_EQ(mailer.setAttachmentCount(0), 166);
    mailer.config("MessageHeadersString", &answer);
    EXPECT_NE(answer.find("MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"--boundary.qln."),
              std::string::npos)
        << answer;
    // Clean-up deletes the temporary file and clears the flag, so the count may change again.
    mailer.cleanUpMessage();
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(mailer.setAttachmentCount(0), 0);
}

// Fills every byte with 0xAB, so the name createTempFile tries is known in advance: the one built
// at 739.
bool fixedRandom(uint8_t* out, int32_t n) {
    for (int32_t i = 0; i < n; ++i) out[i] = 0xAB;
    return true;
}

// Name creation must not follow or reuse an existing path, the default folder must be private, and
// concurrent callers must get distinct names.
TEST(TempFile, ExclusiveNamesPrivateFolderAndPlantedLinks) {
    TempDir dir;
    // A planted link and a planted file under the next name are never opened; another name is taken.
    dorvane::components::setTempFileRandomSource(fixedRandom);
    const std::string next = dir.file("fmlABABABAB.tmp");
    writeFile(dir.file("victim"), "keep");
    // A symlink to victim now sits under the only name the fixed source can produce.
    ASSERT_EQ(::symlink(dir.file("victim").c_str(), next.c_str()), 0);
    char name[260];
    int fd = -1;
    // With that name taken and no other to try, the call returns 12. The descriptor stays -1 and
    // the link's target is not written.
    EXPECT_EQ(dorvane::components::createTempFile(name, fd, "fml", dir.path().string().c_str()), 12);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(readFile(dir.file("victim")), "keep");
    // A null source restores the default randomness.
    dorvane::components::setTempFileRandomSource(nullptr);
    ASSERT_EQ(dorvane::components::createTempFile(name, fd, "fml", dir.path().string().c_str()), 0);
    ASSERT_GE(fd, 0);
    EXPECT_NE(std::string(name), next);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
    // Writing through the new descriptor left the link's target intact.
    EXPECT_EQ(readFile(dir.file("victim")), "keep");

    // Without a folder: the private folder under the system's temporary folder, 0700, made once.
    ASSERT_EQ(::setenv("TMPDIR", dir.path().string().c_str(), 1), 0);
    char folder[260];
    ASSERT_EQ(dorvane::components::privateTempFolder(folder), 0);
    char again[260];
    // A second call returns the same folder instead of making another.
    ASSERT_EQ(dorvane::components::privateTempFolder(again), 0);
    EXPECT_STREQ(folder, again);
    struct stat info {};
    // lstat, so a symlink in that place would not pass as a directory.
    ASSERT_EQ(::lstat(folder, &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(std::string(folder).rfind(dir.path().string(), 0), 0u);

    // Two threads making files at once never share a name.
    std::vector<std::string> names[2];
    // Each thread makes 200 files in the default private folder; a failed call is skipped, so it
    // shows up as a shortfall in the count.
    auto make = [&](int t) {
        for (int k = 0; k < 200; ++k) {
            char n[260];
            int f = -1;
            if (dorvane::components::createTempFile(n, f, "fml", nullptr) != 0) continue;
            ::close(f);
            names[t].push_back(n);
        }
    };
    std::thread a(make, 0), b(make, 1);
    a.join();
    b.join();
    std::set<std::string> all(names[0].begin(), names[0].end());
    all.insert(names[1].begin(), names[1].end());
    // 400 distinct names means every call succeeded and no name was handed out twice.
    EXPECT_EQ(all.size(), 400u);
    for (const auto& n : all) {
        ASSERT_EQ(::stat(n.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    ::unsetenv("TMPDIR");
}

}  // namespace
