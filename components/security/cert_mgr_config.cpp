// The certificate manager's Config keys; the rest go on to the TLS socket keys and the component base.
#include "components/runtime/result_codes.h"
#include "components/security/cert_fields.h"
#include "components/security/cert_mgr_core.h"

namespace dorvane::components {

// The extension is picked by r.index; a null from at() means the index is outside the list. The
// OID and critical names are tested in turn, and any other name is handled as the value. configure
// calls this only for the three CertCustomExtension names.
int32_t CertMgrCore::customExtensionSetting(const ConfigRequest& r, const char** answer) noexcept {
    CustomExtension* extension = settings_.customExtensions.at(r.index);
    if (!extension) {
        setErrorText(kExtensionIndexText);
        return kExtensionIndexOutOfRange;
    }
    if (r.nameIs("CertCustomExtensionCritical")) {
        if (r.query) return answerInt(extension->critical ? 1 : 0, answer);
        // The flag is stored as 1 or 0 whatever non-zero value boolValue gives.
        extension->critical = r.boolValue() ? 1 : 0;
        return kOk;
    }
    if (r.nameIs("CertCustomExtensionOID")) {
        if (r.query) return answerString(extension->oid.data(), answer);
        return extension->oid.assignString(r.value.data());
    }
    // CertCustomExtensionValue: the DER value as hex.
    if (r.query) {
        StringBuffer hex;
        if (hex.appendHexBytes(extension->value.data(), extension->value.length()) != kOk)
            return kOutOfMemory;
        return answerString(hex.data(), answer);
    }
    // The value is cleared first because appendFromHex appends. Setting it replaces the old DER
    // bytes instead of extending them.
    extension->value.clear();
    return extension->value.appendFromHex(r.value.data());
}

// Names are matched in order and the first match wins. Anything unmatched falls through to
// SocketBase::configure. `selected` is null when there is no certificate selection, and the field
// readers then answer "".
int32_t CertMgrCore::configure(const ConfigRequest& r, const char** answer) noexcept {
    const win32::PCCERT_CONTEXT selected = certSelection() ? certSelection()->selected : nullptr;
    // A query answers the setting's current text, while a set replaces it with the request value.
    const auto text = [&](StringBuffer& setting) -> int32_t {
        if (r.query) return answerString(setting.data(), answer);
        return setting.assignString(r.value.data());
    };
    if (r.nameIs("CertComment")) return text(settings_.comment);
    if (r.nameIs("CertificateOutputFormat")) return text(settings_.outputFormat);
    if (r.nameIs("CertValidityTime")) return intSetting(r, settings_.validityDays, answer);
    if (r.nameIs("CertKeyLength")) return intSetting(r, settings_.keyLength, answer);
    if (r.nameIs("CertKeyType")) return intSetting(r, settings_.keyType, answer);
    if (r.nameIs("CSP")) return text(settings_.csp);
    if (r.nameIs("CertSubjectAltName") || r.nameIs("CertFriendlyName")) {
        // These two keys are read-only and are computed from the selected certificate. A set
        // returns -1.
        if (!r.query) return -1;
        StringBuffer value;
        if (r.nameIs("CertSubjectAltName"))
            subjectAltNameText(selected, value);
        else
            friendlyNameText(module(), selected, value);
        return answerString(value.data(), answer);
    }
    if (r.nameIs("ImportCertAction")) return intSetting(r, settings_.importCertAction, answer);
    if (r.nameIs("CertSignatureAlgorithm")) return text(settings_.signatureAlgorithm);
    if (r.nameIs("CSRSubjectHex")) {
        if (r.query) {
            StringBuffer hex;
            if (hex.appendHexBytes(settings_.csrSubject.data(), settings_.csrSubject.length()) != kOk)
                return kOutOfMemory;
            return answerString(hex.data(), answer);
        }
        // Like the custom extension value, the subject bytes are cleared, then refilled from the
        // hex text.
        settings_.csrSubject.clear();
        return settings_.csrSubject.appendFromHex(r.value.data());
    }
    if (r.nameIs("ReplaceKey")) {
        if (r.query) return answerInt(settings_.replaceKey ? 1 : 0, answer);
        settings_.replaceKey = r.boolValue();
        return kOk;
    }
    if (r.nameIs("KeyFormat")) return intSetting(r, settings_.keyFormat, answer);
    if (r.nameIs("CertCustomExtensionCount")) {
        if (r.query) return answerInt(settings_.customExtensions.count(), answer);
        // setCount resizes the list that customExtensionSetting indexes into. Indexes at or beyond
        // the new count then read as out of range.
        return settings_.customExtensions.setCount(r.intValue());
    }
    if (r.nameIs("CertCustomExtensionCritical") || r.nameIs("CertCustomExtensionOID") ||
        r.nameIs("CertCustomExtensionValue"))
        return customExtensionSetting(r, answer);
    // Only the query is the certificate manager's; a set goes down the chain, which knows no such key.
    if (r.query && r.nameIs("CertThumbprintSHA256")) {
        StringBuffer hex;
        // A failure to compute the hash is returned as its own code, with no answer written.
        if (const int32_t rc = thumbprintSha256(hex); rc != kOk) return rc;
        return answerString(hex.data(), answer);
    }
    return SocketBase::configure(r, answer);
}

}  // namespace dorvane::components
