/*
 * ActionsManagerStandIn runs no action and only counts and logs. updateActions logs, at level 3,
 * how many actions it was given and how many are enabled for the collector. dispatchItems adds
 * each non-empty batch to the drop counter and logs the batch size at level 2.
 */
#include "collector/service/actions_manager_stand_in.h"

#include "collector/service/global_objects.h"

namespace dorvane::velmora::collector {
namespace {
constexpr const char* kFunction = "dorvane::velmora::collector::ActionsManagerStandIn";
}

ActionsManagerStandIn::ActionsManagerStandIn(bool backupSwitch) : backupSwitch_(backupSwitch) {}

ActionsManagerStandIn::~ActionsManagerStandIn() {
    globalDebugLog.log(3, kFunction, "Shut down action queues");
    globalDebugLog.log(3, kFunction, "Done");
}

void ActionsManagerStandIn::updateActions(const std::vector<configuration::ActionConfig>& actions) {
    int32_t enabled = 0;
    for (const auto& action : actions) {
        if (action.enable && action.use_collector) ++enabled;
    }
    globalDebugLog.logTwoNumbers(3, kFunction, "Configured actions, enabled for the collector (not run)",
                                 static_cast<int32_t>(actions.size()), enabled);
}

void ActionsManagerStandIn::dispatchItems(const std::vector<PBData>& items) {
    if (items.empty()) return;
    // The counter is atomic because dispatchItems runs on the decoding thread while droppedItems()
    // may be read on another.
    droppedItems_ += items.size();
    globalDebugLog.logNumber(2, kFunction, "No action manager, envelopes dropped",
                             static_cast<int32_t>(items.size()));
}

}  // namespace dorvane::velmora::collector
