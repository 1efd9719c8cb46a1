/*
 * Checks the three logon records declared in pb_dataitem_tracking_logon.proto (failure,
 * authentication and by-type) against their schema. Each record's wire fixture starts from head,
 * which fills fields 1 to 4, so the three messages are shown to agree on those numbers. The tests
 * pin names and numbers, read every fixture field back, require every field of all three messages,
 * and check that fixtures, with and without undeclared fields, reserialize unchanged. A last test
 * pins the exact two-byte keys for fields 16 and 17.
 */
#include <gtest/gtest.h>

#include "pb_dataitem_tracking_logon.pb.h"
#include "tests/protocol/record_schema_checks.h"
#include "tests/protocol/wire_fixture.h"

namespace dorvane::velmora {
namespace {

using testing::dateTimeWire;
using testing::Wire;

// The event number 2^32 + 1 would read back as 1 in a 32-bit field, so every record here checks
// that eventnumber is 64 bits wide.
Wire head(int eventId) {
    return Wire()
        .varint(1, 1'762'260'330)
        .message(2, dateTimeWire())
        .varint(3, 4'294'967'297)
        .varint(4, eventId);
}
Wire failureWire() {
    return head(4625)
        .text(5, "NTLM")
        .text(6, "Network")
        .text(7, "jdoe")
        .text(8, "CORP")
        .text(9, "CORP\\jdoe")
        .text(10, "198.51.100.7")
        .text(11, "KIOSK-3")
        .varint(12, -1)
        .text(13, "Unknown user name or bad password.")
        .varint(14, -1073741718);  // 0xC000006A as a signed int32
}
// sourceComputer is sent as an empty text, which the parse test uses to show that an empty string
// still counts as present.
Wire authenticationWire() {
    return head(4768)
        .text(5, "Kerberos")
        .text(6, "AES256")
        .text(7, "jdoe")
        .text(8, "CORP.EXAMPLE")
        .text(9, "jdoe@corp.example")
        .text(10, "S-1-5-21-1004-1107")
        .text(11, "{6f1e5c3a-0000-0000-0000-000000000000}")
        .text(12, "::ffff:198.51.100.7")
        .text(13, "")
        .varint(14, 50123)
        .text(15, "krbtgt");
}
// sourcePort 0, an empty failureReason and a false logonActionFailed all equal their defaults, but
// they are sent, so the required check sees them as set.
Wire byTypeWire() {
    return head(4624)
        .text(5, "RemoteInteractive")
        .text(6, "jdoe")
        .text(7, "CORP")
        .text(8, "CORP\\jdoe")
        .text(9, "S-1-5-21-1004-1107")
        .text(10, "User32")
        .text(11, "0x1a2b3c")
        .text(12, "198.51.100.7")
        .text(13, "LAPTOP-77")
        .varint(14, 0)
        .text(15, "")
        .varint(16, 1)
        .varint(17, 0);
}

TEST(TrackingLogonSchema, FileShapeAsDeclared) {
    const auto* file = PBTrackingLogonByType::descriptor()->file();
    EXPECT_EQ(file->name(), "pb_dataitem_tracking_logon.proto");
    testing::expectFileHeader(file, "dorvane.velmora", "pb_datetime.proto");
    EXPECT_EQ(testing::fileContents(file),
              "PBTrackingLogonFailure PBTrackingLogonAuthentication PBTrackingLogonByType");
    EXPECT_EQ(
        testing::fieldList(PBTrackingLogonFailure::descriptor()),
        "startUnix=1 timestamp=2 eventnumber=3 eventid=4 protocol=5 authenticationType=6 targetAccount=7 "
        "targetDomain=8 targetAccountId=9 sourceIP=10 sourceComputer=11 sourcePort=12 failureReason=13 "
        "failureReasonNum=14");
    EXPECT_EQ(
        testing::fieldList(PBTrackingLogonAuthentication::descriptor()),
        "startUnix=1 timestamp=2 eventnumber=3 eventid=4 protocol=5 authenticationType=6 targetAccount=7 "
        "targetDomain=8 targetEmail=9 targetAccountSid=10 logonGuid=11 sourceIP=12 sourceComputer=13 "
        "sourcePort=14 serviceId=15");
    EXPECT_EQ(testing::fieldList(PBTrackingLogonByType::descriptor()),
              "startUnix=1 timestamp=2 eventnumber=3 eventid=4 logonType=5 targetAccount=6 targetDomain=7 "
              "targetAccountId=8 targetAccountSid=9 logonProcess=10 logonId=11 sourceIP=12 sourceComputer=13 "
              "sourcePort=14 failureReason=15 logonAction=16 logonActionFailed=17");
    // logonAction is pinned to int32, so the fixture's 1 reads back as the number 1 rather than as
    // a flag.
    EXPECT_EQ(PBTrackingLogonByType::descriptor()->FindFieldByName("logonAction")->type(),
              google::protobuf::FieldDescriptor::TYPE_INT32);
    // Every message in the file must be flat and have only required fields, so adding an optional
    // field or a nested type to any of the three fails here.
    for (int i = 0; i < file->message_type_count(); ++i) {
        const auto* d = file->message_type(i);
        EXPECT_EQ(d->nested_type_count(), 0);
        for (int f = 0; f < d->field_count(); ++f)
            EXPECT_TRUE(d->field(f)->is_required()) << d->field(f)->name();
    }
}

TEST(TrackingLogonSchema, WireFixturesParseToFields) {
    PBTrackingLogonFailure failure;
    ASSERT_TRUE(failure.ParseFromString(failureWire().bytes()));
    EXPECT_EQ(failure.startunix(), 1'762'260'330);
    EXPECT_EQ(failure.timestamp().year(), 2025);
    EXPECT_EQ(failure.eventnumber(), 4'294'967'297);
    EXPECT_EQ(failure.eventid(), 4625);
    EXPECT_EQ(failure.protocol(), "NTLM");
    EXPECT_EQ(failure.authenticationtype(), "Network");
    EXPECT_EQ(failure.targetaccount(), "jdoe");
    EXPECT_EQ(failure.targetdomain(), "CORP");
    EXPECT_EQ(failure.targetaccountid(), "CORP\\jdoe");
    EXPECT_EQ(failure.sourceip(), "198.51.100.7");
    EXPECT_EQ(failure.sourcecomputer(), "KIOSK-3");
    EXPECT_EQ(failure.sourceport(), -1);
    EXPECT_EQ(failure.failurereason(), "Unknown user name or bad password.");
    EXPECT_EQ(failure.failurereasonnum(), -1073741718);

    PBTrackingLogonAuthentication auth;
    ASSERT_TRUE(auth.ParseFromString(authenticationWire().bytes()));
    EXPECT_EQ(auth.eventid(), 4768);
    EXPECT_EQ(auth.protocol(), "Kerberos");
    EXPECT_EQ(auth.authenticationtype(), "AES256");
    EXPECT_EQ(auth.targetaccount(), "jdoe");
    EXPECT_EQ(auth.targetdomain(), "CORP.EXAMPLE");
    EXPECT_EQ(auth.targetemail(), "jdoe@corp.example");
    EXPECT_EQ(auth.targetaccountsid(), "S-1-5-21-1004-1107");
    EXPECT_EQ(auth.logonguid(), "{6f1e5c3a-0000-0000-0000-000000000000}");
    EXPECT_EQ(auth.sourceip(), "::ffff:198.51.100.7");
    // Only presence is checked, because the value sent is the empty string.
    EXPECT_TRUE(auth.has_sourcecomputer());
    EXPECT_EQ(auth.sourceport(), 50123);
    EXPECT_EQ(auth.serviceid(), "krbtgt");

    PBTrackingLogonByType byType;
    ASSERT_TRUE(byType.ParseFromString(byTypeWire().bytes()));
    EXPECT_EQ(byType.eventid(), 4624);
    EXPECT_EQ(byType.logontype(), "RemoteInteractive");
    EXPECT_EQ(byType.targetaccount(), "jdoe");
    EXPECT_EQ(byType.targetdomain(), "CORP");
    EXPECT_EQ(byType.targetaccountid(), "CORP\\jdoe");
    EXPECT_EQ(byType.targetaccountsid(), "S-1-5-21-1004-1107");
    EXPECT_EQ(byType.logonprocess(), "User32");
    EXPECT_EQ(byType.logonid(), "0x1a2b3c");
    EXPECT_EQ(byType.sourceip(), "198.51.100.7");
    EXPECT_EQ(byType.sourcecomputer(), "LAPTOP-77");
    EXPECT_EQ(byType.sourceport(), 0);
    EXPECT_EQ(byType.failurereason(), "");
    EXPECT_EQ(byType.logonaction(), 1);
    EXPECT_TRUE(byType.has_logonactionfailed());
    EXPECT_FALSE(byType.logonactionfailed());
}

TEST(TrackingLogonSchema, EachRequiredFieldDropped) {
    {
        SCOPED_TRACE("PBTrackingLogonFailure");
        // The empty second list states that this record has no field that may be missing.
        testing::expectRequiredFields<PBTrackingLogonFailure>(
            failureWire(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, {});
    }
    {
        SCOPED_TRACE("PBTrackingLogonAuthentication");
        testing::expectRequiredFields<PBTrackingLogonAuthentication>(
            authenticationWire(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {});
    }
    {
        SCOPED_TRACE("PBTrackingLogonByType");
        testing::expectRequiredFields<PBTrackingLogonByType>(
            byTypeWire(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}, {});
    }
    // Missing names use the declared camelCase spelling of the field, not the lowercased accessor
    // name.
    EXPECT_EQ(testing::missingFields<PBTrackingLogonByType>(byTypeWire().without(17)), "logonActionFailed");
    EXPECT_EQ(testing::missingFields<PBTrackingLogonFailure>(failureWire().without(14)), "failureReasonNum");
    // Replacing field 2 with a date-time that lacks its own field 1 reports only the nested name
    // timestamp.year, so the check descends into submessages and prefixes their names.
    EXPECT_EQ(testing::missingFields<PBTrackingLogonAuthentication>(
                  authenticationWire().without(2).then(Wire().message(2, dateTimeWire().without(1)))),
              "timestamp.year");
}

TEST(TrackingLogonSchema, RecordsSurviveUnchanged) {
    // Negative sourcePort and failureReasonNum travel as ten-byte varints; event numbers above 2^32.
    testing::expectSurvivesUnchanged<PBTrackingLogonFailure>(failureWire());
    testing::expectSurvivesUnchanged<PBTrackingLogonAuthentication>(authenticationWire());
    testing::expectSurvivesUnchanged<PBTrackingLogonByType>(byTypeWire());
    // Field 15 is undeclared in the failure record, and fields 18 and 40 in the by-type record;
    // they must be carried through, including the fixed32 wire type.
    testing::expectSurvivesUnchanged<PBTrackingLogonFailure>(failureWire().text(15, "extra"));
    testing::expectSurvivesUnchanged<PBTrackingLogonByType>(byTypeWire().varint(18, 1).fixed32(40, 2));
}

TEST(TrackingLogonSchema, TwoByteKeysFromFieldSixteen) {
    PBTrackingLogonByType m;
    m.set_logonaction(1);
    m.set_logonactionfailed(true);
    // Field 16 as a varint key is 128, encoded 0x80 0x01, then the value 0x01; field 17 is 136,
    // encoded 0x88 0x01, then 0x01. Partial serialization is needed because fields 1 to 15 are
    // unset.
    EXPECT_EQ(m.SerializePartialAsString(), std::string("\x80\x01\x01\x88\x01\x01", 6));
}

}  // namespace
}  // namespace dorvane::velmora
