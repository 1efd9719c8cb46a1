#pragma once
// The encoders' buffered output: collects bytes and hands them to the target stream in blocks, and stops
// taking bytes once a write failed. What is left is written at destruction; never throws.
#include <cstdint>
#include <cstring>

#include "components/runtime/data_stream.h"

namespace dorvane::components {

class CodecOutput {
  public:
    explicit CodecOutput(DataStream& target) noexcept : target_(target) {}
    ~CodecOutput() { flush(); }
    CodecOutput(const CodecOutput&) = delete;
    CodecOutput& operator=(const CodecOutput&) = delete;
    void put(char c) noexcept {
        if (count_ == sizeof block_) flush();
        block_[count_++] = c;
    }
    void put(const char* text, int32_t n) noexcept {
        for (int32_t i = 0; i < n; ++i) put(text[i]);
    }
    void put(const char* text) noexcept { put(text, static_cast<int32_t>(std::strlen(text))); }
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
    char block_[4096];
    int32_t count_ = 0;
    bool failed_ = false;
};

}  // namespace dorvane::components
