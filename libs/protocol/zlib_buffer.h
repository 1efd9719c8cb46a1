#pragma once
// Whole-buffer deflate and inflate in the zlib format (15-bit window, zlib header, Adler-32 trailer).
//   Inflater: one reusable decompressor and output buffer, for a thread that inflates frame after frame
//     (a decoding thread's parser). A payload is inflated whole in one call by libdeflate, two to three times
//     zlib's speed on the agents' records (the decoding threads' largest cost); the output goes straight
//     into a buffer that is kept between calls, never zeroed, first sized from the compressed length. A
//     payload larger than the buffer is inflated again into a buffer of twice the size, so a rare payload far
//     above the estimate costs at most about twice its inflate. The result (view) stays valid until the next
//     inflate or trim on the same object. Not shared between threads.
//   deflateBuffer / inflateBuffer: the same for one buffer, on an Inflater and a deflate stream kept per
//     thread; the result is copied into `out` once. On failure `out` is left unchanged.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

struct libdeflate_decompressor;

namespace dorvane::velmora {

// Inflating stops with a failure once the output would pass this size: a few bytes of a hostile frame
// must not expand into an exhausted memory.
constexpr size_t kMaxInflatedSize = 256u * 1024 * 1024;

class Inflater {
  public:
    // An output buffer up to this size stays between calls; trim gives back a larger one.
    static constexpr size_t kKeptBytes = size_t(4) << 20;

    Inflater();
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Fails on damaged or truncated data and on bytes behind the end of the compressed stream; `exceeded`,
    // when given, tells a failure because the output would pass maxOutput from the others. After a failure
    // the view is empty.
    bool inflate(const uint8_t* data, size_t length, size_t maxOutput = kMaxInflatedSize,
                 bool* exceeded = nullptr);
    std::span<const uint8_t> view() const { return {buffer_, size_}; }
    // Gives back an output buffer beyond kKeptBytes (after a rare large payload); ends the view.
    void trim();

  private:
    bool grow(size_t atLeast);

    libdeflate_decompressor* decompressor_ = nullptr;
    uint8_t* buffer_ = nullptr;
    size_t capacity_ = 0;
    size_t size_ = 0;
};

bool deflateBuffer(const uint8_t* data, size_t length, std::vector<uint8_t>& out);
// Fails on damaged or truncated data and on bytes behind the end of the compressed stream; `exceeded`, when
// given, tells a failure because the output would pass maxOutput from the others.
bool inflateBuffer(const uint8_t* data, size_t length, std::vector<uint8_t>& out,
                   size_t maxOutput = kMaxInflatedSize, bool* exceeded = nullptr);

}  // namespace dorvane::velmora
