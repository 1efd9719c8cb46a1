/*
 * Renders the fields of a CryptoAPI certificate context as text: validity times in local time,
 * issuer and subject names, serial number, thumbprints, key container, friendly name, key usages,
 * version, alternative names and the public key as PEM. The field functions clear their output
 * first (hexText appends instead), so a null certificate or a call that fails before writing
 * leaves the output empty. Crypt32 calls go through callBoundFunction with the caller's Module,
 * while CERT_INFO members are read directly. Alternative names are parsed with the der toolkit,
 * and the public key is armoured by pemWriteArmour.
 */
#include "components/security/cert_fields.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "components/runtime/crypt32_binding.h"
#include "components/security/der_toolkit.h"
#include "components/security/pem_codec.h"
#include "platform/win32/clock.h"
#include "platform/win32/codepage.h"

namespace dorvane::components {

namespace {

constexpr uint32_t kEncoding = win32::X509_ASN_ENCODING | win32::PKCS_7_ASN_ENCODING;
// Names come out in X.500 form with name parts separated by commas; the no-plus flag keeps
// multi-valued parts from being joined with "+".
constexpr uint32_t kNameFormat = win32::CERT_X500_NAME_STR | win32::CERT_NAME_STR_NO_PLUS_FLAG;
constexpr const char* kSubjectAltNameOid = "2.5.29.17";
// The other-name type of a user principal name; appendAltName skips every other other-name type.
constexpr const char* kUserPrincipalNameOid = "1.3.6.1.4.1.311.20.2.3";

const win32::CERT_INFO* infoOf(win32::PCCERT_CONTEXT cert) noexcept {
    return cert ? cert->pCertInfo : nullptr;
}

void timeText(const win32::FILETIME& utc, StringBuffer& out) noexcept {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    win32::FILETIME local;
    win32::SYSTEMTIME t;
    // Converts to local time first, so the text shows the machine's time zone. A failed
    // conversion, or a month outside 1..12, appends nothing, which also keeps kMonths in range.
    if (!win32::FileTimeToLocalFileTime(&utc, &local) || !win32::FileTimeToSystemTime(&local, &t) ||
        t.wMonth < 1 || t.wMonth > 12) {
        return;
    }
    char text[64];
    // The day, a month abbreviation and a four-digit year, then the 24-hour time, as "dd-Mon-yyyy
    // hh:mm:ss".
    const int n = std::snprintf(text, sizeof text, "%02d-%s-%04d %02d:%02d:%02d", t.wDay,
                                kMonths[t.wMonth - 1], t.wYear, t.wHour, t.wMinute, t.wSecond);
    // Appends without clearing; validFromText and validToText clear `out` before calling.
    if (n > 0) out.append(text, n);
}

void nameText(const Module* module, win32::PCCERT_CONTEXT cert, const win32::CERT_NAME_BLOB* name,
              StringBuffer& out) noexcept {
    out.clear();
    if (!cert || !name) return;
    char text[1000];
    const uint32_t n = callBoundFunction<Crypt32Fn::CertNameToStrA>(module, cert->dwCertEncodingType, name,
                                                                    kNameFormat, text, uint32_t(sizeof text));
    // The count includes the terminating NUL, so 1 means an empty name and a count above the
    // buffer is dropped; strnlen with n - 1 leaves the NUL out of the copy.
    if (n > 1 && n <= sizeof text) out.append(text, int32_t(::strnlen(text, n - 1)));
}

// Reads a context property into `buffer` (of `size` bytes); the size read, 0 when it cannot be read.
uint32_t readProperty(const Module* module, win32::PCCERT_CONTEXT cert, uint32_t id, void* buffer,
                      uint32_t size) noexcept {
    if (!cert) return 0;
    uint32_t n = size;
    // The buffer size goes in through n and the number of bytes written comes back in it; a report
    // larger than the buffer counts as unreadable.
    if (!callBoundFunction<Crypt32Fn::CertGetCertificateContextProperty>(module, cert, id, buffer, &n) ||
        n > size) {
        return 0;
    }
    return n;
}

void thumbprintText(const Module* module, win32::PCCERT_CONTEXT cert, uint32_t id,
                    StringBuffer& out) noexcept {
    out.clear();
    // 100 bytes hold the 16-byte MD5 and 20-byte SHA-1 hashes.
    uint8_t hash[100];
    const uint32_t n = readProperty(module, cert, id, hash, sizeof hash);
    // Lower-case hex in stored order: 20 SHA-1 bytes give 40 digits.
    if (n > 0) hexText(out, hash, int32_t(n), false);
}

// UTF-16 text of at most `units` units (ending earlier at a zero unit), converted to the 8-bit code page.
void appendWide(const char16_t* text, size_t units, StringBuffer& out) noexcept {
    size_t n = 0;
    while (n < units && text[n] != 0) ++n;
    if (n == 0) return;
    // The first call measures the output bytes and the second writes them; if the second count
    // differs from the first, `out` is cleared.
    const int size = win32::WideCharToMultiByte(win32::CP_ACP, 0, text, int(n), nullptr, 0, nullptr, nullptr);
    if (size <= 0 || out.setLength(size) != 0) return;
    if (win32::WideCharToMultiByte(win32::CP_ACP, 0, text, int(n), out.data(), size, nullptr, nullptr) !=
        size) {
        out.clear();
    }
}

// One entry of the alternative-name sequence (its tag and content) as text.
void appendAltName(uint8_t tag, const StringBuffer& content, StringBuffer& out) noexcept {
    StringBuffer value;
    // The low four bits of the context tag give the GeneralName choice; the class and constructed
    // bits are dropped.
    switch (tag & 0x0F) {
        case 0: {  // other name: type OID, then [0] EXPLICIT value; only user principal names are shown
            StringBuffer type, wrapper;
            // Element 0 of the other-name sequence must be the UPN type OID, and element 1 is the
            // [0] wrapper, which unwrap strips once. If any step fails or the type differs, the
            // entry is skipped.
            if (der::getOid(content.bytes(), size_t(content.length()), 0, type) != 0 ||
                !type.equals(kUserPrincipalNameOid) ||
                der::getElement(content.bytes(), size_t(content.length()), 1, wrapper) != 0 ||
                der::unwrap(wrapper, nullptr) != 0) {
                return;
            }
            value.appendBuffer(wrapper);
            break;
        }
        case 1:  // e-mail address
        case 2:  // DNS name
        case 6:  // URI
            value.appendBuffer(content);
            break;
        case 7: {  // IP address: the first four bytes in dotted form (an IPv6 address shows only those)
            // An address of fewer than four bytes is skipped.
            if (content.length() < 4) return;
            const uint8_t* b = content.bytes();
            char text[20];
            const int n = std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
            value.append(text, n);
            break;
        }
        default:
            return;
    }
    // Empty values and unknown choices add nothing, so ", " appears only between entries that are
    // shown.
    if (value.isEmpty()) return;
    if (!out.isEmpty()) out.append(", ", 2);
    out.appendBuffer(value);
}

}  // namespace

void hexText(StringBuffer& out, const void* bytes, int32_t length, bool reverse) noexcept {
    if (!bytes || length <= 0) return;
    static constexpr char kDigits[] = "0123456789abcdef";
    const uint8_t* b = static_cast<const uint8_t*>(bytes);
    const int32_t start = out.length();
    // Checks that 2 * length more bytes fit in int32 before growing; a failure appends nothing.
    // With start 10 and length 3, `out` grows to 16 and the digits fill positions 10 to 15.
    if (length > (INT32_MAX - start) / 2 || out.setLength(start + 2 * length) != 0) return;
    char* p = out.data() + start;
    for (int32_t i = 0; i < length; ++i) {
        // With `reverse`, reading starts at the last byte; the serial number uses this because
        // CryptoAPI stores it least significant byte first.
        const uint8_t v = b[reverse ? length - 1 - i : i];
        *p++ = kDigits[v >> 4];
        *p++ = kDigits[v & 0x0F];
    }
}

const win32::CERT_EXTENSION* findExtension(win32::PCCERT_CONTEXT cert, const char* oid) noexcept {
    const win32::CERT_INFO* info = infoOf(cert);
    if (!info || !oid || !info->rgExtension) return nullptr;
    for (uint32_t i = 0; i < info->cExtension; ++i) {
        const win32::CERT_EXTENSION& e = info->rgExtension[i];
        // Returns the first extension with that OID; extensions without an OID are skipped.
        if (e.pszObjId && std::strcmp(e.pszObjId, oid) == 0) return &e;
    }
    return nullptr;
}

void validFromText(win32::PCCERT_CONTEXT cert, StringBuffer& out) noexcept {
    out.clear();
    if (const win32::CERT_INFO* info = infoOf(cert)) timeText(info->NotBefore, out);
}

void validToText(win32::PCCERT_CONTEXT cert, StringBuffer& out) noexcept {
    out.clear();
    if (const win32::CERT_INFO* info = infoOf(cert)) timeText(info->NotAfter, out);
}

void issuerText(const Module* module, win32::PCCERT_CONTEXT cert, StringBuffer& out) noexcept {
    const win32::CERT_INFO* info = infoOf(cert);
    nameText(module, cert, info ? &info->Issuer : nullptr, out);
}

void subjectText(const Module* module, win32::PCCERT_CONTEXT cert, StringBuffer& out) noexcept {
    const win32::CERT_INFO* info = infoOf(cert);
    nameText(module, cert, info ? &info->Subject : nullptr, out);
}

void serialNumberText(win32::PCCERT_CONTEXT cert, StringBuffer& out) noexcept {
    out.clear();
    if (const win32::CERT_INFO* info = infoOf(cert)) {
        hexText(out, info->SerialNumber.pbData, int32_t(info->SerialNumber.cbData), true);
    }
}

void thumbprintMd5Text(const Module* module, win32::PCCERT_CONTEXT cert, StringBuffer& out) noexcept {
    thumbprintText(module, cert, win32::CERT_MD5_HASH_PROP_ID, out);
}

void thumbprintSha1Text(const Module* module, win32::PCCERT_CONTEXT cert, StringBuffer& out) noexcept {
    thumbprintText(module, cert, win32::CERT_SHA1_HASH_PROP_ID, out);
}

int32_t hasPrivateKey(const Module* module, win32::PCCERT_CONTEXT cert) noexcept {
    if (!cert) return 0;
    uint32_t size = 0;
    // Asks only for the size, with a null buffer; a key-spec property that is present with a
    // non-zero size gives 1.
    const bool ok = callBoundFunction<Crypt32Fn::CertGetCertificateContextProperty>(
        module, cert, win32::CERT_KEY_SPEC_PROP_ID, nullptr, &size);
    return ok && size != 0 ? 1 : 0;
}

void keyContainerText(const Module* module, win32::PCCERT_CONTEXT cert, StringBuffer& out) noexcept {
    out.clear();
    alignas(win32::CRYPT_KEY_PROV_INFO) uint8_t buffer[1000];
    const uint32_t n = readProperty(module, cert, win32::CERT_KEY_PROV_INFO_PROP_ID, buffer, sizeof buffer);
    // A result shorter than the structure cannot hold it, so `out` stays empty.
    if (n < sizeof(win32::CRYPT_KEY_PROV_INFO)) return;
    const auto* info = reinterpret_cast<const win32::CRYPT_KEY_PROV_INFO*>(buffer);
    // The name lies in the buffer behind the structure; read no further than the bytes the call wrote.
    const auto* name = reinterpret_cast<const uint8_t*>(info->pwszContainerName);
    if (!name || name < buffer + sizeof *info || name >= buffer + n) return;
    appendWide(info->pwszContainerName, size_t(buffer + n - name) / 2, out);
}

void friendlyNameText(const Module* module, win32::PCCERT_CONTEXT cert, StringBuffer& out) noexcept {
    out.clear();
    alignas(char16_t) uint8_t buffer[1000];
    const uint32_t n = readProperty(module, cert, win32::CERT_FRIENDLY_NAME_PROP_ID, buffer, sizeof buffer);
    // The property is UTF-16 text: n / 2 units at most, ending earlier at a zero unit.
    if (n >= 2) appendWide(reinterpret_cast<const char16_t*>(buffer), n / 2, out);
}

const char* publicKeyAlgorithmName(win32::PCCERT_CONTEXT cert) noexcept {
    const win32::CERT_INFO* info = infoOf(cert);
    // A null certificate gives "", otherwise whatever oidToName gives for the key's algorithm OID.
    return info ? oidToName(info->SubjectPublicKeyInfo.Algorithm.pszObjId) : "";
}

const char* signatureAlgorithmName(win32::PCCERT_CONTEXT cert) noexcept {
    const win32::CERT_INFO* info = infoOf(cert);
    return info ? oidToName(info->SignatureAlgorithm.pszObjId) : "";
}

int32_t publicKeyLength(const Module* module, win32::PCCERT_CONTEXT cert) noexcept {
    const win32::CERT_INFO* info = infoOf(cert);
    if (!info) return 0;
    const uint32_t bits = callBoundFunction<Crypt32Fn::CertGetPublicKeyLength>(
        module, cert->dwCertEncodingType, &info->SubjectPublicKeyInfo);
    // A length beyond int32 reports 0, as a null certificate does.
    return bits > uint32_t(INT32_MAX) ? 0 : int32_t(bits);
}

int32_t usageFlags(const Module* module, win32::PCCERT_CONTEXT cert, int32_t configured) noexcept {
    // A positive configured value overrides the certificate's own usage bits.
    if (configured > 0) return configured;
    const win32::CERT_INFO* info = infoOf(cert);
    if (!info) return 0;
    uint8_t usage = 0;
    // Reads only the first usage byte, which holds the bits 0x80 to 0x02 that usageText names. A
    // failed call gives 0.
    if (!callBoundFunction<Crypt32Fn::CertGetIntendedKeyUsage>(module, cert->dwCertEncodingType, info, &usage,
                                                               1u)) {
        return 0;
    }
    return usage;
}

void usageText(int32_t flags, StringBuffer& out) noexcept {
    static constexpr struct {
        int32_t bit;
        const char* text;
    } kBits[] = {{0x80, "Digital Signatures, "}, {0x40, "Key Authentication, "},
                 {0x20, "Key Encryption, "},     {0x10, "Data Encryption, "},
                 {0x08, "Key Agreement, "},      {0x04, "Certificate Signing, "},
                 {0x02, "Key Signing, "}};
    out.clear();
    // Each known bit adds its name with a trailing ", " and is removed from flags; any bits left
    // are shown once in hex.
    for (const auto& row : kBits) {
        if (flags & row.bit) {
            out.appendString(row.text);
            flags &= ~row.bit;
        }
    }
    if (flags != 0) {
        char text[48];
        const int n = std::snprintf(text, sizeof text, "Other Purposes: 0x%0x, ", unsigned(flags));
        out.append(text, n);
    }
    // Drops the final ", ": flags 0xA0 give "Digital Signatures, Key Encryption", and flags 0
    // leave `out` empty.
    if (out.length() >= 2) out.setLength(out.length() - 2);
}

void extendedKeyUsageText(const Module* module, win32::PCCERT_CONTEXT cert, const char* configured,
                          StringBuffer& out) noexcept {
    out.clear();
    // A non-empty configured text replaces the certificate's list.
    if (configured && *configured) {
        out.assignString(configured);
        return;
    }
    if (!cert) return;
    alignas(win32::CERT_ENHKEY_USAGE) uint8_t buffer[2048];
    uint32_t size = sizeof buffer;
    auto* usage = reinterpret_cast<win32::CERT_ENHKEY_USAGE*>(buffer);
    // The structure and its OID strings must fit in 2048 bytes; a failed call, including one whose
    // list does not fit, leaves `out` empty.
    if (!callBoundFunction<Crypt32Fn::CertGetEnhancedKeyUsage>(module, cert, 0u, usage, &size)) return;
    for (uint32_t i = 0; usage->rgpszUsageIdentifier && i < usage->cUsageIdentifier; ++i) {
        // The OIDs are joined with ", " in the order the call lists them.
        if (i > 0) out.append(", ", 2);
        out.appendString(usage->rgpszUsageIdentifier[i]);
    }
}

void versionText(win32::PCCERT_CONTEXT cert, StringBuffer& out) noexcept {
    out.clear();
    const win32::CERT_INFO* info = infoOf(cert);
    if (!info) return;
    // dwVersion counts from zero: 0, 1 and 2 show as "V1", "V2" and "V3", and a higher value as
    // its number.
    if (info->dwVersion <= 2) {
        static constexpr const char* kNames[] = {"V1", "V2", "V3"};
        out.assignString(kNames[info->dwVersion]);
    } else {
        out.appendInt(int32_t(info->dwVersion));
    }
}

int32_t extensionCount(win32::PCCERT_CONTEXT cert) noexcept {
    const win32::CERT_INFO* info = infoOf(cert);
    // A null extension array or a count beyond int32 reads as no extensions, which also bounds
    // extensionAt.
    return info && info->rgExtension && info->cExtension <= uint32_t(INT32_MAX) ? int32_t(info->cExtension)
                                                                                : 0;
}

const win32::CERT_EXTENSION* extensionAt(win32::PCCERT_CONTEXT cert, int32_t index) noexcept {
    if (index < 0 || index >= extensionCount(cert)) return nullptr;
    // extensionCount returned more than `index` only after finding pCertInfo and rgExtension
    // non-null.
    return &cert->pCertInfo->rgExtension[index];
}

void subjectAltNameText(win32::PCCERT_CONTEXT cert, StringBuffer& out) noexcept {
    out.clear();
    const win32::CERT_EXTENSION* extension = findExtension(cert, kSubjectAltNameOid);
    if (!extension || !extension->Value.pbData || extension->Value.cbData > uint32_t(INT32_MAX)) return;
    StringBuffer names;
    // Copies the extension value, then unwrap removes the outer sequence so the loop walks its
    // GeneralName entries.
    if (names.assign(extension->Value.pbData, int32_t(extension->Value.cbData)) != 0 ||
        der::unwrap(names, nullptr) != 0) {
        return;
    }
    StringBuffer content;
    uint8_t tag = 0;
    // Stops at the first index getElement cannot read; `tag` receives each entry's tag byte.
    for (int32_t i = 0; der::getElement(names.bytes(), size_t(names.length()), i, content, &tag) == 0; ++i) {
        appendAltName(tag, content, out);
    }
}

void publicKeyPem(const Module* module, win32::PCCERT_CONTEXT cert, StringBuffer& out) noexcept {
    out.clear();
    const win32::CERT_INFO* info = infoOf(cert);
    if (!info) return;
    const char* algorithm = oidToName(info->SubjectPublicKeyInfo.Algorithm.pszObjId);
    // Only RSA and DSA keys get a PEM label; any other algorithm leaves `out` empty.
    const char* label = std::strcmp(algorithm, "RSA_RSA") == 0    ? "RSA PUBLIC KEY"
                        : std::strcmp(algorithm, "X957_DSA") == 0 ? "DSA PUBLIC KEY"
                                                                  : nullptr;
    if (!label) return;
    uint32_t size = 0;
    // The first call, with no output buffer, measures the DER size. The second writes into `der`,
    // and a reported size larger than `der` aborts.
    if (!callBoundFunction<Crypt32Fn::CryptEncodeObject>(module, kEncoding, win32::X509_PUBLIC_KEY_INFO,
                                                         &info->SubjectPublicKeyInfo, nullptr, &size) ||
        size == 0 || size > uint32_t(INT32_MAX)) {
        return;
    }
    StringBuffer der;
    if (der.setLength(int32_t(size)) != 0) return;
    if (!callBoundFunction<Crypt32Fn::CryptEncodeObject>(module, kEncoding, win32::X509_PUBLIC_KEY_INFO,
                                                         &info->SubjectPublicKeyInfo,
                                                         reinterpret_cast<uint8_t*>(der.data()), &size) ||
        size > uint32_t(der.length())) {
        return;
    }
    // Armours exactly the number of bytes the encoding call reported.
    pemWriteArmour(out, label, der.data(), int32_t(size));
}

}  // namespace dorvane::components
