/*
 * Maps transfer-encoding indexes to header names and back through one table of six names.
 * mimeEncodingIndex tries each name against the value, skipping spaces and tabs anywhere in it and
 * lowering its letters, so " Base 64" gives 2.
 */
#include "components/mail/mime_part.h"

#include <cctype>

namespace dorvane::components {

namespace {
constexpr const char* kEncodingNames[kMimeEncodingCount] = {"7bit", "quoted-printable", "base64",
                                                            "8bit", "binary",           "unknown"};
}  // namespace

const char* mimeEncodingName(int32_t encoding) noexcept {
    return encoding >= 0 && encoding < kMimeEncodingCount ? kEncodingNames[encoding] : nullptr;
}

int32_t mimeEncodingIndex(const char* value) noexcept {
    if (value == nullptr) return kMimeEncodingCount;
    for (int32_t i = 0; i < kMimeEncodingCount; ++i) {
        const char* name = kEncodingNames[i];
        const char* p = value;
        for (;; ++p) {
            while (*p == ' ' || *p == '\t') ++p;
            if (*name == '\0' || *p == '\0') break;
            if (std::tolower(static_cast<unsigned char>(*p)) != *name) break;
            ++name;
        }
        // Only a full match counts: both strings must end together.
        if (*name == '\0' && *p == '\0') return i;
    }
    return kMimeEncodingCount;
}

}  // namespace dorvane::components
