/*
 * Checks the environment reading and update notes records against hand-built wire bytes. Each
 * field maps to its accessor, the bytes serialise back unchanged, and only the first field of each
 * record is required. The package name and unknown fields are kept as well.
 */
#include <gtest/gtest.h>

#include "pb_dataitem_environment.pb.h"
#include "pb_dataitem_generic.pb.h"
#include "tests/protocol/wire_fixture.h"

namespace dorvane::velmora {
namespace {

using testing::Wire;

Wire timestamp() {
    return Wire().varint(1, 2023).varint(2, 12).varint(3, 31).varint(4, 23).varint(5, 59).varint(6, 59);
}

// The cast gives the two's complement pattern, so -40 becomes 2^64 - 40 and is written as the
// ten-byte varint protobuf uses for negative integers.
uint64_t negative(int64_t v) { return uint64_t(v); }

Wire environmentWire() {
    return Wire()
        .message(1, timestamp())
        .varint(2, negative(-40))
        .text(3, "temperature")
        .text(4, "cpu")
        .text(5, "rack 4");
}

Wire notesWire() {
    return Wire()
        .text(1, "host1.example.org")
        .text(2, "192.0.2.7")
        .text(3, "patched")
        .varint(4, negative(-1700000000));
}

TEST(PBEnvironmentSchema, WireFixtureParsesToFields) {
    PBEnvironment e;
    ASSERT_TRUE(e.ParseFromString(environmentWire().bytes()));
    EXPECT_EQ(e.timestamp().day(), 31);
    EXPECT_EQ(e.data(), -40);
    EXPECT_EQ(e.type(), "temperature");
    EXPECT_EQ(e.subtype(), "cpu");
    EXPECT_EQ(e.location(), "rack 4");
    // A negative int32 travels as ten bytes and comes back unchanged.
    EXPECT_EQ(e.SerializeAsString(), environmentWire().bytes());
}

TEST(PBEnvironmentSchema, OnlyTheTimestampIsRequired) {
    testing::expectRequiredFields<PBEnvironment>(environmentWire(), {1}, {2, 3, 4, 5});
    PBEnvironment e;
    ASSERT_TRUE(e.ParseFromString(Wire().message(1, timestamp()).bytes()));
    EXPECT_EQ(e.data(), 0);
    EXPECT_EQ(e.type(), "");
    // A timestamp missing field 3 is incomplete, and that fails the parse of the enclosing record.
    EXPECT_FALSE(e.ParseFromString(Wire().message(1, timestamp().without(3)).bytes()));
}

TEST(PBUpdateNotesMappingSchema, WireFixtureParsesToFields) {
    PBUpdateNotesMapping m;
    ASSERT_TRUE(m.ParseFromString(notesWire().bytes()));
    EXPECT_EQ(m.hostnamefqdn(), "host1.example.org");
    EXPECT_EQ(m.ipaddress(), "192.0.2.7");
    EXPECT_EQ(m.notes(), "patched");
    EXPECT_EQ(m.utcenabledtimestamp(), -1700000000);
    EXPECT_EQ(m.SerializeAsString(), notesWire().bytes());
}

TEST(PBUpdateNotesMappingSchema, OnlyTheHostNameIsRequiredEvenEmpty) {
    testing::expectRequiredFields<PBUpdateNotesMapping>(notesWire(), {1}, {2, 3, 4});
    PBUpdateNotesMapping m;
    // An empty host name still counts as present, so the required field is met.
    ASSERT_TRUE(m.ParseFromString(Wire().text(1, "").bytes()));
    EXPECT_TRUE(m.has_hostnamefqdn());
    EXPECT_EQ(m.utcenabledtimestamp(), 0);
}

TEST(EnvironmentSchemas, PackageAndUnknownFieldsKept) {
    EXPECT_EQ(PBEnvironment::descriptor()->full_name(), "dorvane.velmora.PBEnvironment");
    EXPECT_EQ(PBUpdateNotesMapping::descriptor()->full_name(), "dorvane.velmora.PBUpdateNotesMapping");
    // The notes record's file imports no other proto file.
    EXPECT_EQ(PBUpdateNotesMapping::descriptor()->file()->dependency_count(), 0);
    testing::expectUnknownFieldsKept<PBEnvironment>(environmentWire(), Wire().text(6, "x"));
    // fixed64 checks that an unknown field of a different wire type is kept as well.
    testing::expectUnknownFieldsKept<PBUpdateNotesMapping>(notesWire(), Wire().fixed64(9, 1));
}

}  // namespace
}  // namespace dorvane::velmora
