#pragma once
// The HMAC of everything a stream yields, written to another stream (the mail encoder's HMAC format).
//
// The key is the hexadecimal pairs after a leading "0x" (lower-case x only; "0X..." is text like any other),
// else the key text's bytes up to its first zero byte. The input is read in reads of at most 1022 bytes until
// a read returns 0, the HMAC of the id computed over all of it, and n bytes of it written: the whole HMAC
// when outputLength is -1, below -1 or larger than the HMAC, else outputLength (0 reaches the stream as 0).
// Results: 0 (the write's own result is not examined), 200, or the HMAC's code (2001 for an unknown id).

#include <cstdint>

#include "components/runtime/data_stream_io.h"
#include "components/runtime/string_buffer.h"

namespace dorvane::components {

int32_t hmacStream(DataStreamIo& input, DataStreamIo& output, const StringBuffer& keyText, int32_t id,
                   int32_t outputLength) noexcept;

}  // namespace dorvane::components
