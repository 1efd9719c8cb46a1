/*
 * Splits a configuration text into name, optional bracketed index and value, and reads the value
 * as a number, 64-bit number or flag. parse resets every field first, so one request can be parsed
 * again and again; the value helpers only read what the last parse left.
 */
#include "components/runtime/config_request.h"

#include <strings.h>

#include <cstring>

#include "components/runtime/result_codes.h"
#include "components/runtime/text_helpers.h"

namespace dorvane::components {
namespace {

bool hasHexPrefix(const StringBuffer& value) {
    return value.length() >= 2 && value.data()[0] == '0' &&
           (value.data()[1] == 'x' || value.data()[1] == 'X');
}

}  // namespace

int32_t ConfigRequest::parse(const char* text, bool escapes) noexcept {
    // Nothing from an earlier text survives a new parse.
    name.clear();
    value.clear();
    indexText.clear();
    index = -1;
    query = false;
    // A null text gives an empty set request, while an empty text gives a query.
    if (!text) return kOk;
    if (!*text) {
        query = true;
        return kOk;
    }
    const char* p = text;
    bool inIndex = false;
    for (; *p && *p != '='; ++p) {
        const char c = *p;
        int32_t rc = kOk;
        // "Header[2]=x" gives name "Header" and index 2; characters after the closing bracket join
        // the name again, so "A[1]B" names "AB".
        if (!inIndex && (c == '[' || c == '(')) {
            inIndex = true;
            indexText.clear();
        } else if (inIndex && (c == ']' || c == ')')) {
            inIndex = false;
            index = parseDecimal(indexText.data());
        } else if (inIndex) {
            rc = indexText.append(&c, 1);
        } else {
            rc = name.append(&c, 1);
        }
        if (rc != kOk) return rc;
    }
    if (inIndex) index = parseDecimal(indexText.data());  // an index left open still counts
    if (*p != '=') {
        query = true;
        return kOk;
    }
    ++p;
    while (*p == ' ') ++p;
    // "Name=" and "Name=   " are sets with an empty value, not queries.
    if (!*p) return kOk;
    const char* end = p + std::strlen(p);
    while (end > p && end[-1] == ' ') --end;
    if (*p == '"') {
        ++p;
    } else {
        // Escapes apply only to a value that opens with a quote.
        escapes = false;
    }
    // A trailing quote is dropped even when no opening quote was there.
    if (end > p && end[-1] == '"') --end;
    for (const char* q = p; q < end; ++q) {
        char c = *q;
        // A backslash as the last character is kept, because it has no next byte to take.
        if (escapes && c == '\\' && q + 1 < end) {
            ++q;
            switch (*q) {
                case 'r':
                    c = '\r';
                    break;
                case 'n':
                    c = '\n';
                    break;
                case 't':
                    c = '\t';
                    break;
                default:
                    c = *q;
                    break;
            }
        }
        if (const int32_t rc = value.append(&c, 1); rc != kOk) return rc;
    }
    return kOk;
}

bool ConfigRequest::nameIs(const char* key) const noexcept {
    return key && strcasecmp(name.data(), key) == 0;
}

int32_t ConfigRequest::intValue() const noexcept {
    // "0x1F" gives 31; anything else, "1F" included, is read as decimal.
    return hasHexPrefix(value) ? parseHex(value.data() + 2) : parseDecimal(value.data());
}

int64_t ConfigRequest::int64Value() const noexcept {
    return hasHexPrefix(value) ? parseHex64(value.data() + 2) : parseDecimal64(value.data());
}

bool ConfigRequest::boolValue() const noexcept {
    // "1" must match exactly, while "TRUE" and "yes" match in any case; every other text is false.
    return strcasecmp(value.data(), "TRUE") == 0 || strcasecmp(value.data(), "yes") == 0 ||
           strcmp(value.data(), "1") == 0;
}

}  // namespace dorvane::components
