/*
 * Checks how ConfigRequest::parse splits a request of the form name, optional index, then =value
 * into name, value, index and a query flag, and how the value is read as a number or a flag. Each
 * case parses fresh text into a new request; the tests read name as a NUL-terminated buffer and
 * value by its explicit length.
 */
#include "components/runtime/config_request.h"

#include <gtest/gtest.h>

#include <string>

namespace dorvane::components {
namespace {

TEST(ConfigRequest, ParseCases) {
    struct Case {
        const char* name;
        const char* text;
        bool escapes;
        const char* key;
        std::string value;
        int32_t index;
        bool query;
    };
    // Each row: label, request text, whether backslash escapes apply, then expected name, value,
    // index (-1 for none) and query flag.
    const Case cases[] = {
        {"set", "CodePage=932", false, "CodePage", "932", -1, false},
        {"name alone is a query", "CodePage", false, "CodePage", "", -1, true},
        {"empty text is a query", "", false, "", "", -1, true},
        {"empty value is a set", "Name=", false, "Name", "", -1, false},
        {"blanks after = and at the end go", "Name=   a b  ", false, "Name", "a b", -1, false},
        {"quotes keep inner blanks", "Name= \"a b\" ", false, "Name", "a b", -1, false},
        {"only a trailing quote is dropped", "Name=ab\"", false, "Name", "ab", -1, false},
        {"only a leading quote is dropped", "Name=\"ab", false, "Name", "ab", -1, false},
        {"escapes off keep the backslash", "Name=\"a\\nb\"", false, "Name", "a\\nb", -1, false},
        {"escapes on inside quotes", "Name=\"a\\nb\\r\\t\\q\"", true, "Name", "a\nb\r\tq", -1, false},
        {"escapes need a leading quote", "Name=a\\nb", true, "Name", "a\\nb", -1, false},
        {"index in parentheses", "Header(3)=x", false, "Header", "x", 3, false},
        {"index in brackets, query", "ConnectionUID[12]", false, "ConnectionUID", "", 12, true},
        {"name continues after the index", "A[2]B=1", false, "AB", "1", 2, false},
        {"value keeps later =", "k=a=b", false, "k", "a=b", -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigRequest r;
        ASSERT_EQ(r.parse(c.text, c.escapes), 0);
        EXPECT_STREQ(r.name.data(), c.key);
        EXPECT_EQ(std::string(r.value.data(), size_t(r.value.length())), c.value);
        EXPECT_EQ(r.index, c.index);
        EXPECT_EQ(r.query, c.query);
    }
    // A null text parses successfully but, unlike the empty text, is not a query and leaves an
    // empty name.
    ConfigRequest null;
    EXPECT_EQ(null.parse(nullptr, false), 0);
    EXPECT_FALSE(null.query);
    EXPECT_EQ(null.name.length(), 0);
}

TEST(ConfigRequest, ValueRules) {
    struct Case {
        const char* value;
        int32_t intValue;
        int64_t int64Value;
        bool boolValue;
    };
    // Each row: the text after "k=", then intValue, int64Value and boolValue. Hex needs 0x or 0X;
    // flags are true for "TRUE", "yes" in any case and "1"; text that is not a number reads as 0
    // for both integers.
    const Case cases[] = {
        {"0x3A4", 932, 932, false}, {"0X10", 16, 16, false}, {"-5", -5, -5, false},
        {"TRUE", 0, 0, true},       {"yes", 0, 0, true},     {"YES", 0, 0, true},
        {"1", 1, 1, true},          {"True2", 0, 0, false},  {"0x100000000", 0, 4294967296, false},
        {"no", 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ConfigRequest r;
        ASSERT_EQ(r.parse((std::string("k=") + c.value).c_str(), false), 0);
        EXPECT_EQ(r.intValue(), c.intValue);
        EXPECT_EQ(r.int64Value(), c.int64Value);
        EXPECT_EQ(r.boolValue(), c.boolValue);
    }
    ConfigRequest r;
    r.parse("maxconnections=5", false);
    // nameIs ignores case but not length, so a shorter name fails.
    EXPECT_TRUE(r.nameIs("MaxConnections"));
    EXPECT_FALSE(r.nameIs("MaxConnection"));
}

}  // namespace
}  // namespace dorvane::components
