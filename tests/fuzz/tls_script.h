// One end of an established TLS session run as a fuzz input's script, for the targets that put a real OpenSSL
// peer in front of our own TLS code. The script is a series of steps, each a byte (the step, its low three
// bits), a two-byte big-endian length and that many bytes (fewer when the script ends); each target maps
// step numbers to what they do, so that its seeds keep their meaning. The caller completed the handshake and
// frees the session; the script ends with close_notify unless a step already sent it.
#pragma once

#include <fcntl.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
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
    kRecordPerByte,           // each of the bytes as application data in a record of its own, paced
    // the bytes as application data and, in the same write behind them, the start of a renegotiation before
    // TLS 1.3 (on TLS 1.3 a key update that asks the other end to update too): the other end reads the data
    // and the handshake's first message together; the handshake is then completed
    kDataThenRenegotiate,
    // on TLS 1.3 a key update for each of the bytes (at most 256; one whose byte is odd asks the other end to
    // update too), all of them in one write and no data: requests that come while the other end is silent
    kKeyUpdates,
    // before TLS 1.3 the start of a renegotiation and, in the same write behind it, the bytes as application
    // data (TLS 1.2 lets this end go on sending data until the other end's new hello), then the handshake is
    // run as this end reads (what the other end sends meanwhile is dropped); on TLS 1.3 a key update that
    // asks the other end to update too, then the bytes
    kRenegotiateThenData,
    kNothing,
};

namespace detail {

// The bytes of `ssl` written by `write` go out in one write on `fd`, `write` ending without waiting for the
// other end (the socket does not block meanwhile).
inline void writeTogether(SSL* ssl, int fd, const std::function<void()>& write) {
    BIO* socket = SSL_get_wbio(ssl);
    BIO_up_ref(socket);
    BIO* held = BIO_new(BIO_s_mem());
    SSL_set0_wbio(ssl, held);
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    write();
    ::fcntl(fd, F_SETFL, flags);
    char* bytes = nullptr;
    const long n = BIO_get_mem_data(held, &bytes);
    if (n > 0) ScriptedPeer::sendAll(fd, bytes, size_t(n));
    SSL_set0_wbio(ssl, socket);
}

}  // namespace detail

// `pace` runs after each record of a kRecordPerByte step (a target waits there for the other end to read it).
inline void runTlsScript(SSL* ssl, int fd, const std::string& script, const TlsStep (&steps)[8],
                         const std::function<void()>& pace = {}) {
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
            case TlsStep::kRecordPerByte:
                for (size_t i = 0; i < n; ++i) {
                    if (SSL_write(ssl, bytes + i, 1) != 1) break;
                    if (pace) pace();
                }
                continue;
            case TlsStep::kDataThenRenegotiate:
                detail::writeTogether(ssl, fd, [&] {
                    if (n > 0) SSL_write(ssl, bytes, int(n));
                    if (tls13 ? SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) == 1
                              : SSL_renegotiate(ssl) == 1)
                        SSL_do_handshake(ssl);
                });
                if (!tls13) SSL_do_handshake(ssl);
                continue;
            case TlsStep::kKeyUpdates:
                if (tls13)
                    detail::writeTogether(ssl, fd, [&] {
                        for (size_t i = 0; i < std::min(n, size_t(256)); ++i)
                            if (SSL_key_update(ssl, (bytes[i] & 1) ? SSL_KEY_UPDATE_REQUESTED
                                                                   : SSL_KEY_UPDATE_NOT_REQUESTED) != 1 ||
                                SSL_do_handshake(ssl) != 1)
                                break;
                    });
                continue;
            case TlsStep::kRenegotiateThenData:
                detail::writeTogether(ssl, fd, [&] {
                    if (tls13 ? SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) == 1
                              : SSL_renegotiate(ssl) == 1)
                        SSL_do_handshake(ssl);
                    if (n > 0) SSL_write(ssl, bytes, int(n));
                });
                // A server's request is answered by the other end's hello, which only a read takes in.
                while (!tls13 && SSL_renegotiate_pending(ssl)) {
                    char scratch[4096];
                    if (SSL_read(ssl, scratch, int(sizeof scratch)) <= 0) break;
                }
                continue;
            case TlsStep::kNothing:
                continue;
        }
        if (n > 0) SSL_write(ssl, bytes, int(n));  // the step's bytes as application data
    }
    if (open) SSL_shutdown(ssl);
}

// The steps of the targets whose script is an agent's in front of our TLS server (the numbers their inputs
// use).
inline constexpr TlsStep kClientSteps[8] = {
    TlsStep::kData,         TlsStep::kRaw,           TlsStep::kKeyUpdateOrRenegotiate, TlsStep::kAlert,
    TlsStep::kCloseThenRaw, TlsStep::kRecordPerByte, TlsStep::kDataThenRenegotiate,    TlsStep::kKeyUpdates};

// An OpenSSL client of our TLS server on the connected socket `fd` (closed here): it completes a real
// handshake (TLS 1.2, or up to TLS 1.3 when `tls13`; asking for a maximum fragment length of 512 bytes, RFC
// 6066, when `shortFragments`), runs `script` with kClientSteps, ends its sending and reads what the server
// sends until it closes. A step that waits on the server (a renegotiation it refuses) waits a bounded time.
inline void runScriptedClient(SSL_CTX* context, int fd, bool tls13, const std::string& script,
                              const std::function<void()>& pace, bool shortFragments = false) {
    ScriptedPeer::boundWaits(fd);
    SSL* ssl = SSL_new(context);
    SSL_set_max_proto_version(ssl, tls13 ? TLS1_3_VERSION : TLS1_2_VERSION);
    if (shortFragments) SSL_set_tlsext_max_fragment_length(ssl, TLSEXT_max_fragment_length_512);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) runTlsScript(ssl, fd, script, kClientSteps, pace);
    SSL_free(ssl);
    ScriptedPeer::endSending(fd);
    ::close(fd);
}

}  // namespace fuzzing
