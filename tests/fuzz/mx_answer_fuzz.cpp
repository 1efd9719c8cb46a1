// libFuzzer target: MxCore::parseAnswer over arbitrary datagrams. Each input is tried twice: as a whole
// message (with the id and QR bit of the outstanding query, so it gets past the first checks), and as the
// answer section behind a valid header and question (its first byte as the record count). AddressSanitizer
// reports any read outside the datagram.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "components/net/mx_component.h"

using dorvane::components::MxCore;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static MxCore* core = [] {
        auto* c = new MxCore;
        c->setRemoteHost("127.0.0.1");
        c->setRemotePort(53);
        return c;
    }();
    if (size > 4096) return 0;

    std::vector<char> message(data, data + size);
    if (size >= 3) {
        message[0] = 0x12;
        message[1] = 0x34;
        message[2] = char(message[2] | 0x80);
    }
    core->expectAnswer(0x1234, "ab.c");
    core->parseAnswer(message.data(), int32_t(message.size()), "127.0.0.1", 53);

    const uint8_t head[] = {0x12, 0x34, 0x85, 0x80, 0, 1,   0, 0, 0,  0, 0,
                            0,    2,    'a',  'b',  1, 'c', 0, 0, 15, 0, 1};
    std::vector<char> framed(head, head + sizeof head);
    framed[7] = char(size > 0 ? data[0] % 8 : 0);
    framed.insert(framed.end(), data + (size > 0 ? 1 : 0), data + size);
    core->expectAnswer(0x1234, "ab.c");
    core->parseAnswer(framed.data(), int32_t(framed.size()), "127.0.0.1", 53);
    return 0;
}
