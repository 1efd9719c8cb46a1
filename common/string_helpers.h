#pragma once
// Free text helpers between the two string worlds of the collector: Qt's QString (UTF-16) and 8-bit
// std::string (bytes; UTF-8 where text is meant, the local 8-bit code page is UTF-8 too). Wide texts are
// UTF-16 (std::u16string). Every function is reentrant and keeps no state; only qstringToUuid throws.
//
// Secrets: wipeString and wipeQString overwrite the secret's own storage in place before emptying it; use
// WipeOnExit to wipe a secret on every way out of a scope, and pass secrets by reference so that no stray
// copies are left behind.

#include <QString>
#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace dorvane {

// Conversions.
std::string qstringToLocal8Bit(const QString& text);
std::string qstringToUtf8(const QString& text);
std::u16string qstringToWide(const QString& text);
// Local 8-bit text → UTF-16, up to the first NUL; empty when the conversion fails.
std::u16string ansiToWide(const std::string& text);
// UTF-16 → UTF-8, up to the first NUL.
std::string wideToUtf8(const std::u16string& text);
std::string ansiToUtf8(const std::string& text);
QString uuidToQString(const boost::uuids::uuid& id);
std::string uuidToString(const boost::uuids::uuid& id);
// Throws std::runtime_error("invalid uuid string") for a text that is no identifier.
boost::uuids::uuid qstringToUuid(const QString& text);

// %NAME% expansion from the environment (names without case, unknown names kept), whole whatever its length;
// empty only when the expansion fails (never the input unexpanded).
QString expandEnvironment(const QString& text);
std::string expandEnvironmentA(const std::string& text);

// Numbers.
std::string intToString(int32_t value);
std::string toString(int32_t value);
std::string int64ToString(int64_t value);
std::u16string intToWideString(int32_t value);
std::string intToDecimalString(uint32_t value);
// Reads an unsigned 32-bit number from a text stream (leading blanks skipped, stops at the first character
// that does not fit) and returns it as signed; 0 when no number can be read.
int32_t stringToInt(const std::string& text);

// Text utilities.
// Replaces every occurrence of `pattern`, the search continuing after each inserted replacement.
void replaceAll(std::string& text, const std::string& pattern, const std::string& replacement);
// As replaceAll, but when the replacement starts with the pattern ("&" → "&amp;") an occurrence that already
// reads as the replacement is left alone, so applying it twice changes nothing more.
void replaceAllNonRecursive(std::string& text, const std::string& pattern, const std::string& replacement);
// Only A..Z change; bytes above 0x7F stay.
std::string toLower(const std::string& text);
// Keeps a..z, A..Z, 0..9 and the blank.
std::string stripNonAlphanumeric(const std::string& text);
std::string joinStrings(const std::vector<std::string>& parts, const std::string& separator);
// The text before the first `delimiter`, or the whole text.
std::string substringBefore(const std::string& delimiter, const std::string& text);
// The tokens of a StringTokenizer: escapes honoured, no empty pieces.
std::vector<std::string> splitString(const std::string& text, const std::string& delimiter);
// True when `text` ends with `suffix`.
inline bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Overwrite the secret's storage in place (stores the compiler keeps), then empty the text. A QString whose
// storage other QStrings still share is only released: its last holder's wipe overwrites it.
void wipeString(std::string& secret);
void wipeQString(QString& secret);

// Wipes the referenced secret when the scope ends, however it ends.
class WipeOnExit {
  public:
    explicit WipeOnExit(std::string& secret) : text_(&secret) {}
    explicit WipeOnExit(QString& secret) : qtext_(&secret) {}
    ~WipeOnExit() {
        if (text_ != nullptr) wipeString(*text_);
        if (qtext_ != nullptr) wipeQString(*qtext_);
    }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

  private:
    std::string* text_ = nullptr;
    QString* qtext_ = nullptr;
};

namespace detail {
// Overwrites the characters of a QString that owns its storage alone, without releasing it; false (and
// nothing written) when the storage is shared or read-only. wipeQString's first step; exposed for its test.
bool overwriteQStringInPlace(QString& secret);
}  // namespace detail

}  // namespace dorvane
