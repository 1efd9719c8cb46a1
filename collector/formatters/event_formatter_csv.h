#pragma once
// CSV layout: one delimited line per record, ended by CRLF. Line breaks in the message become "#" (one trailing
// "#" dropped); a field that still holds the delimiter, a quote or a line break is quoted with its quotes doubled
// (RFC 4180), so every line reads back into the values meant.

#include "collector/formatters/event_formatter.h"

namespace dorvane::velmora {

class EventFormatterCSV : public EventFormatter {
public:
    explicit EventFormatterCSV(const std::string& delimiter) : delimiter_(delimiter) {}

    std::string formatEvent() override;

    std::string delimiter_;
};

// The message with CRLF and LF turned into "#".
std::string csvMessage(const std::string& message);

}  // namespace dorvane::velmora
