#pragma once
// SHA-512 compression and Keccak-f[1600] built for the processor's AVX2, BMI1 and BMI2 instructions
// (rotations and and-not that leave their source in place, vector lanes for SHA-512's message schedule), used
// when the processor and the operating system support them (checked once at start-up); the portable code in
// sha512.cpp and keccak_f1600.h serves every other machine. enableBitInstructions lets tests run the
// portable path too; it returns whether the instructions are now used. Both give the same bytes.

#include <cstddef>
#include <cstdint>

namespace dorvane::components::crypto_detail {

bool bitInstructionsEnabled() noexcept;
bool enableBitInstructions(bool enable) noexcept;

void sha512CompressAvx(uint64_t* state, const uint8_t* in, size_t blocks,
                       const uint64_t* roundConstants) noexcept;
void keccakF1600Bmi(uint64_t* lanes) noexcept;

}  // namespace dorvane::components::crypto_detail
