/*
 * Pairs an envelope shared through the pool with this item's own processed flags, which start as
 * the envelope's and may be written into a copy of it for storage.
 */
#include "libs/protocol/queued_envelope.h"

#include <algorithm>

#include "libs/protocol/envelope_pool.h"

namespace dorvane::velmora {

QueuedEnvelope::QueuedEnvelope(PBData&& envelope)
    : QueuedEnvelope(std::move(envelope), envelope.ByteSizeLong()) {}

QueuedEnvelope::QueuedEnvelope(PBData&& envelope, size_t encodedSize) : encodedSize_(encodedSize) {
    // Copied first, as the envelope is handed to the pool on the next line.
    processed_ = envelope.processed();
    envelope_ = envelope_pool::share(std::move(envelope), encodedSize_);
}

bool QueuedEnvelope::isProcessed(int index) const {
    return index >= 0 && index < processed_.size() && processed_.Get(index);
}

void QueuedEnvelope::markProcessed(int index) {
    if (index < 0) return;
    while (processed_.size() <= index) processed_.Add(false);
    processed_.Set(index, true);
}

const PBData& QueuedEnvelope::standalone(PBData& scratch) const {
    const auto& own = envelope_->processed();
    const bool sameFlags =
        own.size() == processed_.size() && std::equal(own.begin(), own.end(), processed_.begin());
    if (holders() == 1 && sameFlags) return *envelope_;
    scratch = *envelope_;
    *scratch.mutable_processed() = processed_;
    return scratch;
}

}  // namespace dorvane::velmora
