/*
 * Checks the event log record against a wire fixture that sets every field, and pins which fields
 * are required. It also tests two helpers: eventTypeName, which maps an event type number to a
 * name, and isImageAttachment, which decides from source, event id and binary whether a record
 * carries an image.
 */
#include <gtest/gtest.h>

#include <string>

#include "libs/protocol/event_log_helpers.h"
#include "pb_dataitem_eventlog.pb.h"
#include "tests/protocol/wire_fixture.h"

namespace dorvane::velmora {
namespace {

using testing::Wire;

Wire timestamp() {
    return Wire().varint(1, 2024).varint(2, 5).varint(3, 17).varint(4, 8).varint(5, 30).varint(6, 1);
}

// Every field of the record, in number order.
Wire eventWire() {
    // Field 3 is above the 32-bit range. Field 15 holds raw bytes that include a zero, so it is
    // built with an explicit length to keep the string from being cut there. Field 16 appears
    // twice because insertion strings are a list.
    return Wire()
        .varint(1, 2)
        .text(2, "Application")
        .varint(3, 5000000000ull)
        .varint(4, 1001)
        .text(5, "Velmora")
        .text(6, "Disk nearly full")
        .text(7, "HOST1")
        .text(8, "Disk")
        .text(9, "HOST1$")
        .text(10, "all errors")
        .message(11, timestamp())
        .text(12, "2024-05-17 08:30:01")
        .varint(13, 1)
        .text(14, "Info")
        .text(15, std::string("\x00\x01\xFF", 3))
        .text(16, "C:")
        .text(16, "95%")
        .varint(17, 1)
        .varint(18, 0)
        .text(19, "default package")
        .text(20, "call the admin")
        .text(21, "custom subject")
        .text(22, "custom body<br>");
}

TEST(PBEventLogSchema, WireFixtureParsesToFields) {
    PBEventLog e;
    ASSERT_TRUE(e.ParseFromString(eventWire().bytes()));
    EXPECT_EQ(e.severity(), 2);
    EXPECT_EQ(e.log(), "Application");
    EXPECT_EQ(e.eventnumber(), 5000000000);
    EXPECT_EQ(e.eventid(), 1001);
    EXPECT_EQ(e.source(), "Velmora");
    EXPECT_EQ(e.message(), "Disk nearly full");
    EXPECT_EQ(e.computer(), "HOST1");
    EXPECT_EQ(e.category(), "Disk");
    EXPECT_EQ(e.user(), "HOST1$");
    EXPECT_EQ(e.filter(), "all errors");
    EXPECT_EQ(e.datetimeutc().year(), 2024);
    EXPECT_EQ(e.datetimeutc().second(), 1);
    EXPECT_EQ(e.strdatetime(), "2024-05-17 08:30:01");
    EXPECT_TRUE(e.requireack());
    EXPECT_EQ(e.opcode(), "Info");
    EXPECT_EQ(e.binary(), std::string("\x00\x01\xFF", 3));
    ASSERT_EQ(e.insertionstrings_size(), 2);
    EXPECT_EQ(e.insertionstrings(0), "C:");
    EXPECT_EQ(e.insertionstrings(1), "95%");
    EXPECT_TRUE(e.isrescan());
    // Field 18 arrived as 0, so the flag is present though false.
    EXPECT_TRUE(e.has_istimerevent());
    EXPECT_FALSE(e.istimerevent());
    EXPECT_EQ(e.eventlogpackage(), "default package");
    EXPECT_EQ(e.notes(), "call the admin");
    EXPECT_EQ(e.overridesubject(), "custom subject");
    EXPECT_EQ(e.overridebody(), "custom body<br>");
    // Declared fields come out in number order, so the hand-built bytes are the canonical encoding.
    EXPECT_EQ(e.SerializeAsString(), eventWire().bytes());
}

TEST(PBEventLogSchema, RequiredAndOptionalFields) {
    testing::expectRequiredFields<PBEventLog>(eventWire(), {1, 2, 3, 4, 5, 6, 7, 11, 12},
                                              {8, 9, 10, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22});
}

TEST(PBEventLogSchema, IncompleteTimestampFailsTheRecord) {
    PBEventLog e;
    // A timestamp without field 6 is incomplete, which fails the whole event record.
    EXPECT_FALSE(e.ParseFromString(eventWire().without(11).message(11, timestamp().without(6)).bytes()));
}

TEST(PBEventLogSchema, NoPackageAndUnknownFieldsKept) {
    // The record has no package, so its full name is bare and the class lives in the global
    // namespace; unqualified PBEventLog inside this namespace finds it by ordinary lookup.
    EXPECT_EQ(::PBEventLog::descriptor()->full_name(), "PBEventLog");
    testing::expectUnknownFieldsKept<PBEventLog>(eventWire(), Wire().varint(40, 7).text(41, "future"));
}

// Only exact matches of 0, 1, 2, 4, 8, 16 and 128 get a name. 3 returns Unknown even though it
// equals 1 | 2, and so do 32, 64 and the largest value.
TEST(EventTypeName, NamesEveryType) {
    const struct {
        uint32_t type;
        const char* name;
    } cases[] = {
        {0, "Success"},       {1, "Error"},          {2, "Warning"},          {4, "Information"},
        {8, "Audit Success"}, {16, "Audit Failure"}, {128, "Critical"},       {3, "Unknown"},
        {32, "Unknown"},      {64, "Unknown"},       {0xFFFFFFFF, "Unknown"},
    };
    for (const auto& c : cases) EXPECT_STREQ(eventTypeName(c.type), c.name) << c.type;
}

// The source is matched without regard to case but at its exact length, so a trailing space fails.
// Ids 12100 to 12199 and 10901 to 10910 qualify, while 12099, 12200, 10900 and 10911 fall just
// outside. An empty binary gives false in every case shown.
TEST(IsImageAttachment, SourceIdAndBinaryDecide) {
    const struct {
        const char* source;
        int32_t id;
        const char* binary;
        bool expected;
    } cases[] = {
        {"VELMORA", 12150, "png", true},  {"velmora", 12100, "png", true},   {"Velmora", 12199, "png", true},
        {"Velmora", 10901, "png", true},  {"Velmora", 10910, "png", true},   {"Velmora", 12200, "png", false},
        {"Velmora", 12099, "png", false}, {"Velmora", 10900, "png", false},  {"Velmora", 10911, "png", false},
        {"Velmora", 12150, "", false},    {"Velmora ", 12150, "png", false}, {"Other", 12150, "png", false},
    };
    for (const auto& c : cases) {
        PBEventLog e;
        e.set_source(c.source);
        e.set_eventid(c.id);
        e.set_binary(c.binary);
        EXPECT_EQ(isImageAttachment(e), c.expected) << c.source << " " << c.id << " '" << c.binary << "'";
    }
}

}  // namespace
}  // namespace dorvane::velmora
