/*
 * Builds the one-line base64 responses of PLAIN, XOAUTH2 and CRAM-MD5 from C-string credentials.
 * Each builder appends its fields to a local StringBuffer and stops at the first failing append.
 * encodeAndWipe then base64-encodes the message into the caller's buffer and wipes the plaintext.
 * On a failure the message is wiped and `out` is left empty. CRAM-MD5 first decodes the server's
 * challenge and signs it with cramMd5Hmac, which clears its own key material.
 */
#include "components/security/sasl.h"

#include <cstring>

#include "components/crypto/md5.h"
#include "components/runtime/result_codes.h"

namespace dorvane::components {
namespace {

// Null inputs read as the empty string, so every builder can append them without checks.
const char* orEmpty(const char* text) { return text ? text : ""; }

// Base64 of the message into `out` (emptied first), then the message's bytes are wiped.
int32_t encodeAndWipe(StringBuffer& message, StringBuffer& out) noexcept {
    out.clear();
    const int32_t code = out.appendBase64(message.data(), message.length(), false, 0);
    // The plaintext is wiped whether or not the encoding succeeded.
    message.wipe();
    if (code != kOk) out.clear();
    return code;
}

}  // namespace

int32_t saslPlain(const char* user, const char* password, const char* authorizationIdentity,
                  StringBuffer& out) noexcept {
    StringBuffer message;
    int32_t code = message.appendString(orEmpty(authorizationIdentity));
    // appendZero writes the NUL separator. An empty authorisation identity still leaves the
    // leading NUL, as in "\0user\0pass".
    if (code == kOk) code = message.appendZero();
    if (code == kOk) code = message.appendString(orEmpty(user));
    if (code == kOk) code = message.appendZero();
    if (code == kOk) code = message.appendString(orEmpty(password));
    if (code != kOk) {
        message.wipe();
        out.clear();
        return code;
    }
    return encodeAndWipe(message, out);
}

int32_t saslXoauth2(const char* user, const char* token, StringBuffer& out) noexcept {
    token = orEmpty(token);
    StringBuffer message;
    int32_t code = message.appendString("user=");
    if (code == kOk) code = message.appendString(orEmpty(user));
    // The literal is split so that the escape ends at "\x01". Written together, "\x01auth" would
    // read the hex digit "a" into the escape.
    if (code == kOk)
        code = message.appendString(
            "\x01"
            "auth=");
    // A token that already holds "Bearer " anywhere, not only at its start, is sent unchanged.
    if (code == kOk && std::strstr(token, "Bearer ") == nullptr) code = message.appendString("Bearer ");
    if (code == kOk) code = message.appendString(token);
    if (code == kOk) code = message.appendString("\x01\x01");
    if (code != kOk) {
        message.wipe();
        out.clear();
        return code;
    }
    return encodeAndWipe(message, out);
}

CramMd5Mac cramMd5Hmac(const void* key, int32_t keyLength, const void* data, int32_t dataLength) noexcept {
    uint8_t block[64] = {};
    Md5Context context;
    // A key longer than one 64-byte MD5 block is first hashed to 16 bytes. A shorter key is copied
    // and the rest of the block stays zero, so an empty key is 64 zero bytes.
    if (keyLength > 64) {
        md5Init(context);
        md5Update(context, key, size_t(keyLength));
        std::memcpy(block, md5Final(context), kMd5DigestBytes);
    } else if (keyLength > 0) {
        std::memcpy(block, key, size_t(keyLength));
    }
    uint8_t pad[64];
    // The inner pad XORs the block with 0x36; the outer pad below uses 0x5c over the same block.
    for (int i = 0; i < 64; ++i) pad[i] = uint8_t(block[i] ^ 0x36);
    md5Init(context);
    md5Update(context, pad, sizeof pad);
    if (dataLength > 0) md5Update(context, data, size_t(dataLength));
    uint8_t inner[kMd5DigestBytes];
    std::memcpy(inner, md5Final(context), sizeof inner);
    for (int i = 0; i < 64; ++i) pad[i] = uint8_t(block[i] ^ 0x5c);
    md5Init(context);
    md5Update(context, pad, sizeof pad);
    md5Update(context, inner, sizeof inner);
    CramMd5Mac mac;
    std::memcpy(mac.data(), md5Final(context), mac.size());
    // The padded key and its derivatives are as secret as the password.
    volatile uint8_t* wipe = block;
    for (size_t i = 0; i < sizeof block; ++i) wipe[i] = 0;
    wipe = pad;
    for (size_t i = 0; i < sizeof pad; ++i) wipe[i] = 0;
    wipe = reinterpret_cast<volatile uint8_t*>(&context);
    for (size_t i = 0; i < sizeof context; ++i) wipe[i] = 0;
    return mac;
}

int32_t cramMd5Response(const char* challenge, const char* user, const char* password,
                        StringBuffer& out) noexcept {
    StringBuffer decoded;
    int32_t code = decoded.assignString(orEmpty(challenge));
    // A challenge that is not valid base64 ends here with the decoder's code and an empty `out`.
    if (code == kOk) code = decoded.decodeBase64();
    if (code != kOk) {
        out.clear();
        return code;
    }
    password = orEmpty(password);
    const CramMd5Mac mac =
        cramMd5Hmac(password, int32_t(std::strlen(password)), decoded.data(), decoded.length());
    StringBuffer response;
    code = response.appendString(orEmpty(user));
    if (code == kOk) code = response.appendString(" ");
    if (code == kOk) code = response.appendHexBytes(mac.data(), int32_t(mac.size()));
    if (code != kOk) {
        response.wipe();
        out.clear();
        return code;
    }
    return encodeAndWipe(response, out);
}

}  // namespace dorvane::components
