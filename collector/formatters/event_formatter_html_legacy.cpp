/*
 * Writes a record as a two-column table: a rule row, then one label/value row per shown field in a
 * fixed order, built from a row table and legacyCell. The footer puts a rule row before the shared
 * HTML footer.
 */
#include "collector/formatters/event_formatter_html_legacy.h"

namespace dorvane::velmora {
namespace {
const char kRuleRow[] = "<tr><th colspan=\"2\"><hr noshade size=\"1\" /></th></tr>\r\n";
}

std::string EventFormatterHtmlLegacy::getRowPrefix() { return "<tr>"; }

std::string EventFormatterHtmlLegacy::getFooter(const std::string& text) {
    return kRuleRow + EventFormatterHtml::getFooter(text);
}

std::string EventFormatterHtmlLegacy::formatEvent() {
    struct Row {
        const char* label;
        uint32_t key;
        std::string value;
        bool alignTop;
        std::string cellClass;
        bool onlyWhenSet;
    };
    // Agent texts are escaped here. The number is digits only, the message arrives escaped from
    // escapedMessage, and the hex dump is already markup. Only the type row gets a class, chosen
    // from eventType_.
    const Row rows[] = {
        {"EVENT #", kFieldEventNumber, std::to_string(eventNumber_), false, "", false},
        {"EVENT LOG", kFieldLog, htmlEscape(log_), false, "", false},
        {"EVENT TYPE", kFieldType, htmlEscape(typeText_), false, legacyTypeClass(eventType_), false},
        {"OPCODE", kFieldOpcode, htmlEscape(opcode_), false, "", true},
        {"SOURCE", kFieldSource, htmlEscape(source_), false, "", false},
        {"CATEGORY", kFieldCategory, htmlEscape(category_), false, "", true},
        {"EVENT ID", kFieldEventId, eventId_, false, "", false},
        {"USERNAME", kFieldUser, htmlEscape(user_), false, "", true},
        {"DATE / TIME", kFieldDateTime, htmlEscape(dateTime_), false, "", false},
        {"COMPUTERNAME&nbsp;", kFieldComputer, htmlEscape(computer_), false, "", false},
        {"MESSAGE", kFieldMessage, escapedMessage(), true, "", false},
        {"BINARY", kFieldBinary, binaryText_, true, "", true},
        {"NOTES", kFieldNotes, htmlEscape(notes_), true, "", true},
    };
    std::string out = "<table cellpadding=\"0\" cellspacing=\"0\" width=\"100%\">";
    out += kRuleRow;
    for (const Row& row : rows) {
        // A row is skipped when its field is hidden, or when it is optional and empty; required
        // rows show even when their value is empty.
        if (!visible(row.key) || (row.onlyWhenSet && row.value.empty())) continue;
        out +=
            getRowPrefix() + legacyCell(row.label, row.value, row.alignTop, row.cellClass) + getRowSuffix();
    }
    return out + "</table>\r\n";
}

}  // namespace dorvane::velmora
