#pragma once
// Decoded envelopes kept for reuse. Parsing a frame into a new envelope allocates every record's messages and
// strings, and the last holder of a delivered envelope frees them all again, on an action thread, the busiest
// stage of the ingest. Instead the last holder hands its envelope object back here whole, and the decoding
// threads parse later frames into those (each thread keeps the emptied objects that taking leaves it, to
// share its next envelopes in, so that envelope objects go round and are neither made nor destroyed): a parse
// clears what it parses into but keeps the records' messages and the strings' buffers, so parsing into a used
// envelope allocates little. What is kept is bounded: at most kKeptEnvelopes envelopes of at most kKeptBytes
// encoded bytes together (the decoding threads decode ahead of the actions in bursts, so the pool must span a
// burst's envelopes to be of use), none whose encoded size passed kLargestKept when it came back; and one in
// kRenewEvery that come back is freed all the same, because a cleared envelope still holds the buffers of the
// largest records it has held: kept storage lives for a few uses, not for ever. Everything else is freed as
// before. Thread-safe.

#include <cstddef>
#include <memory>

#include "pb_main.pb.h"

namespace dorvane::velmora::envelope_pool {

constexpr size_t kKeptEnvelopes = 1024;
constexpr size_t kKeptBytes = size_t(4) << 20;
constexpr size_t kLargestKept = size_t(64) << 10;
constexpr unsigned kRenewEvery = 16;
// Locks the pool is cut into (see envelope_pool.cpp); the bounds above are shared out evenly among them.
constexpr size_t kShards = 8;

// Gives `fresh`, a newly made envelope about to be parsed into, a kept envelope's storage (when there is
// one). Its old contents remain until the parse clears them.
void takeInto(PBData& fresh);

// Shares `envelope` (moved in) read-only; it comes back to the pool when its last holder lets it go.
// `encodedSize`: its encoded size, for the bound.
std::shared_ptr<const PBData> share(PBData&& envelope, size_t encodedSize);

// How many envelopes are kept now (for tests).
size_t keptCount();

}  // namespace dorvane::velmora::envelope_pool
