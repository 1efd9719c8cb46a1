/*
 * Checks the generated PBTrackingFileAccess record against its declared schema: the descriptor's
 * shape, parsing of a hand-built wire fixture, which fields are required, byte-for-byte survival
 * of reserialization, and exact key bytes. fullWire writes all thirty fields and requiredWire
 * strips the three optional ones, so each test starts from a known complete record and removes or
 * adds fields. Fixture values cover an event number above 2^32, negative int32 values, and empty
 * strings and zero flags that are still sent.
 */
#include <gtest/gtest.h>

#include "pb_dataitem_tracking_fileaccess.pb.h"
#include "tests/protocol/record_schema_checks.h"
#include "tests/protocol/wire_fixture.h"

namespace dorvane::velmora {
namespace {

using testing::dateTimeWire;
using testing::Wire;

// Every field, in number order.
Wire fullWire() {
    return Wire()
        .varint(1, 1'762'260'330)
        .message(2, dateTimeWire())
        .varint(3, 12'884'901'888)  // 3 * 2^32
        .varint(4, 2)
        .text(5, "payroll.xlsx")
        .text(6, "D:\\Finance")
        .text(7, "jdoe")
        .text(8, "0x1a2b3c")
        .text(9, "EXCEL.EXE")
        .text(10, "C:\\Program Files\\Office")
        .varint(11, -1)
        .varint(12, 3)
        .varint(13, -2147483648)  // the top bit set: a negative int32
        .varint(14, 0)
        .varint(15, 1)
        .text(16, "")
        .text(17, "")
        .text(18, "192.0.2.44")
        .text(19, "WS-0142")
        .varint(20, 1)
        .varint(21, 1)
        .varint(22, 0)
        .varint(23, 0)
        .varint(24, 0)
        .varint(25, 0)
        .varint(26, 0)
        .varint(27, 0)
        .varint(28, 0)
        .varint(29, 0)
        .text(30, "sha256:4f1c");
}
// Every field but recordType (4), verifiedOperational (14) and fileChecksum (30).
Wire requiredWire() { return fullWire().without(4).without(14).without(30); }

// Pins field names and numbers through the descriptor in their declared camelCase spelling, so
// renaming or renumbering a field in the .proto file fails here before any wire test.
TEST(TrackingFileAccessSchema, FileShapeAsDeclared) {
    const auto* file = PBTrackingFileAccess::descriptor()->file();
    EXPECT_EQ(file->name(), "pb_dataitem_tracking_fileaccess.proto");
    testing::expectFileHeader(file, "dorvane.velmora", "pb_datetime.proto");
    EXPECT_EQ(testing::fileContents(file), "PBTrackingFileAccess");
    EXPECT_EQ(PBTrackingFileAccess::descriptor()->nested_type_count(), 0);
    EXPECT_EQ(
        testing::fieldList(PBTrackingFileAccess::descriptor()),
        "startUnix=1 timestamp=2 eventnumber=3 recordType=4 filename=5 filepath=6 username=7 logonid=8 "
        "callerFilename=9 callerFilepath=10 callerPid=11 action=12 accessMask=13 verifiedOperational=14 "
        "verified=15 filenameNew=16 filepathNew=17 sourceIP=18 sourceComputer=19 flagReadData=20 "
        "flagReadAttributes=21 flagReadEA=22 flagWriteData=23 flagAppendData=24 flagWriteAttributes=25 "
        "flagWriteEA=26 flagDelete=27 flagChangePermissions=28 flagSetOwner=29 fileChecksum=30");
}

TEST(TrackingFileAccessSchema, WireFixtureParsesToFields) {
    PBTrackingFileAccess m;
    ASSERT_TRUE(m.ParseFromString(fullWire().bytes()));
    EXPECT_EQ(m.startunix(), 1'762'260'330);
    EXPECT_EQ(m.timestamp().minute(), 45);
    // 3 * 2^32 would read back as 0 in a 32-bit field, so this shows eventnumber is carried at 64
    // bits.
    EXPECT_EQ(m.eventnumber(), 12'884'901'888);
    EXPECT_EQ(m.recordtype(), 2);
    EXPECT_EQ(m.filename(), "payroll.xlsx");
    EXPECT_EQ(m.filepath(), "D:\\Finance");
    EXPECT_EQ(m.username(), "jdoe");
    EXPECT_EQ(m.logonid(), "0x1a2b3c");
    EXPECT_EQ(m.callerfilename(), "EXCEL.EXE");
    EXPECT_EQ(m.callerfilepath(), "C:\\Program Files\\Office");
    EXPECT_EQ(m.callerpid(), -1);
    EXPECT_EQ(m.action(), 3);
    EXPECT_EQ(m.accessmask(), -2147483648);
    // Field 14 went on the wire as 0 and the record keeps explicit presence, so has_ is true
    // although the value equals the default; the empty filenameNew below behaves the same way.
    EXPECT_TRUE(m.has_verifiedoperational());
    EXPECT_FALSE(m.verifiedoperational());
    EXPECT_TRUE(m.verified());
    EXPECT_TRUE(m.has_filenamenew());
    EXPECT_EQ(m.filenamenew(), "");
    EXPECT_EQ(m.filepathnew(), "");
    EXPECT_EQ(m.sourceip(), "192.0.2.44");
    EXPECT_EQ(m.sourcecomputer(), "WS-0142");
    EXPECT_TRUE(m.flagreaddata());
    EXPECT_TRUE(m.flagreadattributes());
    EXPECT_FALSE(m.flagreadea());
    EXPECT_FALSE(m.flagwritedata());
    EXPECT_FALSE(m.flagappenddata());
    EXPECT_FALSE(m.flagwriteattributes());
    EXPECT_FALSE(m.flagwriteea());
    EXPECT_FALSE(m.flagdelete());
    EXPECT_FALSE(m.flagchangepermissions());
    EXPECT_TRUE(m.has_flagsetowner());
    EXPECT_FALSE(m.flagsetowner());
    EXPECT_EQ(m.filechecksum(), "sha256:4f1c");
}

TEST(TrackingFileAccessSchema, EachRequiredFieldDropped) {
    // The first list holds every field whose removal must leave the record incomplete, the second
    // the three that may be absent; together they cover all thirty numbers.
    testing::expectRequiredFields<PBTrackingFileAccess>(
        fullWire(),
        {1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29},
        {4, 14, 30});
    EXPECT_EQ(testing::missingFields<PBTrackingFileAccess>(requiredWire().without(29)), "flagSetOwner");
    // Field 2 sent as an empty message keeps timestamp present but leaves all six of its own
    // required parts unset, so each is reported under the timestamp prefix.
    EXPECT_EQ(
        testing::missingFields<PBTrackingFileAccess>(
            requiredWire().without(2).then(Wire().message(2, Wire()))),
        "timestamp.year, timestamp.month, timestamp.day, timestamp.hour, timestamp.minute, timestamp.second");
}

TEST(TrackingFileAccessSchema, CompleteCasesSurviveUnchanged) {
    {
        SCOPED_TRACE("without the three optional fields");
        testing::expectSurvivesUnchanged<PBTrackingFileAccess>(requiredWire());
        PBTrackingFileAccess parsed;
        // Parsing and reserializing must not fill in the absent optional fields with defaults; the
        // second parse checks that has_ stays false for all three.
        ASSERT_TRUE(parsed.ParseFromString(requiredWire().bytes()));
        PBTrackingFileAccess m;
        ASSERT_TRUE(m.ParseFromString(parsed.SerializeAsString()));
        EXPECT_FALSE(m.has_recordtype());
        EXPECT_FALSE(m.has_verifiedoperational());
        EXPECT_FALSE(m.has_filechecksum());
    }
    {
        // Negative callerPid and accessMask are ten-byte varints; fields 16 to 30 have two-byte keys.
        SCOPED_TRACE("every field");
        testing::expectSurvivesUnchanged<PBTrackingFileAccess>(fullWire());
    }
    {
        SCOPED_TRACE("undeclared fields");
        // Fields 31 and 2000 are undeclared and must be carried through rather than dropped.
        testing::expectSurvivesUnchanged<PBTrackingFileAccess>(fullWire().varint(31, 1).text(2000, "far"));
    }
}

TEST(TrackingFileAccessSchema, KeysAndNegativeValuesOnTheWire) {
    PBTrackingFileAccess m;
    m.set_callerpid(-1);
    // Partial serialization is used because every other required field is unset. Key 0x58 is field
    // 11 shifted left by three with wire type 0; -1 is sign-extended to 64 bits, giving nine 0xff
    // bytes and a final 0x01.
    EXPECT_EQ(m.SerializePartialAsString(), std::string("\x58\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11));
    m.Clear();
    m.set_filenamenew("");
    // Field 16 with wire type 2 gives 130, whose varint is 0x82 0x01; the trailing 0x00 is the
    // zero length of the empty string, written because presence is set.
    EXPECT_EQ(m.SerializePartialAsString(), std::string("\x82\x01\x00", 3));
    m.Clear();
    m.set_flagsetowner(false);
    // Field 29 with wire type 0 gives 232, encoded 0xe8 0x01, followed by the value byte 0x00 for
    // false.
    EXPECT_EQ(m.SerializePartialAsString(), std::string("\xe8\x01\x00", 3));
}

}  // namespace
}  // namespace dorvane::velmora
