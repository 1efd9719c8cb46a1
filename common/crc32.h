#pragma once
// The standard CRC-32 (reflected polynomial 0xEDB88320, as zlib, gzip and PNG use it).
// Pure and thread-safe: the tables are read-only. On processors with carry-less multiplication (PCLMULQDQ)
// the bulk is folded 64 bytes per step, else sixteen tables handle 16 bytes per step; the tail goes through
// the tables. The result is bit for bit that of the classic bytewise definition.

#include <cstdint>

namespace dorvane {

// CRC-32 of `length` bytes at `data`, from the initial value and with the closing inversion applied.
// Length 0 gives 0.
uint32_t crc32(const void* data, uint32_t length);

}  // namespace dorvane
