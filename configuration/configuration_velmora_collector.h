#pragma once
// The configuration object the collector creates: the product configuration plus the collector's own
// settings (the collector key, the subkey "collector" of the product key, or the product key itself when that
// subkey does not open), its event-log reporter and the watcher thread.
//
// The watcher starts with the object. It tests the change counter at once and then every 5000 ms of the clock
// seam; when the counter changed it re-reads everything (reload) and sets the change-ready flag. Event 100
// ("A new configuration was applied successfully.") is reported once per cycle, when the last expected
// subscriber acknowledges. stopWatcher (the service's shutdown) and the destructor end the watcher; the
// destructor returns only after it has ended.
//
// reload() is the one reading, run by the start-up once and by the watcher on every change. It never throws:
// every value follows its default rule; a missing "Filtergroups", "variables" or "Targets" counts as empty
// (logged once at level 1), and a part whose reading fails otherwise keeps its previous values (logged). An
// action that cannot be read whole is told once while it stays so (event 101 and a level-1 line).
// "reset_shared_secrets" and "reset_shared_secrets_hosts" are one-shot: deleted once read, so they apply to
// the one reading that found them. The certificate password lives below HKEY_CURRENT_USER, stored protected
// (REG_BINARY through the data protection); a clear REG_SZ of an older setup is still read.

#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "configuration/collector_settings.h"
#include "configuration/configuration_velmora.h"
#include "platform/win32/registry.h"

namespace dorvane::logging {
class Logging;
}

namespace dorvane::velmora::configuration {

class ConfigurationVelmoraCollector : public ConfigurationVelmora {
  public:
    // `productKey`: the product's registry key. Starts the watcher; the settings stay at their construction
    // values until the first reload().
    explicit ConfigurationVelmoraCollector(std::shared_ptr<DataNode> productKey);
    ~ConfigurationVelmoraCollector() override;

    void acknowledgeChange(const boost::uuids::uuid& id) override;

    // The reading order: use_utc_time, groups, variables, the temporary directory, the actions (given that
    // directory and the variables just read), network settings, security settings, debug level.
    void reload();

    NetworkSettings networkSettings() const;
    SecuritySettings securitySettings() const;
    QString tempDirectory() const;
    QString actionStatisticsId() const;
    // Puts a newly made certificate's file and password into the network settings in memory.
    void setCertificateSettings(const QString& file, const QString& password);

    // Ends the watcher loop (it wakes at once); the destructor also does it.
    void stopWatcher();
    bool watcherRunning() const { return watcherRunning_.load(); }

    // The operating-system code that chose the certificate defaults (5 and above: 2048 bits, "SHA256").
    int32_t osCode() const { return osCode_; }

  protected:
    void readDebugLevel();
    void readSecuritySettings();
    void readNetworkSettings();
    void readTempDirectory();

  private:
    void configurationWatcher();
    void readGroupsAndVariables();
    void readActions();
    // Tells the operator, once per gap while it lasts, of every action the reading could not take whole:
    // event 101 naming the action's key and the missing value, and a debug-log line.
    void reportReadingGaps();

    std::shared_ptr<DataNode> collectorKey_;
    QString tempDirectory_;
    QString actionStatisticsId_;
    NetworkSettings networkSettings_;
    SecuritySettings securitySettings_;
    std::unique_ptr<logging::Logging> logging_;
    int32_t osCode_ = 0;
    std::set<std::pair<QString, QString>> reportedGaps_;  // (action key, value) in lower case

    std::atomic<bool> stopWatcher_{false};
    std::atomic<bool> watcherRunning_{false};
    std::mutex watcherLock_;
    std::condition_variable watcherWake_;
    std::thread watcher_;
};

// The temporary directory of `configuration` in the local code page (the packet parser's dump directory);
// the default one when `configuration` is null.
std::string tempDirectoryOf(const ConfigurationVelmoraCollector* configuration);

// The certificate password below HKEY_CURRENT_USER's collector key: the protected REG_BINARY, or a clear
// REG_SZ; empty when missing or when it cannot be unprotected.
QString readCertificatePassword();
// Stores a certificate the TLS listener has made: in the network settings of `configuration` (when not
// null), then the file as
// "secure_certificate_file" (REG_SZ, HKEY_LOCAL_MACHINE; see writeCertificateFile) and the password,
// protected, as "ssl_certificate_password" (REG_BINARY, HKEY_CURRENT_USER). False when a key or a write fails
// (what was put into the settings stays); the password is never written in the clear.
bool saveCertificateSettings(ConfigurationVelmoraCollector* configuration, const QString& file,
                             const QString& password);
// Opens the collector key below `root` or creates the vendor, product and collector keys in turn; false only
// when the registry wrapper itself cannot work.
bool ensureCollectorKey(win32::HKEY root);
// Writes "secure_certificate_file": a file below the installation directory as "%VELMORA_HOME%/" and its path
// there, so that the registry and the directory restored together elsewhere still name it; any other file as
// given. The reader expands the names, and takes the collector's own certificate file of another directory
// that an earlier registry names in full as this directory's own.
bool writeCertificateFile(const QString& file);

}  // namespace dorvane::velmora::configuration
