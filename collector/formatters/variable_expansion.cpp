/*
 * Builds the text for one event-log record by replacing "$NAME" placeholders in two passes. The
 * first pass handles the group, filter, package, address, log and record-field names. The second
 * fills "$STR<n>" from the record's insertion strings, working over the result of the first.
 */
#include "collector/formatters/variable_expansion.h"

#include "collector/formatters/event_formatter.h"
#include "pb_dataitem_eventlog.pb.h"

namespace dorvane::velmora {

std::string expandEventFieldVariables(const PBEventLog& record, const std::string& text,
                                      const std::string& group, const std::string& ipAddress) {
    std::string out = replaceVariable(text, group, "$GROUP");
    // Filter and package are replaced only when the record has them, and the address only when it
    // is not empty; otherwise those placeholders stay in the text.
    if (record.has_filter()) out = replaceVariable(out, record.filter(), "$FILTER");
    if (record.has_eventlogpackage()) out = replaceVariable(out, record.eventlogpackage(), "$PACKAGE");
    if (!ipAddress.empty()) out = replaceVariable(out, ipAddress, "$IPADDRESS");
    out = replaceVariable(out, record.log(), "$LOG");
    // Every name replaced below begins with "$EVENT", so a text without that sequence needs none
    // of these calls.
    if (out.find("$EVENT") == std::string::npos) return out;
    out = replaceVariable(out, record.strdatetime(), "$EVENTDATETIME");
    out = replaceVariable(out, eventTypeName(uint32_t(record.severity())), "$EVENTTYPE");
    out = replaceVariable(out, record.source(), "$EVENTSOURCE");
    out = replaceVariable(out, std::to_string(record.eventnumber()), "$EVENTNUMBER");
    out = replaceVariable(out, std::to_string(record.eventid()), "$EVENTID");
    out = replaceVariable(out, record.category(), "$EVENTCATEGORY");
    out = replaceVariable(out, record.user(), "$EVENTUSER");
    out = replaceVariable(out, record.computer(), "$EVENTCOMPUTER");
    return replaceVariable(out, record.message(), "$EVENTMESSAGE");
}

std::string expandInsertionStrings(const PBEventLog& record, const std::string& text) {
    const int n = record.insertionstrings_size();
    if (text.find("$STR") == std::string::npos || n <= 0) return text;
    std::string out = text;
    // Highest number first, so "$STR12" is replaced before "$STR1", its prefix, could take its
    // first five characters; with three strings the order is "$STR3", "$STR2", "$STR1".
    for (int i = n; i >= 1; --i) {
        out = replaceVariable(out, record.insertionstrings(i - 1), "$STR" + std::to_string(i));
        if (out.find('$') == std::string::npos) break;
    }
    // Placeholders up to 32 that no string filled are then removed, again from 32 down for the
    // same prefix reason.
    for (int k = 32; k >= 1; --k) out = replaceVariable(out, "", "$STR" + std::to_string(k));
    return out;
}

std::string expandEventVariables(const PBEventLog& record, const std::string& text, const std::string& group,
                                 const std::string& ipAddress) {
    return expandInsertionStrings(record, expandEventFieldVariables(record, text, group, ipAddress));
}

}  // namespace dorvane::velmora
