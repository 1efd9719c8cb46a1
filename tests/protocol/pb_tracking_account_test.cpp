/*
 * Checks the account-tracking schema: a record with fifteen required fields and three optional
 * sections, each a nested message whose fields are all required. accountWire builds the minimal
 * complete record, and fullAccountWire appends the computer, group and user sections. The tests
 * parse, drop required fields and round-trip complete records that include undeclared numbers.
 * They also trace how MergeFrom combines two records and their unknown fields.
 */
#include <gtest/gtest.h>

#include <type_traits>

#include "pb_dataitem_tracking_account.pb.h"
#include "tests/protocol/record_schema_checks.h"
#include "tests/protocol/wire_fixture.h"

namespace dorvane::velmora {
namespace {

using testing::dateTimeWire;
using testing::Wire;
using Account = PBTrackingAccount;

// Both computer fields are required.
Wire computerWire() { return Wire().varint(1, 4741).text(2, "Workstation -> Server"); }
// Field 2 is a negative number, and field 6 is an empty text that still counts as present; the
// parse test checks that presence through has_grouptypechange.
Wire groupWire() {
    return Wire()
        .varint(1, 4728)
        .varint(2, -2147483646)
        .varint(3, 4)
        .text(4, "CN=jdoe,OU=Staff,DC=corp")
        .text(5, "S-1-5-21-1004-1107")
        .text(6, "");
}
// All three user fields are required.
Wire userWire() { return Wire().varint(1, 4720).text(2, "Normal account").text(3, "DC01"); }
// Fields 1 to 15 only.
Wire accountWire() {
    // Field 3 is set above 2^32 and field 4 is negative, so the tests catch a numeric field that
    // narrows or loses its sign.
    return Wire()
        .varint(1, 1'762'260'330)
        .message(2, dateTimeWire())
        .varint(3, 5'368'709'120)  // 5 * 2^30, above 2^32
        .varint(4, -4720)
        .text(5, "jdoe")
        .text(6, "CORP")
        .text(7, "CORP\\jdoe")
        .text(8, "S-1-5-21-1004-1107")
        .text(9, "admin")
        .text(10, "CORP")
        .text(11, "0x3e7")
        .text(12, "CORP\\admin")
        .text(13, "S-1-5-21-1004-500")
        .text(14, "192.0.2.9")
        .text(15, "DC01");
}
// Appends sections 16 to 18 in ascending order after the fifteen required fields.
Wire fullAccountWire() {
    return accountWire().message(16, computerWire()).message(17, groupWire()).message(18, userWire());
}

TEST(TrackingAccountSchema, FileShapeAsDeclared) {
    const auto* file = Account::descriptor()->file();
    EXPECT_EQ(file->name(), "pb_dataitem_tracking_account.proto");
    testing::expectFileHeader(file, "dorvane.velmora", "pb_datetime.proto");
    // The file declares a single top-level message and no enum.
    EXPECT_EQ(testing::fileContents(file), "PBTrackingAccount");
    EXPECT_EQ(testing::nestedList(Account::descriptor()), "Computer Group User");
    EXPECT_EQ(
        testing::fieldList(Account::descriptor()),
        "startUnix=1 timestamp=2 eventnumber=3 eventid=4 targetAccount=5 targetDomain=6 targetAccountId=7 "
        "targetAccountSid=8 callerUser=9 callerDomain=10 callerLogonId=11 callerAccountId=12 "
        "callerAccountSid=13 sourceIP=14 sourceComputer=15 accountComputer=16 accountGroup=17 "
        "accountUser=18");
    EXPECT_EQ(testing::fieldList(Account::Computer::descriptor()),
              "computerOperation=1 computerTypeChange=2");
    EXPECT_EQ(testing::fieldList(Account::Group::descriptor()),
              "groupOperation=1 groupType=2 groupScope=3 memberName=4 memberAccountId=5 groupTypeChange=6");
    EXPECT_EQ(testing::fieldList(Account::User::descriptor()),
              "userOperation=1 userTypeChange=2 callerComputerName=3");
    // Each nested name is an alias of its flattened generated class.
    static_assert(std::is_same_v<Account::Computer, PBTrackingAccount_Computer>);
    static_assert(std::is_same_v<Account::Group, PBTrackingAccount_Group>);
    static_assert(std::is_same_v<Account::User, PBTrackingAccount_User>);
}

TEST(TrackingAccountSchema, WireFixtureParsesToFields) {
    Account m;
    ASSERT_TRUE(m.ParseFromString(fullAccountWire().bytes()));
    EXPECT_EQ(m.startunix(), 1'762'260'330);
    EXPECT_EQ(m.timestamp().day(), 4);
    // 5,368,709,120 exceeds 2^32 (4,294,967,296), so a 32-bit field could not return it.
    EXPECT_EQ(m.eventnumber(), 5'368'709'120);
    EXPECT_EQ(m.eventid(), -4720);
    EXPECT_EQ(m.targetaccount(), "jdoe");
    EXPECT_EQ(m.targetdomain(), "CORP");
    EXPECT_EQ(m.targetaccountid(), "CORP\\jdoe");
    EXPECT_EQ(m.targetaccountsid(), "S-1-5-21-1004-1107");
    EXPECT_EQ(m.calleruser(), "admin");
    EXPECT_EQ(m.callerdomain(), "CORP");
    EXPECT_EQ(m.callerlogonid(), "0x3e7");
    EXPECT_EQ(m.calleraccountid(), "CORP\\admin");
    EXPECT_EQ(m.calleraccountsid(), "S-1-5-21-1004-500");
    EXPECT_EQ(m.sourceip(), "192.0.2.9");
    EXPECT_EQ(m.sourcecomputer(), "DC01");
    EXPECT_EQ(m.accountcomputer().computeroperation(), 4741);
    EXPECT_EQ(m.accountcomputer().computertypechange(), "Workstation -> Server");
    EXPECT_EQ(m.accountgroup().groupoperation(), 4728);
    // The group type is negative and close to the 32-bit minimum, so a field that dropped the sign
    // would fail here.
    EXPECT_EQ(m.accountgroup().grouptype(), -2147483646);
    EXPECT_EQ(m.accountgroup().groupscope(), 4);
    EXPECT_EQ(m.accountgroup().membername(), "CN=jdoe,OU=Staff,DC=corp");
    EXPECT_EQ(m.accountgroup().memberaccountid(), "S-1-5-21-1004-1107");
    // The value is an empty string, so this checks presence rather than content.
    EXPECT_TRUE(m.accountgroup().has_grouptypechange());
    EXPECT_EQ(m.accountuser().useroperation(), 4720);
    EXPECT_EQ(m.accountuser().usertypechange(), "Normal account");
    EXPECT_EQ(m.accountuser().callercomputername(), "DC01");
}

TEST(TrackingAccountSchema, EachRequiredFieldDropped) {
    {
        SCOPED_TRACE("PBTrackingAccount");
        // Fields 1 to 15 are dropped as required, and sections 16 to 18 stay optional.
        testing::expectRequiredFields<Account>(
            fullAccountWire(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {16, 17, 18});
    }
    {
        SCOPED_TRACE("Computer");
        testing::expectRequiredFields<Account::Computer>(computerWire(), {1, 2}, {});
    }
    {
        SCOPED_TRACE("Group");
        testing::expectRequiredFields<Account::Group>(groupWire(), {1, 2, 3, 4, 5, 6}, {});
    }
    {
        SCOPED_TRACE("User");
        testing::expectRequiredFields<Account::User>(userWire(), {1, 2, 3}, {});
    }
    // A present group section without memberName (4) leaves the whole record incomplete.
    EXPECT_EQ(testing::missingFields<Account>(accountWire().message(17, groupWire().without(4))),
              "accountGroup.memberName");
    // Removing field 2 from the timestamp leaves its month unset.
    EXPECT_EQ(testing::missingFields<Account>(accountWire().without(2).message(2, dateTimeWire().without(2))),
              "timestamp.month");
}

TEST(TrackingAccountSchema, CompleteCasesSurviveUnchanged) {
    struct Case {
        const char* name;
        Wire wire;
    };
    // The empty-texts case sets every number to 0 and every text to empty, and it is still
    // complete because only presence counts. The last case places an undeclared number at each
    // level, with 19 after the declared sections.
    const Case cases[] = {
        {"no section", accountWire()},
        {"one section", accountWire().message(18, userWire())},
        {"every section", fullAccountWire()},
        {"empty texts", Wire()
                            .varint(1, 0)
                            .message(2, dateTimeWire())
                            .varint(3, 0)
                            .varint(4, 0)
                            .text(5, "")
                            .text(6, "")
                            .text(7, "")
                            .text(8, "")
                            .text(9, "")
                            .text(10, "")
                            .text(11, "")
                            .text(12, "")
                            .text(13, "")
                            .text(14, "")
                            .text(15, "")},
        {"undeclared fields at every level", accountWire()
                                                 .message(16, computerWire().text(3, "c"))
                                                 .message(17, groupWire().varint(7, 1))
                                                 .fixed64(19, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::expectSurvivesUnchanged<Account>(c.wire);
    }
}

// Merging B into A: B's set numbers and texts replace A's, the timestamp and each section merge field by
// field (a section A lacks is created), and B's unknown fields are appended to A's.
TEST(TrackingAccountSchema, MergeReplacesMergesAndAppends) {
    Account a;
    // Record a is complete, holds a group section and carries the undeclared text 20.
    ASSERT_TRUE(a.ParseFromString(accountWire().message(17, groupWire()).text(20, "from A").bytes()));
    Account b;
    // Record b lacks most required fields, so only the partial parse accepts it. Its timestamp
    // carries field 6 alone, and its group carries only memberName.
    ASSERT_TRUE(b.ParsePartialFromString(Wire()
                                             .message(2, Wire().varint(6, 5))
                                             .varint(4, 4732)
                                             .text(9, "operator")
                                             .message(17, Wire().text(4, "CN=other"))
                                             .message(18, userWire())
                                             .text(20, "from B")
                                             .bytes()));
    a.MergeFrom(b);
    // Record a stays complete: the user section arrives complete, and the group keeps a's other
    // fields beside b's memberName.
    ASSERT_TRUE(a.IsInitialized());
    EXPECT_EQ(a.eventid(), 4732);
    EXPECT_EQ(a.calleruser(), "operator");
    // Fields that b leaves unset keep a's values, as callerDomain and eventNumber show.
    EXPECT_EQ(a.callerdomain(), "CORP");
    EXPECT_EQ(a.eventnumber(), 5'368'709'120);
    // The timestamp merges field by field: the second comes from b and the year 2025 from a.
    EXPECT_EQ(a.timestamp().second(), 5);
    EXPECT_EQ(a.timestamp().year(), 2025);
    EXPECT_EQ(a.accountgroup().membername(), "CN=other");
    EXPECT_EQ(a.accountgroup().groupoperation(), 4728);
    EXPECT_EQ(a.accountuser().useroperation(), 4720);
    // Neither record has a computer section, so the merge creates none.
    EXPECT_FALSE(a.has_accountcomputer());
    const auto& unknown = a.GetReflection()->GetUnknownFields(a);
    // Both records used unknown field 20. Unknown fields are appended, not replaced, so two
    // entries remain, with a's first.
    ASSERT_EQ(unknown.field_count(), 2);
    EXPECT_EQ(unknown.field(0).length_delimited(), "from A");
    EXPECT_EQ(unknown.field(1).length_delimited(), "from B");
}

}  // namespace
}  // namespace dorvane::velmora
