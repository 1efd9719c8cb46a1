// The HTML message: multipart/alternative for the two texts, multipart/related for the embedded files, and
// the hand-over to the attachment level or to the SMTP core's body.
#include "components/mail/html_link_walker.h"
#include "components/mail/html_mailer.h"
#include "components/mail/jis_text.h"
#include "components/runtime/result_codes.h"

namespace dorvane::components {

namespace {

constexpr int32_t kFileNotFound = 283;
constexpr int32_t kBinary = 4;
constexpr int32_t kBase64 = 2;

// "text/plain" or "text/html" with the charset label the message's settings give.
int32_t textLabel(StringBuffer& out, const char* type, int32_t charsetMode,
                  const StringBuffer& charset) noexcept {
    // Example: charsetMode 0 and charset "utf-8" give text/html; charset="utf-8". Mode 1 ignores
    // the charset and labels the part ISO-2022-JP. An empty charset leaves the bare type.
    int32_t code = out.assignString(type);
    if (code == 0 && charsetMode == 1) {
        code = out.appendString("; charset=\"iso-2022-jp\"");
    } else if (code == 0 && !charset.isEmpty()) {
        code = out.appendString("; charset=\"");
        if (code == 0) code = out.appendBuffer(charset);
        if (code == 0) code = out.appendString("\"");
    }
    return code;
}

// A walker entry is opened only while its path is still the real path that was checked: a folder swapped
// for a symbolic link since then does not lead the open elsewhere.
bool stillReal(const StringBuffer& path) noexcept {
    // realPathOf must succeed and give back exactly the same bytes. A path whose real form
    // differs, such as one through a symbolic link, fails.
    StringBuffer real;
    return realPathOf(path.data(), real) && path.equals(real.data());
}

}  // namespace

// The first non-empty error text wins: this object's own, then the alternative builder's, then the
// related builder's. The out-of-memory text is used only as a last resort. Both builders are reset
// and the code is answered unchanged.
int32_t HtmlMailer::failBuild(int32_t code) noexcept {
    if (lastErrorText()[0] == '\0') {
        if (alternative_.lastErrorText()[0] != '\0') {
            setErrorText(alternative_.lastErrorText());
        } else if (related_.lastErrorText()[0] != '\0') {
            setErrorText(related_.lastErrorText());
        } else if (code == kOutOfMemory) {
            setErrorText(kOutOfMemoryText);
        }
    }
    alternative_.build(MimeBuilder::kReset);
    related_.build(MimeBuilder::kReset);
    return code;
}

// Part 0 is the plain text; part 1 is the HTML, only when the writer produced any. Both parts get
// the message's text encoding.
int32_t HtmlMailer::buildAlternative() noexcept {
    const MailMessage& m = message();
    const bool withHtml = !htmlOutput().isEmpty();
    const int32_t encoding = messageTextEncoding();
    int32_t code = alternative_.setPartCount(withHtml ? 2 : 1);

    // setPartData copies the bytes, so a text is handed over as it stands; only the Japanese mode needs a
    // converted copy.
    StringBuffer converted;
    StringBuffer label;
    const StringBuffer* text = &messageTextBuffer();
    // In Japanese mode the Shift-JIS text is converted into converted, and part 0 takes those
    // bytes instead.
    if (code == 0 && charsetMode() == 1) {
        code = sjisTextToJis(text->data(), text->length(), converted);
        text = &converted;
    }
    if (code == 0) code = alternative_.setPartData(0, text->data(), text->length());
    if (code == 0) code = alternative_.setPartEncoding(0, encoding);
    if (code == 0) code = textLabel(label, "text/plain", charsetMode(), m.charset);
    if (code == 0) code = alternative_.setPartContentType(0, label.data());
    if (code == 0 && withHtml) {
        // The HTML is labelled ISO-2022-JP in Japanese mode, so its Shift-JIS text is converted like the
        // plain text (markup is ASCII and passes unchanged).
        text = &htmlOutput();
        if (charsetMode() == 1) {
            // converted is emptied first because sjisTextToJis appends to it.
            converted.clear();
            code = sjisTextToJis(text->data(), text->length(), converted);
            text = &converted;
        }
        if (code == 0) code = alternative_.setPartData(1, text->data(), text->length());
        if (code == 0) code = alternative_.setPartEncoding(1, encoding);
        if (code == 0) code = textLabel(label, "text/html", charsetMode(), m.charset);
        if (code == 0) code = alternative_.setPartContentType(1, label.data());
    }
    // Encodes the multipart/alternative body into memory, where buildRelated picks it up as part
    // 0.
    if (code == 0) code = alternative_.build(MimeBuilder::kEncodeToMemory);
    return code;
}

// Needs buildAlternative to have succeeded first. Part 0 is its encoded body, followed by the
// images and then the linked files, numbered on from 1 in that order.
int32_t HtmlMailer::buildRelated() noexcept {
    const auto& images = links_.images();
    const auto& linked = links_.linkedFiles();
    int32_t code = related_.setPartCount(1 + imageCount() + linkedFileCount());

    // Part 0: the alternative body, copied as it is under its own Content-Type line.
    const char* data = nullptr;
    int32_t length = 0;
    alternative_.messageData(data, length);
    StringBuffer headers;
    if (code == 0) code = related_.setPartData(0, data, length);
    if (code == 0) code = related_.setPartEncoding(0, kBinary);
    if (code == 0) code = headers.assignString("Content-Type: multipart/alternative; ");
    if (code == 0) code = headers.appendBuffer(alternative_.contentTypeAttributes());
    if (code == 0) code = headers.appendString("\r\n");
    if (code == 0) code = related_.setPartHeaders(0, headers.data());

    StringBuffer path;
    StringBuffer id;
    int32_t part = 1;
    // part keeps counting across both loops, so with two images the first linked file is part 3.
    for (size_t i = 0; code == 0 && i < images.size(); ++i, ++part) {
        const HtmlImage& image = images[i];
        // An image either carries its bytes in memory or names a file. A confined file is used as
        // its path stands and must pass stillReal; any other file name is URL-decoded first.
        if (image.hasData) {
            code = related_.setPartData(part, image.data.data(), image.data.length());
        } else {
            code = image.confined ? path.copyFrom(image.file) : urlDecodeReference(image.file, path);
            if (code == 0 && image.confined && !stillReal(path)) {
                related_.setErrorTextParts("File not found: ", path.data(), nullptr, nullptr);
                code = kFileNotFound;
            }
            if (code == 0) code = related_.setPartFile(part, path.data());
        }
        // The Content-ID is the walker's id in angle brackets: id "img1" gives "<img1>".
        if (code == 0) code = id.assignString("<");
        if (code == 0) code = id.appendBuffer(image.id);
        if (code == 0) code = id.appendString(">");
        if (code == 0) code = related_.setPartContentId(part, id.data());
        // Images are base64-encoded, typed when the walker knew a type, and marked inline. Linked
        // files get neither an encoding nor a disposition here.
        if (code == 0) code = related_.setPartEncoding(part, kBase64);
        if (code == 0 && !image.type.isEmpty()) code = related_.setPartContentType(part, image.type.data());
        if (code == 0) code = related_.setPartDisposition(part, "inline");
    }
    for (size_t i = 0; code == 0 && i < linked.size(); ++i, ++part) {
        const HtmlLinkedFile& file = linked[i];
        // Every linked file is checked, confined or not, before its path is given to the builder.
        if (!stillReal(file.file)) {
            related_.setErrorTextParts("File not found: ", file.file.data(), nullptr, nullptr);
            code = kFileNotFound;
        }
        if (code == 0) code = related_.setPartFile(part, file.file.data());
        if (code == 0) code = id.assignString("<");
        if (code == 0) code = id.appendBuffer(file.id);
        if (code == 0) code = id.appendString(">");
        if (code == 0) code = related_.setPartContentId(part, id.data());
    }
    if (code == 0) code = related_.build(MimeBuilder::kEncodeToMemory);
    return code;
}

// Builds only once: first the alternative, then the related body. With attachments the related
// body goes to buildPlainMessage; without them it becomes the message body itself. Any failure
// goes through failBuild.
int32_t HtmlMailer::buildHtmlMessage() noexcept {
    if (built()) return 0;
    clearError();
    const MailMessage& m = message();
    // Both builders are reset and given the same temp folder, charset name and code page. Their
    // conversion is off, since buildAlternative does its own converting.
    for (MimeBuilder* b : {&alternative_, &related_}) {
        b->build(MimeBuilder::kReset);
        b->clearError();
        if (b->setTempFolder(tempFilePath().data()) != 0 || b->setCharsetName(m.charset.data()) != 0)
            return failBuild(kOutOfMemory);
        b->setCodePage(codePage());
        b->setCharsetMode(0);
    }
    // The alternative is multipart even with only the plain-text part; the related body is not
    // forced.
    alternative_.setForceMultipart(true);
    related_.setForceMultipart(false);
    if (alternative_.setContentType("multipart/alternative") != 0 ||
        related_.setContentType("multipart/related") != 0)
        return failBuild(kOutOfMemory);

    int32_t code = buildAlternative();
    if (code == 0) code = buildRelated();
    if (code != 0) return failBuild(code);
    // Everything handed on is converted already.
    charsetMode_ = 0;

    const char* body = nullptr;
    int32_t length = 0;
    related_.messageData(body, length);
    // With attachments, the related body becomes part 0 of the attachment message, under the
    // related builder's header block plus a closing CR LF.
    if (attachmentCount() > 0) {
        StringBuffer headers;
        code = headers.copyFrom(related_.headerBlock());
        if (code == 0) code = headers.appendString("\r\n");
        if (code == 0) code = buildPlainMessage(body, length, headers.data());
        return code != 0 ? failBuild(code) : 0;
    }
    // Without attachments, the body text is the preamble followed by the related body, and the
    // related header block is added to the message headers.
    StringBuffer text;
    code = text.assignString(kPreamble);
    if (code == 0) code = text.append(body, length);
    if (code == 0) code = message().setBodyText(text.data(), text.length());
    if (code == 0) code = markBuilt(related_.headerBlock());
    // A body text already set is cleared, so a failed build leaves no body behind.
    if (code != 0) {
        message().bodyText.clear();
        return failBuild(code);
    }
    return 0;
}

// Undoes a build: cleanUpMessage removes the message file and restores the headers, then the body
// text and both builders are emptied.
void HtmlMailer::cleanUpHtmlMessage() noexcept {
    cleanUpMessage();
    message().bodyText.clear();
    alternative_.build(MimeBuilder::kReset);
    related_.build(MimeBuilder::kReset);
}

}  // namespace dorvane::components
