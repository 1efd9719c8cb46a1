#pragma once
// Private keys and certificate stores from PEM text: the private key reader behind the PEM key file kinds
// and the import that turns a PEM text holding a certificate, a private key or both into an ordinary
// certificate store, with the one-day placeholder certificate that carries a key given without one.
//
// The import goes through a temporary key container ("pem_key_" + tick count + "_" + a random number,
// deleted again on every path) and an in-memory PFX under a password drawn afresh for every round trip; the
// PFX bytes never leave memory. Placeholders are signed with an RSA key of 2048 bits made once per process
// from the system's random source. Texts are left on the owner; CryptoAPI is reached through the bound
// functions of the owner's module. Never throw; one thread, as their owner.

#include <cstdint>

#include "components/net/socket_base.h"
#include "components/runtime/component_base.h"
#include "components/runtime/string_buffer.h"
#include "platform/win32/crypt.h"

namespace dorvane::components {

class CertStore;

inline constexpr int32_t kPlaceholderNotMade = 271;
inline constexpr int32_t kKeyFormatNotSupported = 280;

// The private key of a PEM text as a CryptoAPI private key blob (appended to the emptied `blob`): "RSA
// PRIVATE KEY" (the PKCS #1 structure, or any DER input) to an "RSA2" blob, then "DSA PRIVATE KEY" to a
// "DSS4" blob with *dss true; an encrypted block is decrypted with `password`. Then "SSH2 ENCRYPTED PRIVATE
// KEY" (readSsh2EncryptedKey) and a PuTTY key file (readPpkFile), each with `password`. Nothing found:
// "Failed to decode PEM file." and 1424; a block that is no key (a wrong password included) gives the key
// reader's code (446, 447, 2003, or 280 with the SSH and PuTTY readers' texts); other codes of the PEM
// reader as they are. A form that is recognised but not read (PKCS #8 "PRIVATE KEY" and "ENCRYPTED PRIVATE
// KEY", a PEM body under a cipher the decoder does not know, an encrypted PuTTY file of version 3) gives 280,
// a text that names the form and the last error ERROR_NOT_SUPPORTED.
int32_t loadPemPrivateKey(ComponentBase& owner, const void* data, int32_t length, const char* password,
                          StringBuffer& blob, bool* dss) noexcept;

// The store of a PEM text's certificate and key, installed as the owner's temporary store; its requested
// subject becomes "*". The certificate (or, for a key alone, a placeholder) is left in the owner's selected
// certificate. A key alone gets a placeholder (noted on `stores`); a certificate alone comes without a key;
// neither gives "The certificate could not be decoded" and no store. Failures leave their text ("Could not
// acquire provider", "Could not import key", "Can't set key provider info", "Can't add certificate to store",
// "Can't export certificate", each with the error suffix), give no store and leave nothing selected.
win32::HCERTSTORE importPemPrivateKey(CertStore& stores, SocketBase& owner, const void* data, int32_t length,
                                      const char* password) noexcept;

// The last steps of every key import: the owner's requested subject becomes "*", and its selected
// certificate (with its key link) goes through a memory store into PFX bytes under a password drawn afresh
// (hex of random bytes) into `password`. False with "Can't add certificate to store" or "Can't export
// certificate" (with the error suffix) on the owner.
bool exportSelectionAsPfx(SocketBase& owner, StringBuffer& pfx, StringBuffer& password) noexcept;

// The end of every failed key import: a certificate selected on the way is freed and unselected, so a
// failure never leaves a selection that belongs to no store. The thread's last error survives; always null,
// for `return store ? store : dropSelection(owner)`.
win32::HCERTSTORE dropSelection(SocketBase& owner) noexcept;

// A self-signed-looking "CN=pem_cert" certificate (version 3, serial 1, sha1WithRSAEncryption, valid from
// the clock's now for exactly one day, no extensions) carrying `publicKey`, or when it is null the public
// key of `provider`'s key (spec 2 for keyKind 3, else 1), loaded into `slot`. 0, 280, 200, or 271 with
// "Can't export public key", "Can't create provider for signing", "Could not import signing key" or "Can't
// encode certificate".
int32_t makePemPlaceholderCertificate(ComponentBase& owner, win32::HCRYPTPROV provider, uint32_t keyKind,
                                      const win32::CERT_PUBLIC_KEY_INFO* publicKey,
                                      win32::PCCERT_CONTEXT& slot) noexcept;

// Test seam: the modulus (big-endian) of this process's placeholder signing key, made on first use. 0 or
// the code of its making.
int32_t placeholderSigningModulus(StringBuffer& out) noexcept;

}  // namespace dorvane::components
