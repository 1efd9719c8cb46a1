#pragma once
// One part of a MIME body (MimeBuilder) and the transfer-encoding table both ways.

#include <cstdint>

#include "components/runtime/string_buffer.h"

namespace dorvane::components {

// Transfer encodings: 0 "7bit", 1 "quoted-printable", 2 "base64", 3 "8bit", 4 "binary" (0, 3 and 4 are
// copied as they are), 5 "unknown" (the body is left out).
inline constexpr int32_t kMimeEncodingCount = 6;
// The header value of an encoding index; null outside 0 .. 5.
const char* mimeEncodingName(int32_t encoding) noexcept;
// The index of a header value (case ignored, blanks and tabs skipped); 6 when none matches.
int32_t mimeEncodingIndex(const char* value) noexcept;

struct MimePart {
    int32_t encoding = 0;
    int64_t size = 0;  // of the data or of the source file
    StringBuffer contentType;
    StringBuffer contentId;
    StringBuffer contentTypeAttributes;
    StringBuffer disposition;
    StringBuffer dispositionAttributes;
    StringBuffer sourceFile;  // wins over the data while set
    StringBuffer data;
    StringBuffer filename;
    StringBuffer name;
    StringBuffer headerBlock;  // regenerated after every setter, or set raw
};

}  // namespace dorvane::components
