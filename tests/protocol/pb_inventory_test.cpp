/*
 * Checks that the generated inventory messages parse hand-built wire bytes into the expected
 * fields and serialize back to the same bytes. The messages covered are software, the hardware
 * snapshot with its memory, controller, interface and disk lists, virtual machines and the
 * hardware update timestamp. Small builder functions return Wire fixtures. Tests derive variants
 * by dropping fields with without() or appending them with then() and message(). They compare
 * parse results, required-field failures and unknown-field retention through helpers from the wire
 * fixture header. Each test builds its own fixtures, so no state passes between tests.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pb_dataitem_inventory.pb.h"
#include "tests/protocol/wire_fixture.h"

namespace dorvane::velmora {
namespace {

using testing::Wire;

// Only the year varies, so tests can tell nested timestamps apart by year. Fields 2 to 6 hold 3 to
// 7; field 4 is the one the update-timestamp test reads back as hour 5.
Wire timestamp(int year = 2024) {
    return Wire().varint(1, year).varint(2, 3).varint(3, 4).varint(4, 5).varint(5, 6).varint(6, 7);
}

// Every field is written in ascending number order, so re-serializing a parsed record gives
// identical bytes. Field 2 uses year 2020 to set it apart from the field 1 timestamp. Field 9 = 1
// is read back as SoftwareUninstalled.
Wire softwareWire() {
    return Wire()
        .message(1, timestamp())
        .message(2, timestamp(2020))
        .text(3, "Editor")
        .text(4, "C:\\Program Files\\Editor")
        .text(5, "Example Ltd")
        .text(6, "1.2.3")
        .varint(7, 0)
        .varint(8, 1)
        .varint(9, 1)
        .text(10, "alice")
        .text(11, "ABCD-EFGH");
}

// This builder and the three below it set every field of one list entry in number order. The
// incomplete-entry test drops each of those fields in turn.
Wire memoryWire() {
    return Wire().varint(1, 8192).varint(2, 3200).text(3, "SODIMM").text(4, "DDR4").text(5, "DIMM 0");
}
Wire controllerWire() {
    return Wire().text(1, "NVMe").text(2, "PCI\\VEN_1").text(3, "stornvme").text(4, "Acme").text(5, "NVMe");
}
Wire interfaceWire() {
    return Wire()
        .varint(1, 12)
        .text(2, "00:11:22:33:44:55")
        .text(3, "Ethernet adapter")
        .text(4, "eth0")
        .text(5, "192.0.2.10")
        .varint(6, 1000)
        .varint(7, 1);
}
Wire diskWire() {
    return Wire()
        .text(1, "SSD 1TB")
        .text(2, "\\\\.\\PHYSICALDRIVE0")
        .text(3, "FW1")
        .text(4, "SN123")
        .text(5, "OK")
        .text(6, "NVMe")
        .varint(7, 953869)
        .varint(8, 3);
}

// memcpy copies the raw bits into the float without a pointer cast, so EXPECT_FLOAT_EQ compares
// against exactly the value written as fixed32 in field 53.
float bitsToFloat(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

constexpr uint32_t kUsb31Bits = 0x40466666;  // 3.1f

// Fields 1 to 48 of the hardware snapshot, in number order: t timestamp, s text, i int32, b bool.
const char kHardwareKinds[] = "tssstsisssbbbbisiibbisiiibsssssiisiiiibsisiisiis";

// Picks each field's wire type from kHardwareKinds and derives its value from its number, so any
// value read back points to its field. Timestamps get year 2000+n (field 5 gives 2005), text gets
// "text n", ints get 100+n (field 15 gives 115, field 25 gives 125) and bools get n%2.
Wire hardwareHead() {
    // sizeof counts the terminating NUL, hence the -1. A table of any other length fails to
    // compile.
    static_assert(sizeof kHardwareKinds - 1 == 48);
    Wire w;
    for (int n = 1; n <= 48; ++n) {
        switch (kHardwareKinds[n - 1]) {
            case 't':
                w.message(n, timestamp(2000 + n));
                break;
            case 's':
                w.text(n, "text " + std::to_string(n));
                break;
            case 'i':
                // Field 47 is the one negative int. -120 goes through int64 to uint64, which gives
                // the ten-byte sign-extended varint used for negative int32 values.
                w.varint(n, n == 47 ? uint64_t(int64_t(-120)) : uint64_t(100 + n));
                break;
            case 'b':
                w.varint(n, n % 2);
                break;
        }
    }
    return w;
}

// Two memory entries let the test check index 1. The second entry drops field 5 and appends it
// again with another locator; field 5 is the entry's last field, so number order is kept.
Wire hardwareLists() {
    return Wire()
        .message(49, memoryWire())
        .message(49, memoryWire().without(5).text(5, "DIMM 1"))
        .message(50, controllerWire())
        .message(51, interfaceWire())
        .message(52, diskWire());
}

// Field 53 is written as fixed32 because it is a float; field 54 is a plain varint.
Wire hardwareTail() { return Wire().fixed32(53, kUsb31Bits).varint(54, 17); }

// Head, lists and tail joined in ascending field number, which is the order the serializer writes.
Wire hardwareWire() { return hardwareHead().then(hardwareLists()).then(hardwareTail()); }

// All eleven fields, each of which is required.
Wire vmWire() {
    return Wire()
        .message(1, timestamp())
        .text(2, "Hyper-V")
        .text(3, "10.0")
        .text(4, "19041")
        .text(5, "build-agent")
        .text(6, "D:\\VMs\\build-agent")
        .text(7, "Windows Server")
        .text(8, "Running")
        .text(9, "4C4C4544-0042")
        .varint(10, 4096)
        .varint(11, 2);
}

TEST(PBInventorySoftwareSchema, WireFixtureParsesToFields) {
    PBInventorySoftware s;
    ASSERT_TRUE(s.ParseFromString(softwareWire().bytes()));
    EXPECT_EQ(s.timestamp().year(), 2024);
    EXPECT_EQ(s.installdate().year(), 2020);
    EXPECT_EQ(s.name(), "Editor");
    EXPECT_EQ(s.installdir(), "C:\\Program Files\\Editor");
    EXPECT_EQ(s.publisher(), "Example Ltd");
    EXPECT_EQ(s.version(), "1.2.3");
    EXPECT_FALSE(s.windowsupdate());
    EXPECT_TRUE(s.is64bit());
    EXPECT_EQ(s.changetype(), SoftwareUninstalled);
    EXPECT_EQ(s.username(), "alice");
    EXPECT_EQ(s.licensekey(), "ABCD-EFGH");
    // Byte equality holds only because the fixture writes every field once, in number order.
    EXPECT_EQ(s.SerializeAsString(), softwareWire().bytes());
}

TEST(PBInventorySoftwareSchema, RequiredAndOptionalFields) {
    // The helper is given the fields expected to be required and those expected to be optional.
    testing::expectRequiredFields<PBInventorySoftware>(softwareWire(), {1, 3, 4, 5, 6, 7, 8}, {2, 9, 10, 11});
    PBInventorySoftware s;
    ASSERT_TRUE(s.ParseFromString(softwareWire().without(2).without(9).without(10).without(11).bytes()));
    // With field 9 absent, has_ is false and the getter falls back to the enum default,
    // SoftwareInstalled.
    EXPECT_FALSE(s.has_changetype());
    EXPECT_EQ(s.changetype(), SoftwareInstalled);
    // A present installDate must be complete itself.
    EXPECT_FALSE(s.ParseFromString(softwareWire().without(2).message(2, timestamp().without(4)).bytes()));
}

// A number outside the enum is not stored in the field; it goes to the unknown fields. In the
// "valid then invalid" case, the 1 sets the field and the 5 becomes unknown, so has_ stays true
// with SoftwareUninstalled.
TEST(PBInventorySoftwareSchema, OutOfRangeChangeTypeIsKeptAsUnknownField) {
    const struct {
        const char* name;
        Wire changeTypes;
        bool has;
        InventorySoftwareChangeType value;
        Wire unknown;
    } cases[] = {
        {"2", Wire().varint(9, 2), false, SoftwareInstalled, Wire().varint(9, 2)},
        {"negative", Wire().varint(9, uint64_t(int64_t(-1))), false, SoftwareInstalled,
         Wire().varint(9, uint64_t(int64_t(-1)))},
        {"valid then invalid", Wire().varint(9, 1).varint(9, 5), true, SoftwareUninstalled,
         Wire().varint(9, 5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PBInventorySoftware s;
        ASSERT_TRUE(s.ParseFromString(softwareWire().without(9).then(c.changeTypes).bytes()));
        // changeType is optional, so a value moved into the unknown fields leaves the record
        // complete.
        EXPECT_TRUE(s.IsInitialized());
        EXPECT_EQ(s.has_changetype(), c.has);
        EXPECT_EQ(s.changetype(), c.value);
        const std::string out = s.SerializeAsString();
        const std::string tail = c.unknown.bytes();
        // Unknown fields are serialized after the known ones, so the rejected value shows up as
        // the tail of the output.
        EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    }
}

TEST(PBInventoryHardwareSchema, WireFixtureParsesToFields) {
    PBInventoryHardware h;
    ASSERT_TRUE(h.ParseFromString(hardwareWire().bytes()));
    // Year 2001 comes from field 1 and year 2005 from field 5, by hardwareHead's 2000+n rule.
    EXPECT_EQ(h.timestamp().year(), 2001);
    EXPECT_EQ(h.osinstalldate().year(), 2005);
    EXPECT_EQ(h.systemsku(), "text 10");
    EXPECT_TRUE(h.is64bit());
    EXPECT_EQ(h.memorytotal(), 115);
    EXPECT_EQ(h.cpustepping(), 125);
    // Read back as int32 from the sign-extended varint of field 47.
    EXPECT_EQ(h.timezoneutcoffset(), -120);
    EXPECT_EQ(h.timezonedescription(), "text 48");
    ASSERT_EQ(h.installedmemory_size(), 2);
    EXPECT_EQ(h.installedmemory(1).devicelocator(), "DIMM 1");
    EXPECT_EQ(h.diskcontrollers(0).deviceid(), "PCI\\VEN_1");
    EXPECT_EQ(h.networkinterfaces(0).ipaddress(), "192.0.2.10");
    EXPECT_TRUE(h.networkinterfaces(0).isup());
    EXPECT_EQ(h.physicaldisks(0).sizemb(), 953869);
    EXPECT_FLOAT_EQ(h.usbhighestversion(), bitsToFloat(kUsb31Bits));
    EXPECT_EQ(h.agentconfigrevision(), 17);
}

TEST(PBInventoryHardwareSchema, WireOrderFollowsNumbersNotDeclaration) {
    // Declared with 54 between 48 and 49, yet written 1..48, the lists, 53, 54; and any order parses alike.
    const auto* d = PBInventoryHardware::descriptor();
    // Descriptor index 48 is the 49th declared field. It carries number 54, while index 49 carries
    // 49, so declaration order and number order differ.
    EXPECT_EQ(d->field(48)->name(), "agentConfigRevision");
    EXPECT_EQ(d->field(49)->name(), "installedMemory");
    PBInventoryHardware h;
    // The parts go in reversed. Serialization still comes out in ascending number order.
    ASSERT_TRUE(h.ParseFromString(hardwareTail().then(hardwareLists()).then(hardwareHead()).bytes()));
    EXPECT_EQ(h.SerializeAsString(), hardwareWire().bytes());
}

// Within 1 to 48, only fields 23, 24, 25 and 39 are optional. Each remaining field is dropped on
// its own, and the parse must fail.
TEST(PBInventoryHardwareSchema, RequiredAndOptionalFields) {
    const Wire full = hardwareWire();
    std::vector<int> required;
    for (int n = 1; n <= 48; ++n)
        if (n != 23 && n != 24 && n != 25 && n != 39) required.push_back(n);
    for (int n : required) {
        PBInventoryHardware h;
        EXPECT_FALSE(h.ParseFromString(full.without(n).bytes())) << "without " << n;
    }
    testing::expectRequiredFields<PBInventoryHardware>(full, {}, {23, 24, 25, 39, 49, 50, 51, 52, 53, 54});
}

// An entry missing any of its required fields makes the whole snapshot fail to parse, even though
// the list itself is optional.
TEST(PBInventoryHardwareSchema, IncompleteEntriesFailTheSnapshot) {
    const struct {
        const char* name;
        int field;
        Wire entry;
        std::vector<int> required;
    } lists[] = {
        {"memory", 49, memoryWire(), {1, 2, 3, 4, 5}},
        {"controller", 50, controllerWire(), {1, 2, 3, 4, 5}},
        {"interface", 51, interfaceWire(), {1, 2, 3, 4, 5, 6, 7}},
        {"disk", 52, diskWire(), {1, 2, 3, 4, 5, 6, 7, 8}},
    };
    const Wire head = hardwareHead();
    for (const auto& l : lists) {
        SCOPED_TRACE(l.name);
        PBInventoryHardware h;
        // Each case starts from a fresh copy of the head, so entries from earlier cases never
        // build up.
        EXPECT_TRUE(h.ParseFromString(Wire(head).message(l.field, l.entry).bytes()));
        for (int n : l.required)
            EXPECT_FALSE(h.ParseFromString(Wire(head).message(l.field, l.entry.without(n)).bytes()))
                << "without " << n;
    }
    PBInventoryHardware h;
    // A present timestamp with its field 1 missing also fails the snapshot.
    EXPECT_FALSE(h.ParseFromString(head.without(5).message(5, timestamp().without(1)).bytes()));
}

// Every VM field is required. The update-timestamp record requires field 1, and its timestamp must
// itself be complete.
TEST(PBInventoryOtherRecords, RequiredFieldsAndFixtures) {
    PBInventoryVirtualMachines vm;
    ASSERT_TRUE(vm.ParseFromString(vmWire().bytes()));
    EXPECT_EQ(vm.vmbuildnr(), "19041");
    EXPECT_EQ(vm.memmb(), 4096);
    EXPECT_EQ(vm.cpucount(), 2);
    EXPECT_EQ(vm.SerializeAsString(), vmWire().bytes());
    testing::expectRequiredFields<PBInventoryVirtualMachines>(vmWire(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
                                                              {});

    PBInventoryHardwareUpdateTimestamp u;
    ASSERT_TRUE(u.ParseFromString(Wire().message(1, timestamp()).bytes()));
    EXPECT_EQ(u.lastupdate().hour(), 5);
    testing::expectRequiredFields<PBInventoryHardwareUpdateTimestamp>(Wire().message(1, timestamp()), {1},
                                                                      {});
    EXPECT_FALSE(u.ParseFromString(Wire().message(1, timestamp().without(2)).bytes()));
}

// Field numbers beyond those declared survive a round trip. This holds for text, varint and
// fixed64 wire types, and on a nested disk entry as well as on top-level records.
TEST(PBInventorySchemas, UnknownFieldsKept) {
    testing::expectUnknownFieldsKept<PBInventorySoftware>(softwareWire(), Wire().text(12, "new"));
    testing::expectUnknownFieldsKept<PBInventoryHardware>(hardwareWire(), Wire().varint(60, 1));
    testing::expectUnknownFieldsKept<PBInventoryVirtualMachines>(vmWire(), Wire().fixed64(12, 9));
    testing::expectUnknownFieldsKept<PBInventoryHardware::PhysicalDisk>(diskWire(), Wire().varint(9, 1));
}

}  // namespace
}  // namespace dorvane::velmora
