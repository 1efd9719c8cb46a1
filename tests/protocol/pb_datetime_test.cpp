/*
 * Checks the PBDateTime message and toPBDateTime, which breaks seconds since the Unix epoch into
 * calendar fields, either in UTC or in the host's time zone. Calendar fields 1 to 6 are required.
 * msec and isdst are optional, and the builder leaves them unset.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "libs/protocol/pb_datetime_builder.h"
#include "pb_datetime.pb.h"
#include "tests/protocol/wire_fixture.h"

namespace dorvane::velmora {
namespace {

using testing::Wire;

// 29 February 2024, 23:59:58.999, with isdst set, so a leap day and both optional fields are on
// the wire.
Wire timestampWire() {
    return Wire()
        .varint(1, 2024)
        .varint(2, 2)
        .varint(3, 29)
        .varint(4, 23)
        .varint(5, 59)
        .varint(6, 58)
        .varint(7, 999)
        .varint(8, 1);
}

TEST(PBDateTimeSchema, WireFixtureParsesToFields) {
    PBDateTime t;
    ASSERT_TRUE(t.ParseFromString(timestampWire().bytes()));
    EXPECT_EQ(t.year(), 2024);
    EXPECT_EQ(t.month(), 2);
    EXPECT_EQ(t.day(), 29);
    EXPECT_EQ(t.hour(), 23);
    EXPECT_EQ(t.minute(), 59);
    EXPECT_EQ(t.second(), 58);
    EXPECT_EQ(t.msec(), 999);
    EXPECT_TRUE(t.isdst());
    // msec and isDst survive a round trip.
    PBDateTime back;
    ASSERT_TRUE(back.ParseFromString(t.SerializeAsString()));
    EXPECT_TRUE(back.has_msec());
    EXPECT_EQ(back.msec(), 999);
    EXPECT_TRUE(back.has_isdst());
    EXPECT_TRUE(back.isdst());
}

TEST(PBDateTimeSchema, EachCalendarFieldIsRequired) {
    testing::expectRequiredFields<PBDateTime>(timestampWire(), {1, 2, 3, 4, 5, 6}, {7, 8});
}

TEST(PBDateTimeSchema, NoPackageSoTheClassIsGlobal) {
    // The :: prefix names the global class, matching the full name the descriptor reports.
    EXPECT_EQ(::PBDateTime::descriptor()->full_name(), "PBDateTime");
}

struct BuildCase {
    const char* name;
    int64_t seconds;
    int year, month, day, hour, minute, second;
};

TEST(ToPBDateTime, UtcBreakDown) {
    // 1709251199 is one second before 1 March 2024 00:00 UTC. -1 checks the step back across the
    // epoch. 4102444800 lies beyond the signed 32-bit seconds range, which ends in 2038.
    const BuildCase cases[] = {
        {"epoch", 0, 1970, 1, 1, 0, 0, 0},
        {"leap day", 1709251199, 2024, 2, 29, 23, 59, 59},
        {"before the epoch", -1, 1969, 12, 31, 23, 59, 59},
        {"past 2038", 4102444800, 2100, 1, 1, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = toPBDateTime(c.seconds, true);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->year(), c.year);
        EXPECT_EQ(t->month(), c.month);
        EXPECT_EQ(t->day(), c.day);
        EXPECT_EQ(t->hour(), c.hour);
        EXPECT_EQ(t->minute(), c.minute);
        EXPECT_EQ(t->second(), c.second);
        EXPECT_FALSE(t->has_msec());
        EXPECT_FALSE(t->has_isdst());
        EXPECT_TRUE(t->IsInitialized());
    }
}

TEST(ToPBDateTime, LocalTimeFollowsTheHostZone) {
    // Each test runs in its own process, so changing TZ here touches no other test.
    setenv("TZ", "UTC+5", 1);
    tzset();
    auto t = toPBDateTime(0, false);
    EXPECT_EQ(t->year(), 1969);
    EXPECT_EQ(t->month(), 12);
    EXPECT_EQ(t->day(), 31);
    EXPECT_EQ(t->hour(), 19);
    EXPECT_FALSE(t->has_isdst());
}

TEST(ToPBDateTime, UnrepresentableTimeStaysComplete) {
    // INT64_MAX seconds cannot be broken down into a date. The builder still returns a complete
    // record, with year 1970.
    auto t = toPBDateTime(INT64_MAX, true);
    EXPECT_TRUE(t->IsInitialized());
    EXPECT_EQ(t->year(), 1970);
}

}  // namespace
}  // namespace dorvane::velmora
