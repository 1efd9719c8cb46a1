/*
 * Converts the 8-bit text into the UTF-16 buffer with two MultiByteToWideChar passes, one that
 * measures and one that writes, then ends it with two zero bytes. An exception from the platform
 * call becomes a null result.
 */
#include "components/runtime/wide_text.h"

#include "components/runtime/result_codes.h"
#include "platform/win32/codepage.h"

namespace dorvane::components {
namespace {

const char16_t kEmptyWide[1] = {0};

}  // namespace

template <int N>
const char16_t* BasicWideText<N>::toWide(int32_t codePage) noexcept {
    const auto cp = uint32_t(codePage);
    int units = 0;
    try {
        if (text_.length() > 0)
            units = win32::MultiByteToWideChar(cp, 0, text_.data(), text_.length(), nullptr, 0);
    } catch (...) {
        return nullptr;
    }
    // The cap keeps units * 2 + 2, the byte length set next, within int32.
    if (units <= 0 || units > INT32_MAX / 2 - 1) {
        wide_.clear();
        return kEmptyWide;
    }
    if (wide_.setLength(units * 2 + 2) != kOk) return nullptr;
    int written = 0;
    try {
        written = win32::MultiByteToWideChar(cp, 0, text_.data(), text_.length(),
                                             reinterpret_cast<char16_t*>(wide_.data()), units);
    } catch (...) {
        return nullptr;
    }
    if (written <= 0) {
        wide_.clear();
        return kEmptyWide;
    }
    // The writing pass may return fewer units than were measured, so the length is trimmed to
    // those units plus the terminator.
    wide_.setLength(written * 2 + 2);
    wide_.data()[written * 2] = 0;
    wide_.data()[written * 2 + 1] = 0;
    return wide_.wideData();
}

template class BasicWideText<99>;
template class BasicWideText<20>;

}  // namespace dorvane::components
