// StringBuffer's code-page conversions, on the Windows layer's MultiByteToWideChar and WideCharToMultiByte.
#include <new>

#include "components/runtime/result_codes.h"
#include "components/runtime/string_buffer.h"
#include "platform/win32/codepage.h"

namespace dorvane::components {
namespace {

// The conversions build standard strings inside; their allocation failure must not leave the runtime as an
// exception, so it becomes a result like any other.
template <typename Call>
int callConversion(Call call, bool* outOfMemory) noexcept {
    // Any exception from the conversion, not only std::bad_alloc, is reported as out of memory.
    try {
        return call();
    } catch (...) {
        *outOfMemory = true;
        // Callers never read this 0 as a size, because each checks the flag first, so a throw
        // gives kOutOfMemory rather than kCodePageFailed.
        return 0;
    }
}

}  // namespace

template <int N>
int32_t BasicStringBuffer<N>::fromWideN(const char16_t* text, int32_t count, int32_t codePage) noexcept {
    // A null or empty source empties the buffer and returns clear()'s result, and no conversion is
    // attempted.
    if (!text || count <= 0) return clear();
    bool outOfMemory = false;
    const auto cp = uint32_t(codePage);
    // The first pass passes a null output, so it only asks how many bytes the result needs.
    const int size = callConversion(
        [&] { return win32::WideCharToMultiByte(cp, 0, text, count, nullptr, 0, nullptr, nullptr); },
        &outOfMemory);
    if (outOfMemory) return kOutOfMemory;
    if (size <= 0) return kCodePageFailed;
    BasicStringBuffer<N> converted;  // the text may be this buffer's own contents
    // The result is built at full size before this buffer is touched, so any failure leaves the
    // old contents in place.
    if (int32_t rc = converted.setLength(size); rc != kOk) return rc;
    const int written = callConversion(
        [&] {
            return win32::WideCharToMultiByte(cp, 0, text, count, converted.data(), size, nullptr, nullptr);
        },
        &outOfMemory);
    if (outOfMemory) return kOutOfMemory;
    if (written <= 0) return kCodePageFailed;
    // The second pass may write fewer bytes than measured, so the length is cut to what was
    // written.
    converted.setLength(written);
    *this = static_cast<BasicStringBuffer&&>(converted);
    return kOk;
}

template <int N>
int32_t BasicStringBuffer<N>::fromWide(const char16_t* text, int32_t codePage) noexcept {
    if (!text) text = u"";
    size_t units = 0;
    while (text[units]) ++units;
    // The + 1 below must stay within int32_t, so a string of INT32_MAX units or more is refused.
    if (units >= size_t(INT32_MAX)) return kOutOfMemory;
    // Example: u"ab" gives a count of 3, and in a single-byte code page the buffer ends up 3 bytes
    // long, its last byte the converted terminator.
    return fromWideN(text, int32_t(units) + 1, codePage);  // the terminator converts and counts too
}

template <int N>
int32_t BasicStringBuffer<N>::assignWide(const char* text, int32_t codePage) noexcept {
    if (!text) text = "";
    bool outOfMemory = false;
    const auto cp = uint32_t(codePage);
    // A length of -1 makes the count include the terminator, so units is at least 1 on success.
    const int units =
        callConversion([&] { return win32::MultiByteToWideChar(cp, 0, text, -1, nullptr, 0); }, &outOfMemory);
    if (outOfMemory) return kOutOfMemory;
    if (units <= 0) return kCodePageFailed;
    // Each UTF-16 unit takes two bytes, and this check keeps units * 2 within int32_t.
    if (units > INT32_MAX / 2) return kOutOfMemory;
    BasicStringBuffer<N> converted;
    if (int32_t rc = converted.setLength(units * 2); rc != kOk) return rc;
    const int written = callConversion(
        [&] {
            return win32::MultiByteToWideChar(cp, 0, text, -1, reinterpret_cast<char16_t*>(converted.data()),
                                              units);
        },
        &outOfMemory);
    if (outOfMemory) return kOutOfMemory;
    if (written <= 0) return kCodePageFailed;
    // The byte length is twice the units written, terminator included: "hi" gives 3 units and a
    // 6-byte buffer.
    converted.setLength(written * 2);
    *this = static_cast<BasicStringBuffer&&>(converted);
    return kOk;
}

// These explicit instantiations make the template definitions available to other translation units
// for sizes 99 and 20 only, so another size needs its own lines here.
template int32_t BasicStringBuffer<99>::fromWide(const char16_t*, int32_t) noexcept;
template int32_t BasicStringBuffer<99>::fromWideN(const char16_t*, int32_t, int32_t) noexcept;
template int32_t BasicStringBuffer<99>::assignWide(const char*, int32_t) noexcept;
template int32_t BasicStringBuffer<20>::fromWide(const char16_t*, int32_t) noexcept;
template int32_t BasicStringBuffer<20>::fromWideN(const char16_t*, int32_t, int32_t) noexcept;
template int32_t BasicStringBuffer<20>::assignWide(const char*, int32_t) noexcept;

}  // namespace dorvane::components
