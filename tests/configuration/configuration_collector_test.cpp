// The collector settings and the watcher, on the real registry store: defaults, the readers' rules for
// missing values, the one-shot resets, the certificate settings, change cycles with event 100, missing
// configuration keys, and copies taken while the watcher reloads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/logging_file.h"
#include "common/network_helpers.h"
#include "common/string_helpers.h"
#include "common/text_variables.h"
#include "configuration/configuration_velmora_collector.h"
#include "configuration_test_home.h"
#include "platform/win32/clock.h"
#include "platform/win32/sysinfo.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

using namespace dorvane;
using namespace dorvane::velmora::configuration;

namespace {

// Path of the collector subkey as written inside .reg texts, so that importReg can delete it with
// "[-...]", recreate it and fill it with values.
const std::string kCollector = velmora_test::kProductKey + "\\collector";

using velmora_test::waitUntil;

class CollectorSettings : public velmora_test::ConfigurationTestHome {
  protected:
    // The watcher sleeps on this clock, so its 5 s period passes in milliseconds.
    win32::ManualClock clock_;
    win32::ScopedClock scopedClock_{clock_};
};

// A product key with no collector values gives these defaults. The temporary directory default
// keeps its %VELMORA_HOME% unexpanded, so it is compared as text here.
TEST_F(CollectorSettings, EmptyRegistryGivesTheDefaults) {
    ConfigurationVelmoraCollector configuration(productKey());
    configuration.reload();
    const NetworkSettings n = configuration.networkSettings();
    EXPECT_FALSE(n.plainEnable);
    EXPECT_EQ(n.plainPort, 5000);
    EXPECT_FALSE(n.secureEnable);
    EXPECT_EQ(n.securePort, 5001);
    EXPECT_EQ(n.keyBits, 2048);
    EXPECT_EQ(n.signatureAlgorithm, "SHA256");
    EXPECT_EQ(n.validityDays, 1825);
    EXPECT_TRUE(n.certificateFile.isEmpty());
    EXPECT_TRUE(n.certificatePassword.isEmpty());
    EXPECT_TRUE(n.supportedCiphers.isEmpty());
    const SecuritySettings s = configuration.securitySettings();
    EXPECT_TRUE(s.allowAllIpNetworks);
    EXPECT_TRUE(s.ipNetworks.empty());
    EXPECT_TRUE(s.ipNetworksBlocked.empty());
    EXPECT_TRUE(s.hostGroups.empty());
    EXPECT_EQ(s.securityLevel, 1);
    EXPECT_FALSE(s.resetSharedSecrets);
    EXPECT_TRUE(s.resetSharedSecretsHosts.isEmpty());
    EXPECT_EQ(configuration.getDebugSettings().debugLevel, 3);
    EXPECT_EQ(configuration.tempDirectory(), "%VELMORA_HOME%/temp/collector");
    EXPECT_FALSE(configuration.useUtcTime());
    // With no Targets key there is nothing to build actions from, so the action list is empty.
    EXPECT_TRUE(configuration.getActions().empty());
}

// Each case lists the values of the collector key and the settings they must produce. Dwords in
// .reg text are hexadecimal: 1770 is 6000, 1771 is 6001 and 1000 is 4096.
TEST_F(CollectorSettings, ReadersKeepTheirDefaultRules) {
    // The expected fields hold the decoded decimal values, not the hex text of the case.
    struct Case {
        const char* name;
        std::string values;  // values of the collector key
        uint16_t plainPort;
        bool plainEnable;
        uint16_t securePort;
        bool secureEnable;
        int32_t securityLevel;
        uint16_t keyBits;
    };
    // A port is taken only with its enable flag set, and an enable flag only with a readable dword
    // port; otherwise both fall back to 5000/5001 and off. In the second case 0x11170 is 70000,
    // and 70000 − 65536 gives the 4464 expected. A text "6000" is not a number, so the port stays
    // 5000 and the enable flag is cleared. An explicit enable 0 still takes the port and lets
    // security_level be 0.
    const Case cases[] = {
        {"all set",
         "\"plain_enable\"=dword:1\n\"plain_port\"=dword:1770\n\"secure_enable\"=dword:1\n"
         "\"secure_port\"=dword:1771\n\"security_level\"=dword:2\n\"secure_publickey_bits\"=dword:1000\n",
         6000, true, 6001, true, 2, 4096},
        {"low 16 bits of the port", "\"plain_enable\"=dword:1\n\"plain_port\"=dword:11170\n", 4464, true,
         5001, false, 1, 2048},
        {"port without enable", "\"plain_port\"=dword:1770\n\"secure_port\"=dword:1771\n", 5000, false, 5001,
         false, 1, 2048},
        {"enable without port", "\"plain_enable\"=dword:1\n\"secure_enable\"=dword:1\n", 5000, false, 5001,
         false, 1, 2048},
        {"text instead of number",
         "\"plain_enable\"=dword:1\n\"plain_port\"=\"6000\"\n\"security_level\"=\"2\"\n", 5000, false, 5001,
         false, 1, 2048},
        {"enable 0", "\"plain_enable\"=dword:0\n\"plain_port\"=dword:1770\n\"security_level\"=dword:0\n",
         6000, false, 5001, false, 0, 2048},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The key is deleted and recreated each time so one case's values never leak into the
        // next.
        importReg("[-" + kCollector + "]\n[" + kCollector + "]\n" + c.values);
        // A new configuration per case, so nothing is carried over from an earlier reading.
        ConfigurationVelmoraCollector configuration(productKey());
        configuration.reload();
        const NetworkSettings n = configuration.networkSettings();
        EXPECT_EQ(n.plainPort, c.plainPort);
        EXPECT_EQ(n.plainEnable, c.plainEnable);
        EXPECT_EQ(n.securePort, c.securePort);
        EXPECT_EQ(n.secureEnable, c.secureEnable);
        EXPECT_EQ(n.keyBits, c.keyBits);
        EXPECT_EQ(configuration.securitySettings().securityLevel, c.securityLevel);
    }
}

// With no collector subkey, the collector settings, its debug level (debuglevel_collector) and
// use_utc_time are read from the product key itself.
TEST_F(CollectorSettings, CollectorValuesComeFromTheProductKeyWithoutACollectorKey) {
    setDword("", "plain_enable", 1);
    setDword("", "plain_port", 7000);
    setDword("", "debuglevel_collector", 5);
    setDword("", "use_utc_time", 1);
    ConfigurationVelmoraCollector configuration(productKey());
    configuration.reload();
    EXPECT_TRUE(configuration.networkSettings().plainEnable);
    EXPECT_EQ(configuration.networkSettings().plainPort, 7000);
    EXPECT_EQ(configuration.getDebugSettings().debugLevel, 5);
    EXPECT_TRUE(configuration.useUtcTime());
}

// The system identity decides the certificate defaults: a server at version 5.2 gets 1024-bit keys
// with SHA1, and the two workstation cases, at versions 10.0 and 6.0, get 2048 with SHA256.
TEST_F(CollectorSettings, OlderSystemsGetTheOlderCertificateDefaults) {
    struct Case {
        uint32_t major, minor;
        uint8_t productType;
        uint16_t bits;
        const char* algorithm;
    };
    const Case cases[] = {{5, 2, win32::VER_NT_SERVER, 1024, "SHA1"},
                          {10, 0, win32::VER_NT_WORKSTATION, 2048, "SHA256"},
                          {6, 0, win32::VER_NT_WORKSTATION, 2048, "SHA256"}};
    for (const Case& c : cases) {
        // The trace number is major·10+minor, so the cases show as 52, 100 and 60.
        SCOPED_TRACE(c.major * 10 + c.minor);
        // The cases start from the production identity and change only the version and product
        // type, so the other fields stay real.
        win32::SystemIdentity identity = win32::productionSystemIdentity();
        identity.majorVersion = c.major;
        identity.minorVersion = c.minor;
        identity.productType = c.productType;
        // Each case builds its configuration inside the scope of this identity, so the reading
        // sees the changed version.
        win32::ScopedSystemIdentity scoped(identity);
        ConfigurationVelmoraCollector configuration(productKey());
        configuration.reload();
        EXPECT_EQ(configuration.networkSettings().keyBits, c.bits);
        EXPECT_EQ(configuration.networkSettings().signatureAlgorithm, c.algorithm);
    }
}

// A text setting that is deleted or given the wrong type keeps the value of the previous reading
// instead of going back to its default.
TEST_F(CollectorSettings, TextsKeepTheirPreviousValueWhenMissing) {
    setText("collector", "secure_publickey_supported_ciphers", "AES256");
    setText("collector", "dir_temp", QString::fromStdString(home_ + "/tmp1"));
    setText("collector", "action_statistics", "abc");
    ConfigurationVelmoraCollector configuration(productKey());
    configuration.reload();
    EXPECT_EQ(configuration.networkSettings().supportedCiphers, "AES256");
    EXPECT_EQ(configuration.tempDirectory(), QString::fromStdString(home_ + "/tmp1"));
    EXPECT_EQ(configuration.actionStatisticsId(), "abc");
    // Without a configuration, tempDirectoryOf gives the unexpanded default.
    EXPECT_EQ(tempDirectoryOf(nullptr), "%VELMORA_HOME%/temp/collector") << "no configuration";

    // Two values are deleted and dir_temp is turned into a dword. None of the three may reset what
    // was read before.
    importReg("[" + kCollector +
              "]\n\"secure_publickey_supported_ciphers\"=-\n\"dir_temp\"=dword:1\n"
              "\"action_statistics\"=-\n");
    configuration.reload();
    EXPECT_EQ(configuration.networkSettings().supportedCiphers, "AES256");
    EXPECT_EQ(configuration.tempDirectory(), QString::fromStdString(home_ + "/tmp1"));
    EXPECT_EQ(configuration.actionStatisticsId(), "abc");

    // Given a configuration, tempDirectoryOf returns the path that configuration read.
    EXPECT_EQ(tempDirectoryOf(&configuration), home_ + "/tmp1");
}

// A path setting below a folder whose name holds a %NAME% that is set, written as a plain or as an
// expandable text: its %NAME%s are expanded once, by the code that uses the path, so the folder's name stays
// a name. The temporary folder is made, the backup file and the text file are named, and the certificate
// file is found in that folder, never in the one the name would expand to (where a decoy waits).
TEST_F(CollectorSettings, PathSettingsAreExpandedOnceWhateverTheirType) {
    namespace fs = std::filesystem;
    // The folder's own name contains a %NAME% that is set in the environment. Expanding the path
    // once gives this folder; expanding it a second time gives the decoy.
    const std::string named = home_ + "/named-%VT_NAME_IN_PATH%";
    const std::string decoy = home_ + "/named-expanded";
    ::setenv("VT_NAME_IN_PATH", "expanded", 1);
    ::setenv("VT_NAMED_FOLDER", named.c_str(), 1);
    // Both folders get a certificate file, so only the path found tells which folder was used.
    for (const std::string& folder : {named, decoy}) {
        fs::create_directories(folder + "/certs");
        std::ofstream(folder + "/certs/mine.pfx") << "x";
    }
    // Stores the certificate path with a password. A certificate file is only taken with a
    // password, as CertificateFileNeedsAReadableFileAndAPassword shows.
    ASSERT_TRUE(saveCertificateSettings(nullptr, QString::fromStdString(named + "/certs/mine.pfx"), "pw"));
    const std::string uuid = "1e0c0a10-0000-4000-8000-0000000000a1";
    // One text action with its uuid; the uuid reappears in the backup file name checked below.
    importReg("[" + velmora_test::kProductKey +
              "\\Targets\\Text]\n\"type\"=dword:1\n\"Position\"=dword:1\n\"enable\"=dword:1\n\"use_"
              "collector\"=dword:1\n"
              "\"uuid\"=\"" +
              uuid + "\"\n\"TextType\"=dword:2\n\"FileDelimiter\"=\";\"\n");
    // The same checks run for a REG_SZ and a REG_EXPAND_SZ value. The result must not depend on
    // the registry type.
    for (const bool expandable : {false, true}) {
        SCOPED_TRACE(expandable ? "REG_EXPAND_SZ" : "REG_SZ");
        const auto setPath = [&](const QString& subkey, const QString& name, const char* path) {
            if (expandable) {
                setValue(subkey, name, RegExpandSz(path));
            } else {
                setValue(subkey, name, RegSz(path));
            }
        };
        // The temp folder is removed first, so finding it afterwards proves this iteration's
        // reading made it.
        fs::remove_all(named + "/temp");
        setPath("collector", "dir_temp", "%VT_NAMED_FOLDER%/temp");
        setPath("collector", "secure_certificate_file", "%VT_NAMED_FOLDER%/certs/mine.pfx");
        setPath("Targets\\Text", "TextFilename", "%VT_NAMED_FOLDER%/out/events.txt");
        ConfigurationVelmoraCollector configuration(productKey());
        configuration.reload();

        EXPECT_EQ(configuration.networkSettings().certificateFile.toStdString(), named + "/certs/mine.pfx");
        // Reading the configuration creates the temporary directory.
        EXPECT_TRUE(fs::is_directory(named + "/temp"));
        const std::vector<ActionConfig> actions = configuration.getActions();
        ASSERT_EQ(actions.size(), 1u);
        // The backup file is named "action_backup_<uuid>.tmp" in the temporary directory after the
        // single expansion.
        EXPECT_EQ(actions[0].actionBackupFileName(), named + "/temp/action_backup_" + uuid + ".tmp");
        ASSERT_NE(actions[0].textFileSettings, nullptr);
        // The text file name is stored unexpanded. Expanding it once here must give the named
        // folder.
        EXPECT_EQ(dorvane::velmora::expandFileName(qstringToUtf8(actions[0].textFileSettings->TextFilename)),
                  named + "/out/events.txt");
        // A second expansion would have made the temp folder inside the decoy.
        EXPECT_FALSE(fs::exists(decoy + "/temp"));
    }
    ::unsetenv("VT_NAMED_FOLDER");
    ::unsetenv("VT_NAME_IN_PATH");
}

// Both reset values are deleted from the registry once read, so they take effect for a single
// reading. The host list is lowered in case: "HostA:HOSTb" becomes "hosta:hostb".
TEST_F(CollectorSettings, SharedSecretResetsApplyToOneReadingOnly) {
    setDword("collector", "reset_shared_secrets", 1);
    setText("collector", "reset_shared_secrets_hosts", "HostA:HOSTb");
    ConfigurationVelmoraCollector configuration(productKey());
    configuration.reload();
    SecuritySettings s = configuration.securitySettings();
    EXPECT_TRUE(s.resetSharedSecrets);
    EXPECT_EQ(s.resetSharedSecretsHosts, "hosta:hostb");
    EXPECT_FALSE(valueExists("collector", "reset_shared_secrets"));
    EXPECT_FALSE(valueExists("collector", "reset_shared_secrets_hosts"));

    // The next reading finds no values, so both resets are off again.
    configuration.reload();
    s = configuration.securitySettings();
    EXPECT_FALSE(s.resetSharedSecrets);
    EXPECT_TRUE(s.resetSharedSecretsHosts.isEmpty()) << "a host list once applied is not applied again";

    // A zero flag has no effect, yet it is deleted like a set one.
    setDword("collector", "reset_shared_secrets", 0);
    configuration.reload();
    EXPECT_FALSE(configuration.securitySettings().resetSharedSecrets);
    EXPECT_FALSE(valueExists("collector", "reset_shared_secrets")) << "a zero value is deleted as well";
}

// A certificate file is taken only when it exists and a password is found. Otherwise
// certificateFile stays empty.
TEST_F(CollectorSettings, CertificateFileNeedsAReadableFileAndAPassword) {
    const std::string pfx = home_ + "/collector.pfx";
    std::ofstream(pfx) << "x";
    setText("collector", "secure_certificate_file", QString::fromStdString(pfx));
    ConfigurationVelmoraCollector configuration(productKey());
    configuration.reload();
    // The file exists but there is no password yet.
    EXPECT_TRUE(configuration.networkSettings().certificateFile.isEmpty()) << "no password";

    // An older setup's clear text password is still read.
    importReg(
        "[HKEY_CURRENT_USER\\Software\\dorvanesoft\\velmora\\collector]\n"
        "\"ssl_certificate_password\"=\"old secret\"\n");
    // A clear-text password under the current user's key is accepted, and the file is now taken.
    configuration.reload();
    EXPECT_EQ(configuration.networkSettings().certificateFile, QString::fromStdString(pfx));
    EXPECT_EQ(configuration.networkSettings().certificatePassword, "old secret");

    // A password alone is not enough: a file that does not exist gives no certificate file.
    setText("collector", "secure_certificate_file", QString::fromStdString(home_ + "/missing.pfx"));
    configuration.reload();
    EXPECT_TRUE(configuration.networkSettings().certificateFile.isEmpty());
}

// Saving updates the configuration given at once, without a reload.
TEST_F(CollectorSettings, SavedCertificatePasswordIsStoredProtected) {
    ConfigurationVelmoraCollector configuration(productKey());
    const std::string pfx = home_ + "/made.pfx";
    std::ofstream(pfx) << "x";
    ASSERT_TRUE(saveCertificateSettings(&configuration, QString::fromStdString(pfx), "s3cret pässword"));
    EXPECT_EQ(configuration.networkSettings().certificatePassword, "s3cret pässword");

    // The password lives under the current user's collector key.
    auto userKey = RegistryKey::currentUser().openSubKey("Software\\dorvanesoft\\velmora\\collector");
    const DataValue stored = userKey->getValue("ssl_certificate_password");
    // It must be binary data, and the clear text must not occur in its bytes.
    // readCertificatePassword turns it back into the saved text, non-ASCII characters included.
    ASSERT_NE(boost::get<BinaryData>(&stored), nullptr) << "stored as REG_BINARY";
    const auto& bytes = boost::get<BinaryData>(stored).bytes;
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()).find("s3cret"), std::string::npos);
    EXPECT_EQ(readCertificatePassword(), "s3cret pässword");

    // A fresh reading finds the same file and password.
    configuration.reload();
    EXPECT_EQ(configuration.networkSettings().certificateFile, QString::fromStdString(pfx));
    EXPECT_EQ(configuration.networkSettings().certificatePassword, "s3cret pässword");

    // Damaged protected data reads as no password.
    importReg(
        "[HKEY_CURRENT_USER\\Software\\dorvanesoft\\velmora\\collector]\n"
        "\"ssl_certificate_password\"=hex:01,02,03\n");
    // Bytes that are not valid protected data give an empty password, not an error.
    EXPECT_TRUE(readCertificatePassword().isEmpty());
}

// A certificate file below the installation directory is stored as "%VELMORA_HOME%/..." and read back in
// whatever directory the registry now lies; an earlier registry's full path to the collector's own file in
// another directory (restored from there, that directory gone or still there) names this directory's own,
// and every other file stays what the registry names.
TEST_F(CollectorSettings, TheCertificateFileIsFoundInThisInstallationDirectory) {
    namespace fs = std::filesystem;
    // A second directory outside home_; it holds a copy of the collector's own file and a file of
    // the operator's.
    const velmora_test::TempDir elsewhere;
    const std::string own = home_ + "/secure/vl_collector_svc.pfx";
    const std::string other = elsewhere.file("velmora");
    for (const std::string& file :
         {own, other + "/secure/vl_collector_svc.pfx", other + "/mine.pfx", home_ + "/certs/mine.pfx"}) {
        fs::create_directories(fs::path(file).parent_path());
        std::ofstream(file) << "x";
    }
    const std::string link = elsewhere.file("link-to-home");
    // A symlink gives home_ a second name. A path through it is kept as written.
    fs::create_directory_symlink(home_, link);

    // Saving a file below home_ stores it in the machine key with %VELMORA_HOME% in place of the
    // directory.
    ASSERT_TRUE(saveCertificateSettings(nullptr, QString::fromStdString(own), "password"));
    auto machineKey = RegistryKey::localMachine().openSubKey("Software\\dorvanesoft\\velmora\\collector");
    const auto storedText = [&] {
        const DataValue stored = machineKey->getValue("secure_certificate_file");
        const auto* text = boost::get<StringData>(&stored);
        return text ? text->text : QString("(not a text)");
    };
    EXPECT_EQ(storedText(), "%VELMORA_HOME%/secure/vl_collector_svc.pfx");
    // A file outside home_ is stored with its full path.
    ASSERT_TRUE(writeCertificateFile(QString::fromStdString(other + "/mine.pfx")));
    EXPECT_EQ(storedText(), QString::fromStdString(other + "/mine.pfx"));

    ConfigurationVelmoraCollector configuration(productKey());

    // Each case is a stored path and the path reading must give. Full paths to
    // vl_collector_svc.pfx under another, gone or existing directory map to this directory's own
    // file. The link path and the operator's files stay as stored. %VELMORA_HOME% expands to
    // home_.
    const struct {
        const char* name;
        std::string stored;
        std::string read;
    } kCases[] = {
        {"as stored now", "%VELMORA_HOME%/secure/vl_collector_svc.pfx", own},
        {"earlier, this directory", own, own},
        {"earlier, this directory by another name", link + "/secure/vl_collector_svc.pfx",
         link + "/secure/vl_collector_svc.pfx"},
        {"earlier, another directory still there", other + "/secure/vl_collector_svc.pfx", own},
        {"earlier, a directory gone", "/gone/velmora/secure/vl_collector_svc.pfx", own},
        {"a file of the operator's elsewhere", other + "/mine.pfx", other + "/mine.pfx"},
        {"a file of the operator's below this directory", "%VELMORA_HOME%/certs/mine.pfx",
         home_ + "/certs/mine.pfx"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        setText("collector", "secure_certificate_file", QString::fromStdString(c.stored));
        configuration.reload();
        EXPECT_EQ(configuration.networkSettings().certificateFile.toStdString(), c.read);
    }
    // This directory's own file missing: none, never another directory's.
    fs::remove(own);
    setText("collector", "secure_certificate_file",
            QString::fromStdString(other + "/secure/vl_collector_svc.pfx"));
    configuration.reload();
    EXPECT_TRUE(configuration.networkSettings().certificateFile.isEmpty());
}

// Counter Notify\trigger drives the watcher. A changed value opens a cycle that re-reads the
// settings. Event 100 is reported once every registered subscriber has acknowledged that cycle.
TEST_F(CollectorSettings, WatcherRunsOneCyclePerChangeAndReportsEvent100Once) {
    setDword("Notify", "trigger", 3);
    importReg("[" + kCollector + "]\n");
    ConfigurationVelmoraCollector configuration(productKey());
    configuration.reload();
    // Two subscribers, so a single acknowledgement cannot complete the cycle.
    const auto mainLoop = configuration.registerNewSubscriber();
    const auto listener = configuration.registerNewSubscriber();
    EXPECT_TRUE(configuration.watcherRunning());

    setDword("collector", "plain_port", 6100);
    setDword("collector", "plain_enable", 1);
    // Raising the counter from 3 to 4 is the change the watcher waits for.
    setDword("Notify", "trigger", 4);
    ASSERT_TRUE(waitUntil([&] { return configuration.isChangeReady(); }));
    // The new port is already visible when the cycle is ready, before anyone acknowledges.
    EXPECT_EQ(configuration.networkSettings().plainPort, 6100) << "re-read before the cycle is ready";
    EXPECT_FALSE(configuration.isAcknowledged(mainLoop));

    // After the first of the two acknowledgements there is no report yet; the second reports. A
    // repeated acknowledgement from the same subscriber adds nothing.
    configuration.acknowledgeChange(mainLoop);
    EXPECT_EQ(eventCount(100), 0);
    configuration.acknowledgeChange(listener);
    EXPECT_EQ(eventCount(100), 1);
    configuration.acknowledgeChange(listener);
    EXPECT_EQ(eventCount(100), 1) << "one report per cycle";

    // A counter left as it is opens no cycle: the acknowledgements of the last one stay.
    clock_.advanceSeconds(20);
    // The real sleep gives the watcher thread time to run those periods.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(configuration.isAcknowledged(mainLoop));
    EXPECT_TRUE(configuration.isChangeReady());

    // Setting it lower (a settings file imported while the collector runs) opens one, and re-reads.
    setDword("collector", "plain_port", 6200);
    // A lower counter, 4 to 0, also opens a cycle, and it picks up the port written before it.
    setDword("Notify", "trigger", 0);
    clock_.advanceSeconds(20);
    ASSERT_TRUE(
        waitUntil([&] { return !configuration.isAcknowledged(mainLoop) && configuration.isChangeReady(); }));
    EXPECT_EQ(configuration.networkSettings().plainPort, 6200);
    configuration.acknowledgeChange(mainLoop);
    configuration.acknowledgeChange(listener);
    // Both acknowledgements complete the second cycle, so a second event 100 is reported.
    EXPECT_EQ(eventCount(100), 2);

    // After stopWatcher, watcherRunning turns false within the wait.
    configuration.stopWatcher();
    EXPECT_TRUE(waitUntil([&] { return !configuration.watcherRunning(); }));
}

// Subscriber b is unregistered after the cycle opened. a's acknowledgement alone does not report
// event 100.
TEST_F(CollectorSettings, CycleWithAnUnregisteredSubscriberNeverReports) {
    ConfigurationVelmoraCollector configuration(productKey());
    const auto a = configuration.registerNewSubscriber();
    const auto b = configuration.registerNewSubscriber();
    // No reload has been called: the first value of the counter opens a cycle by itself.
    setDword("Notify", "trigger", 1);
    ASSERT_TRUE(waitUntil([&] { return configuration.isChangeReady(); }));
    configuration.unregisterSubscriber(b);
    configuration.acknowledgeChange(a);
    EXPECT_EQ(eventCount(100), 0);
}

// The missing Filtergroups and Targets keys give no actions. Across three readings and one attach
// of the debug log, each key is logged exactly once.
TEST_F(CollectorSettings, MissingConfigurationKeysReadAsEmptyAndAreLoggedOnce) {
    logging::loggingMode.fileLogging = true;
    logging::loggingMode.consoleOutput = false;
    logging::LoggingFile log;
    ASSERT_TRUE(log.openDebugLog("test"));
    ConfigurationVelmoraCollector configuration(productKey());
    configuration.reload();  // Filtergroups and Targets are missing
    EXPECT_TRUE(configuration.getActions().empty());
    // The first reading came before the log was attached.
    configuration.setDebugLog(&log);
    configuration.reload();
    configuration.reload();
    // Lines reach the file through the log's queue, so it is drained before the file is read.
    log.drainQueue();
    std::ifstream file(log.currentPath());
    int filtergroups = 0, targets = 0;
    for (std::string line; std::getline(file, line);) {
        if (line.find("Key Filtergroups is missing") != std::string::npos) ++filtergroups;
        if (line.find("Key Targets is missing") != std::string::npos) ++targets;
    }
    EXPECT_EQ(filtergroups, 1);
    EXPECT_EQ(targets, 1);
    configuration.setDebugLog(nullptr);
    log.close();
}

// An action that cannot be read whole is told once while it stays so: one event 101 naming its key and the
// missing value, one debug-log line; mended and broken again, it is told again.
TEST_F(CollectorSettings, IncompleteActionIsReportedOncePerGap) {
    logging::loggingMode.fileLogging = true;
    logging::loggingMode.consoleOutput = false;
    logging::LoggingFile log;
    ASSERT_TRUE(log.openDebugLog("test"));
    const std::string targets = velmora_test::kProductKey + "\\Targets";
    const std::string mail = "[" + targets +
                             "\\Mail to ops]\n\"type\"=dword:0\n\"Position\"=dword:1\n"
                             "\"enable\"=dword:1\n\"use_collector\"=dword:1\n\"SmtpHostname\"=\"m\"\n"
                             "\"SmtpPort\"=dword:19\n\"SmtpSenderEmail\"=\"s@example.org\"\n"
                             "\"SmtpRecipients\"=\"r@example.org\"\n";
    // The mail action has no SmtpSender, so it cannot be read whole.
    importReg("[" + targets + "]\n" + mail);
    ConfigurationVelmoraCollector configuration(productKey());
    // With the watcher stopped, only the explicit reloads read the configuration, so the counts
    // below are exact.
    configuration.stopWatcher();
    configuration.reload();  // at start-up the debug log is not attached yet
    configuration.setDebugLog(&log);
    configuration.reload();
    configuration.reload();
    // Three readings of the same gap give one event.
    EXPECT_EQ(eventCount(101), 1);
    std::ifstream events(home_ + "/eventlog/Application.jsonl");
    const std::string text((std::istreambuf_iterator<char>(events)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Mail to ops"), std::string::npos) << text;
    // The event file is JSON text, so the backslash in the key's path appears doubled.
    EXPECT_NE(text.find("Targets\\\\Mail to ops"), std::string::npos) << "the key's path" << text;
    EXPECT_NE(text.find("\\\"SmtpSender\\\" is missing"), std::string::npos) << text;

    // Mended: nothing new; broken again: told again.
    importReg("[" + targets + "\\Mail to ops]\n\"SmtpSender\"=\"Ops\"\n");
    configuration.reload();
    EXPECT_EQ(eventCount(101), 2) << "now SmtpSubject is the first one missing";
    // Deleting SmtpSender again brings back the first gap, which is told again: three events.
    importReg("[" + targets + "\\Mail to ops]\n\"SmtpSender\"=-\n");
    configuration.reload();
    EXPECT_EQ(eventCount(101), 3);

    log.drainQueue();
    std::ifstream file(log.currentPath());
    int lines = 0;
    for (std::string line; std::getline(file, line);)
        if (line.find("Action \"Mail to ops\"") != std::string::npos) ++lines;
    // One debug-log line per event, three in all.
    EXPECT_EQ(lines, 3);
    configuration.setDebugLog(nullptr);
    log.close();
}

// The watcher reloads while other threads copy: each copy must be one whole reading (the writer changes the
// two ports together, so a copy with ports from two readings would show a difference other than one).
// An entry that names no network in "ipnetworks" or "ipnetworks_blocked": one debug-log line per reading of
// the settings, at level 1, however many listeners take them; the valid entries beside it are read as ever.
// The start-up reading comes before the debug log is attached: its lines are written once it is.
TEST_F(CollectorSettings, AnInvalidNetworkIsLoggedOncePerReading) {
    logging::loggingMode.fileLogging = true;
    logging::loggingMode.consoleOutput = false;
    logging::LoggingFile log;
    ASSERT_TRUE(log.openDebugLog("test"));
    // The invalid-network lines are at level 1, so a threshold of 1 lets them through.
    log.setThreshold(1);
    // Each list holds one valid entry beside the invalid "1.2.3.4.5/8".
    importReg("[" + kCollector + "\\ipnetworks]\n\"typo\"=\"1.2.3.4.5/8\"\n\"lan\"=\"10.1.0.0/16\"\n\n[" +
              kCollector + "\\ipnetworks_blocked]\n\"one\"=\"10.1.2.3\"\n\"typo\"=\"1.2.3.4.5/8\"\n");
    ConfigurationVelmoraCollector configuration(productKey());
    // Stopped, so only the reloads below make readings.
    configuration.stopWatcher();
    // Counts lines that end with the given text, whatever each line starts with.
    const auto lines = [&](const std::string& part) {
        log.drainQueue();
        std::ifstream file(log.currentPath());
        int n = 0;
        for (std::string line; std::getline(file, line);)
            if (line.size() >= part.size() && line.compare(line.size() - part.size(), part.size(), part) == 0)
                ++n;
        return n;
    };
    const std::string allowed = "Invalid allowed network skipped: 1.2.3.4.5/8";
    const std::string blocked = "Invalid blocked network skipped: 1.2.3.4.5/8";
    configuration.reload();  // at start-up the debug log is not attached yet
    EXPECT_EQ(lines(allowed), 0);
    configuration.setDebugLog(&log);
    // Attaching the log writes the start-up reading's lines: one for each list.
    EXPECT_EQ(lines(allowed), 1);
    EXPECT_EQ(lines(blocked), 1);
    // A second reading logs each entry once more; there is no once-only rule here, unlike missing
    // keys.
    configuration.reload();
    EXPECT_EQ(lines(allowed), 2);
    EXPECT_EQ(lines(blocked), 2);

    const SecuritySettings s = configuration.securitySettings();
    // Entries are compared as whole IpNetwork values: address and prefix together.
    const auto has = [](const std::vector<IpNetwork>& list, const char* address, uint16_t prefix) {
        return std::find(list.begin(), list.end(), IpNetwork{address, prefix}) != list.end();
    };
    EXPECT_EQ(s.ipNetworks.size(), 2u);
    EXPECT_TRUE(has(s.ipNetworks, "10.1.0.0", 16));
    EXPECT_TRUE(has(s.ipNetworks, "1.2.3.4.5", 8));
    EXPECT_EQ(s.ipNetworksBlocked.size(), 2u);
    // A bare address is read with prefix 32.
    EXPECT_TRUE(has(s.ipNetworksBlocked, "10.1.2.3", 32));
    EXPECT_TRUE(has(s.ipNetworksBlocked, "1.2.3.4.5", 8));

    // Mended: the next reading says nothing.
    importReg("[-" + kCollector + "\\ipnetworks]\n\n[-" + kCollector + "\\ipnetworks_blocked]\n");
    configuration.reload();
    EXPECT_EQ(lines(allowed), 2);
    EXPECT_EQ(lines(blocked), 2);
    configuration.setDebugLog(nullptr);
    log.close();
}

// Three readers copy the settings while this thread rewrites the registry and reloads 60 times.
// Any copy mixing two readings counts as torn.
TEST_F(CollectorSettings, CopiesAreConsistentWhileTheRegistryChanges) {
    ConfigurationVelmoraCollector configuration(productKey());
    configuration.stopWatcher();  // this thread is the only one to reload, right after each complete write
    configuration.reload();
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        // Each reader also copies the actions and the temporary directory, so those getters run
        // during the reloads too.
        readers.emplace_back([&] {
            while (!done) {
                const NetworkSettings n = configuration.networkSettings();
                // The writer always sets secure_port to plain_port + 1 (for i = 1, 6002 and 6003).
                // The first reading has plain_enable off and is skipped.
                if (n.plainEnable && n.securePort != n.plainPort + 1) ++torn;
                const SecuritySettings s = configuration.securitySettings();
                // The writer pairs level 2 + i % 3 with that many networks. i % 3 = 0 gives level
                // 2 with a and b; 1 gives level 3 with c added; 2 gives level 4 with d added.
                // Level 1 is the first reading, which has no networks, and is skipped.
                if (s.securityLevel != 1 && s.ipNetworks.size() != static_cast<size_t>(s.securityLevel))
                    ++torn;
                (void)configuration.getActions();
                (void)configuration.tempDirectory();
            }
        });
    }
    // Each import writes all the values of one reading together, so a reload after it sees them
    // whole.
    for (int i = 1; i <= 60; ++i) {
        importReg(
            "[" + kCollector +
            "]\n\"plain_enable\"=dword:1\n\"secure_enable\"=dword:1\n\"plain_port\"=dword:" +
            std::to_string(6000 + 2 * i) + "\n\"secure_port\"=dword:" + std::to_string(6001 + 2 * i) +
            "\n\"security_level\"=dword:" + std::to_string(2 + i % 3) + "\n[-" + kCollector +
            "\\ipnetworks]\n[" + kCollector + "\\ipnetworks]\n\"a\"=\"10.0.0.1\"\n\"b\"=\"10.0.0.2\"\n" +
            (i % 3 >= 1 ? "\"c\"=\"10.0.0.3\"\n" : "") + (i % 3 == 2 ? "\"d\"=\"10.0.0.4\"\n" : "") + "[" +
            velmora_test::kProductKey + "\\Notify]\n\"trigger\"=dword:" + std::to_string(i) + "\n");
        configuration.reload();
    }
    // The readers stop and are joined before the count is checked.
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
