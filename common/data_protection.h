// Protecting a text so that only this installation can read it back (the shared-secrets cache file), and
// unprotecting it again, on the data protection of platform/win32/crypt.h.
//
// A text is protected with its terminating NUL; unprotecting gives back the text before the first NUL within
// the unprotected data, of any length. Altered, truncated or foreign data fails to unprotect. Nothing throws,
// nothing is kept between calls, and every function may run on any thread. Work copies of the secret are
// wiped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dorvane::crypto {

// Protects `text` (up to its NUL, which is protected with it). Without `output`, only the byte count is
// reported. With `output`, *byteCount is its capacity on entry: a blob that does not fit gives
// ERROR_INSUFFICIENT_BUFFER (122) with the needed count. Returns 0 or a Win32 error code.
uint32_t protectData(const char* text, uint8_t* output, uint32_t* byteCount);

// The protected bytes of `text`; empty when protection fails.
std::vector<uint8_t> protectDataToBytes(const std::string& text);

// Unprotects `count` bytes into `text` (replaced). Returns 0 or a Win32 error code; on failure `text` is
// empty.
uint32_t unprotectData(const uint8_t* bytes, size_t count, std::string& text);

struct UnprotectDataResult {
    std::string text;
    bool success = false;
    uint32_t errorCode = 0;
};
UnprotectDataResult unprotectDataResult(const uint8_t* bytes, size_t count);

// The unprotected text; empty when unprotecting fails (a failure and an empty text look the same).
std::string unprotectDataToString(const uint8_t* bytes, size_t count);

}  // namespace dorvane::crypto
