#pragma once
// The encoders' buffered output: collects bytes and hands them to the target stream in blocks, and stops
// taking bytes once a write failed. What is left is written at destruction; never throws.
#include <cstdint>
#include <cstring>

#include "components/runtime/data_stream.h"

namespace dorvane::components {

class CodecOutput {
  public:
    static constexpr int32_t kBlockSize = 16384;

    explicit CodecOutput(DataStream& target) noexcept : target_(target) {}
    ~CodecOutput() { flush(); }
    CodecOutput(const CodecOutput&) = delete;
    CodecOutput& operator=(const CodecOutput&) = delete;
    void put(char c) noexcept {
        if (count_ == kBlockSize) flush();
        block_[count_++] = c;
    }
    void put(const char* text, int32_t n) noexcept {
        while (n > 0) {
            if (count_ == kBlockSize) flush();
            const int32_t take = n < kBlockSize - count_ ? n : kBlockSize - count_;
            std::memcpy(block_ + count_, text, static_cast<size_t>(take));
            count_ += take;
            text += take;
            n -= take;
        }
    }
    void put(const char* text) noexcept { put(text, static_cast<int32_t>(std::strlen(text))); }
    // Room for n more bytes (n at most kBlockSize), written by the caller; commit() takes what it used.
    char* room(int32_t n) noexcept {
        if (kBlockSize - count_ < n) flush();
        return block_ + count_;
    }
    void commit(int32_t n) noexcept { count_ += n; }
    // Writes what was collected; false once any write failed.
    bool flush() noexcept {
        const int32_t n = count_;
        count_ = 0;
        if (n > 0 && !failed_ && target_.writeText(block_, n) != 0) failed_ = true;
        return !failed_;
    }
    bool failed() const noexcept { return failed_; }

  private:
    DataStream& target_;
    char block_[kBlockSize];
    int32_t count_ = 0;
    bool failed_ = false;
};

}  // namespace dorvane::components
