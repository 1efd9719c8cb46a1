// One end of an established TLS session run as a fuzz input's script, for the targets that put a real OpenSSL
// peer in front of our own TLS code. The script is a series of steps, each a byte (the step, its low three
// bits), a two-byte big-endian length and that many bytes (fewer when the script ends); each target maps
// step numbers to what they do, so that its seeds keep their meaning. The caller completed the handshake and
// frees the session; the script ends with close_notify unless a step already sent it.
#pragma once

#include <openssl/ssl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/fuzz/fuzz_peer.h"

namespace fuzzing {

enum class TlsStep {
    kData,         // the bytes as application data
    kRaw,          // the bytes raw into the stream (records of their own, damaged or foreign)
    kKeyUpdate,    // on TLS 1.3 a key update (the bytes' first byte odd: the other end is asked to update too)
    kRenegotiate,  // before TLS 1.3 a renegotiation
    kKeyUpdateOrRenegotiate,  // whichever of the two the session's version has
    kAlert,                   // an alert in clear text, its level and description the bytes' first two
    kCloseThenRaw,            // close_notify, then the bytes raw (clear text behind the end of the session)
    kNothing,
};

inline void runTlsScript(SSL* ssl, int fd, const std::string& script, const TlsStep (&steps)[8]) {
    const auto* p = reinterpret_cast<const uint8_t*>(script.data());
    bool open = true;
    for (size_t at = 0; open && at + 3 <= script.size();) {
        const TlsStep step = steps[p[at] & 7];
        const size_t n = std::min(size_t(p[at + 1]) << 8 | p[at + 2], script.size() - at - 3);
        const uint8_t* bytes = p + at + 3;
        at += 3 + n;
        const bool tls13 = SSL_version(ssl) == TLS1_3_VERSION;
        switch (step) {
            case TlsStep::kData:
                break;
            case TlsStep::kRaw:
                ScriptedPeer::sendAll(fd, bytes, n);
                continue;
            case TlsStep::kKeyUpdate:
            case TlsStep::kRenegotiate:
            case TlsStep::kKeyUpdateOrRenegotiate: {
                const bool update = tls13 && step != TlsStep::kRenegotiate;
                const bool renegotiate = !tls13 && step != TlsStep::kKeyUpdate;
                if (update) {
                    SSL_key_update(ssl, n > 0 && (bytes[0] & 1) ? SSL_KEY_UPDATE_REQUESTED
                                                                : SSL_KEY_UPDATE_NOT_REQUESTED);
                    SSL_do_handshake(ssl);
                } else if (renegotiate && SSL_renegotiate(ssl) == 1) {
                    SSL_do_handshake(ssl);
                }
                break;
            }
            case TlsStep::kAlert: {
                const uint8_t alert[7] = {0x15, 0x03, 0x03, 0x00, 0x02, uint8_t(n > 0 ? bytes[0] : 2),
                                          uint8_t(n > 1 ? bytes[1] : 40)};
                ScriptedPeer::sendAll(fd, alert, sizeof alert);
                continue;
            }
            case TlsStep::kCloseThenRaw:
                SSL_shutdown(ssl);
                ScriptedPeer::sendAll(fd, bytes, n);
                open = false;
                continue;
            case TlsStep::kNothing:
                continue;
        }
        if (n > 0) SSL_write(ssl, bytes, int(n));  // the step's bytes as application data
    }
    if (open) SSL_shutdown(ssl);
}

}  // namespace fuzzing
