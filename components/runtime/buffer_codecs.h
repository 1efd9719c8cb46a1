#pragma once
// The byte-level algorithms behind StringBuffer's encodings, written once for both inline sizes. Each works
// on raw bytes: a "measure" call (out = null) returns the output size as a 64-bit count so that callers can
// refuse results past 2 GiB, and a second call writes exactly that many bytes. Internal to the runtime.

#include <cstdint>

namespace dorvane::components::codecs {

// Base64 with CR LF before every group that starts at a non-zero multiple of bytesPerLine (0: no breaks).
int64_t base64Encode(const uint8_t* in, int32_t n, int32_t bytesPerLine, char* out) noexcept;
// In place; returns the decoded length (never longer than n).
int32_t base64DecodeInPlace(char* text, int32_t n) noexcept;
int32_t quotedPrintableDecodeInPlace(char* text, int32_t n) noexcept;

int64_t hexEncode(const uint8_t* in, int32_t n, char* out) noexcept;
int64_t hexDecode(const char* text, char* out) noexcept;  // pairs up to the terminating zero

int64_t fold(const char* in, int32_t n, int32_t width, char* out) noexcept;
int64_t dotStuff(const char* in, int32_t n, char* out) noexcept;
int64_t encodedWords(const char* in, int32_t n, const char* charset, int32_t charsetLength,
                     char* out) noexcept;

}  // namespace dorvane::components::codecs
