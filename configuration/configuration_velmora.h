#pragma once
// The product configuration as the collector sees it: the configured actions, the computer groups, the
// per-host variables, the debug level and the "use_utc_time" switch, read from the product's registry key;
// and the change protocol. An administrator changes the DWORD "trigger" below the product key's subkey
// "Notify" (usually raising it); the watcher (ConfigurationVelmoraCollector) sees it differ from the value
// last seen, opens a change cycle over the registered subscribers and re-reads everything; each subscriber
// then applies what it needs and acknowledges. A counter that stays is no change; one set lower is.
//
// Threads. The watcher is the only writer of the values. Every reload holds valuesLock_ exclusively for the
// whole reading, and every getter holds it shared while it copies, so a copy is always of one complete
// reading. changeReady_, useUtcTime_ and the debug log pointer are atomics read without a lock. Lock order:
// subscriberLock_, then the change tracker's lock; valuesLock_ is never held while either is taken.
// One instance exists per process, owned by the collector's runtime; the threads that follow it are handed
// it.

#include <QString>
#include <atomic>
#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/registry_key.h"
#include "configuration/actions/action_config.h"
#include "configuration/collector_settings.h"
#include "configuration/configuration_change_tracker.h"

namespace dorvane::logging {
class LoggingFile;
}

namespace dorvane::velmora::configuration {

class Actions;
class Groups;
class Variables;

class ConfigurationVelmora {
  public:
    // Reads the change counter (a change is any other value than the one found now) and creates the empty
    // actions, groups and variables on `rootKey`, the product key.
    explicit ConfigurationVelmora(std::shared_ptr<DataNode> rootKey);
    virtual ~ConfigurationVelmora();
    ConfigurationVelmora(const ConfigurationVelmora&) = delete;
    ConfigurationVelmora& operator=(const ConfigurationVelmora&) = delete;

    // Subscribers. An identifier may be registered more than once; unregistering removes one occurrence.
    void registerSubscriber(const boost::uuids::uuid& id);
    boost::uuids::uuid registerNewSubscriber();
    void unregisterSubscriber(const boost::uuids::uuid& id);
    std::vector<boost::uuids::uuid> subscribers() const;

    // The change protocol. A subscriber applies and acknowledges when isChangeReady() and it has not yet
    // acknowledged the current cycle (and once on its first pass after registering).
    int32_t readChangeCounter();
    // The watcher's test: true when the counter differs from the value last seen; then the reload is pending
    // (changeReady false) and a cycle is open over the subscribers registered now.
    bool hasChanged();
    virtual void acknowledgeChange(const boost::uuids::uuid& id);
    bool isAcknowledged(const boost::uuids::uuid& id) const { return changeTracker_.isAcknowledged(id); }
    bool isChangeReady() const { return changeReady_.load(); }
    ConfigurationChangeTracker& changeTracker() { return changeTracker_; }

    // Readers and getters.
    void readUseUtcTime();
    bool useUtcTime() const { return useUtcTime_.load(); }
    std::vector<ActionConfig> getActions() const;
    ActionConfig findActionByPosition(int32_t position) const;
    DebugSettings getDebugSettings() const;

    // The debug log, attached by the start-up after the first reading; without it no lines are written.
    void setDebugLog(logging::LoggingFile* debugLog);
    void logMessage(int level, const std::string& text);

  protected:
    // A part of the configuration whose key or count is missing (read as empty): logged at level 1 once while
    // it stays missing (when no log is attached yet, once the start-up attaches it). markPartPresent forgets
    // it.
    void reportMissingPart(const std::string& part, const std::string& text);
    void markPartPresent(const std::string& part);
    // What one reading found wrong, at level 1 (each text one line): written now, or, when no log is attached
    // yet, once the start-up attaches it (the last reading's lines only). Every reading says it again.
    void reportReadingErrors(std::vector<std::string> lines);

    std::shared_ptr<DataNode> rootKey_;
    std::shared_ptr<Actions> actions_;
    std::shared_ptr<Groups> groups_;
    std::shared_ptr<Variables> variables_;
    int32_t debugLevel_ = 3;
    mutable std::mutex subscriberLock_;
    std::vector<boost::uuids::uuid> subscribers_;
    ConfigurationChangeTracker changeTracker_;
    int32_t changeCounter_ = 0;
    std::atomic<bool> changeReady_{false};
    std::atomic<logging::LoggingFile*> debugLog_{nullptr};
    std::atomic<bool> useUtcTime_{false};
    // Held exclusively by a reload, shared by every getter that copies values.
    mutable std::shared_mutex valuesLock_;

  private:
    std::mutex missingLock_;                                            // guards the two below
    std::map<std::string, std::pair<std::string, bool>> missingParts_;  // part → text, logged
    std::vector<std::string> heldReadingErrors_;                        // until a log is attached
};

}  // namespace dorvane::velmora::configuration
