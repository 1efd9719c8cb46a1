#pragma once
// Which part of a sent protocol line is a credential, so that traces show the line without it. The same rule
// serves the RecordToFile trace and the mail component's Trace event: "PASS ", "Authorization:" and
// "Proxy-Authorization:" keep their keyword; "AUTH <mechanism> <response>" keeps the command and the
// mechanism; a line sent in answer to a server challenge (SMTP's "334") is a credential whole. Keywords
// compare without case. Pure functions; no state, no allocation besides the output buffer.

#include <cstdint>

#include "components/runtime/string_buffer.h"

namespace dorvane::components {

// Bytes of the line (without its CR LF) to keep in the clear before "****"; -1 when it carries no credential.
int32_t credentialKeep(const char* line, int32_t length, bool afterChallenge) noexcept;

// `out` becomes the line as a trace shows it: the kept bytes and "****" when the line carries a credential
// beyond them, else the line unchanged. 0 or 200.
int32_t maskCredentialLine(const char* line, int32_t length, bool afterChallenge, StringBuffer& out) noexcept;

// True when a received reply asks for the next credential ("334", SMTP AUTH).
bool isCredentialChallenge(const char* reply, int32_t length) noexcept;

}  // namespace dorvane::components
