/*
 * Maps file extensions to content types through a fixed table, and offers in-place header text
 * helpers, an entity lookup, byte-class tests and a 24-bit read. None of these functions keeps
 * state; they work only on the caller's buffers. The extension lookup falls back to one shared
 * unknown-type row. The header helpers either rewrite a zero-terminated text in place or only move
 * the caller's start and end indices.
 */
#include "components/runtime/message_text.h"

#include <strings.h>

#include <cstring>

namespace dorvane::components {

namespace {

// Searched front to back and the first match wins, so each extension appears once; the kind column
// is 1 for text types and 2 for all others.
constexpr ContentTypeRow kContentTypes[] = {
    {"txt", 1, "text/plain"},
    {"htm", 1, "text/html"},
    {"html", 1, "text/html"},
    {"gif", 2, "image/gif"},
    {"jpg", 2, "image/jpeg"},
    {"jpeg", 2, "image/jpeg"},
    {"png", 2, "image/png"},
    {"bmp", 2, "image/bmp"},
    {"pdf", 2, "application/pdf"},
    {"exe", 2, "application/octet-stream"},
    {"css", 1, "text/css"},
    {"tiff", 2, "image/tiff"},
    {"tif", 2, "image/tiff"},
    {"doc", 2, "application/msword"},
    {"avi", 2, "video/avi"},
    {"com", 2, "application/octet-stream"},
    {"mid", 2, "audio/midi"},
    {"midi", 2, "audio/midi"},
    {"mjpg", 2, "video/x-motion-jpeg"},
    {"mov", 2, "video/quicktime"},
    {"mp2", 2, "audio/mpeg"},
    {"mp3", 2, "audio/mpeg"},
    {"mpeg", 2, "video/mpeg"},
    {"mpg", 2, "video/mpeg"},
    {"ppt", 2, "application/mspowerpoint"},
    {"sgm", 1, "text/sgml"},
    {"sgml", 1, "text/sgml"},
    {"swf", 2, "application/x-shockwave-flash"},
    {"tar", 2, "application/x-tar"},
    {"wav", 2, "audio/wav"},
    {"zip", 2, "application/x-compressed"},
    {"wma", 2, "audio/x-ms-wma"},
    {"wmv", 2, "video/x-ms-wmv"},
    {"xml", 1, "text/xml"},
};
// Pins the row count, so adding or dropping a row without updating this check fails to compile.
static_assert(sizeof kContentTypes / sizeof kContentTypes[0] == 34);

// Returned for any non-empty extension that is not in the table; it is not part of the search
// loop.
constexpr ContentTypeRow kUnknownType = {"", 2, "application/binary"};

bool isHeaderSpace(char c) noexcept { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

}  // namespace

const ContentTypeRow* contentTypeRowForExtension(const char* name) noexcept {
    if (name == nullptr || *name == '\0') return nullptr;
    // Only one leading dot is skipped: "..txt" is looked up as ".txt" and gets the unknown row.
    if (*name == '.') ++name;
    for (const auto& row : kContentTypes) {
        if (strcasecmp(row.extension, name) == 0) return &row;
    }
    return &kUnknownType;
}

const char* contentTypeForExtension(const char* name) noexcept {
    const ContentTypeRow* row = contentTypeRowForExtension(name);
    return row != nullptr ? row->type : nullptr;
}

char* unfoldHeaderLines(char* text) noexcept {
    if (text == nullptr) return nullptr;
    char* out = text;
    bool quoted = false;
    for (const char* in = text; *in != '\0';) {
        // Only a CR LF pair is dropped; a lone CR or LF stays as text. Inside quotes the blanks
        // after the pair are kept, so quoted content is not squeezed.
        if (in[0] == '\r' && in[1] == '\n') {
            in += 2;
            if (!quoted) {
                while (*in == ' ' || *in == '\t') ++in;
            }
            continue;
        }
        if (*in == '"') quoted = !quoted;
        *out++ = *in++;
    }
    *out = '\0';

    // Example: "a b"; x becomes a b. The closing quote is at index 4, so 3 bytes move to the
    // front. With no closing quote, the rest of the text is kept.
    if (*text == '"') {
        const char* close = std::strchr(text + 1, '"');
        const size_t length =
            close != nullptr ? static_cast<size_t>(close - text - 1) : std::strlen(text + 1);
        std::memmove(text, text + 1, length);
        text[length] = '\0';
        return text;
    }
    char* end = text;
    while (static_cast<unsigned char>(*end) > 0x20 && *end != ';') ++end;
    *end = '\0';
    return text;
}

void skipHeaderSpace(const char* text, int32_t length, int32_t& start, int32_t& end, bool trimBlanks,
                     bool stripQuotes) noexcept {
    if (text == nullptr) return;
    if (trimBlanks) {
        while (start < length && isHeaderSpace(text[start])) ++start;
        while (end > start && isHeaderSpace(text[end - 1])) --end;
    }
    if (stripQuotes) {
        // A lone quote loses only its opening side: for [0,1), start becomes 1 and the end check
        // then fails.
        if (start < end && text[start] == '"') ++start;
        if (end > start && text[end - 1] == '"') --end;
    }
}

int32_t htmlEntityCode(const char* name, char* out) noexcept {
    static const char* const kNames[] = {"lt", "gt", "amp", "nbsp", "quot"};
    if (name == nullptr || out == nullptr) return 0;
    for (int i = 0; i < 5; ++i) {
        if (strcasecmp(kNames[i], name) == 0) {
            // The code is the 1-based position of the name in kNames.
            out[0] = static_cast<char>(i + 1);
            out[1] = '\0';
            break;
        }
    }
    return 0;
}

bool isNotLetter(uint8_t byte) noexcept {
    return !((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z'));
}

bool isPrintableRun(const char* bytes, int32_t n) noexcept {
    // A null pointer reads as an empty run and passes.
    for (int32_t i = 0; bytes != nullptr && i < n; ++i) {
        const auto b = static_cast<uint8_t>(bytes[i]);
        if ((b < 0x20 || b > 0x7E) && b != '\t' && b != '\n' && b != '\r') return false;
    }
    return true;
}

uint32_t readBigEndian24(const uint8_t* bytes) noexcept {
    // Example: bytes 01 02 03 give 0x010203, that is 66051.
    return uint32_t{bytes[0]} << 16 | uint32_t{bytes[1]} << 8 | bytes[2];
}

}  // namespace dorvane::components
