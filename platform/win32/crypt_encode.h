// Certificate encoding, signing and key usage (crypt_encode.cpp, crypt_sign.cpp) on OpenSSL 3: the crypt32
// calls that turn records into DER and back, sign certificates and requests with a container's key, and
// read a certificate's key length and usages. Included by crypt.h; include either.
//
// Every call is thread-safe, never throws and returns false (0 for CertGetPublicKeyLength) with the last
// error set on failure; the CRYPT_E_ codes have their English texts for FormatMessageA. Output goes to the
// caller's buffer the CryptoAPI way: a null buffer asks for the size, a short one gives ERROR_MORE_DATA (234)
// with the size needed, and a failure writes nothing. Structures are written with the data they point to
// behind them in the same buffer, so the buffer must be aligned for pointers (any new or malloc'd one is).
// The encoding type must include X509_ASN_ENCODING (1); PKCS_7_ASN_ENCODING may be added.
//
// Integer blobs (serial numbers) are read as CryptoAPI reads them, least significant byte first and two's
// complement, and written in the fewest DER bytes: FF FF FF FF is the INTEGER -1 (02 01 FF). Raw DER pieces
// that a record carries (names, algorithm parameters, attribute values) must each be one whole element;
// anything else gives E_INVALIDARG, so no record can smuggle malformed bytes into a signed structure.
#pragma once

#include <cstdint>

#include "platform/win32/crypt.h"

namespace win32 {

// Structure types, passed as the small numbers that CryptoAPI's headers cast to text pointers, or OIDs.
inline const char* const X509_CERT_TO_BE_SIGNED = reinterpret_cast<const char*>(uintptr_t{2});
inline const char* const X509_CERT_REQUEST_TO_BE_SIGNED = reinterpret_cast<const char*>(uintptr_t{4});
inline const char* const X509_PUBLIC_KEY_INFO = reinterpret_cast<const char*>(uintptr_t{8});
inline const char* const X509_KEY_USAGE = reinterpret_cast<const char*>(uintptr_t{14});
inline const char* const X509_ENHANCED_KEY_USAGE = reinterpret_cast<const char*>(uintptr_t{36});
inline constexpr const char* szOID_KEY_USAGE = "2.5.29.15";
inline constexpr const char* szOID_ENHANCED_KEY_USAGE = "2.5.29.37";

constexpr uint32_t CRYPT_ACQUIRE_CACHE_FLAG = 0x1;
constexpr uint32_t CRYPT_ACQUIRE_USE_PROV_INFO_FLAG = 0x2;
constexpr uint32_t CRYPT_ACQUIRE_SILENT_FLAG = 0x40;
constexpr uint32_t CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG = 0x2;
constexpr uint32_t CERT_FIND_PROP_ONLY_ENHKEY_USAGE_FLAG = 0x4;

constexpr uint32_t CRYPT_E_OID_FORMAT = 0x80091003;
constexpr uint32_t CRYPT_E_NO_KEY_PROPERTY = 0x8009200B;

using CRYPT_ATTR_BLOB = DATA_BLOB;
struct CRYPT_ATTRIBUTE {
    char* pszObjId;
    uint32_t cValue;
    CRYPT_ATTR_BLOB* rgValue;  // each the DER of one value
};
struct CERT_REQUEST_INFO {
    uint32_t dwVersion;
    CERT_NAME_BLOB Subject;  // DER
    CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
    uint32_t cAttribute;
    CRYPT_ATTRIBUTE* rgAttribute;
};
struct CERT_ENHKEY_USAGE {
    uint32_t cUsageIdentifier;
    char** rgpszUsageIdentifier;
};

// X509_PUBLIC_KEY_INFO (a CERT_PUBLIC_KEY_INFO): the DER SubjectPublicKeyInfo.
// szOID_KEY_USAGE or X509_KEY_USAGE (a CRYPT_BIT_BLOB): a BIT STRING of the bytes and unused-bit count as
// given (above 7, or bits unused in no byte, is E_INVALIDARG).
// szOID_ENHANCED_KEY_USAGE or X509_ENHANCED_KEY_USAGE (a CERT_ENHKEY_USAGE): a SEQUENCE of the OIDs; an
// identifier that is not decimal arcs joined by single dots (at least two, the first 0 to 2, the second
// below 40 under 0 and 1, each below 2^64) gives CRYPT_E_OID_FORMAT.
// Another structure type gives ERROR_FILE_NOT_FOUND, as for a type no installed encoder knows.
bool CryptEncodeObject(uint32_t encodingType, const char* structType, const void* structInfo,
                       uint8_t* encoded, uint32_t* encodedSize);

// X509_CERT_REQUEST_TO_BE_SIGNED: a signed PKCS #10 request, or its bare request information, into a
// CERT_REQUEST_INFO (version, the subject's DER, the public key information, the attributes with each
// value's DER). The signature is not checked here. Bytes that are not exactly one such structure give
// CRYPT_E_ASN1_BADTAG; nothing outside `encoded[0..size)` is read. `flags` is accepted and ignored (the
// result is always a copy). Another structure type gives ERROR_FILE_NOT_FOUND.
bool CryptDecodeObject(uint32_t encodingType, const char* structType, const uint8_t* encoded, uint32_t size,
                       uint32_t flags, void* structInfo, uint32_t* structInfoSize);

// The public key of the container's key of `keySpec`: RSA as "1.2.840.113549.1.1.1" with NULL parameters
// and the RSAPublicKey; DSA as "1.2.840.10040.4.1" with its p, q, g parameters and the INTEGER y. A bad
// handle gives ERROR_INVALID_HANDLE, a missing key NTE_NO_KEY.
bool CryptExportPublicKeyInfo(HCRYPTPROV provider, uint32_t keySpec, uint32_t encodingType,
                              CERT_PUBLIC_KEY_INFO* info, uint32_t* infoSize);

// Encodes a CERT_INFO (X509_CERT_TO_BE_SIGNED) or a CERT_REQUEST_INFO (X509_CERT_REQUEST_TO_BE_SIGNED) and
// signs it with the container's key of `keySpec`. Signature algorithms: RSA with MD2 (the layer's own digest,
// crypt_md2.h), MD5, SHA-1, SHA-224, SHA-256, SHA-384, SHA-512 ("1.2.840.113549.1.1.2", .4, .5, .14, .11,
// .12, .13; written with NULL parameters) and DSA with SHA-1 ("1.2.840.10040.4.3", no parameters); any other
// OID or one of the other key family gives NTE_BAD_ALGID. The CERT_INFO's own signature algorithm is written as the signing
// one; an OID there that differs gives NTE_BAD_ALGID, since the certificate could never verify. A size
// query answers the exact size for RSA and an upper bound for DSA, whose signatures vary in length; the
// size written is the real one. `hashAuxInfo` must be null.
bool CryptSignAndEncodeCertificate(HCRYPTPROV provider, uint32_t keySpec, uint32_t encodingType,
                                   const char* structType, const void* structInfo,
                                   const CRYPT_ALGORITHM_IDENTIFIER* signatureAlgorithm,
                                   const void* hashAuxInfo, uint8_t* encoded, uint32_t* encodedSize);

// Opens the key container that property 2 (CERT_KEY_PROV_INFO_PROP_ID) names, volatile or stored, and
// checks that it holds the key of the link's spec. With CRYPT_ACQUIRE_CACHE_FLAG the handle is kept with
// the certificate's properties (shared by the contexts of one store entry) and handed out again until the
// link changes or the last context goes, and `*callerMustFree` is false: the caller must not release it.
// Without it each call opens a new handle for the caller to release. No property 2 gives
// CRYPT_E_NO_KEY_PROPERTY; a container that is gone NTE_BAD_KEYSET; a missing key NTE_NO_KEY. Flags other
// than CACHE, USE_PROV_INFO and SILENT give NTE_BAD_FLAGS; `parameters` must be null.
bool CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT certificate, uint32_t flags, void* parameters,
                                       HCRYPTPROV* provider, uint32_t* keySpec, bool* callerMustFree);

// The key's length in bits (an RSA modulus, a DSA p, an EC curve); 0 with CRYPT_E_ASN1_BADTAG when the key
// does not decode (also for an algorithm OpenSSL does not know), E_INVALIDARG or CRYPT_E_OID_FORMAT for a
// record that cannot be encoded.
uint32_t CertGetPublicKeyLength(uint32_t encodingType, const CERT_PUBLIC_KEY_INFO* info);

// The first `size` bytes of the key-usage extension's bits (zero-filled past them). Without the extension
// false with the last error 0; a malformed one false with CRYPT_E_ASN1_BADTAG.
bool CertGetIntendedKeyUsage(uint32_t encodingType, const CERT_INFO* info, uint8_t* keyUsage, uint32_t size);

// The usage OIDs of the extended key usage extension (flags 0 or CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG;
// usage properties are not kept, so CERT_FIND_PROP_ONLY_ENHKEY_USAGE_FLAG finds none). Without the
// extension CRYPT_E_NOT_FOUND; a malformed one CRYPT_E_ASN1_BADTAG.
bool CertGetEnhancedKeyUsage(PCCERT_CONTEXT certificate, uint32_t flags, CERT_ENHKEY_USAGE* usage,
                             uint32_t* usageSize);

using CryptEncodeObjectFn = bool (*)(uint32_t, const char*, const void*, uint8_t*, uint32_t*);
using CryptDecodeObjectFn = bool (*)(uint32_t, const char*, const uint8_t*, uint32_t, uint32_t, void*,
                                     uint32_t*);
using CryptExportPublicKeyInfoFn = bool (*)(HCRYPTPROV, uint32_t, uint32_t, CERT_PUBLIC_KEY_INFO*, uint32_t*);
using CryptSignAndEncodeCertificateFn = bool (*)(HCRYPTPROV, uint32_t, uint32_t, const char*, const void*,
                                                 const CRYPT_ALGORITHM_IDENTIFIER*, const void*, uint8_t*,
                                                 uint32_t*);
using CryptAcquireCertificatePrivateKeyFn = bool (*)(PCCERT_CONTEXT, uint32_t, void*, HCRYPTPROV*, uint32_t*,
                                                     bool*);
using CertGetPublicKeyLengthFn = uint32_t (*)(uint32_t, const CERT_PUBLIC_KEY_INFO*);
using CertGetIntendedKeyUsageFn = bool (*)(uint32_t, const CERT_INFO*, uint8_t*, uint32_t);
using CertGetEnhancedKeyUsageFn = bool (*)(PCCERT_CONTEXT, uint32_t, CERT_ENHKEY_USAGE*, uint32_t*);

}  // namespace win32
