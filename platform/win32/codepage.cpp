/*
 * Converts text between byte encodings and UTF-16 (char16_t). The local code pages use the UTF-8
 * encoder and decoder in this file, and every other listed code page goes through iconv with
 * UTF-16LE on the wide side. toWide and fromWide choose the route, turn invalid input into a
 * substitute or a failure depending on `strict`, and report failures through an error code. The
 * Windows-style entry points check their arguments, call one of those two functions, then
 * storeResult either reports the size needed or copies into the caller's buffer.
 */
#include "platform/win32/codepage.h"

#include <iconv.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/win32/errors.h"

namespace win32 {
namespace {

// toWide copies iconv's UTF-16LE bytes straight into char16_t storage, and fromWide hands char16_t
// memory to iconv as UTF-16LE bytes; both are only right on a little-endian machine.
static_assert(std::endian::native == std::endian::little, "UTF-16 units are handed to iconv as UTF-16LE");

constexpr char32_t kReplacement = 0xFFFD;

// These four numbers never reach iconv: they are converted by the UTF-8 code in this file, and
// codePageEncoding reports them as "UTF-8".
bool isLocal(uint32_t codePage) {
    return codePage == CP_ACP || codePage == CP_OEMCP || codePage == CP_THREAD_ACP || codePage == CP_UTF8;
}

// Code points above U+FFFF become a surrogate pair, e.g. U+1F600: 0x1F600-0x10000 = 0xF600, high
// 0xD800+0x3D = D83D, low 0xDC00+0x200 = DE00. The decoders only ever pass values up to U+10FFFF.
void appendUtf16(std::u16string& out, char32_t cp) {
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(cp));
    }
}

// Picks one to four bytes by range, e.g. U+20AC: 0xE0|2 = E2, 0x80|((0x20AC>>6)&0x3F) = 82,
// 0x80|0x2C = AC.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Decodes one UTF-8 sequence at text[i]; advances i. Returns kReplacement (and clears ok) for an invalid one,
// consuming only its first byte so that the following bytes are decoded afresh.
char32_t decodeUtf8(std::string_view text, size_t& i, bool& ok) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int extra = 0;
    char32_t cp = 0;
    char32_t minimum = 0;
    // The lead byte fixes the number of continuation bytes and the smallest value that length may
    // encode; a stray continuation byte (0x80-0xBF) or 0xF8-0xFF falls to the else branch.
    if ((b0 & 0xE0) == 0xC0) {
        extra = 1, cp = b0 & 0x1F, minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2, cp = b0 & 0x0F, minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3, cp = b0 & 0x07, minimum = 0x10000;
    } else {
        ++i;
        ok = false;
        return kReplacement;
    }
    // A sequence that needs bytes past the end of the text is invalid.
    if (i + extra >= text.size()) {
        ++i;
        ok = false;
        return kReplacement;
    }
    for (int k = 1; k <= extra; ++k) {
        const unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) {
            ++i;
            ok = false;
            return kReplacement;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below the minimum 0x80), values past U+10FFFF
    // and UTF-16 surrogate values.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        ok = false;
        return kReplacement;
    }
    i += extra + 1;
    return cp;
}

// Decodes one code point of UTF-16 at text[i]; advances i. An unpaired surrogate gives kReplacement.
char32_t decodeUtf16(std::u16string_view text, size_t& i, bool& ok) {
    const char16_t u = text[i++];
    if (u < 0xD800 || u > 0xDFFF) return u;
    // Only a high surrogate that is directly followed by a low one forms a pair, e.g. D83D DE00
    // gives 0x10000 + (0x3D<<10) + 0x200 = U+1F600.
    if (u <= 0xDBFF && i < text.size() && text[i] >= 0xDC00 && text[i] <= 0xDFFF) {
        const char32_t low = text[i++];
        return 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00);
    }
    ok = false;
    return kReplacement;
}

// Owns one iconv descriptor. iconv_open reports failure as (iconv_t)-1, so ok() must be checked
// before use, and the destructor closes only a descriptor that opened.
struct Iconv {
    iconv_t cd;
    Iconv(const char* to, const char* from) : cd(iconv_open(to, from)) {}
    ~Iconv() {
        if (ok()) iconv_close(cd);
    }
    bool ok() const { return cd != reinterpret_cast<iconv_t>(-1); }
};

// Converts a whole byte run with iconv. `onInvalid` is called at an input position iconv cannot convert; it
// appends a substitute to the output and returns how many input bytes to skip, or 0 to fail.
template <typename OnInvalid>
bool iconvAll(Iconv& cv, const char* in, size_t inLength, std::string& out, OnInvalid onInvalid) {
    char* inPtr = const_cast<char*>(in);
    size_t inLeft = inLength;
    // Output is produced in 4 KiB chunks, so input of any length fits.
    char buffer[4096];
    while (inLeft > 0) {
        char* outPtr = buffer;
        size_t outLeft = sizeof buffer;
        const size_t r = iconv(cv.cd, &inPtr, &inLeft, &outPtr, &outLeft);
        // Whatever iconv wrote before stopping is kept, whether or not it stopped on an error.
        out.append(buffer, outPtr - buffer);
        // A result other than -1 means iconv consumed all the input, so the loop ends.
        if (r != static_cast<size_t>(-1)) continue;
        // E2BIG only means the chunk is full; the loop appends it and continues from where iconv
        // stopped.
        if (errno == E2BIG) continue;
        // EILSEQ or EINVAL (incomplete sequence at the end): substitute and go on.
        const size_t skip = onInvalid(out, inPtr, inLeft);
        // A skip of 0, or one past the remaining input, ends the conversion as a failure.
        if (skip == 0 || skip > inLeft) return false;
        inPtr += skip;
        inLeft -= skip;
        // Resets the shift state after the skip, so that stateful encodings restart cleanly on the
        // next input byte.
        iconv(cv.cd, nullptr, nullptr, nullptr, nullptr);
    }
    char* outPtr = buffer;
    size_t outLeft = sizeof buffer;
    // A call with null input asks iconv to write the bytes that return a stateful encoding to its
    // initial state.
    iconv(cv.cd, nullptr, nullptr, &outPtr, &outLeft);
    out.append(buffer, outPtr - buffer);
    return true;
}

// Sets the error code and returns false, so a caller can end an expression such as `valid ||
// !strict || failWith(...)` with it.
bool failWith(uint32_t code, uint32_t& error) {
    error = code;
    return false;
}

// The converter between UTF-16LE and the code page's encoding, in the direction asked; null when this
// system has none for the code page.
std::unique_ptr<Iconv> converter(uint32_t codePage, bool toUtf16) {
    const char* encoding = codePageEncoding(codePage);
    if (encoding == nullptr) return nullptr;
    // UTF-16LE is the target when decoding to wide text and the source when encoding from it.
    auto cv = std::make_unique<Iconv>(toUtf16 ? "UTF-16LE" : encoding, toUtf16 ? encoding : "UTF-16LE");
    return cv->ok() ? std::move(cv) : nullptr;
}

// Converts with the code page; false on an unknown code page or (when strict) invalid input.
bool toWide(uint32_t codePage, std::string_view text, bool strict, std::u16string& out, uint32_t& error) {
    if (isLocal(codePage)) {
        bool valid = true;
        out = utf8ToUtf16(text, &valid);
        // In lenient mode the U+FFFD-filled result counts as success. In strict mode invalid input
        // fails, even though `out` has already been assigned.
        return valid || !strict || failWith(ERROR_NO_UNICODE_TRANSLATION, error);
    }
    const auto cv = converter(codePage, true);
    if (!cv) return failWith(ERROR_INVALID_PARAMETER, error);
    std::string bytes;
    const bool done =
        iconvAll(*cv, text.data(), text.size(), bytes, [&](std::string& o, const char*, size_t) {
            if (strict) return size_t{0};
            o.append("\xFD\xFF", 2);  // U+FFFD, little-endian
            return size_t{1};
        });
    if (!done) return failWith(ERROR_NO_UNICODE_TRANSLATION, error);
    // iconv wrote UTF-16LE, so each pair of bytes is one char16_t unit.
    out.assign(bytes.size() / 2, u'\0');
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return true;
}

bool fromWide(uint32_t codePage, std::u16string_view wide, bool strict, const char* defaultChar,
              bool* usedDefaultChar, std::string& out, uint32_t& error) {
    if (isLocal(codePage)) {
        bool valid = true;
        out = utf16ToUtf8(wide, &valid);
        return valid || !strict || failWith(ERROR_NO_UNICODE_TRANSLATION, error);
    }
    const auto cv = converter(codePage, false);
    if (!cv) return failWith(ERROR_INVALID_PARAMETER, error);
    // Characters the target code page cannot hold are replaced by the caller's default string, or
    // by "?" when none is given.
    const std::string substitute = defaultChar != nullptr ? std::string(defaultChar) : std::string("?");
    bool used = false;
    const bool done = iconvAll(*cv, reinterpret_cast<const char*>(wide.data()), wide.size() * 2, out,
                               [&](std::string& o, const char* at, size_t left) {
                                   o.append(substitute);
                                   used = true;
                                   // Skip one code point: a surrogate pair is two units.
                                   char16_t unit;
                                   std::memcpy(&unit, at, 2);
                                   // The position is in bytes, e.g. an unmappable U+1F600 (D83D
                                   // DE00) skips 4 bytes; a lone unit skips 2, and a trailing odd
                                   // byte skips whatever is left.
                                   if (unit >= 0xD800 && unit <= 0xDBFF && left >= 4) return size_t{4};
                                   return left >= 2 ? size_t{2} : left;
                               });
    // Set after the conversion, whether or not it succeeded.
    if (usedDefaultChar != nullptr) *usedDefaultChar = used;
    return done || failWith(ERROR_NO_UNICODE_TRANSLATION, error);
}

template <typename Char>
int storeResult(const std::basic_string<Char>& converted, Char* out, int outSize) {
    // An outSize of 0 asks only for the length; nothing is written.
    if (outSize == 0) return static_cast<int>(converted.size());
    if (static_cast<size_t>(outSize) < converted.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::copy(converted.begin(), converted.end(), out);
    return static_cast<int>(converted.size());
}

}  // namespace

std::u16string utf8ToUtf16(std::string_view text, bool* valid) {
    std::u16string out;
    out.reserve(text.size());
    bool ok = true;
    for (size_t i = 0; i < text.size();) appendUtf16(out, decodeUtf8(text, i, ok));
    if (valid != nullptr) *valid = ok;
    return out;
}

std::string utf16ToUtf8(std::u16string_view text, bool* valid) {
    std::string out;
    out.reserve(text.size());
    bool ok = true;
    for (size_t i = 0; i < text.size();) appendUtf8(out, decodeUtf16(text, i, ok));
    if (valid != nullptr) *valid = ok;
    return out;
}

// Both the ANSI and OEM code pages are UTF-8 here.
uint32_t GetACP() { return CP_UTF8; }
uint32_t GetOEMCP() { return CP_UTF8; }

namespace {

// The Windows code pages this layer converts, with their glibc iconv names. A code page whose character set
// glibc has no converter for (the ISCII, most Mac and some EBCDIC and Chinese pages) is left out, so a
// conversion with it fails instead of guessing a near relative. So is 50227 (ISO-2022 Simplified Chinese):
// glibc's ISO-2022-CN adds the CNS 11643 planes and reads its own output wrongly where they mix with GB 2312.
struct CodePageName {
    // A Windows code page number and the iconv name codePageEncoding returns for it.
    uint32_t codePage;
    const char* encoding;
};
// Searched linearly, and the first matching entry is used. Several numbers map to the same iconv
// name (708 and 28596, 20932 and 51932).
const CodePageName kCodePages[] = {
    // IBM EBCDIC
    {37, "IBM037"},
    {500, "IBM500"},
    {870, "IBM870"},
    {875, "IBM875"},
    {1026, "IBM1026"},
    {1047, "IBM1047"},
    {1140, "IBM1140"},
    {1141, "IBM1141"},
    {1142, "IBM1142"},
    {1143, "IBM1143"},
    {1144, "IBM1144"},
    {1145, "IBM1145"},
    {1146, "IBM1146"},
    {1147, "IBM1147"},
    {1148, "IBM1148"},
    {1149, "IBM1149"},
    {20273, "IBM273"},
    {20277, "IBM277"},
    {20278, "IBM278"},
    {20280, "IBM280"},
    {20284, "IBM284"},
    {20285, "IBM285"},
    {20290, "IBM290"},
    {20297, "IBM297"},
    {20420, "IBM420"},
    {20423, "IBM423"},
    {20424, "IBM424"},
    {20871, "IBM871"},
    {20880, "IBM880"},
    {20905, "IBM905"},
    {21025, "IBM1025"},
    // OEM (DOS)
    {437, "CP437"},
    {737, "CP737"},
    {775, "CP775"},
    {850, "CP850"},
    {852, "CP852"},
    {855, "IBM855"},
    {857, "IBM857"},
    {858, "IBM858"},
    {860, "IBM860"},
    {861, "IBM861"},
    {862, "IBM862"},
    {863, "IBM863"},
    {864, "IBM864"},
    {865, "IBM865"},
    {866, "CP866"},
    {869, "IBM869"},
    // ANSI and the East Asian double-byte pages
    {708, "ISO-8859-6"},
    {874, "CP874"},
    {932, "CP932"},
    {936, "CP936"},
    {949, "CP949"},
    {950, "CP950"},
    {1250, "CP1250"},
    {1251, "CP1251"},
    {1252, "CP1252"},
    {1253, "CP1253"},
    {1254, "CP1254"},
    {1255, "CP1255"},
    {1256, "CP1256"},
    {1257, "CP1257"},
    {1258, "CP1258"},
    {1361, "JOHAB"},
    // Unicode forms (without a byte-order mark)
    {1200, "UTF-16LE"},
    {1201, "UTF-16BE"},
    {12000, "UTF-32LE"},
    {12001, "UTF-32BE"},
    {CP_UTF7, "UTF-7"},
    // Mac
    {10000, "MACINTOSH"},
    {10007, "MAC-CYRILLIC"},
    {10017, "MAC-UK"},
    {10029, "MAC-CENTRALEUROPE"},
    {10079, "MAC-IS"},
    // 7-bit national and teletex sets
    {20106, "DIN_66003"},
    {20107, "SEN_850200_B"},
    {20108, "NS_4551-1"},
    {20127, "US-ASCII"},
    {20261, "T.61-8BIT"},
    {20269, "ISO_6937"},
    // ISO 8859, KOI8
    {20866, "KOI8-R"},
    {21866, "KOI8-U"},
    {28591, "ISO-8859-1"},
    {28592, "ISO-8859-2"},
    {28593, "ISO-8859-3"},
    {28594, "ISO-8859-4"},
    {28595, "ISO-8859-5"},
    {28596, "ISO-8859-6"},
    {28597, "ISO-8859-7"},
    {28598, "ISO-8859-8"},
    {28599, "ISO-8859-9"},
    {28603, "ISO-8859-13"},
    {28605, "ISO-8859-15"},
    {38598, "ISO-8859-8"},
    // ISO 2022 and EUC
    {20932, "EUC-JP"},
    {20936, "EUC-CN"},
    {20949, "EUC-KR"},
    {50220, "ISO-2022-JP"},
    {50221, "ISO-2022-JP"},
    {50225, "ISO-2022-KR"},
    {51932, "EUC-JP"},
    {51936, "EUC-CN"},
    {51949, "EUC-KR"},
    {54936, "GB18030"},
};

}  // namespace

// The name is returned even when this system's iconv cannot open it; IsValidCodePage checks that.
const char* codePageEncoding(uint32_t codePage) {
    if (isLocal(codePage)) return "UTF-8";
    for (const CodePageName& c : kCodePages)
        if (c.codePage == codePage) return c.encoding;
    return nullptr;
}

// A listed code page counts as valid only if this system's iconv can actually open a converter for
// it.
bool IsValidCodePage(uint32_t codePage) { return isLocal(codePage) || converter(codePage, true) != nullptr; }

int MultiByteToWideChar(uint32_t codePage, uint32_t flags, const char* text, int length, char16_t* wide,
                        int wideSize) {
    // Length 0, lengths below -1, a negative output size, or a nonzero size with no buffer all
    // fail before any conversion.
    if (text == nullptr || length == 0 || length < -1 || wideSize < 0 || (wideSize > 0 && wide == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // With -1 the terminating NUL is included, so it is converted and counted in the result.
    const size_t n = length == -1 ? std::strlen(text) + 1 : static_cast<size_t>(length);
    std::u16string converted;
    uint32_t error = 0;
    if (!toWide(codePage, std::string_view(text, n), (flags & MB_ERR_INVALID_CHARS) != 0, converted, error)) {
        SetLastError(error);
        return 0;
    }
    return storeResult(converted, wide, wideSize);
}

int WideCharToMultiByte(uint32_t codePage, uint32_t flags, const char16_t* wide, int length, char* text,
                        int size, const char* defaultChar, bool* usedDefaultChar) {
    // The local code pages do not take a default character or its flag; passing either one is a
    // parameter error.
    if (wide == nullptr || length == 0 || length < -1 || size < 0 || (size > 0 && text == nullptr) ||
        (isLocal(codePage) && (defaultChar != nullptr || usedDefaultChar != nullptr))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Same -1 rule as MultiByteToWideChar, with the length counted in UTF-16 units.
    const size_t n =
        length == -1 ? std::char_traits<char16_t>::length(wide) + 1 : static_cast<size_t>(length);
    std::string converted;
    uint32_t error = 0;
    if (!fromWide(codePage, std::u16string_view(wide, n), (flags & WC_ERR_INVALID_CHARS) != 0, defaultChar,
                  usedDefaultChar, converted, error)) {
        SetLastError(error);
        return 0;
    }
    return storeResult(converted, text, size);
}

// The conversion is never strict, so only a code page with no converter produces the empty result;
// empty input also gives empty output.
std::u16string multiByteToWide(uint32_t codePage, std::string_view text) {
    std::u16string out;
    uint32_t error = 0;
    if (!toWide(codePage, text, false, out, error)) return {};
    return out;
}

// Non-strict, with "?" for characters the code page cannot hold; empty output on a code page with
// no converter.
std::string wideToMultiByte(uint32_t codePage, std::u16string_view text) {
    std::string out;
    uint32_t error = 0;
    if (!fromWide(codePage, text, false, nullptr, nullptr, out, error)) return {};
    return out;
}

}  // namespace win32
