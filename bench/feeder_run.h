#pragma once
// The timed part shared by the end-to-end benchmark's two feeders (envelope_feeder, syslog_line_feeder): the
// byte streams are built before the clock starts, so during it a feeder only writes them from memory, in
// writes as large as the socket takes, and (for the collector) reads the acknowledgements in bulk between
// writes, checking every one. Both feeders run this same code, so they cost the same per byte sent.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench/feeder_connection.h"
#include "tools/vl_agent/tls_client.h"

namespace dorvane::velmora::bench {

// What one connection sends: its bytes and, over TLS, the authentication line sent (before the clock) when
// not empty.
struct FeederStream {
    std::vector<uint8_t> bytes;
    std::string authLine;
};

// Sends all of `data` on `connection`. With `acknowledged`, reads and checks the receiver's acknowledgements
// until every byte sent is acknowledged (a wrong, missing or surplus acknowledgement is an error); without,
// reads nothing. "" on success, else the error.
std::string sendStream(FeederConnection& connection, const uint8_t* data, size_t size, bool acknowledged);

// Lets the kernel read every page of `data` once (into a scratch memory file), before the clock. On some
// virtual machines the kernel's first read of a user page costs many times the copy; without this the first
// send of each page pays it, charged to the feeder that sends more bytes and slowing the sending itself.
void primeForSending(const uint8_t* data, size_t size);

// The whole run of a feeder named `name`: connects one connection per stream to 127.0.0.1:`port` (TLS when
// `tls`), primes the streams, prints "start <seconds since 1970>", sends every stream on its own thread, then
// prints "<name>: sent [and acknowledged] RECORDS records over K connections in S s", "cpu <seconds>" (the
// process's CPU time over the sending) and, once the connections are closed, "wire <application bytes> <TCP
// bytes sent> <TCP bytes received>" (the TCP payload as the kernel counts it, acknowledged by the receiver,
// over the sending and the closing, TLS records included). Returns the exit code: 0, or 1 with the error on
// stderr.
int runFeeder(const char* name, uint16_t port, const vlagent::TlsClientContext* tls,
              const std::vector<FeederStream>& streams, bool acknowledged, long records);

// "--dump DIR" as the first argument: removes "--dump" (DIR takes the place of HOST:PORT) and returns DIR.
std::optional<std::string> takeDumpOption(std::vector<std::string>& args);

// Writes every stream to DIR (made if missing) as stream-N.bin and, when it has one, its authentication line
// as auth-N.txt (N from 1), for an independent sender of the same bytes. Returns the exit code as above.
int dumpStreams(const char* name, const std::string& dir, const std::vector<FeederStream>& streams);

}  // namespace dorvane::velmora::bench
