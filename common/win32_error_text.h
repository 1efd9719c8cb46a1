#pragma once
// The system's English message for a Win32 error code, as one line without a trailing blank ("The system
// cannot find the file specified."), in 8-bit and UTF-16 form. A code without a text gives its signed decimal
// digits
// ("-2147024894" for 0x80070002). Reentrant; never throws.

#include <cstdint>
#include <string>

namespace dorvane {

std::string win32ErrorText(uint32_t code);
std::u16string win32ErrorTextW(uint32_t code);

}  // namespace dorvane
