#pragma once
// One agent connection to a collector: connects over TCP (clear text), sends `count` envelopes as frames at
// an optional rate while it reads and checks the acknowledgements (ack_checker.h), and ends when every byte
// sent has been acknowledged, or on the first failure: connect error, protocol error, "ERROR_SHUTDOWN", the
// collector closing the connection, or no acknowledgement for `timeoutMs` once everything is sent.
// Blocking; one thread per session. The sockets are non-blocking inside, so a collector that stops reading
// (its queue is full) never keeps its acknowledgements from being read.

#include <cstdint>
#include <string>

#include "tools/vl_agent/envelope_builder.h"

namespace dorvane::velmora::vlagent {

struct SessionPlan {
    std::string host = "127.0.0.1";
    uint16_t port = 5000;
    EnvelopeDescription envelope;
    int64_t count = 1;
    bool deflate = false;
    double rate = 0;  // envelopes per second, 0 for as fast as possible
    int timeoutMs = 30000;
};

struct SessionResult {
    int64_t envelopes = 0;  // framed and sent
    int64_t records = 0;    // event-log records in them
    int64_t bytesSent = 0;
    int64_t acknowledgements = 0;
    int64_t acknowledgedBytes = 0;
    double seconds = 0;  // from connected to the last acknowledgement
    std::string error;   // empty on success
};

SessionResult runSession(const SessionPlan& plan);

// "host:port" (a literal IPv6 address in brackets); false for anything else.
bool parseEndpoint(const std::string& text, std::string& host, uint16_t& port);

}  // namespace dorvane::velmora::vlagent
