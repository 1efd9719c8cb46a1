#pragma once
// Stands in for the action manager until it exists: the start-up creates it after the raw-packet queue and
// makes it the queue's dispatcher, the main loop hands it the configured actions on every configuration pass,
// and cleanupAll deletes it once the decoding thread has stopped. It runs no action: it logs how many actions
// it was given (level 3) and drops the envelopes it is handed, logging their count (level 2). Its interface
// is the action manager's, so the service core changes only the type it creates (service_startup.cpp).
// Thread-safe: updateActions (main loop) and dispatchItems (decoding thread) may run at once.

#include <atomic>
#include <cstdint>
#include <vector>

#include "collector/ingest/packet_dispatcher.h"
#include "configuration/actions/action_config.h"

namespace dorvane::velmora::collector {

class ActionsManagerStandIn : public PacketDispatcher {
  public:
    explicit ActionsManagerStandIn(bool backupSwitch);
    ~ActionsManagerStandIn() override;

    void updateActions(const std::vector<configuration::ActionConfig>& actions);
    void dispatchItems(const std::vector<PBData>& items) override;

    uint64_t droppedItems() const { return droppedItems_.load(); }

  private:
    bool backupSwitch_;
    std::atomic<uint64_t> droppedItems_{0};
};

}  // namespace dorvane::velmora::collector
