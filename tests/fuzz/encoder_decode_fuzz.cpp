// Feeds arbitrary bytes to every decoder of the mail encoder (base64 strict and lenient, quoted-printable,
// uudecode into memory strict and lenient, yEnc, UTF-7 both forms, base32 both alphabets, hex, XML entities,
// URL, ISO-2022-JP both ways and UTF-8), each reading an exact-size copy of the input through a memory stream
// in text mode, as the dispatcher gives it. Under AddressSanitizer any read outside the input is a crash.

#include <cstdint>
#include <cstring>
#include <memory>

#include "components/mail/encoder_codecs.h"
#include "components/mail/encoder_memory_stream.h"

using namespace dorvane::components;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    std::unique_ptr<char[]> input(new char[size ? size : 1]);
    if (size) std::memcpy(input.get(), data, size);
    for (int decoder = 0; decoder < 16; ++decoder) {
        BufferStream source(input.get(), uint32_t(size), nullptr, nullptr, 0);
        source.setRaw(decoder == 14 || decoder == 15);  // the line-by-line charsets read binary
        StringBuffer out;
        MemoryTargetStream target(out, nullptr, nullptr, 0);
        target.reserve(size * 2 + 2);
        switch (decoder) {
            case 0:
                decodeBase64Stream(source, target, true);
                break;
            case 1:
                decodeBase64Stream(source, target, false);
                break;
            case 2:
                decodeQuotedPrintableStream(source, target);
                break;
            case 3:
            case 4: {
                UudecodeTarget to;
                to.memory = &target;
                to.strictLines = decoder == 3;
                uudecodeStream(source, to);
                break;
            }
            case 5: {
                YdecodeTarget to;
                to.memory = &target;
                decodeYencStream(source, to);
                break;
            }
            case 6:
                decodeUtf7Stream(source, target, 65001, false);
                break;
            case 7:
                decodeUtf7Stream(source, target, 65001, true);
                break;
            case 8:
                decodeBase32Stream(source, target, false);
                break;
            case 9:
                decodeBase32Stream(source, target, true);
                break;
            case 10:
                decodeHexStream(source, target);
                break;
            case 11:
                decodeXmlEntitiesStream(source, target);
                break;
            case 12:
                decodeUrlStream(source, target);
                break;
            case 13:
                convertJisStream(source, target, true);
                break;
            case 14:
                convertJisStream(source, target, false);
                break;
            case 15:
                convertUtf8Stream(source, target, 65001, false);
                break;
        }
        target.finish();
    }
    return 0;
}
