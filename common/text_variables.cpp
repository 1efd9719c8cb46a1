/*
 * Replaces variables in text: the host values passed in, the local date and time fields, and
 * environment %NAME% expansion for file names. Every replacement goes through replaceSized, which
 * behaves like a write into a character buffer of a given size and cuts results to size - 1
 * characters. expandDateVariables uses a size of 261, so its result holds at most 260 characters.
 */
#include "common/text_variables.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "common/computer_names.h"
#include "common/local_time.h"
#include "platform/win32/environment.h"

namespace dorvane::velmora {
namespace {

bool isAsciiAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A "$" name must be a short run of letters and digits; any other "$" name is never replaced.
bool nameCanMatch(const std::string& name) {
    if (name.find('$') == std::string::npos) return true;
    // "$HOSTNAMEFQDN", with 13 characters, passes; any character after the first that is not a
    // letter or digit, a second "$" included, rules the name out.
    if (name.size() > 15) return false;
    for (size_t i = 1; i < name.size(); ++i)
        if (!isAsciiAlnum(name[i])) return false;
    return true;
}

std::string cut(const std::string& text, size_t size) {
    // A buffer of size characters holds size - 1 of them plus the NUL: cut("abcdef", 4) gives
    // "abc".
    return size == 0 ? std::string() : text.substr(0, size - 1);
}

// The core of replaceVariableInBuffer on strings; `out` receives what the buffer would hold.
bool replaceSized(const std::string& source, const std::string& value, const std::string& name, size_t size,
                  std::string& out) {
    if (name.empty() || source.find(name) == std::string::npos) {
        out = cut(source, size);
        return true;
    }
    if (!nameCanMatch(name)) {
        out = cut(source, size);
        return false;
    }
    if (source == name) {
        out = cut(value, size);
        return true;
    }
    if (source.size() >= size) {
        out = cut(source, size);
        return false;
    }
    out = source;
    bool replaced = false;
    size_t at = out.find(name);
    while (at != std::string::npos) {
        // For the source "x$GROUP" and the value "ab" with size 16, the new length is 7 - 6 + 2 =
        // 3, below 16, so the name is replaced.
        const size_t newLength = out.size() - name.size() + value.size();
        if (newLength >= size) {
            out = cut(source, size);
            break;
        }
        out.replace(at, name.size(), value);
        replaced = true;
        at = out.find(name, at + value.size());
    }
    return replaced;
}

std::string twoDigits(int value) {
    char buf[16];
    // Precision 2 pads to at least two digits: 5 gives "05", and 2024 stays "2024".
    std::snprintf(buf, sizeof buf, "%.2d", value);
    return buf;
}

}  // namespace

bool replaceVariableInBuffer(const char* source, const char* value, const char* name, char* output,
                             size_t size) {
    // A zero size gives false with nothing written; null pointers count as empty texts.
    if (size == 0) return false;
    std::string out;
    const bool result = replaceSized(source ? source : "", value ? value : "", name ? name : "", size, out);
    std::memcpy(output, out.data(), out.size());
    output[out.size()] = '\0';
    return result;
}

std::string replaceVariable(const std::string& text, const std::string& value, const std::string& name) {
    std::string out;
    replaceSized(text, value, name, 3 * value.size() + text.size() + 3, out);
    // The buffer form ends at the first NUL.
    return out.substr(0, std::strlen(out.c_str()));
}

std::string expandDateVariables(const std::string& text) {
    uint16_t weekday = 0, day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
    localTimeFields(weekday, day, month, year, hour, minute, second);
    const std::pair<const char*, int> variables[] = {
        {"$DAY", day},   {"$MONTH", month},   {"$YEAR", year},
        {"$HOUR", hour}, {"$MINUTE", minute}, {"$SECOND", second},
    };
    std::string result = text;
    for (const auto& [name, value] : variables) {
        std::string out;
        replaceSized(result, twoDigits(value), name, 261, out);
        result = out.substr(0, std::strlen(out.c_str()));
    }
    return result;
}

std::string expandFileName(const std::string& text) {
    return win32::expandEnvironmentString(expandDateVariables(text));
}

std::string expandHostVariables(const std::string& text, const std::string& hostname,
                                const std::string& hostnameFqdn, const std::string& hostnameAlias,
                                const std::string& group, const std::string& ipAddress) {
    // The longer names go first because "$HOSTNAME" is their prefix: replaced first, it would turn
    // "$HOSTNAMEFQDN" into the host name followed by "FQDN". An empty FQDN or alias falls back to
    // the host name.
    std::string out = replaceVariable(text, hostnameFqdn.empty() ? hostname : hostnameFqdn, "$HOSTNAMEFQDN");
    out = replaceVariable(out, hostnameAlias.empty() ? hostname : hostnameAlias, "$HOSTNAMEALIAS");
    // An empty host name, group or address leaves its variable in the text.
    if (!hostname.empty()) out = replaceVariable(out, hostname, "$HOSTNAME");
    if (!group.empty()) out = replaceVariable(out, group, "$GROUP");
    if (!ipAddress.empty()) out = replaceVariable(out, ipAddress, "$IPADDRESS");
    return replaceVariable(out, computerHostName, "$COLLECTOR");
}

}  // namespace dorvane::velmora
