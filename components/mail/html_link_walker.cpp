// Reference resolution, content ids and the confinement of embedded files to the allowed folders.
#include "components/mail/html_link_walker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "components/mail/encoder.h"
#include "components/runtime/message_text.h"
#include "components/runtime/result_codes.h"

namespace dorvane::components {

namespace {

// Only ASCII letters and digits count, so every byte of 0x80 or above goes into a content id as
// its decimal value.
bool isAsciiLetterOrDigit(uint8_t c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// This is a linear search on the resolved reference. Entries with an empty reference, such as
// those a host fills in through the image table, never match, so a reference from the HTML never
// reuses one of them.
template <typename Entry>
const Entry* findReference(const std::vector<Entry>& list, const StringBuffer& reference) noexcept {
    for (const Entry& e : list) {
        if (!e.reference.isEmpty() && e.reference.equals(reference.data(), reference.length())) return &e;
    }
    return nullptr;
}

}  // namespace

// realpath with a null buffer allocates the result, which is freed once it is copied; the result
// is also false when the copy runs out of memory.
bool realPathOf(const char* path, StringBuffer& out) noexcept {
    char* real = ::realpath(path, nullptr);
    if (real == nullptr) return false;
    const bool ok = out.assignString(real) == 0;
    std::free(real);
    return ok;
}

// Example: base "docs/html" and reference "/pic.gif" cut the base at its first slash to "docs" and
// drop the leading "/", giving "docs/pic.gif"; base "docs/" and "pic.gif" also give
// "docs/pic.gif", with no second separator.
int32_t resolveReference(const char* base, const char* reference, StringBuffer& out) noexcept {
    if (base == nullptr || *base == '\0' || reference == nullptr || *reference == '\0')
        return out.assignString(reference);
    if (out.assignString(base) != 0) return kOutOfMemory;
    if (*reference == '/' || *reference == '\\') {
        int32_t cut = out.indexOfChar('/', 0);
        if (cut < 0) cut = out.indexOfChar('\\', 0);
        if (cut >= 0) out.setLength(cut);
        ++reference;
    }
    if (!out.endsWith("/") && !out.endsWith("\\") && out.append("/", 1) != 0) return kOutOfMemory;
    return out.appendString(reference);
}

// A fresh Encoder is used for each call, so no settings carry over from an earlier decoding; on a
// failing code `out` is not written.
int32_t decodeWithEncoder(int32_t format, const char* text, int32_t length, StringBuffer& out) noexcept {
    Encoder codec;
    codec.settings().format = format;
    if (codec.settings().encodedData.assign(text, length) != 0) return kOutOfMemory;
    const int32_t code = codec.encodeDecode(Encoder::kDecode);
    if (code != 0) return code;
    return out.copyFrom(codec.settings().decodedData);
}

int32_t urlDecodeReference(const StringBuffer& text, StringBuffer& out) noexcept {
    return decodeWithEncoder(3, text.data(), text.length(), out);
}

// Example: "a b.gif" gives "a32b46gif".
int32_t appendContentId(const char* path, StringBuffer& out) noexcept {
    for (const uint8_t* p = reinterpret_cast<const uint8_t*>(path); *p != 0; ++p) {
        const int32_t code = isAsciiLetterOrDigit(*p) ? out.append(p, 1) : out.appendInt(*p);
        if (code != 0) return kOutOfMemory;
    }
    return 0;
}

void HtmlLinkWalker::clear() noexcept {
    base_.clear();
    images_.clear();
    linkedFiles_.clear();
    notEmbedded_.clear();
}

// The document folder is stored as given. Only the two allowed folders, temp first, are reduced to
// real paths, which confinedPath compares against.
int32_t HtmlLinkWalker::setFolders(const char* documentFolder, const char* tempFolder,
                                   const char* fileFolder) noexcept {
    if (documentFolder_.assignString(documentFolder) != 0) return kOutOfMemory;
    const char* folders[2] = {tempFolder, fileFolder};
    for (int k = 0; k < 2; ++k) {
        allowed_[k].clear();
        // A folder that cannot be resolved allows nothing: its entry stays empty.
        if (folders[k] != nullptr && *folders[k] != '\0') realPathOf(folders[k], allowed_[k]);
    }
    return 0;
}

// The checks run in order: URL decoding; a relative path is put under the document folder, or the
// current folder when none is set; realpath resolves ".." and symbolic links so the folder test
// sees where the file really is; and the target must be a regular file.
bool HtmlLinkWalker::confinedPath(const StringBuffer& resolved, StringBuffer& path) const noexcept {
    StringBuffer decoded;
    if (urlDecodeReference(resolved, decoded) != 0 || decoded.isEmpty()) return false;
    if (static_cast<int32_t>(std::strlen(decoded.data())) != decoded.length()) return false;  // a NUL
    StringBuffer full;
    if (decoded.charAt(0) != '/') {
        if (documentFolder_.isEmpty()) {
            char cwd[PATH_MAX];
            if (::getcwd(cwd, sizeof cwd) == nullptr || full.assignString(cwd) != 0) return false;
        } else if (full.copyFrom(documentFolder_) != 0) {
            return false;
        }
        if (full.append("/", 1) != 0) return false;
    }
    if (full.appendBuffer(decoded) != 0 || !realPathOf(full.data(), path)) return false;
    struct stat st;
    if (::stat(path.data(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    for (const StringBuffer& folder : allowed_) {
        if (folder.isEmpty()) continue;
        // "/" itself allows everything below it; any other folder needs the separator after its name.
        const int32_t n = folder.length();
        // Example: the allowed folder "/tmp/x" passes "/tmp/x/a.gif" but not "/tmp/xy/a.gif",
        // whose byte after the prefix is "y"; the length test refuses the folder itself.
        if (path.length() > n && std::memcmp(path.data(), folder.data(), size_t(n)) == 0 &&
            (path.charAt(n) == '/' || folder.endsWith("/")))
            return true;
    }
    return false;
}

// A reference already in the list returns its id even when the list is full. Only a new one is
// checked against kMaxEntries and the allowed folders, and a refused one is recorded for the host.
template <typename Entry>
int32_t HtmlLinkWalker::addEntry(std::vector<Entry>& list, const char* reference, const char*& id,
                                 Entry*& added) noexcept {
    added = nullptr;
    StringBuffer resolved;
    if (resolveReference(base_.data(), reference, resolved) != 0) return kOutOfMemory;
    if (const Entry* found = findReference(list, resolved)) {
        id = found->id.data();
        return 0;
    }
    StringBuffer path;
    if (static_cast<int32_t>(list.size()) >= kMaxEntries || !confinedPath(resolved, path)) {
        noteNotEmbedded(resolved);
        return kNotEmbedded;
    }
    try {
        list.emplace_back();
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    }
    Entry& entry = list.back();
    entry.reference = std::move(resolved);
    entry.file = std::move(path);
    // The id is made once the entry is in the list, and idTaken skips the entry by address. On
    // failure the entry is removed, so no entry is left without an id.
    if (makeContentId(entry.reference, entry.id) != 0) {
        list.pop_back();
        return kOutOfMemory;
    }
    id = entry.id.data();
    added = &entry;
    return 0;
}

// The list is capped at kMaxEntries and kept free of duplicates by a linear scan. An allocation
// failure only drops this notice.
void HtmlLinkWalker::noteNotEmbedded(const StringBuffer& reference) noexcept {
    if (static_cast<int32_t>(notEmbedded_.size()) >= kMaxEntries) return;
    for (const StringBuffer& known : notEmbedded_)
        if (known.equals(reference.data(), reference.length())) return;
    try {
        notEmbedded_.emplace_back();
    } catch (const std::bad_alloc&) {
        return;  // only a notice is lost
    }
    if (notEmbedded_.back().copyFrom(reference) != 0) notEmbedded_.pop_back();
}

// Only a newly added image (non-null `image`) gets a content type; a reference found again just
// returns its id. The type comes from the text after the last dot of the resolved reference.
int32_t HtmlLinkWalker::addImage(const char* reference, const char*& id) noexcept {
    HtmlImage* image = nullptr;
    const int32_t code = addEntry(images_, reference, id, image);
    if (code != 0 || image == nullptr) return code;
    image->confined = true;
    const int32_t dot = image->reference.lastIndexOfChar('.', image->reference.length());
    const char* type = contentTypeForExtension(dot >= 0 ? image->reference.data() + dot + 1 : "");
    if (image->type.assignString(type != nullptr ? type : "application/binary") != 0) {
        images_.pop_back();
        return kOutOfMemory;
    }
    return 0;
}

int32_t HtmlLinkWalker::addLinkedFile(const char* reference, const char*& id) noexcept {
    HtmlLinkedFile* file = nullptr;
    return addEntry(linkedFiles_, reference, id, file);
}

// Both lists are searched because their ids share one message. Comparing addresses keeps the id
// being tested from counting against itself.
bool HtmlLinkWalker::idTaken(const StringBuffer& id) const noexcept {
    for (const HtmlImage& image : images_) {
        if (&image.id != &id && image.id.equals(id.data(), id.length())) return true;
    }
    for (const HtmlLinkedFile& file : linkedFiles_) {
        if (&file.id != &id && file.id.equals(id.data(), id.length())) return true;
    }
    return false;
}

int32_t HtmlLinkWalker::makeContentId(const StringBuffer& reference, StringBuffer& id) noexcept {
    if (id.clear() != 0 || appendContentId(reference.data(), id) != 0) return kOutOfMemory;
    // Two references can spell one id ("a/b" and "a47b"); the later one gets a suffix that no spelled id
    // can have, so that every part of the message keeps an id of its own.
    const int32_t length = id.length();
    // Example: "a47b" is taken and "a/b" spells it too. Each turn cuts back to those four bytes
    // and tries "a47b_2", then "a47b_3", until no other entry holds the id.
    for (int32_t n = 2; idTaken(id); ++n) {
        if (id.setLength(length) != 0 || id.append("_", 1) != 0 || id.appendInt(n) != 0) return kOutOfMemory;
    }
    return 0;
}

int32_t HtmlLinkWalker::resizeImages(int32_t n) noexcept {
    try {
        // A negative count empties the table. Shrinking drops the last entries; growing adds
        // entries with no data and confined false.
        images_.resize(static_cast<size_t>(n < 0 ? 0 : n));
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    }
    return 0;
}

}  // namespace dorvane::components
