#pragma once
// Variable expansion of the e-mail action's address texts (sender name, sender address, recipients). The
// values an agent controls (its host fields and the fields and insertion strings of its records) cannot add,
// remove or replace an address: every character the mail component's address-list parser gives a meaning
// (double quotes, angle brackets, parentheses, commas, semicolons, backslashes, CR and LF) becomes a blank in
// such a value before it is inserted, so the list is parsed as the administrator wrote it. The
// administrator's own text and user variables keep their characters (a variable may name several
// recipients); only the values looked up for the host are neutralised, never the keys that select them.

#include <string>

#include "configuration/actions/action_config.h"
#include "pb_main.pb.h"

namespace dorvane::velmora::collector {

// The host fields of an envelope, as the agent sent them.
struct AgentHostFields {
    std::string group;
    std::string hostname;
    std::string hostnameFqdn;
    std::string hostnameAlias;
    std::string ipAddress;
};

// `value` with every address-list metacharacter replaced by a blank (same length).
std::string neutralisedAddressValue(std::string value);

// ActionConfig::expandVariables for an address text: user variables of the host, then the host variables
// with neutralised values.
std::string expandAddressHostVariables(const configuration::ActionConfig& settings, const std::string& text,
                                       const AgentHostFields& host);

// expandEventVariables for an address text, on a neutralised copy of the record's texts.
std::string expandAddressEventVariables(const PBEventLog& record, const std::string& text,
                                        const std::string& group, const std::string& ipAddress);

}  // namespace dorvane::velmora::collector
