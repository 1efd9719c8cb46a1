#pragma once
// The longest prefix of a message's bytes that parses as a whole message (every required field present),
// shorter than the bytes themselves: what parsing the first n bytes for every n from size - 1 down to 1
// finds, at a cost that grows linearly with the size instead of with its square.
//
// Why it is enough to look at a few prefixes: the parser stops successfully only at its limit and between two
// fields of the top level (a field that runs past the limit, a zero tag or an end-group tag fails the parse),
// so a prefix that parses ends where a top-level field ends. Those ends are found by one walk over the
// fields; parsing the fields one after the other is what parsing them together does (protocol buffers merge),
// so each field is parsed once on its own, and what it sets is followed level by level (required fields,
// sub-messages, records of repeated fields) to know after each field whether the message so far is
// initialized. The prefixes that end there are then parsed with ParseFromArray, the longest first, so the
// answer is the parser's own.
//
// For messages of proto2 without oneofs, maps and extensions (the envelope's schema has none of them: a oneof
// member would clear another, which this does not follow).
// Returns the prefix's length, with `message` holding its parse, or 0 (no prefix parses; `message` is then
// cleared). The caller silences the library's log (an uninitialized parse logs the missing fields).

#include <google/protobuf/message.h>

#include <cstddef>
#include <cstdint>

namespace dorvane::velmora::collector {

size_t longestParsablePrefix(const uint8_t* data, size_t size, google::protobuf::Message& message);

}  // namespace dorvane::velmora::collector
