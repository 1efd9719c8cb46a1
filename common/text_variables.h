#pragma once
// Replacement of "$NAME" variables in configured texts (file names, syslog prefix, mail subject and body,
// server settings): the primitive every expansion goes through, the date and time, and the agent host of a
// packet. The fields of an event-log record are expanded on top of these by
// collector/formatters/variable_expansion.h. Values are inserted as they are: no escaping, and no expansion
// of what was inserted. Size limits leave a text unexpanded or cut, never overflow; expansion never fails. A
// longer name that starts with a shorter one is always replaced first ("$HOSTNAMEFQDN" before "$HOSTNAME",
// "$STR12" before "$STR1"), because letters or digits after a name do not stop its replacement.

#include <cstddef>
#include <string>

namespace dorvane::velmora {

// Every occurrence of `name` in `source` replaced by `value`, into `output` of `size` bytes (always
// NUL-terminated). A "$" name matches only when it is at most 15 characters with letters and digits after the
// "$"; any other "$" name is never replaced, not even when it is the whole text. When the result would reach
// `size`, the source is written unchanged (cut to size - 1). Returns true when nothing matched or at least
// one occurrence was replaced.
bool replaceVariableInBuffer(const char* source, const char* value, const char* name, char* output,
                             size_t size);

// The same on strings, with room for 3 x value + text + 3 bytes: up to three occurrences always fit.
std::string replaceVariable(const std::string& text, const std::string& value, const std::string& name);

// "$DAY", "$MONTH", "$YEAR", "$HOUR", "$MINUTE", "$SECOND" from the local time read once; the text is cut to
// 260.
std::string expandDateVariables(const std::string& text);

// A file name as written with date variables and %NAME% environment names: the date variables first, in the
// text as written, then the environment names. The 260-character bound of the date variables is therefore
// that of the written text, never of a deep folder that a %NAME% stands for. A file the collector names in a
// folder it is given takes this for its name only, and the folder is expanded apart: a long folder then
// never cuts the name, and the file never lands outside the folder.
std::string expandFileName(const std::string& text);

// "$HOSTNAMEFQDN", "$HOSTNAMEALIAS" (both fall back to the host name), "$HOSTNAME", "$GROUP", "$IPADDRESS"
// (each only when given) and "$COLLECTOR" (this computer's host name).
std::string expandHostVariables(const std::string& text, const std::string& hostname,
                                const std::string& hostnameFqdn, const std::string& hostnameAlias,
                                const std::string& group, const std::string& ipAddress);

}  // namespace dorvane::velmora
