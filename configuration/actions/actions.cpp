/*
 * Reads every action below the root key's "Targets" subkey into ActionConfig records and keeps
 * them, with a list of reading gaps, behind one mutex. read() builds both lists without holding
 * the lock, taking the common values first and the type's values second. It then swaps both lists
 * in together, so the getters see one whole reading. The getters return copies, and each copied
 * record deep-copies its settings object. An action without a usable uuid gets one derived from
 * its key name.
 */
#include "configuration/actions/actions.h"

#include <QDir>
#include <boost/uuid/name_generator_sha1.hpp>
#include <optional>

#include "common/log_levels.h"
#include "common/string_helpers.h"
#include "configuration/registry_readers.h"

namespace dorvane::velmora::configuration {

namespace {

// The namespace of the identifiers derived from action key names (a fixed random identifier of our own).
constexpr boost::uuids::uuid kActionKeyNamespace = {
    {0x6b, 0x1e, 0x4f, 0x2a, 0x93, 0x0c, 0x4d, 0x57, 0xa8, 0x21, 0x5e, 0x7f, 0x0b, 0x9d, 0x33, 0xc4}};

// The common values; answers the name of a missing value that leaves the action out, else empty.
QString readCommonSettings(DataNode& key, ActionConfig& record, bool& hasUuid) {
    // type, Position and enable are required in that order; the first missing one leaves the whole
    // action out.
    const std::optional<int32_t> type = readNumber(key, QStringLiteral("type"));
    if (!type) return QStringLiteral("type");
    record.type = *type;
    const std::optional<int32_t> position = readNumber(key, QStringLiteral("Position"));
    if (!position) return QStringLiteral("Position");
    record.Position = *position;
    const std::optional<int32_t> enable = readNumber(key, QStringLiteral("enable"));
    if (!enable) return QStringLiteral("enable");
    record.enable = *enable != 0;

    // The remaining common values are optional. polling_interval defaults to 5, activity logging
    // is off without log_activity, and success logging is off without its value.
    record.polling_interval = readNumber(key, QStringLiteral("polling_interval")).value_or(5);
    if (auto logActivity = readNumber(key, QStringLiteral("log_activity"))) {
        record.log_activity = *logActivity;
        record.logActivityEnabled = true;
    } else {
        record.logActivityEnabled = false;
    }
    record.log_success_to_eventlog =
        readNumber(key, QStringLiteral("log_success_to_eventlog")).value_or(0) != 0;

    record.limitEnabled = false;
    // The limit is read only when limit_type is 2; a missing limit_type compares unequal to 2.
    // Example: limit_value present but limit_period missing stores limit_value, yet limit_scale is
    // never read and limitEnabled stays false.
    if (readNumber(key, QStringLiteral("limit_type")) == 2) {
        // The three limit values form one group: the first one missing switches the limit off.
        const std::optional<int32_t> value = readNumber(key, QStringLiteral("limit_value"));
        if (value) record.limit_value = *value;
        const std::optional<int32_t> period =
            value ? readNumber(key, QStringLiteral("limit_period")) : std::nullopt;
        if (period) record.limit_period = *period;
        const std::optional<int32_t> scale =
            period ? readNumber(key, QStringLiteral("limit_scale")) : std::nullopt;
        if (scale) record.limit_scale = *scale;
        record.limitEnabled = scale.has_value();
    }

    // A missing switch must not mean "accept any server certificate".
    record.accept_any_ssl_cert = readNumber(key, QStringLiteral("accept_any_ssl_cert")).value_or(0) != 0;
    // Without the value the action is the agents' alone: a normal setting, not a gap.
    record.use_collector = readNumber(key, QStringLiteral("use_collector")).value_or(0) != 0;

    hasUuid = false;
    if (auto text = readText(key, QStringLiteral("uuid"))) {
        // A uuid text that does not parse throws and is treated like a missing one.
        try {
            record.uuid = qstringToUuid(*text);
            hasUuid = true;
        } catch (const std::exception&) {
        }
    }
    // Depends on read() setting record.name before this call.
    if (!hasUuid) record.uuid = Actions::identifierFromKeyName(record.name);
    return QString();
}

}  // namespace

Actions::Actions(std::shared_ptr<DataNode> rootKey) : rootKey_(std::move(rootKey)) {}

void Actions::setLogSink(LogSink sink) {
    std::lock_guard guard(lock_);
    log_ = std::move(sink);
}

// Builds a name-based SHA-1 identifier from the lowercased UTF-8 key name. "Mail" and "MAIL"
// therefore get the same uuid, and each reading gives an action the same identifier.
boost::uuids::uuid Actions::identifierFromKeyName(const QString& keyName) {
    boost::uuids::name_generator_sha1 generate(kActionKeyNamespace);
    return generate(qstringToUtf8(keyName.toLower()));
}

void Actions::read(const QString& tempDirectory, const Variables& variables) {
    // The subkey is opened before the lock is taken. targetsKey_ and a copy of the log sink are
    // then taken under the lock, so the rest of the reading runs unlocked.
    std::shared_ptr<DataNode> targets = rootKey_->openSubKey(QStringLiteral("Targets"));
    LogSink log;
    {
        std::lock_guard guard(lock_);
        targetsKey_ = targets;
        log = log_;
    }
    // The folder is created from the expanded text, while records keep the unexpanded text, which
    // actionBackupFileName expands again.
    if (!tempDirectory.isEmpty()) QDir().mkdir(expandEnvironment(tempDirectory));

    QStringList names;
    try {
        names = targets->subKeyNames();
    } catch (...) {
        // When the subkeys cannot be listed, the previous actions and gaps stay as they were.
        return;
    }

    using Effect = ActionReadingGap::Effect;
    std::vector<ActionConfig> actions;
    std::vector<ActionReadingGap> gaps;
    for (const QString& name : names) {
        try {
            ActionConfig record{QString()};
            record.tempDirectory = tempDirectory;
            record.name = name;
            std::shared_ptr<DataNode> key = openSubKeyOrNull(*targets, name);
            // A subkey that cannot be opened is skipped without recording a gap.
            if (!key) continue;
            bool hasUuid = false;
            if (QString missing = readCommonSettings(*key, record, hasUuid); !missing.isEmpty()) {
                gaps.push_back({name, missing, Effect::LeftOut});
                continue;
            }
            // The lowercased name enters the set before the sink is checked. Each name, in any
            // case, is therefore warned about at most once per Actions object, and never if no
            // sink was set the first time it was seen.
            if (!hasUuid && reportedWithoutUuid_.insert(name.toLower()).second && log) {
                log(logging::kLogWarning,
                    "Action without a usable uuid, identifier derived from its key name: " +
                        qstringToUtf8(name) + ": " + uuidToString(record.uuid));
            }
            // A type gap keeps the action: it is stored with missingValue set, and its settings
            // object holds what was read before the gap.
            if (QString missing = readTypeSettings(record, *key); !missing.isEmpty()) {
                gaps.push_back({name, missing, Effect::ValuesSkipped});
                record.missingValue = missing;
            }
            // Each record gets its own copy of the variables as they were at reading time.
            record.variables = variables;
            actions.push_back(std::move(record));
        } catch (const std::exception&) {
            // Whatever the tables do not cover (an allocation failure) leaves only this action out.
        }
    }

    // Both lists are replaced together, so an action removed from the registry is gone from the
    // next getActions.
    std::lock_guard guard(lock_);
    actions_ = std::move(actions);
    gaps_ = std::move(gaps);
}

void Actions::clear() {
    std::lock_guard guard(lock_);
    actions_.clear();
    gaps_.clear();
}

std::vector<ActionConfig> Actions::getActions() const {
    std::lock_guard guard(lock_);
    return actions_;
}

std::vector<ActionReadingGap> Actions::readingGaps() const {
    std::lock_guard guard(lock_);
    return gaps_;
}

ActionConfig Actions::findActionByPosition(int32_t position) const {
    std::lock_guard guard(lock_);
    for (const ActionConfig& action : actions_) {
        if (action.Position == position) return action;
    }
    // No match gives a default record with type kNoType, whose typeSettings() is null. With
    // duplicate positions, the first record in reading order is returned.
    return ActionConfig(QString());
}

}  // namespace dorvane::velmora::configuration
