/*
 * Makes sure the TLS listener has a certificate file it can open. certificateInit creates one
 * through certificateCreateDefault when the network settings lack a file or password, or when the
 * named file does not open. Each outcome goes to the debug log. certificateCreateDefault starts
 * the CertMgr module and makes and exports the certificate through CertificateManager. It then
 * saves path and password through the configuration and writes them into the settings passed in.
 * The settings, both logs and the configuration are borrowed references that the object keeps.
 */
#include "collector/listeners/listener_certificate.h"

#include <QFile>
#include <string>

#include "collector/listeners/certificate_manager.h"
#include "collector/listeners/private_folder.h"
#include "common/debug_names.h"
#include "common/global_constants.h"
#include "common/network_helpers.h"
#include "common/string_helpers.h"
#include "components/api/exports.h"
#include "configuration/configuration_velmora_collector.h"

namespace dorvane::velmora::collector {
namespace {

using Names = logging::DebugNames<"dorvane::velmora::collector::ListenerSsl">;

// The qualified names that Names::of gives for the two functions serve as the function field of
// their debug-log lines.
constexpr std::string_view kInitFunction = Names::of<"certificateInit">;
constexpr std::string_view kCreateFunction = Names::of<"certificateCreateDefault">;

// The CertMgr module is started for one creation and stopped again, however the creation ends.
class CertMgrModuleUse {
  public:
    // The static init here is paired with the destroy in the destructor, so every return of
    // certificateCreateDefault stops the module again, the early false included.
    CertMgrModuleUse() { ::_QuillnetSSL_CertMgr_StaticInit(nullptr); }
    ~CertMgrModuleUse() { ::_QuillnetSSL_CertMgr_StaticDestroy(); }
    // Copies are deleted so that one started module is never destroyed twice.
    CertMgrModuleUse(const CertMgrModuleUse&) = delete;
    CertMgrModuleUse& operator=(const CertMgrModuleUse&) = delete;
};

}  // namespace

ListenerCertificate::ListenerCertificate(configuration::NetworkSettings& network, logging::LoggingFile& log,
                                         logging::Logging& eventLog,
                                         configuration::ConfigurationVelmoraCollector* configuration)
    : network_(network), log_(log), eventLog_(eventLog), configuration_(configuration) {}

bool ListenerCertificate::certificateInit() {
    if (network_.certificateFile.isEmpty() || network_.certificatePassword.isEmpty()) {
        log_.log(logging::kLogWarning, kInitFunction,
                 "A TLS/SSL certificate does not seem to exist yet, attempting to create one");
        // Also when no path is configured: the empty text says so.
        log_.logText(logging::kLogWarning, kInitFunction, "Certificate path",
                     qstringToUtf8(network_.certificateFile));
        // certificateInit passes the listener's own network_, so a creation's writes to the
        // settings land in the copy checked below.
        if (!certificateCreateDefault(network_)) {
            log_.log(logging::kLogError, kInitFunction, "A TLS/SSL certificate could not be created");
            return false;
        }
        log_.log(logging::kLogWarning, kInitFunction, "A TLS/SSL certificate file was created successfully");
    }
    // The temporary QFile is closed at the end of the statement. Only whether the file opens is
    // checked, not its contents or its password.
    if (QFile(network_.certificateFile).open(QIODevice::ReadOnly)) {
        log_.log(logging::kLogWarning, kInitFunction, "A certificate file exists and will be used");
        return true;
    }
    log_.log(logging::kLogWarning, kInitFunction, "A TLS/SSL certificate file does not exist");
    // This is reached when the file named in the settings does not open, including one just
    // created above that still cannot be read. That is the case "(again)" marks.
    if (!certificateCreateDefault(network_)) {
        log_.log(logging::kLogWarning, kInitFunction, "A TLS/SSL certificate could not be created (again)");
        return false;
    }
    log_.log(logging::kLogWarning, kInitFunction, "A TLS/SSL certificate file was created successfully");
    return true;
}

bool ListenerCertificate::certificateCreateDefault(configuration::NetworkSettings& settings) {
    CertMgrModuleUse module;
    const std::string algorithm = qstringToUtf8(settings.signatureAlgorithm);
    crypto::CertificateManager manager(settings.validityDays, settings.keyBits, algorithm);
    const crypto::CertificateSubject subject{"US", "", "Velmora", toLower(getComputerName(true))};

    const std::string pfxPath = expandEnvironmentA(qstringToLocal8Bit(certificateFile));
    const std::string secureFolder = expandEnvironmentA(qstringToLocal8Bit(secureDirectory));
    // A folder that could not be made is only logged here; the export is still attempted.
    if (!makePrivateFolder(secureFolder)) {
        // The export below fails and says why in event 104.
        log_.logText(logging::kLogError, kCreateFunction, "Unable to create the secure directory",
                     secureFolder);
    }

    std::string password;
    // The password text is wiped whenever the function returns, on the failure path as well.
    WipeOnExit wipePassword(password);
    if (!manager.createAndExport(subject, pfxPath, password)) {
        eventLog_.reportEvent(logging::EventId::CertificateCreationFailed, logging::kSeverityError,
                              {manager.getString()});
        return false;
    }
    log_.logText(logging::kLogError, kCreateFunction,
                 "A new certificate has been created to support TLS communication", pfxPath);
    const QString file = QString::fromLocal8Bit(pfxPath.data(), qsizetype(pfxPath.size()));
    QString secret = QString::fromUtf8(password.data(), qsizetype(password.size()));
    // The settings take the new path and password whatever the save returns, so the listener goes
    // on with the new certificate. The function still returns false when the save failed.
    const bool saved = configuration::saveCertificateSettings(configuration_, file, secret);
    settings.certificateFile = file;
    settings.certificatePassword = secret;
    wipeQString(secret);  // releases this copy; the settings' copy is wiped when they go
    if (!saved)
        log_.log(logging::kLogError, kCreateFunction,
                 "The new certificate could not be stored in the registry");
    // Event 103 is reported after any successful export, also when storing the settings failed.
    eventLog_.reportEvent(logging::EventId::CertificateCreated, logging::kSeverityInformation,
                          {settings.validityDays, settings.keyBits, algorithm, pfxPath});
    return saved;
}

}  // namespace dorvane::velmora::collector
