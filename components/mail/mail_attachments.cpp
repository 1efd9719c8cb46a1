/*
 * Keeps a list of attachments, each either a file path or bytes given as hex, with a name, type
 * and encoding, and builds the outgoing message from them. buildPlainMessage makes part 0 the body
 * and parts 1 on the attachments. It encodes everything into a temp file, then markBuilt adds the
 * builder's headers to the message's own. While built_ is set, the list and its data refuse
 * changes. cleanUpMessage deletes the file, puts back the saved user headers and clears the flag;
 * the destructor calls it.
 */
#include "components/mail/mail_attachments.h"

#include <unistd.h>

#include <cstdlib>
#include <new>

#include "components/mail/temp_file.h"
#include "components/runtime/config_request.h"
#include "components/runtime/text_codec.h"

namespace dorvane::components {

namespace {

constexpr const char* kBadIndexText = "Invalid attachment index (out of range).";
constexpr const char* kNoTempFileText = "Can't create temp file.";

// Pairs of hex digits; a pair that is not two digits (a lone last digit included) gives 0xFF.
int32_t bytesFromHex(StringBuffer& out, const StringBuffer& hex) noexcept {
    // Example: "4A6" gives 0x4A then 0xFF, and "zz" gives 0xFF. An empty text gives no bytes.
    out.clear();
    for (int32_t i = 0; i < hex.length(); i += 2) {
        const int high = hexDigitValue(hex.charAt(i));
        const int low = i + 1 < hex.length() ? hexDigitValue(hex.charAt(i + 1)) : -1;
        const char byte = static_cast<char>(high < 0 || low < 0 ? 0xFF : high * 16 + low);
        if (out.append(&byte, 1) != 0) return 200;
    }
    return 0;
}

}  // namespace

MailAttachments::~MailAttachments() { cleanUpMessage(); }

// A built message locks every attachment, and kBusy is checked before the index.
int32_t MailAttachments::checkIndex(int32_t i) noexcept {
    if (built_) {
        setErrorText(kBusyText);
        return kBusy;
    }
    if (i < 0 || i >= attachmentCount()) {
        setErrorText(kBadIndexText);
        return kBadIndex;
    }
    return 0;
}

int32_t MailAttachments::setAttachmentCount(int32_t n) noexcept {
    if (built_) {
        setErrorText(kBusyText);
        return kBusy;
    }
    try {
        // A negative count empties the list. Shrinking drops the last attachments, and growing
        // adds empty ones.
        attachments_.resize(static_cast<size_t>(n < 0 ? 0 : n));
    } catch (const std::bad_alloc&) {
        return 200;
    }
    return 0;
}

int32_t MailAttachments::setAttachmentFile(int32_t i, const char* path) noexcept {
    const int32_t code = checkIndex(i);
    return code != 0 ? code : attachments_[static_cast<size_t>(i)].file.assignString(path);
}

int32_t MailAttachments::setAttachmentName(int32_t i, const char* name) noexcept {
    const int32_t code = checkIndex(i);
    return code != 0 ? code : attachments_[static_cast<size_t>(i)].name.assignString(name);
}

// Grows the list by one and sets the path of the new last entry. Like any resize, it fails with
// kBusy after a build.
int32_t MailAttachments::addAttachment(const char* path) noexcept {
    const int32_t code = setAttachmentCount(attachmentCount() + 1);
    if (code != 0) return code;
    return attachments_.back().file.assignString(path);
}

int32_t MailAttachments::configure(const ConfigRequest& r, const char** answer) noexcept {
    if (r.nameIs("TempFilePath")) {
        if (r.query) return answerString(tempFilePath_.data(), answer);
        return tempFilePath_.copyFrom(r.value);
    }
    if (r.nameIs("OverrideFilename")) {
        if (r.query) return answerString(overrideFilename_ ? "TRUE" : "FALSE", answer);
        overrideFilename_ = r.boolValue();
        return 0;
    }
    if (r.nameIs("MessageTextEncoding")) return intSetting(r, messageTextEncoding_, answer);
    // Query only: the headers are written, their text is answered even when writing failed, and
    // the code is recorded as the last error.
    if (r.nameIs("MessageHeadersString")) {
        if (!r.query) return 0;
        const int32_t code = writeHeaders();
        answerString(message().headerText.data(), answer);
        setLastErrorCode(code);
        return code;
    }
    const bool text = r.nameIs("AttachmentText");
    if (text || r.nameIs("AttachmentType") || r.nameIs("AttachmentEncoding")) {
        // Setting AttachmentText at index == count appends a new attachment first: with two
        // attachments, index 2 makes a third.
        if (text && !r.query && r.index == attachmentCount()) {
            const int32_t code = setAttachmentCount(attachmentCount() + 1);
            if (code != 0) return code;
        }
        if (r.index < 0 || r.index >= attachmentCount()) {
            setErrorText(kBadIndexText);
            return kBadIndex;
        }
        Attachment& a = attachments_[static_cast<size_t>(r.index)];
        // Queries are allowed while built; changes are not.
        StringBuffer& field = text ? a.data : r.nameIs("AttachmentType") ? a.type : a.encoding;
        if (r.query) return answerString(field.data(), answer);
        if (built_) {
            setErrorText(kBusyText);
            return kBusy;
        }
        if (!text) return field.copyFrom(r.value);
        // The value is hex text. Its bytes replace the data, and the attachment is marked as
        // carrying data rather than a file.
        a.hasData = true;
        return bytesFromHex(a.data, r.value);
    }
    // Any other setting is passed to SmtpClient.
    return SmtpClient::configure(r, answer);
}

// Copies the builder's error text when none is set, and restores the CharsetMode saved by
// buildPlainMessage.
int32_t MailAttachments::fail(int32_t code) noexcept {
    if (lastErrorText()[0] == '\0' && builder_.lastErrorText()[0] != '\0')
        setErrorText(builder_.lastErrorText());
    charsetMode_ = savedCharsetMode_;
    return code;
}

// Attachment k is part k + 1, since part 0 is the body. With in-memory data, the file field only
// supplies the filename; with overrideFilename_ set, the name replaces it. The encoding text goes
// through atoi, so a non-numeric value gives 0.
int32_t MailAttachments::addPart(int32_t k) noexcept {
    const Attachment& a = attachments_[static_cast<size_t>(k)];
    const int32_t part = k + 1;
    int32_t code = 0;
    if (!a.hasData) {
        code = builder_.setPartFile(part, a.file.data());
    } else {
        code = builder_.setPartData(part, a.data.data(), a.data.length());
        if (code == 0) code = builder_.setAttachmentDefaults(part, a.name.data());
        if (code == 0) code = builder_.setPartFilename(part, a.file.data());
    }
    if (code == 0) code = builder_.setPartName(part, a.name.data());
    if (code == 0 && overrideFilename_) code = builder_.setPartFilename(part, a.name.data());
    if (code == 0 && !a.type.isEmpty()) code = builder_.setPartContentType(part, a.type.data());
    if (code == 0 && !a.encoding.isEmpty())
        code = builder_.setPartEncoding(part, std::atoi(a.encoding.data()));
    return code;
}

int32_t MailAttachments::writeMessageFile() noexcept {
    char name[260];
    int fd = -1;
    // The temp file takes the prefix "fml" and goes in the configured temp folder.
    if (createTempFile(name, fd, "fml", tempFilePath_.data()) != 0) {
        setErrorText(kNoTempFileText);
        return kNoTempFile;
    }
    int32_t code = 0;
    {
        DescriptorStream out(fd);
        code = builder_.encodeInto(out);
        const int32_t closed = out.close();
        if (code == 0 && closed != 0) {
            code = closed;
            builder_.setErrorText("Error writing file.");
        }
    }
    // A failed encode or close removes the partial file, and messageFile_ stays as it was.
    if (code != 0) {
        ::unlink(name);
        return code;
    }
    return messageFile_.assignString(name);
}

int32_t MailAttachments::buildPlainMessage(const char* body, int32_t n, const char* bodyHeaders) noexcept {
    // A second call after a build does nothing.
    if (built_) return 0;
    clearError();
    MailMessage& m = message();
    // CharsetMode 0 while building: the texts handed over are converted already.
    savedCharsetMode_ = charsetMode_;
    charsetMode_ = 0;
    builder_.build(MimeBuilder::kReset);
    builder_.setTempFolder(tempFilePath_.data());
    builder_.setCharsetName(m.charset.data());
    builder_.setCodePage(codePage());
    builder_.setCharsetMode(0);

    // The attachments follow the body, from part 1 on.
    int32_t code = builder_.setPartCount(attachmentCount() + 1);
    if (code == 0 && bodyHeaders != nullptr) {
        // A finished body (multipart/related): copied as it is under its own header block.
        code = builder_.setPartContentType(0, "multipart/related");
        if (code == 0) code = builder_.setPartData(0, body, n);
        // Copied as it is: its own parts are encoded already, whatever bytes the scan of setPartData saw.
        if (code == 0) code = builder_.setPartEncoding(0, 4);
        if (code == 0) code = builder_.setPartHeaders(0, bodyHeaders);
    } else if (code == 0) {
        code = builder_.setPartContentType(0, "text/plain");
        if (code == 0) code = builder_.setPartData(0, body, n);
        if (code == 0) code = builder_.setPartEncoding(0, messageTextEncoding_);
    }
    for (int32_t k = 0; code == 0 && k < attachmentCount(); ++k) code = addPart(k);
    // The message's own body text becomes only the preamble; the content travels in the message
    // file.
    if (code == 0) code = m.setBodyText(kPreamble, static_cast<int32_t>(std::strlen(kPreamble)));
    if (code == 0) code = writeMessageFile();
    if (code != 0) return fail(code);

    code = m.messageFile.copyFrom(messageFile_);
    // If markBuilt fails, cleanUpMessage deletes the file just written.
    if (code == 0) code = markBuilt(builder_.headerBlock());
    if (code != 0) {
        cleanUpMessage();
        return fail(code);
    }
    charsetMode_ = savedCharsetMode_;
    return 0;
}

// The message headers become the user's headers, ended with CR LF if needed, followed by
// headerBlock. The user's headers are saved only on the first call, so a later call cannot
// overwrite them with generated ones. Every failure answers 200 and leaves the headers unchanged.
int32_t MailAttachments::markBuilt(const StringBuffer& headerBlock) noexcept {
    MailMessage& m = message();
    StringBuffer headers;
    int32_t code = headers.copyFrom(m.otherHeaders);
    if (code == 0 && !headers.isEmpty() && !headers.endsWith("\r\n")) code = headers.appendString("\r\n");
    if (code == 0) code = headers.appendBuffer(headerBlock);
    if (code == 0 && !built_) code = userHeaders_.copyFrom(m.otherHeaders);
    if (code != 0) return 200;
    m.otherHeaders = std::move(headers);
    built_ = true;
    return 0;
}

// Can run more than once, since each step acts only when its file or flag is set.
void MailAttachments::cleanUpMessage() noexcept {
    if (!messageFile_.isEmpty()) {
        ::unlink(messageFile_.data());
        messageFile_.clear();
        message().messageFile.clear();
    }
    if (built_) {
        message().otherHeaders = std::move(userHeaders_);
        userHeaders_.clear();
    }
    built_ = false;
}

}  // namespace dorvane::components
