// URL encoding (format 3), hex (8), XML entities (9), the MD5 and SHA-1 digests (6, 7) and the
// "HMACAlgorithm" names of format 10.
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "components/crypto/hash_context.h"
#include "components/crypto/md5.h"
#include "components/crypto/sha1.h"
#include "components/mail/codec_output.h"
#include "components/mail/encoder_codecs.h"
#include "components/runtime/text_codec.h"

namespace dorvane::components {

namespace {

// The lowercase digits serve the hex codec and the digest output. The uppercase digits serve only
// the URL escapes.
constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// These bytes pass through URL encoding unchanged. Every other byte, space included, becomes a
// "%XX" escape, so a space is written as "%20" and never as "+".
bool isUrlPlain(uint8_t c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
           c == '-' || c == '.' || c == '@' || c == '_';
}

// Hands every source byte to `each` with one output; the result is the streams' error.
template <typename Each>
int32_t forEachByte(DataStream& source, DataStream& target, Each each) noexcept {
    char block[1024];
    {
        // The output object lives in this inner scope, so it is destroyed before the streams'
        // error is read below.
        CodecOutput out(target);
        for (;;) {
            const int32_t n = source.read(block, sizeof block);
            // A read of zero or less ends the input. A failed output stops the loop before the
            // block just read is handed on.
            if (n <= 0 || out.failed()) break;
            for (int32_t i = 0; i < n; ++i) each(out, static_cast<uint8_t>(block[i]));
        }
    }
    return codecStreamError(source, target);
}

}  // namespace

int32_t encodeUrlStream(DataStream& source, DataStream& target) noexcept {
    return forEachByte(source, target, [](CodecOutput& out, uint8_t c) {
        if (isUrlPlain(c)) {
            out.put(static_cast<char>(c));
        } else {
            // The high nibble comes first, then the low nibble, both in uppercase: byte 0x2F ('/')
            // gives "%2F" and byte 0xE9 gives "%E9".
            const char escape[3] = {'%', kUpperHex[c >> 4], kUpperHex[c & 15]};
            out.put(escape, 3);
        }
    });
}

int32_t decodeUrlStream(DataStream& source, DataStream& target) noexcept {
    char block[1024];
    {
        CodecOutput out(target);
        // An escape may be cut by a read: keep what was seen of it.
        int32_t seen = 0;  // 0: none; 1: "%"; 2: "%" and one character
        // Holds the character after "%" until its partner arrives, which may be in the next block.
        uint8_t first = 0;
        // '+' stands for a space. This also applies to the characters of a broken escape that are
        // written back as plain text.
        auto plain = [&](uint8_t c) { out.put(c == '+' ? ' ' : static_cast<char>(c)); };
        for (;;) {
            const int32_t n = source.read(block, sizeof block);
            if (n <= 0 || out.failed()) break;
            for (int32_t i = 0; i < n; ++i) {
                const uint8_t c = static_cast<uint8_t>(block[i]);
                if (seen == 0) {
                    if (c == '%')
                        seen = 1;
                    else
                        plain(c);
                } else if (seen == 1) {
                    first = c;
                    seen = 2;
                } else {
                    seen = 0;
                    // Two hex digits make one byte: "%41" gives 'A'.
                    if (hexDigitValue(first) >= 0 && hexDigitValue(c) >= 0) {
                        out.put(static_cast<char>(hexDigitValue(first) << 4 | hexDigitValue(c)));
                    } else {  // not an escape: the two characters without the "%"
                        plain(first);
                        // A "%" in the second place starts a new escape. So "%4%41" yields "4A":
                        // the first "%" is dropped, '4' is kept and "%41" decodes.
                        if (c == '%')
                            seen = 1;
                        else
                            plain(c);
                    }
                }
            }
        }
        // At the end, a lone character after "%" is kept. A trailing bare "%" (seen == 1) is
        // dropped.
        if (seen == 2) plain(first);
    }
    return codecStreamError(source, target);
}

int32_t encodeHexStream(DataStream& source, DataStream& target) noexcept {
    return forEachByte(source, target, [](CodecOutput& out, uint8_t c) {
        // Each byte becomes a lowercase pair, high nibble first: 0xA5 becomes "a5", so the output
        // is always twice the input length.
        const char pair[2] = {kLowerHex[c >> 4], kLowerHex[c & 15]};
        out.put(pair, 2);
    });
}

int32_t decodeHexStream(DataStream& source, DataStream& target) noexcept {
    int32_t high = -1;  // a digit waiting for its partner, also across reads and lines
    return forEachByte(source, target, [&high](CodecOutput& out, uint8_t c) {
        const int32_t v = hexDigitValue(c);
        // Any non-digit, line ends and blanks included, is skipped, so "a 5" decodes to 0xA5. A
        // last unpaired digit is never written.
        if (v < 0) return;
        if (high < 0) {
            high = v;
        } else {
            out.put(static_cast<char>(high << 4 | v));
            high = -1;
        }
    });
}

int32_t encodeXmlEntitiesStream(DataStream& source, DataStream& target) noexcept {
    return forEachByte(source, target, [](CodecOutput& out, uint8_t c) {
        switch (c) {
            case '"':
                out.put("&quot;");
                break;
            case '&':
                out.put("&amp;");
                break;
            case '\'':
                out.put("&apos;");
                break;
            case '<':
                out.put("&lt;");
                break;
            case '>':
                out.put("&gt;");
                break;
            default:
                // ASCII bytes other than the five special characters pass unchanged.
                if (c < 0x80) {
                    out.put(static_cast<char>(c));
                } else {
                    // Bytes 0x80 to 0xFF always become a three-digit decimal reference, e.g. 0xE9
                    // (233) gives "&#233;". The trailing zero ends the string passed to put.
                    const char entity[7] = {'&',
                                            '#',
                                            static_cast<char>('0' + c / 100),
                                            static_cast<char>('0' + c / 10 % 10),
                                            static_cast<char>('0' + c % 10),
                                            ';',
                                            0};
                    out.put(entity);
                }
        }
    });
}

namespace {

// Resolves the text between "&" and ";" to one byte. The five names match case-insensitively and
// at full length, so "AMP" gives '&' but "ampx" fails.
bool namedEntity(const char* name, int32_t length, char& byte) noexcept {
    static const struct {
        const char* name;
        char byte;
    } kNames[] = {{"lt", '<'}, {"gt", '>'}, {"apos", '\''}, {"quot", '"'}, {"amp", '&'}};
    for (const auto& entry : kNames) {
        if (static_cast<int32_t>(std::strlen(entry.name)) == length &&
            strncasecmp(name, entry.name, length) == 0) {
            byte = entry.byte;
            return true;
        }
    }
    // Numeric references are decimal only. "#x41" fails on the 'x', and "#" alone (length 1)
    // fails.
    if (length >= 2 && name[0] == '#') {
        uint32_t value = 0;
        for (int32_t i = 1; i < length; ++i) {
            if (name[i] < '0' || name[i] > '9') return false;
            // Only 16 bits are kept at each step and the low byte at the end, so "#321" gives 321
            // & 0xFF = 65, 'A'.
            value = (value * 10 + static_cast<uint32_t>(name[i] - '0')) & 0xFFFF;
        }
        byte = static_cast<char>(value & 0xFF);
        return true;
    }
    return false;
}

}  // namespace

int32_t decodeXmlEntitiesStream(DataStream& source, DataStream& target) noexcept {
    StringBuffer line;
    {
        CodecOutput out(target);
        for (;;) {
            line.clear();
            int32_t code = 0;
            const int32_t n = readWholeLine(source, line, code);
            // A line-read failure returns its code at once, without the streams' error check
            // below.
            if (code != 0) return code;
            if (n <= 0 || out.failed()) break;
            const char* text = line.data();
            for (int32_t i = 0; i < n; ++i) {
                if (text[i] != '&') {
                    out.put(text[i]);
                    continue;
                }
                int32_t end = i + 1;
                while (end < n && text[end] != ';' && text[end] != '\n') ++end;
                if (end == n || text[end] != ';') continue;  // no ";" in the line: the text without the "&"
                char byte = 0;
                if (namedEntity(text + i + 1, end - i - 1, byte)) out.put(byte);
                i = end;  // an unknown name goes with its "&" and ";"
            }
        }
    }
    return codecStreamError(source, target);
}

// Feeds the whole source into MD5 or SHA-1, then writes the digest to the target as lowercase hex:
// 32 characters for MD5, 40 for SHA-1.
int32_t digestHexStream(DataStream& source, DataStream& target, bool sha1) noexcept {
    Md5Context md5;
    Sha1Context sha;
    if (sha1)
        sha1Init(sha);
    else
        md5Init(md5);
    char block[1024];
    for (;;) {
        const int32_t n = source.read(block, sizeof block);
        if (n <= 0) break;
        if (sha1)
            sha1Update(sha, block, static_cast<size_t>(n));
        else
            md5Update(md5, block, static_cast<size_t>(n));
    }
    // A read or write error found here returns before anything is written to the target.
    const int32_t error = codecStreamError(source, target);
    if (error != 0) return error;
    const uint8_t* digest = sha1 ? sha1Final(sha) : md5Final(md5);
    const int32_t length = sha1 ? kSha1DigestBytes : kMd5DigestBytes;
    // The buffer is sized for SHA-1's 20 bytes, the longer of the two digests.
    char hex[2 * kSha1DigestBytes];
    for (int32_t i = 0; i < length; ++i) {
        hex[2 * i] = kLowerHex[digest[i] >> 4];
        hex[2 * i + 1] = kLowerHex[digest[i] & 15];
    }
    // This write's result is not checked here; the error check that follows reports it.
    target.writeText(hex, 2 * length);
    return codecStreamError(source, target);
}

bool parseHmacAlgorithm(const char* text, int32_t& hashId, int32_t& outputLength) noexcept {
    static const struct {
        const char* name;
        int32_t id;
    } kAlgorithms[] = {{"SHA1", kHashSha1},          {"MD5", kHashMd5},        {"SHA-224", kHashSha224},
                       {"SHA-256", kHashSha256},     {"SHA-384", kHashSha384}, {"SHA-512", kHashSha512},
                       {"RIPEMD160", kHashRipemd160}};
    if (text == nullptr) return false;
    for (const auto& algorithm : kAlgorithms) {
        const size_t length = std::strlen(algorithm.name);
        // Names match as case-insensitive prefixes of text. They are tried in table order and the
        // first match wins.
        if (strncasecmp(text, algorithm.name, length) != 0) continue;
        hashId = algorithm.id;
        outputLength = -1;
        // The name, one separator and a number of bits: the HMAC is cut to bits / 8 bytes.
        if (text[length] != '\0' && text[length + 1] != '\0') {
            // The separator character itself is not checked, so "SHA-256-128" and "SHA-256/128"
            // both read 128 bits, giving 16 bytes.
            const long bits = std::strtol(text + length + 1, nullptr, 10);
            // A bare name, a non-number or bits of 0 or less leave -1. More than 4096 bits caps
            // the length at 512 bytes, and fewer than 8 bits give 0.
            if (bits > 0) outputLength = static_cast<int32_t>(bits > 4096 ? 512 : bits / 8);
        }
        return true;
    }
    return false;
}

}  // namespace dorvane::components
