#include "collector/actions/actions_manager.h"

#include <algorithm>
#include <boost/uuid/uuid_io.hpp>
#include <list>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <unordered_set>

#include "collector/actions/action_thread_smtp.h"
#include "collector/actions/action_thread_syslog.h"
#include "collector/actions/action_thread_text_file.h"
#include "common/debug_names.h"
#include "common/log_escape.h"
#include "platform/win32/clock.h"

namespace dorvane::velmora::collector {

namespace {

using Names = logging::DebugNames<"dorvane::velmora::collector::ActionsManager">;
bool servedByCollector(const configuration::ActionConfig& action) {
    return action.enable && action.use_collector;
}
std::string keyOf(const configuration::ActionConfig& action) { return boost::uuids::to_string(action.uuid); }
}  // namespace

std::unique_ptr<ActionThread> ActionsManager::createActionThread(logging::LoggingFile& log,
                                                                 const configuration::ActionConfig& config,
                                                                 bool withBackup) {
    // One line per delivery class (e-mail 0, text file 1, syslog 2); the database action (3) and unknown
    // types have no thread.
    switch (config.type) {
        case 0:
            return std::make_unique<ActionThreadSmtp>(log, config, withBackup);
        case 1:
            return std::make_unique<ActionThreadTextFile>(log, config, withBackup);
        case 2:
            return std::make_unique<ActionThreadSyslog>(log, config, withBackup);
        default:
            return nullptr;
    }
}

ActionsManager::ActionsManager(logging::LoggingFile& log, bool backupSwitch, ThreadFactory factory)
    : log_(log), eventLog_("Velmora Collector"), backupSwitch_(backupSwitch), factory_(std::move(factory)) {
    roomEvent_ = win32::CreateEventA(nullptr, false, false, nullptr);
}

ActionsManager::~ActionsManager() {
    constexpr std::string_view kFunction = Names::of<"~ActionsManager">;
    log_.log(logging::kLogInfo, kFunction, "Shut down action queues");
    std::vector<std::shared_ptr<ActionThread>> stopping;
    {
        std::unique_lock<std::shared_mutex> guard(managerLock_);
        destroying_ = true;  // the map changes no more
        for (const auto& [key, thread] : actionThreads_) stopping.push_back(thread);
    }
    // All wind down at once, so the stop takes one thread's time limit, not one per action. Each stop hands
    // that thread's queue to its backup file, also when its worker does not end in time. Until every one has
    // stopped, dispatching still finds them: an e-mail action's last mail logs its records to another action
    // (its action log), which queues them, or once stopped writes them to its backup file.
    for (auto& thread : stopping) thread->requestStop();
    for (auto& thread : stopping) thread->stopThreads();
    std::map<std::string, std::shared_ptr<ActionThread>, std::less<>> threads;
    {
        std::unique_lock<std::shared_mutex> guard(managerLock_);
        released_ = true;
        threads.swap(actionThreads_);
    }
    log_.log(logging::kLogInfo, kFunction, "Done");
    stopping.clear();
    threads.clear();
    // Threads a caller of thread() still holds may outlive the manager; they no longer signal.
    if (roomEvent_ != nullptr) win32::CloseHandle(roomEvent_);
}

size_t ActionsManager::threadCount() {
    std::shared_lock<std::shared_mutex> guard(managerLock_);
    return actionThreads_.size();
}

std::shared_ptr<ActionThread> ActionsManager::thread(const std::string& key) {
    std::shared_lock<std::shared_mutex> guard(managerLock_);
    auto it = actionThreads_.find(key);
    return it == actionThreads_.end() ? nullptr : it->second;
}

void ActionsManager::updateActions(const std::vector<configuration::ActionConfig>& actions) {
    // Under managerLock_ the map changes and settings are handed over, neither of which waits for a pass;
    // threads are started and stopped after it is released, so dispatching never waits for them.
    std::vector<std::shared_ptr<ActionThread>> toStop;
    std::vector<std::shared_ptr<ActionThread>> toStart;
    {
        std::unique_lock<std::shared_mutex> guard(managerLock_);
        if (destroying_) return;
        const bool wasEmpty = actionThreads_.empty();
        auto create = [this, &toStart](const configuration::ActionConfig& action) {
            std::unique_ptr<ActionThread> created = factory_(log_, action, backupSwitch_);
            if (!created) return;
            std::shared_ptr<ActionThread> thread(std::move(created));
            thread->setRoomEvent(roomEvent_);
            // The e-mail action logs what it sent through this manager to another action.
            if (auto* smtp = dynamic_cast<ActionThreadSmtp*>(thread.get()))
                smtp->setActionLog(this, configuration_);
            actionThreads_[keyOf(action)] = thread;
            toStart.push_back(thread);
        };
        for (const auto& action : actions)
            if (servedByCollector(action) && actionThreads_.find(keyOf(action)) == actionThreads_.end())
                create(action);
        if (!wasEmpty) {
            for (auto it = actionThreads_.begin(); it != actionThreads_.end();) {
                const configuration::ActionConfig* found = nullptr;
                for (const auto& action : actions)
                    if (servedByCollector(action) && keyOf(action) == it->first) {
                        found = &action;
                        break;
                    }
                if (found == nullptr) {
                    eventLog_.reportEvent(logging::EventId::ActionRemoved, logging::kSeverityInformation,
                                          {it->second->actionName().toStdString()});
                    toStop.push_back(it->second);
                    it = actionThreads_.erase(it);
                    continue;
                }
                if (found->type != it->second->actionType()) {
                    // The thread class follows the type. The new thread takes dispatches at once; it starts
                    // once the old one has stopped and put its queue into the backup file, which the new
                    // thread then replays. A type the collector does not serve (the database action) has no
                    // thread: the action is gone for the collector, as when it is removed (event 131).
                    const std::string key = it->first;
                    std::shared_ptr<ActionThread> old = it->second;
                    toStop.push_back(old);
                    auto next = std::next(it);
                    actionThreads_.erase(it);
                    create(*found);
                    it = next;
                    if (actionThreads_.count(key) != 0) {
                        log_.logText(logging::kLogWarning, Names::of<"updateActions">,
                                     "Action changed its type, recreating its thread", key);
                    } else {
                        log_.logText(
                            logging::kLogWarning, Names::of<"updateActions">,
                            "Action changed to a type the collector does not serve, removing its thread",
                            key);
                        eventLog_.reportEvent(logging::EventId::ActionRemoved, logging::kSeverityInformation,
                                              {old->actionName().toStdString()});
                    }
                    continue;
                }
                it->second->setConfig(*found);
                ++it;
            }
        }
    }
    for (auto& thread : toStop) thread->requestStop();
    for (auto& thread : toStop) thread->stopThreads();
    toStop.clear();
    for (auto& thread : toStart) thread->startThreads();
}

void ActionsManager::reportUnknownAction(const std::string& action) {
    std::lock_guard<std::mutex> guard(unknownLock_);
    // Each unknown name once per suppression period, and no more than kMaxUnknownReports names in it, so
    // that envelopes naming many made-up actions cannot flood the event log.
    const int64_t now = win32::time64();
    if (now - unknownPeriodStart_ >= kUnknownSuppressSeconds) {
        unknownPeriodStart_ = now;
        unknownReported_.clear();
    }
    if (unknownReported_.count(action) != 0) return;
    if (unknownReported_.size() >= kMaxUnknownReports) {
        if (unknownReported_.size() == kMaxUnknownReports) {
            log_.logNumber(logging::kLogError, Names::of<"dispatchItems">,
                           "Too many unknown action names, further ones are not reported for seconds",
                           int32_t(kUnknownSuppressSeconds));
            unknownReported_.insert(std::string());  // the line above once per period
        }
        return;
    }
    unknownReported_.insert(action);
    // The name is the agent's, whatever bytes it holds.
    eventLog_.reportEvent(logging::EventId::UnknownAction, logging::kSeverityWarning, {escapeForLog(action)},
                          {int(kUnknownSuppressSeconds), 0});
}

void ActionsManager::dispatchItems(std::vector<PBData>&& items) {
    dispatchDecoded(std::move(items), {}, true);
}

Renderings ActionsManager::renderDecoded(const PBData& envelope, size_t encodedSize) {
    Renderings made;
    // Most envelopes name one action; a few more are looked up all the same.
    std::vector<std::shared_ptr<ActionThread>> threads;
    {
        std::shared_lock<std::shared_mutex> guard(managerLock_);
        if (destroying_) return made;
        for (int a = 0; a < envelope.action_size(); ++a) {
            const std::string& action = envelope.action(a);
            bool named = false;  // an action named twice makes its text once
            for (int b = 0; b < a && !named; ++b) named = envelope.action(b) == action;
            if (named) continue;
            if (const auto it = actionThreads_.find(action); it != actionThreads_.end())
                threads.push_back(it->second);
        }
    }
    for (const auto& thread : threads)
        if (auto rendering = thread->renderAhead(envelope, encodedSize)) made.push_back(std::move(rendering));
    return made;
}

void ActionsManager::dispatchDecoded(std::vector<PBData>&& items, std::vector<DecodedInfo>&& decoded,
                                     bool callerBusy) {
    constexpr std::string_view kFunction = Names::of<"dispatchItems">;
    // Each envelope goes once to every action it names (an action named several times gets it once), all of
    // them sharing the one decoded envelope, each item with its own processed flags. The costly parts (the
    // measuring of the envelope, preparing the items) run outside managerLock_, and the lock is only
    // ever shared here, so several decoding threads dispatch side by side; the items are queued under it,
    // each on the thread its name leads to then.
    struct Delivery {
        std::string_view action;  // a name in the envelope's `action` list, kept alive by `item`
        std::optional<QueuedEnvelope> item;
        std::shared_ptr<ActionThread> thread;  // where the item was prepared for
        Renderings* made;                      // the texts made of the envelope as it was parsed, if known
    };
    std::vector<Delivery> deliveries;
    std::unordered_set<std::string_view> seen;
    // What does not pair up with the envelopes is not used: each envelope is measured and prepared instead.
    const bool known = decoded.size() == items.size();
    for (size_t i = 0; i < items.size(); ++i) {
        PBData& envelope = items[i];
        if (envelope.action_size() == 0) continue;
        // One line per text of the action list, as each is dispatched. The host name is the agent's: escaped,
        // so that it cannot forge a line (and made only when logged).
        if (log_.threshold() >= logging::kLogDetail) {
            const std::string host = escapeForLog(envelope.hostname());
            for (int a = 0; a < envelope.action_size(); ++a)
                log_.logTextNumber(logging::kLogDetail, kFunction, "Dispatch sequence nr", host,
                                   int32_t(envelope.sequencenr()));
        }
        seen.clear();
        QueuedEnvelope shared = known ? QueuedEnvelope(std::move(envelope), decoded[i].encodedSize)
                                      : QueuedEnvelope(std::move(envelope));
        Renderings* made = known ? &decoded[i].renderings : nullptr;
        const size_t first = deliveries.size();
        for (const std::string& action : shared.envelope().action())
            if (seen.insert(action).second) deliveries.push_back({action, std::nullopt, nullptr, made});
        for (size_t d = first; d + 1 < deliveries.size(); ++d) deliveries[d].item.emplace(shared);
        deliveries.back().item.emplace(std::move(shared));
    }
    const auto refused = [&] {
        if (!released_) return false;
        if (!items.empty())
            log_.logNumber(logging::kLogError, kFunction, "Shutting down, items not dispatched",
                           int32_t(items.size()));
        return true;
    };
    {
        std::shared_lock<std::shared_mutex> guard(managerLock_);
        if (refused()) return;
        for (Delivery& delivery : deliveries)
            if (const auto it = actionThreads_.find(delivery.action); it != actionThreads_.end())
                delivery.thread = it->second;
    }
    for (Delivery& delivery : deliveries) {
        if (!delivery.thread) continue;
        // Most envelopes come without texts (frames the lane parsed, a worker not behind): those are
        // prepared as any item, without looking for a text that is not there.
        if (delivery.made != nullptr && !delivery.made->empty())
            delivery.thread->prepareDecodedItem(*delivery.item, *delivery.made);
        else
            delivery.thread->prepareItem(*delivery.item);
    }
    // Each action's items go over together, in their order: an action whose worker is idle may deliver them
    // on this thread unless it is busy (ActionThread::addItems), which is done outside managerLock_ so that a
    // slow target never holds up a change of the actions. A thread that leaves the configuration meanwhile
    // puts them in its backup file, as it does with what it had queued.
    std::vector<std::pair<std::shared_ptr<ActionThread>, std::list<QueuedEnvelope>>> batches;
    {
        std::shared_lock<std::shared_mutex> guard(managerLock_);
        if (refused()) return;
        for (Delivery& delivery : deliveries) {
            const auto it = actionThreads_.find(delivery.action);
            if (it == actionThreads_.end()) {
                delivery.thread.reset();
                reportUnknownAction(std::string(delivery.action));
                continue;
            }
            // A busy lane (every chunk at many connections) queues each item straight from here.
            delivery.thread = it->second;
            if (callerBusy) continue;
            auto batch = std::find_if(batches.begin(), batches.end(),
                                      [&](const auto& entry) { return entry.first == it->second; });
            if (batch == batches.end())
                batch = batches.emplace(batches.end(), it->second, std::list<QueuedEnvelope>());
            batch->second.push_back(std::move(*delivery.item));
        }
    }
    if (callerBusy) {
        for (Delivery& delivery : deliveries)
            if (delivery.thread) delivery.thread->addItem(std::move(*delivery.item));
        return;
    }
    for (auto& [thread, items] : batches) thread->addItems(items);
}

bool ActionsManager::hasRoomFor(const PBData& envelope) {
    std::shared_lock<std::shared_mutex> guard(managerLock_);
    if (destroying_) return true;  // the threads are stopping: nothing is held back any more
    for (const std::string& action : envelope.action()) {
        const auto it = actionThreads_.find(action);
        if (it != actionThreads_.end() && (!it->second->hasRoom() || it->second->holdsDecodingBack()))
            return false;
    }
    return true;
}

bool ActionsManager::waitForRoom(const std::function<bool()>& stopWaiting) {
    constexpr std::string_view kFunction = Names::of<"waitForRoom">;
    bool waited = false;  // for a blocked action
    bool paced = false;   // for one that is ahead of its target only
    for (int slice = 1;; ++slice) {
        std::shared_ptr<ActionThread> blocked;
        bool ahead = false;
        {
            std::shared_lock<std::shared_mutex> guard(managerLock_);
            if (destroying_) return true;  // the threads are stopping: nothing is held back any more
            for (const auto& [key, thread] : actionThreads_) {
                if (!thread->takesMore()) {
                    blocked = thread;
                    break;
                }
                ahead = ahead || thread->holdsDecodingBack();
            }
        }
        if (!blocked && !ahead) {
            if (waited)
                log_.log(logging::kLogWarning, kFunction, "Every action takes items again, decoding resumes");
            // The event wakes one waiter: the other decoding threads waiting here learn of the room now, not
            // a slice later.
            if (waited || paced) win32::SetEvent(roomEvent_);
            return true;
        }
        if (stopWaiting()) {
            log_.log(logging::kLogWarning, kFunction, "Stopped while waiting for an action to take items");
            return false;
        }
        if (blocked) {
            if (!waited) {
                log_.logText(logging::kLogError, kFunction, "Action can keep no more items, decoding waits",
                             blocked->actionName().toStdString());
                waited = true;
            }
            // Disk space may come back, or the file may shrink, while the target stays down.
            if (slice % kRetrySlices == 0) blocked->retryBackupFile();
            blocked.reset();  // a thread leaving the configuration meanwhile is released by its owner
        } else {
            // Normal flow: an action has enough decoded items in hand; the raw queue keeps the rest.
            paced = true;
        }
        win32::waitForSingleObjectRealTime(roomEvent_, kRoomSliceMs);
    }
}

void ActionsManager::workerThreadMaintenance() {
    std::unique_lock<std::shared_mutex> guard(managerLock_);
    for (auto& [key, thread] : actionThreads_) {
        log_.logText(logging::kLogInfo, Names::of<"workerThreadMaintenance">, "Process thread for action",
                     key);
        if (!thread->isWorkerHealthy()) thread->repairWorker();
    }
}

}  // namespace dorvane::velmora::collector
