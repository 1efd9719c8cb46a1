#pragma once
// ActionConfig: the settings of one configured action, as the actions reader builds it from the action's
// subkey below "Targets": the common settings, the one type-specific object that `type` selects, the
// collector's temporary directory at the time of reading and a copy of the per-host variables.
//
// A plain value with deep copies: a copy never shares a type-specific object with its source, so each action
// thread keeps its own record without locks. Equality decides whether a running action thread takes a new
// record: every setting counts, including accept_any_ssl_cert, the temporary directory (the backup file's
// folder) and the variables.

#include <QString>
#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "configuration/actions/action_types.h"
#include "configuration/variables.h"

namespace dorvane::velmora::configuration {

class ActionConfig {
  public:
    static constexpr int32_t kNoType = 255;

    explicit ActionConfig(const QString& tempDirectory = QString());
    ActionConfig(const ActionConfig& other);
    ActionConfig& operator=(const ActionConfig& other);
    ActionConfig(ActionConfig&&) noexcept = default;
    ActionConfig& operator=(ActionConfig&&) noexcept = default;
    ~ActionConfig() = default;

    bool operator==(const ActionConfig& other) const;

    // The settings object of `type` (an ActionType number); null for any other number.
    ActionBase* typeSettings() const;
    // tempDirectory + "/action_backup_" + the uuid's 36-character text + ".tmp", %VARIABLES% expanded, in the
    // local code page; empty when tempDirectory is empty.
    std::string actionBackupFileName() const;
    // What a failure line says of settings the last reading could not take whole: "The action's settings are
    // incomplete: value "<missingValue>" is missing in the registry (event 101)"; empty when they are whole.
    std::string incompleteText() const;
    // The user variables for this host (Variables::expandText with group, host name and address), then the
    // host variables ($HOSTNAMEFQDN, $HOSTNAMEALIAS, $HOSTNAME, $GROUP, $IPADDRESS, $COLLECTOR).
    std::string expandVariables(const std::string& text, const std::string& group,
                                const std::string& hostname, const std::string& hostnameFqdn,
                                const std::string& hostnameAlias, const std::string& ipAddress) const;

    bool enable = true;
    bool use_collector = false;
    int32_t Position = 0;
    QString name;
    boost::uuids::uuid uuid{};
    int32_t polling_interval = 5;
    bool accept_any_ssl_cert = false;
    bool logActivityEnabled = false;
    int32_t log_activity = 0;
    bool log_success_to_eventlog = false;
    bool limitEnabled = false;
    int32_t limit_value = 0;
    int32_t limit_period = 0;
    int32_t limit_scale = 0;  // 0 minutes, 1 hours
    std::shared_ptr<ActionDatabase> databaseSettings;
    std::shared_ptr<ActionSmtp> smtpSettings;
    std::shared_ptr<ActionSyslog> syslogSettings;
    std::shared_ptr<ActionTextFile> textFileSettings;
    int32_t type = kNoType;  // an ActionType number, as read
    QString tempDirectory;
    Variables variables;
    // The first value the last reading found missing, after which the type's values kept their defaults
    // (event 101); empty when the settings were read whole.
    QString missingValue;
};

}  // namespace dorvane::velmora::configuration
