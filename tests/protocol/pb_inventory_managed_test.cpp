/*
 * Checks the managed hardware inventory record and its six nested sub-records, with reflection
 * confirming the declared shape. A fixture carrying every sub-record parses field by field.
 * Further tests pin which fields are required and show that type and sub-records are independent.
 * They also cover an out-of-range type, an empty status description, and undeclared fields at
 * every level.
 */
#include <gtest/gtest.h>

#include <type_traits>

#include "pb_dataitem_inventory_managed.pb.h"
#include "tests/protocol/record_schema_checks.h"
#include "tests/protocol/wire_fixture.h"

namespace dorvane::velmora {
namespace {

using testing::Wire;
using Managed = PBInventoryHardwareManaged;

// Each sub-record fixture holds exactly its declared fields, so each is complete on its own.
Wire fanWire() { return Wire().varint(1, 3200); }
Wire tempSensorWire() { return Wire().varint(1, -7); }  // a reading below zero is a plain negative int32
Wire remoteManagementWire() { return Wire().text(1, "https://10.1.2.3:443"); }
// Fields 1 and 2 are numbers and fields 3 and 4 are texts; all four are required.
Wire scsiControllerWire() { return Wire().varint(1, 2).varint(2, 8).text(3, "4.2.0-17").text(4, "1024 MB"); }
Wire diskLogicalWire() {
    return Wire()
        .varint(1, 2)
        .varint(2, 0)
        .text(3, "Optimal")
        .text(4, "RAID-5")
        .text(5, "1.8 TB")
        .text(6, "/dev/sda")
        .text(7, "64 KB");
}
Wire diskPhysicalWire() {
    return Wire()
        .varint(1, 2)
        .varint(2, 0)
        .text(3, "0:1:3")
        .text(4, "Online")
        .text(5, "No")
        .text(6, "SAS")
        .text(7, "600 GB")
        .text(8, "ES64")
        .text(9, "S0K1ABCD")
        .text(10, "9FN066-150")
        .text(11, "2019-05-14")
        .text(12, "6.0 Gbps")
        .text(13, "12 Gbps")
        .text(14, "10000 RPM")
        .text(15, "ST600MM0088");
}
// Fields 1 to 3 are the required ones, and field 4, the status description, is optional. The type
// is an int so that tests can pass 7 or -1, outside the enum.
Wire recordWire(int type) {
    return Wire().varint(1, type).text(2, "Fan 1A").text(3, "Ok").text(4, "Running");
}
// The type says fan, yet all six sub-records are attached; the schema accepts this, and the
// fixture follows field-number order, so its bytes come back unchanged.
Wire fullRecordWire() {
    return recordWire(TypeFan)
        .message(5, fanWire())
        .message(6, tempSensorWire())
        .message(7, remoteManagementWire())
        .message(8, scsiControllerWire())
        .message(9, diskLogicalWire())
        .message(10, diskPhysicalWire());
}

TEST(InventoryManagedSchema, FileShapeAsDeclared) {
    const auto* file = Managed::descriptor()->file();
    EXPECT_EQ(file->name(), "pb_dataitem_inventory_managed.proto");
    testing::expectFileHeader(file, "dorvane.velmora", "");
    EXPECT_EQ(testing::fileContents(file), "PBInventoryHardwareManaged enum ManagedHardwareType");
    EXPECT_EQ(testing::valueList(ManagedHardwareType_descriptor()),
              "TypeFan=0 TypePsu=1 TypeTemperatureSensor=2 TypeRemoteManagement=3 TypeScsiController=4 "
              "TypeDiskLogical=5 TypeDiskPhysical=6");
    // Nested messages are listed in declaration order, which matches their field numbers 5 to 10.
    EXPECT_EQ(testing::nestedList(Managed::descriptor()),
              "Fan TempSensor RemoteManagement ScsiController DiskLogical DiskPhysical");
    EXPECT_EQ(
        testing::fieldList(Managed::descriptor()),
        "type=1 name=2 status=3 statusDescription=4 fan=5 tempSensor=6 remoteManagement=7 scsiController=8 "
        "diskLogical=9 diskPhysical=10");
    EXPECT_EQ(testing::fieldList(Managed::Fan::descriptor()), "speed=1");
    EXPECT_EQ(testing::fieldList(Managed::TempSensor::descriptor()), "temperature=1");
    EXPECT_EQ(testing::fieldList(Managed::RemoteManagement::descriptor()), "accessInfo=1");
    EXPECT_EQ(testing::fieldList(Managed::ScsiController::descriptor()),
              "controllerId=1 connectors=2 firmware=3 cacheSize=4");
    EXPECT_EQ(testing::fieldList(Managed::DiskLogical::descriptor()),
              "controllerId=1 id=2 state=3 redundancy=4 diskSize=5 deviceName=6 stripeSize=7");
    EXPECT_EQ(
        testing::fieldList(Managed::DiskPhysical::descriptor()),
        "controllerId=1 logicalDiskId=2 id=3 state=4 failurePredicted=5 busProtocol=6 capacity=7 revision=8 "
        "serialNumber=9 partNumber=10 manufacturerDate=11 transferMode=12 transferSpeed=13 "
        "rotationalSpeed=14 model=15");
    // The generated names that the envelope's code links against.
    static_assert(std::is_same_v<Managed::Fan, PBInventoryHardwareManaged_Fan>);
    static_assert(std::is_same_v<Managed::TempSensor, PBInventoryHardwareManaged_TempSensor>);
    static_assert(std::is_same_v<Managed::RemoteManagement, PBInventoryHardwareManaged_RemoteManagement>);
    static_assert(std::is_same_v<Managed::ScsiController, PBInventoryHardwareManaged_ScsiController>);
    static_assert(std::is_same_v<Managed::DiskLogical, PBInventoryHardwareManaged_DiskLogical>);
    static_assert(std::is_same_v<Managed::DiskPhysical, PBInventoryHardwareManaged_DiskPhysical>);
    // Valid types run from 0 to 6; both 7 and -1 fall outside.
    EXPECT_TRUE(ManagedHardwareType_IsValid(0));
    EXPECT_TRUE(ManagedHardwareType_IsValid(6));
    EXPECT_FALSE(ManagedHardwareType_IsValid(7));
    EXPECT_FALSE(ManagedHardwareType_IsValid(-1));
}

TEST(InventoryManagedSchema, WireFixtureParsesToFields) {
    Managed m;
    ASSERT_TRUE(m.ParseFromString(fullRecordWire().bytes()));
    EXPECT_EQ(m.type(), TypeFan);
    EXPECT_EQ(m.name(), "Fan 1A");
    EXPECT_EQ(m.status(), "Ok");
    EXPECT_EQ(m.statusdescription(), "Running");
    EXPECT_EQ(m.fan().speed(), 3200);
    EXPECT_EQ(m.tempsensor().temperature(), -7);
    EXPECT_EQ(m.remotemanagement().accessinfo(), "https://10.1.2.3:443");
    EXPECT_EQ(m.scsicontroller().controllerid(), 2);
    EXPECT_EQ(m.scsicontroller().connectors(), 8);
    EXPECT_EQ(m.scsicontroller().firmware(), "4.2.0-17");
    EXPECT_EQ(m.scsicontroller().cachesize(), "1024 MB");
    const auto& logical = m.disklogical();
    EXPECT_EQ(logical.controllerid(), 2);
    EXPECT_EQ(logical.id(), 0);
    EXPECT_EQ(logical.state(), "Optimal");
    EXPECT_EQ(logical.redundancy(), "RAID-5");
    EXPECT_EQ(logical.disksize(), "1.8 TB");
    EXPECT_EQ(logical.devicename(), "/dev/sda");
    EXPECT_EQ(logical.stripesize(), "64 KB");
    const auto& physical = m.diskphysical();
    EXPECT_EQ(physical.controllerid(), 2);
    EXPECT_EQ(physical.logicaldiskid(), 0);
    EXPECT_EQ(physical.id(), "0:1:3");
    EXPECT_EQ(physical.state(), "Online");
    EXPECT_EQ(physical.failurepredicted(), "No");
    EXPECT_EQ(physical.busprotocol(), "SAS");
    EXPECT_EQ(physical.capacity(), "600 GB");
    EXPECT_EQ(physical.revision(), "ES64");
    EXPECT_EQ(physical.serialnumber(), "S0K1ABCD");
    EXPECT_EQ(physical.partnumber(), "9FN066-150");
    EXPECT_EQ(physical.manufacturerdate(), "2019-05-14");
    EXPECT_EQ(physical.transfermode(), "6.0 Gbps");
    EXPECT_EQ(physical.transferspeed(), "12 Gbps");
    EXPECT_EQ(physical.rotationalspeed(), "10000 RPM");
    EXPECT_EQ(physical.model(), "ST600MM0088");
}

// Only type, name and status are required in the record itself. Inside every sub-record all fields
// are required, so a present sub-record with any gap makes the whole record incomplete.
TEST(InventoryManagedSchema, EachRequiredFieldDropped) {
    {
        SCOPED_TRACE("PBInventoryHardwareManaged");
        testing::expectRequiredFields<Managed>(fullRecordWire(), {1, 2, 3}, {4, 5, 6, 7, 8, 9, 10});
    }
    {
        SCOPED_TRACE("Fan");
        testing::expectRequiredFields<Managed::Fan>(fanWire(), {1}, {});
    }
    {
        SCOPED_TRACE("TempSensor");
        testing::expectRequiredFields<Managed::TempSensor>(tempSensorWire(), {1}, {});
    }
    {
        SCOPED_TRACE("RemoteManagement");
        testing::expectRequiredFields<Managed::RemoteManagement>(remoteManagementWire(), {1}, {});
    }
    {
        SCOPED_TRACE("ScsiController");
        testing::expectRequiredFields<Managed::ScsiController>(scsiControllerWire(), {1, 2, 3, 4}, {});
    }
    {
        SCOPED_TRACE("DiskLogical");
        testing::expectRequiredFields<Managed::DiskLogical>(diskLogicalWire(), {1, 2, 3, 4, 5, 6, 7}, {});
    }
    {
        SCOPED_TRACE("DiskPhysical");
        testing::expectRequiredFields<Managed::DiskPhysical>(
            diskPhysicalWire(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {});
    }
}

// The schema does not pair `type` with a sub-record: any mix of complete sub-records is a complete record.
TEST(InventoryManagedSchema, SubRecordsAreIndependentOfType) {
    struct Case {
        const char* name;
        Wire wire;
    };
    const Case cases[] = {
        {"power supply without sub-record", recordWire(TypePsu)},
        {"fan carrying a physical disk", recordWire(TypeFan).message(10, diskPhysicalWire())},
        {"fan carrying several sub-records", recordWire(TypeFan)
                                                 .message(5, fanWire())
                                                 .message(8, scsiControllerWire())
                                                 .message(9, diskLogicalWire())},
        {"every sub-record", fullRecordWire()},
    };
    // Each case must parse and serialise back to the same bytes, whatever the type says.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::expectSurvivesUnchanged<Managed>(c.wire);
    }
}

// An empty fan sub-record is present but lacks speed. A type of 7 or -1 is moved to unknown
// fields, which leaves the required type unset.
TEST(InventoryManagedSchema, IncompleteSubRecordOrTypeFailsTheRecord) {
    struct Case {
        const char* name;
        Wire wire;
        const char* missing;
    };
    const Case cases[] = {
        {"fan without speed", recordWire(TypeFan).message(5, Wire()), "fan.speed"},
        {"physical disk without model",
         recordWire(TypeDiskPhysical).message(10, diskPhysicalWire().without(15)), "diskPhysical.model"},
        {"type 7", recordWire(7), "type"},
        {"negative type", recordWire(-1), "type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(testing::missingFields<Managed>(c.wire), c.missing);
    }
}

// Partial parsing keeps the record despite the missing type. type() then returns the first enum
// value, TypeFan, so only has_type() tells a real fan from a dropped value; the 7 is kept as
// unknown field 1.
TEST(InventoryManagedSchema, OutOfRangeTypeIsKeptAsUnknownVarint) {
    Managed m;
    ASSERT_TRUE(m.ParsePartialFromString(recordWire(7).bytes()));
    EXPECT_FALSE(m.has_type());
    EXPECT_EQ(m.type(), TypeFan);
    EXPECT_FALSE(m.IsInitialized());
    testing::expectOnlyUnknownVarint(m, 1, 7);
}

// An empty status description sent on the wire stays present and one never sent stays absent,
// through copy, MergeFrom and a serialise-parse round trip; both read back as an empty string.
TEST(InventoryManagedSchema, StatusDescriptionPresenceIsKept) {
    Managed withEmpty;
    ASSERT_TRUE(withEmpty.ParseFromString(
        Wire().varint(1, TypePsu).text(2, "PSU 1").text(3, "Ok").text(4, "").bytes()));
    Managed without;
    // recordWire already carries field 4, so it is removed to get a record without it.
    ASSERT_TRUE(without.ParseFromString(recordWire(TypePsu).without(4).bytes()));
    for (const Managed* m : {&withEmpty, &without}) {
        Managed copy(*m);
        Managed merged;
        merged.MergeFrom(*m);
        Managed parsed;
        ASSERT_TRUE(parsed.ParseFromString(m->SerializeAsString()));
        for (const Managed* x : {&copy, &merged, &parsed}) {
            EXPECT_EQ(x->has_statusdescription(), m == &withEmpty);
            EXPECT_EQ(x->statusdescription(), "");
        }
    }
}

// Undeclared fields sit in scsiController (9), diskPhysical (99) and the record itself (40 and
// 41), each after the declared fields, and all must come out in the same place.
TEST(InventoryManagedSchema, UndeclaredFieldsSurviveAtEveryLevel) {
    const Wire wire = recordWire(TypeScsiController)
                          .message(8, scsiControllerWire().text(9, "controller extra"))
                          .message(10, diskPhysicalWire().varint(99, 5))
                          .varint(40, 12345)
                          .text(41, "record extra");
    testing::expectSurvivesUnchanged<Managed>(wire);
}

}  // namespace
}  // namespace dorvane::velmora
