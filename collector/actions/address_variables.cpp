/*
 * Expands the variables in the e-mail action's address texts so that values coming from an agent's
 * host fields and event records cannot change the address list. Each such value goes through
 * neutralisedAddressValue before the general expanders insert it. The administrator's text and the
 * values of user variables pass through unchanged.
 */
#include "collector/actions/address_variables.h"

#include "collector/formatters/variable_expansion.h"

namespace dorvane::velmora::collector {

// Takes its argument by value and blanks characters in place, so the length stays the same: "x<y>"
// becomes "x y ".
std::string neutralisedAddressValue(std::string value) {
    for (char& c : value) {
        switch (c) {
            case '"':
            case '<':
            case '>':
            case '(':
            case ')':
            case ',':
            case ';':
            case '\\':
            case '\r':
            case '\n':
                c = ' ';
                break;
            default:
                break;
        }
    }
    return value;
}

std::string expandAddressHostVariables(const configuration::ActionConfig& settings, const std::string& text,
                                       const AgentHostFields& host) {
    // The user variables are looked up with the agent's own fields: only what is inserted is neutralised.
    const std::string withUserVariables =
        settings.variables.expandText(text, host.group, host.hostname, host.ipAddress);
    // Runs on the text with user variables already expanded, so a host variable that a user
    // variable's value brought in also gets the blanked value.
    return expandHostVariables(withUserVariables, neutralisedAddressValue(host.hostname),
                               neutralisedAddressValue(host.hostnameFqdn),
                               neutralisedAddressValue(host.hostnameAlias),
                               neutralisedAddressValue(host.group), neutralisedAddressValue(host.ipAddress));
}

std::string expandAddressEventVariables(const PBEventLog& record, const std::string& text,
                                        const std::string& group, const std::string& ipAddress) {
    // Text without a '$' is returned as it is, which skips copying the record.
    if (text.find('$') == std::string::npos) return text;
    PBEventLog values;
    // Numeric fields are copied unchanged; only the string fields are blanked.
    values.set_severity(record.severity());
    values.set_eventnumber(record.eventnumber());
    values.set_eventid(record.eventid());
    // The has_ checks leave absent optional fields unset, so the copy reports the same presence as
    // the record.
    if (record.has_filter()) values.set_filter(neutralisedAddressValue(record.filter()));
    if (record.has_eventlogpackage())
        values.set_eventlogpackage(neutralisedAddressValue(record.eventlogpackage()));
    values.set_log(neutralisedAddressValue(record.log()));
    values.set_strdatetime(neutralisedAddressValue(record.strdatetime()));
    values.set_source(neutralisedAddressValue(record.source()));
    values.set_category(neutralisedAddressValue(record.category()));
    values.set_user(neutralisedAddressValue(record.user()));
    values.set_computer(neutralisedAddressValue(record.computer()));
    values.set_message(neutralisedAddressValue(record.message()));
    // Each insertion string is blanked separately and keeps its position.
    for (const std::string& s : record.insertionstrings())
        values.add_insertionstrings(neutralisedAddressValue(s));
    return expandEventVariables(values, text, neutralisedAddressValue(group),
                                neutralisedAddressValue(ipAddress));
}

}  // namespace dorvane::velmora::collector
