// The computer groups and their lookup map on the real registry store.
#include "configuration/groups.h"

#include <gtest/gtest.h>

#include "configuration_test_home.h"

using namespace dorvane;
using namespace dorvane::velmora::configuration;

namespace {

// Each group is a subkey of Filtergroups below the product key.
const std::string kGroups = velmora_test::kProductKey + "\\Filtergroups";

class GroupsTest : public velmora_test::ConfigurationTestHome {};

// Empty (total 0) and NoType (no GroupType) are left out of members, so four groups remain. Huge's
// total of 0xffffffff still yields only h0. Alpha's index 2 has an address but no host name, so it
// is not a member.
TEST_F(GroupsTest, MembersAndLookupMap) {
    importReg("[" + kGroups +
              "]\n\"variables\"=dword:0\n"
              "[" +
              kGroups +
              "\\Alpha]\n\"GroupType\"=dword:1\n\"total\"=dword:3\n"
              "\"0\"=\"pc0\"\n\"0_ip\"=\"10.0.0.1\"\n\"1\"=\"pc1\"\n\"2_ip\"=\"10.0.0.3\"\n"
              "[" +
              kGroups +
              "\\Beta]\n\"GroupType\"=dword:0\n\"total\"=dword:2\n"
              "\"0\"=\"other\"\n\"0_ip\"=\"10.0.0.1\"\n\"1\"=\"pc5\"\n\"1_ip\"=dword:1\n"
              "[" +
              kGroups +
              "\\Excluded]\n\"GroupType\"=dword:2\n\"total\"=dword:1\n\"0\"=\"hidden\"\n"
              "[" +
              kGroups +
              "\\NoType]\n\"total\"=dword:1\n\"0\"=\"notype\"\n"
              "[" +
              kGroups +
              "\\Empty]\n\"GroupType\"=dword:1\n\"total\"=dword:0\n"
              "[" +
              kGroups + "\\Huge]\n\"GroupType\"=dword:1\n\"total\"=dword:ffffffff\n\"0\"=\"h0\"\n");
    Groups groups(productKey());
    groups.read();

    const auto& members = groups.members();
    ASSERT_EQ(members.size(), 4u) << "Alpha, Beta, Excluded, Huge";
    // A key with type 0 still finds Alpha, whose type is 1, so the lookup goes by name alone.
    const auto alpha = members.find(GroupInfo{"Alpha", 0});
    ASSERT_NE(alpha, members.end());
    EXPECT_EQ(alpha->first.type, 1);
    EXPECT_EQ(alpha->second, (std::vector<GroupMember>{{0, "pc0", "10.0.0.1"}, {1, "pc1", ""}}))
        << "index 2 has an address but no host name";
    EXPECT_EQ(members.count(GroupInfo{"Empty", 0}), 0u);
    EXPECT_EQ(members.find(GroupInfo{"Huge", 0})->second.size(), 1u);

    const Groups::LookupMap expected = {
        {"10.0.0.1", "other"},  // Beta comes after Alpha and replaces its entry
        {"pc1", ""},
        {"pc5", ""},  // an address of another type counts as none
        {"h0", ""},
    };
    EXPECT_EQ(groups.toLookupMap(), expected);
}

// A failed read throws and keeps the previous groups. An existing but empty Filtergroups then
// replaces them with none.
TEST_F(GroupsTest, MissingFiltergroupsRaisesAndKeepsTheGroups) {
    importReg("[" + kGroups + "\\A]\n\"GroupType\"=dword:1\n\"total\"=dword:1\n\"0\"=\"pc\"\n");
    Groups groups(productKey());
    groups.read();
    EXPECT_EQ(groups.toLookupMap().size(), 1u);
    // In a .reg import, "[-key]" deletes that key and everything below it.
    importReg("[-" + kGroups + "]\n");
    EXPECT_ANY_THROW(groups.read());
    EXPECT_EQ(groups.toLookupMap().size(), 1u);

    importReg("[" + kGroups + "]\n");
    groups.read();
    EXPECT_TRUE(groups.toLookupMap().empty());
}

}  // namespace
