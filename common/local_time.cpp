/*
 * Reads the local time once per call through the clock seam and copies the needed std::tm fields
 * out. They go either into a syslogTimestamp with a month abbreviation, or into seven uint16_t
 * outputs with a 1-based month and the full year.
 */
#include "common/local_time.h"

#include <cstdio>
#include <ctime>

#include "platform/win32/clock.h"

namespace dorvane {
namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool currentLocalTime(std::tm& out) { return win32::localTime(win32::time64(), out); }

}  // namespace

syslogTimestamp::syslogTimestamp() {
    std::tm now{};
    if (!currentLocalTime(now)) return;
    // A month index outside 0..11 leaves month empty instead of reading past the table.
    if (now.tm_mon >= 0 && now.tm_mon <= 11) month = kMonths[now.tm_mon];
    day = now.tm_mday;
    hour = now.tm_hour;
    minute = now.tm_min;
    second = now.tm_sec;
}

std::string formatSyslogTimestamp(const syslogTimestamp& timestamp) {
    char buffer[21];
    // For example, 7 March 09:05:01 prints "Mar 7 9:5:1"; anything past 19 characters is cut.
    std::snprintf(buffer, 20, "%s %d %d:%d:%d", timestamp.month.c_str(), timestamp.day, timestamp.hour,
                  timestamp.minute, timestamp.second);
    return buffer;
}

std::string formatSyslogTimestamp() { return formatSyslogTimestamp(syslogTimestamp()); }

bool localTimeFields(uint16_t& weekday, uint16_t& day, uint16_t& month, uint16_t& year, uint16_t& hour,
                     uint16_t& minute, uint16_t& second) {
    std::tm now{};
    if (!currentLocalTime(now)) return false;
    weekday = static_cast<uint16_t>(now.tm_wday);
    day = static_cast<uint16_t>(now.tm_mday);
    // std::tm counts months from 0 and years from 1900, so tm_mon 2 gives month 3.
    month = static_cast<uint16_t>(now.tm_mon + 1);
    year = static_cast<uint16_t>(now.tm_year + 1900);
    hour = static_cast<uint16_t>(now.tm_hour);
    minute = static_cast<uint16_t>(now.tm_min);
    second = static_cast<uint16_t>(now.tm_sec);
    return true;
}

}  // namespace dorvane
