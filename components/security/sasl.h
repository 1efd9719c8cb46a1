#pragma once
// The SASL mechanisms that are a fixed transformation of the credentials: PLAIN (RFC 4616), the XOAUTH2
// bearer-token initial response, and CRAM-MD5 (RFC 2195) with its HMAC-MD5 (RFC 2104) on the library's own
// MD5. Each response is base64 (standard alphabet, "=" padding) on one line, ready to follow an AUTH command
// or to be sent as the next line. Texts are C strings (null reads as ""). The functions keep no state, never
// throw, and wipe the intermediate copies of the secrets they build.

#include <array>
#include <cstdint>

#include "components/runtime/string_buffer.h"

namespace dorvane::components {

using CramMd5Mac = std::array<uint8_t, 16>;

// `out` becomes base64(authorisation identity NUL user NUL password). 0 or 200.
int32_t saslPlain(const char* user, const char* password, const char* authorizationIdentity,
                  StringBuffer& out) noexcept;

// `out` becomes base64("user=" user 0x01 "auth=" ["Bearer "] token 0x01 0x01); "Bearer " is left out when the
// token already holds it anywhere. 0 or 200.
int32_t saslXoauth2(const char* user, const char* token, StringBuffer& out) noexcept;

// `out` becomes base64(user " " the 32 lower-case hex digits of HMAC-MD5(password, decoded challenge)),
// where the challenge is the server's base64 text. 0 or 200.
int32_t cramMd5Response(const char* challenge, const char* user, const char* password,
                        StringBuffer& out) noexcept;

// HMAC-MD5 of the data under the key; a key longer than 64 bytes is replaced by its MD5 digest.
CramMd5Mac cramMd5Hmac(const void* key, int32_t keyLength, const void* data, int32_t dataLength) noexcept;

}  // namespace dorvane::components
