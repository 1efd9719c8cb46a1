#pragma once
// Text encodings: UTF-8 <-> UTF-16 (char16_t, never wchar_t) and the Windows code-page conversions.
// The local 8-bit code page (CP_ACP, CP_OEMCP, CP_THREAD_ACP) is UTF-8: GetACP answers 65001. Other Windows
// code page numbers are mapped to iconv encodings (codePageEncoding). All functions are thread-safe.

#include <cstdint>
#include <string>
#include <string_view>

namespace win32 {

inline constexpr uint32_t CP_ACP = 0;
inline constexpr uint32_t CP_OEMCP = 1;
inline constexpr uint32_t CP_THREAD_ACP = 3;
inline constexpr uint32_t CP_UTF7 = 65000;
inline constexpr uint32_t CP_UTF8 = 65001;
inline constexpr uint32_t MB_ERR_INVALID_CHARS = 0x08;
inline constexpr uint32_t WC_ERR_INVALID_CHARS = 0x80;

// UTF-8 → UTF-16. Bytes that do not form valid UTF-8 (bad sequences, overlong forms, surrogates, values
// beyond U+10FFFF) each give U+FFFD; with `valid` set, *valid reports whether there was none.
std::u16string utf8ToUtf16(std::string_view text, bool* valid = nullptr);
// UTF-16 → UTF-8. An unpaired surrogate gives U+FFFD (EF BF BD); *valid as above.
std::string utf16ToUtf8(std::u16string_view text, bool* valid = nullptr);

// The local 8-bit code page: 65001 (UTF-8) on this system.
uint32_t GetACP();
uint32_t GetOEMCP();

// The iconv name for a Windows code page (1252 → "CP1252", 28591 → "ISO-8859-1", 932 → "CP932", ...); the
// local code pages give "UTF-8". nullptr for a code page that is not known.
const char* codePageEncoding(uint32_t codePage);
// True when the code page is known and iconv on this system can convert it.
bool IsValidCodePage(uint32_t codePage);

// MultiByteToWideChar as on Windows: `length` -1 converts up to and including the NUL; `wideSize` 0 asks for
// the size needed (in UTF-16 units). Returns the units written (or needed); 0 on failure with the last error
// set: ERROR_INSUFFICIENT_BUFFER (output too small; the buffer's content is then unspecified),
// ERROR_NO_UNICODE_TRANSLATION (invalid input with MB_ERR_INVALID_CHARS), ERROR_INVALID_PARAMETER (unknown
// code page, null text, length 0). Without MB_ERR_INVALID_CHARS invalid input becomes U+FFFD.
int MultiByteToWideChar(uint32_t codePage, uint32_t flags, const char* text, int length, char16_t* wide,
                        int wideSize);
// WideCharToMultiByte as on Windows: `length` -1 converts up to and including the NUL; `size` 0 asks for the
// size needed (in bytes). Characters the code page cannot hold become `defaultChar` (or "?") and set
// *usedDefaultChar; for UTF-8 both must be null (else ERROR_INVALID_PARAMETER). Errors as
// MultiByteToWideChar.
int WideCharToMultiByte(uint32_t codePage, uint32_t flags, const char16_t* wide, int length, char* text,
                        int size, const char* defaultChar, bool* usedDefaultChar);

// Whole-string conveniences over the two calls above: empty on an unknown code page.
std::u16string multiByteToWide(uint32_t codePage, std::string_view text);
std::string wideToMultiByte(uint32_t codePage, std::u16string_view text);

}  // namespace win32
