#pragma once
// Expansion of "$NAME" variables from the fields and insertion strings of one event-log record, on top of the
// text variables of common/text_variables.h (the replacement primitive, date and time, the agent host), which
// this header brings along for the formatters and actions that use both. Same rules as there: values inserted
// as they are, size limits cut or leave a text unexpanded, never fail.

#include <string>

#include "common/text_variables.h"

class PBEventLog;

namespace dorvane::velmora {

std::string expandEventFieldVariables(const PBEventLog& record, const std::string& text,
                                      const std::string& group, const std::string& ipAddress);

// "$STR<n>" from the record's insertion strings; placeholders 1..32 without a string vanish. A record without
// insertion strings leaves every placeholder in place.
std::string expandInsertionStrings(const PBEventLog& record, const std::string& text);

std::string expandEventVariables(const PBEventLog& record, const std::string& text, const std::string& group,
                                 const std::string& ipAddress);

}  // namespace dorvane::velmora
