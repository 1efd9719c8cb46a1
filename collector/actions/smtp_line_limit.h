#pragma once
// A plain-text mail body made fit for servers that hold SMTP's line limit: a text line may carry at most 998
// octets before its CRLF, and a strict server refuses the whole mail for one longer line.
//
// withSmtpLineLimit returns the body with every line longer than the limit broken into lines within it by an
// inserted CRLF: after the last blank (space or tab) the line's next 998 octets hold, so the words stay whole
// and taking the inserted line ends out gives the text back; without such a blank at the limit, stepped back
// over UTF-8 continuation bytes so no character is split. A line that starts with '.' is sent with its dot
// doubled, so such a line (also the rest of a broken line) is held to 997 octets. CR and LF both end a line
// (the data phase writes either as CRLF) and are kept as they are, as are the lines within the limit.
// Pure: no state, any thread.

#include <cstddef>
#include <string>

namespace dorvane::velmora::collector {

constexpr size_t kSmtpLineLimit = 998;  // octets before the CRLF

std::string withSmtpLineLimit(const std::string& body);

}  // namespace dorvane::velmora::collector
