/*
 * Checks PBTrackingPolicy, a policy-change record with three optional nested detail records, one
 * of which holds two further nested value records. The static_asserts pin how the generated C++
 * resolves PolicyCategory, a name the .proto uses both for the first value of the package-level
 * enum PolicyCategories and for a nested message type. Fixture builders compose from the innermost
 * records outward, from domainPolicyWire and auditPolicyWire up to fullPolicyWire. Tests add, drop
 * or replace single fields to build incomplete, complete and merged cases. They also cover
 * policyType values outside the enum and how a record that arrives twice merges.
 */
#include <gtest/gtest.h>

#include <type_traits>

#include "pb_dataitem_tracking_policy.pb.h"
#include "tests/protocol/record_schema_checks.h"
#include "tests/protocol/wire_fixture.h"

namespace dorvane::velmora {
namespace {

using testing::dateTimeWire;
using testing::Wire;
using Policy = PBTrackingPolicy;

// The one name used twice: at package level the first enum value, inside the record the nested message.
static_assert(std::is_same_v<decltype(dorvane::velmora::PolicyCategory), PolicyCategories>);
// Value 0 is also what policytype() returns on an empty record, as the shape test checks.
static_assert(dorvane::velmora::PolicyCategory == 0);
// Inside the class the same name refers to the nested message type, reachable as
// Policy::PolicyCategory and identical to the flattened generated name; the next asserts do the
// same for the other nested types.
static_assert(std::is_same_v<Policy::PolicyCategory, PBTrackingPolicy_PolicyCategory>);
static_assert(
    std::is_same_v<Policy::PolicyCategory::DomainPolicy, PBTrackingPolicy_PolicyCategory_DomainPolicy>);
static_assert(
    std::is_same_v<Policy::PolicyCategory::AuditPolicy, PBTrackingPolicy_PolicyCategory_AuditPolicy>);
static_assert(std::is_same_v<Policy::UserLogonRight, PBTrackingPolicy_UserLogonRight>);
static_assert(std::is_same_v<Policy::TrustRelationship, PBTrackingPolicy_TrustRelationship>);
// The message accessor returns a const reference, so cv and reference are stripped before
// comparing; policytype() returns the enum by value and is compared directly.
static_assert(
    std::is_same_v<std::remove_cvref_t<decltype(Policy().policycategory())>, Policy::PolicyCategory>);
static_assert(std::is_same_v<decltype(Policy().policytype()), PolicyCategories>);

Wire userLogonRightWire() {
    return Wire()
        .text(1, "S-1-5-21-1004-513")
        .text(2, "S-1-5-21-1004-513")
        .text(3, "SeRemoteInteractiveLogonRight")
        .text(4, "Allow log on through Remote Desktop Services");
}
Wire trustWire() {
    return Wire()
        .text(1, "partner.example")
        .text(2, "S-1-5-21-77")
        .text(3, "Uplevel")
        .text(4, "Bidirectional")
        .text(5, "0x8")
        .text(6, "Enabled");
}
// Field 1 gets -42 to cover a negative value; every other field n gets n * 10, so field 2 reads
// 20, field 4 reads 40 and field 12 reads 120.
Wire domainPolicyWire() {
    Wire w;
    for (int n = 1; n <= 12; ++n) w.varint(n, n == 1 ? -42 : n * 10);
    return w;
}
// Odd field numbers get 1 and even ones 0, so each success and failure pair differs: apSystemS,
// field 1, is 1, and apSystemF, field 2, is 0.
Wire auditPolicyWire() {
    Wire w;
    for (int n = 1; n <= 18; ++n) w.varint(n, n % 2);
    return w;
}
// Field 5, kerbChanges, is an empty text that is still sent; dropping it is how the
// incomplete-case tests leave this record missing a required field.
Wire categoryWire() {
    return Wire()
        .text(1, "Logon/Logoff")
        .text(2, "Logon")
        .text(3, "{0CCE9215-69AE-11D9-BED3-505054503030}")
        .text(4, "Success added")
        .text(5, "")
        .text(6, "Password Policy");
}
Wire fullCategoryWire() {
    return categoryWire().message(7, domainPolicyWire()).message(8, auditPolicyWire());
}
// Fields 1 to 13 only.
Wire policyWire(int policyType = LogonRightCategory) {
    // policyType defaults to LogonRightCategory, 2; callers pass other ints, including ones
    // outside the enum, to test how field 5 is read. The event number is above 2^32.
    return Wire()
        .varint(1, 1'762'260'330)
        .message(2, dateTimeWire())
        .varint(3, 6'000'000'001)
        .varint(4, 4704)
        .varint(5, policyType)
        .varint(6, -1)
        .text(7, "admin")
        .text(8, "CORP")
        .text(9, "CORP\\admin")
        .text(10, "S-1-5-21-1004-500")
        .text(11, "0x3e7")
        .text(12, "192.0.2.9")
        .text(13, "DC01");
}
Wire fullPolicyWire() {
    return policyWire()
        .message(14, userLogonRightWire())
        .message(15, trustWire())
        .message(16, fullCategoryWire());
}

TEST(TrackingPolicySchema, FileShapeAsDeclared) {
    const auto* file = Policy::descriptor()->file();
    EXPECT_EQ(file->name(), "pb_dataitem_tracking_policy.proto");
    testing::expectFileHeader(file, "dorvane.velmora", "pb_datetime.proto");
    // The expected string lists the one message and then the enum, so adding a top-level type to
    // the file fails here.
    EXPECT_EQ(testing::fileContents(file), "PBTrackingPolicy enum PolicyCategories");
    EXPECT_EQ(testing::valueList(PolicyCategories_descriptor()),
              "PolicyCategory=0 UserRightCategory=1 LogonRightCategory=2 TrustRelationshipCategory=3");
    EXPECT_EQ(testing::nestedList(Policy::descriptor()), "UserLogonRight TrustRelationship PolicyCategory");
    EXPECT_EQ(testing::nestedList(Policy::PolicyCategory::descriptor()), "DomainPolicy AuditPolicy");
    EXPECT_EQ(
        testing::fieldList(Policy::descriptor()),
        "startUnix=1 timestamp=2 eventnumber=3 eventid=4 policyType=5 operationType=6 callerUser=7 "
        "callerDomain=8 callerAccountId=9 callerAccountSid=10 callerLogonId=11 sourceIP=12 sourceComputer=13 "
        "userLogonRight=14 trustRelationship=15 policyCategory=16");
    EXPECT_EQ(testing::fieldList(Policy::UserLogonRight::descriptor()),
              "targetAccountId=1 targetAccountSid=2 userLogonRightShort=3 userLogonRightLong=4");
    EXPECT_EQ(
        testing::fieldList(Policy::TrustRelationship::descriptor()),
        "targetDomain=1 targetDomainId=2 trustType=3 trustDirection=4 trustAttributes=5 trustSIDFiltering=6");
    EXPECT_EQ(testing::fieldList(Policy::PolicyCategory::descriptor()),
              "apCategory=1 apSubcategory=2 apSubcategoryGUID=3 apChanges=4 kerbChanges=5 dpChangeType=6 "
              "domainPolicy=7 auditPolicy=8");
    EXPECT_EQ(testing::fieldList(Policy::PolicyCategory::DomainPolicy::descriptor()),
              "dpMinPasswordAge=1 dpMaxPasswordAge=2 dpForceLogoff=3 dpLockoutThreshold=4 "
              "dpLockoutObservationWindow=5 dpLockoutDuration=6 dpPasswordProperties=7 dpMinPasswordLength=8 "
              "dpMinPasswordHistoryLength=9 dpMachineAccountQuota=10 dpMixedDomainMode=11 "
              "dpDomainBehaviorVersion=12");
    EXPECT_EQ(
        testing::fieldList(Policy::PolicyCategory::AuditPolicy::descriptor()),
        "apSystemS=1 apSystemF=2 apLogonLogoffS=3 apLogonLogoffF=4 apObjectAccessS=5 apObjectAccessF=6 "
        "apPrivilegeUseS=7 apPrivilegeUseF=8 apDetailedTrackingS=9 apDetailedTrackingF=10 "
        "apPolicyChangeS=11 apPolicyChangeF=12 apAccountManagementS=13 apAccountManagementF=14 "
        "apDirectoryServiceAccessS=15 apDirectoryServiceAccessF=16 apAccountLogonS=17 apAccountLogonF=18");
    // Field 16's type is the nested message; the package-level name is the enum value.
    EXPECT_EQ(Policy::descriptor()->FindFieldByName("policyCategory")->message_type()->full_name(),
              "dorvane.velmora.PBTrackingPolicy.PolicyCategory");
    // Looking the name up among the file's enum values shows that the package-level PolicyCategory
    // is an enumerator of PolicyCategories, not a type.
    const auto* value = file->FindEnumValueByName("PolicyCategory");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->full_name(), "dorvane.velmora.PolicyCategory");
    EXPECT_EQ(value->type()->full_name(), "dorvane.velmora.PolicyCategories");
    EXPECT_EQ(Policy::descriptor()->FindFieldByName("policyType")->enum_type()->full_name(),
              "dorvane.velmora.PolicyCategories");
    // An empty record reports the first enum value, PolicyCategory, as its policyType default.
    EXPECT_EQ(Policy().policytype(), PolicyCategory);
}

TEST(TrackingPolicySchema, WireFixtureParsesToFields) {
    Policy m;
    ASSERT_TRUE(m.ParseFromString(fullPolicyWire().bytes()));
    EXPECT_EQ(m.startunix(), 1'762'260'330);
    EXPECT_EQ(m.timestamp().hour(), 13);
    EXPECT_EQ(m.eventnumber(), 6'000'000'001);
    EXPECT_EQ(m.eventid(), 4704);
    EXPECT_EQ(m.policytype(), LogonRightCategory);
    EXPECT_EQ(m.operationtype(), -1);
    EXPECT_EQ(m.calleruser(), "admin");
    EXPECT_EQ(m.callerdomain(), "CORP");
    EXPECT_EQ(m.calleraccountid(), "CORP\\admin");
    EXPECT_EQ(m.calleraccountsid(), "S-1-5-21-1004-500");
    EXPECT_EQ(m.callerlogonid(), "0x3e7");
    EXPECT_EQ(m.sourceip(), "192.0.2.9");
    EXPECT_EQ(m.sourcecomputer(), "DC01");
    EXPECT_EQ(m.userlogonright().targetaccountid(), "S-1-5-21-1004-513");
    EXPECT_EQ(m.userlogonright().targetaccountsid(), "S-1-5-21-1004-513");
    EXPECT_EQ(m.userlogonright().userlogonrightshort(), "SeRemoteInteractiveLogonRight");
    EXPECT_EQ(m.userlogonright().userlogonrightlong(), "Allow log on through Remote Desktop Services");
    const auto& t = m.trustrelationship();
    EXPECT_EQ(t.targetdomain(), "partner.example");
    EXPECT_EQ(t.targetdomainid(), "S-1-5-21-77");
    EXPECT_EQ(t.trusttype(), "Uplevel");
    EXPECT_EQ(t.trustdirection(), "Bidirectional");
    EXPECT_EQ(t.trustattributes(), "0x8");
    EXPECT_EQ(t.trustsidfiltering(), "Enabled");
    const auto& c = m.policycategory();
    EXPECT_EQ(c.apcategory(), "Logon/Logoff");
    EXPECT_EQ(c.apsubcategory(), "Logon");
    EXPECT_EQ(c.apsubcategoryguid(), "{0CCE9215-69AE-11D9-BED3-505054503030}");
    EXPECT_EQ(c.apchanges(), "Success added");
    EXPECT_TRUE(c.has_kerbchanges());
    EXPECT_EQ(c.kerbchanges(), "");
    EXPECT_EQ(c.dpchangetype(), "Password Policy");
    const auto& dp = c.domainpolicy();
    EXPECT_EQ(dp.dpminpasswordage(), -42);
    EXPECT_EQ(dp.dpmaxpasswordage(), 20);
    EXPECT_EQ(dp.dplockoutthreshold(), 40);
    EXPECT_EQ(dp.dpdomainbehaviorversion(), 120);
    const auto& ap = c.auditpolicy();
    EXPECT_EQ(ap.apsystems(), 1);
    EXPECT_EQ(ap.apsystemf(), 0);
    // apSystemF was sent as 0, so presence is checked separately from the value.
    EXPECT_TRUE(ap.has_apsystemf());
    EXPECT_EQ(ap.apaccountlogons(), 1);
    EXPECT_EQ(ap.apaccountlogonf(), 0);
}

TEST(TrackingPolicySchema, EachRequiredFieldDropped) {
    {
        SCOPED_TRACE("PBTrackingPolicy");
        // Fields 14 to 16 are the three optional detail records; fields 1 to 13 must all be
        // present.
        testing::expectRequiredFields<Policy>(fullPolicyWire(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13},
                                              {14, 15, 16});
    }
    {
        SCOPED_TRACE("UserLogonRight");
        testing::expectRequiredFields<Policy::UserLogonRight>(userLogonRightWire(), {1, 2, 3, 4}, {});
    }
    {
        SCOPED_TRACE("TrustRelationship");
        testing::expectRequiredFields<Policy::TrustRelationship>(trustWire(), {1, 2, 3, 4, 5, 6}, {});
    }
    {
        SCOPED_TRACE("PolicyCategory");
        // domainPolicy and auditPolicy are optional inside PolicyCategory, while its six texts are
        // required.
        testing::expectRequiredFields<Policy::PolicyCategory>(fullCategoryWire(), {1, 2, 3, 4, 5, 6}, {7, 8});
    }
    {
        SCOPED_TRACE("DomainPolicy");
        // Neither value record has a required field, so the first list is empty and an empty
        // record of either kind is complete.
        testing::expectRequiredFields<Policy::PolicyCategory::DomainPolicy>(
            domainPolicyWire(), {}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    }
    {
        SCOPED_TRACE("AuditPolicy");
        testing::expectRequiredFields<Policy::PolicyCategory::AuditPolicy>(
            auditPolicyWire(), {}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18});
    }
}

TEST(TrackingPolicySchema, IncompleteCases) {
    // The loop spans all four declared enum values, and each gives the same single missing name,
    // showing that policyType does not change which fields are required.
    for (int type = PolicyCategory; type <= TrustRelationshipCategory; ++type) {
        SCOPED_TRACE(type);
        EXPECT_EQ(testing::missingFields<Policy>(policyWire(type).message(16, categoryWire().without(5))),
                  "policyCategory.kerbChanges");
    }
    EXPECT_EQ(testing::missingFields<Policy>(policyWire().message(14, userLogonRightWire().without(4))),
              "userLogonRight.userLogonRightLong");
    EXPECT_EQ(testing::missingFields<Policy>(policyWire().message(15, trustWire().without(6))),
              "trustRelationship.trustSIDFiltering");
    // Dropping field 3 of the date-time gives timestamp.day, the nested name for that field.
    EXPECT_EQ(testing::missingFields<Policy>(policyWire().without(2).message(2, dateTimeWire().without(3))),
              "timestamp.day");
    // 4 and -1 lie outside PolicyCategories, so field 5 is not stored as policyType and the
    // required field counts as missing.
    EXPECT_EQ(testing::missingFields<Policy>(policyWire(4)), "policyType");
    EXPECT_EQ(testing::missingFields<Policy>(policyWire(-1)), "policyType");

    Policy m;
    // ParsePartialFromString skips the required check so the record can be inspected; the
    // out-of-range value is kept as an unknown varint under field number 5 instead of being
    // dropped.
    ASSERT_TRUE(m.ParsePartialFromString(policyWire(4).bytes()));
    EXPECT_FALSE(m.has_policytype());
    testing::expectOnlyUnknownVarint(m, 5, 4);
}

TEST(TrackingPolicySchema, CompleteCasesSurviveUnchanged) {
    struct Case {
        const char* name;
        Wire wire;
    };
    // Each case must reserialize to identical bytes; the check after the loop reads cases[2] by
    // index, so reordering the array changes what it tests.
    const Case cases[] = {
        {"fields 1 to 13 and no detail record", policyWire()},
        {"category with its six texts only", policyWire(PolicyCategory).message(16, categoryWire())},
        // Present but empty value records are written back as present, empty records (key, length 0).
        {"empty domain and audit policy",
         policyWire().message(16, categoryWire().message(7, Wire()).message(8, Wire()))},
        // The schema does not pair the type with a detail record.
        {"trust type with a logon right and no trust",
         policyWire(TrustRelationshipCategory).message(14, userLogonRightWire())},
        {"every field", fullPolicyWire()},
        {"undeclared fields at every level",
         policyWire()
             .message(14, userLogonRightWire().text(5, "a"))
             .message(15, trustWire().varint(7, 1))
             .message(16, categoryWire()
                              .message(7, domainPolicyWire().varint(13, 5))
                              .message(8, auditPolicyWire().fixed32(19, 9))
                              .text(9, "c"))
             .text(17, "r")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::expectSurvivesUnchanged<Policy>(c.wire);
    }
    Policy m;
    // cases[2] is the empty domain and audit policy case; its present but empty value records must
    // still report has_ as true.
    ASSERT_TRUE(m.ParseFromString(cases[2].wire.bytes()));
    EXPECT_TRUE(m.policycategory().has_domainpolicy());
    EXPECT_TRUE(m.policycategory().has_auditpolicy());
    EXPECT_FALSE(m.has_userlogonright());
}

// A single policy record that arrives twice is read as one: the second occurrence merges into the first, the
// detail records and the timestamp field by field.
TEST(TrackingPolicySchema, SecondOccurrenceMergesIntoFirst) {
    // The first occurrence is complete on its own. The second carries only replacements and
    // additions and is not complete alone; only the merged result has to pass the required check.
    const Wire first = policyWire().message(14, userLogonRightWire()).message(16, fullCategoryWire());
    // Field 2 of the second occurrence sets only the date-time's field 6, so the other timestamp
    // parts from the first occurrence stay.
    const Wire second = Wire()
                            .message(2, Wire().varint(6, 1))
                            .varint(5, UserRightCategory)
                            .text(13, "DC02")
                            .message(14, Wire().text(3, "SeDenyNetworkLogonRight"))
                            .message(15, trustWire())
                            .message(16, Wire().text(5, "MaxTicketAge 10").message(7, Wire().varint(4, 5)));
    Policy m;
    ASSERT_TRUE(m.ParseFromString(first.then(second).bytes()));
    // Scalars and texts from the second occurrence replace the first: policyType becomes
    // UserRightCategory and sourceComputer becomes DC02, while sourceIP, absent from the second,
    // keeps 192.0.2.9.
    EXPECT_EQ(m.policytype(), UserRightCategory);
    EXPECT_EQ(m.sourcecomputer(), "DC02");
    EXPECT_EQ(m.sourceip(), "192.0.2.9");
    EXPECT_EQ(m.timestamp().second(), 1);
    EXPECT_EQ(m.timestamp().year(), 2025);
    // Within userLogonRight only field 3 is replaced; field 4 keeps the first occurrence's text.
    EXPECT_EQ(m.userlogonright().userlogonrightshort(), "SeDenyNetworkLogonRight");
    EXPECT_EQ(m.userlogonright().userlogonrightlong(), "Allow log on through Remote Desktop Services");
    // trustRelationship is absent from the first occurrence and comes wholly from the second.
    EXPECT_EQ(m.trustrelationship().targetdomain(), "partner.example");
    EXPECT_EQ(m.policycategory().kerbchanges(), "MaxTicketAge 10");
    EXPECT_EQ(m.policycategory().apcategory(), "Logon/Logoff");
    // Merging reaches two levels down: domainPolicy field 4 becomes 5 while field 2 keeps 20 from
    // domainPolicyWire, and kerbChanges replaces the empty text.
    EXPECT_EQ(m.policycategory().domainpolicy().dplockoutthreshold(), 5);
    EXPECT_EQ(m.policycategory().domainpolicy().dpmaxpasswordage(), 20);
    EXPECT_EQ(m.policycategory().auditpolicy().apsystems(), 1);
}

}  // namespace
}  // namespace dorvane::velmora
