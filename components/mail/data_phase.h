#pragma once
// What the data phase of SMTP needs of the bytes of a message (RFC 5321 sections 2.3.8 and 4.5.2): one line
// end, CR LF, and transparency for lines that start with ".". The encoder turns every bare CR and every bare
// LF into CR LF (a CR LF pair stays one line end) and doubles a "." at the start of a line. It keeps its
// state between calls, so a file sent in blocks is encoded as if it were one piece, whatever falls on a block
// border. The first byte given counts as the start of a line. Output is appended; never throws.

#include <cstdint>

#include "components/runtime/string_buffer.h"

namespace dorvane::components {

class DataPhaseEncoder {
  public:
    // Appends the encoded form of n bytes to `out`. 0 or 200 (then `out` may hold part of the block).
    int32_t encode(const char* bytes, int32_t n, StringBuffer& out) noexcept;

  private:
    bool lineStart_ = true;
    bool afterCr_ = false;  // the last byte was a CR, already written as CR LF: an LF now belongs to it
};

}  // namespace dorvane::components
