/*
 * Keeps one change cycle's book: beginCycle replaces the expected list and empties the
 * acknowledgements, each acknowledgement is appended, and the completion checks compare every
 * expected identifier against what has arrived, all under the tracker's one lock.
 */
#include "configuration/configuration_change_tracker.h"

#include <algorithm>

namespace dorvane::velmora::configuration {

void ConfigurationChangeTracker::beginCycle(const std::vector<boost::uuids::uuid>& expected) {
    std::lock_guard guard(lock_);
    expected_ = expected;
    acknowledged_.clear();
    completionReported_ = false;
}

void ConfigurationChangeTracker::acknowledge(const boost::uuids::uuid& id) {
    std::lock_guard guard(lock_);
    acknowledged_.push_back(id);
}

bool ConfigurationChangeTracker::isAcknowledged(const boost::uuids::uuid& id) const {
    std::lock_guard guard(lock_);
    return std::find(acknowledged_.begin(), acknowledged_.end(), id) != acknowledged_.end();
}

bool ConfigurationChangeTracker::allAcknowledged() const {
    std::lock_guard guard(lock_);
    return allAcknowledgedLocked();
}

size_t ConfigurationChangeTracker::expectedCount() const {
    std::lock_guard guard(lock_);
    return expected_.size();
}

bool ConfigurationChangeTracker::acknowledgeAndCheckComplete(const boost::uuids::uuid& id) {
    std::lock_guard guard(lock_);
    acknowledged_.push_back(id);
    // An empty cycle never reports completion here, and completionReported_ makes every
    // acknowledgement after the completing one, a duplicate included, answer false.
    if (expected_.empty() || completionReported_ || !allAcknowledgedLocked()) return false;
    completionReported_ = true;
    return true;
}

// The caller holds lock_; each expected identifier is looked up in acknowledged_, so duplicates
// there count once and strangers are ignored.
bool ConfigurationChangeTracker::allAcknowledgedLocked() const {
    if (expected_.empty()) return true;
    return std::all_of(expected_.begin(), expected_.end(), [this](const boost::uuids::uuid& id) {
        return std::find(acknowledged_.begin(), acknowledged_.end(), id) != acknowledged_.end();
    });
}

}  // namespace dorvane::velmora::configuration
