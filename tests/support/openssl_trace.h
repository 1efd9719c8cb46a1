// What the openssl command's TLS tools print with -msg, read back by tests that drive `openssl s_client` or
// `openssl s_server` as the peer.
#pragma once

#include <cstddef>
#include <string>

namespace velmora_test {

// The TLS 1.3 KeyUpdate messages in a -msg trace that the tool received ("<<<") or sent (">>>"), each with
// the hex line of its body: "18 00 00 01 01" for an update that asks the other side to update too, "... 00"
// else. Counts those whose request byte is `request` (0 or 1), or every one when `request` is negative.
inline size_t keyUpdatesIn(const std::string& trace, bool received, int request = -1) {
    const std::string header =
        std::string(received ? "<<<" : ">>>") + " TLS 1.3, Handshake [length 0005], KeyUpdate";
    size_t count = 0;
    for (size_t at = trace.find(header); at != std::string::npos; at = trace.find(header, at + 1)) {
        if (request < 0) {
            ++count;
            continue;
        }
        const size_t body = trace.find("18 00 00 01 0", at + header.size());
        if (body != std::string::npos && body + 13 < trace.size() && trace[body + 13] == char('0' + request))
            ++count;
    }
    return count;
}

}  // namespace velmora_test
