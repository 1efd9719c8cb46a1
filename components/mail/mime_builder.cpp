/*
 * Turns a list of parts into one MIME body. Part setters change one field and then rebuild that
 * part's header block through writePartHeaders. setPartData and setPartFile pick an encoding and
 * content type when neither was chosen. build runs one operation at a time and sets busy_ around
 * parse and encode, so any call made meanwhile answers 284. encode makes the boundary once, builds
 * the top-level header block, sizes the output with sizeEstimate, and has writeParts write each
 * part's delimiter, header block and body (through writePartBody) into a file, a caller's stream
 * or a memory buffer of fixed size.
 */
#include "components/mail/mime_builder.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>

#include "components/mail/encoder_codecs.h"
#include "components/mail/header_words.h"
#include "components/mail/temp_file.h"
#include "components/runtime/message_text.h"
#include "components/runtime/result_codes.h"
#include "components/runtime/text_codec.h"
#include "components/security/random_source.h"
#include "platform/win32/clock.h"
#include "platform/win32/file.h"

namespace dorvane::components {

namespace {

// Error text for an index outside [0, partCount()); the part setters pair it with 280.
constexpr const char* kInvalidPartIndex = "Invalid PartIdx";
constexpr const char* kOctetStream = "application/octet-stream";
// Answered by build and encodeInto while busy_ is set, for example when a progress receiver calls
// back into the builder during an encode.
constexpr int32_t kBusy = 284;

// A field's text on a header line; a CR or LF in it would start a header of its own, so both become blanks.
int32_t appendHeaderValue(StringBuffer& out, const StringBuffer& value) noexcept {
    // Only the newly appended range is scanned, so the CR LF that ends header lines already in out
    // stays as it is.
    const int32_t start = out.length();
    int32_t code = out.appendBuffer(value);
    // The loop runs only if the append succeeded; on failure the append's code is returned
    // unchanged.
    for (int32_t i = start; code == 0 && i < out.length(); ++i) {
        if (out.data()[i] == '\r' || out.data()[i] == '\n') out.data()[i] = ' ';
    }
    return code;
}

// In Shift JIS the byte after one of these lead bytes can be 0x5C (a backslash), so partBaseName
// must skip it and not treat it as a path separator.
bool isShiftJisLead(uint8_t byte) noexcept {
    return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
}

// The file name of a path: after the last backslash (lead bytes of a double-byte character skipped) in
// Japanese mode, after the last backslash or slash otherwise.
const char* partBaseName(const char* path, int32_t charsetMode) noexcept {
    // Modes other than 1 use the generic helper. Example in mode 1: "dir\\a.txt" gives "a.txt",
    // and a slash is not treated as a separator.
    if (charsetMode != 1) return baseNameOfPath(path);
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        // The p[1] check means a lone lead byte at the end does not step past the terminator.
        if (isShiftJisLead(static_cast<uint8_t>(*p)) && p[1] != '\0') {
            ++p;
        } else if (*p == '\\') {
            base = p + 1;
        }
    }
    return base;
}

// The memory output: exactly `capacity` bytes; what does not fit is 9. Whole runs are copied at once.
class BoundedStream : public DataStream {
  public:
    // The capacity is kept in the base class's total_, and used_ counts the bytes written so far,
    // so the space left is total_ - used_.
    BoundedStream(char* data, uint32_t capacity) noexcept : DataStream(nullptr, nullptr, 0), data_(data) {
        total_ = capacity;
        raw_ = true;
    }
    // Output only: reads yield 0 bytes, and readLine gives an empty string.
    int32_t read(char*, int32_t) noexcept override { return 0; }
    int32_t readLine(char* buffer, int32_t n) noexcept override {
        if (buffer != nullptr && n > 0) buffer[0] = '\0';
        return 0;
    }
    int32_t put(uint8_t byte) noexcept override {
        const char c = static_cast<char>(byte);
        return writeText(&c, 1);
    }
    int32_t writeText(const char* text, int32_t n) noexcept override {
        if (text == nullptr || n < 0) return 0;
        // A length of 0 means the text ends at its NUL. Once an error is set, every later write
        // returns it without writing.
        if (n == 0) n = static_cast<int32_t>(std::strlen(text));
        if (error_ != 0) return error_;
        // A run that does not fit is not written at all. Example: capacity 10, used 8, n 3 gives 2
        // < 3, so the call sets and returns 9 and used_ stays 8.
        if (total_ - used_ < static_cast<uint32_t>(n)) {
            setError(9);
            return 9;
        }
        std::memcpy(data_ + used_, text, static_cast<size_t>(n));
        used_ += static_cast<uint32_t>(n);
        return 0;
    }
    uint32_t used() const noexcept { return used_; }

  private:
    char* data_;
    uint32_t used_ = 0;
};

// False when the file cannot be opened for reading or reports a negative size; size is only
// meaningful when true.
bool fileSize(const char* path, int64_t& size) noexcept {
    FileHandle file;
    if (file.openRead(path) != 0) return false;
    size = file.size();
    return size >= 0;
}

}  // namespace

// --- Parts
// ---------------------------------------------------------------------------------------------------

MimePart* MimeBuilder::checkedPart(int32_t i) noexcept {
    // The error is cleared first, so a valid index leaves no error text from an earlier call.
    clearError();
    if (i < 0 || i >= partCount()) {
        setErrorText(kInvalidPartIndex);
        return nullptr;
    }
    return parts_[static_cast<size_t>(i)].get();
}

const MimePart* MimeBuilder::part(int32_t i) const noexcept {
    return i >= 0 && i < partCount() ? parts_[static_cast<size_t>(i)].get() : nullptr;
}

int32_t MimeBuilder::setPartCount(int32_t n) noexcept {
    // A negative count becomes 0. Shrinking destroys the dropped parts, because each one is held
    // by a unique_ptr.
    if (n < 0) n = 0;
    if (n < partCount()) {
        parts_.resize(static_cast<size_t>(n));
        return 0;
    }
    try {
        // A bad_alloc from reserve or push_back becomes 200. Parts added before the failure
        // remain.
        parts_.reserve(static_cast<size_t>(n));
        while (partCount() < n) parts_.push_back(std::make_unique<MimePart>());
    } catch (const std::bad_alloc&) {
        return 200;
    }
    return 0;
}

// A pointer to member lets the seven text setters share the index check, the assignment and the
// header rebuild.
int32_t MimeBuilder::setField(int32_t i, StringBuffer MimePart::*field, const char* text) noexcept {
    MimePart* p = checkedPart(i);
    if (p == nullptr) return 280;
    if ((p->*field).assignString(text) != 0) return 200;
    return writePartHeaders(i);
}

int32_t MimeBuilder::setPartContentType(int32_t i, const char* text) noexcept {
    return setField(i, &MimePart::contentType, text);
}
int32_t MimeBuilder::setPartDisposition(int32_t i, const char* text) noexcept {
    return setField(i, &MimePart::disposition, text);
}
int32_t MimeBuilder::setPartContentId(int32_t i, const char* text) noexcept {
    return setField(i, &MimePart::contentId, text);
}
int32_t MimeBuilder::setPartFilename(int32_t i, const char* text) noexcept {
    return setField(i, &MimePart::filename, text);
}
int32_t MimeBuilder::setPartName(int32_t i, const char* text) noexcept {
    return setField(i, &MimePart::name, text);
}
int32_t MimeBuilder::setPartContentTypeAttributes(int32_t i, const char* text) noexcept {
    return setField(i, &MimePart::contentTypeAttributes, text);
}
int32_t MimeBuilder::setPartDispositionAttributes(int32_t i, const char* text) noexcept {
    return setField(i, &MimePart::dispositionAttributes, text);
}

int32_t MimeBuilder::setPartEncoding(int32_t i, int32_t encoding) noexcept {
    MimePart* p = checkedPart(i);
    if (p == nullptr) return 280;
    // mimeEncodingName answers null for an index it does not know, and that is what rejects the
    // value here.
    if (mimeEncodingName(encoding) == nullptr) {
        setErrorText("Invalid encoding index");
        return 6;
    }
    p->encoding = encoding;
    return writePartHeaders(i);
}

int32_t MimeBuilder::setPartHeaders(int32_t i, const char* text) noexcept {
    MimePart* p = checkedPart(i);
    if (p == nullptr) return 280;
    // The text is stored as given. Any later field setter rebuilds the block from the fields and
    // replaces it.
    return p->headerBlock.assignString(text);
}

const char* MimeBuilder::partContentType(int32_t i) noexcept {
    MimePart* p = checkedPart(i);
    return p == nullptr ? "" : p->contentType.data();
}

int32_t MimeBuilder::partEncoding(int32_t i) noexcept {
    MimePart* p = checkedPart(i);
    return p == nullptr ? 0 : p->encoding;
}

int32_t MimeBuilder::setPartData(int32_t i, const char* bytes, int32_t length) noexcept {
    MimePart* p = checkedPart(i);
    if (p == nullptr) return 0;
    // When the part was backed by a file, switching to bytes in memory clears the fields that were
    // derived from that file, so the defaults below run again.
    if (!p->sourceFile.isEmpty()) {
        p->encoding = 0;
        p->contentType.clear();
        p->name.clear();
        p->disposition.clear();
        p->filename.clear();
        p->sourceFile.clear();
    }
    if (bytes == nullptr || length < 0) length = 0;
    if (p->data.assign(bytes, length) != 0) return 200;
    p->size = length;
    // Defaults are chosen only when neither an encoding nor a content type is set. Examples:
    // "hi\x01" gives encoding 2 and octet-stream; "hi\x7F" gives encoding 1 and text/plain;
    // "hi\r\n" gives encoding 0 and text/plain.
    if (p->encoding == 0 && p->contentType.isEmpty()) {
        bool binary = false;
        bool del = false;
        for (int32_t k = 0; k < length; ++k) {
            const uint8_t b = static_cast<uint8_t>(bytes[k]);
            if (b == 0x7F) del = true;
            if (b > 0x7F || (b < 0x20 && b != '\t' && b != '\n' && b != '\r')) {
                binary = true;
                break;
            }
        }
        if (binary) {
            p->encoding = 2;
            if (p->contentType.assignString(kOctetStream) != 0) return 200;
        } else {
            p->encoding = del ? 1 : 0;
            if (p->contentType.assignString("text/plain") != 0) return 200;
        }
    }
    return writePartHeaders(i);
}

int32_t MimeBuilder::setPartFile(int32_t i, const char* path) noexcept {
    MimePart* p = checkedPart(i);
    if (p == nullptr) return 280;
    // A null path is treated as empty, and an empty path detaches the file: size 0 and the derived
    // fields cleared.
    if (path == nullptr) path = "";
    int64_t size = 0;
    // The size is read first, so a file that cannot be read leaves the part unchanged.
    if (*path != '\0' && !fileSize(path, size)) {
        setErrorTextParts("File not found: ", path, nullptr, nullptr);
        return 283;
    }
    // When the part held bytes in memory, switching to a file drops them along with their encoding
    // and content type.
    if (!p->data.isEmpty()) {
        p->encoding = 0;
        p->contentType.clear();
        p->data.clear();
    }
    if (p->sourceFile.assignString(path) != 0) return 200;
    p->size = size;
    if (*path == '\0') {
        p->encoding = 0;
        p->contentType.clear();
        p->name.clear();
        p->disposition.clear();
        p->filename.clear();
    } else if (p->encoding == 0 && p->contentType.isEmpty()) {
        // setAttachmentDefaults rebuilds the header block itself, so the call returns straight
        // from here.
        return setAttachmentDefaults(i, partBaseName(path, charsetMode_));
    }
    return writePartHeaders(i);
}

int32_t MimeBuilder::setAttachmentDefaults(int32_t i, const char* fileName) noexcept {
    MimePart* p = checkedPart(i);
    if (p == nullptr) return 280;
    if (fileName == nullptr) fileName = "";
    const char* type = kOctetStream;
    int32_t encoding = 2;
    // The last dot is used, so "a.tar.gz" looks up "gz". A name with no dot stays octet-stream
    // with encoding 2.
    const char* dot = std::strrchr(fileName, '.');
    if (dot != nullptr) {
        const ContentTypeRow* row = contentTypeRowForExtension(dot + 1);
        // The lookup answers a catch-all row for an unknown extension; this builder keeps its own default.
        if (row != nullptr && strcasecmp(row->extension, dot + 1) == 0) {
            type = row->type;
            // A table row of kind 1 selects encoding 1, and every other kind selects 2.
            encoding = row->kind == 1 ? 1 : 2;
        }
    }
    p->encoding = encoding;
    if (p->contentType.assignString(type) != 0 || p->name.assignString(fileName) != 0 ||
        p->disposition.assignString("attachment") != 0 || p->filename.assignString(fileName) != 0)
        return 200;
    return writePartHeaders(i);
}

int32_t MimeBuilder::writePartHeaders(int32_t i) noexcept {
    // The index is checked directly rather than through checkedPart, so the error text set by the
    // calling setter is kept.
    MimePart* p = i >= 0 && i < partCount() ? parts_[static_cast<size_t>(i)].get() : nullptr;
    if (p == nullptr) return 280;
    // The block is built in a local buffer and copied only at the end, so a failed append leaves
    // the part's previous header block in place.
    StringBuffer h;
    const char* charset = charsetName_.data();
    int32_t code = 0;
    // Order: Content-Type (with the name parameter and extra attributes), Content-Id,
    // Content-Disposition (name, filename, attributes), then Content-Transfer-Encoding, which is
    // always written. Each line ends in CR LF.
    if (!p->contentType.isEmpty()) {
        code = h.appendString("Content-Type: ");
        if (code == 0) code = appendHeaderValue(h, p->contentType);
        if (code == 0 && !p->name.isEmpty()) {
            code = h.appendString(";");
            if (code == 0)
                code =
                    encodeHeaderParameter(h, "name", p->name.data(), p->name.length(), charsetMode_, charset);
        }
        if (code == 0 && !p->contentTypeAttributes.isEmpty()) {
            code = h.appendString("; ");
            if (code == 0) code = appendHeaderValue(h, p->contentTypeAttributes);
        }
        if (code == 0) code = h.appendString("\r\n");
    }
    if (code == 0 && !p->contentId.isEmpty()) {
        code = h.appendString("Content-Id: ");
        if (code == 0) code = appendHeaderValue(h, p->contentId);
        if (code == 0) code = h.appendString("\r\n");
    }
    if (code == 0 && !p->disposition.isEmpty()) {
        code = h.appendString("Content-Disposition: ");
        if (code == 0) code = appendHeaderValue(h, p->disposition);
        if (code == 0 && !p->name.isEmpty()) {
            code = h.appendString(";");
            if (code == 0)
                code =
                    encodeHeaderParameter(h, "name", p->name.data(), p->name.length(), charsetMode_, charset);
        }
        if (code == 0 && !p->filename.isEmpty()) {
            code = h.appendString(";");
            if (code == 0)
                code = encodeHeaderParameter(h, "filename", p->filename.data(), p->filename.length(),
                                             charsetMode_, charset);
        }
        if (code == 0 && !p->dispositionAttributes.isEmpty()) {
            code = h.appendString("; ");
            if (code == 0) code = appendHeaderValue(h, p->dispositionAttributes);
        }
        if (code == 0) code = h.appendString("\r\n");
    }
    if (code == 0) code = h.appendString("Content-Transfer-Encoding: ");
    const char* encodingName = mimeEncodingName(p->encoding);
    // An encoding index that mimeEncodingName does not know is written as "unknown".
    if (code == 0) code = h.appendString(encodingName != nullptr ? encodingName : "unknown");
    if (code == 0) code = h.appendString("\r\n");
    if (code == 0) code = p->headerBlock.copyFrom(h);
    return code;
}

// --- Encoding
// ------------------------------------------------------------------------------------------------

int32_t MimeBuilder::build(int32_t operation) noexcept {
    if (busy_ != 0) return kBusy;
    switch (operation) {
        case 0:
            return 0;
        // A reset clears the boundary, target, header block and parts. Options, charset, temp
        // folder and boundaryCounter_ are kept.
        case kReset:
            boundary_.clear();
            contentType_.clear();
            contentTypeAttributes_.clear();
            messageTarget_.clear();
            headerBlock_.clear();
            return setPartCount(0);
        case kParseFile:
        case kParseMemory: {
            busy_ = operation;
            const int32_t code = parse(operation);
            busy_ = 0;
            // A generic text is filled in only when parse left none of its own.
            if (code != 0 && lastErrorText()[0] == '\0')
                setErrorText(code == 200 ? kOutOfMemoryText : uuencodeErrorText(code));
            if (code != 0) setLastErrorCode(code);
            return code;
        }
        case kEncodeToFile:
        case kEncodeToMemory: {
            busy_ = operation;
            const int32_t code = encode(operation, nullptr);
            busy_ = 0;
            return code;
        }
        // An unknown operation does nothing and answers 0.
        default:
            return 0;
    }
}

int32_t MimeBuilder::encodeInto(DataStream& out) noexcept {
    if (busy_ != 0) return kBusy;
    // busy_ is set as for operation 3, so the same busy check applies while the caller's stream is
    // written.
    busy_ = kEncodeToFile;
    const int32_t code = encode(kEncodeToFile, &out);
    busy_ = 0;
    return code;
}

int32_t MimeBuilder::makeBoundary() noexcept {
    uint8_t bytes[4] = {};
    // A source set with setRandomSource replaces systemRandom, and a false from it gives 200.
    bool (*random)(uint8_t*, int32_t) = random_ != nullptr ? random_ : systemRandom;
    if (!random(bytes, 4)) return 200;
    // The four bytes are read big-endian, so {1,0,0,0} gives 16777216.
    const unsigned long value = (unsigned long)bytes[0] << 24 | (unsigned long)bytes[1] << 16 |
                                (unsigned long)bytes[2] << 8 | bytes[3];
    std::tm utc{};
    win32::utcTime(win32::time64(), utc);
    char text[160];
    // The boundary is made of the prefix, UTC date and time fields, the random value and the
    // counter. The counter rises after each boundary, so two boundaries made in the same second
    // still differ.
    std::snprintf(text, sizeof text, "%s.qln.%04d%02d%d%d%d%d%d.%lu.%d", kBoundaryPrefix, utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_wday, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, value,
                  boundaryCounter_);
    ++boundaryCounter_;
    return boundary_.assignString(text);
}

int32_t MimeBuilder::makeHeaderBlock() noexcept {
    int32_t code = headerBlock_.assignString("MIME-Version: 1.0\r\n");
    if (code != 0) return code;
    // In multipart form the content type is multipart/mixed unless one was set. The boundary
    // attribute is rebuilt on every call from the current boundary.
    if (multipartForm()) {
        if (contentType_.isEmpty()) code = contentType_.assignString("multipart/mixed");
        if (code == 0) code = contentTypeAttributes_.assignString("boundary=\"");
        if (code == 0) code = contentTypeAttributes_.appendBuffer(boundary_);
        if (code == 0) code = contentTypeAttributes_.appendString("\"");
        if (code == 0) code = headerBlock_.appendString("Content-Type: ");
        if (code == 0) code = headerBlock_.appendBuffer(contentType_);
        if (code == 0) code = headerBlock_.appendString("; ");
        if (code == 0) code = headerBlock_.appendBuffer(contentTypeAttributes_);
        return code;
    }
    // Here parts_ holds exactly one part, because encode returns early when it is empty and
    // multipartForm() is true for any other size. The message takes that part's content type and
    // header block.
    const MimePart& p = *parts_[0];
    code = contentType_.copyFrom(p.contentType);
    if (code == 0) code = contentTypeAttributes_.copyFrom(p.contentTypeAttributes);
    if (code == 0) code = headerBlock_.appendBuffer(p.headerBlock);
    // Like the multipart form, the block ends without its own CR LF, so that the writer of the message's
    // headers (or include-headers) adds exactly one empty line before the body.
    while (code == 0 && (headerBlock_.endsWith("\r\n"))) {
        code = headerBlock_.keepRange(0, headerBlock_.length() - 2);
    }
    return code;
}

// An upper bound on the output, used to size the memory buffer. Each part gets b + 8 + h for its
// delimiter and header lines, and the message gets a final b + 8 for the closing "\r\n--" boundary
// "--\r\n".
uint64_t MimeBuilder::sizeEstimate() const noexcept {
    const uint64_t b = static_cast<uint64_t>(boundary_.length());
    uint64_t total = 0;
    for (const auto& part : parts_) {
        const uint64_t h = static_cast<uint64_t>(part->headerBlock.length());
        const uint64_t n = part->size > 0 ? static_cast<uint64_t>(part->size) : 0;
        // CR LF, "--" boundary CR LF, the header block and its CR LF.
        total += b + 8 + h;
        switch (part->encoding) {
            case 1:
                // Every byte may become "=XX", and a soft break "=" CR LF follows at most every 73
                // characters.
                total += 3 * n + 3 * (3 * n / 73 + 1) + 5 + h;
                break;
            case 2: {
                uint32_t size = 0;
                // If base64EncodedSize fails, a rough bound of n * 37 / 27 + 8 is used instead.
                total += (base64EncodedSize(n, size) == 0 ? size : n * 37 / 27 + 8) + 2 + h;
                break;
            }
            // Encoding 5 writes no body bytes, here and in writePartBody.
            case 5:
                break;
            default:
                total += n + 2;
                break;
        }
    }
    // The top-level block plus the "\r\n\r\n" that writeParts puts after it.
    if (includeHeaders_) total += static_cast<uint64_t>(headerBlock_.length()) + 4;
    return total + b + 8;
}

void MimeBuilder::partProgress(void* self, int32_t percent) noexcept {
    auto* builder = static_cast<MimeBuilder*>(self);
    if (builder->receiver_ == nullptr) return;
    const int32_t count = builder->partCount();
    // Parts count as equal shares. Example: 4 parts, part 2 at 50% gives 200 / 4 + 50 / 4 = 62.
    // count is never 0, because encode writes nothing when there are no parts.
    builder->receiver_->onMimeProgress(builder->currentPart_ * 100 / count + percent / count);
}

int32_t MimeBuilder::writePartBody(DataStream& out, MimePart& part) noexcept {
    // Whichever stream is used lives in an optional, so it is destroyed on every return, including
    // the early ones.
    std::optional<FileStream> file;
    std::optional<BufferStream> memory;
    DataStream* source = nullptr;
    if (!part.sourceFile.isEmpty()) {
        file.emplace(&MimeBuilder::partProgress, this, 1);
        // The buffer is sized from the size read when the file was attached. The total used for
        // progress comes from the file's current size, limited to 32 bits.
        int32_t code = file->setBufferSize(static_cast<uint64_t>(part.size));
        if (code == 0) code = file->open(part.sourceFile.data(), false);
        if (code != 0) return code;
        const int64_t size = file->file().size();
        file->setTotal(size > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(size < 0 ? 0 : size));
        source = &*file;
    } else {
        memory.emplace(part.data.data(), static_cast<uint32_t>(part.data.length()),
                       &MimeBuilder::partProgress, this, 1);
        source = &*memory;
    }
    // Raw mode passes bytes through unchanged, which base64 and the plain copy need.
    source->setRaw(true);
    int32_t code = 0;
    switch (part.encoding) {
        case 1:
            // Text mode: CR LF reaches the encoder as LF and goes out as CR LF.
            source->setRaw(false);
            code = encodeQuotedPrintableStream(*source, out, 0, nullptr);
            break;
        case 2:
            code = encodeBase64Stream(*source, out, 0, true, true, nullptr);
            break;
        case 5:
            break;
        default:
            code = copyStream(*source, out);
            break;
    }
    // Picks up an error held by either stream even when the encoder returned 0.
    if (code == 0) code = codecStreamError(*source, out);
    return code;
}

// Layout: the optional top-level headers and a blank line, then for each part "--" boundary CR LF,
// its header block, CR LF and its body, with CR LF before every part after the first, then the
// closing delimiter. A single part that is not multipart is written as its body alone.
int32_t MimeBuilder::writeParts(DataStream& out) noexcept {
    const bool multipart = multipartForm();
    int32_t code = 0;
    if (includeHeaders_) {
        code = out.writeText(headerBlock_.data(), headerBlock_.length());
        if (code == 0) code = out.writeText("\r\n\r\n", 4);
    }
    for (int32_t i = 0; code == 0 && i < partCount(); ++i) {
        // partProgress reads currentPart_ while this part's body is written.
        currentPart_ = i;
        MimePart& part = *parts_[static_cast<size_t>(i)];
        if (multipart) {
            if (i > 0) code = out.writeText("\r\n", 2);
            if (code == 0) code = out.writeText("--", 2);
            if (code == 0) code = out.writeText(boundary_.data(), boundary_.length());
            if (code == 0) code = out.writeText("\r\n", 2);
            if (code == 0 && part.headerBlock.length() > 0)
                code = out.writeText(part.headerBlock.data(), part.headerBlock.length());
            // A part's header block ends in CR LF, so this CR LF makes the empty line before the
            // body.
            if (code == 0) code = out.writeText("\r\n", 2);
        }
        if (code == 0) code = writePartBody(out, part);
    }
    if (code == 0 && multipart) {
        code = out.writeText("\r\n--", 4);
        if (code == 0) code = out.writeText(boundary_.data(), boundary_.length());
        if (code == 0) code = out.writeText("--\r\n", 4);
    }
    // Returns any error the stream stored without returning it from a write.
    if (code == 0) code = out.error();
    return code;
}

int32_t MimeBuilder::encode(int32_t operation, DataStream* given) noexcept {
    clearError();
    // With no parts nothing is written, 0 is returned, and the target keeps its contents.
    if (parts_.empty()) return 0;
    // An existing boundary (from setBoundary or an earlier encode) is reused; only a reset or an
    // empty value makes a new one.
    int32_t code = boundary_.isEmpty() ? makeBoundary() : 0;
    if (code == 0) code = makeHeaderBlock();
    if (code != 0) return setErrorFromCode(code);

    // The estimate is taken after makeHeaderBlock, because it counts headerBlock_.
    const uint64_t estimate = sizeEstimate();
    if (given != nullptr) {
        code = writeParts(*given);
        if (code == 0) code = given->flush();
    } else if (operation == kEncodeToFile) {
        // Here messageTarget_ names the file. An existing file is truncated.
        const int fd = ::open(messageTarget_.data(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            code = 4;
        } else {
            DescriptorStream out(fd);
            code = writeParts(out);
            // The result of close counts when writing succeeded, so a failed final flush also
            // fails the build.
            const int32_t closed = out.close();
            if (code == 0) code = closed;
            // A message cut short must not be mistaken for a whole one.
            if (code != 0) ::unlink(messageTarget_.data());
        }
    } else {
        // The buffer length must fit the StringBuffer's int32_t length.
        if (estimate > 0x7FFFFFF0u) return setErrorFromCode(200);
        StringBuffer output;
        // The buffer is allocated at the estimate and trimmed to the bytes written. Writing past
        // the estimate fails with 9.
        code = output.setLength(static_cast<int32_t>(estimate));
        if (code == 0) {
            BoundedStream out(output.data(), static_cast<uint32_t>(estimate));
            code = writeParts(out);
            if (code == 0) code = output.setLength(static_cast<int32_t>(out.used()));
        }
        if (code == 0) {
            // On success messageTarget_ stops holding a name and holds the encoded message.
            messageTarget_ = std::move(output);
        } else {
            messageTarget_.clear();
        }
    }
    // Reset after every encode, so currentPart() reads 0 between runs.
    currentPart_ = 0;
    if (code != 0) {
        if (lastErrorText()[0] == '\0')
            setErrorText(code == 200 ? kOutOfMemoryText : uuencodeErrorText(code));
        setLastErrorCode(code);
    }
    return code;
}

}  // namespace dorvane::components
