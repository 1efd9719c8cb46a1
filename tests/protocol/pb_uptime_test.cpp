/*
 * Checks the uptime data-item schema: the descriptor shape, hand-built complete fixtures read
 * field by field, and which fields are required. It also checks byte-exact round trips, including
 * empty or false values and undeclared fields, and merging when a record arrives twice. The
 * fixtures are complete records in field-number order, and each test changes them with without,
 * then and appended fields.
 */
#include <gtest/gtest.h>

#include "pb_dataitem_uptime.pb.h"
#include "tests/protocol/record_schema_checks.h"
#include "tests/protocol/wire_fixture.h"

namespace dorvane::velmora {
namespace {

using testing::dateTimeWire;
using testing::Wire;

// Complete uptime record. The timestamp's second is 30, the default of dateTimeWire.
Wire uptimeWire() {
    return Wire().message(1, dateTimeWire()).varint(2, 86400).varint(3, 2'592'000).varint(4, 17);
}
// Complete shutdown record with all ten fields. isPlanned is sent as 1.
Wire shutdownWire() {
    return Wire()
        .message(1, dateTimeWire())
        .varint(2, 1'209'600)
        .text(3, "C:\\Windows\\system32\\shutdown.exe")
        .text(4, "CORP\\admin")
        .text(5, "Operating System: Service pack (Planned)")
        .text(6, "Service pack")
        .text(7, "Operating System")
        .text(8, "restart")
        .text(9, "monthly patching")
        .varint(10, 1);
}

TEST(UptimeSchema, FileShapeAsDeclared) {
    const auto* file = PBUptime::descriptor()->file();
    EXPECT_EQ(file->name(), "pb_dataitem_uptime.proto");
    testing::expectFileHeader(file, "dorvane.velmora", "pb_datetime.proto");
    // The file declares exactly these two messages and no enum.
    EXPECT_EQ(testing::fileContents(file), "PBUptime PBShutdownDetails");
    EXPECT_EQ(testing::fieldList(PBUptime::descriptor()),
              "timestamp=1 uptimeCurrent=2 uptimeMax=3 agentConfigRevision=4");
    EXPECT_EQ(testing::fieldList(PBShutdownDetails::descriptor()),
              "timestamp=1 uptime=2 callerProcess=3 callerUser=4 reasonTitle=5 reasonMinor=6 reasonMajor=7 "
              "shutdownType=8 comment=9 isPlanned=10");
    EXPECT_EQ(PBUptime::descriptor()->nested_type_count(), 0);
    EXPECT_EQ(PBShutdownDetails::descriptor()->nested_type_count(), 0);
}

TEST(UptimeSchema, WireFixturesParseToFields) {
    PBUptime up;
    ASSERT_TRUE(up.ParseFromString(uptimeWire().bytes()));
    // Reads 30 back from the fixture's default second.
    EXPECT_EQ(up.timestamp().second(), 30);
    EXPECT_EQ(up.uptimecurrent(), 86400);
    EXPECT_EQ(up.uptimemax(), 2'592'000);
    EXPECT_EQ(up.agentconfigrevision(), 17);

    PBShutdownDetails sd;
    ASSERT_TRUE(sd.ParseFromString(shutdownWire().bytes()));
    EXPECT_EQ(sd.timestamp().year(), 2025);
    EXPECT_EQ(sd.uptime(), 1'209'600);
    EXPECT_EQ(sd.callerprocess(), "C:\\Windows\\system32\\shutdown.exe");
    EXPECT_EQ(sd.calleruser(), "CORP\\admin");
    EXPECT_EQ(sd.reasontitle(), "Operating System: Service pack (Planned)");
    EXPECT_EQ(sd.reasonminor(), "Service pack");
    EXPECT_EQ(sd.reasonmajor(), "Operating System");
    EXPECT_EQ(sd.shutdowntype(), "restart");
    EXPECT_EQ(sd.comment(), "monthly patching");
    EXPECT_TRUE(sd.isplanned());
}

// Uptime needs only its timestamp and current uptime. Every shutdown field is required.
TEST(UptimeSchema, EachRequiredFieldDropped) {
    {
        SCOPED_TRACE("PBUptime");
        testing::expectRequiredFields<PBUptime>(uptimeWire(), {1, 2}, {3, 4});
    }
    {
        SCOPED_TRACE("PBShutdownDetails");
        testing::expectRequiredFields<PBShutdownDetails>(shutdownWire(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {});
    }
    // A shutdown timestamp without field 4 is reported as timestamp.hour.
    EXPECT_EQ(testing::missingFields<PBShutdownDetails>(
                  shutdownWire().without(1).message(1, dateTimeWire().without(4))),
              "timestamp.hour");
}

// The wires follow expectSurvivesUnchanged's rule: declared fields in number order, undeclared
// ones last.
TEST(UptimeSchema, CompleteCasesSurviveUnchanged) {
    {
        SCOPED_TRACE("uptime with timestamp and current uptime only");
        // The smallest complete uptime: fields 1 and 2 only.
        testing::expectSurvivesUnchanged<PBUptime>(uptimeWire().without(3).without(4));
    }
    {
        SCOPED_TRACE("shutdown with an empty comment and a false planned flag");
        // Fields 9 and 10 are removed and appended again with an empty string and a zero. They
        // stay last, so the number order is kept.
        const Wire wire = shutdownWire().without(9).without(10).text(9, "").varint(10, 0);
        testing::expectSurvivesUnchanged<PBShutdownDetails>(wire);
        PBShutdownDetails sd;
        ASSERT_TRUE(sd.ParseFromString(wire.bytes()));
        // An empty comment and a false flag are still present in proto2 and are serialised again.
        EXPECT_TRUE(sd.has_comment());
        EXPECT_TRUE(sd.has_isplanned());
    }
    {
        SCOPED_TRACE("undeclared fields");
        // Numbers 5 and 6 are past PBUptime's last field, so they are kept as unknown fields.
        testing::expectSurvivesUnchanged<PBUptime>(uptimeWire().varint(5, 1).text(6, "x"));
        testing::expectSurvivesUnchanged<PBShutdownDetails>(shutdownWire().fixed64(11, 42));
    }
}

// A single record field that arrives twice on the wire is read as one record: the second occurrence merges
// into the first, its fields replacing the first's and the timestamp merging field by field.
TEST(UptimeSchema, SecondOccurrenceMergesIntoFirst) {
    const Wire first = uptimeWire();
    // Updates only the second (59) and msec (250) of the timestamp, and replaces the current
    // uptime of 86400 with 90000.
    const Wire second = Wire().message(1, Wire().varint(6, 59).varint(7, 250)).varint(2, 90000);
    PBUptime up;
    // The required check applies to the merged record. The second occurrence's timestamp lacks
    // year to minute, yet the parse succeeds.
    ASSERT_TRUE(up.ParseFromString(first.then(second).bytes()));
    EXPECT_EQ(up.uptimecurrent(), 90000);
    EXPECT_EQ(up.uptimemax(), 2'592'000);
    EXPECT_EQ(up.agentconfigrevision(), 17);
    EXPECT_EQ(up.timestamp().year(), 2025);
    EXPECT_EQ(up.timestamp().second(), 59);
    EXPECT_EQ(up.timestamp().msec(), 250);
    // Written out again as one record.
    const Wire merged = Wire()
                            .message(1, dateTimeWire(59).varint(7, 250))
                            .varint(2, 90000)
                            .varint(3, 2'592'000)
                            .varint(4, 17);
    // Serialisation writes one record in field-number order. The timestamp keeps 2025, 11, 4, 13
    // and 45, takes 59 as its second and adds msec 250 after it.
    EXPECT_EQ(up.SerializeAsString(), merged.bytes());

    PBShutdownDetails sd;
    // The appended comment and the false flag replace the first values, and shutdownType is
    // untouched.
    ASSERT_TRUE(sd.ParseFromString(shutdownWire().then(Wire().text(9, "second").varint(10, 0)).bytes()));
    EXPECT_EQ(sd.comment(), "second");
    EXPECT_FALSE(sd.isplanned());
    EXPECT_EQ(sd.shutdowntype(), "restart");
}

}  // namespace
}  // namespace dorvane::velmora
