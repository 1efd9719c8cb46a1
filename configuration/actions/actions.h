#pragma once
// The configured actions: one ActionConfig per subkey of "Targets" below the product key, in the registry's
// order, read by read() at start-up and at every configuration change.
//
// read() is tolerant: every value has a fallback or a rule for what its absence does, and a broken action
// subkey (no "type", "Position" or "enable", or one that does not open) only leaves that action out. The one
// failure passed to the caller is the registry layer's exception when "Targets" cannot be opened; the list
// then stays as it was, as it does when the subkeys cannot be listed. An action without a usable "uuid" gets
// an identifier derived from its subkey's name (the same at every reading, so its thread and backup file
// survive a change), and this is logged once per action.
//
// Thread-safe: read() builds the new list aside and swaps it in under the object's lock; getActions and
// findActionByPosition copy under the same lock, so a copy is always of one complete list.

#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/registry_key.h"
#include "configuration/actions/action_config.h"
#include "configuration/variables.h"

namespace dorvane::velmora::configuration {

class Actions {
  public:
    // Receives the reader's debug-log lines (level, text).
    using LogSink = std::function<void(int, const std::string&)>;

    explicit Actions(std::shared_ptr<DataNode> rootKey);

    // `tempDirectory` is stored in every record and, when not empty, created (one level, %VARIABLES%
    // expanded; a failure is ignored). `variables` is copied into every record.
    void read(const QString& tempDirectory, const Variables& variables);
    // Empties the list (the configuration's answer to a missing "Targets").
    void clear();
    void setLogSink(LogSink sink);

    std::vector<ActionConfig> getActions() const;
    // A copy of the first action whose Position is `position`; a record of type 255 when there is none.
    ActionConfig findActionByPosition(int32_t position) const;

    // The identifier of an action without a usable "uuid": a name-based uuid of its subkey name in lower
    // case (key names compare without case).
    static boost::uuids::uuid identifierFromKeyName(const QString& keyName);

  private:
    mutable std::mutex lock_;
    std::shared_ptr<DataNode> rootKey_;
    std::shared_ptr<DataNode> targetsKey_;
    std::vector<ActionConfig> actions_;
    LogSink log_;
    std::set<QString> reportedWithoutUuid_;  // only read() touches it
};

// The per-type readers. Each fills `settings` from the action's subkey; a value whose absence ends the
// reading leaves the fields after it as they are.
HtmlSettings readHtmlSettings(DataNode& key);
void readSmtpSettings(DataNode& key, ActionSmtp& settings);
void readTextFileSettings(DataNode& key, ActionTextFile& settings);
void readSyslogSettings(DataNode& key, ActionSyslog& settings);
void readDatabaseSettings(DataNode& key, ActionDatabase& settings);
// Creates the object that `record.type` asks for, stores it in the record and fills it; nothing for other
// types.
void readTypeSettings(ActionConfig& record, DataNode& key);

}  // namespace dorvane::velmora::configuration
