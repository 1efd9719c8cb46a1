#pragma once
// Block compression of SHA-1 and SHA-256 with the processor's SHA extensions, used when the processor has
// them (checked once at start-up); the portable code in sha1.cpp and sha256.cpp serves every other machine.
// enableShaExtensions lets tests run the portable path too; it returns whether the extensions are now used.

#include <cstddef>
#include <cstdint>

namespace dorvane::components::crypto_detail {

bool shaExtensionsEnabled() noexcept;
bool enableShaExtensions(bool enable) noexcept;

void sha256CompressShaNi(uint32_t* state, const uint8_t* in, size_t blocks,
                         const uint32_t* roundConstants) noexcept;
void sha1CompressShaNi(uint32_t* state, const uint8_t* in, size_t blocks) noexcept;

}  // namespace dorvane::components::crypto_detail
