#pragma once
// A byte buffer for received TLS records that keeps its storage: emptied or cut to its tail, it holds on to
// the block it grew to, so a connection that reads at a steady pace allocates once instead of on every read.
// The storage goes with clear() only when asked (release) or with the buffer. The same calls as StringBuffer
// where the TLS channels use one (data, length, isEmpty, append, assign, clear), so the helpers that walk a
// record buffer take either. Never throws.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "components/runtime/result_codes.h"

namespace dorvane::components {

class RecordBuffer {
  public:
    RecordBuffer() noexcept = default;
    RecordBuffer(const RecordBuffer&) = delete;
    RecordBuffer& operator=(const RecordBuffer&) = delete;
    ~RecordBuffer() { std::free(data_); }

    char* data() noexcept { return data_; }
    const char* data() const noexcept { return data_; }
    int32_t length() const noexcept { return length_; }
    int32_t capacity() const noexcept { return capacity_; }
    bool isEmpty() const noexcept { return length_ == 0; }

    // Appends n bytes (not from inside the buffer); kOk, or kOutOfMemory with the buffer as it was.
    int32_t append(const void* source, int32_t n) noexcept {
        if (n <= 0) return kOk;
        if (n > INT32_MAX - length_) return kOutOfMemory;
        if (length_ + n > capacity_) {
            int64_t wanted = int64_t(length_ + n) + (length_ + n) / 2;
            if (wanted > INT32_MAX) wanted = INT32_MAX;
            char* block = static_cast<char*>(std::realloc(data_, size_t(wanted)));
            if (!block) return kOutOfMemory;
            data_ = block;
            capacity_ = int32_t(wanted);
        }
        std::memcpy(data_ + length_, source, size_t(n));
        length_ += n;
        return kOk;
    }
    // The buffer becomes the n bytes at `source`, which may lie inside it (a tail moved to the front).
    int32_t assign(const void* source, int32_t n) noexcept {
        if (n <= 0) return clear();
        if (source >= static_cast<const void*>(data_) &&
            source < static_cast<const void*>(data_ + capacity_)) {
            std::memmove(data_, source, size_t(n));
            length_ = n;
            return kOk;
        }
        length_ = 0;
        return append(source, n);
    }
    // Empties the buffer; its storage stays unless `release`.
    int32_t clear(bool release = false) noexcept {
        length_ = 0;
        if (release) {
            std::free(data_);
            data_ = nullptr;
            capacity_ = 0;
        }
        return kOk;
    }

  private:
    char* data_ = nullptr;
    int32_t length_ = 0;
    int32_t capacity_ = 0;
};

}  // namespace dorvane::components
