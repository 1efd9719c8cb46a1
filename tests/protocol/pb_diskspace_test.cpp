/*
 * Pins the shape of the three disk-space messages through their descriptors and hand-built wire
 * fixtures. It covers the file's package and import, the order of messages and fields, which
 * fields are required, and how required checks reach into the nested timestamp. It also covers the
 * presence of empty texts and of an unset flag, and byte-exact survival of undeclared fields. Each
 * fixture lists every declared field in number order. Tests derive variants from a fixture by
 * dropping or replacing fields with without(), message() and then().
 */
#include <gtest/gtest.h>

#include "pb_dataitem_diskspace.pb.h"
#include "tests/protocol/record_schema_checks.h"
#include "tests/protocol/wire_fixture.h"

namespace dorvane::velmora {
namespace {

using testing::dateTimeWire;
using testing::Wire;

Wire largeFilesWire() {
    return Wire()
        .message(1, dateTimeWire())
        .text(2, "pagefile.sys")
        .text(3, "C:")
        .varint(4, 6'442'450'944)  // 6 GiB: above what an int32 holds
        .varint(5, 1);
}
// Sizes are plain numbers with their units in separate texts: 2048 MB logical, 2100 MB physical.
Wire folderStatusWire() {
    return Wire()
        .message(1, dateTimeWire())
        .text(2, "D:\\Shares\\Projects")
        .varint(3, 15230)
        .varint(4, 812)
        .varint(5, 2048)
        .text(6, "MB")
        .varint(7, 2100)
        .text(8, "MB");
}
// Field 7, the history flag, is the only optional field in the three messages.
Wire diskspaceWire() {
    return Wire()
        .message(1, dateTimeWire())
        .text(2, "C:")
        .varint(3, 51200)
        .varint(4, 256000)
        .text(5, "NTFS")
        .text(6, "System")
        .varint(7, 1);
}

TEST(DiskspaceSchema, FileShapeAsDeclared) {
    const auto* file = PBDiskspace::descriptor()->file();
    EXPECT_EQ(file->name(), "pb_dataitem_diskspace.proto");
    testing::expectFileHeader(file, "dorvane.velmora", "pb_datetime.proto");
    EXPECT_EQ(testing::fileContents(file), "PBDiskspaceLargeFiles PBDiskspaceFolderStatus PBDiskspace");
    EXPECT_EQ(testing::fieldList(PBDiskspaceLargeFiles::descriptor()),
              "timestamp=1 filename=2 logicaldrive=3 filesize=4 rank=5");
    EXPECT_EQ(testing::fieldList(PBDiskspaceFolderStatus::descriptor()),
              "timestamp=1 path=2 files=3 folders=4 size_logical=5 size_logical_type=6 size_physical=7 "
              "size_physical_type=8");
    EXPECT_EQ(
        testing::fieldList(PBDiskspace::descriptor()),
        "timestamp=1 logicaldrive=2 spacefree=3 spacetotal=4 filesystem=5 volumename=6 needsHistoryUpdate=7");
    // Each timestamp field uses the global PBDateTime, and none of the three messages declares
    // nested types.
    for (const auto* d : {PBDiskspaceLargeFiles::descriptor(), PBDiskspaceFolderStatus::descriptor(),
                          PBDiskspace::descriptor()}) {
        EXPECT_EQ(d->FindFieldByName("timestamp")->message_type()->full_name(), "PBDateTime") << d->name();
        EXPECT_EQ(d->nested_type_count(), 0);
    }
}

TEST(DiskspaceSchema, WireFixturesParseToFields) {
    PBDiskspaceLargeFiles large;
    ASSERT_TRUE(large.ParseFromString(largeFilesWire().bytes()));
    // The timestamp values come from the shared dateTimeWire fixture.
    EXPECT_EQ(large.timestamp().year(), 2025);
    EXPECT_EQ(large.timestamp().second(), 30);
    EXPECT_EQ(large.filename(), "pagefile.sys");
    EXPECT_EQ(large.logicaldrive(), "C:");
    EXPECT_EQ(large.filesize(), 6'442'450'944);
    EXPECT_EQ(large.rank(), 1);

    PBDiskspaceFolderStatus folder;
    ASSERT_TRUE(folder.ParseFromString(folderStatusWire().bytes()));
    EXPECT_EQ(folder.timestamp().month(), 11);
    EXPECT_EQ(folder.path(), "D:\\Shares\\Projects");
    EXPECT_EQ(folder.files(), 15230);
    EXPECT_EQ(folder.folders(), 812);
    EXPECT_EQ(folder.size_logical(), 2048);
    EXPECT_EQ(folder.size_logical_type(), "MB");
    EXPECT_EQ(folder.size_physical(), 2100);
    EXPECT_EQ(folder.size_physical_type(), "MB");

    PBDiskspace disk;
    ASSERT_TRUE(disk.ParseFromString(diskspaceWire().bytes()));
    EXPECT_EQ(disk.timestamp().day(), 4);
    EXPECT_EQ(disk.logicaldrive(), "C:");
    EXPECT_EQ(disk.spacefree(), 51200);
    EXPECT_EQ(disk.spacetotal(), 256000);
    EXPECT_EQ(disk.filesystem(), "NTFS");
    EXPECT_EQ(disk.volumename(), "System");
    EXPECT_TRUE(disk.needshistoryupdate());
}

TEST(DiskspaceSchema, EachRequiredFieldDropped) {
    {
        SCOPED_TRACE("PBDiskspaceLargeFiles");
        testing::expectRequiredFields<PBDiskspaceLargeFiles>(largeFilesWire(), {1, 2, 3, 4, 5}, {});
    }
    {
        SCOPED_TRACE("PBDiskspaceFolderStatus");
        testing::expectRequiredFields<PBDiskspaceFolderStatus>(folderStatusWire(), {1, 2, 3, 4, 5, 6, 7, 8},
                                                               {});
    }
    {
        SCOPED_TRACE("PBDiskspace");
        // Of PBDiskspace's fields, only field 7 may be left out.
        testing::expectRequiredFields<PBDiskspace>(diskspaceWire(), {1, 2, 3, 4, 5, 6}, {7});
    }
}

TEST(DiskspaceSchema, IncompleteTimestampFailsEveryKind) {
    // A timestamp without its year replaces field 1. The report names the nested path, which shows
    // that the required check goes into the submessage.
    const Wire noYear = dateTimeWire().without(1);
    EXPECT_EQ(testing::missingFields<PBDiskspaceLargeFiles>(largeFilesWire().without(1).message(1, noYear)),
              "timestamp.year");
    EXPECT_EQ(
        testing::missingFields<PBDiskspaceFolderStatus>(folderStatusWire().without(1).message(1, noYear)),
        "timestamp.year");
    EXPECT_EQ(testing::missingFields<PBDiskspace>(diskspaceWire().without(1).message(1, noYear)),
              "timestamp.year");
}

TEST(DiskspaceSchema, EmptyTextIsPresentButMissingTextIsNot) {
    EXPECT_EQ(testing::missingFields<PBDiskspaceFolderStatus>(folderStatusWire().without(8)),
              "size_physical_type");
    PBDiskspaceFolderStatus folder;
    // Sending field 8 as an empty text is enough to make the record complete.
    ASSERT_TRUE(folder.ParseFromString(folderStatusWire().without(8).text(8, "").bytes()));
    EXPECT_TRUE(folder.has_size_physical_type());
}

TEST(DiskspaceSchema, HistoryFlagPresenceIsKept) {
    PBDiskspace setFalse;
    // An explicit false and a missing flag read as the same value but differ in
    // has_needshistoryupdate().
    ASSERT_TRUE(setFalse.ParseFromString(diskspaceWire().without(7).varint(7, 0).bytes()));
    PBDiskspace unset;
    ASSERT_TRUE(unset.ParseFromString(diskspaceWire().without(7).bytes()));
    // Copying, merging and a serialize-then-parse round trip each keep that difference.
    for (const PBDiskspace* m : {&setFalse, &unset}) {
        PBDiskspace copy(*m);
        PBDiskspace merged;
        merged.MergeFrom(*m);
        PBDiskspace parsed;
        ASSERT_TRUE(parsed.ParseFromString(m->SerializeAsString()));
        for (const PBDiskspace* x : {&copy, &merged, &parsed}) {
            EXPECT_EQ(x->has_needshistoryupdate(), m == &setFalse);
            EXPECT_FALSE(x->needshistoryupdate());
        }
    }
}

TEST(DiskspaceSchema, RecordsSurviveUnchanged) {
    {
        SCOPED_TRACE("large file above 2^31 bytes");
        testing::expectSurvivesUnchanged<PBDiskspaceLargeFiles>(largeFilesWire());
    }
    {
        SCOPED_TRACE("folder status with undeclared fields, also in the timestamp");
        // An undeclared field 20 inside the timestamp and an undeclared field 30 at the end must
        // both come back unchanged.
        Wire stamped = Wire().message(1, dateTimeWire().varint(20, 1));
        // then() places the stamped timestamp first, followed by the fixture without its own field
        // 1, so field order is kept.
        testing::expectSurvivesUnchanged<PBDiskspaceFolderStatus>(
            stamped.then(folderStatusWire().without(1)).varint(30, 77));
    }
    {
        SCOPED_TRACE("drive without the history flag");
        // A fixed32 in undeclared field 12 takes the place of the dropped field 7.
        testing::expectSurvivesUnchanged<PBDiskspace>(diskspaceWire().without(7).fixed32(12, 0xdeadbeef));
    }
}

}  // namespace
}  // namespace dorvane::velmora
