#pragma once
// CSV layout: one delimited line per record, ended by CRLF. Line breaks in the message become "#" (one
// trailing "#" dropped); a field that still holds the delimiter, a quote or a line break is quoted with its
// quotes doubled (RFC 4180), so every line reads back into the values meant. Each text ends at its first NUL
// byte. Every field is written in one pass: one vector scan finds the bytes that matter (the end, a quote, a
// line break, the delimiter's first byte), the bytes between them are copied as they are, and a field found
// to need quotes gets its opening quote put in front of what is already written. The line goes into a buffer
// that holds its worst case and then into the caller's at once. appendRecord does this straight from the
// agent's record, without keeping its texts.

#include <string_view>

#include "collector/formatters/event_formatter.h"

namespace dorvane::velmora {

class EventFormatterCSV : public EventFormatter {
  public:
    explicit EventFormatterCSV(const std::string& delimiter) : delimiter_(delimiter) {}

    std::string formatEvent() override;
    void appendEvent(std::string& out) override;
    void appendRecord(std::string& out, const PBEventLog& record) override;

    std::string delimiter_;

  private:
    std::string messageLine_;  // the message with its line breaks as "#", for a delimiter that holds one
};

// The message with CRLF and LF turned into "#".
std::string csvMessage(const std::string& message);

}  // namespace dorvane::velmora
