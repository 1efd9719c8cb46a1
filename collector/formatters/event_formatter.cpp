/*
 * Base of the event formatters. Both setEvent overloads turn their input, whether C strings or a
 * record, into string views and pass them to setFields. setFields stores the fields, makes every
 * field visible, and picks the row class, colour index and fallback type text from the event type.
 * The free functions below build plain-text pieces and hex dumps for the concrete layouts.
 */
#include "collector/formatters/event_formatter.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "common/string_helpers.h"

namespace dorvane::velmora {

EventFormatter::EventFormatter() {
    // Slots 0 to 7 all start at code 255 until setMiniSlot replaces them.
    for (uint32_t slot = 0; slot < 8; ++slot) miniSlots_[slot] = 255;
}

void EventFormatter::setBinaryData(const std::string& bytes) { binaryText_ = bytes; }
std::string EventFormatter::getFooter(const std::string&) { return {}; }
std::string EventFormatter::getRowPrefix() { return {}; }
std::string EventFormatter::getRowSuffix() { return {}; }

namespace {

// A null pointer becomes an empty view, so the field is cleared rather than dereferenced.
std::string_view cText(const char* s) { return s ? std::string_view(s) : std::string_view(); }

// A record's text up to its first NUL byte: what the field has always shown.
std::string_view recordText(const std::string& s) {
    // strnlen is bounded by the size, so a text without a NUL is not read past its end. For
    // example, "ab\0cd" gives "ab".
    return std::string_view(s.data(), ::strnlen(s.data(), s.size()));
}

}  // namespace

void EventFormatter::setEvent(int64_t eventNumber, uint32_t eventType, int32_t eventId, const char* typeText,
                              const char* opcode, const char* source, const char* category, const char* log,
                              const char* user, const char* computer, const char* dateTime,
                              const char* message) {
    setFields(eventNumber, eventType, eventId, cText(typeText), cText(opcode), cText(source), cText(category),
              cText(log), cText(user), cText(computer), cText(dateTime));
    if (message) message_.assign(message);
}

void EventFormatter::setEvent(const PBEventLog& record) {
    // The severity is passed as the numeric event type that setFields switches on.
    const auto type = static_cast<uint32_t>(record.severity());
    setFields(record.eventnumber(), type, record.eventid(), eventTypeName(type), recordText(record.opcode()),
              recordText(record.source()), recordText(record.category()), recordText(record.log()),
              recordText(record.user()), recordText(record.computer()), recordText(record.strdatetime()));
    message_.assign(recordText(record.message()));
    // Every record sets its binary data, so none shows the bytes of the one before.
    setBinaryData(record.binary());
}

void EventFormatter::setFields(int64_t eventNumber, uint32_t eventType, int32_t eventId,
                               std::string_view typeText, std::string_view opcode, std::string_view source,
                               std::string_view category, std::string_view log, std::string_view user,
                               std::string_view computer, std::string_view dateTime) {
    // assign keeps each field's storage: no allocation per record once the fields are long enough.
    imageSource_.clear();
    eventNumber_ = eventNumber;
    eventType_ = eventType;
    // Sixteen characters hold any int32, since "-2147483648" is eleven.
    char number[16];
    const auto end = std::to_chars(number, number + sizeof number, eventId).ptr;
    eventId_.assign(number, end);
    typeText_.assign(typeText);
    opcode_.assign(opcode);
    source_.assign(source);
    category_.assign(category);
    log_.assign(log);
    user_.assign(user);
    computer_.assign(computer);
    dateTime_.assign(dateTime);
    // This resets every choice made through setFieldVisible for the previous record.
    for (uint32_t& flag : fieldVisible_) flag = 1;

    const char* fallback;
    // For example, type 2 gives "orange", index 1 and "Warning". Any type not listed, such as 4,
    // falls to the defaults "blue", 2 and "Information".
    switch (eventType) {
        case 1:
            rowClass_ = "red", colourIndex_ = 0, fallback = "Error";
            break;
        case 2:
            rowClass_ = "orange", colourIndex_ = 1, fallback = "Warning";
            break;
        case 8:
            rowClass_ = "blue", colourIndex_ = 2, fallback = "Audit Success";
            break;
        case 16:
            rowClass_ = "black", colourIndex_ = 3, fallback = "Audit Failure";
            break;
        case 128:
            rowClass_ = "red", colourIndex_ = 0, fallback = "Critical";
            break;
        default:
            rowClass_ = "blue", colourIndex_ = 2, fallback = "Information";
            break;
    }
    // The fallback replaces only an empty type text.
    if (typeText_.empty()) typeText_ = fallback;
}

void EventFormatter::setNotes(const char* notes) {
    if (notes) notes_ = notes;
}

std::string EventFormatter::agentVersionLine(const std::string& host) {
    // operator[] inserts an empty version for an unknown host, which the empty check then treats
    // as no line.
    const std::string& version = agentVersions_[host];
    return version.empty() ? std::string() : "Velmora v" + version + "\r\n";
}

void EventFormatter::clearHostFooter() {
    agentVersions_.clear();
    agentStatuses_.clear();
}

std::string hexDump(const uint8_t* bytes, size_t length, int mode) {
    if (mode != 0 && mode != 1) return {};
    // The dump is capped at 0xFFFF bytes, so any longer input is cut there.
    const size_t n = length < 0xFFFF ? length : 0xFFFF;
    const char* lineBreak = mode == 0 ? "\r\n" : "<br>\r\n";
    const char* labelFormat = mode == 0 ? "              %04X: " : "%04X: ";
    std::string out;
    out.reserve(n * 3 + n / 4 + (n / 16) * 24 + 8);
    char buf[32];
    for (size_t i = 0; i < n; ++i) {
        // The first label is written only when there is a byte, so an empty input gives an empty
        // text.
        if (i == 0) out += "0000: ";
        std::snprintf(buf, sizeof buf, "%02X ", bytes[i]);
        out += buf;
        const size_t k = i + 1;
        // After every sixteenth byte the line breaks and the next offset is labelled; k = 16
        // writes the label "0010: ". A dump of exactly 16 bytes therefore ends with that label.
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
    // out always holds ": ", so back() always has a character to read.
    if (out.back() != '\n') out += '\n';
    return out;
}

std::string plainTextHeader(const std::string& text) {
    std::string out = text;
    // An empty text gives only the rule line.
    if (!text.empty()) out += '\n';
    return out + std::string(64, '=') + '\n';
}

}  // namespace dorvane::velmora
