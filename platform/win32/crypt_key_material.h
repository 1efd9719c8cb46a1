#pragma once
// Key material of the key containers on OpenSSL 3: key generation, PKCS #8 for the key-set entries, and the
// CryptoAPI private key blob layouts ("RSA2", version 2; "DSS4", version 3). Internal to the Windows layer
// (crypt_keys.cpp, crypt_key_sets.cpp). Stateless and thread-safe; buffers that hold private keys wipe
// themselves.
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/crypt.h"

namespace win32::keys {

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using EvpKey = std::shared_ptr<EVP_PKEY>;
// Takes over one reference.
EvpKey adoptKey(EVP_PKEY* key);

struct StoredKey {
    EvpKey key;
    bool exportable = false;
};
using KeyPair = std::array<StoredKey, 2>;  // index: key spec - 1

bool isRsa(EVP_PKEY* key);
bool isDsa(EVP_PKEY* key);
// CALG_DSS_SIGN for DSA; CALG_RSA_KEYX or CALG_RSA_SIGN for RSA by key spec.
ALG_ID algorithmOf(EVP_PKEY* key, uint32_t spec);
// The key's length in bits, rounded up to whole bytes.
uint32_t keyBits(EVP_PKEY* key);

// A byte buffer and a text that are wiped when they go.
struct Secret {
    std::vector<uint8_t> bytes;
    Secret() = default;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret();
};
struct SecretText {
    std::string text;
    SecretText() = default;
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText();
};

// RSA with e = 65537; DSA with FIPS 186-2 parameters (q of 160 bits). Null on failure.
EvpKey generateRsa(uint32_t bits);
EvpKey generateDsa(uint32_t bits);

bool toPkcs8(EVP_PKEY* key, Secret& out);
// An RSA or DSA key from exactly `size` bytes of PKCS #8 DER; null otherwise.
EvpKey fromPkcs8(const uint8_t* data, size_t size);

constexpr size_t kBlobHeader = 8;
// The PRIVATEKEYBLOB of a key: 0, NTE_BAD_FLAGS (a DSS key without CRYPT_BLOB_VER3) or NTE_BAD_KEY.
uint32_t exportPrivateKeyBlob(EVP_PKEY* key, ALG_ID algorithm, uint32_t flags, Secret& blob);
// The key of a well-formed blob of exactly `size` bytes and the algorithm its header names; null when any
// length, field or the key's own consistency is wrong. Reads nothing outside the blob.
EvpKey importPrivateKeyBlob(const uint8_t* blob, size_t size, ALG_ID& algorithm);

// A new key handle over a public key (a reference is taken) for a provider of its family, not exportable
// (crypt_keys.cpp); 0 with ERROR_INVALID_HANDLE or NTE_BAD_ALGID.
HCRYPTKEY publicKeyHandle(HCRYPTPROV provider, EVP_PKEY* key);

}  // namespace win32::keys
