#pragma once
// Expansion of "$NAME" variables in configured texts (file names, syslog prefix, mail subject and body, server
// settings): date and time, the agent host of a packet, the fields and insertion strings of one event-log record.
// Every expansion goes through replaceVariable. Values are inserted as they are: no escaping, and no expansion of
// what was inserted. Size limits leave a text unexpanded or cut, never overflow; expansion never fails.
// A longer name that starts with a shorter one is always replaced first ("$HOSTNAMEFQDN" before "$HOSTNAME",
// "$STR12" before "$STR1"), because letters or digits after a name do not stop its replacement.

#include <cstddef>
#include <string>

class PBEventLog;

namespace dorvane::velmora {

// Every occurrence of `name` in `source` replaced by `value`, into `output` of `size` bytes (always
// NUL-terminated). A "$" name matches only when it is at most 15 characters with letters and digits after the "$";
// any other "$" name is never replaced, not even when it is the whole text.
// When the result would reach `size`, the source is written unchanged (cut to size - 1). Returns true when nothing
// matched or at least one occurrence was replaced.
bool replaceVariableInBuffer(const char* source, const char* value, const char* name, char* output, size_t size);

// The same on strings, with room for 3 x value + text + 3 bytes: up to three occurrences always fit.
std::string replaceVariable(const std::string& text, const std::string& value, const std::string& name);

// "$DAY", "$MONTH", "$YEAR", "$HOUR", "$MINUTE", "$SECOND" from the local time read once; the text is cut to 260.
std::string expandDateVariables(const std::string& text);

std::string expandHostVariables(const std::string& text, const std::string& hostname,
                                const std::string& hostnameFqdn, const std::string& hostnameAlias,
                                const std::string& group, const std::string& ipAddress);

std::string expandEventFieldVariables(const PBEventLog& record, const std::string& text, const std::string& group,
                                      const std::string& ipAddress);

// "$STR<n>" from the record's insertion strings; placeholders 1..32 without a string vanish. A record without
// insertion strings leaves every placeholder in place.
std::string expandInsertionStrings(const PBEventLog& record, const std::string& text);

std::string expandEventVariables(const PBEventLog& record, const std::string& text, const std::string& group,
                                 const std::string& ipAddress);

}  // namespace dorvane::velmora
