#include "collector/actions/actions_manager.h"

#include <boost/uuid/uuid_io.hpp>

#include "collector/actions/action_thread_syslog.h"
#include "collector/actions/action_thread_text_file.h"

namespace dorvane::velmora::collector {

namespace {
bool servedByCollector(const configuration::ActionConfig& action) {
    return action.enable && action.use_collector;
}
std::string keyOf(const configuration::ActionConfig& action) { return boost::uuids::to_string(action.uuid); }
}  // namespace

std::unique_ptr<ActionThread> ActionsManager::createActionThread(logging::LoggingFile& log,
                                                                 const configuration::ActionConfig& config,
                                                                 bool withBackup) {
    // One line per delivery class (e-mail 0, text file 1, syslog 2) as it is built; the database action (3)
    // and unknown types have no thread.
    switch (config.type) {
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
    win32::InitializeCriticalSection(&managerLock_);
}

ActionsManager::~ActionsManager() {
    constexpr const char* kFunction = "dorvane::velmora::collector::ActionsManager::~ActionsManager";
    log_.log(3, kFunction, "Shut down action queues");
    std::map<std::string, std::shared_ptr<ActionThread>> threads;
    {
        win32::CriticalSectionLock guard(&managerLock_);
        destroying_ = true;
        threads.swap(actionThreads_);
    }
    for (auto& [key, thread] : threads) thread->stopThreads();
    log_.log(3, kFunction, "Done");
    threads.clear();
    win32::DeleteCriticalSection(&managerLock_);
}

size_t ActionsManager::threadCount() {
    win32::CriticalSectionLock guard(&managerLock_);
    return actionThreads_.size();
}

std::shared_ptr<ActionThread> ActionsManager::thread(const std::string& key) {
    win32::CriticalSectionLock guard(&managerLock_);
    auto it = actionThreads_.find(key);
    return it == actionThreads_.end() ? nullptr : it->second;
}

void ActionsManager::removeThread(std::map<std::string, std::shared_ptr<ActionThread>>::iterator it) {
    it->second->stopThreads();
    actionThreads_.erase(it);
}

void ActionsManager::updateActions(const std::vector<configuration::ActionConfig>& actions) {
    win32::CriticalSectionLock guard(&managerLock_);
    if (destroying_) return;
    const bool wasEmpty = actionThreads_.empty();
    auto create = [this](const configuration::ActionConfig& action) {
        std::unique_ptr<ActionThread> created = factory_(log_, action, backupSwitch_);
        if (!created) return;
        std::shared_ptr<ActionThread> thread(std::move(created));
        actionThreads_[keyOf(action)] = thread;
        thread->startThreads();
    };
    for (const auto& action : actions)
        if (servedByCollector(action) && actionThreads_.find(keyOf(action)) == actionThreads_.end())
            create(action);
    if (wasEmpty) return;
    for (auto it = actionThreads_.begin(); it != actionThreads_.end();) {
        const configuration::ActionConfig* found = nullptr;
        for (const auto& action : actions)
            if (servedByCollector(action) && keyOf(action) == it->first) {
                found = &action;
                break;
            }
        if (found == nullptr) {
            logging::ReportScope scope(eventLog_);
            eventLog_.addString(it->second->actionName().toStdString());
            eventLog_.report(131, logging::kSeverityInformation, 0, 0);
            auto next = std::next(it);
            removeThread(it);
            it = next;
            continue;
        }
        if (found->type != it->second->actionType()) {
            // The thread class follows the type: the old thread goes first (its queue into the backup file,
            // which the new thread replays), then the new one starts.
            log_.logText(2, "dorvane::velmora::collector::ActionsManager::updateActions",
                         "Action changed its type, recreating its thread", it->first);
            auto next = std::next(it);
            removeThread(it);
            create(*found);
            it = next;
            continue;
        }
        it->second->setConfig(*found);
        ++it;
    }
}

void ActionsManager::dispatchItems(const std::vector<PBData>& items) {
    constexpr const char* kFunction = "dorvane::velmora::collector::ActionsManager::dispatchItems";
    win32::CriticalSectionLock guard(&managerLock_);
    if (destroying_) {
        if (!items.empty())
            log_.logNumber(1, kFunction, "Shutting down, items not dispatched", int32_t(items.size()));
        return;
    }
    for (const PBData& item : items) {
        for (const std::string& action : item.action()) {
            log_.logTextNumber(4, kFunction, "Dispatch sequence nr", item.hostname(),
                               int32_t(item.sequencenr()));
            auto it = actionThreads_.find(action);
            if (it == actionThreads_.end()) {
                logging::ReportScope scope(eventLog_);
                eventLog_.addString(action);
                eventLog_.report(144, logging::kSeverityWarning, 43200, 0);
                continue;
            }
            it->second->addItem(item);
        }
    }
}

void ActionsManager::workerThreadMaintenance() {
    win32::CriticalSectionLock guard(&managerLock_);
    for (auto& [key, thread] : actionThreads_) {
        log_.logText(3, "dorvane::velmora::collector::ActionsManager::workerThreadMaintenance",
                     "Process thread for action", key);
        if (!thread->isWorkerHealthy()) thread->repairWorker();
    }
}

}  // namespace dorvane::velmora::collector
