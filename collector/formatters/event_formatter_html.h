#pragma once
// What the two HTML layouts share: the HTML hex dump, the footer with the agents' statuses and versions, the
// row end, and the free functions that build document heads and ends. A document is a head, one formatEvent
// text per record, and an end (getFooter, or htmlLegacyFooter in legacy files). Every value that comes from
// an agent (fields, notes, host names, statuses, versions) is HTML-escaped; the markup the formatter makes
// itself (hex-dump line breaks, the collector's own image path, configured texts) is not.

#include "collector/formatters/event_formatter.h"

namespace dorvane::velmora {

class EventFormatterHtml : public EventFormatter {
  public:
    void setBinaryData(const std::string& bytes) override;  // stores the HTML hex dump
    std::string getFooter(const std::string& text) override;
    std::string getRowSuffix() override;

  protected:
    explicit EventFormatterHtml(bool keepSpaces) { keepSpaces_ = keepSpaces; }

    std::string escapedMessage() const;
};

// &, <, > and " as entities.
std::string htmlEscape(const std::string& text);

// Each line of `text` (split at LF; empty pieces vanish, a trailing CR is dropped) followed by "<br>\r\n".
// With `escape` the line is HTML-escaped and, with `keepSpaces` too, blanks become "&nbsp;".
std::string htmlLines(const std::string& text, bool escape, bool keepSpaces);

// Head of a legacy document: font family (default "Verdana") and size (default "11px") from the settings.
std::string htmlLegacyHeader(const std::string& charset, const std::string& text,
                             const std::string& fontFamily, const std::string& fontSize,
                             bool withContentType);
// Head of a modern document with its fixed style sheet.
std::string htmlModernHeader(const std::string& text);
std::string htmlLegacyFooter(const std::string& text, const std::string& note);
std::string htmlCenteredNote(const std::string& note);

// Class of the legacy type cell: "red" for 1 and 128, "orange" for 2, "blue" for 4, none otherwise.
std::string legacyTypeClass(uint32_t eventType);
std::string legacyCell(const std::string& label, const std::string& value, bool alignTop,
                       const std::string& cellClass);

}  // namespace dorvane::velmora
