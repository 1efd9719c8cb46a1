#pragma once
// The references an HTML body makes to local files, and which of them the mail embeds: the image table (IMG
// SRC) and the linked files (LINK HREF, BACKGROUND), at most 256 each, every entry with its content id. A
// reference is resolved against the base location (BASE HREF) and, when still relative, against the
// document's folder; after URL decoding and with ".." and symbolic links resolved it must name a regular
// file inside an allowed folder (or a subfolder of one). Only then is it embedded, under its real path: a
// reference that is not, or that finds its list full, stays as it stands in the HTML.
//
// The content id of a reference is made from the reference resolved against the base location: letters
// and digits kept, every other byte as its decimal value ("pic.gif" gives "pic46gif"). The same reference
// twice is one entry. Two references that spell one id ("a/b" and "a47b") keep their ids apart: the later
// gets "_2" (then "_3", ...) appended. Never throws; one object belongs to one thread.

#include <cstdint>
#include <vector>

#include "components/runtime/string_buffer.h"

namespace dorvane::components {

struct HtmlImage {
    StringBuffer reference;  // as resolved against the base location; empty for an entry a host set
    StringBuffer file;  // the checked real path (walker entries) or the host's path (URL-decoded at build)
    StringBuffer id;    // content id, without angle brackets
    StringBuffer type;  // content type; empty: the builder's default for the file
    StringBuffer data;  // replaces the file when hasData
    bool hasData = false;
    bool confined = false;  // the walker checked `file`; it is opened as it stands
};

struct HtmlLinkedFile {
    StringBuffer reference;
    StringBuffer file;  // the checked real path
    StringBuffer id;
};

class HtmlLinkWalker {
  public:
    static constexpr int32_t kMaxEntries = 256;
    static constexpr int32_t kNotEmbedded = -2;  // the reference stays as it stands

    // Empties both lists and the base location; the folders stay.
    void clear() noexcept;
    // The folder relative references resolve against (an absolute path; empty: the current folder) and the
    // allowed folders (empty ones are skipped; a folder that does not exist allows nothing). 0 or 200.
    int32_t setFolders(const char* documentFolder, const char* tempFolder, const char* fileFolder) noexcept;

    int32_t setBase(const char* href) noexcept { return base_.assignString(href); }
    const StringBuffer& base() const noexcept { return base_; }

    // Looks up or adds the reference (an IMG SRC, not absolute, not "data:"): 0 with the entry's content id
    // in `id` (valid until the list changes), kNotEmbedded, or 200.
    int32_t addImage(const char* reference, const char*& id) noexcept;
    // The same for LINK HREF and BACKGROUND values.
    int32_t addLinkedFile(const char* reference, const char*& id) noexcept;

    // The references of the last processing that were not embedded (outside the allowed folders, not a
    // regular file, or a full list), each once, at most kMaxEntries: the host is told about them.
    const std::vector<StringBuffer>& notEmbedded() const noexcept { return notEmbedded_; }

    int32_t imageCount() const noexcept { return static_cast<int32_t>(images_.size()); }
    int32_t linkedFileCount() const noexcept { return static_cast<int32_t>(linkedFiles_.size()); }
    std::vector<HtmlImage>& images() noexcept { return images_; }
    const std::vector<HtmlImage>& images() const noexcept { return images_; }
    const std::vector<HtmlLinkedFile>& linkedFiles() const noexcept { return linkedFiles_; }
    // 0 or 200; new entries are empty.
    int32_t resizeImages(int32_t n) noexcept;

  private:
    // The real path of the resolved reference when it may be embedded: true, `path` set.
    bool confinedPath(const StringBuffer& resolved, StringBuffer& path) const noexcept;
    bool idTaken(const StringBuffer& id) const noexcept;  // by another entry of either list
    void noteNotEmbedded(const StringBuffer& reference) noexcept;
    int32_t makeContentId(const StringBuffer& reference, StringBuffer& id) noexcept;
    // Looks up or adds the reference in `list`; `added` is the new entry (null when it was there already).
    template <typename Entry>
    int32_t addEntry(std::vector<Entry>& list, const char* reference, const char*& id,
                     Entry*& added) noexcept;

    StringBuffer base_;
    StringBuffer documentFolder_;
    StringBuffer allowed_[2];  // real paths of the allowed folders
    std::vector<HtmlImage> images_;
    std::vector<HtmlLinkedFile> linkedFiles_;
    std::vector<StringBuffer> notEmbedded_;
};

// `reference` resolved against `base`: with no base or an empty reference the reference itself; a reference
// starting with "/" or "\" replaces the base from its first slash (else its first backslash) on and loses
// that first character; otherwise the base, a "/" unless it ends in "/" or "\", and the reference.
int32_t resolveReference(const char* base, const char* reference, StringBuffer& out) noexcept;
// The real path of `path` (every symbolic link and ".." resolved); false when it does not exist.
bool realPathOf(const char* path, StringBuffer& out) noexcept;
// `length` bytes of `text` decoded by the encoder in `format`. 0 or the encoder's code.
int32_t decodeWithEncoder(int32_t format, const char* text, int32_t length, StringBuffer& out) noexcept;
// URL decoding as the encoder's format 3 does it ("%" and two hex digits give the byte, "+" a blank). 0 or
// the encoder's code.
int32_t urlDecodeReference(const StringBuffer& text, StringBuffer& out) noexcept;
// Appends the content id of `path` (letters and digits kept, other bytes as their decimal value).
int32_t appendContentId(const char* path, StringBuffer& out) noexcept;

}  // namespace dorvane::components
