// libFuzzer target for the MIME reader: the input after its first byte is a message (headers, body, parts
// behind their boundaries), parsed from memory as the component's parse operation does; every part's fields
// are read and the parsed message is encoded again (the encoders on what a message brought). The first byte
// sets the flags (MIME-Version required, sanitised file names, Japanese charset handling). The header text
// also goes through the encoded-word decoder. ASan reports any read or write outside a buffer.
#include <cstdint>
#include <cstring>
#include <string>

#include "components/mail/header_decoding.h"
#include "components/mail/mime_builder.h"

using namespace dorvane::components;

namespace {
size_t sink = 0;  // keeps the reads from being optimised away

bool fixedBytes(uint8_t* out, int32_t n) {
    std::memset(out, 0x5A, size_t(n));
    return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1 << 16)) return 0;
    const uint8_t flags = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);  // the text ends at a NUL
    MimeBuilder mime;
    mime.setRandomSource(fixedBytes);
    mime.setRequireMimeVersion(flags & 1);
    mime.setSanitizeFileNames(flags & 2);
    mime.setCharsetMode((flags >> 2) & 1);
    if (mime.setMessageTarget(text.c_str()) != 0) return 0;
    if (mime.build(MimeBuilder::kParseMemory) == 0) {
        for (int32_t i = 0; mime.part(i) != nullptr; ++i) {
            const MimePart& part = *mime.part(i);
            sink += std::strlen(mime.partContentType(i)) + size_t(mime.partEncoding(i) + 1) +
                    size_t(part.data.length()) + size_t(part.filename.length()) + size_t(part.name.length());
        }
        mime.build(MimeBuilder::kEncodeToMemory);
    }
    StringBuffer decoded;
    decodeEncodedWords(decoded, text.c_str(), int32_t(std::strlen(text.c_str())), 65001);
    return 0;
}
