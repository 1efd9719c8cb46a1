/*
 * Implements the value behaviour of ActionConfig: a copy duplicates every field and gets its own
 * type-specific settings objects, and equality compares the common settings before comparing only
 * the settings object that `type` selects. The other helpers build texts from the record's fields.
 * deepCopy and sameObjects handle the null cases of the four shared_ptr members, so a record whose
 * type has no settings object still copies and compares.
 */
#include "configuration/actions/action_config.h"

#include "common/string_helpers.h"
#include "common/text_variables.h"

namespace dorvane::velmora::configuration {

namespace {

// Copy-constructs a new T from the pointee, so the result never shares its object with `source`; a
// null source stays null.
template <typename T>
std::shared_ptr<T> deepCopy(const std::shared_ptr<T>& source) {
    return source ? std::make_shared<T>(*source) : nullptr;
}

// Compares by content rather than by pointer. Two nulls are equal, a null against an object is
// unequal, and two objects go to `same`. A record with no settings object is therefore unequal to
// one whose object holds only defaults.
template <typename T, typename Same>
bool sameObjects(const std::shared_ptr<T>& left, const std::shared_ptr<T>& right, Same same) {
    if (!left || !right) return !left && !right;
    return same(*left, *right);
}

}  // namespace

ActionConfig::ActionConfig(const QString& tempDirectory) : tempDirectory(tempDirectory) {}

// Members start at their defaults, then take every value through operator=, so a copy gets the
// same deep copies as an assignment.
ActionConfig::ActionConfig(const ActionConfig& other) { *this = other; }

ActionConfig& ActionConfig::operator=(const ActionConfig& other) {
    // Self-assignment needs no work and returns at once.
    if (this == &other) return *this;
    enable = other.enable;
    use_collector = other.use_collector;
    Position = other.Position;
    name = other.name;
    uuid = other.uuid;
    polling_interval = other.polling_interval;
    accept_any_ssl_cert = other.accept_any_ssl_cert;
    logActivityEnabled = other.logActivityEnabled;
    log_activity = other.log_activity;
    log_success_to_eventlog = other.log_success_to_eventlog;
    limitEnabled = other.limitEnabled;
    limit_value = other.limit_value;
    limit_period = other.limit_period;
    limit_scale = other.limit_scale;
    // Each settings object is duplicated, not shared, so a holder that changes or drops its copy
    // leaves the source record untouched.
    databaseSettings = deepCopy(other.databaseSettings);
    smtpSettings = deepCopy(other.smtpSettings);
    syslogSettings = deepCopy(other.syslogSettings);
    textFileSettings = deepCopy(other.textFileSettings);
    type = other.type;
    tempDirectory = other.tempDirectory;
    variables = other.variables;
    missingValue = other.missingValue;
    return *this;
}

bool ActionConfig::operator==(const ActionConfig& other) const {
    if (enable != other.enable || use_collector != other.use_collector ||
        polling_interval != other.polling_interval || logActivityEnabled != other.logActivityEnabled ||
        log_activity != other.log_activity || log_success_to_eventlog != other.log_success_to_eventlog) {
        return false;
    }
    if (limitEnabled != other.limitEnabled || limit_value != other.limit_value ||
        limit_period != other.limit_period || limit_scale != other.limit_scale) {
        return false;
    }
    if (Position != other.Position || name != other.name || uuid != other.uuid || type != other.type) {
        return false;
    }
    // Not compared as the records first were; a change of any of them must reach the action's thread.
    if (accept_any_ssl_cert != other.accept_any_ssl_cert || tempDirectory != other.tempDirectory ||
        !(variables == other.variables) || missingValue != other.missingValue) {
        return false;
    }
    // Only the settings object that `type` selects is compared, and the other three pointers are
    // ignored. A type number outside the four has no settings to compare, so records that are
    // equal up to this point are equal.
    switch (ActionType(type)) {
        case ActionType::Database:
            // Database settings compare through sameSettings, which looks only at the connection
            // fields of this record's connectionMode.
            return sameObjects(
                databaseSettings, other.databaseSettings,
                [](const ActionDatabase& a, const ActionDatabase& b) { return a.sameSettings(b); });
        case ActionType::Smtp:
            return sameObjects(smtpSettings, other.smtpSettings,
                               [](const ActionSmtp& a, const ActionSmtp& b) { return a == b; });
        case ActionType::Syslog:
            return sameObjects(syslogSettings, other.syslogSettings,
                               [](const ActionSyslog& a, const ActionSyslog& b) { return a == b; });
        case ActionType::TextFile:
            return sameObjects(textFileSettings, other.textFileSettings,
                               [](const ActionTextFile& a, const ActionTextFile& b) { return a == b; });
        default:
            return true;
    }
}

// The raw pointer points into the shared_ptr that this record owns. It stays valid only while the
// record and that member are unchanged.
ActionBase* ActionConfig::typeSettings() const {
    switch (ActionType(type)) {
        case ActionType::Database:
            return databaseSettings.get();
        case ActionType::Smtp:
            return smtpSettings.get();
        case ActionType::Syslog:
            return syslogSettings.get();
        case ActionType::TextFile:
            return textFileSettings.get();
        default:
            return nullptr;
    }
}

std::string ActionConfig::actionBackupFileName() const {
    // Without this check the name would start with "/action_backup_", a path at the root.
    if (tempDirectory.isEmpty()) return std::string();
    const QString path =
        tempDirectory + QStringLiteral("/action_backup_") + uuidToQString(uuid) + QStringLiteral(".tmp");
    return qstringToLocal8Bit(expandEnvironment(path));
}

std::string ActionConfig::incompleteText() const {
    if (missingValue.isEmpty()) return std::string();
    return "The action's settings are incomplete: value \"" + qstringToLocal8Bit(missingValue) +
           "\" is missing in the registry (event 101)";
}

std::string ActionConfig::expandVariables(const std::string& text, const std::string& group,
                                          const std::string& hostname, const std::string& hostnameFqdn,
                                          const std::string& hostnameAlias,
                                          const std::string& ipAddress) const {
    // User variables are expanded first, so a host variable such as $HOSTNAME inside a user
    // variable's value is still replaced by the second pass. The reverse order would leave it as
    // literal text.
    const std::string withUserVariables = variables.expandText(text, group, hostname, ipAddress);
    return expandHostVariables(withUserVariables, hostname, hostnameFqdn, hostnameAlias, group, ipAddress);
}

}  // namespace dorvane::velmora::configuration
