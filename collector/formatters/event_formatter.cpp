#include "collector/formatters/event_formatter.h"

#include <cstdio>

#include "common/string_helpers.h"

namespace dorvane::velmora {

EventFormatter::EventFormatter() {
    for (uint32_t slot = 0; slot < 8; ++slot) miniSlots_[slot] = 255;
}

void EventFormatter::setBinaryData(const std::string& bytes) { binaryText_ = bytes; }
std::string EventFormatter::getFooter(const std::string&) { return {}; }
std::string EventFormatter::getRowPrefix() { return {}; }
std::string EventFormatter::getRowSuffix() { return {}; }

void EventFormatter::setEvent(int64_t eventNumber, uint32_t eventType, int32_t eventId, const char* typeText,
                              const char* opcode, const char* source, const char* category, const char* log,
                              const char* user, const char* computer, const char* dateTime, const char* message) {
    auto text = [](const char* s) { return s ? std::string(s) : std::string(); };
    imageSource_.clear();
    eventNumber_ = eventNumber;
    eventType_ = eventType;
    eventId_ = std::to_string(eventId);
    typeText_ = text(typeText);
    opcode_ = text(opcode);
    source_ = text(source);
    category_ = text(category);
    log_ = text(log);
    user_ = text(user);
    computer_ = text(computer);
    dateTime_ = text(dateTime);
    if (message) message_ = message;
    for (uint32_t key = kFieldLog; key <= kFieldNotes; ++key) fieldVisible_[key] = 1;

    const char* fallback;
    switch (eventType) {
        case 1: rowClass_ = "red", colourIndex_ = 0, fallback = "Error"; break;
        case 2: rowClass_ = "orange", colourIndex_ = 1, fallback = "Warning"; break;
        case 8: rowClass_ = "blue", colourIndex_ = 2, fallback = "Audit Success"; break;
        case 16: rowClass_ = "black", colourIndex_ = 3, fallback = "Audit Failure"; break;
        case 128: rowClass_ = "red", colourIndex_ = 0, fallback = "Critical"; break;
        default: rowClass_ = "blue", colourIndex_ = 2, fallback = "Information"; break;
    }
    if (typeText_.empty()) typeText_ = fallback;
}

void EventFormatter::setNotes(const char* notes) {
    if (notes) notes_ = notes;
}

std::string EventFormatter::agentVersionLine(const std::string& host) {
    const std::string& version = agentVersions_[host];
    return version.empty() ? std::string() : "Velmora v" + version + "\r\n";
}

void EventFormatter::clearHostFooter() {
    agentVersions_.clear();
    agentStatuses_.clear();
}

std::string hexDump(const uint8_t* bytes, size_t length, int mode) {
    if (mode != 0 && mode != 1) return {};
    const size_t n = length < 0xFFFF ? length : 0xFFFF;
    const char* lineBreak = mode == 0 ? "\r\n" : "<br>\r\n";
    const char* labelFormat = mode == 0 ? "              %04X: " : "%04X: ";
    std::string out;
    out.reserve(n * 3 + n / 4 + (n / 16) * 24 + 8);
    char buf[32];
    for (size_t i = 0; i < n; ++i) {
        if (i == 0) out += "0000: ";
        std::snprintf(buf, sizeof buf, "%02X ", bytes[i]);
        out += buf;
        const size_t k = i + 1;
        if (k % 16 == 0) {
            out += lineBreak;
            std::snprintf(buf, sizeof buf, labelFormat, unsigned(k));
            out += buf;
        } else if (k % 4 == 0) {
            out += ' ';
        }
    }
    return out;
}

std::string plainMessage(const std::string& text) {
    std::string out = text;
    replaceAll(out, ".\n", "\n");
    replaceAll(out, ".\r\n", "\n");
    return out;
}

std::string plainField(const std::string& label, const std::string& value) {
    std::string out = label + ": " + value;
    if (out.back() != '\n') out += '\n';
    return out;
}

std::string plainTextHeader(const std::string& text) {
    std::string out = text;
    if (!text.empty()) out += '\n';
    return out + std::string(64, '=') + '\n';
}

}  // namespace dorvane::velmora
