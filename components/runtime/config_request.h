#pragma once
// One configuration text of a component, "name=value" or a name alone (a query for the current value).
// The name may carry an index in brackets or parentheses ("Header[2]", "Header(2)"); the value loses the
// blanks after "=" and at its end and its surrounding double quotes. With escapes on, a backslash takes the
// next byte (r, n and t give CR, LF and tab); the components' Config method parses with escapes off.
// Never throws; 200 when memory runs out.

#include <cstdint>

#include "components/runtime/string_buffer.h"

namespace dorvane::components {

struct ConfigRequest {
    StringBuffer name;
    StringBuffer value;
    StringBuffer indexText;
    int32_t index = -1;  // -1 when the name carries none
    bool query = false;  // no "=" in the text: the caller asks for the value

    int32_t parse(const char* text, bool escapes) noexcept;
    bool nameIs(const char* key) const noexcept;  // ASCII case folded
    int32_t intValue() const noexcept;            // "0x"/"0X" prefix: hexadecimal, else decimal
    uint32_t uintValue() const noexcept { return uint32_t(intValue()); }
    int64_t int64Value() const noexcept;
    bool boolValue() const noexcept;  // "TRUE", "yes" or "1", any case
};

}  // namespace dorvane::components
