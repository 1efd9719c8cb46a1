#pragma once
// Key derivation from a password for the encrypted key-file readers.
//
// deriveKeyByName picks its mode from the hash name:
// - PBKDF2 when the lower-cased name contains "hmac": the PRF is the first of "sha1", "sha224", "sha256",
//   "sha384", "sha512", "md5", "ripemd" found at index 1 or later of the lower-cased name (one at index 0
//   does not count), e.g. "HMAC-SHA256";
// - otherwise an iterated hash, the name compared in full without case with "MD5", "SHA1" or "MD2":
//   D(k) = H(D(k-1) | password | salt), or H(password | D(k-1) | salt) with passwordFirst, then hashed again
//   iterations - 1 times; the D(k) are concatenated. MD5, passwordFirst 0 and one iteration is the classic
//   salted "bytes to key" derivation of encrypted PEM keys.
// Results: 0; 3001 for a name neither mode knows (the output then empty); 200; a PBKDF2 code. An output
// length of 0 or less gives 0 and an empty output in the iterated mode, whatever the name.
//
// A HashSet is filled by its reader and belongs to one thread; its password, key and IV are wiped when it
// goes or is reset.

#include <cstdint>

#include "components/crypto/md2.h"
#include "components/crypto/md5.h"
#include "components/crypto/sha1.h"
#include "components/runtime/string_buffer.h"

namespace dorvane::components {

struct HashSet {
    StringBuffer hashName;  // "MD5" after construction and reset
    StringBuffer password;
    StringBuffer salt;
    StringBuffer key;
    StringBuffer iv;
    int32_t lastError = 0;  // the code of the last deriveKeyByName / deriveKeyAndIv
    // The iterated-hash mode's contexts, re-initialised for every digest.
    Sha1Context sha1;
    Md2Context md2;
    Md5Context md5;

    HashSet() noexcept;
    ~HashSet();
    HashSet(const HashSet&) = delete;
    HashSet& operator=(const HashSet&) = delete;
    void reset() noexcept;
};

// Derives outputLength bytes into `output` (its former content replaced). `password` is a C string (null:
// empty); `salt` may be null when saltLength is 0.
int32_t deriveKeyByName(HashSet& set, int32_t iterations, const char* hashName, const char* password,
                        const void* salt, int32_t saltLength, int32_t outputLength, int32_t passwordFirst,
                        StringBuffer& output) noexcept;

// Derives keyLength + ivLength bytes with the set's hash name, password and salt; the set's key gets the
// first keyLength bytes and its IV the next ivLength, and *keyOut / *ivOut point at them. A length of 0 or
// less gives no key (or IV) and leaves its member and pointer alone. The code is also the set's lastError.
int32_t deriveKeyAndIv(HashSet& set, int32_t iterations, const uint8_t** keyOut, int32_t keyLength,
                       const uint8_t** ivOut, int32_t ivLength, int32_t passwordFirst) noexcept;

}  // namespace dorvane::components
