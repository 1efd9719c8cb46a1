/*
 * Runs the collector's configuration: a watcher thread polls the change counter and, on a change,
 * reloads every part under the exclusive values lock before marking the change ready. The
 * collector's own settings are read from its subkey, or from the product key when that subkey is
 * missing: listener ports, certificate, address rules, the one-shot shared-secret resets and the
 * temporary directory. A part whose reading fails keeps its previous values unless its key is
 * missing; then it is emptied and reported once through the missing-part log. Action reading gaps
 * are raised as events once while they last. The free functions store the certificate file
 * relative to the installation and the password protected by crypto::protectDataToBytes under the
 * current user's key.
 */
#include "configuration/configuration_velmora_collector.h"

#include <QFile>
#include <filesystem>
#include <set>
#include <utility>

#include "common/c_registry.h"
#include "common/data_protection.h"
#include "common/global_constants.h"
#include "common/log_levels.h"
#include "common/logging.h"
#include "common/os_version_info.h"
#include "common/registry_access.h"
#include "common/string_helpers.h"
#include "configuration/actions/actions.h"
#include "configuration/groups.h"
#include "configuration/registry_readers.h"
#include "configuration/variables.h"
#include "platform/win32/clock.h"
#include "platform/win32/environment.h"

namespace dorvane::velmora::configuration {

namespace {

// Time between counter polls; a stop request wakes the wait early.
constexpr uint32_t kWatchPeriodMs = 5000;
constexpr int32_t kFirstModernOsCode = 5;  // Windows Vista / Server 2008 and later

int32_t detectOsCode() {
    osversion::OsVersionInfo version;
    version.detect();
    return static_cast<int32_t>(version.osCode());
}

// The installation directory as the paths below it begin: without a trailing "/".
std::string homePrefix() {
    std::string home = win32::velmoraHome();
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return home;
}

// True when `folder` is this installation directory, by its name or as the same folder on disk.
bool isThisHome(const std::string& folder) {
    namespace fs = std::filesystem;
    const auto normal = [](const std::string& path) {
        fs::path p = fs::path(path).lexically_normal();
        return p.has_filename() || !p.has_parent_path() ? p : p.parent_path();  // "/a/b/" as "/a/b"
    };
    const std::string home = win32::velmoraHome();
    // The name comparison works for a folder that no longer exists; fs::equivalent catches the
    // same folder under another spelling, and any error it meets counts as not equal.
    if (normal(folder) == normal(home)) return true;
    std::error_code error;
    return fs::equivalent(folder, home, error);
}

// The file a stored "secure_certificate_file" names in this installation directory, %NAME%s expanded. The
// collector stores a file below its directory as "%VELMORA_HOME%/..." (storedCertificateFile), so a registry
// restored into another directory names the file there. Earlier registries hold the whole path: where it
// names the collector's own certificate file of another directory (the one the registry was restored from,
// gone or still there), this directory's own file is meant, so no file of another installation is read.
QString certificateFileHere(const QString& stored) {
    const std::string path = win32::expandEnvironmentString(qstringToLocal8Bit(stored));
    const std::string ownFile = qstringToLocal8Bit(certificateFile.mid(installDirectory.size()));
    // ownFile is the collector's certificate path with the installation prefix cut off. Were it
    // "/certs/c.pfx", a stored "D:/Old/certs/c.pfx" ends in it with "D:/Old" in front; when
    // "D:/Old" is not this installation, this installation's own file is answered instead.
    if (path.size() > ownFile.size() && endsWith(path, ownFile) &&
        !isThisHome(path.substr(0, path.size() - ownFile.size()))) {
        const std::string here = win32::expandEnvironmentString(qstringToLocal8Bit(certificateFile));
        return QString::fromLocal8Bit(here.data(), qsizetype(here.size()));
    }
    return QString::fromLocal8Bit(path.data(), qsizetype(path.size()));
}

// What "secure_certificate_file" holds for `file`: a file below the installation directory as
// "%VELMORA_HOME%/" and its path there (it follows the directory wherever the registry is restored), any
// other file as it is.
QString storedCertificateFile(const QString& file) {
    const std::string path = qstringToLocal8Bit(file);
    const std::string home = homePrefix();
    // The path must begin with home followed by '/' and something after it: for home "C:/V",
    // "C:/V/c.pfx" becomes installDirectory + "/c.pfx", while "C:/Vx/c.pfx" and "C:/V/" are
    // returned unchanged.
    if (path.size() > home.size() + 1 && path.compare(0, home.size(), home) == 0 && path[home.size()] == '/')
        return installDirectory +
               QString::fromLocal8Bit(path.data() + home.size(), qsizetype(path.size() - home.size()));
    return file;
}

}  // namespace

ConfigurationVelmoraCollector::ConfigurationVelmoraCollector(std::shared_ptr<DataNode> productKey)
    : ConfigurationVelmora(std::move(productKey)), tempDirectory_(collectorTempDirectory) {
    osCode_ = detectOsCode();
    logging_ = std::make_unique<logging::Logging>(serviceDisplayName);
    // Without the collector subkey, every collector value is read from the product key itself.
    collectorKey_ = openSubKeyOrNull(*rootKey_, collectorName);
    if (!collectorKey_) collectorKey_ = rootKey_;
    watcherRunning_ = true;
    // The thread starts last, after every member it reads has been set.
    watcher_ = std::thread([this] { configurationWatcher(); });
}

ConfigurationVelmoraCollector::~ConfigurationVelmoraCollector() {
    stopWatcher();
    {
        std::unique_lock guard(valuesLock_);
        wipeQString(networkSettings_.certificatePassword);
    }
    if (watcher_.joinable()) watcher_.join();
}

void ConfigurationVelmoraCollector::stopWatcher() {
    {
        // stopWatcher_ is set under watcherLock_ so that the watcher cannot test its predicate and
        // then miss the notification.
        std::lock_guard guard(watcherLock_);
        stopWatcher_ = true;
    }
    watcherWake_.notify_all();
}

void ConfigurationVelmoraCollector::configurationWatcher() {
    while (!stopWatcher_) {
        try {
            if (hasChanged()) {
                reload();
                // Set only after reload returns; when anything throws it stays false until the
                // counter changes again and a reload completes.
                changeReady_ = true;
            }
        } catch (const std::exception& e) {
            // reload() handles its own failures; this keeps the watcher alive whatever else goes wrong.
            logMessage(logging::kLogError, std::string("Configuration watcher: ") + e.what());
        }
        std::unique_lock guard(watcherLock_);
        // Wakes after the period or at once when a stop is requested; the loop test then ends the
        // thread.
        win32::waitFor(watcherWake_, guard, kWatchPeriodMs, [this] { return stopWatcher_.load(); });
    }
    watcherRunning_ = false;
}

void ConfigurationVelmoraCollector::acknowledgeChange(const boost::uuids::uuid& id) {
    // Only the acknowledgement completing a non-empty cycle raises ConfigurationApplied, once per
    // cycle.
    if (changeTracker_.acknowledgeAndCheckComplete(id))
        logging_->reportEvent(logging::EventId::ConfigurationApplied, logging::kSeverityInformation);
}

void ConfigurationVelmoraCollector::reload() {
    // Held for the whole reading, so a getter copies either all the old values or all the new
    // ones.
    std::unique_lock guard(valuesLock_);
    readUseUtcTime();
    // Groups come before the security settings, which build their host table from them.
    readGroupsAndVariables();
    // The temporary directory comes before the actions, so that their backup files are looked for in the
    // folder they were written to.
    readTempDirectory();
    readActions();
    readNetworkSettings();
    readSecuritySettings();
    readDebugLevel();
}

void ConfigurationVelmoraCollector::readGroupsAndVariables() {
    const QString groupsKeyName = QStringLiteral("Filtergroups");
    try {
        groups_->read();
        markPartPresent("Filtergroups");
    } catch (const std::exception& e) {
        // Only a missing key empties the groups; any other failure keeps the last good ones.
        if (!rootKey_->subKeyExists(groupsKeyName)) {
            groups_->clear();
            reportMissingPart("Filtergroups",
                              "Key Filtergroups is missing: no computer groups and no variables");
        } else {
            logMessage(logging::kLogError,
                       std::string("Reading the computer groups failed, previous groups kept: ") + e.what());
        }
    }
    try {
        variables_->read();
        markPartPresent("variables");
    } catch (const std::exception& e) {
        std::shared_ptr<DataNode> groupsKey = openSubKeyOrNull(*rootKey_, groupsKeyName);
        // Without "Filtergroups" the variables are cleared silently, since the missing key was
        // already reported for the groups; a missing "variables" value clears and reports.
        if (!groupsKey) {
            variables_->clear();
        } else if (!readNumber(*groupsKey, QStringLiteral("variables"))) {
            variables_->clear();
            reportMissingPart("variables", "Value Filtergroups\\variables is missing: no variables");
        } else {
            logMessage(logging::kLogError,
                       std::string("Reading the variables failed, previous variables kept: ") + e.what());
        }
    }
}

void ConfigurationVelmoraCollector::readActions() {
    try {
        actions_->read(tempDirectory_, *variables_);
        markPartPresent("Targets");
        // Gaps are reported only after a reading that got through; a failed one leaves
        // reportedGaps_ as it was.
        reportReadingGaps();
    } catch (const std::exception& e) {
        if (!rootKey_->subKeyExists(QStringLiteral("Targets"))) {
            actions_->clear();
            reportMissingPart("Targets", "Key Targets is missing: no actions");
        } else {
            logMessage(logging::kLogError,
                       std::string("Reading the actions failed, previous actions kept: ") + e.what());
        }
    }
}

namespace {

const char* effectText(ActionReadingGap::Effect effect) {
    switch (effect) {
        case ActionReadingGap::Effect::LeftOut:
            return "The action is left out: records sent to it are dropped (event 144).";
        case ActionReadingGap::Effect::ValuesSkipped:
            break;
    }
    return "The values that follow it were not read: the action works with their defaults.";
}

}  // namespace

void ConfigurationVelmoraCollector::reportReadingGaps() {
    // Each gap is told once while it lasts (every reading finds it again); one that was mended is forgotten,
    // so that it is told again should it come back.
    std::set<std::pair<QString, QString>> current;
    for (const ActionReadingGap& gap : actions_->readingGaps()) {
        // Names are compared in lower case, so a gap whose key or value name changes only in case
        // stays the same gap.
        const std::pair<QString, QString> id{gap.keyName.toLower(), gap.valueName.toLower()};
        current.insert(id);
        // The same text names the gap in the missing-part map, so markPartPresent below can forget
        // it.
        const std::string part = "action " + qstringToUtf8(id.first) + ": " + qstringToUtf8(id.second);
        if (reportedGaps_.count(id) != 0) continue;
        const std::string name = qstringToUtf8(gap.keyName);
        const std::string key = "HKLM\\" + qstringToUtf8(productRegistryKey) + "\\Targets\\" + name;
        const std::string value = qstringToUtf8(gap.valueName);
        // A missing type-specific value is a warning, a left-out action an error.
        const uint16_t severity = gap.effect == ActionReadingGap::Effect::ValuesSkipped
                                      ? logging::kSeverityWarning
                                      : logging::kSeverityError;
        logging_->reportEvent(logging::EventId::ActionIncomplete, severity,
                              {name, key, value, effectText(gap.effect)});
        // Besides the event, the gap goes to the debug log once through the missing-part book.
        reportMissingPart(part, "Action \"" + name + "\" (" + key + ") is incomplete: value \"" + value +
                                    "\" is missing. " + effectText(gap.effect));
    }
    // Gaps reported before but absent now have been mended and are forgotten, so they are told
    // again should they return.
    for (const auto& id : reportedGaps_) {
        if (current.count(id) == 0)
            markPartPresent("action " + qstringToUtf8(id.first) + ": " + qstringToUtf8(id.second));
    }
    reportedGaps_ = std::move(current);
}

void ConfigurationVelmoraCollector::readDebugLevel() {
    // Missing "debuglevel_collector" falls back to 3.
    debugLevel_ = readNumber(*rootKey_, QStringLiteral("debuglevel_collector")).value_or(3);
}

void ConfigurationVelmoraCollector::readSecuritySettings() {
    DataNode& key = *collectorKey_;
    IpNetworkLists lists = readIpNetworkLists(key);
    securitySettings_.allowAllIpNetworks = lists.allowAllIpNetworks;
    securitySettings_.ipNetworks = std::move(lists.ipNetworks);
    securitySettings_.ipNetworksBlocked = std::move(lists.ipNetworksBlocked);
    // An entry that names no network is skipped by every listener that takes these settings: said here, once
    // per reading, not by each of them.
    std::vector<std::string> invalid;
    for (const IpNetwork& network : securitySettings_.ipNetworks)
        if (!isValidIpNetwork(network))
            invalid.push_back("Invalid allowed network skipped: " + ipNetworkText(network));
    for (const IpNetwork& network : securitySettings_.ipNetworksBlocked)
        if (!isValidIpNetwork(network))
            invalid.push_back("Invalid blocked network skipped: " + ipNetworkText(network));
    // Called at every reading, even with an empty list, so lines held from an earlier reading are
    // replaced.
    reportReadingErrors(std::move(invalid));
    // Uses the groups read earlier in this reload.
    securitySettings_.hostGroups = groups_->toLookupMap();
    securitySettings_.securityLevel = readNumber(key, QStringLiteral("security_level")).value_or(1);

    // Both resets are one-shot: each applies to the one reading that found it, so it is deleted at once; when
    // the deletion fails it is not applied at all (it would apply again at every later change).
    securitySettings_.resetSharedSecrets = false;
    if (auto reset = readNumber(key, QStringLiteral("reset_shared_secrets"))) {
        try {
            key.deleteValue(QStringLiteral("reset_shared_secrets"));
            // Taken only after the deletion succeeded.
            securitySettings_.resetSharedSecrets = *reset != 0;
        } catch (const std::exception& e) {
            logMessage(logging::kLogError,
                       std::string("Cannot delete reset_shared_secrets, reset not applied: ") + e.what());
        }
    }
    securitySettings_.resetSharedSecretsHosts.clear();
    if (auto hosts = readText(key, QStringLiteral("reset_shared_secrets_hosts"))) {
        try {
            key.deleteValue(QStringLiteral("reset_shared_secrets_hosts"));
            // Lower case, as SecuritySettings expects for this field.
            securitySettings_.resetSharedSecretsHosts = hosts->toLower();
        } catch (const std::exception& e) {
            logMessage(
                1, std::string("Cannot delete reset_shared_secrets_hosts, reset not applied: ") + e.what());
        }
    }
}

void ConfigurationVelmoraCollector::readNetworkSettings() {
    DataNode& key = *collectorKey_;
    NetworkSettings& n = networkSettings_;
    const bool modern = osCode_ >= kFirstModernOsCode;

    std::optional<int32_t> plainPort = readNumber(key, QStringLiteral("plain_port"));
    // "plain_enable" is read only when "plain_port" exists, and the port is used only when both
    // exist: port 6000 with enable 1 gives 6000 on, with enable 0 gives 6000 off, without
    // "plain_enable" gives 5000 off.
    std::optional<int32_t> plainEnable =
        plainPort ? readNumber(key, QStringLiteral("plain_enable")) : std::nullopt;
    n.plainPort = plainEnable ? static_cast<uint16_t>(*plainPort) : 5000;
    n.plainEnable = plainEnable && *plainEnable != 0;

    std::optional<int32_t> securePort = readNumber(key, QStringLiteral("secure_port"));
    // Same rule as the plain listener, with 5001 as the fallback port.
    std::optional<int32_t> secureEnable =
        securePort ? readNumber(key, QStringLiteral("secure_enable")) : std::nullopt;
    n.securePort = secureEnable ? static_cast<uint16_t>(*securePort) : 5001;
    n.secureEnable = secureEnable && *secureEnable != 0;

    // Fallbacks depend on the Windows version: newer systems get 2048-bit keys and SHA-256, older
    // ones 1024 bits and SHA-1.
    n.keyBits = static_cast<uint16_t>(
        readNumber(key, QStringLiteral("secure_publickey_bits")).value_or(modern ? 2048 : 1024));
    n.validityDays = static_cast<uint16_t>(
        readNumber(key, QStringLiteral("secure_publickey_validitydays")).value_or(1825));
    n.signatureAlgorithm = readText(key, QStringLiteral("secure_publickey_signature_algorithm"))
                               .value_or(modern ? hashNameSha256 : hashNameSha1);
    // When the value is absent the ciphers read before are kept.
    if (auto ciphers = readText(key, QStringLiteral("secure_publickey_supported_ciphers"))) {
        n.supportedCiphers = *ciphers;
    }
    // The old password is wiped before it is replaced.
    wipeQString(n.certificatePassword);
    n.certificatePassword = readCertificatePassword();
    // When "secure_certificate_file" is absent, certificateFile keeps its previous value.
    if (auto file = readPath(key, QStringLiteral("secure_certificate_file"))) {
        n.certificateFile = certificateFileHere(*file);
        QFile probe(n.certificateFile);
        // A file is kept only when it opens for reading and a password was found; otherwise the
        // field is emptied.
        if (!probe.open(QIODevice::ReadOnly) || n.certificatePassword.isEmpty()) n.certificateFile.clear();
    }
}

void ConfigurationVelmoraCollector::readTempDirectory() {
    // An absent "dir_temp" or "action_statistics" keeps the previous value.
    if (auto directory = readPath(*collectorKey_, QStringLiteral("dir_temp"))) tempDirectory_ = *directory;
    if (auto statistics = readText(*collectorKey_, QStringLiteral("action_statistics"))) {
        actionStatisticsId_ = *statistics;
    }
}

NetworkSettings ConfigurationVelmoraCollector::networkSettings() const {
    std::shared_lock guard(valuesLock_);
    return networkSettings_;
}

SecuritySettings ConfigurationVelmoraCollector::securitySettings() const {
    std::shared_lock guard(valuesLock_);
    return securitySettings_;
}

QString ConfigurationVelmoraCollector::tempDirectory() const {
    std::shared_lock guard(valuesLock_);
    return tempDirectory_;
}

QString ConfigurationVelmoraCollector::actionStatisticsId() const {
    std::shared_lock guard(valuesLock_);
    return actionStatisticsId_;
}

void ConfigurationVelmoraCollector::setCertificateSettings(const QString& file, const QString& password) {
    // Changes only the in-memory record; the registry is written by saveCertificateSettings.
    std::unique_lock guard(valuesLock_);
    networkSettings_.certificateFile = file;
    networkSettings_.certificatePassword = password;
}

std::string tempDirectoryOf(const ConfigurationVelmoraCollector* configuration) {
    // Without a configuration the default collector temporary directory is answered.
    return qstringToLocal8Bit(configuration ? configuration->tempDirectory() : collectorTempDirectory);
}

QString readCertificatePassword() {
    try {
        // Read from the current user's key; any failure, a missing key included, answers an empty
        // password.
        std::shared_ptr<DataNode> key = RegistryKey::currentUser().openSubKey(collectorRegistryKey);
        const QString name = QStringLiteral("ssl_certificate_password");
        // A binary value is protected and decrypted; otherwise the value is tried as plain text.
        if (auto bytes = readBytes(*key, name)) {
            std::string clear = crypto::unprotectDataToString(bytes->data(), bytes->size());
            QString password = QString::fromUtf8(clear.data(), static_cast<qsizetype>(clear.size()));
            // Both the clear text and the protected bytes are wiped before returning.
            wipeString(clear);
            std::fill(bytes->begin(), bytes->end(), uint8_t{0});
            return password;
        }
        return readText(*key, name).value_or(QString());
    } catch (...) {
        return QString();
    }
}

bool ensureCollectorKey(win32::HKEY root) {
    CRegistry registry(root);
    if (!registry.isReady()) return false;
    const std::u16string collectorKey = qstringToWide(collectorRegistryKey);
    // An existing collector key needs nothing; otherwise each level from vendor to collector is
    // created in turn.
    if (registry.keyExists(collectorKey.c_str())) return true;
    for (const QString& key : {vendorRegistryKey, productRegistryKey, collectorRegistryKey}) {
        const std::u16string path = qstringToWide(key);
        if (!registry.createKey(path.c_str())) break;
    }
    return true;
}

bool writeCertificateFile(const QString& file) {
    CRegistry registry(win32::HKEY_LOCAL_MACHINE);
    const std::u16string key = qstringToWide(collectorRegistryKey);
    // Stored as a path relative to the installation where possible, so it follows a restored
    // registry.
    const std::u16string text = qstringToWide(storedCertificateFile(file));
    return registry.setStringValue(key.c_str(), u"secure_certificate_file", text.c_str());
}

bool saveCertificateSettings(ConfigurationVelmoraCollector* configuration, const QString& file,
                             const QString& password) {
    // The running configuration takes the new values first, whether or not the registry writes
    // succeed.
    if (configuration != nullptr) configuration->setCertificateSettings(file, password);
    // The file name goes below the local machine, the password below the current user, so both
    // keys must exist.
    if (!ensureCollectorKey(win32::HKEY_LOCAL_MACHINE) || !ensureCollectorKey(win32::HKEY_CURRENT_USER)) {
        return false;
    }
    if (!writeCertificateFile(file)) return false;

    std::string clear = qstringToUtf8(password);
    std::vector<uint8_t> protectedBytes = crypto::protectDataToBytes(clear);
    wipeString(clear);
    // An empty result means protection failed; the password is then not stored.
    if (protectedBytes.empty()) return false;
    try {
        KeyHandle key = openKeyFullAccess(currentUserRoot(), collectorRegistryKey, false);
        setValue(key, QStringLiteral("ssl_certificate_password"), RegBinary(std::move(protectedBytes)));
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace dorvane::velmora::configuration
