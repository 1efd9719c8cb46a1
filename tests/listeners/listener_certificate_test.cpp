// The TLS listener's certificate steps in a private VELMORA_HOME and registry: the certificate they make, as
// `openssl pkcs12` opens it with the stored password; where path and password go (settings, configuration,
// registry, never in the clear); when a certificate is made and when the configured one is kept; events 103
// and 104 and the debug log, neither ever carrying the password.
#include "collector/listeners/listener_certificate.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/event_ids.h"
#include "common/global_constants.h"
#include "common/network_helpers.h"
#include "common/registry_access.h"
#include "common/string_helpers.h"
#include "configuration/configuration_velmora_collector.h"
#include "platform/win32/eventlog.h"
#include "tests/configuration/configuration_test_home.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/win32/event_log_reader.h"

namespace dorvane::velmora::collector {
namespace {

namespace fs = std::filesystem;

using velmora_test::readFile;

// Returns the permission bits of `path` (including setuid, setgid and sticky, through the 07777
// mask), or -1 when `stat` fails, so a missing file never equals an expected mode such as 0600.
int modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// What OpenSSL finds in a PFX file.
struct PfxContents {
    std::string subject;  // as X509_NAME_oneline prints it: "/C=../O=.."
    int keyBits = 0;
    int keyType = 0;
    int signatureNid = 0;
    // Stays -1 when `ASN1_TIME_diff` fails or the span is not a whole number of days, so a
    // comparison with 1825 cannot pass on a partial day.
    int validityDays = -1;
    bool keyMatches = false;
};

class ListenerCertificateTest : public velmora_test::ConfigurationTestHome {
  protected:
    // The base fixture prepares the private home first; the logging mode is saved here and put
    // back in TearDown. The three network values are exactly what expectNewCertificate later finds
    // in the PFX and in event 103 (SHA256, 2048 bits, 1825 days), and `pfx_` is where a made
    // certificate is expected.
    void SetUp() override {
        ConfigurationTestHome::SetUp();
        savedMode_ = logging::loggingMode;
        logging::loggingMode = {true, false};
        ASSERT_TRUE(log_.openDebugLog(QString()));
        network_.signatureAlgorithm = "SHA256";
        network_.keyBits = 2048;
        network_.validityDays = 1825;
        pfx_ = home_ + "/secure/vl_collector_svc.pfx";
    }
    // The logging mode is put back before the logs are read. Every password handed to `seen` is
    // searched for in both the debug log and the event log file.
    void TearDown() override {
        log_.close();
        logging::loggingMode = savedMode_;
        // Whatever a test did, no password it saw reached a log.
        const std::string debugLog = debugLogText();
        const std::string eventLog = readFile(win32::eventLogFilePath());
        for (const std::string& password : passwords_) {
            EXPECT_EQ(debugLog.find(password), std::string::npos) << "password in the debug log";
            EXPECT_EQ(eventLog.find(password), std::string::npos) << "password in the event log";
        }
    }

    // The queue is drained first so that lines still pending reach the files. Both numbered log
    // files are joined so that a line is found whichever of them holds it.
    std::string debugLogText() {
        log_.drainQueue();
        return readFile(home_ + "/logs/vl_collector_svc_1.log") +
               readFile(home_ + "/logs/vl_collector_svc_2.log");
    }
    // The certificate steps' debug lines, in order, each from its function's name on.
    std::vector<std::string> certificateLines() {
        std::vector<std::string> lines;
        std::istringstream in(debugLogText());
        for (std::string line; std::getline(in, line);) {
            // A trailing carriage return is dropped so that the lines compare equal to the
            // expected text in NoCertificateConfiguredLogsEachStepAtItsLevel.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const size_t at = line.find("[dorvane::velmora::collector::ListenerSsl::certificate");
            // Only the part from the bracketed function name on is kept, so timestamps and level
            // marks before it play no part in comparisons.
            if (at != std::string::npos) lines.push_back(line.substr(at));
        }
        return lines;
    }
    std::vector<eventlog_test::Entry> events(logging::EventId id) const {
        std::vector<eventlog_test::Entry> out;
        // No event log file yet means no events, so a test that expects none passes before
        // anything was written.
        if (!fs::exists(win32::eventLogFilePath())) return out;
        for (auto& e : eventlog_test::readEventLog(win32::eventLogFilePath()))
            if (e.id == uint32_t(id)) out.push_back(e);
        return out;
    }
    // Remembers a password for the log checks of TearDown.
    void seen(const QString& password) {
        // An empty password is skipped because `find("")` returns 0, which would fail both
        // TearDown checks on every log.
        if (!password.isEmpty()) passwords_.push_back(password.toStdString());
    }

    // `openssl pkcs12` opens the file with the password (given through a file, as an administrator would),
    // and OpenSSL's library reads the certificate and key it printed.
    PfxContents openPfx(const std::string& path, const std::string& password) {
        // The password goes through a file with a trailing newline, as `-passin file:` reads its
        // first line. `-nodes` writes the key unencrypted, so the library can read it below
        // without the password.
        const std::string passwordFile = home_ + "/pfx.pass";
        const std::string pem = home_ + "/pfx.pem";
        std::ofstream(passwordFile, std::ios::binary) << password << "\n";
        const pid_t pid = velmora_test::spawn({"/usr/bin/openssl", "pkcs12", "-in", path, "-passin",
                                               "file:" + passwordFile, "-nodes", "-out", pem},
                                              {}, home_ + "/openssl.out", home_ + "/openssl.err");
        PfxContents contents;
        // A failed spawn counts as exit code -1. The password file is removed before any check, so
        // it never stays in the home.
        const int code = pid > 0 ? velmora_test::waitExit(pid) : -1;
        fs::remove(passwordFile);
        EXPECT_EQ(code, 0) << readFile(home_ + "/openssl.err");
        if (code != 0) return contents;

        const std::string text = readFile(pem);
        fs::remove(pem);
        // Each PEM read gets its own memory BIO over the whole text. Both reads therefore start at
        // the beginning, and neither depends on whether openssl printed the key or the certificate
        // first.
        std::unique_ptr<BIO, decltype(&BIO_free)> certBio(BIO_new_mem_buf(text.data(), int(text.size())),
                                                          BIO_free);
        std::unique_ptr<X509, decltype(&X509_free)> cert(
            PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr), X509_free);
        std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(BIO_new_mem_buf(text.data(), int(text.size())),
                                                         BIO_free);
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
            PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
        EXPECT_TRUE(cert && key);
        if (!cert || !key) return contents;

        char subject[512] = {};
        // `X509_NAME_oneline` writes at most 512 bytes here, truncating a longer subject.
        X509_NAME_oneline(X509_get_subject_name(cert.get()), subject, sizeof subject);
        contents.subject = subject;
        contents.keyBits = EVP_PKEY_get_bits(key.get());
        contents.keyType = EVP_PKEY_get_base_id(key.get());
        contents.signatureNid = X509_get_signature_nid(cert.get());
        int days = 0, seconds = 0;
        // For a certificate valid exactly 1825 days, the call gives days 1825 and seconds 0, and
        // 1825 is stored. Any leftover seconds leave -1.
        if (ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())))
            contents.validityDays = seconds == 0 ? days : -1;
        // True only when `X509_check_private_key` returns 1, that is, the printed key pairs with
        // the certificate's public key.
        contents.keyMatches = X509_check_private_key(cert.get(), key.get()) == 1;
        return contents;
    }

    static QString registryFile() {
        // The file path is read from the machine root. The pointer form of `boost::get` gives null
        // for any other kind of value, which yields an empty QString.
        auto key = openKey(kKeyRead, localMachineRoot(), collectorRegistryKey);
        const RegistryData value = readValue(key, "secure_certificate_file");
        const auto* text = boost::get<RegSz>(&value);
        return text ? text->text : QString();
    }
    // The stored password value: true when it is protected (REG_BINARY).
    static bool registryPasswordIsBinary() {
        // Unlike the path, the password is read from the current user's root.
        auto key = openKey(kKeyRead, currentUserRoot(), collectorRegistryKey);
        const RegistryData value = readValue(key, "ssl_certificate_password");
        return boost::get<RegBinary>(&value) != nullptr;
    }
    // The registry store's files hold the text neither as UTF-8 nor as UTF-16.
    void expectNotInRegistryStore(const QString& secret) {
        const std::string utf8 = secret.toStdString();
        // The UTF-16 form is built little-endian, low byte first: for example 'A' (0x41) becomes
        // the bytes 0x41, 0x00.
        std::string utf16;
        for (char16_t c : secret.toStdU16String()) {
            utf16 += char(c & 0xFF);
            utf16 += char(c >> 8);
        }
        int storeFiles = 0;
        for (const auto& entry : fs::directory_iterator(home_)) {
            // The machine's store and the user's (registry-user-<uid>.db), with their journals.
            if (entry.path().filename().string().rfind("registry", 0) != 0) continue;
            ++storeFiles;
            const std::string bytes = readFile(entry.path().string());
            EXPECT_EQ(bytes.find(utf8), std::string::npos) << entry.path();
            EXPECT_EQ(bytes.find(utf16), std::string::npos) << entry.path();
        }
        // At least two store files must have been searched, so a missing store cannot let the
        // check pass without looking.
        EXPECT_GE(storeFiles, 2);
    }
    // Checks the whole outcome of a newly made certificate.
    void expectNewCertificate(const configuration::ConfigurationVelmoraCollector& configuration) {
        EXPECT_EQ(network_.certificateFile, QString::fromStdString(pfx_));
        // Asserted before `seen`, so a password of the wrong length ends this check without being
        // added to TearDown's searches.
        ASSERT_EQ(network_.certificatePassword.size(), 32);
        seen(network_.certificatePassword);
        EXPECT_EQ(modeOf(pfx_), 0600);
        EXPECT_EQ(modeOf(home_ + "/secure"), 0700);

        // The stored password, read back, must equal the one the steps put in the settings.
        EXPECT_EQ(configuration::readCertificatePassword(), network_.certificatePassword);
        // The stored path uses the `%VELMORA_HOME%` placeholder, not the absolute path held in
        // `network_`.
        EXPECT_EQ(registryFile(), "%VELMORA_HOME%/secure/vl_collector_svc.pfx")
            << "follows a restore elsewhere";
        EXPECT_TRUE(registryPasswordIsBinary());
        expectNotInRegistryStore(network_.certificatePassword);
        EXPECT_EQ(configuration.networkSettings().certificateFile, network_.certificateFile);
        EXPECT_EQ(configuration.networkSettings().certificatePassword, network_.certificatePassword);

        // The PFX is opened with the password read back from storage, not the one in memory. This
        // proves the stored value opens the file.
        const PfxContents pfx = openPfx(pfx_, configuration::readCertificatePassword().toStdString());
        // The organization is empty and the common name is the computer name in lower case.
        EXPECT_EQ(pfx.subject, "/C=US/O=/OU=Velmora/CN=" + toLower(getComputerName(true)));
        EXPECT_EQ(pfx.keyType, EVP_PKEY_RSA);
        EXPECT_EQ(pfx.keyBits, 2048);
        EXPECT_EQ(pfx.signatureNid, NID_sha256WithRSAEncryption);
        EXPECT_EQ(pfx.validityDays, 1825);
        EXPECT_TRUE(pfx.keyMatches);

        const auto created = events(logging::EventId::CertificateCreated);
        ASSERT_FALSE(created.empty());
        // The last event 103 carries validity days, key bits, signature algorithm and file path,
        // in that order.
        EXPECT_EQ(created.back().strings, (std::vector<std::string>{"1825", "2048", "SHA256", pfx_}));
        EXPECT_EQ(created.back().type, 4) << "information";
    }

    logging::LoggingMode savedMode_;
    logging::LoggingFile log_;
    // The event logger passed to the steps; events 103 and 104 are read back from the event log
    // file through `events`.
    logging::Logging eventLog_{serviceDisplayName};
    // Handed to each ListenerCertificate; the tests read it afterwards to see which file and
    // password the steps settled on.
    configuration::NetworkSettings network_;
    std::string pfx_;
    // Plain-text passwords gathered by `seen`, searched for in both logs by TearDown.
    std::vector<std::string> passwords_;
};

TEST_F(ListenerCertificateTest, NoCertificateConfiguredMakesOneAndStoresItProtected) {
    // The home starts without a secure folder, so the steps must create it.
    ASSERT_FALSE(fs::exists(home_ + "/secure"));
    configuration::ConfigurationVelmoraCollector configuration(productKey());
    ListenerCertificate steps(network_, log_, eventLog_, &configuration);
    ASSERT_TRUE(steps.certificateInit());
    expectNewCertificate(configuration);
    EXPECT_EQ(events(logging::EventId::CertificateCreated).size(), 1u);
    EXPECT_TRUE(events(logging::EventId::CertificateCreationFailed).empty());

    // What the next reading of the configuration finds is the same certificate.
    configuration.reload();
    EXPECT_EQ(configuration.networkSettings().certificateFile, network_.certificateFile);
    EXPECT_EQ(configuration.networkSettings().certificatePassword, network_.certificatePassword);
}

// The lines of a start without a certificate, in order, each at its level: at level 1 only the new
// certificate's, at level 2 all of them, the configured path among them also when it is empty.
TEST_F(ListenerCertificateTest, NoCertificateConfiguredLogsEachStepAtItsLevel) {
    const std::string init = "[dorvane::velmora::collector::ListenerSsl::certificateInit] ";
    const std::string made =
        "[dorvane::velmora::collector::ListenerSsl::certificateCreateDefault] A new "
        "certificate has been created to support TLS communication: " +
        pfx_;
    // At threshold 1 only the creation line appears. At threshold 2 every step appears, including
    // "Certificate path: " with an empty path after it.
    const struct {
        int threshold;
        std::vector<std::string> lines;
    } cases[] = {
        {1, {made}},
        {2,
         {init + "A TLS/SSL certificate does not seem to exist yet, attempting to create one",
          init + "Certificate path: ", made, init + "A TLS/SSL certificate file was created successfully",
          init + "A certificate file exists and will be used"}},
    };
    configuration::ConfigurationVelmoraCollector configuration(productKey());
    for (const auto& c : cases) {
        SCOPED_TRACE("level " + std::to_string(c.threshold));
        // Cleared on each pass because the first pass fills them. Without this, the second pass
        // would find a usable certificate and make none.
        network_.certificateFile.clear();
        network_.certificatePassword.clear();
        // Lines already in the log are counted, so only this pass's lines are compared.
        const size_t before = certificateLines().size();
        log_.setThreshold(c.threshold);
        ListenerCertificate steps(network_, log_, eventLog_, &configuration);
        ASSERT_TRUE(steps.certificateInit());
        seen(network_.certificatePassword);
        const std::vector<std::string> lines = certificateLines();
        EXPECT_EQ(std::vector<std::string>(lines.begin() + std::ptrdiff_t(before), lines.end()), c.lines);
    }
}

TEST_F(ListenerCertificateTest, AConfiguredCertificateWithoutPasswordOrThatDoesNotOpenIsReplaced) {
    const std::string existing = home_ + "/existing.pfx";
    // This file must still hold exactly this text at the end of every case, showing the
    // replacement is written elsewhere.
    std::ofstream(existing) << "not ours";
    struct Case {
        const char* name;
        std::string file;
        QString password;
        std::string logLine;
    };
    // The three cases are: an existing file with an empty password, a path with no file, and a
    // folder at the path. The first case's line ends in a newline so that it matches the exact
    // configured path.
    const Case cases[] = {
        {"existing file, empty password", existing, "", "Certificate path: " + existing + "\n"},
        {"file that does not open", home_ + "/missing.pfx", "old secret",
         "A TLS/SSL certificate file does not exist"},
        {"a folder named as the file", home_, "old secret", "A TLS/SSL certificate file does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configuration::ConfigurationVelmoraCollector configuration(productKey());
        // The configured file and password are saved to the store first, so the steps must
        // overwrite them there.
        ASSERT_TRUE(
            configuration::saveCertificateSettings(nullptr, QString::fromStdString(c.file), c.password));
        network_.certificateFile = QString::fromStdString(c.file);
        network_.certificatePassword = c.password;
        // Events accumulate across cases in one event log, so each case checks for exactly one
        // more event 103 than before.
        const size_t before = events(logging::EventId::CertificateCreated).size();
        ListenerCertificate steps(network_, log_, eventLog_, &configuration);
        ASSERT_TRUE(steps.certificateInit());
        expectNewCertificate(configuration);
        EXPECT_EQ(events(logging::EventId::CertificateCreated).size(), before + 1)
            << "exactly one certificate";
        EXPECT_NE(debugLogText().find(c.logLine), std::string::npos);
        EXPECT_EQ(readFile(existing), "not ours");
    }
}

TEST_F(ListenerCertificateTest, EveryFolderLevelItMakesIsPrivate) {
    const std::string nested = home_ + "/nested/home";
    ::setenv("VELMORA_HOME", nested.c_str(), 1);
    // No configuration is passed: `certificateCreateDefault` is run directly, without one.
    ListenerCertificate steps(network_, log_, eventLog_, nullptr);
    const bool made = steps.certificateCreateDefault(network_);
    ::setenv("VELMORA_HOME", home_.c_str(), 1);
    seen(network_.certificatePassword);
    ASSERT_TRUE(made);
    EXPECT_EQ(network_.certificateFile, QString::fromStdString(nested + "/secure/vl_collector_svc.pfx"));
    // Each level the steps create is made 0700, down to the secure folder; the file itself is
    // 0600.
    EXPECT_EQ(modeOf(home_ + "/nested"), 0700);
    EXPECT_EQ(modeOf(nested), 0700);
    EXPECT_EQ(modeOf(nested + "/secure"), 0700);
    EXPECT_EQ(modeOf(nested + "/secure/vl_collector_svc.pfx"), 0600);

    // A secure folder that exists keeps the mode its administrator gave it.
    fs::create_directories(home_ + "/secure");
    ::chmod((home_ + "/secure").c_str(), 0750);
    // A second call, with `network_` already naming a certificate, still makes a new one in the
    // original home.
    ASSERT_TRUE(steps.certificateCreateDefault(network_));
    seen(network_.certificatePassword);
    EXPECT_EQ(modeOf(home_ + "/secure"), 0750);
    EXPECT_EQ(modeOf(pfx_), 0600);
}

TEST_F(ListenerCertificateTest, AConfiguredCertificateThatOpensIsUsedAsItIs) {
    const std::string existing = home_ + "/existing.pfx";
    // The content is never parsed here. A file that exists, with a password configured, is kept as
    // it is.
    std::ofstream(existing) << "any content: the TLS component judges it";
    network_.certificateFile = QString::fromStdString(existing);
    network_.certificatePassword = "kept secret";
    seen(network_.certificatePassword);
    ListenerCertificate steps(network_, log_, eventLog_, nullptr);
    ASSERT_TRUE(steps.certificateInit());
    EXPECT_EQ(network_.certificateFile, QString::fromStdString(existing));
    EXPECT_EQ(network_.certificatePassword, "kept secret");
    EXPECT_FALSE(fs::exists(home_ + "/secure/vl_collector_svc.pfx"));
    EXPECT_TRUE(events(logging::EventId::CertificateCreated).empty());
    // Nothing is written to the machine's registry when the configured certificate is kept.
    EXPECT_FALSE(queryValueExists(openKey(kKeyRead, localMachineRoot(), "Software\\dorvanesoft\\velmora"),
                                  "secure_certificate_file"));
    EXPECT_NE(debugLogText().find("A certificate file exists and will be used"), std::string::npos);
}

TEST_F(ListenerCertificateTest, AFailedExportReportsEvent104AndKeepsTheStoredCertificate) {
    const QString oldFile = QString::fromStdString(home_ + "/old.pfx");
    // Stored settings from before must survive the failed attempt unchanged (see the checks from
    // `registryFile()` on).
    ASSERT_TRUE(configuration::saveCertificateSettings(nullptr, oldFile, "old secret"));
    seen("old secret");
    fs::create_directories(pfx_);  // a folder where the file goes: root's writes are not stopped by modes
    configuration::ConfigurationVelmoraCollector configuration(productKey());
    ListenerCertificate steps(network_, log_, eventLog_, &configuration);
    // The steps report failure because the file cannot be written where a folder stands.
    EXPECT_FALSE(steps.certificateInit());

    const auto failed = events(logging::EventId::CertificateCreationFailed);
    ASSERT_EQ(failed.size(), 1u);
    ASSERT_EQ(failed[0].strings.size(), 1u);
    const std::string prefix = "Unable to export certificate due to error ";
    // The text must start with the prefix and go on past it, so an error value follows.
    EXPECT_EQ(failed[0].strings[0].substr(0, prefix.size()), prefix) << failed[0].strings[0];
    EXPECT_GT(failed[0].strings[0].size(), prefix.size());
    // Event type 1 is an error, where event 103 uses 4 (information).
    EXPECT_EQ(failed[0].type, 1) << "error";
    EXPECT_NE(
        failed[0].message.find("could not be created due to the following error: " + failed[0].strings[0]),
        std::string::npos);
    EXPECT_TRUE(events(logging::EventId::CertificateCreated).empty());

    // The failure clears the in-memory file and password. The stored values keep naming the old
    // certificate, and the configuration's file is left empty.
    EXPECT_TRUE(network_.certificateFile.isEmpty());
    EXPECT_TRUE(network_.certificatePassword.isEmpty());
    EXPECT_EQ(registryFile(), "%VELMORA_HOME%/old.pfx");
    EXPECT_EQ(configuration::readCertificatePassword(), "old secret");
    EXPECT_TRUE(configuration.networkSettings().certificateFile.isEmpty());
    EXPECT_NE(debugLogText().find("A TLS/SSL certificate could not be created\n"), std::string::npos);
}

TEST_F(ListenerCertificateTest, AFailedCreationReportsEvent104WithTheComponentsCode) {
    // An unknown signature algorithm makes creation itself fail, before any file is written.
    network_.signatureAlgorithm = "NOSUCHHASH";
    network_.certificateFile = QString::fromStdString(home_ + "/missing.pfx");
    network_.certificatePassword = "configured";
    seen(network_.certificatePassword);
    ListenerCertificate steps(network_, log_, eventLog_, nullptr);
    EXPECT_FALSE(steps.certificateInit());
    const auto failed = events(logging::EventId::CertificateCreationFailed);
    ASSERT_EQ(failed.size(), 1u);
    // The event carries one string: the creation failure with the code the component reported.
    EXPECT_EQ(failed[0].strings, (std::vector<std::string>{"Unable to create certificate due to error 282"}));
    // The configured path is left in place after the failure, and nothing is written at the
    // default PFX path.
    EXPECT_EQ(network_.certificateFile, QString::fromStdString(home_ + "/missing.pfx"));
    EXPECT_FALSE(fs::exists(pfx_));
    EXPECT_NE(debugLogText().find("A TLS/SSL certificate could not be created (again)"), std::string::npos);
}

}  // namespace
}  // namespace dorvane::velmora::collector
