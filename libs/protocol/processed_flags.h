#pragma once
// The delivery flags of an envelope: `processed` flag i belongs to event-log record i (in the action-log
// envelopes the collector builds, to action-trigger record i). Agents may send a list shorter than the
// records it describes, so these helpers never index past it: a missing flag reads false, and setting one
// first lengthens the list with false flags. Negative indexes read false and set nothing.

#include "pb_main.pb.h"

namespace dorvane::velmora {

bool isProcessed(const PBData& envelope, int index);
void markProcessed(PBData& envelope, int index);

}  // namespace dorvane::velmora
