/*
 * Converts Unix seconds to a PBDateTime, breaking them down with the reentrant gmtime_r or
 * localtime_r and copying the calendar fields.
 */
#include "libs/protocol/pb_datetime_builder.h"

#include <ctime>

namespace dorvane::velmora {

namespace {

bool breakDown(int64_t seconds, bool useUtcTime, std::tm& out) {
    const time_t t = static_cast<time_t>(seconds);
    return (useUtcTime ? gmtime_r(&t, &out) : localtime_r(&t, &out)) != nullptr;
}

}  // namespace

std::unique_ptr<PBDateTime> toPBDateTime(int64_t seconds, bool useUtcTime) {
    std::tm tm{};
    if (!breakDown(seconds, useUtcTime, tm)) breakDown(0, useUtcTime, tm);
    auto result = std::make_unique<PBDateTime>();
    // struct tm counts years from 1900 and months from 0, so tm_year 100 becomes 2000 and tm_mon
    // 11 becomes month 12.
    result->set_year(tm.tm_year + 1900);
    result->set_month(tm.tm_mon + 1);
    result->set_day(tm.tm_mday);
    result->set_hour(tm.tm_hour);
    result->set_minute(tm.tm_min);
    result->set_second(tm.tm_sec);
    return result;
}

}  // namespace dorvane::velmora
