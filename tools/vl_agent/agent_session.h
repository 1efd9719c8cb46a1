#pragma once
// One agent connection to a collector: connects over TCP, sends `count` envelopes as frames at an optional
// rate while it reads and checks the acknowledgements (ack_checker.h), and ends when every byte sent has been
// acknowledged, or on the first failure: connect error, protocol error, "ERROR_SHUTDOWN", the collector
// closing the connection, or no acknowledgement for `timeoutMs` once everything is sent.
// With `tls` set the connection is TLS from its first byte (tls_client.h); after the handshake the session
// sends the authentication line (agent_credentials.h) as one record and needs exactly "AUTH_SUCCESS\n" within
// `timeoutMs` before the first frame; "AUTH_ERROR\n", other bytes, the peer closing or the time-out end it
// with an error that says which. The line itself is not acknowledged. At the end it sends close_notify.
// Blocking; one thread per session. The sockets are non-blocking inside, so a collector that stops reading
// (its queue is full) never keeps its acknowledgements from being read.

#include <cstdint>
#include <memory>
#include <string>

#include "tools/vl_agent/agent_credentials.h"
#include "tools/vl_agent/envelope_builder.h"
#include "tools/vl_agent/tls_client.h"

namespace dorvane::velmora::vlagent {

struct SessionPlan {
    std::string host = "127.0.0.1";
    uint16_t port = 5000;
    EnvelopeDescription envelope;
    int64_t count = 1;
    bool deflate = false;
    double rate = 0;  // envelopes per second, 0 for as fast as possible
    int timeoutMs = 30000;
    std::shared_ptr<const TlsClientContext> tls;  // null: clear text
    AgentCredentials credentials;                 // the authentication line's (TLS only; the host is the
                                                  // envelope's host name)
};

struct SessionResult {
    int64_t envelopes = 0;  // framed and sent
    int64_t records = 0;    // event-log records in them
    int64_t bytesSent = 0;
    int64_t acknowledgements = 0;
    int64_t acknowledgedBytes = 0;
    double seconds = 0;  // from connected to the last acknowledgement
    int handshakes = 0;  // TLS handshakes completed (0 or 1)
    double handshakeSeconds = 0;
    std::string tlsVersion;  // "TLSv1.3" and the like
    std::string error;       // empty on success
};

SessionResult runSession(const SessionPlan& plan);

// "host:port" (a literal IPv6 address in brackets); false for anything else.
bool parseEndpoint(const std::string& text, std::string& host, uint16_t& port);

}  // namespace dorvane::velmora::vlagent
