#pragma once
// Modern HTML layout: a coloured five-column table per record under a fixed style sheet; the colours follow
// the record's row class ("red", "orange", "blue", "black").

#include "collector/formatters/event_formatter_html.h"

namespace dorvane::velmora {

class EventFormatterHtmlModern : public EventFormatterHtml {
  public:
    explicit EventFormatterHtmlModern(bool keepSpaces) : EventFormatterHtml(keepSpaces) {}

    std::string formatEvent() override;
    std::string getRowPrefix() override;

    // Titles and values are inserted as given: callers pass escaped agent values.
    std::string modernCells(const std::string& title1, const std::string& value1, const std::string& title2,
                            const std::string& value2) const;
    std::string modernSpacerRow() const;
    std::string modernMessageRows() const;
    std::string modernNotesRow() const;
    std::string modernBinaryRow() const;
};

}  // namespace dorvane::velmora
