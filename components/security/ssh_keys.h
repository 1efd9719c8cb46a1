#pragma once
// SSH and PuTTY keys: an SSH public key (the binary key blob, the one-line "ssh-rsa AAAA... comment" form,
// or the base64 of a decoded SSH2 public key file) to the parts of a SubjectPublicKeyInfo; an SSH2 encrypted
// private key and a PuTTY private key file (format 2, encryption "none" or "aes256-cbc") to a CryptoAPI
// private key blob; the SSH public key blob of a subject public key and its MD5 fingerprint.
//
// Errors go to the owner as text with result 280 (kSshKeyFailed): "Unknown SSH2 public key type", "Could not
// read SSH2 encrypted key", "Could not read PPK key", "Could not read PPK key, password incorrect". Data that
// is not a PuTTY file gives 1424 and no text. Every read is checked against the data's length. The PuTTY
// file's "Private-MAC" is not checked: a wrong password shows only as a private part that does not parse.
// Never throw; no state; one thread, as their owner.

#include <cstdint>

#include "components/runtime/component_base.h"
#include "components/runtime/string_buffer.h"
#include "components/security/key_der.h"

namespace dorvane::components {

inline constexpr int32_t kSshKeyFailed = 280;
inline constexpr int32_t kNotPuttyKeyFile = 1424;

// The key blob, or text: an OpenSSH line (its first 8 characters, "ssh-rsa " or "ssh-dss ", dropped) or bare
// base64, of which only the blob counts (a trailing comment decodes to ignored bytes). `dss` tells an
// "ssh-dss" key. 0, 280 or 200.
int32_t readSsh2PublicKey(ComponentBase& owner, const void* data, int32_t length, PublicKeyInfoParts& info,
                          bool& dss) noexcept;

// The decoded bytes of an "SSH2 ENCRYPTED PRIVATE KEY" block (magic 0x3F6FF9EB, a positive length word,
// the key type, the cipher, the key body) to a private key blob appended to `blob`: an "if-modn{sign{rsa"
// body to an "RSA2" blob, a "dl-modp{sign{dsa" body to a "DSS4" blob with `dss` true. Cipher "none", or
// DES-EDE3-CBC, 3des-cbc, DES-EDE3-CFB or AES-128-CBC with the key derived from `password` alone and a zero
// IV of the cipher's block size. A broken layout, another cipher or key type: "Could not read SSH2
// encrypted key", 280. A wrong password shows as the blob builder's code (446, 447, 2003), without a text.
int32_t readSsh2EncryptedKey(ComponentBase& owner, const void* data, int32_t length, const char* password,
                             StringBuffer& blob, bool& dss) noexcept;

// A PuTTY private key file to a private key blob appended to `blob`. 0, 1424, 280 or 200.
int32_t readPpkFile(ComponentBase& owner, const void* data, int32_t length, const char* password,
                    StringBuffer& blob, bool& dss) noexcept;
// The decoded public blob and private part of a PuTTY key to a private key blob: for "ssh-rsa" the private
// part is d, p, q, iqmp (the blob's prime1 is p, its coefficient iqmp); for "ssh-dss" it is x. Any failure:
// "Could not read PPK key, password incorrect", 280.
int32_t ppkToKeyBlob(ComponentBase& owner, const void* publicBlob, int32_t publicLength,
                     const void* privateBytes, int32_t privateLength, StringBuffer& blob, bool& dss) noexcept;

// The SSH public key blob of a subject public key: "ssh-rsa", e, n from the DER RSAPublicKey in `keyBits`
// (algorithm 1.2.840.113549.1.1.1), or "ssh-dss", p, q, g from the DER parameters and y from the DER INTEGER
// in `keyBits` (1.2.840.10040.4.1). Each integer as an SSH integer (no leading zero bytes but a sign byte).
// Another algorithm or a malformed part: an empty blob and 446. 0, 446 or 200.
int32_t sshPublicKeyBlob(const char* algorithm, const void* parameters, int32_t parametersLength,
                         const void* keyBits, int32_t keyBitsLength, StringBuffer& blob) noexcept;
// The MD5 of the blob as 16 lower-case hex pairs joined by ":" (47 characters). 0 or 200.
int32_t sshFingerprint(const void* blob, int32_t length, StringBuffer& text) noexcept;

}  // namespace dorvane::components
