#pragma once
// The acknowledgement book of one change cycle: who must apply the new configuration (expected) and who has
// (acknowledged, in arrival order, duplicates kept). A cycle begins when the watcher detects a change and
// ends when every expected subscriber has acknowledged; a new cycle replaces an open one without a report.
//
// Every operation takes the tracker's own lock; it is the inner lock of the configuration (the subscriber
// lock may be held when beginCycle is called, never the other way round). Any thread may call any operation.

#include <boost/uuid/uuid.hpp>
#include <cstddef>
#include <mutex>
#include <vector>

namespace dorvane::velmora::configuration {

class ConfigurationChangeTracker {
  public:
    // Opens a cycle: `expected` becomes the list to wait for, the acknowledgements are emptied.
    void beginCycle(const std::vector<boost::uuids::uuid>& expected);
    // Records an acknowledgement (no check against the expected list).
    void acknowledge(const boost::uuids::uuid& id);
    bool isAcknowledged(const boost::uuids::uuid& id) const;
    // True when nothing is expected, or every expected identifier has acknowledged.
    bool allAcknowledged() const;
    size_t expectedCount() const;

    // Records an acknowledgement and answers true for exactly one acknowledgement per cycle: the one after
    // which a non-empty cycle is complete. Two subscribers finishing a cycle at once get one true between
    // them.
    bool acknowledgeAndCheckComplete(const boost::uuids::uuid& id);

  private:
    bool allAcknowledgedLocked() const;

    mutable std::mutex lock_;
    std::vector<boost::uuids::uuid> expected_;
    std::vector<boost::uuids::uuid> acknowledged_;
    bool completionReported_ = false;
};

}  // namespace dorvane::velmora::configuration
