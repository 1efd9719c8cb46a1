#pragma once
// A code-page text with a UTF-16 form made on demand: the component frame keeps event arguments (N = 99) and
// the per-property caches of UTF-16 values (N = 20) in these. text() holds the 8-bit text; toWide converts it
// into wide() and returns the UTF-16 text, which stays valid until the next change of this object.
// Never throws. One object belongs to one thread at a time.

#include <cstdint>

#include "components/runtime/string_buffer.h"

namespace dorvane::components {

template <int N>
class BasicWideText {
  public:
    BasicStringBuffer<N>& text() noexcept { return text_; }
    const BasicStringBuffer<N>& text() const noexcept { return text_; }
    const BasicStringBuffer<N>& wide() const noexcept { return wide_; }

    // Converts text() with the code page (MultiByteToWideChar) into wide(), followed by two zero bytes that
    // count in its length. When nothing converts (an empty text, an unknown code page) wide() is cleared and
    // a static empty UTF-16 text is returned; null only when memory runs out.
    const char16_t* toWide(int32_t codePage) noexcept;

  private:
    BasicStringBuffer<N> text_;
    BasicStringBuffer<N> wide_;
};

using WideText = BasicWideText<99>;
using ShortWideText = BasicWideText<20>;

extern template class BasicWideText<99>;
extern template class BasicWideText<20>;

}  // namespace dorvane::components
