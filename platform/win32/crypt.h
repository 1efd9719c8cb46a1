// Data protection: CryptProtectData and CryptUnprotectData on Linux.
//
// Data is sealed with AES-256-GCM under one machine key kept in %VELMORA_HOME%/secure/machine.key (32 bytes,
// mode 0600, in a folder of mode 0700). Protecting makes the key on first use from the system's random
// source; several processes starting at once agree on one key, because the finished key file is linked into
// place with an exclusive create. Unprotecting never makes a key: without one, nothing here was protected.
//
// A blob is: magic "VLDP" | version 1 | 12-byte nonce | ciphertext (as long as the data) | 16-byte tag. The
// magic, the version and the optional entropy are authenticated with the data, so an altered byte, a
// truncated blob, other entropy or another machine key fails with ERROR_INVALID_DATA (13) and gives no data.
//
// Both calls return true on success and false with GetLastError() set on failure; they never throw and may
// run on any thread. The output blob is allocated here and released with LocalFree, which wipes it first. The
// description is not kept in the blob (CryptUnprotectData answers a null description), the prompt structure
// and the flags are accepted and ignored (there is never a user interface), and `reserved` must be null.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/win32/clock.h"

namespace win32 {

struct DATA_BLOB {
    uint32_t cbData;
    uint8_t* pbData;
};
using CRYPT_INTEGER_BLOB = DATA_BLOB;

struct CRYPTPROTECT_PROMPTSTRUCT;

constexpr uint32_t CRYPTPROTECT_UI_FORBIDDEN = 0x1;
constexpr uint32_t CRYPTPROTECT_LOCAL_MACHINE = 0x4;

bool CryptProtectData(const DATA_BLOB* dataIn, const char16_t* description, const DATA_BLOB* optionalEntropy,
                      void* reserved, CRYPTPROTECT_PROMPTSTRUCT* promptStruct, uint32_t flags,
                      DATA_BLOB* dataOut);

bool CryptUnprotectData(const DATA_BLOB* dataIn, char16_t** description, const DATA_BLOB* optionalEntropy,
                        void* reserved, CRYPTPROTECT_PROMPTSTRUCT* promptStruct, uint32_t flags,
                        DATA_BLOB* dataOut);

using CryptProtectDataFn = bool (*)(const DATA_BLOB*, const char16_t*, const DATA_BLOB*, void*,
                                    CRYPTPROTECT_PROMPTSTRUCT*, uint32_t, DATA_BLOB*);
using CryptUnprotectDataFn = bool (*)(const DATA_BLOB*, char16_t**, const DATA_BLOB*, void*,
                                      CRYPTPROTECT_PROMPTSTRUCT*, uint32_t, DATA_BLOB*);

// Makes "crypt32.dll" available to LoadLibrary (sysinfo.h), for code that binds it at run time: the data
// protection, name text, OID, certificate, store and PFX calls of this header, each under its own name.
// Idempotent and thread-safe.
void registerCrypt32Module();

// Releases memory that a call of this layer allocated for its caller (the output blobs above), overwriting it
// with zeros first, and returns null. Null is allowed. Pass nothing else: as on Windows, a foreign pointer is
// undefined; a recognisable one is returned unchanged with ERROR_INVALID_HANDLE (6).
void* LocalFree(void* memory);

// ---- X.500 name texts (crypt_names.cpp) ----

// CertNameToStrA and CertStrToNameA: one codec between an encoded X.500 name (DER, as certificates carry it)
// and its text form "CN=host, O=Example". Both are thread-safe, never throw and read nothing outside the
// blobs and texts they are given.
//
// Keys: CN, L, O, OU, C, S (ST is read too), STREET, E, DC, T, G, I, SN; on input also any dotted OID, bare
// or as "OID.2.5.4.3", and keys in any case. Text written for an attribute with no key uses its dotted OID.
// RDNs are written in encoded order joined by ", ", the attributes of a multi-valued RDN by " + " (by ", "
// with CERT_NAME_STR_NO_PLUS_FLAG), in the DER order of what their text encodes to (for a DER name made
// here, the encoded order). A value is written in double quotes, a quote doubled, when it holds one of the
// characters , + = " < > # ; or a line break, or begins or ends with a blank.
//
// On input, RDNs are separated by "," or ";" and attributes of one RDN by "+" (with
// CERT_NAME_STR_NO_PLUS_FLAG a "+" belongs to the value); blanks around keys and unquoted values are dropped;
// a quoted value runs to its closing quote. Values are encoded as PrintableString when its alphabet allows,
// else UTF8String; E and DC as IA5String (UTF8String when they hold more than ASCII). The attributes of a
// multi-valued RDN are encoded in DER order. Every text CertNameToStrA writes reads back through
// CertStrToNameA to a name that writes the same text.

using CERT_NAME_BLOB = DATA_BLOB;

constexpr uint32_t X509_ASN_ENCODING = 0x1;
constexpr uint32_t PKCS_7_ASN_ENCODING = 0x10000;
constexpr uint32_t CERT_OID_NAME_STR = 2;
constexpr uint32_t CERT_X500_NAME_STR = 3;
constexpr uint32_t CERT_NAME_STR_NO_PLUS_FLAG = 0x20000000;

constexpr uint32_t CRYPT_E_INVALID_X500_STRING = 0x80092023;

// Writes the text of `name` (CERT_X500_NAME_STR, optionally with CERT_NAME_STR_NO_PLUS_FLAG) and returns the
// characters written including the NUL. A null buffer or size 0 returns the size needed; a short buffer gets
// the text cut to fit (never inside a UTF-8 sequence) with its NUL. A name that does not decode (truncated,
// trailing bytes, a value that is no string or holds a NUL), another type or another encoding than
// X509_ASN_ENCODING gives "" and 1 with the last error set (ERROR_INVALID_DATA, ERROR_INVALID_PARAMETER).
uint32_t CertNameToStrA(uint32_t encodingType, const CERT_NAME_BLOB* name, uint32_t strType, char* buffer,
                        uint32_t size);

// Encodes `text` (CERT_X500_NAME_STR or CERT_OID_NAME_STR, which read alike, optionally with
// CERT_NAME_STR_NO_PLUS_FLAG) into `encoded`. `*encodedSize` gives the room and receives the size of the
// name; a null `encoded` only asks for the size, a short one fails with ERROR_MORE_DATA. A text that does not
// parse fails with CRYPT_E_INVALID_X500_STRING and `*errorPosition` (when given) points at the offending
// character: the character where "=" is missing or a key is empty (possibly the NUL), the first character of
// an unknown key or malformed OID, an unterminated opening quote, text after a closing quote, a byte that is
// not UTF-8. Other failures (ERROR_INVALID_PARAMETER: another type, flag or encoding, a null text or size, a
// non-null `reserved`) set it to null. A failure leaves `encoded` untouched. True on success, else false with
// the last error set.
bool CertStrToNameA(uint32_t encodingType, const char* text, uint32_t strType, void* reserved,
                    uint8_t* encoded, uint32_t* encodedSize, const char** errorPosition);

using CertNameToStrAFn = uint32_t (*)(uint32_t, const CERT_NAME_BLOB*, uint32_t, char*, uint32_t);
using CertStrToNameAFn = bool (*)(uint32_t, const char*, uint32_t, void*, uint8_t*, uint32_t*, const char**);

// ---- end of X.500 name texts ----

}  // namespace win32

// ============================================================================================================
// Key containers and key blobs (crypt_keys.cpp): the advapi32 key functions on OpenSSL 3.
//
// A key set is a folder of container entries: %VELMORA_HOME%/secure/crypto/machine/keys/ for
// CRYPT_MACHINE_KEYSET and %VELMORA_HOME%/secure/crypto/users/<uid>/keys/ for the calling user. An entry
// holds the container's name as given, its provider's name and type, and per key spec (AT_KEYEXCHANGE 1,
// AT_SIGNATURE 2) the key as PKCS #8 DER with its exportable flag. Folders are 0700 and entries 0600 whatever
// the umask; every write goes to a temporary file in the folder and is renamed into place under the folder's
// lock, so another process sees a whole container at its next acquire. Container names compare without
// case (ASCII); the entry's file name is the lower-cased name with every byte outside [a-z0-9_-] written as
// %XX (a very long name keeps a prefix and a SHA-256 of the whole), so no name leaves its folder or lands on
// another container's entry.
//
// A provider handle holds what its container held when it was acquired, plus what it generated or imported
// since; a key handle holds its key. Handles are values from a process-wide table and never reused: a stale
// or released one fails with ERROR_INVALID_HANDLE (6). Every call is thread-safe and returns false with the
// last error set on failure; the NTE_ codes have their English texts for FormatMessageA.
// A null or empty container name (or CRYPT_VERIFYCONTEXT) gives a container private to the handle, never
// written anywhere, so a key imported there replaces no key that someone keeps.
// ============================================================================================================

namespace win32 {

using HCRYPTPROV = uintptr_t;
using HCRYPTKEY = uintptr_t;
using ALG_ID = uint32_t;

// Provider types and the names this layer knows. An RSA provider takes any of the RSA types (1, 12, 24), a
// DSS provider either DSS type (3, 13).
constexpr uint32_t PROV_RSA_FULL = 1;
constexpr uint32_t PROV_DSS = 3;
constexpr uint32_t PROV_RSA_SCHANNEL = 12;
constexpr uint32_t PROV_DSS_DH = 13;
constexpr uint32_t PROV_RSA_AES = 24;
inline constexpr const char* MS_DEF_PROV_A = "Microsoft Base Cryptographic Provider v1.0";
inline constexpr const char* MS_ENHANCED_PROV_A = "Microsoft Enhanced Cryptographic Provider v1.0";
inline constexpr const char* MS_STRONG_PROV_A = "Microsoft Strong Cryptographic Provider";
inline constexpr const char* MS_ENH_RSA_AES_PROV_A = "Microsoft Enhanced RSA and AES Cryptographic Provider";
inline constexpr const char* MS_DEF_RSA_SCHANNEL_PROV_A = "Microsoft RSA SChannel Cryptographic Provider";
inline constexpr const char* MS_DEF_DSS_PROV_A = "Microsoft Base DSS Cryptographic Provider";
inline constexpr const char* MS_ENH_DSS_DH_PROV_A =
    "Microsoft Enhanced DSS and Diffie-Hellman Cryptographic Provider";

// CryptAcquireContextA flags.
constexpr uint32_t CRYPT_NEWKEYSET = 0x8;
constexpr uint32_t CRYPT_DELETEKEYSET = 0x10;
constexpr uint32_t CRYPT_MACHINE_KEYSET = 0x20;
constexpr uint32_t CRYPT_SILENT = 0x40;
constexpr uint32_t CRYPT_VERIFYCONTEXT = 0xF0000000;

// Key specs, algorithm ids, key flags, parameters and blob types.
constexpr uint32_t AT_KEYEXCHANGE = 1;
constexpr uint32_t AT_SIGNATURE = 2;
constexpr ALG_ID CALG_RSA_SIGN = 0x2400;
constexpr ALG_ID CALG_RSA_KEYX = 0xA400;
constexpr ALG_ID CALG_DSS_SIGN = 0x2200;
constexpr uint32_t CRYPT_EXPORTABLE = 0x1;
constexpr uint32_t KP_ALGID = 7;
constexpr uint32_t KP_KEYLEN = 9;
constexpr uint32_t PP_ENUMCONTAINERS = 2;
constexpr uint32_t CRYPT_FIRST = 1;
constexpr uint32_t PRIVATEKEYBLOB = 0x7;
constexpr uint32_t CRYPT_BLOB_VER3 = 0x80;
constexpr uint32_t CRYPT_OID_INFO_ALGID_KEY = 3;
constexpr uint32_t CRYPT_PUBKEY_ALG_OID_GROUP_ID = 3;

// CryptoAPI errors of the key functions (winerror.h values).
constexpr uint32_t NTE_BAD_KEY = 0x80090003;
constexpr uint32_t NTE_BAD_DATA = 0x80090005;
constexpr uint32_t NTE_BAD_ALGID = 0x80090008;
constexpr uint32_t NTE_BAD_FLAGS = 0x80090009;
constexpr uint32_t NTE_BAD_TYPE = 0x8009000A;
constexpr uint32_t NTE_BAD_KEY_STATE = 0x8009000B;
constexpr uint32_t NTE_NO_KEY = 0x8009000D;
constexpr uint32_t NTE_NO_MEMORY = 0x8009000E;
constexpr uint32_t NTE_EXISTS = 0x8009000F;
constexpr uint32_t NTE_BAD_KEYSET = 0x80090016;
constexpr uint32_t NTE_PROV_TYPE_NOT_DEF = 0x80090017;
constexpr uint32_t NTE_KEYSET_NOT_DEF = 0x80090019;
constexpr uint32_t NTE_KEYSET_ENTRY_BAD = 0x8009001A;
constexpr uint32_t NTE_PROV_TYPE_NO_MATCH = 0x8009001B;
constexpr uint32_t NTE_BAD_KEYSET_PARAM = 0x8009001F;
constexpr uint32_t NTE_FAIL = 0x80090020;

// Opens (flags 0), creates (CRYPT_NEWKEYSET; NTE_EXISTS when present) or deletes (CRYPT_DELETEKEYSET; no
// handle, *provider set to 0) a container of the user's or, with CRYPT_MACHINE_KEYSET, the machine's key set;
// NTE_BAD_KEYSET when it is missing. CRYPT_VERIFYCONTEXT opens the provider without a container (enough for
// PP_ENUMCONTAINERS). A null provider name takes the type's default provider; an unknown name gives
// NTE_KEYSET_NOT_DEF, a known one with a type of another family NTE_PROV_TYPE_NO_MATCH, before anything is
// created. CRYPT_SILENT is accepted (there is never a user interface); other flags give NTE_BAD_FLAGS.
bool CryptAcquireContextA(HCRYPTPROV* provider, const char* container, const char* providerName,
                          uint32_t providerType, uint32_t flags);
bool CryptReleaseContext(HCRYPTPROV provider, uint32_t flags);

// Makes the key of `keySpec` (1 or 2), replacing the one there: RSA (e = 65537, 512 to 16384 bits in steps
// of 8) for the RSA types, DSA (q of 160 bits, 512 to 1024 bits in steps of 64) for the DSS types. `flags` is
// bits × 65536 + CRYPT_EXPORTABLE or 0; 0 bits mean 1024; any other length or flag gives NTE_BAD_FLAGS.
bool CryptGenKey(HCRYPTPROV provider, ALG_ID keySpec, uint32_t flags, HCRYPTKEY* key);
// The key of `keySpec`; NTE_NO_KEY when the container has none.
bool CryptGetUserKey(HCRYPTPROV provider, uint32_t keySpec, HCRYPTKEY* key);
bool CryptDestroyKey(HCRYPTKEY key);

// KP_ALGID (CALG_RSA_KEYX, CALG_RSA_SIGN or CALG_DSS_SIGN) and KP_KEYLEN (bits), each a uint32_t. A null
// `data` asks for the size; a short one gives ERROR_MORE_DATA (234) with the size; another parameter
// NTE_BAD_TYPE.
bool CryptGetKeyParam(HCRYPTKEY key, uint32_t param, uint8_t* data, uint32_t* dataLength, uint32_t flags);
// PP_ENUMCONTAINERS: one container name (with its NUL) per call, CRYPT_FIRST on the first; the names of the
// handle's key set as they were given, in a stable order fixed at CRYPT_FIRST; ERROR_NO_MORE_ITEMS (259) at
// the end. A name that does not fit gives ERROR_MORE_DATA with its size and is offered again; a null `data`
// asks for its size. Handle-private and volatile containers are not listed.
bool CryptGetProvParam(HCRYPTPROV provider, uint32_t param, uint8_t* data, uint32_t* dataLength,
                       uint32_t flags);

// PRIVATEKEYBLOB of an exportable key (NTE_BAD_KEY_STATE otherwise): RSA keys as the version-2 "RSA2" blob
// (flags 0 or CRYPT_BLOB_VER3), DSS keys as the version-3 "DSS4" blob (CRYPT_BLOB_VER3 only). A null `data`
// asks for the size; a short one gives ERROR_MORE_DATA with the size. `exportKey` must be 0.
bool CryptExportKey(HCRYPTKEY key, HCRYPTKEY exportKey, uint32_t blobType, uint32_t flags, uint8_t* data,
                    uint32_t* dataLength);
// Imports an "RSA2" (as key spec 1 for CALG_RSA_KEYX, 2 for CALG_RSA_SIGN) or "DSS4" (key spec 2) private key
// blob into the container, replacing the key of that spec; flags CRYPT_EXPORTABLE or 0. The blob is checked
// whole (every length against its size, which must match exactly, and the key's own consistency) before
// anything changes: a malformed one gives NTE_BAD_DATA, an algorithm the provider does not hold
// NTE_BAD_ALGID. `key` may be null.
bool CryptImportKey(HCRYPTPROV provider, const uint8_t* data, uint32_t dataLength, HCRYPTKEY publicKey,
                    uint32_t flags, HCRYPTKEY* key);

struct CRYPT_OID_INFO {
    uint32_t cbSize;
    const char* pszOID;
    const char16_t* pwszName;
    uint32_t dwGroupId;
    ALG_ID Algid;
    DATA_BLOB ExtraInfo;
};
// CRYPT_OID_INFO_ALGID_KEY with a pointer to an ALG_ID: the public-key algorithm's entry (RSA for 0xA400 and
// 0x2400, DSA for 0x2200), for group 0 or CRYPT_PUBKEY_ALG_OID_GROUP_ID. Null for anything else. The entries
// live for the process.
const CRYPT_OID_INFO* CryptFindOIDInfo(uint32_t keyType, const void* key, uint32_t groupId);

}  // namespace win32

struct evp_pkey_st;

namespace win32 {

// For the layer's own facilities (certificate stores, PFX, signing).
//
// A volatile container lives in this process only, under a random name, and is found by CryptAcquireContextA
// (with its key set's CRYPT_MACHINE_KEYSET flag) like a stored one as long as a reference to it is held.
// persistKeyContainer writes it into the user's or the machine's key set (where it then stays after the last
// reference goes).
class VolatileKeyContainer;
// Makes one holding `key` (RSA or DSA; a reference is taken) under `keySpec`. Null with the last error set.
std::shared_ptr<VolatileKeyContainer> createVolatileKeyContainer(const char* providerName,
                                                                 uint32_t providerType, bool machine,
                                                                 uint32_t keySpec, evp_pkey_st* key,
                                                                 bool exportable);
std::string volatileKeyContainerName(const VolatileKeyContainer& container);
bool persistKeyContainer(const VolatileKeyContainer& container, bool machine);
// The private key behind a key handle, exportable or not, as a new reference (EVP_PKEY_free); null with
// ERROR_INVALID_HANDLE.
evp_pkey_st* cryptKeyPrivateKey(HCRYPTKEY key);

}  // namespace win32

// ============================================================================================================
// Certificates, certificate stores and PFX (crypt_certs.cpp, crypt_stores.cpp, crypt_pfx.cpp) on OpenSSL 3.
//
// A certificate context is shared: CertDuplicateCertificateContext returns the same pointer with one more
// reference and CertFreeCertificateContext drops one. Contexts found in or added to one store share their
// properties with that store's entry. Every call is thread-safe, never throws and returns false or null with
// the last error set on failure (CRYPT_E_ codes have their English texts for FormatMessageA).
//
// System stores live below %VELMORA_HOME%/secure/crypto/users/<uid>/stores/ (current user) and
// .../machine/stores/ (local machine): one folder per store name (compared without case, escaped like key
// container names), one DER file per certificate with its properties beside it, folders 0700 and files 0600.
// "MY", "ROOT" and "CA" always exist. A store keeps the order of insertion, and every handle reads the folder
// afresh, so additions by another handle or process show at the next search. Memory and PKCS #7 stores live
// in the process only.
//
// PFX import puts each private key into a volatile key container linked through CERT_KEY_PROV_INFO_PROP_ID:
// it lasts as long as a context or store refers to it and leaves nothing on disk. When such a certificate is
// added to a system store, its container is written into that side's key set (user or machine) and the
// link's CRYPT_MACHINE_KEYSET flag set to match, so the stored certificate keeps its key.
// ============================================================================================================

namespace win32 {

using HCERTSTORE = void*;
using CRYPT_DATA_BLOB = DATA_BLOB;
using CRYPT_OBJID_BLOB = DATA_BLOB;
using CRYPT_HASH_BLOB = DATA_BLOB;

struct CRYPT_BIT_BLOB {
    uint32_t cbData;
    uint8_t* pbData;
    uint32_t cUnusedBits;
};
struct CRYPT_ALGORITHM_IDENTIFIER {
    char* pszObjId;
    CRYPT_OBJID_BLOB Parameters;  // DER of the parameters; empty when absent
};
struct CERT_PUBLIC_KEY_INFO {
    CRYPT_ALGORITHM_IDENTIFIER Algorithm;
    CRYPT_BIT_BLOB PublicKey;
};
struct CERT_EXTENSION {
    char* pszObjId;
    bool fCritical;
    CRYPT_OBJID_BLOB Value;
};
struct CERT_INFO {
    uint32_t dwVersion;               // 0 for v1 .. 2 for v3
    CRYPT_INTEGER_BLOB SerialNumber;  // the integer's content bytes, least significant first
    CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
    CERT_NAME_BLOB Issuer;  // DER, as encoded in the certificate
    FILETIME NotBefore;     // UTC
    FILETIME NotAfter;
    CERT_NAME_BLOB Subject;
    CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
    CRYPT_BIT_BLOB IssuerUniqueId;
    CRYPT_BIT_BLOB SubjectUniqueId;
    uint32_t cExtension;
    CERT_EXTENSION* rgExtension;
};
struct CERT_CONTEXT {
    uint32_t dwCertEncodingType;
    uint8_t* pbCertEncoded;
    uint32_t cbCertEncoded;
    CERT_INFO* pCertInfo;
    HCERTSTORE hCertStore;  // null for a context of no store
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;

struct CRYPT_KEY_PROV_PARAM;
struct CRYPT_KEY_PROV_INFO {
    char16_t* pwszContainerName;
    char16_t* pwszProvName;
    uint32_t dwProvType;
    uint32_t dwFlags;  // CRYPT_MACHINE_KEYSET or 0
    uint32_t cProvParam;
    CRYPT_KEY_PROV_PARAM* rgProvParam;  // none are kept
    uint32_t dwKeySpec;
};

struct CERT_SYSTEM_STORE_INFO {
    uint32_t cbSize;
};

// Properties.
constexpr uint32_t CERT_KEY_PROV_INFO_PROP_ID = 2;
constexpr uint32_t CERT_SHA1_HASH_PROP_ID = 3;
constexpr uint32_t CERT_MD5_HASH_PROP_ID = 4;
constexpr uint32_t CERT_KEY_SPEC_PROP_ID = 6;
constexpr uint32_t CERT_FRIENDLY_NAME_PROP_ID = 11;

// Store providers and flags.
constexpr uintptr_t CERT_STORE_PROV_MEMORY = 2;
constexpr uintptr_t CERT_STORE_PROV_PKCS7 = 5;
constexpr uintptr_t CERT_STORE_PROV_SYSTEM_A = 9;
constexpr uint32_t CERT_STORE_OPEN_EXISTING_FLAG = 0x4000;
constexpr uint32_t CERT_STORE_READONLY_FLAG = 0x8000;
constexpr uint32_t CERT_SYSTEM_STORE_CURRENT_USER = 0x10000;
constexpr uint32_t CERT_SYSTEM_STORE_LOCAL_MACHINE = 0x20000;

// Searches.
constexpr uint32_t CERT_FIND_ANY = 0;
constexpr uint32_t CERT_FIND_SUBJECT_NAME = 0x20007;
constexpr uint32_t CERT_FIND_SUBJECT_STR_A = 0x70007;

// Add dispositions.
constexpr uint32_t CERT_STORE_ADD_NEW = 1;
constexpr uint32_t CERT_STORE_ADD_USE_EXISTING = 2;
constexpr uint32_t CERT_STORE_ADD_REPLACE_EXISTING = 3;
constexpr uint32_t CERT_STORE_ADD_ALWAYS = 4;

// PFX.
constexpr uint32_t EXPORT_PRIVATE_KEYS = 0x4;

// Errors of the certificate calls (winerror.h values).
constexpr uint32_t ERROR_INVALID_PASSWORD = 86;
constexpr uint32_t E_ACCESSDENIED = 0x80070005;
constexpr uint32_t E_INVALIDARG = 0x80070057;
constexpr uint32_t CRYPT_E_BAD_ENCODE = 0x80092002;
constexpr uint32_t CRYPT_E_NOT_FOUND = 0x80092004;
constexpr uint32_t CRYPT_E_EXISTS = 0x80092005;
constexpr uint32_t CRYPT_E_ASN1_BADTAG = 0x8009310B;

// A context of no store over a copy of `encoded` (X509_ASN_ENCODING, optionally | PKCS_7_ASN_ENCODING; any
// other E_INVALIDARG). Bytes that are not exactly one X.509 certificate give CRYPT_E_ASN1_BADTAG.
PCCERT_CONTEXT CertCreateCertificateContext(uint32_t encodingType, const uint8_t* encoded, uint32_t size);
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context);
// Drops one reference; null is allowed. Always true.
bool CertFreeCertificateContext(PCCERT_CONTEXT context);

// Properties 2 (a CRYPT_KEY_PROV_INFO, written with its texts behind it), 3 and 4 (the SHA-1 and MD5 of the
// encoded certificate), 6 (a uint32_t key spec: the one of property 2 when that is set) and 11 (the friendly
// name, UTF-16 with its NUL). A null `data` asks for the size; a short one gives ERROR_MORE_DATA with the
// size; a property not set gives CRYPT_E_NOT_FOUND.
bool CertGetCertificateContextProperty(PCCERT_CONTEXT context, uint32_t propId, void* data, uint32_t* size);
// `data`: a CRYPT_KEY_PROV_INFO for 2, a uint32_t for 6, a CRYPT_DATA_BLOB for 3, 4 and 11; null removes
// the property. A context of a writable system store keeps the change on disk; another property id
// E_INVALIDARG.
bool CertSetCertificateContextProperty(PCCERT_CONTEXT context, uint32_t propId, uint32_t flags,
                                       const void* data);

// CERT_STORE_PROV_SYSTEM_A (`para` the store name as 8-bit text; exactly one of CURRENT_USER and
// LOCAL_MACHINE, with OPEN_EXISTING and READONLY), CERT_STORE_PROV_MEMORY (`para` null) and
// CERT_STORE_PROV_PKCS7 (`para` a CRYPT_DATA_BLOB holding a DER SignedData; anything else
// CRYPT_E_ASN1_BADTAG). A system store that was never created opens with OPEN_EXISTING or READONLY only
// for "MY", "ROOT" and "CA" (ERROR_FILE_NOT_FOUND otherwise); without them it is created. A read-only store
// refuses every change with E_ACCESSDENIED.
HCERTSTORE CertOpenStore(uintptr_t provider, uint32_t encodingType, uintptr_t cryptProvider, uint32_t flags,
                         const void* para);
// Closes the handle; contexts taken from the store stay valid until freed.
bool CertCloseStore(HCERTSTORE store, uint32_t flags);

// The next certificate after `previous` (null: from the start) that matches: CERT_FIND_ANY, the encoded
// subject byte for byte (CERT_FIND_SUBJECT_NAME, `para` a CERT_NAME_BLOB), or a case-insensitive substring
// of the subject's text as CertNameToStrA writes it with 0x20000003 (CERT_FIND_SUBJECT_STR_A, `para` 8-bit
// text). `previous` is freed in every case. None left: null with CRYPT_E_NOT_FOUND.
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store, uint32_t encodingType, uint32_t findFlags,
                                          uint32_t findType, const void* para, PCCERT_CONTEXT previous);
// Adds a certificate (the same certificate = the same SHA-1) by disposition: NEW (CRYPT_E_EXISTS when
// present), USE_EXISTING (the present one, given the properties it lacks), REPLACE_EXISTING (in the present
// one's place), ALWAYS; another disposition E_INVALIDARG. The stored context goes to `*added` when given.
bool CertAddEncodedCertificateToStore(HCERTSTORE store, uint32_t encodingType, const uint8_t* encoded,
                                      uint32_t size, uint32_t disposition, PCCERT_CONTEXT* added);
// The same with the context's bytes and a copy of its properties.
bool CertAddCertificateContextToStore(HCERTSTORE store, PCCERT_CONTEXT context, uint32_t disposition,
                                      PCCERT_CONTEXT* added);
// Removes the context's certificate from its store and frees the context (also on failure).
bool CertDeleteCertificateFromStore(PCCERT_CONTEXT context);

using PFN_CERT_ENUM_SYSTEM_STORE = bool (*)(const void* systemStore, uint32_t flags,
                                            CERT_SYSTEM_STORE_INFO* storeInfo, void* reserved, void* arg);
// Calls back once per system store of the location (CURRENT_USER or LOCAL_MACHINE) with its name in UTF-16:
// "MY", "ROOT", "CA", then the others in the order of their folder names. A callback answering false ends
// the enumeration, which then answers false.
bool CertEnumSystemStore(uint32_t flags, void* locationPara, void* arg, PFN_CERT_ENUM_SYSTEM_STORE callback);

// A memory store with every certificate of the PFX blob in file order; each private key goes into a
// volatile container (exportable with CRYPT_EXPORTABLE, on the machine side with CRYPT_MACHINE_KEYSET)
// linked to its certificate; a bag's friendly name becomes property 11. A null password and an empty one
// open each other's blobs. Wrong password: ERROR_INVALID_PASSWORD; no PFX: CRYPT_E_BAD_ENCODE; no store and
// no container either way. RC2 and triple-DES files are read.
HCERTSTORE PFXImportCertStore(CRYPT_DATA_BLOB* pfx, const char16_t* password, uint32_t flags);
// Writes every certificate of the store as PFX under `password` (null and empty differ as on import), with
// EXPORT_PRIVATE_KEYS each with its linked key when that is exportable. A null pfx->pbData asks for the size;
// a short buffer gives ERROR_MORE_DATA with the size.
bool PFXExportCertStore(HCERTSTORE store, CRYPT_DATA_BLOB* pfx, const char16_t* password, uint32_t flags);

}  // namespace win32

// Certificate encoding, signing and key usage.
#include "platform/win32/crypt_encode.h"
// Certificate chains and the SSL chain policy.
#include "platform/win32/crypt_chain.h"
