/*
 * Implements conversions between QString, 8-bit and UTF-16 text, as well as number formatting,
 * search-and-replace, splitting and the wiping of secrets. Code-page conversions and environment
 * expansion go through the win32 wrappers, and splitString hands its work to StringTokenizer.
 * expandEnvironment and expandEnvironmentA share expandWhole, which retries with a larger buffer.
 * No function keeps state between calls.
 */
#include "common/string_helpers.h"

#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cinttypes>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "common/string_tokenizer.h"
#include "platform/win32/codepage.h"
#include "platform/win32/environment.h"

namespace dorvane {
namespace {

constexpr uint32_t kExpandBufferSize = 260;
constexpr int kExpandAttempts = 3;

// The expansion of `source`, whole: most paths fit the usual 260 characters, a longer one (a deep
// installation directory) gets a buffer of the size the first call asked for. The result is never cut, and a
// failure never gives the input back unexpanded: as a path it would lead below the working directory. Empty
// when the expansion fails, or when the environment keeps growing between the calls.
template <typename Char>
std::basic_string<Char> expandWhole(const Char* source, uint32_t (*expand)(const Char*, Char*, uint32_t)) {
    // Each call returns the number of characters needed, including the terminator. A 300-character
    // expansion therefore first returns 301 against the 260-character buffer; the buffer grows to
    // 301, and the second call fits and returns 301.
    std::basic_string<Char> buffer(kExpandBufferSize, Char{});
    for (int attempt = 0; attempt < kExpandAttempts; ++attempt) {
        const uint32_t needed = expand(source, buffer.data(), static_cast<uint32_t>(buffer.size()));
        if (needed == 0) break;
        // Building from c_str() stops at the terminator, dropping the unused tail of the buffer.
        if (needed <= buffer.size()) return std::basic_string<Char>(buffer.c_str());
        buffer.assign(needed, Char{});
    }
    return {};
}

// Overwrites `count` characters through volatile stores, so the compiler cannot drop them as dead.
template <typename Char>
void overwrite(Char* data, size_t count, Char with) {
    volatile Char* p = data;
    for (size_t i = 0; i < count; ++i) p[i] = with;
}

}  // namespace

std::string qstringToLocal8Bit(const QString& text) { return text.toLocal8Bit().toStdString(); }

std::string qstringToUtf8(const QString& text) { return text.toUtf8().toStdString(); }

std::u16string qstringToWide(const QString& text) {
    // The length comes from the QString, so embedded NULs are kept, unlike the Win32 conversions
    // below, which stop at the first NUL.
    return std::u16string(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<size_t>(text.size()));
}

std::u16string ansiToWide(const std::string& text) {
    // The length counts the terminator, so the converted text ends in a NUL where the c_str() copy
    // stops; the wide buffer gets as many units as the input has bytes.
    const int length = static_cast<int>(text.size()) + 1;
    std::u16string buffer(static_cast<size_t>(length), u'\0');
    const int n = win32::MultiByteToWideChar(win32::CP_ACP, 0, text.c_str(), length, buffer.data(), length);
    if (n == 0) return {};
    return std::u16string(buffer.c_str());
}

std::string wideToUtf8(const std::u16string& text) {
    if (text.empty()) return {};
    const int length = static_cast<int>(text.size());
    // The first pass has no buffer and only measures; passing the length rather than -1 means no
    // terminator is counted or written.
    const int needed =
        win32::WideCharToMultiByte(win32::CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return {};
    std::string buffer(static_cast<size_t>(needed), '\0');
    win32::WideCharToMultiByte(win32::CP_UTF8, 0, text.data(), length, buffer.data(), needed, nullptr,
                               nullptr);
    return std::string(buffer.c_str());
}

std::string ansiToUtf8(const std::string& text) { return wideToUtf8(ansiToWide(text)); }

QString uuidToQString(const boost::uuids::uuid& id) { return QString::fromStdString(uuidToString(id)); }

std::string uuidToString(const boost::uuids::uuid& id) { return boost::uuids::to_string(id); }

boost::uuids::uuid qstringToUuid(const QString& text) {
    try {
        return boost::uuids::string_generator()(qstringToUtf8(text));
    } catch (const std::exception&) {
        throw std::runtime_error("invalid uuid string");
    }
}

QString expandEnvironment(const QString& text) {
    const std::u16string source = qstringToWide(text);
    return QString::fromStdU16String(expandWhole(source.c_str(), &win32::ExpandEnvironmentStringsW));
}

std::string expandEnvironmentA(const std::string& text) {
    return expandWhole(text.c_str(), &win32::ExpandEnvironmentStringsA);
}

std::string intToString(int32_t value) {
    // 16 bytes hold the longest value, "-2147483648", with its NUL.
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%d", value);
    return buffer;
}

std::string toString(int32_t value) { return intToString(value); }

std::string int64ToString(int64_t value) {
    // 24 bytes hold the 20 characters of the most negative 64-bit value and the NUL.
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%" PRId64, value);
    return buffer;
}

std::u16string intToWideString(int32_t value) {
    const std::string digits = intToString(value);
    // Digits and the minus sign are ASCII, so widening each byte to char16_t gives the same text.
    return std::u16string(digits.begin(), digits.end());
}

std::string intToDecimalString(uint32_t value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

int32_t stringToInt(const std::string& text) {
    std::stringstream stream;
    stream << text;
    uint32_t value = 0;
    // A text of "4294967295" is read whole and returned as -1 through the cast.
    stream >> value;
    return static_cast<int32_t>(value);
}

void replaceAll(std::string& text, const std::string& pattern, const std::string& replacement) {
    if (pattern.empty()) return;
    for (size_t at = text.find(pattern); at != std::string::npos;
         at = text.find(pattern, at + replacement.size())) {
        text.replace(at, pattern.size(), replacement);
    }
}

void replaceAllNonRecursive(std::string& text, const std::string& pattern, const std::string& replacement) {
    if (pattern.empty()) return;
    // find returning 0 means the replacement begins with the pattern; in any other case no guard
    // is needed and the plain replaceAll runs.
    if (replacement.find(pattern) != 0) {
        replaceAll(text, pattern, replacement);
        return;
    }
    for (size_t at = text.find(pattern); at != std::string::npos;
         at = text.find(pattern, at + replacement.size())) {
        // For "&" to "&amp;" in "&amp; &": the first "&" already reads "&amp;" and is skipped, and
        // the second is replaced, giving "&amp; &amp;".
        if (text.compare(at, replacement.size(), replacement) != 0)
            text.replace(at, pattern.size(), replacement);
    }
}

std::string toLower(const std::string& text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string stripNonAlphanumeric(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ')
            out.push_back(c);
    }
    return out;
}

std::string joinStrings(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    for (const std::string& part : parts) {
        out += part;
        out += separator;
    }
    // Drops the separator added after the last part; no parts give an empty text.
    if (!parts.empty()) out.resize(out.size() - separator.size());
    return out;
}

std::string substringBefore(const std::string& delimiter, const std::string& text) {
    const size_t at = text.find(delimiter);
    return at == std::string::npos ? text : text.substr(0, at);
}

std::vector<std::string> splitString(const std::string& text, const std::string& delimiter) {
    std::vector<std::string> parts;
    StringTokenizer tokenizer(text, delimiter);
    while (tokenizer.nextToken()) parts.push_back(tokenizer.token());
    return parts;
}

void wipeString(std::string& secret) {
    // Take the whole allocation, so that what a shorter value left behind goes too; this never reallocates.
    secret.resize(secret.capacity());
    overwrite(secret.data(), secret.size(), ' ');
    secret.clear();
}

namespace detail {
bool overwriteQStringInPlace(QString& secret) {
    if (secret.data_ptr().needsDetach()) return false;  // shared with other copies, or read-only
    // data() does not copy here: the storage is ours alone.
    overwrite(reinterpret_cast<char16_t*>(secret.data()), static_cast<size_t>(secret.capacity()), u'\0');
    return true;
}
}  // namespace detail

void wipeQString(QString& secret) {
    // The result is not needed: when the storage is shared, clear() releases only this holder's
    // reference.
    detail::overwriteQStringInPlace(secret);
    secret.clear();
}

}  // namespace dorvane
