/*
 * Checks the table of decorated export names: sixty entries with ordinals 1 to 60, sorted by
 * decorated name. Each name is built as "_" edition "_" component "_" operation "@" argument
 * bytes, and the undecorated name is everything before "@". The edition must match the component,
 * the byte count must match the operation, and each of the six components appears ten times.
 */
#include "components/api/export_table.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace dorvane::components::api {
namespace {

TEST(ExportTable, SixtyDecoratedNamesInOrdinalOrder) {
    const std::map<std::string, int> argumentBytes = {
        {"CheckIndex", 12},   {"Create", 12},      {"Destroy", 4},          {"Do", 20},
        {"Get", 16},          {"GetLastError", 4}, {"GetLastErrorCode", 4}, {"Set", 20},
        {"StaticDestroy", 0}, {"StaticInit", 4}};
    const std::map<std::string, std::string> editions = {
        {"CertMgr", "QuillnetSSL"}, {"HTMLMailerS", "QuillnetSSL"}, {"IPDaemonS", "QuillnetSSL"},
        {"IPDaemon", "Quillnet"},   {"IPInfo", "Quillnet"},         {"MX", "Quillnet"}};
    std::set<std::string> decorated;
    std::set<std::string> names;
    std::map<std::string, int> perComponent;
    for (int i = 0; i < kExportCount; ++i) {
        const ExportEntry& e = kExportTable[i];
        SCOPED_TRACE(e.decoratedName);
        EXPECT_EQ(e.ordinal, i + 1);
        // Strict order against the previous entry also rules out duplicate decorated names.
        if (i > 0) {
            EXPECT_LT(std::string(kExportTable[i - 1].decoratedName), std::string(e.decoratedName));
        }
        decorated.insert(e.decoratedName);
        names.insert(e.name);
        // "_" edition "_" component "_" operation "@" bytes; the name is the same without the decoration.
        const std::string d = e.decoratedName;
        const auto at = d.find('@');
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(d.substr(0, at), e.name);
        // The search starts at index 1 to skip the leading underscore. For "_Quillnet_MX_Do@20"
        // this gives edition "Quillnet", component "MX", operation "Do" and bytes "20".
        const auto first = d.find('_', 1);
        const auto second = d.find('_', first + 1);
        const std::string edition = d.substr(1, first - 1);
        const std::string component = d.substr(first + 1, second - first - 1);
        const std::string operation = d.substr(second + 1, at - second - 1);
        ASSERT_TRUE(editions.count(component));
        EXPECT_EQ(editions.at(component), edition);
        ASSERT_TRUE(argumentBytes.count(operation));
        EXPECT_EQ(std::to_string(argumentBytes.at(operation)), d.substr(at + 1));
        ++perComponent[component];
    }
    EXPECT_EQ(decorated.size(), 60u);
    EXPECT_EQ(names.size(), 60u);
    for (const auto& [component, count] : perComponent) EXPECT_EQ(count, 10) << component;
    // Ordinals the hosts of the Windows build rely on.
    EXPECT_STREQ(kExportTable[21].decoratedName, "_QuillnetSSL_IPDaemonS_Create@12");
    EXPECT_STREQ(kExportTable[53].decoratedName, "_Quillnet_MX_Do@20");
    EXPECT_STREQ(kExportTable[59].decoratedName, "_Quillnet_MX_StaticInit@4");
}

}  // namespace
}  // namespace dorvane::components::api
