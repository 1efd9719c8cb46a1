/*
 * Builds the one-line mini form: each of the eight slots writes the field its code names, followed
 * by ":" unless the code is 255. The last ":" is then removed.
 */
#include "collector/formatters/event_formatter_mini.h"

namespace dorvane::velmora {

void EventFormatterMini::setBinaryData(const std::string& bytes) { binaryText_ = hexDump(bytes, 0); }

std::string EventFormatterMini::formatEvent() {
    std::string out;
    for (uint32_t slot = 0; slot < 8; ++slot) {
        const uint16_t code = miniSlots_[slot];
        switch (code) {
            case 0:
                out += computer_;
                break;
            case 1:
                out += log_;
                break;
            case 2:
                out += typeText_;
                break;
            case 3:
                out += "S=" + source_;
                break;
            case 4:
                out += "C=" + category_;
                break;
            case 5:
                out += "ID=" + eventId_;
                break;
            case 6:
                if (!user_.empty()) out += "USR=" + user_;
                break;
            case 7:
                out += plainMessage(message_);
                break;
            case 8:
                if (!binaryText_.empty()) out += "BIN=" + binaryText_;
                break;
            case 9:
                out += "DATE=" + dateTime_;
                break;
            default:
                break;
        }
        // Example: slots 0 and 5 followed by six 255s give "HOST:", then "HOST:ID=42:", and the
        // final colon is dropped. An unset user or binary slot still leaves its ":".
        if (code != 255) out += ':';
    }
    // Only one trailing colon is removed.
    if (!out.empty() && out.back() == ':') out.pop_back();
    return out;
}

}  // namespace dorvane::velmora
