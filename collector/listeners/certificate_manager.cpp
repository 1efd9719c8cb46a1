/*
 * Configures the CertMgr component from the constructor's arguments, then makes one certificate
 * and exports it under a newly generated password. Each failure appends a sentence with its code
 * to errorText_ and returns false instead of throwing.
 */
#include "collector/listeners/certificate_manager.h"

#include <system_error>

#include "collector/listeners/export_password.h"
#include "common/string_helpers.h"

namespace dorvane::crypto {

CertificateManager::CertificateManager(int32_t validityDays, int32_t keyLength,
                                       const std::string& signatureAlgorithm) {
    config(("CertValidityTime=" + intToString(validityDays)).c_str());
    config(("CertKeyLength=" + intToString(keyLength)).c_str());
    config(("CertSignatureAlgorithm=" + signatureAlgorithm).c_str());
    // Only key lengths above 1024 bits name the strong provider; 1024 and below keep the
    // component's default.
    if (keyLength > 1024) config("CSP=Microsoft Strong Cryptographic Provider");
}

CertificateManager::~CertificateManager() = default;

std::string CertificateManager::composeSubject(const CertificateSubject& subject) {
    return "C=" + subject.country + ",O=" + stripNonAlphanumeric(subject.organisation) +
           ",OU=" + subject.organisationalUnit + ",CN=" + subject.commonName;
}

bool CertificateManager::createAndExport(const CertificateSubject& subject, const std::string& path,
                                         std::string& password) {
    const int32_t created = createCertificate(composeSubject(subject).c_str(), -1);
    if (created != 0) {
        errorText_ += "Unable to create certificate due to error " + intToString(created);
        return false;
    }
    // The caller's old password is wiped before being replaced.
    wipeString(password);
    try {
        password = generateExportPassword();
    } catch (const std::system_error& e) {
        errorText_ += "Unable to generate the export password due to error " + intToString(e.code().value());
        return false;
    }
    // If the export fails, `password` still holds the new password.
    const int32_t exported = exportCertificate(path.c_str(), password.c_str());
    if (exported != 0) {
        errorText_ += "Unable to export certificate due to error " + intToString(exported);
        return false;
    }
    return true;
}

}  // namespace dorvane::crypto
