/*
 * Reads variables straight from environ the Windows way: names match without regard to case, an
 * exact match wins, and VELMORA_HOME falls back to its default. expandEnvironmentString replaces
 * %NAME% pieces through environmentValue. The ExpandEnvironmentStrings forms wrap it with the
 * Windows buffer contract, and the W form converts through UTF-8 before expanding and back after.
 */
#include "platform/win32/environment.h"

#include <strings.h>

#include <cstring>

#include "platform/win32/codepage.h"
#include "platform/win32/errors.h"

extern char** environ;

namespace win32 {
namespace {

// Lengths are compared first so strncasecmp covers exactly the shared length: "PATH" matches
// "path" but not "PATHX".
bool equalNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::optional<std::string> environmentValue(std::string_view name) {
    // An empty installation directory is no directory: it counts as unset, here as in velmoraHome(), so that
    // "%VELMORA_HOME%/logs" never becomes "/logs".
    const bool home = equalNoCase(name, kVelmoraHomeVariable);
    // An empty name, or one holding '=', cannot name an entry because an entry's name ends at its
    // first '='; such a name skips the scan and gives nullopt.
    if (!name.empty() && name.find('=') == std::string_view::npos) {
        const char* caseless = nullptr;
        // One pass over environ. An exact match returns at once, while only the first
        // case-insensitive match is remembered. With Path=/a before PATH=/b, asking for PATH gives
        // /b and asking for path gives /a.
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            const char* eq = std::strchr(*entry, '=');
            // Entries without '=' are skipped. For VELMORA_HOME empty values are skipped too, so
            // VELMORA_HOME= followed by velmora_home=/x yields /x, and VELMORA_HOME= alone yields
            // the default.
            if (eq == nullptr || (home && eq[1] == '\0')) continue;
            const std::string_view entryName(*entry, eq - *entry);
            if (entryName == name) return std::string(eq + 1);
            if (caseless == nullptr && equalNoCase(entryName, name)) caseless = eq + 1;
        }
        if (caseless != nullptr) return std::string(caseless);
    }
    // Reached whenever no non-empty entry matched, in any spelling of the name.
    if (home) return std::string(kDefaultVelmoraHome);
    return std::nullopt;
}

// The dereference cannot fail, because environmentValue never returns nullopt for this name.
std::string velmoraHome() { return *environmentValue(kVelmoraHomeVariable); }

std::string expandEnvironmentString(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const size_t open = text.find('%', i);
        if (open == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, open - i));
        // A '%' without a partner copies the rest verbatim, so "50% off" stays as written.
        const size_t close = text.find('%', open + 1);
        if (close == std::string_view::npos) {
            out.append(text.substr(open));
            break;
        }
        // The name lies between the two '%'. "%%" gives an empty name, which environmentValue
        // rejects, so "%%" is kept.
        const std::optional<std::string> value = environmentValue(text.substr(open + 1, close - open - 1));
        if (value) {
            out.append(*value);
        } else {
            out.append(text.substr(open, close - open + 1));  // unknown: kept as written
        }
        // Scanning resumes after the closing '%'. With X unset, "%X%Y%" keeps "%X%" and copies
        // "Y%" as text, because the '%' after X closed X and cannot also open Y.
        i = close + 1;
    }
    return out;
}

uint32_t ExpandEnvironmentStringsA(const char* source, char* destination, uint32_t size) {
    if (source == nullptr || (destination == nullptr && size != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::string expanded = expandEnvironmentString(source);
    // needed counts the NUL. A size of 0 with a null destination only asks for this number.
    const uint32_t needed = static_cast<uint32_t>(expanded.size() + 1);
    // When the buffer is too small nothing is written, and the returned number above size is the
    // only sign of failure.
    if (needed <= size) std::memcpy(destination, expanded.c_str(), needed);
    return needed;
}

uint32_t ExpandEnvironmentStringsW(const char16_t* source, char16_t* destination, uint32_t size) {
    if (source == nullptr || (destination == nullptr && size != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Expanded as UTF-8 and converted back. needed counts UTF-16 units of the result, which can
    // differ from its UTF-8 byte count.
    const std::u16string expanded = utf8ToUtf16(expandEnvironmentString(utf16ToUtf8(source)));
    const uint32_t needed = static_cast<uint32_t>(expanded.size() + 1);
    if (needed <= size) std::copy(expanded.c_str(), expanded.c_str() + needed, destination);
    return needed;
}

}  // namespace win32
