/*
 * Reads and sets an envelope's per-record processed flags; out-of-range indexes read false, and
 * setting pads the list with false first.
 */
#include "libs/protocol/processed_flags.h"

namespace dorvane::velmora {

bool isProcessed(const PBData& envelope, int index) {
    return index >= 0 && index < envelope.processed_size() && envelope.processed(index);
}

void markProcessed(PBData& envelope, int index) {
    if (index < 0) return;
    while (envelope.processed_size() <= index) envelope.add_processed(false);
    envelope.set_processed(index, true);
}

}  // namespace dorvane::velmora
