#pragma once
// The HTML side of the mail core, on top of the attachment level. Setting MessageHTML or "HTMLFile" runs the
// HTML through the markup tokenizer at once (readHtmlFile): the HTML to send, with every embeddable local
// image and linked file replaced by a "cid:" reference, and the plain-text alternative, which is the same
// text as MessageText. buildHtmlMessage then makes multipart/related { multipart/alternative { text/plain,
// text/html }, one part per image and linked file }, wrapped into multipart/mixed when there are
// attachments.
//
// Only local files inside an allowed folder are embedded: the folder "TempFilePath" names and, for HTML read
// from "HTMLFile", that file's own folder (URL escapes, ".." and symbolic links resolved first; the resolved
// path is the one opened). Every other reference stays as it stands, and the processing says so in a Trace
// event (direction 2, "Not embedded: <reference> is not a file inside ..."). Relative references of an HTML
// file resolve against its folder; the process's current folder never changes.
//
// Results are 0 or an error code with its text on the component: 302 "Can't open HTMLFile.", 306
// "UTF-16 support not currently available.", the tokenizer's codes (205 and the rest), 169 for a bad image
// index, 166 "Busy performing current action.", 200 "Out of memory." (also for more than 256 images), the
// builders' codes (283 "File not found: " + path). Never throws; one object belongs to one thread.

#include <cstdint>
#include <vector>

#include "components/mail/html_link_walker.h"
#include "components/mail/html_markup_writer.h"
#include "components/mail/mail_attachments.h"
#include "components/mail/markup_tokenizer.h"
#include "components/mail/mime_builder.h"
#include "components/runtime/string_buffer.h"

namespace dorvane::components {

class HtmlMailer : public MailAttachments {
  public:
    static constexpr int32_t kMaxImages = HtmlLinkWalker::kMaxEntries;  // 256
    static constexpr int32_t kCantOpenHtmlFile = 302;
    static constexpr int32_t kUtf16Refused = 306;

    HtmlMailer() noexcept;
    ~HtmlMailer() override;

    // --- MessageHTML, "HTMLFile", ParseHTML ------------------------------------------------------------
    // Stores the HTML and processes it at once. `length` < 0: a NUL-terminated text. UTF-16 bytes (a
    // byte-order mark, or any NUL byte) are stored but refused with 306. A failed processing leaves both
    // outputs and the lists empty, so that no half document is sent.
    int32_t setMessageHtml(const char* html, int32_t length = -1) noexcept;
    const char* messageHtml() const noexcept { return messageHtml_.data(); }
    // Stores the path and, when it is not empty, processes the file (302 when it cannot be opened). The path
    // stays set, so a later processing (MessageHTML) reads the file again, until it is set to "".
    int32_t setHtmlFile(const char* path) noexcept;
    const char* htmlFile() const noexcept { return htmlFile_.data(); }
    // ParseHTML (default on). Off: attribute values are copied as they stand and nothing is embedded; the
    // plain-text alternative is made all the same. Takes effect at the next processing.
    void setParseHtml(bool on) noexcept { parseHtml_ = on; }
    bool parseHtml() const noexcept { return parseHtml_; }

    // Processing: empties both outputs, the image table and the linked files, then feeds MessageHTML and
    // "HTMLFile" (when set) to the tokenizer and runs its end check. Setters above call it.
    int32_t readHtmlFile() noexcept;

    // --- The outputs -----------------------------------------------------------------------------------
    // The HTML to send (empty when no HTML was processed).
    const StringBuffer& htmlOutput() const noexcept { return writer_.html(); }
    // MessageText: the plain-text output of the last processing, or the text set here (the last one wins).
    // Refused with 166 while a message is built (built()) unless the text is empty. With CharsetMode 1 a
    // Shift-JIS text is stored as ISO-2022-JP.
    int32_t setMessageText(const char* text) noexcept;
    const char* messageText() const noexcept { return writer_.text().data(); }
    const StringBuffer& messageTextBuffer() const noexcept { return writer_.text(); }

    // --- The image table (ImageCount, ImageFile, ImageId, ImageType, "ImageData") -----------------------
    // Processing fills it with the embedded images; a host may also set entries itself. Index errors: 169
    // with "No images available." (no images) or "Invalid image index.". setImageCount above 256: 200.
    int32_t imageCount() const noexcept { return links_.imageCount(); }
    int32_t setImageCount(int32_t n) noexcept;
    int32_t checkImageIndex(int32_t i) noexcept;      // 0 or 169 with its text
    const char* imageFile(int32_t i) const noexcept;  // "" for a bad index (no error set)
    const char* imageId(int32_t i) const noexcept;
    const char* imageType(int32_t i) const noexcept;
    int32_t setImageFile(int32_t i, const char* path) noexcept;
    int32_t setImageId(int32_t i, const char* id) noexcept;
    int32_t setImageType(int32_t i, const char* type) noexcept;
    // Image i's bytes, which replace its file when set (hasImageData).
    int32_t setImageData(int32_t i, const char* bytes, int32_t n) noexcept;
    bool hasImageData(int32_t i) const noexcept;
    // Files linked by LINK HREF and BACKGROUND, embedded as attachments of the related part.
    int32_t linkedFileCount() const noexcept { return links_.linkedFileCount(); }
    const char* linkedFile(int32_t i) const noexcept;
    // Both lists as the last processing left them (with the host's image entries), and what it did not embed.
    const HtmlLinkWalker& links() const noexcept { return links_; }

    // "ImageData"[i]: set from hex text (two digits per byte, other characters skipped), query as lower-case
    // hex; 169 outside the image table. The rest goes to the attachment level.
    int32_t configure(const ConfigRequest& request, const char** answer) noexcept override;

    // --- The message -------------------------------------------------------------------------------------
    // True when Send must build a MIME message: HTML output or attachments. Queue also takes the MIME road
    // when only images are present (imageCount() > 0).
    bool needsMimeMessage() const noexcept { return !htmlOutput().isEmpty() || attachmentCount() > 0; }
    // Builds the message for the SMTP core: with attachments through buildPlainMessage (a multipart/mixed
    // temporary file); without, the preamble and the related body become the body text and the extra headers
    // the user's lines followed by the related header block. Either way the message is marked built. Leaves
    // CharsetMode at 0: the caller's send restores what it saved. A failure leaves the builders' error text
    // (when the component has none) and no file behind.
    int32_t buildHtmlMessage() noexcept;
    // The end of every send or queue: deletes the message file, gives back the extra headers, clears the
    // built flag and the body text, and resets both builders.
    void cleanUpHtmlMessage() noexcept;

    const MimeBuilder& alternativeBuilder() const noexcept { return alternative_; }
    const MimeBuilder& relatedBuilder() const noexcept { return related_; }

  private:
    int32_t feedHtmlFile() noexcept;
    int32_t buildAlternative() noexcept;
    int32_t buildRelated() noexcept;
    int32_t failBuild(int32_t code) noexcept;

    StringBuffer messageHtml_;
    StringBuffer htmlFile_;
    bool parseHtml_ = true;
    bool htmlIsUtf16_ = false;
    MarkupTokenizer tokenizer_;
    HtmlLinkWalker links_;
    HtmlMarkupWriter writer_;
    MimeBuilder alternative_;
    MimeBuilder related_;
};

}  // namespace dorvane::components
