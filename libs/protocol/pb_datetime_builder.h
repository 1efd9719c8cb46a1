#pragma once
// Builds the agent-data timestamp for records the collector makes itself (the action-trigger records).
// The caller owns the result. Calendar fields only: `msec` and `isDst` stay absent.

#include <cstdint>
#include <memory>

#include "pb_datetime.pb.h"

namespace dorvane::velmora {

// Breaks `seconds` (Unix time) into calendar fields in UTC when `useUtcTime` is set, otherwise in the local
// time of this host. A time the C library cannot break down (a year beyond int) gives Unix time 0, so the
// record stays complete and its envelope still parses.
std::unique_ptr<PBDateTime> toPBDateTime(int64_t seconds, bool useUtcTime);

}  // namespace dorvane::velmora
