#pragma once
// Turns envelopes into agent frames (version 1, plain or deflated) and writes them to a file or standard
// output.

#include <cstdint>
#include <cstdio>
#include <vector>

#include "pb_main.pb.h"

namespace dorvane::velmora::vlagent {

// Serialises `envelope` and frames it. False when the envelope is incomplete (an agent never sends one), its
// carried payload is too small or too large for a receiver to accept, or deflating fails.
bool frameEnvelope(const PBData& envelope, bool deflate, std::vector<uint8_t>& frame);

// Writes all bytes; false on a write error.
bool writeAll(std::FILE* out, const std::vector<uint8_t>& bytes);

}  // namespace dorvane::velmora::vlagent
