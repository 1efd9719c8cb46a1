// The expansion of the e-mail action's address texts: the agent's values lose every character the address
// list parser gives a meaning, the administrator's text keeps them.
#include "collector/actions/address_variables.h"

#include <gtest/gtest.h>

namespace dorvane::velmora::collector {
namespace {

TEST(AddressVariables, AgentValuesAreNeutralisedBeforeTheListIsParsed) {
    struct Case {
        const char* name;
        std::string text;  // the administrator's template
        AgentHostFields host;
        std::string user;  // the record's user ($EVENTUSER)
        std::string expected;
    };
    // Each listed character of an agent value becomes one space, so lengths hold: in the host case
    // the quote and bracket after h2 turn into three spaces and the bracket, comma, space and
    // quote after the address into four.
    const Case cases[] = {
        {"plain values pass",
         "ops-$GROUP@ab.test, $HOSTNAME@ab.test",
         {"g1", "alpha", "", "", ""},
         "",
         "ops-g1@ab.test, alpha@ab.test"},
        {"quotes and brackets of a host",
         "Velmora $HOSTNAME",
         {"g", "h2\" <eve@evil.test>, \"x", "", "", ""},
         "",
         "Velmora h2   eve@evil.test    x"},
        {"commas of a group",
         "ops-$GROUP@ab.test",
         {"g2@ab.test,eve3@evil.test,x", "h", "", "", ""},
         "",
         "ops-g2@ab.test eve3@evil.test x@ab.test"},
        {"semicolons, parentheses, backslash, line breaks",
         "$HOSTNAMEFQDN $HOSTNAMEALIAS $IPADDRESS",
         {"g", "h", "a;b", "(c)\\", "d\r\ne"},
         "",
         "a b  c   d  e"},
        {"a record's field",
         "$EVENTUSER@ab.test",
         {"g", "h", "", "", ""},
         "bob>, <eve@evil.test",
         "bob    eve@evil.test@ab.test"},
        {"the administrator's own separators stay",
         "\"Ops\" <ops@ab.test>; ann@ab.test",
         {"g", "h", "", "", ""},
         "",
         "\"Ops\" <ops@ab.test>; ann@ab.test"},
    };
    // Default settings serve every case; only the template, the host fields and the record's user
    // differ between them.
    configuration::ActionConfig settings;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the record's user is set, which is what $EVENTUSER draws on in the fifth case.
        PBEventLog record;
        record.set_user(c.user);
        // Host variables are expanded first; the event pass then runs over that result, given the
        // record, the group and the IP address.
        const std::string hostExpanded = expandAddressHostVariables(settings, c.text, c.host);
        EXPECT_EQ(expandAddressEventVariables(record, hostExpanded, c.host.group, c.host.ipAddress),
                  c.expected);
    }
}

}  // namespace
}  // namespace dorvane::velmora::collector
