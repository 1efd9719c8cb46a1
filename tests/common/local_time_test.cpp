/*
 * Tests the local-time helpers against a ManualClock that ScopedClock installs, so results follow
 * the set UTC time and offset, not the machine. Syslog timestamps are the month abbreviation, then
 * day, hour, minute and second without zero padding. The broken-down fields include the weekday,
 * counted from 0 for Sunday. Error texts fall back to the signed decimal code.
 */
#include "common/local_time.h"

#include <gtest/gtest.h>

#include <string>

#include "common/win32_error_text.h"
#include "platform/win32/clock.h"

namespace dorvane {
namespace {

// Seconds since 1970 of a UTC date and time (the manual clock below reads local time as UTC + offset).
int64_t utcSeconds(int year, int month, int day, int hour, int minute, int second) {
    // timegm reads the fields as UTC, unlike mktime, so the seconds do not depend on the test
    // machine's time zone.
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return timegm(&tm);
}

TEST(SyslogTimestamp, FromASetClock) {
    struct Case {
        int64_t utc;
        int32_t offset;
        const char* text;
    };
    // The offset is added to UTC. 2024-12-31 23:30 plus 3600 s rolls over to "Jan 1 0:30:0", and
    // 2024-03-01 01:00 minus 7200 s lands on the leap day "Feb 29 23:0:0".
    const Case cases[] = {
        {utcSeconds(2024, 3, 7, 9, 5, 1), 0, "Mar 7 9:5:1"},
        {utcSeconds(2024, 12, 25, 23, 59, 30), 0, "Dec 25 23:59:30"},
        {utcSeconds(2024, 1, 1, 0, 0, 0), 0, "Jan 1 0:0:0"},
        {utcSeconds(2024, 12, 31, 23, 30, 0), 3600, "Jan 1 0:30:0"},  // local time, one hour east
        {utcSeconds(2024, 3, 1, 1, 0, 0), -7200, "Feb 29 23:0:0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        win32::ManualClock clock(c.utc);
        clock.setUtcOffset(c.offset);
        win32::ScopedClock scope(clock);
        // The stored-struct form and the no-argument form must agree, and both read the scoped
        // clock.
        const syslogTimestamp stamp;
        EXPECT_EQ(formatSyslogTimestamp(stamp), c.text);
        EXPECT_EQ(formatSyslogTimestamp(), c.text);
    }
}

TEST(SyslogTimestamp, LongestTextAndFailedConversion) {
    syslogTimestamp longest;
    longest.month = "Sep";
    longest.day = 30;
    longest.hour = 23;
    longest.minute = 59;
    longest.second = 59;
    EXPECT_EQ(formatSyslogTimestamp(longest), "Sep 30 23:59:59");

    syslogTimestamp failed;
    failed.month.clear();
    failed.day = failed.hour = failed.minute = failed.second = 0;
    // An empty month still leaves its separating space, which gives the leading blank.
    EXPECT_EQ(formatSyslogTimestamp(failed), " 0 0:0:0");
}

TEST(LocalTimeFields, FromASetClock) {
    win32::ManualClock clock(utcSeconds(2023, 1, 1, 13, 4, 5));  // a Sunday
    clock.setUtcOffset(0);
    win32::ScopedClock scope(clock);
    // The weekday starts at 9, outside 0..6, so a field left unwritten would show.
    uint16_t weekday = 9, day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
    ASSERT_TRUE(localTimeFields(weekday, day, month, year, hour, minute, second));
    EXPECT_EQ(weekday, 0);
    EXPECT_EQ(day, 1);
    EXPECT_EQ(month, 1);
    EXPECT_EQ(year, 2023);
    EXPECT_EQ(hour, 13);
    EXPECT_EQ(minute, 4);
    EXPECT_EQ(second, 5);

    // Six days after Sunday the 1st is Saturday the 7th, weekday 6.
    clock.advanceSeconds(6 * 86400);  // Saturday the 7th
    ASSERT_TRUE(localTimeFields(weekday, day, month, year, hour, minute, second));
    EXPECT_EQ(weekday, 6);
    EXPECT_EQ(day, 7);
}

TEST(Win32ErrorText, Cases) {
    struct Case {
        uint32_t code;
        const char* text;
    };
    // Codes with no system text come out as the code read as a signed 32-bit number. 0x80070002
    // gives "-2147024894" and 0xFFFFFFFF gives "-1", while 123456 stays positive.
    const Case cases[] = {
        {2, "The system cannot find the file specified."},
        {5, "Access is denied."},
        {0, "The operation completed successfully."},
        {10061, "No connection could be made because the target machine actively refused it."},
        {123456, "123456"},
        {0x80070002, "-2147024894"},  // no text: the signed decimal digits
        {0xFFFFFFFF, "-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(win32ErrorText(c.code), c.text);
        const std::string text(c.text);
        // Widening byte by byte is a fair expectation only because every expected text here is
        // ASCII.
        EXPECT_EQ(win32ErrorTextW(c.code), std::u16string(text.begin(), text.end()));
    }
    EXPECT_EQ(win32ErrorText(2).back(), '.');
    EXPECT_EQ(win32ErrorTextW(2).back(), u'.');
}

}  // namespace
}  // namespace dorvane
