#pragma once
// Addresses, this computer's name and fresh identifiers. All functions are reentrant and never throw.

#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <string>

namespace dorvane {

// Dotted IPv4 text → number, first part in the top byte. Empty parts are skipped, fewer than four parts leave
// the low bytes 0 ("10.1" is 10.1.0.0), parts are not range-checked (a part above 255 spills into the byte
// above; parts after the fourth are ORed into the low byte).
uint32_t parseIpv4(const std::string& text);
// True for a dotted-quad text of 7 to 15 characters: digits and exactly three dots, no two dots in a row, no
// dot at either end, at most three digits in a group (the last may hold four, "0255"), every part at most
// 255. A null text is not valid.
bool isValidIpv4(const char* text);
// "10.20.30.40" → "40.30.20.10" (the reverse-lookup name without ".IN-ADDR.ARPA"); empty unless the text has
// exactly four non-empty parts.
std::string ipToPtrName(const std::string& text);
// The DNS host name, or with `fullyQualified` the fully qualified name, in lower case; empty if unknown.
std::string getComputerName(bool fullyQualified);
// A random version-4 identifier, from a generator of its own (no state shared between threads).
boost::uuids::uuid newRandomUuid();

}  // namespace dorvane
