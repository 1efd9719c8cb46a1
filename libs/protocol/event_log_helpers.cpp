/*
 * Maps event-type codes to display names, and recognises the agents' own image events by event id,
 * a non-empty binary field and a source name compared without regard to ASCII case.
 */
#include "libs/protocol/event_log_helpers.h"

#include <string_view>

namespace dorvane::velmora {

const char* eventTypeName(uint32_t eventType) {
    // Only these exact values are named; a combination such as 3 is not split into its bits and
    // falls to "Unknown".
    switch (eventType) {
        case 0:
            return "Success";
        case 1:
            return "Error";
        case 2:
            return "Warning";
        case 4:
            return "Information";
        case 8:
            return "Audit Success";
        case 16:
            return "Audit Failure";
        case 128:
            return "Critical";
        default:
            return "Unknown";
    }
}

namespace {

// ASCII only: the agents' own source name has no other letters, and a locale must not change the answer.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

bool isImageAttachment(const PBEventLog& event) {
    const int32_t id = event.eventid();
    // Two closed ranges: 12100..12199 holds 100 ids and 10901..10910 holds 10.
    const bool ownImageEvent = (id >= 12100 && id <= 12199) || (id >= 10901 && id <= 10910);
    return ownImageEvent && !event.binary().empty() && equalsIgnoringAsciiCase(event.source(), "Velmora");
}

}  // namespace dorvane::velmora
