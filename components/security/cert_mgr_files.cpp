// The certificate manager's files and texts: a certificate read from a file, a certificate issued for a
// PKCS #10 request, and the PEM text of the selected certificate's private key.
#include <cstdint>

#include "components/runtime/crypt32_binding.h"
#include "components/runtime/file_handle.h"
#include "components/runtime/result_codes.h"
#include "components/security/cert_mgr_core.h"
#include "components/security/cert_store.h"
#include "components/security/key_der.h"
#include "components/security/pem_codec.h"

namespace dorvane::components {
namespace {

constexpr uint32_t kRequestRoom = 3000;
constexpr uint32_t kCertificateRoom = 3000;
constexpr const char* kRequestSignature = "1.2.840.113549.1.1.5";

// Aligned for the pointers CryptoAPI writes in front of the data.
struct alignas(8) RequestBuffer {
    uint8_t bytes[kRequestRoom];
};

// Zeroed before it goes: it may hold private key material.
struct SecretBuffer {
    StringBuffer bytes;
    ~SecretBuffer() { bytes.wipe(); }
};

}  // namespace

int32_t CertMgrCore::loadCertificateFile(const char* fileName) noexcept {
    // The previous certificate state is reset before the file is opened, so a failed load leaves
    // no earlier certificate selected.
    resetCertificateState();
    FileHandle file;
    if (const int32_t rc = file.openRead(fileName ? fileName : "")) {
        setErrorText("Can't open certificate file.");
        return rc;
    }
    const int64_t size = file.size();
    StringBuffer bytes;
    // A negative size or one above INT32_MAX yields code 6 without reading; otherwise the buffer
    // is sized to the whole file.
    int32_t rc = size < 0 || size > INT32_MAX ? 6 : bytes.setLength(int32_t(size));
    // An empty file skips the read and passes an empty buffer to setEncoded, which decides whether
    // that is acceptable.
    if (rc == kOk && size > 0) rc = file.read(bytes.data(), int32_t(size));
    file.close();
    if (rc != kOk) {
        setErrorText(rc == kOutOfMemory ? "Out of memory." : "Can't read from certificate file.");
        return rc;
    }
    return setEncoded(bytes.data(), bytes.length());
}

int32_t CertMgrCore::signCsr(const void* request, int32_t length, int32_t serial,
                             const char** text) noexcept {
    signedText_.clear();
    // The caller's pointer is set to an empty string before any early return, so every failure
    // path leaves it valid.
    if (text) *text = signedText_.data() ? signedText_.data() : "";
    // A null request or a negative length is treated as empty input.
    if (!request || length < 0) length = 0;
    StringBuffer der;
    // The strict PEM decode of a "CERTIFICATE REQUEST" block is tried first, and the marker-based
    // fallback only runs when it fails.
    if (pemDecode(der, "CERTIFICATE REQUEST", request, length, "", true) != kOk) {
        // The lenient reader: binary data as it is, else the text after the marker's line up to "---".
        if (const int32_t rc = der.assignPemDecoded("NEW CERTIFICATE REQUEST", request, length)) return rc;
    }
    RequestBuffer decoded;
    // The size goes in as the room available and comes back as the size used; a request that
    // decodes to more than 3000 bytes fails here.
    uint32_t size = kRequestRoom;
    if (!callBoundFunction<Crypt32Fn::CryptDecodeObject>(
            module(), kCertEncoding, win32::X509_CERT_REQUEST_TO_BE_SIGNED, der.bytes(),
            uint32_t(der.length()), 0u, static_cast<void*>(decoded.bytes), &size)) {
        setErrorWithLastError("The CSR could not be decoded");
        return kSubjectNotEncoded;
    }
    // The decoded structure and every pointer inside it live in the stack buffer, so info is valid
    // only until this function returns.
    const auto* info = reinterpret_cast<const win32::CERT_REQUEST_INFO*>(decoded.bytes);
    StringBuffer subject;
    // The subject is copied as its encoded name bytes, not as text.
    if (subject.assign(info->Subject.pbData, int32_t(info->Subject.cbData)) != kOk) return kOutOfMemory;
    CertificateRecord record;
    if (const int32_t rc = buildCertificateInfo(record, subject, serial, kRequestSignature)) return rc;
    // The public key is taken from the request, but its pointers still point into decoded, which
    // must outlive the issueCertificate call below.
    record.info.SubjectPublicKeyInfo = info->SubjectPublicKeyInfo;
    StringBuffer encoded;
    if (const int32_t rc = issueCertificate(record, encoded, kCertificateRoom)) return rc;
    if (const int32_t rc = pemWriteArmour(signedText_, "CERTIFICATE", encoded.data(), encoded.length()))
        return rc;
    // On success the pointer is moved from the empty string to the PEM text held in signedText_.
    if (text) *text = signedText_.data();
    return kOk;
}

const char* CertMgrCore::privateKeyText() noexcept {
    StringBuffer& out = propertyText(CertMgrNumbers::kCertPrivateKey);
    // The old key text is wiped before it is cleared, so a previously shown key does not stay in
    // memory.
    out.wipe();
    out.clear();
    const win32::PCCERT_CONTEXT cert = certSelection() ? certSelection()->selected : nullptr;
    SecretBuffer blob;
    // A blob shorter than 8 bytes cannot hold the algorithm field read below.
    if (!cert || exportPrivateKeyBlob(module(), cert, blob.bytes) != kOk || blob.bytes.length() < 8)
        return "";
    // The blob's key algorithm: RSA (exchange or signature) or DSS.
    const uint8_t* b = blob.bytes.bytes();
    // The algorithm is the little-endian 32-bit value in bytes 4 to 7.
    const uint32_t algorithm =
        uint32_t(b[4]) | uint32_t(b[5]) << 8 | uint32_t(b[6]) << 16 | uint32_t(b[7]) << 24;
    SecretBuffer der;
    int32_t rc = kOk;
    const char* label = nullptr;
    if (algorithm == win32::CALG_RSA_KEYX || algorithm == win32::CALG_RSA_SIGN) {
        rc = rsaBlobToPkcs1(blob.bytes.data(), blob.bytes.length(), der.bytes);
        label = "RSA PRIVATE KEY";
    } else if (algorithm == win32::CALG_DSS_SIGN) {
        rc = dsaBlobToDer(blob.bytes.data(), blob.bytes.length(), der.bytes);
        label = "DSA PRIVATE KEY";
    }
    // Any other algorithm leaves label null and yields an empty string; out is wiped again because
    // a failed armour write may leave partial key text.
    if (!label || rc != kOk || pemWriteArmour(out, label, der.bytes.data(), der.bytes.length()) != kOk) {
        out.wipe();
        out.clear();
        return "";
    }
    return out.data();
}

}  // namespace dorvane::components
