#pragma once
// Helpers over the event-log record that more than one part of the collector needs: the name of an event type
// (what the event formatters print and $EVENTTYPE gives) and the test for the agents' own screenshot events,
// whose binary data the e-mail action sends as an image file rather than a hex dump. Pure functions; any
// thread.

#include <cstdint>

#include "pb_dataitem_eventlog.pb.h"

namespace dorvane::velmora {

// 0 "Success", 1 "Error", 2 "Warning", 4 "Information", 8 "Audit Success", 16 "Audit Failure", 128
// "Critical", any other value "Unknown". A record's int32 `severity` converts as is (a negative one names
// "Unknown").
const char* eventTypeName(uint32_t eventType);

// True when `source` is "Velmora" in any letter case, `eventid` lies in 12100..12199 or 10901..10910, and
// `binary` holds at least one byte.
bool isImageAttachment(const PBEventLog& event);

}  // namespace dorvane::velmora
