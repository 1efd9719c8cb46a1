// Processing of MessageHTML and "HTMLFile", MessageText and the image table with its "ImageData" key.
#include "components/mail/html_mailer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "components/mail/jis_text.h"
#include "components/mail/mail_events.h"
#include "components/runtime/config_request.h"
#include "components/runtime/result_codes.h"

namespace dorvane::components {

namespace {

// This is the number of bytes read per call; only the first block is checked for a byte-order
// mark.
constexpr int32_t kBlockSize = 2048;

// The folder of `path` as a real path: the text before its last "/", or the current folder without one.
bool realFolderOf(const char* path, StringBuffer& out) noexcept {
    const char* slash = std::strrchr(path, '/');
    StringBuffer folder;
    if (slash == nullptr) {
        if (folder.assignString(".") != 0) return false;
    } else if (folder.assign(path, slash == path ? 1 : int32_t(slash - path)) != 0) {
        return false;
    }
    return realPathOf(folder.data(), out);
}

// It closes the descriptor on every return path of feedHtmlFile; copying is deleted so one
// descriptor is never closed twice.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const noexcept { return fd_; }

  private:
    int fd_;
};

}  // namespace

HtmlMailer::HtmlMailer() noexcept = default;

HtmlMailer::~HtmlMailer() = default;

// A negative length takes the text up to its first NUL. Every call processes the whole document
// again, HTMLFile included when it is set.
int32_t HtmlMailer::setMessageHtml(const char* html, int32_t length) noexcept {
    if (html == nullptr) html = "";
    if (length < 0) length = static_cast<int32_t>(std::strlen(html));
    if (messageHtml_.assign(html, length) != 0) return kOutOfMemory;
    // Text in UTF-16 (a byte-order mark, or the NUL bytes of its ASCII characters) is not read as 8-bit.
    const auto* b = reinterpret_cast<const uint8_t*>(html);
    htmlIsUtf16_ = (length >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF))) ||
                   std::memchr(html, 0, size_t(length)) != nullptr;
    return readHtmlFile();
}

// An empty path is only stored: the lists and text of the last processing stay as they are.
int32_t HtmlMailer::setHtmlFile(const char* path) noexcept {
    if (htmlFile_.assignString(path) != 0) return kOutOfMemory;
    return htmlFile_.isEmpty() ? 0 : readHtmlFile();
}

// The image table is set aside and the lists and outputs are emptied. Then the folders are set,
// the tokenizer is reset and pointed at the writer, and MessageHTML followed by HTMLFile is fed as
// one document and ended. The document folder is the HTML file's folder, or empty (the current
// folder) for MessageHTML alone.
int32_t HtmlMailer::readHtmlFile() noexcept {
    // Image data keeps its index across processing.
    std::vector<HtmlImage> kept;
    kept.swap(links_.images());
    links_.clear();
    writer_.clear();

    StringBuffer folder;
    const bool fromFile = !htmlFile_.isEmpty();
    // A folder that cannot be resolved becomes empty, so references resolve against the current
    // folder and only the temp folder allows files.
    if (fromFile && !realFolderOf(htmlFile_.data(), folder)) folder.clear();
    int32_t code =
        links_.setFolders(folder.data(), tempFilePath().data(), fromFile ? folder.data() : nullptr);

    // The tokenizer is set up even when setFolders failed, so no state from the last processing
    // stays in it.
    tokenizer_.reset();
    tokenizer_.setXmlMode(false);
    tokenizer_.setBuildDom(false);
    tokenizer_.setCharsetMode(charsetMode());
    tokenizer_.setEncoding("ASCII");
    tokenizer_.setReceiver(&writer_);
    writer_.start(&tokenizer_, &links_, parseHtml_);

    if (code == 0 && !messageHtml_.isEmpty()) {
        if (htmlIsUtf16_) {
            setErrorText("UTF-16 support not currently available.");
            code = kUtf16Refused;
        } else {
            code = tokenizer_.feed(messageHtml_.data(), messageHtml_.length());
        }
    }
    if (code == 0 && fromFile) code = feedHtmlFile();
    if (code == 0) code = tokenizer_.endDocument(false);
    // An error text set earlier, such as the UTF-16 one, is kept; the tokenizer's text fills only
    // an empty one.
    if (code != 0 && lastErrorText()[0] == '\0' && tokenizer_.lastErrorCode() != 0)
        setErrorText(tokenizer_.lastErrorText());
    // In Japanese mode the collected text is turned from Shift-JIS into JIS once the whole
    // document has been read.
    if (code == 0 && charsetMode() == 1) {
        StringBuffer jis;
        code = sjisTextToJis(writer_.text().data(), writer_.text().length(), jis);
        if (code == 0) writer_.text() = std::move(jis);
    }
    // The tokenizer is left in ASCII even when a byte-order mark in HTMLFile switched it.
    tokenizer_.setEncoding("ASCII");

    // Data moves back by index, and only to entries that exist now: with three kept images and two
    // new ones, the third image's data is dropped. Only the data is restored, not files, ids or
    // types.
    for (size_t i = 0; i < kept.size() && i < links_.images().size(); ++i) {
        if (!kept[i].hasData) continue;
        links_.images()[i].data = std::move(kept[i].data);
        links_.images()[i].hasData = true;
    }
    if (code == 0) {
        // A reference left out is not an error, but the host should hear why its image is missing.
        for (const StringBuffer& reference : links_.notEmbedded()) {
            StringBuffer notice;
            if (notice.appendString("Not embedded: ") != 0 || notice.appendBuffer(reference) != 0 ||
                notice.appendString(" is not a file inside TempFilePath or the HTML file's folder.") != 0)
                break;
            fireTrace(mail_events::kTraceInfo, notice.data());
        }
    }
    if (code != 0) {
        // Half a document is never sent: the outputs and the lists go with the error.
        writer_.clear();
        // Clearing the lists here also drops the image data restored above.
        links_.clear();
        if (code == kOutOfMemory && lastErrorText()[0] == '\0') setErrorText(kOutOfMemoryText);
    }
    return code;
}

// The file is read to its end, and reads cut short by a signal are retried. A read error gives the
// same text and code as a failed open.
int32_t HtmlMailer::feedHtmlFile() noexcept {
    FileDescriptor file(::open(htmlFile_.data(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        setErrorText("Can't open HTMLFile.");
        return kCantOpenHtmlFile;
    }
    char block[kBlockSize];
    bool first = true;
    for (;;) {
        const ssize_t n = ::read(file.get(), block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            setErrorText("Can't open HTMLFile.");
            return kCantOpenHtmlFile;
        }
        if (n == 0) return 0;
        const auto* b = reinterpret_cast<const uint8_t*>(block);
        int32_t skip = 0;
        if (first) {
            // The byte-order mark chooses the encoding and is not part of the text.
            if (n > 2 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
                tokenizer_.setEncoding("UTF-8");
                skip = 3;
            } else if (n > 1 && b[0] == 0xFE && b[1] == 0xFF) {
                tokenizer_.setEncoding("UTF-16BE");
                skip = 2;
            } else if (n > 1 && b[0] == 0xFF && b[1] == 0xFE) {
                tokenizer_.setEncoding("UTF-16LE");
                skip = 2;
            }
            first = false;
        }
        // A file made only of a byte-order mark feeds zero bytes here before the end of the file
        // is seen.
        const int32_t code = tokenizer_.feed(block + skip, int32_t(n) - skip);
        if (code != 0) return code;
    }
}

// Once built() is true, only an empty text is taken. In Japanese mode the text is converted from
// Shift-JIS to JIS before it replaces the writer's text.
int32_t HtmlMailer::setMessageText(const char* text) noexcept {
    if (text == nullptr) text = "";
    if (built() && *text != '\0') {
        setErrorText(kBusyText);
        return kBusy;
    }
    if (charsetMode() == 1) {
        StringBuffer jis;
        if (sjisTextToJis(text, static_cast<int32_t>(std::strlen(text)), jis) != 0) return kOutOfMemory;
        writer_.text() = std::move(jis);
        return 0;
    }
    return writer_.text().assignString(text);
}

// --- The image table ---------------------------------------------------------------------------------------

int32_t HtmlMailer::setImageCount(int32_t n) noexcept {
    // Too large a count is refused with the out-of-memory code and text; a negative one empties
    // the table.
    if (n > kMaxImages) {
        setErrorText(kOutOfMemoryText);
        return kOutOfMemory;
    }
    return links_.resizeImages(n);
}

int32_t HtmlMailer::checkImageIndex(int32_t i) noexcept {
    if (i >= 0 && i < imageCount()) return 0;
    setErrorText(imageCount() == 0 ? "No images available." : "Invalid image index.");
    return kBadIndex;
}

// An out-of-range index gives an empty string rather than an error, so reading the table never
// sets an error text.
const char* HtmlMailer::imageFile(int32_t i) const noexcept {
    return i >= 0 && i < imageCount() ? links_.images()[size_t(i)].file.data() : "";
}
const char* HtmlMailer::imageId(int32_t i) const noexcept {
    return i >= 0 && i < imageCount() ? links_.images()[size_t(i)].id.data() : "";
}
const char* HtmlMailer::imageType(int32_t i) const noexcept {
    return i >= 0 && i < imageCount() ? links_.images()[size_t(i)].type.data() : "";
}
bool HtmlMailer::hasImageData(int32_t i) const noexcept {
    return i >= 0 && i < imageCount() && links_.images()[size_t(i)].hasData;
}
const char* HtmlMailer::linkedFile(int32_t i) const noexcept {
    return i >= 0 && i < linkedFileCount() ? links_.linkedFiles()[size_t(i)].file.data() : "";
}

int32_t HtmlMailer::setImageFile(int32_t i, const char* path) noexcept {
    if (int32_t code = checkImageIndex(i); code != 0) return code;
    HtmlImage& image = links_.images()[size_t(i)];
    image.confined = false;  // a path the host chose, opened as the host wrote it
    // An empty reference keeps HTML references from matching this entry later, since findReference
    // skips empty ones.
    image.reference.clear();
    return image.file.assignString(path);
}

int32_t HtmlMailer::setImageId(int32_t i, const char* id) noexcept {
    if (int32_t code = checkImageIndex(i); code != 0) return code;
    return links_.images()[size_t(i)].id.assignString(id);
}

int32_t HtmlMailer::setImageType(int32_t i, const char* type) noexcept {
    if (int32_t code = checkImageIndex(i); code != 0) return code;
    return links_.images()[size_t(i)].type.assignString(type);
}

int32_t HtmlMailer::setImageData(int32_t i, const char* bytes, int32_t n) noexcept {
    if (int32_t code = checkImageIndex(i); code != 0) return code;
    HtmlImage& image = links_.images()[size_t(i)];
    if (image.data.assign(bytes, n < 0 ? 0 : n) != 0) return kOutOfMemory;
    // No bytes at all leave the file in charge again.
    image.hasData = n > 0;
    return 0;
}

int32_t HtmlMailer::configure(const ConfigRequest& r, const char** answer) noexcept {
    // Other names go to the attachment settings; "ImageData" is read and written as hex through
    // the image table.
    if (!r.nameIs("ImageData")) return MailAttachments::configure(r, answer);
    if (int32_t code = checkImageIndex(r.index); code != 0) return code;
    HtmlImage& image = links_.images()[size_t(r.index)];
    if (r.query) {
        StringBuffer hex;
        if (image.hasData && hex.appendHexBytes(image.data.data(), image.data.length()) != 0)
            return kOutOfMemory;
        return answerString(hex.data(), answer);
    }
    StringBuffer bytes;
    // Hex, two digits per byte; other characters are skipped, as the encoder reads it.
    if (int32_t code = decodeWithEncoder(8, r.value.data(), r.value.length(), bytes); code != 0) return code;
    // An empty value decodes to zero bytes, so setting it removes the data.
    return setImageData(r.index, bytes.data(), bytes.length());
}

}  // namespace dorvane::components
