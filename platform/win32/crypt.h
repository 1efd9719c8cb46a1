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

}  // namespace win32
