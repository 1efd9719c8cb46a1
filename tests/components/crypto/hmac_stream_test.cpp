// hmacStream on in-memory streams: the key text ("0x" hex or text), reads of at most 1022 bytes, and the
// output lengths.

#include "components/crypto/hmac_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "components/crypto/hmac_context.h"
#include "tests/components/crypto/crypto_test_support.h"

using namespace dorvane::components;
using namespace velmora_test;

namespace {

// Reads from a byte string and appends what is written, the way the buffer streams do.
class MemoryStream : public DataStreamIo {
  public:
    explicit MemoryStream(std::string data = "") : data_(std::move(data)) {}
    int32_t read(char* buffer, int32_t n) noexcept override {
        largestRead_ = std::max(largestRead_, n);
        const int32_t count = int32_t(std::min(size_t(n), data_.size() - position_));
        std::memcpy(buffer, data_.data() + position_, size_t(count));
        position_ += size_t(count);
        return count;
    }
    int32_t writeText(const char* text, int32_t n) noexcept override {
        written_.append(text, n == 0 ? std::strlen(text) : size_t(n));
        ++writes_;
        return 0;
    }
    const std::string& written() const { return written_; }
    int32_t largestRead() const { return largestRead_; }
    int writes() const { return writes_; }

  private:
    std::string data_;
    size_t position_ = 0;
    std::string written_;
    int32_t largestRead_ = 0;
    int writes_ = 0;
};

// Computes the reference HMAC in one step with HmacContext (init, a single update, finish), so the
// streamed result can be compared against a path that does no chunking.
std::string hmacOf(int32_t id, const std::string& key, const std::string& message) {
    HmacContext hmac;
    hmac.init(id, key.data(), int32_t(key.size()));
    hmac.update(message.data(), int32_t(message.size()));
    hmac.finish();
    // The digest is binary and may contain zero bytes, so the string is built from
    // digest().length() rather than treated as NUL-terminated.
    return std::string(hmac.digest().data(), size_t(hmac.digest().length()));
}

// Feeds message through a MemoryStream into hmacStream, optionally reports its return code through
// code, and returns exactly the bytes hmacStream wrote to the output stream.
std::string run(const std::string& keyText, int32_t id, int32_t outputLength, const std::string& message,
                int32_t* code = nullptr) {
    MemoryStream in(message), out;
    StringBuffer key;
    key.assign(keyText.data(), int32_t(keyText.size()));
    const int32_t result = hmacStream(in, out, key, id, outputLength);
    if (code) *code = result;
    // This check runs inside every call of run, so every test that goes through run also checks
    // that no single read asked for more than 1022 bytes.
    EXPECT_LE(in.largestRead(), 1022);
    return out.written();
}

}  // namespace

TEST(HmacStream, KeyIsHexOnlyAfterLowerCase0x) {
    const std::string message = "Hi There";
    // RFC 4231 case 1 with the key given as hex.
    EXPECT_EQ(toHex(bytesOf(run("0x0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", kHashSha256, -1, message))),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    // "0X" is text: every character, the prefix included, is the key.
    const std::string upper = "0X0b0b";
    EXPECT_EQ(run(upper, kHashSha256, -1, message), hmacOf(kHashSha256, upper, message));
    // Shows that the uppercase prefix is not parsed as hex: the result differs from keying with
    // the two bytes 0x0b 0x0b.
    EXPECT_NE(run(upper, kHashSha256, -1, message), hmacOf(kHashSha256, "\x0b\x0b", message));
    // A text key ends at its first zero byte.
    EXPECT_EQ(run(std::string("Jefe\0tail", 9), kHashSha256, -1, message),
              hmacOf(kHashSha256, "Jefe", message));
}

TEST(HmacStream, OutputLengths) {
    const std::string message = "what do ya want for nothing?";
    const std::string full = hmacOf(kHashSha256, "Jefe", message);
    struct Case {
        int32_t outputLength;
        size_t written;
    };
    // Lengths from 1 to 32 keep that many leading bytes of the 32-byte SHA-256 digest. Zero is not
    // in the list. Negative lengths and lengths above 32 give the full digest: 40 gives 32, -7
    // gives 32, and 1 gives the first byte only.
    for (const Case c : {Case{16, 16}, Case{-1, 32}, Case{40, 32}, Case{-7, 32}, Case{32, 32}, Case{1, 1}}) {
        SCOPED_TRACE(c.outputLength);
        int32_t code = -1;
        const std::string written = run("Jefe", kHashSha256, c.outputLength, message, &code);
        EXPECT_EQ(code, 0);
        // A truncated output is a prefix of the full HMAC, not some other value of that length.
        EXPECT_EQ(written, full.substr(0, c.written));
    }
}

TEST(HmacStream, LongInputIsReadInChunksOfAtMost1022Bytes) {
    std::string message;
    // 5000 bytes of a repeating a-to-z pattern. At 1022 bytes per read this takes five reads: four
    // of 1022 and a last one of 912, followed by a read that returns 0. The HMAC therefore spans
    // several chunks and chunk boundaries that fall inside hash blocks.
    for (int i = 0; i < 5000; ++i) message += char('a' + i % 26);
    EXPECT_EQ(run("key", kHashSha512, -1, message), hmacOf(kHashSha512, "key", message));
    // With empty input the first read returns 0. The output must still be the HMAC of the empty
    // message rather than nothing.
    EXPECT_EQ(run("key", kHashSha1, -1, ""), hmacOf(kHashSha1, "key", ""));
}

TEST(HmacStream, UnknownIdWritesNothing) {
    MemoryStream in("data"), out;
    StringBuffer key;
    key.assignString("k");
    // Id 14 is expected to be rejected with kUnknownHashId; writes() == 0 shows that not even a
    // zero-length write reached the output.
    EXPECT_EQ(hmacStream(in, out, key, 14, -1), kUnknownHashId);
    EXPECT_EQ(out.writes(), 0);
}
