/*
 * Checks the service schema: a record with required fields 1 to 8, an optional history section, an
 * optional change type and a pid, plus the nested history with four required texts. serviceWire
 * builds the smallest complete record, and fullServiceWire adds fields 9 to 11. The tests parse,
 * drop fields, round-trip cases, and check how presence and out-of-range numbers behave for the
 * optional change type.
 */
#include <gtest/gtest.h>

#include <type_traits>

#include "pb_dataitem_service.pb.h"
#include "tests/protocol/record_schema_checks.h"
#include "tests/protocol/wire_fixture.h"

namespace dorvane::velmora {
namespace {

using testing::dateTimeWire;
using testing::Wire;

// All four history texts are required, so missingFields reports any one of them that is left out.
Wire historyWire() {
    return Wire().text(1, "Stopped").text(2, "Manual").text(3, "LocalSystem").text(4, "C:\\old\\svc.exe");
}
// Fields 1 to 8 only.
Wire serviceWire() {
    return Wire()
        .message(1, dateTimeWire())
        .text(2, "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Spooler")
        .text(3, "Print Spooler")
        .text(4, "Running")
        .text(5, "Automatic")
        .text(6, "LocalSystem")
        .text(7, "C:\\Windows\\System32\\spoolsv.exe")
        .varint(8, 0);
}
// Field 10 carries StatusUpdate (2), a value inside ServiceStatusChangeType, so the record parses
// fully.
Wire fullServiceWire() {
    return serviceWire().message(9, historyWire()).varint(10, StatusUpdate).varint(11, 2216);
}

TEST(ServiceSchema, FileShapeAsDeclared) {
    const auto* file = PBServiceBase::descriptor()->file();
    EXPECT_EQ(file->name(), "pb_dataitem_service.proto");
    testing::expectFileHeader(file, "dorvane.velmora", "pb_datetime.proto");
    EXPECT_EQ(testing::fileContents(file), "PBServiceBase enum ServiceStatusChangeType");
    EXPECT_EQ(testing::valueList(ServiceStatusChangeType_descriptor()),
              "StatusDelete=0 StatusAdd=1 StatusUpdate=2");
    EXPECT_EQ(testing::nestedList(PBServiceBase::descriptor()), "PBHistory");
    EXPECT_EQ(
        testing::fieldList(PBServiceBase::descriptor()),
        "timestamp=1 key=2 name=3 status=4 startupType=5 userAccount=6 executable=7 isDriver=8 history=9 "
        "statusChangeType=10 pid=11");
    EXPECT_EQ(testing::fieldList(PBServiceBase::PBHistory::descriptor()),
              "statusOld=1 startupTypeOld=2 userAccountOld=3 executableOld=4");
    static_assert(std::is_same_v<PBServiceBase::PBHistory, PBServiceBase_PBHistory>);
}

TEST(ServiceSchema, WireFixtureParsesToFields) {
    PBServiceBase m;
    ASSERT_TRUE(m.ParseFromString(fullServiceWire().bytes()));
    // Hour 13 comes from the shared timestamp fixture.
    EXPECT_EQ(m.timestamp().hour(), 13);
    EXPECT_EQ(m.key(), "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Spooler");
    EXPECT_EQ(m.name(), "Print Spooler");
    EXPECT_EQ(m.status(), "Running");
    EXPECT_EQ(m.startuptype(), "Automatic");
    EXPECT_EQ(m.useraccount(), "LocalSystem");
    EXPECT_EQ(m.executable(), "C:\\Windows\\System32\\spoolsv.exe");
    // isDriver was written as an explicit 0, so it is present though false. Presence, not value,
    // is what completes the record.
    EXPECT_TRUE(m.has_isdriver());
    EXPECT_FALSE(m.isdriver());
    EXPECT_EQ(m.history().statusold(), "Stopped");
    EXPECT_EQ(m.history().startuptypeold(), "Manual");
    EXPECT_EQ(m.history().useraccountold(), "LocalSystem");
    EXPECT_EQ(m.history().executableold(), "C:\\old\\svc.exe");
    EXPECT_EQ(m.statuschangetype(), StatusUpdate);
    EXPECT_EQ(m.pid(), 2216);
}

TEST(ServiceSchema, EachRequiredFieldDropped) {
    {
        SCOPED_TRACE("PBServiceBase");
        // Fields 1 to 8 are dropped as required and 9 to 11 stay optional, matching the split
        // between serviceWire and fullServiceWire.
        testing::expectRequiredFields<PBServiceBase>(fullServiceWire(), {1, 2, 3, 4, 5, 6, 7, 8},
                                                     {9, 10, 11});
    }
    {
        SCOPED_TRACE("PBHistory");
        testing::expectRequiredFields<PBServiceBase::PBHistory>(historyWire(), {1, 2, 3, 4}, {});
    }
    // An optional section that is present must itself be complete, so a history without field 4
    // leaves the whole record incomplete.
    EXPECT_EQ(testing::missingFields<PBServiceBase>(serviceWire().message(9, historyWire().without(4))),
              "history.executableOld");
    // Removing field 3 from the timestamp leaves its day unset, reported as timestamp.day.
    EXPECT_EQ(
        testing::missingFields<PBServiceBase>(serviceWire().without(1).message(1, dateTimeWire().without(3))),
        "timestamp.day");
}

TEST(ServiceSchema, CompleteCasesSurviveUnchanged) {
    struct Case {
        const char* name;
        Wire wire;
    };
    // Empty texts still count as set, so the case with every string empty is complete. The last
    // case adds undeclared field 5 to the history and 12 to the record, and sets pid to -1.
    const Case cases[] = {
        {"fields 1 to 8 only, false driver flag", serviceWire()},
        {"empty texts", Wire()
                            .message(1, dateTimeWire())
                            .text(2, "")
                            .text(3, "")
                            .text(4, "")
                            .text(5, "")
                            .text(6, "")
                            .text(7, "")
                            .varint(8, 1)},
        {"every field", fullServiceWire()},
        {"undeclared fields in record and history",
         serviceWire().message(9, historyWire().varint(5, 1)).varint(11, -1).text(12, "future")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::expectSurvivesUnchanged<PBServiceBase>(c.wire);
    }
    // serviceWire writes no optional field, so none of the three reports presence after the parse.
    PBServiceBase m;
    ASSERT_TRUE(m.ParseFromString(serviceWire().bytes()));
    EXPECT_FALSE(m.has_history());
    EXPECT_FALSE(m.has_statuschangetype());
    EXPECT_FALSE(m.has_pid());
}

// An unset enum and an explicit 0 both read as StatusDelete. Only has_statuschangetype and the
// serialized bytes tell them apart, because the set one writes field 10.
TEST(ServiceSchema, ExplicitStatusDeleteDiffersFromAbsent) {
    PBServiceBase set;
    ASSERT_TRUE(set.ParseFromString(serviceWire().varint(10, StatusDelete).bytes()));
    PBServiceBase absent;
    ASSERT_TRUE(absent.ParseFromString(serviceWire().bytes()));
    EXPECT_TRUE(set.has_statuschangetype());
    EXPECT_FALSE(absent.has_statuschangetype());
    EXPECT_EQ(set.statuschangetype(), StatusDelete);
    EXPECT_EQ(absent.statuschangetype(), StatusDelete);
    EXPECT_NE(set.SerializeAsString(), absent.SerializeAsString());
}

// The change type is optional: an unknown number leaves the record complete, the field absent, and the number
// among the unknown fields, written back after the declared fields.
TEST(ServiceSchema, OutOfRangeChangeTypeIsKeptAndWrittenBack) {
    // The pid comes after the unknown change type on the wire, so the expected output shows the
    // two swapping places.
    const Wire wire = serviceWire().varint(10, 3).varint(11, 400);
    PBServiceBase m;
    ASSERT_TRUE(m.ParseFromString(wire.bytes()));
    EXPECT_FALSE(m.has_statuschangetype());
    EXPECT_EQ(m.statuschangetype(), StatusDelete);
    EXPECT_EQ(m.pid(), 400);
    testing::expectOnlyUnknownVarint(m, 10, 3);
    // Unknown fields are written after the declared ones, so the varint for field 10 moves behind
    // field 11.
    const std::string expected = serviceWire().varint(11, 400).varint(10, 3).bytes();
    EXPECT_EQ(m.SerializeAsString(), expected);
    // The copy keeps the unknown field and therefore gives the same bytes.
    PBServiceBase copy(m);
    EXPECT_EQ(copy.SerializeAsString(), expected);
    // Reparsing the reordered bytes writes them back unchanged, so the order settles after one
    // round trip.
    PBServiceBase again;
    ASSERT_TRUE(again.ParseFromString(expected));
    EXPECT_EQ(again.SerializeAsString(), expected);
}

}  // namespace
}  // namespace dorvane::velmora
