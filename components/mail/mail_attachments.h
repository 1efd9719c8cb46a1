#pragma once
// The attachment level of the mail core, between SmtpClient and the HTML mailer: the attachment lists, their
// Config keys and buildPlainMessage, which wraps the message body and the attachments into multipart/mixed
// in a private temporary file that the SMTP client sends after the preamble. While a built message waits
// for its send (the built flag), the attachments cannot change (166). cleanUpMessage, the end of every send,
// deletes the file and gives the extra headers back as the user set them. Never throws.

#include <cstdint>
#include <vector>

#include "components/mail/mime_builder.h"
#include "components/mail/smtp_client.h"
#include "components/runtime/string_buffer.h"

namespace dorvane::components {

class MailAttachments : public SmtpClient {
  public:
    static constexpr int32_t kBadIndex = 169;
    static constexpr int32_t kNoTempFile = 170;
    static constexpr const char* kPreamble = "\r\nThis is a message encoded in MIME format.\r\n\r\n";

    MailAttachments() noexcept = default;
    ~MailAttachments() override;

    // Resizes every attachment list (new entries empty); 166 while built, 200 when memory fails.
    int32_t setAttachmentCount(int32_t n) noexcept;
    int32_t attachmentCount() const noexcept { return static_cast<int32_t>(attachments_.size()); }
    // 169 for a bad index, 166 while built.
    int32_t setAttachmentFile(int32_t i, const char* path) noexcept;
    int32_t setAttachmentName(int32_t i, const char* name) noexcept;
    int32_t addAttachment(const char* path) noexcept;
    // The file and name of attachment i (0 <= i < attachmentCount()).
    const char* attachmentFile(int32_t i) const noexcept { return attachments_[size_t(i)].file.data(); }
    const char* attachmentName(int32_t i) const noexcept { return attachments_[size_t(i)].name.data(); }

    // "TempFilePath", "OverrideFilename", "AttachmentType"[i], "AttachmentText"[i], "MessageTextEncoding",
    // "AttachmentEncoding"[i], "MessageHeadersString"; the rest goes to SmtpClient.
    int32_t configure(const ConfigRequest& request, const char** answer) noexcept override;

    // Builds the message: part 0 is `body` (n bytes) under the raw header block `bodyHeaders`, copied as it
    // is, or, with null headers, a text part in the "MessageTextEncoding"; each attachment follows. Nothing
    // happens when the message is built already. Errors: 170 "Can't create temp file.", the builder's codes
    // (283 for a missing attachment file); a failure leaves no file behind.
    int32_t buildPlainMessage(const char* body, int32_t n, const char* bodyHeaders) noexcept;
    // Deletes the message file, restores the user's extra headers and clears the built flag.
    void cleanUpMessage() noexcept;

    bool built() const noexcept { return built_; }
    const char* messageFileName() const noexcept { return messageFile_.data(); }
    MimeBuilder& builder() noexcept { return builder_; }
    bool overrideFilename() const noexcept { return overrideFilename_; }
    const StringBuffer& tempFilePath() const noexcept { return tempFilePath_; }
    int32_t messageTextEncoding() const noexcept { return messageTextEncoding_; }

  protected:
    // Marks the message built with a body the caller set: the extra headers become the user's lines followed
    // by `headerBlock` (given back by cleanUpMessage). 0 or 200.
    int32_t markBuilt(const StringBuffer& headerBlock) noexcept;

  private:
    struct Attachment {
        StringBuffer file;
        StringBuffer name;
        StringBuffer reserved;
        StringBuffer data;  // set through "AttachmentText"; hasData tells an empty text from none
        StringBuffer type;
        StringBuffer encoding;  // decimal index as text; empty: the builder's choice
        bool hasData = false;
    };

    int32_t checkIndex(int32_t i) noexcept;
    int32_t addPart(int32_t k) noexcept;
    int32_t writeMessageFile() noexcept;
    int32_t fail(int32_t code) noexcept;

    std::vector<Attachment> attachments_;
    MimeBuilder builder_;
    StringBuffer tempFilePath_;
    StringBuffer userHeaders_;
    StringBuffer messageFile_;
    int32_t messageTextEncoding_ = 1;
    int32_t savedCharsetMode_ = 0;
    bool overrideFilename_ = false;
    bool built_ = false;
};

}  // namespace dorvane::components
