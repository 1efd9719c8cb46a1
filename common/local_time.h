#pragma once
// The current local time in the shapes the actions print: the syslog time stamp ("Mar 7 9:5:1": month
// abbreviation, numbers without leading zeros) and the separate date and time fields. The time comes from the
// clock seam (platform/win32/clock.h), so tests set it. Reentrant; nothing here throws.

#include <cstdint>
#include <string>

namespace dorvane {

// Filled from the current local time when constructed. When the local time cannot be had the month is empty
// and every number 0.
struct syslogTimestamp {
    syslogTimestamp();

    std::string month;  // "Jan" .. "Dec"
    int32_t day = 0;    // 1..31
    int32_t hour = 0;
    int32_t minute = 0;
    int32_t second = 0;
};

// "%s %d %d:%d:%d" of month, day, hour, minute and second (at most 15 characters).
std::string formatSyslogTimestamp(const syslogTimestamp& timestamp);
// The same for the current local time.
std::string formatSyslogTimestamp();

// The current local time: weekday 0 = Sunday, day 1..31, month 1..12, year with century, hour, minute,
// second. False, outputs untouched, when the local time cannot be had.
bool localTimeFields(uint16_t& weekday, uint16_t& day, uint16_t& month, uint16_t& year, uint16_t& hour,
                     uint16_t& minute, uint16_t& second);

}  // namespace dorvane
