#pragma once
// The CertMgr component object around a CertMgrCore: the property, method and event tables through which
// the exports reach the core (numbers in cert_mgr_numbers.h). Properties 1 to 29 read the selected
// certificate ("", 0 or no bytes without one); a text read stays valid until the next read of the same
// property or the next reset of the certificate state. Each method that answers a text keeps its UTF-16
// answer in a buffer of its own, so a wide answer stays valid until the same method runs again.
//
// ReadCertificateFile, SaveCertificate and SignCSR answer 306 "This functionality is not currently
// available." on this system, and CertSshFingerprint, the PEM text of CertPrivateKey and the XML texts
// (KeyFormat 1) read ""; their file and key forms are not part of this build. One thread at a time; never
// throws.

#include "components/runtime/component_object.h"

namespace dorvane::components {

// A new CertMgr object: CSP "Microsoft Enhanced Cryptographic Provider v1.0", CertKeyLength 1024,
// CertValidityTime 365, store "MY" of the current user, nothing selected. Null when memory runs out.
ComponentObject* createCertMgrObject(ComponentEventSink sink, void* user) noexcept;

}  // namespace dorvane::components
