#pragma once
// The TLS record framer of the SSPI layer, internal to the Windows layer: finds where the first record of
// bytes a peer sent ends. Every length is checked against what is in the buffer, and a header that claims
// more than a TLS record may hold is refused before its bytes arrive.
#include <cstddef>
#include <cstdint>

namespace win32::sspi {

constexpr size_t kRecordHeaderSize = 5;
// The largest TLSCiphertext body: 2^14 bytes of plaintext and 2048 of expansion.
constexpr size_t kMaxRecordBody = 16384 + 2048;
constexpr uint8_t kContentAlert = 21;
constexpr uint8_t kContentHandshake = 22;

enum class RecordScan { Complete, Incomplete, Bad };

// Scans the record at the start of `data`: Complete with its whole size (header included) in `size`,
// Incomplete when more bytes are needed, Bad for a header no TLS peer sends (unknown content type, a
// version byte other than 3, or a body longer than kMaxRecordBody).
RecordScan scanRecord(const uint8_t* data, size_t available, size_t& size);

}  // namespace win32::sspi
