#pragma once
// Certificate stores from public keys and XML key texts: a bare public key (an "RSA PUBLIC KEY" or "DSA
// PUBLIC KEY" PEM block, or an SSH public key: the SSH2 file, the OpenSSH line or the blob) becomes a store
// holding a one-day "CN=pem_cert" placeholder certificate that carries it; XML key elements are rewritten
// into the certificate, SSH2 private key or SSH2 public key text the other readers take.
//
// Every store goes through an in-memory PFX under a password drawn afresh and becomes the owner's temporary
// store; the owner's requested subject becomes "*". A placeholder is noted on `stores`. Texts are left on the
// owner: the readers' own, "Can't add certificate to store" and "Can't export certificate" (with the error
// suffix), "Could not read XML certificate.". Never throw; one thread, as their owner.

#include <cstdint>

#include "components/net/socket_base.h"
#include "components/runtime/component_base.h"
#include "components/security/key_der.h"
#include "platform/win32/crypt.h"

namespace dorvane::components {

class CertStore;

// The body of an "RSA PUBLIC KEY" block (dss false) or a "DSA PUBLIC KEY" block (dss true) to the parts of
// a SubjectPublicKeyInfo. RSA: a body whose first element is the algorithm-identifier SEQUENCE is a whole
// SubjectPublicKeyInfo (what the certificate manager's own public key text holds; a DSA one there sets
// `dss`), any other is the PKCS #1 RSAPublicKey. DSA: SEQUENCE { SEQUENCE { OID, SEQUENCE { p, q, g } }, y
// } where y is an INTEGER inside a BIT STRING (its unused-bits byte skipped) or inside another element. 0,
// 446, 447 or 200.
int32_t publicKeyDerToInfo(const void* der, int32_t length, PublicKeyInfoParts& info, bool& dss) noexcept;

// The store of a placeholder certificate for the public key in the bytes: with sshForm an SSH public key
// (the "SSH2 PUBLIC KEY" block when there is one, else the bytes as they are), otherwise the "RSA PUBLIC
// KEY" block, else the text read as a "DSA PUBLIC KEY" body. Null when a step failed.
win32::HCERTSTORE loadPublicKeyFile(CertStore& stores, SocketBase& owner, const void* data, int32_t length,
                                    bool sshForm) noexcept;

// The store of an XML key text: X509Data gives its certificate (no key), an RSAKeyValue or DSAKeyValue with
// private parts a placeholder with that key (exportable), one without a placeholder carrying the public
// key. Null when a step failed.
win32::HCERTSTORE readXmlKey(CertStore& stores, SocketBase& owner, const void* data, int32_t length) noexcept;

}  // namespace dorvane::components
