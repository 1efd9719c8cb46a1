// The certificate manager's key texts: the parts of the selected certificate's key, its key and certificate
// XML, the three texts by KeyFormat, the SSH fingerprint, and SaveCertificate's file in the format
// CertificateOutputFormat names.
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "components/runtime/file_handle.h"
#include "components/runtime/result_codes.h"
#include "components/runtime/text_helpers.h"
#include "components/security/cert_fields.h"
#include "components/security/cert_mgr_core.h"
#include "components/security/der_toolkit.h"
#include "components/security/key_der.h"
#include "components/security/pem_codec.h"
#include "components/security/secret_file.h"
#include "components/security/ssh_keys.h"
#include "components/security/xml_keys.h"

namespace dorvane::components {
namespace {

constexpr int32_t kDefaultLineLength = 72;
// This is the error text that exportPublicKeyText sets when it has nothing to write.
constexpr const char* kNothingSelectedText = "No certificate selected.  Please select a certificate first.";

// Wipes the record's parts when it goes: they may be private.
struct ScopedParts {
    KeyPartRecord record;
    ~ScopedParts() { record.clear(); }
};

struct SecretBuffer {
    StringBuffer bytes;
    ~SecretBuffer() { bytes.wipe(); }
};

// `n` bytes of the blob at `offset`, reversed to big-endian; false when they pass the blob's end.
bool takeReversed(const StringBuffer& blob, uint64_t offset, uint64_t n, StringBuffer& out) {
    // The bound is checked against the bytes remaining rather than offset + n, so a huge n cannot
    // overflow; for example, with 100 bytes, offset 90 and n 20, the check 20 > 10 rejects it.
    if (offset > uint64_t(blob.length()) || n > uint64_t(blob.length()) - offset) return false;
    out.clear();
    return out.appendReversed(blob.bytes() + offset, int32_t(n), int32_t(n), false) == kOk;
}

const char* keyAlgorithm(win32::PCCERT_CONTEXT cert) { return publicKeyAlgorithmName(cert); }

bool isKind(win32::PCCERT_CONTEXT cert, const char* name) {
    // The comparison ignores case and uses the name that publicKeyAlgorithmName gives for the
    // certificate's key.
    return strcasecmp(keyAlgorithm(cert), name) == 0;
}

}  // namespace

int32_t CertMgrCore::readRsaKeyParts(KeyPartRecord& record, bool publicOnly) noexcept {
    const win32::PCCERT_CONTEXT cert = certSelection()->selected;
    if (!cert || !cert->pCertInfo) return kNoCertificateSelected;
    if (!isKind(cert, "RSA_RSA")) return kCertificateNotExported;
    record.clear();
    const win32::CRYPT_BIT_BLOB& key = cert->pCertInfo->SubjectPublicKeyInfo.PublicKey;
    StringBuffer sequence;
    // The public key bits hold one SEQUENCE, and the modulus and the exponent are its elements 0
    // and 1.
    int32_t rc = der::getElement(key.pbData, key.cbData, 0, sequence);
    if (rc == kOk) rc = der::getElement(sequence.data(), size_t(sequence.length()), 0, record.modulus);
    if (rc == kOk) rc = der::getElement(sequence.data(), size_t(sequence.length()), 1, record.exponent);
    // When only public parts are asked for, or the certificate has no private key, the result is
    // kOk with just the modulus and exponent filled.
    if (rc != kOk || publicOnly || !hasPrivateKey(module(), cert)) return rc;

    SecretBuffer blob;
    if ((rc = exportPrivateKeyBlob(module(), cert, blob.bytes)) != kOk) return rc;
    // The header must be complete before the bit length at offset 12 is read.
    if (blob.bytes.length() < 20) return kDerMalformed;
    // After the 20-byte header and the modulus: p, q, dp, dq, inverseQ ((L + 15) / 16 bytes each, rounded up
    // as the blob writers do), then d (L/8).
    const uint64_t bits = readLittleEndian32(blob.bytes.bytes() + 12);
    // For a 2048-bit key, half is (2048 + 15) / 16 = 128 and at starts at 20 + 256 = 276, so p is
    // at 276, q at 404, dp at 532, dq at 660, inverseQ at 788, and d is at 916 for 256 bytes; the
    // blob must therefore hold at least 1172 bytes.
    const uint64_t half = (bits + 15) / 16;
    uint64_t at = 20 + bits / 8;
    StringBuffer* halves[] = {&record.p, &record.q, &record.dp, &record.dq, &record.inverseQ};
    for (StringBuffer* part : halves) {
        // Each part is reversed from the blob's little-endian order, and a blob too short for any
        // part returns kDerMalformed.
        if (!takeReversed(blob.bytes, at, half, *part)) return kDerMalformed;
        at += half;
    }
    return takeReversed(blob.bytes, at, bits / 8, record.d) ? kOk : kDerMalformed;
}

int32_t CertMgrCore::readDsaKeyParts(KeyPartRecord& record, bool publicOnly) noexcept {
    const win32::PCCERT_CONTEXT cert = certSelection()->selected;
    if (!cert || !cert->pCertInfo) return kNoCertificateSelected;
    if (!isKind(cert, "X957_DSA")) return kCertificateNotExported;
    record.clear();
    const win32::CERT_PUBLIC_KEY_INFO& info = cert->pCertInfo->SubjectPublicKeyInfo;
    StringBuffer parameters;
    int32_t rc =
        der::getElement(info.Algorithm.Parameters.pbData, info.Algorithm.Parameters.cbData, 0, parameters);
    StringBuffer* numbers[] = {&record.p, &record.q, &record.g};
    for (int32_t i = 0; i < 3 && rc == kOk; ++i)
        rc = der::getElement(parameters.data(), size_t(parameters.length()), i, *numbers[i]);
    // y is element 0 of the public key bits.
    if (rc == kOk) rc = der::getElement(info.PublicKey.pbData, info.PublicKey.cbData, 0, record.y);
    if (rc != kOk || publicOnly || !hasPrivateKey(module(), cert)) return rc;

    SecretBuffer blob;
    if ((rc = exportPrivateKeyBlob(module(), cert, blob.bytes)) != kOk) return rc;
    const uint8_t* b = blob.bytes.bytes();
    // Only a blob of version 3 with its full 52-byte header is accepted; anything else counts as
    // not exported rather than malformed.
    if (blob.bytes.length() < 52 || b[1] != 3) return kCertificateNotExported;
    // The version-3 blob: the bit lengths of p, q, j and x at 12, 16, 20 and 24; x after p, q, g, y and j.
    const uint64_t p = readLittleEndian32(b + 12), q = readLittleEndian32(b + 16);
    const uint64_t j = readLittleEndian32(b + 20), x = readLittleEndian32(b + 24);
    // With p = 1024, q = 160 and j = 0, the offset is 52 + (3072 + 160) / 8 = 456, and x is the
    // 160 / 8 = 20 bytes there.
    return takeReversed(blob.bytes, 52 + (3 * p + j + q) / 8, x / 8, record.x) ? kOk : kDerMalformed;
}

int32_t CertMgrCore::keyXml(bool withPrivate, StringBuffer& out) noexcept {
    out.clear();
    const win32::PCCERT_CONTEXT cert = certSelection()->selected;
    // ScopedParts clears the parts read, including any private ones, when the call returns.
    ScopedParts parts;
    if (isKind(cert, "RSA_RSA")) {
        if (const int32_t rc = readRsaKeyParts(parts.record, !withPrivate)) return rc;
        return writeRsaKeyXml(parts.record, withPrivate, out);
    }
    if (isKind(cert, "X957_DSA")) {
        if (const int32_t rc = readDsaKeyParts(parts.record, !withPrivate)) return rc;
        return writeDsaKeyXml(parts.record, withPrivate, out);
    }
    // A key that is neither RSA nor DSA returns kOk with out left empty.
    return kOk;
}

const char* CertMgrCore::publicKeyXml() noexcept {
    StringBuffer& out = propertyText(CertMgrNumbers::kCertPublicKey);
    // On failure the text is empty, and a buffer without data is returned as "".
    if (keyXml(false, out) != kOk) out.clear();
    return out.data() ? out.data() : "";
}

const char* CertMgrCore::privateKeyXml() noexcept {
    StringBuffer& out = propertyText(CertMgrNumbers::kCertPrivateKey);
    out.wipe();
    out.clear();
    const win32::PCCERT_CONTEXT cert = certSelection()->selected;
    // Without a private key, out stays empty; when the XML write fails, any partial private text
    // is wiped.
    if (cert && hasPrivateKey(module(), cert) && keyXml(true, out) != kOk) {
        out.wipe();
        out.clear();
    }
    return out.data() ? out.data() : "";
}

bool CertMgrCore::selectedIsPlaceholder() noexcept {
    const win32::PCCERT_CONTEXT cert = certSelection()->selected;
    // An empty placeholder never matches, and a match needs the same length and the same encoded
    // bytes.
    return cert && !placeholder_.isEmpty() && uint32_t(placeholder_.length()) == cert->cbCertEncoded &&
           std::memcmp(placeholder_.data(), cert->pbCertEncoded, cert->cbCertEncoded) == 0;
}

int32_t CertMgrCore::certificateXml(const char** text, int32_t* length, bool withPrivate,
                                    bool* privateParts) noexcept {
    *text = "";
    *length = 0;
    if (privateParts) *privateParts = false;
    const win32::PCCERT_CONTEXT cert = certSelection()->selected;
    if (!cert) return kOk;
    if (selectedIsPlaceholder()) {
        // A certificate made only to carry a bare key shows as that key.
        const bool keyed = withPrivate && hasPrivateKey(module(), cert);
        *text = keyed ? privateKeyXml() : publicKeyXml();
        // privateParts is true only when private key XML was actually produced, which is what
        // exportPublicKeyText uses to choose the secret-file path.
        if (keyed && privateParts) *privateParts = **text != 0;
    } else {
        // This buffer is shared with certificateTextProperty, so each of the two methods
        // overwrites the other's text.
        StringBuffer& out = propertyText(CertMgrNumbers::kCertEncoded);
        out.clear();
        if (const int32_t rc = writeCertificateXml(cert->pbCertEncoded, int32_t(cert->cbCertEncoded), out))
            return rc;
        *text = out.data();
    }
    *length = int32_t(std::strlen(*text));
    return kOk;
}

int32_t CertMgrCore::certificateTextProperty(const char** text, int32_t* length) noexcept {
    // keyFormat 1 selects XML with private parts when they are available; any other value gives
    // the PEM certificate.
    if (settings_.keyFormat == 1) return certificateXml(text, length, true, nullptr);
    StringBuffer& out = propertyText(CertMgrNumbers::kCertEncoded);
    out.clear();
    *text = "";
    *length = 0;
    const win32::PCCERT_CONTEXT cert = certSelection()->selected;
    if (!cert) return kOk;
    if (const int32_t rc =
            pemWriteArmour(out, "CERTIFICATE", cert->pbCertEncoded, int32_t(cert->cbCertEncoded)))
        return rc;
    *text = out.data();
    *length = out.length();
    return kOk;
}

const char* CertMgrCore::publicKeyTextProperty() noexcept {
    if (settings_.keyFormat == 1) return publicKeyXml();
    StringBuffer& out = propertyText(CertMgrNumbers::kCertPublicKey);
    // The result of publicKeyPem is not checked, and whatever out holds is returned.
    publicKeyPem(module(), certSelection()->selected, out);
    return out.data() ? out.data() : "";
}

const char* CertMgrCore::privateKeyTextProperty() noexcept {
    return settings_.keyFormat == 1 ? privateKeyXml() : privateKeyText();
}

const char* CertMgrCore::sshFingerprintText() noexcept {
    StringBuffer& out = propertyText(CertMgrNumbers::kCertSshFingerprint);
    out.clear();
    const win32::PCCERT_CONTEXT cert = certSelection()->selected;
    if (!cert || !cert->pCertInfo) return "";
    const win32::CERT_PUBLIC_KEY_INFO& info = cert->pCertInfo->SubjectPublicKeyInfo;
    StringBuffer blob;
    // A failure in either the blob or the fingerprint step leaves an empty result.
    if (sshPublicKeyBlob(info.Algorithm.pszObjId, info.Algorithm.Parameters.pbData,
                         int32_t(info.Algorithm.Parameters.cbData), info.PublicKey.pbData,
                         int32_t(info.PublicKey.cbData), blob) != kOk ||
        sshFingerprint(blob.data(), blob.length(), out) != kOk) {
        out.clear();
        return "";
    }
    return out.data();
}

int32_t CertMgrCore::exportPublicKeyText(const char* fileName) noexcept {
    // "Name" or "Name|width": a width below 1, or none, is 72.
    StringBuffer format;
    if (format.assignString(settings_.outputFormat.data()) != kOk || format.trim() != kOk)
        return kOutOfMemory;
    int32_t lineLength = kDefaultLineLength;
    // Only a bar after at least one character splits the text; for example, "SSH2PublicKey|64"
    // gives the name SSH2PublicKey and width 64.
    const int32_t bar = format.indexOfChar('|', 1);
    if (bar > 0) {
        StringBuffer number;
        if (number.assign(format.data() + bar + 1, format.length() - bar - 1) != kOk ||
            number.trim() != kOk || format.setLength(bar) != kOk || format.trim() != kOk)
            return kOutOfMemory;
        const long value = std::strtol(number.data(), nullptr, 10);
        // A width that does not parse, such as "XML|abc", gives 0 from strtol and so falls back to
        // 72, as does any width out of range.
        lineLength = value >= 1 && value <= INT32_MAX ? int32_t(value) : kDefaultLineLength;
    }

    const win32::PCCERT_CONTEXT cert = certSelection()->selected;
    const char* comment = settings_.comment.data() ? settings_.comment.data() : "";
    SecretBuffer text;
    bool privateParts = false;
    const bool openSsh = format.equals("OpenSSHPublicKey");
    if (openSsh || format.equals("SSH2PublicKey")) {
        // With no certificate, the SSH formats return kOk, write no file and set no error text.
        if (!cert || !cert->pCertInfo) return kOk;
        const win32::CERT_PUBLIC_KEY_INFO& info = cert->pCertInfo->SubjectPublicKeyInfo;
        StringBuffer blob;  // empty for a key that has no SSH form
        // Only out of memory stops the export; any other failure leaves the blob empty.
        if (sshPublicKeyBlob(info.Algorithm.pszObjId, info.Algorithm.Parameters.pbData,
                             int32_t(info.Algorithm.Parameters.cbData), info.PublicKey.pbData,
                             int32_t(info.PublicKey.cbData), blob) == kOutOfMemory)
            return kOutOfMemory;
        int32_t rc = kOk;
        if (openSsh) {
            // Only RSA and DSA keys get a type prefix; other keys get the bare base64 text.
            if (isKind(cert, "RSA_RSA")) rc = text.bytes.appendString("ssh-rsa ");
            if (isKind(cert, "X957_DSA")) rc = text.bytes.appendString("ssh-dss ");
            if (rc == kOk) rc = text.bytes.appendBase64(blob.data(), blob.length(), false, 0);
            // A separating space is added only when the comment is non-empty.
            if (rc == kOk && *comment) rc = text.bytes.appendString(" ");
            if (rc == kOk) rc = text.bytes.appendString(comment);
        } else {
            rc = writeArmourLines(text.bytes, "SSH2 PUBLIC KEY", blob.data(), blob.length(), 4, lineLength,
                                  comment);
        }
        if (rc != kOk) return rc;
    } else if (format.equals("XML")) {
        const char* xml = "";
        int32_t length = 0;
        if (const int32_t rc = certificateXml(&xml, &length, true, &privateParts)) return rc;
        if (text.bytes.assign(xml, length) != kOk) return kOutOfMemory;
    } else if (cert) {
        if (const int32_t rc =
                pemWriteArmour(text.bytes, "CERTIFICATE", cert->pbCertEncoded, int32_t(cert->cbCertEncoded)))
            return rc;
    }

    // An empty text, such as from no selection in the XML or PEM paths, is reported as no
    // certificate selected.
    if (text.bytes.isEmpty()) {
        setErrorText(kNothingSelectedText);
        return kNoCertificateSelected;
    }
    // A file that holds private key parts is made with mode 0600 (and renamed into place); others are
    // created or truncated as they are.
    int32_t rc = kOk;
    if (privateParts) {
        rc = writeSecretFile(fileName ? fileName : "", text.bytes.data(), text.bytes.length(), writer_);
    } else {
        FileHandle file;
        rc = file.openWrite(fileName ? fileName : "");
        if (rc == kOk) rc = file.write(text.bytes.data(), text.bytes.length());
    }
    // Error text is set only for codes 4 and 7, which come from the open and write steps.
    if (rc == 4) setErrorText("Can't open certificate file.");
    if (rc == 7) setErrorText("Can't write to certificate file.");
    return rc;
}

}  // namespace dorvane::components
