#pragma once
// Result codes of the cipher engine and its ciphers (beside the runtime's 0 and 200). They carry no text of
// their own; the components that report them choose theirs.

#include <cstdint>

#include "components/runtime/result_codes.h"

namespace dorvane::components {

inline constexpr int32_t kCipherUnknownAlgorithm = 2001;  // id outside 0..11
inline constexpr int32_t kCipherUnknownMode = 2002;       // mode id outside 1..5 (and padding outside 1..5)
inline constexpr int32_t kCipherNotWholeBlocks = 2003;    // ECB/CBC decryption, or encryption without padding
inline constexpr int32_t kCipherBadPadding = 2004;        // the padding count exceeds what was decrypted
inline constexpr int32_t kCipherBadKeyLength = 2005;      // key length not accepted for the algorithm
inline constexpr int32_t kCipherBadIvLength = 2006;       // IV length not accepted for the algorithm
inline constexpr int32_t kCipherCtsTooShort = 2007;       // CTS: not more than one block in total
inline constexpr int32_t kCipherNoWorkingMemory = -1;     // XXTEA could not allocate its word array

}  // namespace dorvane::components
