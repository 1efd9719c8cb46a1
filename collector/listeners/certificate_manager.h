#pragma once
// The collector's certificate manager: a CertMgr component set up to make one self-signed certificate with
// the given validity, key length and signature algorithm, and to export it with its key to a PFX file under
// a freshly generated password. Failures gather in an error text ("Unable to create certificate due to
// error <code>", "Unable to export certificate due to error <code>") that getString hands out.
// The component's module must be started (StaticInit) while the manager exists. One thread, like its
// component; the manager overrides none of the wrapper's events.

#include <cstdint>
#include <string>

#include "components/api/certmgr.h"

namespace dorvane::crypto {

// The subject of the certificate, in the order of its subject text.
struct CertificateSubject {
    std::string country;
    std::string organisation;
    std::string organisationalUnit;
    std::string commonName;
};

class CertificateManager : public components::api::CertMgr {
  public:
    // Creates the component and configures validity, key length and signature algorithm; above 1024 bits the
    // strong provider is named too. The results of that configuration are not checked: a setting the
    // component refuses shows when the certificate is made.
    CertificateManager(int32_t validityDays, int32_t keyLength, const std::string& signatureAlgorithm);
    ~CertificateManager() override;

    // "C=<country>,O=<organisation, only letters, digits and blanks>,OU=<unit>,CN=<common name>".
    static std::string composeSubject(const CertificateSubject& subject);

    // Makes the certificate (serial -1), then exports it to `path` under a new password, which `password`
    // receives (the caller wipes it). False, with the reason appended to the error text, when either fails.
    bool createAndExport(const CertificateSubject& subject, const std::string& path, std::string& password);

    // A copy of the error text gathered so far.
    std::string getString() const { return errorText_; }

  private:
    std::string errorText_;
};

}  // namespace dorvane::crypto
