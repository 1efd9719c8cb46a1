#pragma once
// Internal to the IP helper: lays records out in a caller's buffer under the Windows size protocol.
// A fill function takes everything it writes from an Arena. It runs once to measure (the arena then hands
// out scratch memory that is thrown away) and, when the caller's buffer is large enough, once more into it,
// so the buffer is never touched when it is too small.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/iphlp.h"

namespace win32::detail {

class Arena {
  public:
    Arena(char* base, size_t capacity) : base_(base), capacity_(capacity) {}

    // `count` zeroed objects of T.
    template <typename T>
    T* take(size_t count = 1) {
        return static_cast<T*>(raw(sizeof(T) * count, alignof(T)));
    }
    char* text(const std::string& value) {
        char* out = take<char>(value.size() + 1);
        std::memcpy(out, value.c_str(), value.size());
        return out;
    }
    char16_t* wide(const std::string& ascii) {
        char16_t* out = take<char16_t>(ascii.size() + 1);
        for (size_t i = 0; i < ascii.size(); ++i) out[i] = static_cast<unsigned char>(ascii[i]);
        return out;
    }
    size_t used() const { return used_; }

  private:
    void* raw(size_t size, size_t alignment) {
        const size_t start = (used_ + alignment - 1) / alignment * alignment;
        used_ = start + size;
        if (base_ != nullptr && used_ <= capacity_) {
            std::memset(base_ + start, 0, size);
            return base_ + start;
        }
        scratch_.push_back(std::make_unique<char[]>(size + 1));
        std::memset(scratch_.back().get(), 0, size + 1);
        return scratch_.back().get();
    }

    char* base_;
    size_t capacity_;
    size_t used_ = 0;
    std::vector<std::unique_ptr<char[]>> scratch_;
};

// The size protocol around `fill(Arena&)`, whose first take must be the record at the start of the buffer.
template <typename Fill>
uint32_t layOut(void* buffer, uint32_t* size, Fill fill) {
    if (size == nullptr) return ERROR_INVALID_PARAMETER;
    Arena measure(nullptr, 0);
    fill(measure);
    const size_t needed = measure.used();
    if (buffer == nullptr || *size < needed) {
        *size = static_cast<uint32_t>(needed);
        return ERROR_BUFFER_OVERFLOW;
    }
    Arena real(static_cast<char*>(buffer), *size);
    fill(real);
    return 0;
}

}  // namespace win32::detail
