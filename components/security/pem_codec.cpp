#include "components/security/pem_codec.h"

#include <cstring>

#include "components/crypto/cipher_engine.h"
#include "components/crypto/hash_set.h"
#include "components/runtime/result_codes.h"
#include "components/runtime/text_codec.h"

namespace dorvane::components {
namespace {

// The ciphers an encrypted PEM body may name that this library decrypts.
constexpr const char* kPemCiphers[] = {"DES-EDE3-CBC", "3des-cbc", "DES-EDE3-CFB", "AES-128-CBC"};
constexpr int32_t kSaltBytes = 8;
constexpr int32_t kUnusedDerivedBytes = 8;  // derived after the key and never used

// First index >= from of `needle` in text[0, end), or -1.
int32_t findIn(const char* text, int32_t from, int32_t end, const char* needle) {
    const int32_t n = int32_t(std::strlen(needle));
    if (n == 0) return from <= end ? from : -1;
    for (int32_t i = from; i + n <= end; ++i)
        if (text[i] == needle[0] && std::memcmp(text + i, needle, size_t(n)) == 0) return i;
    return -1;
}

int32_t findChar(const char* text, int32_t from, int32_t end, char c) {
    for (int32_t i = from; i < end; ++i)
        if (text[i] == c) return i;
    return -1;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Trims bytes of value 32 or below (blanks and line-break leftovers) from both ends of [*begin, *end).
void trimRange(const char* text, int32_t* begin, int32_t* end) {
    while (*begin < *end && uint8_t(text[*begin]) <= ' ') ++*begin;
    while (*end > *begin && uint8_t(text[*end - 1]) <= ' ') --*end;
}

// "cipher,hexIV": the cipher name and the IV bytes (pairs of hex digits up to the end of the value or the
// first pair that is not one).
int32_t readDekInfo(const StringBuffer& value, PemHeaderInfo& info) {
    const char* v = value.data();
    const int32_t comma = findChar(v, 0, value.length(), ',');
    const int32_t nameEnd = comma < 0 ? value.length() : comma;
    if (int32_t rc = info.cipher.assign(v, nameEnd)) return rc;
    info.iv.clear();
    if (comma < 0) return kOk;
    for (int32_t i = comma + 1; i + 1 < value.length(); i += 2) {
        const int high = hexDigitValue(v[i]);
        const int low = hexDigitValue(v[i + 1]);
        if (high < 0 || low < 0) break;
        const char byte = char(high << 4 | low);
        if (int32_t rc = info.iv.append(&byte, 1)) return rc;
    }
    return kOk;
}

}  // namespace

int32_t decryptPemBody(const char* cipher, StringBuffer& body, const char* password, const void* iv,
                       int32_t ivLength, bool sshForm) noexcept {
    if (!cipher) return kPemUnknownCipher;
    int32_t algorithm = kCipherTripleDes;
    int32_t keyLength = 24;
    int32_t mode = kModeCbc;
    if (std::strcmp(cipher, "DES-EDE3-CFB") == 0) {
        mode = kModeCfb;
    } else if (std::strcmp(cipher, "AES-128-CBC") == 0) {
        algorithm = kCipherAes;
        keyLength = 16;
    } else if (std::strcmp(cipher, "DES-EDE3-CBC") != 0 && std::strcmp(cipher, "3des-cbc") != 0) {
        return kPemUnknownCipher;
    }
    if (!iv || ivLength < 0) ivLength = 0;

    // The classic salted derivation: MD5 blocks over the password and the IV's first eight bytes.
    HashSet derivation;
    int32_t rc = derivation.password.assignString(password ? password : "");
    if (rc == kOk) rc = derivation.salt.assign(iv, ivLength < kSaltBytes ? ivLength : kSaltBytes);
    const uint8_t* key = nullptr;
    const uint8_t* unused = nullptr;
    if (rc == kOk)
        rc = deriveKeyAndIv(derivation, 0, &key, keyLength, &unused, kUnusedDerivedBytes, sshForm ? 1 : 0);
    if (rc != kOk) return rc;

    CipherEngine engine;
    // The SSH form carries no IV: a zero one of the cipher's block size (8 bytes for triple DES, 16 for
    // AES), so AES keys read instead of failing on an IV of the wrong size.
    static const uint8_t kZeroIv[16] = {};
    const int32_t zeroIvLength = algorithm == kCipherAes ? 16 : 8;
    if (int32_t selected = engine.selectAlgorithm(algorithm)) return selected;
    engine.setMode(mode);
    engine.setPadding(kPaddingNone);
    rc = sshForm ? engine.setKeyAndIv(key, keyLength, kZeroIv, zeroIvLength)
                 : engine.setKeyAndIv(key, keyLength, iv, ivLength);
    if (rc != kOk) return rc;
    StringBuffer plain;
    rc = engine.process(body.data(), 0, body.length(), plain);
    if (rc == kOk) {
        body.wipe();
        rc = body.assign(plain.data(), plain.length());
    }
    plain.wipe();
    return rc;
}

bool pemCipherSupported(const char* name) noexcept {
    for (const char* cipher : kPemCiphers)
        if (name && std::strcmp(name, cipher) == 0) return true;
    return false;
}

int32_t pemDecode(StringBuffer& out, const char* label, const void* data, int32_t length,
                  const char* password, bool mustFind, PemHeaderInfo* info) noexcept {
    PemHeaderInfo local;
    PemHeaderInfo& headers = info ? *info : local;
    headers.cipher.clear();
    headers.iv.clear();
    if (!data || length < 0) length = 0;
    const char* text = static_cast<const char*>(data);

    // Binary input is DER (or other data that is not PEM): passed through untouched.
    for (int32_t i = 0; i < length; ++i)
        if (uint8_t(text[i]) > 127) return out.assign(data, length);

    int32_t begin = 0;
    int32_t end = length;
    const int32_t labelAt = label && *label ? findIn(text, 0, length, label) : -1;
    if (labelAt < 0) {
        if (mustFind) {
            out.assign(data, length);
            return kPemNotFound;
        }
    } else {
        // The block starts at the end of the line holding the label: a line feed, or a carriage return that
        // no line feed follows.
        int32_t lineEnd = length;
        for (int32_t i = labelAt + int32_t(std::strlen(label)); i < length; ++i) {
            if (text[i] == '\n' || (text[i] == '\r' && (i + 1 >= length || text[i + 1] != '\n'))) {
                lineEnd = i;
                break;
            }
        }
        const int32_t dashes = findIn(text, lineEnd, length, "---");
        if (dashes < 0 || findIn(text, dashes + 3, length, label) < 0) {
            out.assign(data, length);
            return kPemNotFound;
        }
        begin = lineEnd;
        end = dashes;
    }

    // Header lines: as long as a colon is left, "name: value" up to the line end, a backslash continuing the
    // value on the next line. Each scan ends at the end of the block.
    int32_t bodyStart = begin;
    bool lastNameEmpty = true;
    StringBuffer value;
    for (int32_t p = begin; findChar(text, p, end, ':') >= 0;) {
        const int32_t colon = findChar(text, p, end, ':');
        int32_t nameBegin = p;
        int32_t nameEnd = colon;
        int32_t q = colon;
        while (q < end && (text[q] == ':' || isBlank(text[q]))) ++q;
        value.clear();
        while (q < end && text[q] != '\r' && text[q] != '\n') {
            if (text[q] == '\\') {  // continued: skip the rest of this line and its line feed
                const int32_t lf = findChar(text, q, end, '\n');
                q = lf < 0 ? end : lf + 1;
                continue;
            }
            const int32_t run = q;
            while (q < end && text[q] != '\r' && text[q] != '\n' && text[q] != '\\') ++q;
            if (int32_t rc = value.append(text + run, q - run)) return rc;
        }
        const int32_t lf = findChar(text, q, end, '\n');
        p = lf < 0 ? end : lf + 1;

        trimRange(text, &nameBegin, &nameEnd);
        value.trim();
        lastNameEmpty = nameEnd == nameBegin;
        bodyStart = p;
        if (nameEnd - nameBegin == 8 && std::memcmp(text + nameBegin, "DEK-Info", 8) == 0)
            if (int32_t rc = readDekInfo(value, headers)) return rc;
    }
    if (lastNameEmpty) bodyStart = begin;

    if (int32_t rc = out.assign(text + bodyStart, end - bodyStart)) return rc;
    if (int32_t rc = out.decodeBase64()) return rc;

    // A cipher this library does not know leaves the body as it is: the reader of the structure refuses it.
    if (!headers.cipher.isEmpty())
        for (const char* cipher : kPemCiphers)
            if (headers.cipher.equals(cipher))
                return decryptPemBody(cipher, out, password, headers.iv.data(), headers.iv.length(), false);
    return kOk;
}

int32_t pemWriteArmour(StringBuffer& out, const char* label, const void* bytes, int32_t length) noexcept {
    out.clear();
    int32_t rc = out.appendString("-----BEGIN ");
    if (rc == kOk) rc = out.appendString(label);
    if (rc == kOk) rc = out.appendString("-----\r\n");
    if (rc == kOk) rc = out.appendBase64(bytes, length, true, 64);
    if (rc == kOk) rc = out.appendString("\r\n-----END ");
    if (rc == kOk) rc = out.appendString(label);
    if (rc == kOk) rc = out.appendString("-----\r\n");
    if (rc != kOk) out.clear();
    return rc;
}

namespace {

int32_t appendArmourLine(StringBuffer& out, const char* word, const char* label, int32_t dashes) {
    int32_t rc = out.fill(dashes, '-');
    if (rc == kOk) rc = out.fill(5 - dashes, ' ');
    if (rc == kOk) rc = out.appendString(word);
    if (rc == kOk) rc = out.appendString(label);
    if (rc == kOk) rc = out.fill(5 - dashes, ' ');
    if (rc == kOk) rc = out.fill(dashes, '-');
    if (rc == kOk) rc = out.appendString("\r\n");
    return rc;
}

}  // namespace

int32_t writeArmourLines(StringBuffer& out, const char* label, const void* bytes, int32_t length,
                         int32_t dashCount, int32_t lineLength, const char* header) noexcept {
    out.clear();
    if (!bytes || length <= 0) return kOk;
    const int32_t dashes = dashCount < 0 ? 0 : dashCount > 5 ? 5 : dashCount;
    int32_t rc = appendArmourLine(out, "BEGIN ", label, dashes);
    if (rc == kOk && header) {
        rc = out.appendString(header);
        while (rc == kOk && (out.endsWith("\r") || out.endsWith("\n"))) rc = out.chop();
        if (rc == kOk) rc = out.appendString("\r\n");
    }
    if (rc == kOk) rc = out.appendBase64(bytes, length, true, lineLength);
    if (rc == kOk) rc = out.appendString("\r\n");
    if (rc == kOk) rc = appendArmourLine(out, "END ", label, dashes);
    if (rc != kOk) out.clear();
    return rc;
}

}  // namespace dorvane::components
