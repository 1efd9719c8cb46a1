#pragma once
// Result codes of the component runtime. Every runtime operation returns one of these (0 = success) and never
// throws; the component frame turns a code into the object's last-error text.

#include <cstdint>

namespace dorvane::components {

inline constexpr int32_t kOk = 0;
inline constexpr int32_t kOutOfMemory = 200;         // a block could not be allocated or grown
inline constexpr int32_t kIndexOutOfRange = 432;     // a list index or a range outside the contents
inline constexpr int32_t kCodePageFailed = 434;      // a code-page conversion produced nothing
inline constexpr int32_t kRangeOutsideBuffer = 508;  // StringBuffer::putRange past the present length
inline constexpr int32_t kStreamEnd = 1080;          // a ByteStream read would pass the end of its data

// File codes of FileHandle and the temporary-file helpers.
inline constexpr int32_t kFileOpenReadFailed = 3;
inline constexpr int32_t kFileOpenWriteFailed = 4;
inline constexpr int32_t kFileNotOpen = 5;
inline constexpr int32_t kFileReadFailed = 6;
inline constexpr int32_t kFileWriteFailed = 7;
inline constexpr int32_t kFileSeekFailed = 8;
inline constexpr int32_t kFileShortRead = 10;
inline constexpr int32_t kNoTempFolder = 11;
inline constexpr int32_t kNoTempFileName = 12;

// The last-error text that goes with kOutOfMemory.
inline constexpr const char* kOutOfMemoryText = "Out of memory.";

}  // namespace dorvane::components
