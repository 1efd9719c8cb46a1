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

// Makes "crypt32.dll" with "CryptProtectData" and "CryptUnprotectData" available to LoadLibrary (sysinfo.h),
// for code that binds them at run time. Idempotent and thread-safe.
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
