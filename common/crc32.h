#pragma once
// The standard CRC-32 (reflected polynomial 0xEDB88320, as zlib, gzip and PNG use it) of the packet codec. It
// is computed by the platform layer's implementation (platform/win32/crc32.h), which the component library
// shares: carry-less multiplication where the processor has it, else sixteen tables. Pure and thread-safe.

#include <cstdint>

#include "platform/win32/crc32.h"

namespace dorvane {

// CRC-32 of `length` bytes at `data`, from the initial value and with the closing inversion applied.
// Length 0 gives 0.
inline uint32_t crc32(const void* data, uint32_t length) { return win32::crc32(data, length); }

}  // namespace dorvane
