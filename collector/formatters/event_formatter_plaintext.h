#pragma once
// Plain-text layout: one labelled line per visible field, a rule after the record, and a footer with the
// agents' statuses and versions.

#include "collector/formatters/event_formatter.h"

namespace dorvane::velmora {

class EventFormatterPlaintext : public EventFormatter {
  public:
    explicit EventFormatterPlaintext(bool keepSpaces) { keepSpaces_ = keepSpaces; }

    void setBinaryData(const std::string& bytes) override;  // stores the plain hex dump
    std::string getFooter(const std::string& text) override;
    std::string formatEvent() override;
};

}  // namespace dorvane::velmora
