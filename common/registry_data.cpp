/*
 * Renders each typed registry value into the bytes that RegSetValueExW takes. Texts go through
 * appendText, which writes each UTF-16 code unit low byte first and then two zero bytes. Numbers
 * go through dwordBytes, least significant byte first.
 */
#include "common/registry_data.h"

namespace dorvane {

namespace {
void appendText(std::vector<uint8_t>& out, const QString& text) {
    for (QChar c : text) {
        out.push_back(static_cast<uint8_t>(c.unicode() & 0xff));
        out.push_back(static_cast<uint8_t>(c.unicode() >> 8));
    }
    out.push_back(0);
    out.push_back(0);
}

std::vector<uint8_t> dwordBytes(uint32_t n) {
    return {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
            static_cast<uint8_t>(n >> 24)};
}
}  // namespace

std::vector<uint8_t> registryTextBytes(const QString& text) {
    std::vector<uint8_t> out;
    // Two bytes per code unit plus the terminator; for example, "ab" reserves 6 bytes and becomes
    // 61 00 62 00 00 00.
    out.reserve(static_cast<size_t>(text.size()) * 2 + 2);
    appendText(out, text);
    return out;
}

std::vector<uint8_t> RegSz::toBytes() const { return registryTextBytes(text); }
std::vector<uint8_t> RegExpandSz::toBytes() const { return registryTextBytes(text); }
std::vector<uint8_t> RegDword::toBytes() const { return dwordBytes(number); }
std::vector<uint8_t> RegLittleEndian::toBytes() const { return dwordBytes(number); }

std::vector<uint8_t> RegMultiSz::toBytes() const {
    std::vector<uint8_t> out;
    for (const QString& text : texts) appendText(out, text);
    // This pair follows the last text's own terminator and closes the list with a double NUL; an
    // empty list gives just 00 00.
    out.push_back(0);
    out.push_back(0);
    return out;
}

}  // namespace dorvane
