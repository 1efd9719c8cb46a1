#pragma once
// The standard CRC-32 (reflected polynomial 0xEDB88320, as zlib, gzip, PNG and yEnc use it), the one
// implementation below the collector's packet codec (common/crc32.h) and the component library's running CRC
// (components/runtime/text_codec.h). Pure and thread-safe: the tables are read-only. On processors with
// carry-less multiplication (PCLMULQDQ) the bulk is folded 64 bytes per step, else sixteen tables handle 16
// bytes per step; the tail goes through the tables. The result is bit for bit that of the classic bytewise
// definition.

#include <cstdint>

namespace win32 {

// CRC-32 of `length` bytes at `data`, from the initial value and with the closing inversion applied.
// Length 0 gives 0.
uint32_t crc32(const void* data, uint32_t length) noexcept;

// The classic byte table (entry i: i shifted right eight times through the polynomial; entry 1 is
// 0x77073096): 256 entries, read-only for the life of the program.
const uint32_t* crc32ByteTable() noexcept;

}  // namespace win32
