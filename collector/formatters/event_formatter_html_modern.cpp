/*
 * Writes a record as a five-column table whose colours come from rowClass_. Pairs of fields share
 * a row, followed by the message, notes, hex dump and optional image rows. Coloured rows use
 * rowClass_ directly or with "light" appended, so its values line up with class names in
 * htmlModernHeader.
 */
#include "collector/formatters/event_formatter_html_modern.h"

namespace dorvane::velmora {

std::string EventFormatterHtmlModern::getRowPrefix() { return "<tr class=\"" + rowClass_ + "\">"; }

// Five cells: a padding cell, the first value, a spacer, the second value and a closing spacer.
// This is why full-width rows use colspan 5.
std::string EventFormatterHtmlModern::modernCells(const std::string& title1, const std::string& value1,
                                                  const std::string& title2,
                                                  const std::string& value2) const {
    const std::string& c = rowClass_;
    return "<td class=\"" + c + "\">&nbsp;&nbsp;&nbsp;</td><td nowrap class=\"" + c + "\" title=\"" + title1 +
           "\">" + value1 + "</td><td class=\"" + c + "\">&nbsp;</td><td nowrap class=\"" + c +
           "\" title=\"" + title2 + "\">" + value2 + "</td><td class=\"" + c + "\">&nbsp;</td>";
}

std::string EventFormatterHtmlModern::modernSpacerRow() const {
    return "<tr class=\"" + rowClass_ + "\"><td colspan=\"5\" class=\"" + rowClass_ +
           "\" style=\"font-size: 5px\">&nbsp;</td></tr>\r\n";
}

// Appending "light" picks the pale background, so "red" gives "redlight". A small blank row comes
// before the message.
std::string EventFormatterHtmlModern::modernMessageRows() const {
    return "<tr class=\"" + rowClass_ + "light\"><td colspan=\"5\" class=\"small\">&nbsp;</td></tr>\r\n" +
           "<tr class=\"" + rowClass_ +
           "light\">\r\n<td>&nbsp;</td>\r\n<td colspan=\"3\" class=\"small\" title=\"Event Message\">\r\n" +
           escapedMessage() + "<br></td><td>&nbsp;</td></tr>\r\n";
}

std::string EventFormatterHtmlModern::modernNotesRow() const {
    return "<tr class=\"gray\"><td>&nbsp;</td><td colspan=\"3\" class=\"small\" title=\"Filter Notes\">\r\n" +
           htmlEscape(notes_) + "</td><td>&nbsp;</td></tr>\r\n";
}

std::string EventFormatterHtmlModern::modernBinaryRow() const {
    return "<tr class=\"binary\"><td>&nbsp;</td><td colspan=\"3\" class=\"binary\" title=\"Binary "
           "Data\">\r\n" +
           binaryText_ + "</td><td>&nbsp;</td></tr>\r\n";
}

std::string EventFormatterHtmlModern::formatEvent() {
    std::string out = "<table cellpadding=\"0\" cellspacing=\"0\" width=\"100%\">" + modernSpacerRow();
    auto pairRow = [&](uint32_t keyA, uint32_t keyB, const char* title1, const std::string& value1,
                       const char* title2, const std::string& value2) {
        // A pair row appears when either of its fields is visible, and it then shows both values,
        // so a hidden field still shows beside a visible partner.
        if (visible(keyA) || visible(keyB))
            out += getRowPrefix() + modernCells(title1, value1, title2, value2) + getRowSuffix();
    };
    std::string type = htmlEscape(typeText_);
    // An opcode, when set, follows the type in parentheses, for example "Warning (Start)".
    if (!opcode_.empty()) type += " (" + htmlEscape(opcode_) + ")";
    pairRow(kFieldComputer, kFieldEventId, "Event Computer", htmlEscape(computer_), "Event ID", eventId_);
    pairRow(kFieldSource, kFieldCategory, "Event Source", htmlEscape(source_), "Event Category",
            htmlEscape(category_));
    pairRow(kFieldLog, kFieldDateTime, "Event Log", htmlEscape(log_), "Event Date/Time",
            htmlEscape(dateTime_));
    pairRow(kFieldType, kFieldEventNumber, "Event Type (Severity)", type, "Event Number",
            std::to_string(eventNumber_));
    // The user row appears only when a user is set; its second title and value are empty.
    if (visible(kFieldUser) && !user_.empty())
        out += getRowPrefix() + modernCells("Event User", htmlEscape(user_), "", "") + getRowSuffix();
    out += modernSpacerRow();
    if (visible(kFieldMessage) && !message_.empty()) out += modernMessageRows();
    if (visible(kFieldNotes) && !notes_.empty()) out += modernNotesRow();
    if (visible(kFieldBinary) && !binaryText_.empty()) out += modernBinaryRow();
    // The image path is the collector's own and goes in unescaped.
    if (!imageSource_.empty())
        out += "<tr><td colspan=\"5\" class=\"small\"><center><img src=\"" + imageSource_ +
               "\"></img></center></td></tr>\n";
    // The trailing "<br>" separates consecutive record tables.
    return out + "</table>\r\n<br>";
}

}  // namespace dorvane::velmora
