#pragma once
// MD2 (RFC 1319) for the provider's signatures: OpenSSL 3 has none, and Windows' providers still sign
// md2WithRSAEncryption. One-shot; never fails.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace win32::md2 {

inline constexpr size_t kDigestBytes = 16;

void digest(const uint8_t* data, size_t length, uint8_t out[kDigestBytes]);
// The DigestInfo an RSA PKCS #1 v1.5 signature carries: the MD2 OID (1.2.840.113549.2.2), NULL parameters
// and the digest.
std::vector<uint8_t> digestInfo(const uint8_t* data, size_t length);

}  // namespace win32::md2
