#pragma once
// CSV layout: one delimited line per record, ended by CRLF. Line breaks in the message become "#" (one
// trailing
// "#" dropped); a field that still holds the delimiter, a quote or a line break is quoted with its quotes
// doubled (RFC 4180), so every line reads back into the values meant. appendEvent looks at each byte of a
// field once to decide its quoting and writes straight into the caller's buffer; the only storage of its own
// is the message with its line breaks replaced, reused from record to record.

#include <string_view>

#include "collector/formatters/event_formatter.h"

namespace dorvane::velmora {

class EventFormatterCSV : public EventFormatter {
  public:
    explicit EventFormatterCSV(const std::string& delimiter) : delimiter_(delimiter) {}

    std::string formatEvent() override;
    void appendEvent(std::string& out) override;

    std::string delimiter_;

  private:
    bool needsQuotes(std::string_view value) const;
    void appendField(std::string& out, std::string_view value) const;

    std::string messageLine_;  // message_ with its line breaks as "#"
};

// The message with CRLF and LF turned into "#".
std::string csvMessage(const std::string& message);

}  // namespace dorvane::velmora
