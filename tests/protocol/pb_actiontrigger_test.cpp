/*
 * Pins the wire form of PBActionTrigger. A hand-built byte fixture must parse into the expected
 * fields and serialize back byte for byte, each of its ten fields is required, a record filled
 * through setters as the collector does matches the fixture, and an undeclared field survives.
 */
#include <gtest/gtest.h>

#include "libs/protocol/pb_datetime_builder.h"
#include "pb_dataitem_actiontrigger.pb.h"
#include "tests/protocol/wire_fixture.h"

namespace dorvane::velmora {
namespace {

using testing::Wire;

// 1 January 1970, 00:00:00: the breakdown toPBDateTime gives for Unix time 0 in UTC, so the
// setter-built record below matches.
Wire timestamp() {
    return Wire().varint(1, 1970).varint(2, 1).varint(3, 1).varint(4, 0).varint(5, 0).varint(6, 0);
}

// Fields 5 and 6 are sent as empty texts, and field 10 holds 3000000000, above what an int32
// holds.
Wire triggerWire() {
    return Wire()
        .message(1, timestamp())
        .text(2, "Mail admins")
        .text(3, "ops@example.org")
        .varint(4, 0)
        .text(5, "")
        .text(6, "")
        .text(7, "System")
        .varint(8, 7036)
        .text(9, "Service Control Manager")
        .varint(10, 3000000000ull);
}

TEST(PBActionTriggerSchema, WireFixtureParsesToFields) {
    PBActionTrigger t;
    ASSERT_TRUE(t.ParseFromString(triggerWire().bytes()));
    EXPECT_EQ(t.timestamp().year(), 1970);
    EXPECT_EQ(t.action(), "Mail admins");
    EXPECT_EQ(t.recipients(), "ops@example.org");
    EXPECT_EQ(t.type(), 0);
    // An empty text that was on the wire still counts as present.
    EXPECT_TRUE(t.has_package());
    EXPECT_EQ(t.package(), "");
    EXPECT_EQ(t.filter(), "");
    EXPECT_EQ(t.eventlog(), "System");
    EXPECT_EQ(t.eventid(), 7036);
    EXPECT_EQ(t.eventsource(), "Service Control Manager");
    EXPECT_EQ(t.eventrecordid(), 3000000000);
    // Serializing returns the exact fixture bytes, so field order and encodings agree.
    EXPECT_EQ(t.SerializeAsString(), triggerWire().bytes());
    EXPECT_EQ(PBActionTrigger::descriptor()->full_name(), "dorvane.velmora.PBActionTrigger");
}

TEST(PBActionTriggerSchema, EveryFieldIsRequired) {
    testing::expectRequiredFields<PBActionTrigger>(triggerWire(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {});
}

TEST(PBActionTriggerSchema, RecordAsTheCollectorFillsIt) {
    // An event without package and filter gives empty texts, and the record made at Unix time 0 in UTC is
    // complete.
    PBActionTrigger t;
    // release() hands ownership of the built timestamp to the message.
    t.set_allocated_timestamp(toPBDateTime(0, true).release());
    t.set_action("Mail admins");
    t.set_recipients("ops@example.org");
    t.set_type(0);
    t.set_package("");
    t.set_filter("");
    t.set_eventlog("System");
    t.set_eventid(7036);
    t.set_eventsource("Service Control Manager");
    t.set_eventrecordid(3000000000);
    EXPECT_TRUE(t.IsInitialized());
    EXPECT_EQ(t.SerializeAsString(), triggerWire().bytes());
}

TEST(PBActionTriggerSchema, UnknownFieldsKept) {
    testing::expectUnknownFieldsKept<PBActionTrigger>(triggerWire(), Wire().fixed32(11, 42));
}

}  // namespace
}  // namespace dorvane::velmora
