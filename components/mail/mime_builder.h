#pragma once
// MimeBuilder: a list of MimeParts, each with its header block and body (bytes in memory or a file), written
// as one MIME body with the parts' transfer encodings, into a file (operation 3) or into memory (operation
// 4). Operation 5 resets the builder; 0 answers 284 while an operation runs. A message of several parts (or
// of one part with force-multipart on) is multipart with a boundary made once per message; a single part
// without force-multipart is written as it stands. The top-level header block (headerBlock()) ends without CR
// LF: whoever writes the message's headers terminates it.
//
// Part setters answer 280 "Invalid PartIdx" for an index at or beyond the part count; all but setPartHeaders
// regenerate the part's header block. Stream failures leave their text from the encoder's table and stop;
// a failed build leaves no output behind (the memory target empty, the target file removed). Never throws;
// one builder belongs to one thread.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "components/mail/mime_part.h"
#include "components/runtime/component_base.h"
#include "components/runtime/data_stream.h"
#include "components/runtime/string_buffer.h"

namespace dorvane::components {

// Told of the progress of an encoding, in percent of the whole message.
class MimeBuilderReceiver {
  public:
    virtual ~MimeBuilderReceiver() = default;
    virtual void onMimeProgress(int32_t percent) noexcept = 0;
    // Parsing: each header line of the message, its value without comments and outer blanks.
    virtual void onMimeHeader(const char* name, const char* value) noexcept {
        (void)name;
        (void)value;
    }
};

class MimeBuilder : public ComponentBase {
  public:
    static constexpr int32_t kParseFile = 1;
    static constexpr int32_t kParseMemory = 2;
    static constexpr int32_t kEncodeToFile = 3;
    static constexpr int32_t kEncodeToMemory = 4;
    static constexpr int32_t kReset = 5;
    static constexpr const char* kBoundaryPrefix = "--boundary";

    MimeBuilder() noexcept = default;
    ~MimeBuilder() override = default;

    int32_t build(int32_t operation) noexcept;
    // Operation 3 into a stream the caller opened (and flushes and closes): a file made exclusively, for one.
    int32_t encodeInto(DataStream& out) noexcept;

    int32_t setPartCount(int32_t n) noexcept;
    int32_t partCount() const noexcept { return static_cast<int32_t>(parts_.size()); }
    int32_t setPartContentType(int32_t i, const char* text) noexcept;
    int32_t setPartDisposition(int32_t i, const char* text) noexcept;
    int32_t setPartContentId(int32_t i, const char* text) noexcept;
    int32_t setPartFilename(int32_t i, const char* text) noexcept;
    int32_t setPartName(int32_t i, const char* text) noexcept;
    int32_t setPartContentTypeAttributes(int32_t i, const char* text) noexcept;
    int32_t setPartDispositionAttributes(int32_t i, const char* text) noexcept;
    // 0 .. 5 (mimeEncodingName); another index is refused with 6.
    int32_t setPartEncoding(int32_t i, int32_t encoding) noexcept;
    int32_t setPartHeaders(int32_t i, const char* text) noexcept;  // raw, not regenerated
    int32_t setPartData(int32_t i, const char* bytes, int32_t length) noexcept;
    // 283 "File not found: " + path when the file's size cannot be read.
    int32_t setPartFile(int32_t i, const char* path) noexcept;
    int32_t setAttachmentDefaults(int32_t i, const char* fileName) noexcept;
    // Rewrites part i's header block from its fields.
    int32_t writePartHeaders(int32_t i) noexcept;

    // Getters: empty (or 0) for a bad index, with the error text set.
    const char* partContentType(int32_t i) noexcept;
    int32_t partEncoding(int32_t i) noexcept;
    const MimePart* part(int32_t i) const noexcept;

    // Operation 3 writes to the file named by the message target; operation 4 leaves the bytes there.
    int32_t setMessageTarget(const char* text) noexcept { return messageTarget_.assignString(text); }
    const StringBuffer& messageTarget() const noexcept { return messageTarget_; }
    void messageData(const char*& data, int32_t& length) const noexcept {
        data = messageTarget_.data();
        length = messageTarget_.length();
    }

    const StringBuffer& headerBlock() const noexcept { return headerBlock_; }
    const StringBuffer& boundary() const noexcept { return boundary_; }
    int32_t setBoundary(const char* text) noexcept { return boundary_.assignString(text); }
    const StringBuffer& contentType() const noexcept { return contentType_; }
    int32_t setContentType(const char* text) noexcept { return contentType_.assignString(text); }
    const StringBuffer& contentTypeAttributes() const noexcept { return contentTypeAttributes_; }

    void setForceMultipart(bool on) noexcept { forceMultipart_ = on; }
    void setIncludeHeaders(bool on) noexcept { includeHeaders_ = on; }
    // Parsing: a "MIME-Version" other than "1.0" fails with 281 when required (default off); file names
    // lose control characters and \ / " : ? * < > | (each becomes "_") when sanitizing (default off).
    void setRequireMimeVersion(bool on) noexcept { requireMimeVersion_ = on; }
    void setSanitizeFileNames(bool on) noexcept { sanitizeFileNames_ = on; }
    int32_t setTempFolder(const char* text) noexcept { return tempFolder_.assignString(text); }
    const StringBuffer& tempFolder() const noexcept { return tempFolder_; }
    int32_t setCharsetName(const char* text) noexcept { return charsetName_.assignString(text); }
    void setCharsetMode(int32_t mode) noexcept { charsetMode_ = mode; }  // 1: Japanese handling
    void setReceiver(MimeBuilderReceiver* receiver) noexcept { receiver_ = receiver; }
    int32_t currentPart() const noexcept { return currentPart_; }

    // Where the boundary's random 32 bits come from (tests fix them); false gives 200.
    void setRandomSource(bool (*source)(uint8_t* out, int32_t n)) noexcept { random_ = source; }

  private:
    MimePart* checkedPart(int32_t i) noexcept;
    int32_t setField(int32_t i, StringBuffer MimePart::*field, const char* text) noexcept;
    int32_t makeBoundary() noexcept;
    int32_t makeHeaderBlock() noexcept;
    uint64_t sizeEstimate() const noexcept;
    int32_t encode(int32_t operation, DataStream* given) noexcept;
    int32_t parse(int32_t operation) noexcept;
    int32_t parsePart(int32_t index, std::string_view text) noexcept;
    int32_t parseFields(MimePart* part, std::string_view name, std::string_view value, StringBuffer* topType,
                        StringBuffer* topAttributes) noexcept;
    int32_t writeParts(DataStream& out) noexcept;
    int32_t writePartBody(DataStream& out, MimePart& part) noexcept;
    bool multipartForm() const noexcept { return parts_.size() != 1 || forceMultipart_; }
    static void partProgress(void* self, int32_t percent) noexcept;

    int32_t busy_ = 0;
    bool forceMultipart_ = true;
    bool includeHeaders_ = false;
    bool requireMimeVersion_ = false;
    bool sanitizeFileNames_ = false;
    StringBuffer boundary_;
    StringBuffer messageTarget_;
    StringBuffer headerBlock_;
    StringBuffer contentType_;
    StringBuffer contentTypeAttributes_;
    StringBuffer tempFolder_;
    StringBuffer charsetName_;
    int32_t boundaryCounter_ = 0;
    std::vector<std::unique_ptr<MimePart>> parts_;
    int32_t currentPart_ = 0;
    MimeBuilderReceiver* receiver_ = nullptr;
    bool (*random_)(uint8_t* out, int32_t n) = nullptr;
};

}  // namespace dorvane::components
