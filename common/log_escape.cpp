#include "common/log_escape.h"

namespace dorvane {

// Reserves the input length as a floor, since each escaped byte grows to two or four characters.
// Byte 0x1B gives "\x1B": 0x1B>>4 is 1 and 0x1B&0x0F is 11, which is 'B'.
std::string escapeForLog(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b == '\\') {
            out += "\\\\";
        } else if (b < 0x20 || b == 0x7F) {
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace dorvane
