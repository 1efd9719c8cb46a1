#pragma once
// The connections of the end-to-end benchmark's two feeders (envelope_feeder, syslog_line_feeder): clear
// text, or TLS on vl_agent's own OpenSSL client (tls_client.h), so that both servers of a TLS run face the
// same client code. Everything here runs before or after the timed span: the connect, the handshake and (for
// the collector) the authentication line before it, the closing after it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/vl_agent/byte_stream.h"
#include "tools/vl_agent/tls_client.h"

namespace dorvane::velmora::bench {

// A connected, non-blocking loopback socket with its byte stream.
struct FeederConnection {
    FeederConnection() = default;
    FeederConnection(const FeederConnection&) = delete;
    FeederConnection& operator=(const FeederConnection&) = delete;
    ~FeederConnection();

    int fd = -1;
    std::unique_ptr<vlagent::TlsConnection> tls;  // null: clear text
    std::unique_ptr<vlagent::PlainStream> plain;
    vlagent::ByteStream& stream() { return tls ? static_cast<vlagent::ByteStream&>(*tls) : *plain; }
};

// The feeders' common options: "--tls CERT" before the positional arguments makes every connection TLS,
// trusting only the certificate in CERT (PEM or DER). Removes the option from `args`; false with `error` on a
// missing or unreadable file. `context` stays null without the option.
bool takeTlsOption(std::vector<std::string>& args, std::shared_ptr<const vlagent::TlsClientContext>& context,
                   std::string& error);

// Connects to 127.0.0.1:`port`; with `context`, completes the handshake and, when `authLine` is not empty,
// sends it and needs "AUTH_SUCCESS\n" back (nothing after it is read). False with `error`.
bool openConnection(uint16_t port, const vlagent::TlsClientContext* context, const std::string& authLine,
                    FeederConnection& connection, std::string& error);

// Waits until the socket is ready for `events`; false after `timeoutMs` without.
bool waitReady(int fd, short events, int timeoutMs);

// Ends the connection without losing what was sent: close_notify (TLS), the write side shut, then reads until
// the peer closes or `timeoutMs` passes (closing with unread bytes, a TLS session ticket say, would reset the
// connection and could drop what the peer has not read yet).
void closeConnection(FeederConnection& connection, int timeoutMs);

// The TCP payload bytes a connection has had acknowledged by the peer and has received so far, as the kernel
// counts them (TLS records and handshakes included, a segment sent twice once); zeros when the kernel cannot
// tell.
struct WireBytes {
    uint64_t sent = 0;
    uint64_t received = 0;
};
WireBytes wireBytes(int fd);

// This process's CPU seconds so far (user + system).
double processCpuSeconds();

}  // namespace dorvane::velmora::bench
