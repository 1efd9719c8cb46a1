#pragma once
// The configured actions: one ActionConfig per subkey of "Targets" below the product key, in the registry's
// order, read by read() at start-up and at every configuration change.
//
// read() is tolerant: every value has a fallback or a rule for what its absence does, and a broken action
// subkey (no "type", "Position" or "enable", or one that does not open) only leaves that action out. What
// a reading could not take whole is listed by readingGaps(), so that the configuration can tell the operator.
// The one failure passed to the caller is the registry layer's exception when "Targets" cannot be opened; the
// list then stays as it was, as it does when the subkeys cannot be listed. An action without a usable "uuid"
// gets an identifier derived from its subkey's name (the same at every reading, so its thread and backup file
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

// One action that the last reading could not take whole: its subkey name, the first value whose absence
// changed what the action does, and what that absence did. LeftOut: "type", "Position" or "enable" is
// missing, the action is not in the list. ValuesSkipped: a type-specific value that ends the reading (or, for
// syslog, skips the rest of its group) is missing; the action runs with what was read before it. A missing
// "use_collector" is no gap: the action is listed with use_collector false (the agents' action alone).
struct ActionReadingGap {
    enum class Effect { LeftOut, ValuesSkipped };
    QString keyName;
    QString valueName;
    Effect effect = Effect::ValuesSkipped;
    bool operator==(const ActionReadingGap&) const = default;
};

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
    // The gaps the last successful listing of "Targets" found, in subkey order.
    std::vector<ActionReadingGap> readingGaps() const;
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
    std::vector<ActionReadingGap> gaps_;
    LogSink log_;
    std::set<QString> reportedWithoutUuid_;  // only read() touches it
};

// The per-type readers. Each fills `settings` from the action's subkey; a value whose absence ends the
// reading leaves the fields after it as they are, and the reader answers that value's name (for syslog: the
// value that skipped the rest of its group); empty when nothing ended the reading. A missing secondary
// e-mail server ends nothing: it is optional.
HtmlSettings readHtmlSettings(DataNode& key);
QString readSmtpSettings(DataNode& key, ActionSmtp& settings);
QString readTextFileSettings(DataNode& key, ActionTextFile& settings);
QString readSyslogSettings(DataNode& key, ActionSyslog& settings);
QString readDatabaseSettings(DataNode& key, ActionDatabase& settings);
// Creates the object that `record.type` asks for, stores it in the record and fills it (answering what its
// reader answers); nothing, and an empty name, for other types.
QString readTypeSettings(ActionConfig& record, DataNode& key);

}  // namespace dorvane::velmora::configuration
