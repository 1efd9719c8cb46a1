#pragma once
// MD2 (RFC 1319) for the provider's signatures: OpenSSL 3 has none, and Windows' providers still sign
// md2WithRSAEncryption. One-shot; never fails.

#include <cstddef>
#include <cstdint>

namespace win32::md2 {

inline constexpr size_t kDigestBytes = 16;

void digest(const uint8_t* data, size_t length, uint8_t out[kDigestBytes]);

}  // namespace win32::md2
