/*
 * Turns a Win32 error code into the system's message text through FormatMessage, in an 8-bit and a
 * UTF-16 form that share the same flags, language and fallback. When the system has no text for
 * the code, the code's signed decimal digits are returned instead. Otherwise the one-line message
 * loses the single blank that the width mask leaves at its end.
 */
#include "common/win32_error_text.h"

#include <cstdio>

#include "platform/win32/errors.h"

namespace dorvane {
namespace {

constexpr uint32_t kBufferSize = 256;
constexpr uint32_t kFlags = win32::FORMAT_MESSAGE_FROM_SYSTEM | win32::FORMAT_MESSAGE_MAX_WIDTH_MASK;
constexpr uint32_t kLanguage = win32::MAKELANGID(win32::LANG_NEUTRAL, win32::SUBLANG_SYS_DEFAULT);

std::string decimal(uint32_t code) {
    // 16 bytes hold the longest result, the 11 characters of "-2147483648" and the NUL.
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%d", static_cast<int32_t>(code));
    return buffer;
}

// The width mask turns the text's line end into one blank; it is not part of the message.
template <typename Text>
Text withoutTrailingBlank(Text text) {
    if (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

}  // namespace

std::string win32ErrorText(uint32_t code) {
    char buffer[kBufferSize] = {};
    const uint32_t n = win32::FormatMessageA(kFlags, nullptr, code, kLanguage, buffer, kBufferSize, nullptr);
    // A count of 0 means FormatMessage produced no text.
    if (n == 0) return decimal(code);
    return withoutTrailingBlank(std::string(buffer, n));
}

std::u16string win32ErrorTextW(uint32_t code) {
    char16_t buffer[kBufferSize] = {};
    const uint32_t n = win32::FormatMessageW(kFlags, nullptr, code, kLanguage, buffer, kBufferSize, nullptr);
    if (n == 0) {
        const std::string digits = decimal(code);
        // The digits are ASCII, so widening each char gives the same text in UTF-16.
        return std::u16string(digits.begin(), digits.end());
    }
    return withoutTrailingBlank(std::u16string(buffer, n));
}

}  // namespace dorvane
