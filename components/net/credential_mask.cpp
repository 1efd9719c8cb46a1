/*
 * Decides how much of an outgoing protocol line a trace may show and builds the masked copy:
 * credentialKeep picks the cut point, maskCredentialLine applies it, and isCredentialChallenge
 * tells the caller when the next line sent must be hidden whole.
 */
#include "components/net/credential_mask.h"

#include <strings.h>

#include <cstring>

#include "components/runtime/result_codes.h"

namespace dorvane::components {
namespace {

bool startsWithNoCase(const char* data, int32_t length, const char* prefix) {
    const int32_t n = int32_t(std::strlen(prefix));
    return length >= n && strncasecmp(data, prefix, size_t(n)) == 0;
}

}  // namespace

int32_t credentialKeep(const char* line, int32_t length, bool afterChallenge) noexcept {
    // Keeping zero bytes hides the whole line behind "****".
    if (afterChallenge) return 0;
    if (line == nullptr) return -1;
    if (startsWithNoCase(line, length, "PASS ")) return 5;
    if (startsWithNoCase(line, length, "Authorization:")) return 14;
    if (startsWithNoCase(line, length, "Proxy-Authorization:")) return 20;
    if (startsWithNoCase(line, length, "AUTH ")) {
        // AUTH, the mechanism, then an optional initial response.
        int32_t i = 5;
        while (i < length && line[i] != ' ' && line[i] != '\r' && line[i] != '\n') ++i;
        // "AUTH PLAIN xyz" stops at index 10 and keeps 11 bytes, "AUTH PLAIN "; "AUTH LOGIN" has
        // no response, so the result is -1 and the line is shown unchanged.
        return i < length && line[i] == ' ' ? i + 1 : -1;
    }
    return -1;
}

int32_t maskCredentialLine(const char* line, int32_t length, bool afterChallenge,
                           StringBuffer& out) noexcept {
    // A null line yields an empty output.
    if (line == nullptr || length < 0) length = 0;
    const int32_t keep = credentialKeep(line, length, afterChallenge);
    // A keyword with nothing after it, such as "PASS " of length 5, stays unchanged because there
    // is nothing to hide.
    if (keep >= 0 && length > keep) {
        int32_t code = out.assign(line, keep);
        if (code == kOk) code = out.appendString("****");
        return code;
    }
    return out.assign(line, length);
}

bool isCredentialChallenge(const char* reply, int32_t length) noexcept {
    return reply != nullptr && length >= 3 && std::memcmp(reply, "334", 3) == 0;
}

}  // namespace dorvane::components
