/*
 * Holds the configuration shared by every program part: the subscriber list, the change test
 * against the "trigger" counter under "Notify", the getters that copy actions and the debug level
 * under the shared values lock, and the debug-log reporting. hasChanged opens a tracker cycle over
 * the current subscribers while holding the subscriber lock, the order the tracker's lock
 * requires. Missing parts are kept in a map with a logged flag, so each is written once while it
 * stays missing. Reading errors found before a log is attached are held and flushed by
 * setDebugLog.
 */
#include "configuration/configuration_velmora.h"

#include <algorithm>

#include "common/logging_file.h"
#include "common/network_helpers.h"
#include "configuration/actions/actions.h"
#include "configuration/groups.h"
#include "configuration/registry_readers.h"
#include "configuration/variables.h"

namespace dorvane::velmora::configuration {

ConfigurationVelmora::ConfigurationVelmora(std::shared_ptr<DataNode> rootKey) : rootKey_(std::move(rootKey)) {
    // The counter found at construction is the baseline, so a value already there at start-up is
    // no change.
    changeCounter_ = readChangeCounter();
    groups_ = std::make_shared<Groups>(rootKey_);
    actions_ = std::make_shared<Actions>(rootKey_);
    variables_ = std::make_shared<Variables>(rootKey_);
}

ConfigurationVelmora::~ConfigurationVelmora() = default;

void ConfigurationVelmora::registerSubscriber(const boost::uuids::uuid& id) {
    std::lock_guard guard(subscriberLock_);
    subscribers_.push_back(id);
}

boost::uuids::uuid ConfigurationVelmora::registerNewSubscriber() {
    const boost::uuids::uuid id = newRandomUuid();
    registerSubscriber(id);
    return id;
}

void ConfigurationVelmora::unregisterSubscriber(const boost::uuids::uuid& id) {
    std::lock_guard guard(subscriberLock_);
    auto found = std::find(subscribers_.begin(), subscribers_.end(), id);
    // Only the first occurrence is erased: an identifier registered twice stays subscribed once.
    if (found != subscribers_.end()) subscribers_.erase(found);
}

std::vector<boost::uuids::uuid> ConfigurationVelmora::subscribers() const {
    std::lock_guard guard(subscriberLock_);
    return subscribers_;
}

int32_t ConfigurationVelmora::readChangeCounter() {
    std::shared_ptr<DataNode> notify = openSubKeyOrNull(*rootKey_, QStringLiteral("Notify"));
    if (!notify) return 0;
    // A missing "Notify" key or "trigger" value reads as 0.
    return readNumber(*notify, QStringLiteral("trigger")).value_or(0);
}

bool ConfigurationVelmora::hasChanged() {
    // Any new value is a change, a lower one too: importing a settings file that sets the counter back must
    // not leave the collector deaf until the counter climbs past its old height.
    const int32_t counter = readChangeCounter();
    if (counter == changeCounter_) return false;
    logMessage(logging::kLogWarning, "Configuration has changed");
    // Cleared before the cycle opens, so subscribers do not apply until the watcher has reloaded
    // and set it again.
    changeReady_ = false;
    {
        std::lock_guard guard(subscriberLock_);
        // The tracker's lock is taken inside the subscriber lock, never the reverse.
        changeTracker_.beginCycle(subscribers_);
    }
    changeCounter_ = counter;
    return true;
}

void ConfigurationVelmora::acknowledgeChange(const boost::uuids::uuid& id) { changeTracker_.acknowledge(id); }

void ConfigurationVelmora::readUseUtcTime() {
    useUtcTime_ = readNumber(*rootKey_, QStringLiteral("use_utc_time")).value_or(0) != 0;
}

std::vector<ActionConfig> ConfigurationVelmora::getActions() const {
    std::shared_lock guard(valuesLock_);
    return actions_->getActions();
}

ActionConfig ConfigurationVelmora::findActionByPosition(int32_t position) const {
    std::shared_lock guard(valuesLock_);
    return actions_->findActionByPosition(position);
}

DebugSettings ConfigurationVelmora::getDebugSettings() const {
    std::shared_lock guard(valuesLock_);
    return DebugSettings{debugLevel_};
}

void ConfigurationVelmora::setDebugLog(logging::LoggingFile* debugLog) {
    // Stored before the flush, so a report made meanwhile may log directly; its logged flag then
    // keeps the loop below from writing it again.
    debugLog_ = debugLog;
    if (debugLog == nullptr) return;
    std::lock_guard guard(missingLock_);
    // Each part not yet logged is written once and marked, so a later reportMissingPart for it
    // stays silent.
    for (auto& [part, entry] : missingParts_) {
        if (entry.second) continue;
        debugLog->log(logging::kLogError, "ConfigurationVelmora", entry.first);
        entry.second = true;
    }
    for (const std::string& line : heldReadingErrors_)
        debugLog->log(logging::kLogError, "ConfigurationVelmora", line);
    heldReadingErrors_.clear();
}

void ConfigurationVelmora::reportMissingPart(const std::string& part, const std::string& text) {
    std::lock_guard guard(missingLock_);
    // try_emplace keeps the first text for a part; a different text for the same part is ignored
    // until markPartPresent erases the entry.
    auto& entry = missingParts_.try_emplace(part, text, false).first->second;
    if (entry.second) return;
    logging::LoggingFile* log = debugLog_.load();
    if (log == nullptr) return;
    log->log(logging::kLogError, "ConfigurationVelmora", entry.first);
    entry.second = true;
}

void ConfigurationVelmora::reportReadingErrors(std::vector<std::string> lines) {
    std::lock_guard guard(missingLock_);
    logging::LoggingFile* log = debugLog_.load();
    if (log == nullptr) {
        // Only the latest reading's lines are held: an earlier held set is replaced, not added to.
        heldReadingErrors_ = std::move(lines);
        return;
    }
    for (const std::string& line : lines) log->log(logging::kLogError, "ConfigurationVelmora", line);
}

void ConfigurationVelmora::markPartPresent(const std::string& part) {
    std::lock_guard guard(missingLock_);
    missingParts_.erase(part);
}

void ConfigurationVelmora::logMessage(int level, const std::string& text) {
    logging::LoggingFile* log = debugLog_.load();
    if (log != nullptr) log->log(level, "ConfigurationVelmora", text);
}

}  // namespace dorvane::velmora::configuration
