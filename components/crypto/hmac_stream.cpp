#include "components/crypto/hmac_stream.h"

#include "components/crypto/hmac_context.h"

namespace dorvane::components {

namespace {

constexpr int32_t kReadChunk = 1022;

int32_t computeHmac(DataStreamIo& input, DataStreamIo& output, const StringBuffer& key, int32_t id,
                    int32_t outputLength, HmacContext& hmac) noexcept {
    StringBuffer data;
    char chunk[kReadChunk];
    for (;;) {
        const int32_t n = input.read(chunk, kReadChunk);
        if (n <= 0) break;  // 0 is the end; a negative count from a broken stream ends it too
        const int32_t code = data.append(chunk, n < kReadChunk ? n : kReadChunk);
        if (code != 0) return code;
    }
    int32_t code = hmac.init(id, key.data(), key.length());
    if (code == 0) code = hmac.update(data.data(), data.length());
    if (code == 0) code = hmac.finish();
    if (code != 0) return code;
    const int32_t whole = hmac.digest().length();
    // -1 asks for the whole HMAC; so does any other negative length, so no negative count reaches the stream.
    const int32_t n = outputLength < 0 || outputLength > whole ? whole : outputLength;
    output.writeText(hmac.digest().data(), n);
    return kOk;
}

}  // namespace

int32_t hmacStream(DataStreamIo& input, DataStreamIo& output, const StringBuffer& keyText, int32_t id,
                   int32_t outputLength) noexcept {
    StringBuffer key;
    const int32_t code =
        keyText.startsWith("0x") ? key.appendFromHex(keyText.data() + 2) : key.assignString(keyText.data());
    if (code != 0) return code;
    HmacContext hmac;
    const int32_t result = computeHmac(input, output, key, id, outputLength, hmac);
    hmac.release();
    key.wipe();
    return result;
}

}  // namespace dorvane::components
