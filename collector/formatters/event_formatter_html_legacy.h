#pragma once
// Legacy HTML layout: a two-column label/value table per record; only the type cell is coloured.

#include "collector/formatters/event_formatter_html.h"

namespace dorvane::velmora {

class EventFormatterHtmlLegacy : public EventFormatterHtml {
  public:
    explicit EventFormatterHtmlLegacy(bool keepSpaces) : EventFormatterHtml(keepSpaces) {}

    std::string getFooter(const std::string& text) override;  // a rule row, then the shared footer
    std::string formatEvent() override;
    std::string getRowPrefix() override;
};

}  // namespace dorvane::velmora
