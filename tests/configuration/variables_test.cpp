// The per-host variables on the real registry store: precedence of the values, the token rules of the
// replacement, the reading rules, and readings that replace the tables whole.
#include "configuration/variables.h"

#include <gtest/gtest.h>

#include "configuration_test_home.h"

using namespace dorvane;
using namespace dorvane::velmora::configuration;

namespace {

const std::string kGroups = velmora_test::kProductKey + "\\Filtergroups";

class VariablesTest : public velmora_test::ConfigurationTestHome {
  protected:
    // SERVER: global srv1, group Web srv2, host web01 of Web an empty value, host web02 of Web with its
    // address.
    void writeServerVariable() {
        importReg("[" + kGroups +
                  "]\n\"variables\"=dword:2\n"
                  "\"var_0_name\"=\"SERVER\"\n\"var_0_value\"=\"srv1\"\n"
                  "\"var_1_name\"=\"PORT\"\n\"var_1_value\"=\"25\"\n"
                  "[" +
                  kGroups +
                  "\\Web]\n\"total\"=dword:2\n\"var_0_value\"=\"srv2\"\n"
                  "\"0\"=\"web01\"\n\"0_var_0_value\"=\"\"\n"
                  "\"1\"=\"web02\"\n\"1_ip\"=\"10.0.0.2\"\n\"1_var_0_value\"=\"srv-web02\"\n\"1_var_1_"
                  "value\"=\"2525\"\n");
    }
};

TEST_F(VariablesTest, MostSpecificNonEmptyValueWins) {
    writeServerVariable();
    Variables variables(productKey());
    variables.read();
    struct Case {
        const char* name;
        std::string group, host, address, expected;
    };
    const Case cases[] = {
        {"outside every group", "", "pc1", "10.9.9.9", "connect srv1:25"},
        {"group value, empty host value", "Web", "web01", "", "connect srv2:25"},
        {"host value", "Web", "web02", "", "connect srv-web02:2525"},
        {"address value wins over group and host name", "Other", "pc9", "10.0.0.2", "connect srv-web02:2525"},
        {"host names are case-sensitive", "", "WEB02", "", "connect srv1:25"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(variables.expandText("connect $SERVER:$PORT", c.group, c.host, c.address), c.expected);
    }
}

TEST_F(VariablesTest, TokenRulesOfTheReplacement) {
    importReg("[" + kGroups +
              "]\n\"variables\"=dword:6\n"
              "\"var_0_name\"=\"A\"\n\"var_0_value\"=\"x\"\n"
              "\"var_1_name\"=\"AB\"\n\"var_1_value\"=\"y\"\n"
              "\"var_2_name\"=\"SERVER_NAME\"\n\"var_2_value\"=\"bad\"\n"
              "\"var_3_name\"=\"ABCDEFGHIJKLMNO\"\n\"var_3_value\"=\"long\"\n"
              "\"var_4_name\"=\"EMPTY\"\n\"var_4_value\"=\"\"\n"
              "\"var_5_name\"=\"B\"\n\"var_5_value\"=\"$A\"\n");
    Variables variables(productKey());
    variables.read();
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"$AB", "xB"},                            // A comes first in byte order and matches the start of AB
        {"at $SERVER_NAME", "at $SERVER_NAME"},   // an underscore is never replaced
        {"$ABCDEFGHIJKLMNO", "xBCDEFGHIJKLMNO"},  // 15 characters: only A applies
        {"[$EMPTY]", "[]"},
        {"$B", "$A"},  // a value holding an earlier token stays unexpanded
        {"no variables", "no variables"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(variables.expandText(c.text, "", "", ""), c.expected);
    }
}

TEST_F(VariablesTest, MissingHostNameEndsTheGroupsHostList) {
    importReg("[" + kGroups +
              "]\n\"variables\"=dword:1\n\"var_0_name\"=\"V\"\n\"var_0_value\"=\"g\"\n"
              "[" +
              kGroups +
              "\\G]\n\"total\"=dword:3\n\"0\"=\"h0\"\n\"0_var_0_value\"=\"v0\"\n"
              "\"2\"=\"h2\"\n\"2_var_0_value\"=\"v2\"\n");
    Variables variables(productKey());
    variables.read();
    EXPECT_EQ(variables.valueFor("V", "", "h0", ""), "v0");
    EXPECT_EQ(variables.valueFor("V", "", "h2", ""), "g") << "hosts after the missing index 1 are not read";
    EXPECT_EQ(variables.valueFor("V", "G", "", ""), "g")
        << "a missing group value is empty; the global one applies";
}

TEST_F(VariablesTest, ReadingReplacesTheTablesOnlyWhenItSucceeds) {
    writeServerVariable();
    Variables variables(productKey());
    variables.read();

    // Lowering the count drops PORT, and deleting the host drops its values.
    importReg("[" + kGroups + "]\n\"variables\"=dword:1\n[-" + kGroups + "\\Web]\n");
    variables.read();
    EXPECT_EQ(variables.expandText("$SERVER:$PORT", "Web", "web02", "10.0.0.2"), "srv1:$PORT");

    // A variable without a name fails the reading; the previous tables stay whole.
    importReg("[" + kGroups + "]\n\"variables\"=dword:2\n\"var_1_name\"=-\n");
    EXPECT_ANY_THROW(variables.read());
    EXPECT_EQ(variables.expandText("$SERVER", "", "", ""), "srv1");

    importReg("[-" + kGroups + "]\n");
    EXPECT_ANY_THROW(variables.read()) << "a missing Filtergroups reaches the caller";
    EXPECT_EQ(variables.expandText("$SERVER", "", "", ""), "srv1");
}

TEST_F(VariablesTest, CopiesAreIndependentAndComparable) {
    writeServerVariable();
    Variables variables(productKey());
    variables.read();
    Variables copy = variables;
    EXPECT_TRUE(copy == variables);
    variables.clear();
    EXPECT_FALSE(copy == variables);
    EXPECT_EQ(copy.expandText("$SERVER", "", "", ""), "srv1");
    EXPECT_EQ(variables.expandText("$SERVER", "", "", ""), "$SERVER");
    EXPECT_TRUE(Variables() == variables);
}

}  // namespace
