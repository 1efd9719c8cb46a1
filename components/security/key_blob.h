#pragma once
// Private key blobs from the key files' structures: the "RSA2" (version 2) and "DSS4" (version 3)
// PRIVATEKEYBLOB that CryptImportKey takes, built from the PKCS #1 RSAPrivateKey and the DSA private key
// DER (with or without an algorithm identifier; y and x bare or inside an OCTET STRING), and from the SSH
// key bodies (SshKeyBody) that the SSH2, PuTTY and XML key readers write. Blobs are appended to `blob`;
// on failure `blob` keeps what it held.
//
// All numbers in a blob are little-endian, each part at its fixed width (zero-extended; a leading zero
// byte beyond the width, a DER sign byte, is dropped). RSA's bit length L is 8 x the modulus's bytes
// without leading zero bytes; the five half-width parts take (L + 15) / 16 bytes. The RSA body's CRT
// values come from BigInteger (prime1 = the body's q, prime2 = its p).
//
// Input comes from files: every length is checked against what is left. Codes: 0, 446 (an element or body
// integer cut short or malformed, a zero modulus, a part wider than its field), 447 (an element missing),
// 2003 (a prime below 2 in an RSA body), 200. Intermediate copies of key numbers are wiped. Never throws;
// no state; any thread.

#include <cstdint>

#include "components/runtime/string_buffer.h"

namespace dorvane::components {

// RSAPrivateKey { version, n, e, d, p, q, dp, dq, qinv }; e of at most 4 bytes.
int32_t rsaDerToKeyBlob(const void* der, int32_t length, StringBuffer& blob) noexcept;
// SEQUENCE { version, p, q, g, y, x } or SEQUENCE { version, { oid, { p, q, g } }, y, x }, where y and x may
// stand inside one OCTET STRING (an OCTET STRING holding only x gives 447).
int32_t dsaDerToKeyBlob(const void* der, int32_t length, StringBuffer& blob) noexcept;
// RSA SshKeyBody: a length word (skipped), then bit-counted e, d, n, u, p, q with u = p^-1 mod q.
int32_t rsaPrivateKeyBlob(const void* body, int32_t length, StringBuffer& blob) noexcept;
// DSA SshKeyBody: a length word and a zero word (skipped), then bit-counted p, g, q, y, x.
int32_t dssPrivateKeyBlob(const void* body, int32_t length, StringBuffer& blob) noexcept;

}  // namespace dorvane::components
