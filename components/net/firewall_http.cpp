// HTTP CONNECT tunnels: without authentication or with Basic (type 1, the reply read raw), and with NTLM,
// Negotiate (types 4, 5) or Digest (type 6), whose challenge responses are read as lines.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "components/net/firewall.h"
#include "components/net/tcp_client.h"
#include "components/runtime/result_codes.h"

namespace dorvane::components {
namespace {

// "CONNECT host:port HTTP/1.0\r\n" and the given header lines, then the empty line.
int32_t buildConnect(StringBuffer& out, const StringBuffer& host, int32_t port, const char* headers) {
    // Each append runs only while the previous one returned kOk, so the first failing code is
    // returned and the rest are skipped. The headers text goes in verbatim: "\r\n" closes the head
    // at once, "" leaves it open for further header lines, and a header name such as "Host: "
    // expects the caller to append its value.
    char portText[16];
    std::snprintf(portText, sizeof portText, "%d", port);
    int32_t rc = out.appendString("CONNECT ");
    if (rc == kOk) rc = out.appendBuffer(host);
    if (rc == kOk) rc = out.appendString(":");
    if (rc == kOk) rc = out.appendString(portText);
    if (rc == kOk) rc = out.appendString(" HTTP/1.0\r\n");
    if (rc == kOk) rc = out.appendString(headers);
    return rc;
}

// The status code of a status line: the number after the first blank (0 when there is none).
int32_t statusCode(const char* line) {
    // For "HTTP/1.1 407 Proxy Authentication Required" the first loop stops at the blank and the
    // second skips it, so strtol reads 407; a line with no blank leaves p at the terminator, and
    // strtol then yields 0, as it does for any non-numeric text.
    const char* p = line;
    while (*p && *p != ' ') ++p;
    while (*p == ' ') ++p;
    return int32_t(std::strtol(p, nullptr, 10));
}

// The offset just past the end of a reply head ("\r\n\r\n" or "\n\n"), or -1.
int32_t headEnd(const ShortStringBuffer& reply) {
    // Both searches start at offset 0. For "HTTP/1.0 200 OK\r\n\r\n", crlf is 15 and lf is -1,
    // since "\r\n\r\n" holds no "\n\n", so the result is 19. A bare "\n\n" that starts before crlf
    // + 2 wins instead: in "a\n\nb\r\n\r\n", lf is 1 and crlf is 4, so the result is 3.
    const int32_t crlf = reply.find("\r\n\r\n", 0);
    const int32_t lf = reply.find("\n\n", 0);
    if (crlf >= 0 && (lf < 0 || crlf + 2 <= lf)) return crlf + 4;
    return lf >= 0 ? lf + 2 : -1;
}

}  // namespace

// --- Type 1
// --------------------------------------------------------------------------------------------------

bool Firewall::startHttpBasic() noexcept {
    StringBuffer request;
    int32_t rc;
    if (user_.isEmpty() && password_.isEmpty()) {
        // With neither a user nor a password, the "\r\n" header text is the empty line that ends
        // the request, so no Proxy-Authorization header is sent.
        rc = buildConnect(request, owner_.remoteHostText_, owner_.remotePort_, "\r\n");
    } else {
        StringBuffer login;
        rc = login.appendBuffer(user_);
        if (rc == kOk) rc = login.appendString(":");
        if (rc == kOk) rc = login.appendBuffer(password_);
        // The head is left open here so that the Basic header, and then the closing "\r\n\r\n",
        // can follow the CONNECT line.
        if (rc == kOk) rc = buildConnect(request, owner_.remoteHostText_, owner_.remotePort_, "");
        if (rc == kOk) rc = request.appendString("Proxy-Authorization: Basic ");
        if (rc == kOk) rc = request.appendBase64(login.data(), login.length(), false, 0);
        if (rc == kOk) rc = request.appendString("\r\n\r\n");
        // The user:password text is wiped whatever rc is, before any early return.
        login.wipe();
    }
    if (rc != kOk) {
        fail(kOutOfMemoryText);
        return false;
    }
    const bool sent = sendRequest(request.data(), request.length());
    // The request carries the encoded login, so it is wiped once sent, whether or not sending
    // succeeded.
    request.wipe();
    return sent;
}

// The raw reply accumulates in reply_ across calls; returning 0 means more bytes are needed.
int32_t Firewall::filterHttpBasic(const char* data, int32_t length) noexcept {
    if (reply_.append(data, length) != kOk) return fail(kOutOfMemoryText);
    // A reply of at most 9 bytes, such as just "HTTP/1.0 ", cannot yet hold a status digit.
    if (reply_.length() <= 9) return 0;
    const int32_t lineEnd = reply_.indexOfChar('\n', 0);
    const int32_t end = headEnd(reply_);
    // The length limit applies only while no end of head has been found.
    if (end < 0 && reply_.length() > kMaxReply) return fail("Firewall error: the proxy's reply is too long.");
    // The status decides once its line is whole: a 2xx waits for the end of the reply's head.
    if (lineEnd < 0) return 0;
    // A 2xx only succeeds once the whole head is buffered, and succeed gets the offset just past
    // it: 19 for "HTTP/1.0 200 OK\r\n\r\n".
    if (const int32_t code = statusCode(reply_.data()); code >= 200 && code <= 299) {
        if (end < 0) return 0;
        return succeed(end);
    }
    // Any other status, including 0 from an unreadable line, ends the negotiation. onError
    // receives the whole buffered reply, while the error text keeps only the first line.
    endNegotiation();
    owner_.onError(kFirewallFailed, reply_.data());
    // "Firewall error. " and the status line, with a final period.
    const int32_t cut = int32_t(std::strcspn(reply_.data(), "\r\n"));
    char text[300];
    // The status line is capped at 280 bytes, so "Firewall error. " (16 bytes), the line and a
    // period still fit the 300-byte buffer.
    std::snprintf(text, sizeof text, "Firewall error. %.*s", cut > 280 ? 280 : int(cut), reply_.data());
    const size_t n = std::strlen(text);
    if (n > 0 && text[n - 1] != '.') std::snprintf(text + n, sizeof text - n, ".");
    owner_.setErrorText(text);
    // reply_ is cleared before raiseConnected, whose return value becomes this filter's result.
    reply_.clear();
    return owner_.raiseConnected(kFirewallFailed);
}

// --- Types 4, 5 and 6
// ----------------------------------------------------------------------------------------

const char* Firewall::scheme() const noexcept {
    // Any type other than 4 or 5, type 6 among them, yields "Digest".
    return type_ == 4 ? "NTLM" : type_ == 5 ? "Negotiate" : "Digest";
}

// The tunnel's EOL is set to CRLF so that the proxy's reply reaches filterHttpAuth as lines.
// Digest first sends a CONNECT without credentials to draw a challenge. NTLM and Negotiate instead
// send their first token, made from an empty challenge.
bool Firewall::startHttpAuth() noexcept {
    line_.clear();
    resetCounts();
    if (!useTunnelEol("\r\n", 2)) {
        fail(kOutOfMemoryText);
        return false;
    }
    StringBuffer request;
    int32_t rc;
    if (type_ == 6) {
        // The DigestState is allocated once with nothrow new and then reused, being reset for each
        // attempt; a failed allocation is reported as out of memory.
        if (!digest_) digest_.reset(new (std::nothrow) DigestState);
        if (!digest_) {
            fail(kOutOfMemoryText);
            return false;
        }
        digest_->reset();
        // The Digest response covers the request target of the CONNECT line.
        char port[16];
        // For host "h" and port 443, digestUri_ becomes "h:443". That same text appears in the
        // CONNECT line, the Host header and the Digest request set later.
        std::snprintf(port, sizeof port, ":%d", owner_.remotePort_);
        rc = digestUri_.copyFrom(owner_.remoteHostText_);
        if (rc == kOk) rc = digestUri_.appendString(port);
        if (rc == kOk) rc = buildConnect(request, owner_.remoteHostText_, owner_.remotePort_, "Host: ");
        if (rc == kOk) rc = request.appendBuffer(digestUri_);
        if (rc == kOk)
            rc = request.appendString(
                "\r\nContent-Length: 0\r\nProxy-Connection: Keep-Alive\r\nPragma: no-cache\r\n\r\n");
    } else {
        // Both owner calls signal failure with any nonzero result, and fail then gets no text of
        // its own.
        if (owner_.startTunnelAuth(scheme(), user_.data(), password_.data()) != 0) {
            fail(nullptr);
            return false;
        }
        StringBuffer token;
        if (owner_.respondTunnelAuth(token, scheme(), owner_.remoteHostText_.data(), "") != 0) {
            fail(nullptr);
            return false;
        }
        rc = buildConnect(request, owner_.remoteHostText_, owner_.remotePort_, "Proxy-Authorization: ");
        if (rc == kOk) rc = request.appendString(scheme());
        if (rc == kOk) rc = request.appendString(" ");
        if (rc == kOk) rc = request.appendBuffer(token);
        if (rc == kOk) rc = request.appendString("\r\nProxy-Connection: Keep-Alive\r\n\r\n");
    }
    if (rc != kOk) {
        fail(kOutOfMemoryText);
        return false;
    }
    // The state is set before sending, so the first reply line is always read as a status line.
    state_ = kStatusLine;
    return sendRequest(request.data(), request.length());
}

// This sends the second CONNECT, answering the challenge read from the first reply. It requires
// that startHttpAuth already created digest_ for type 6, and that reply_ holds the challenge
// parameters for the other types.
bool Firewall::sendAuthorisedRequest() noexcept {
    StringBuffer authorization;
    StringBuffer request;
    int32_t rc;
    if (type_ == 6) {
        // digest_ was filled from the Proxy-Authenticate header by parseDigestChallenge; here it
        // gets the credentials and the CONNECT method and URI.
        digest_->setCredentials(user_.data(), password_.data());
        digest_->setRequest("CONNECT", digestUri_.data(), nullptr, 0);
        if (owner_.buildDigestAuthorization(*digest_, authorization) != 0) {
            // The DigestState's own error text is passed on when it has one.
            fail(digest_->errorText.isEmpty() ? nullptr : digest_->errorText.data());
            return false;
        }
        rc = buildConnect(request, owner_.remoteHostText_, owner_.remotePort_, "Host: ");
        if (rc == kOk) rc = request.appendBuffer(digestUri_);
        if (rc == kOk)
            rc = request.appendString(
                "\r\nContent-Length: 0\r\nProxy-Connection: Keep-Alive\r\nPragma: no-cache\r\n"
                "Proxy-Authorization: ");
        if (rc == kOk) rc = request.appendBuffer(authorization);
        if (rc == kOk) rc = request.appendString("\r\n\r\n");
    } else {
        StringBuffer challenge;
        // reply_ holds whatever readChallengeHeader stored for this scheme, and it is empty if no
        // matching header came.
        if (challenge.copyFrom(reply_) != kOk) {
            fail(kOutOfMemoryText);
            return false;
        }
        if (owner_.respondTunnelAuth(authorization, scheme(), owner_.remoteHostText_.data(),
                                     challenge.data()) != 0) {
            fail(nullptr);
            return false;
        }
        rc = buildConnect(request, owner_.remoteHostText_, owner_.remotePort_, "Proxy-Authorization: ");
        if (rc == kOk) rc = request.appendString(scheme());
        if (rc == kOk) rc = request.appendString(" ");
        if (rc == kOk) rc = request.appendBuffer(authorization);
        if (rc == kOk) rc = request.appendString("\r\nProxy-Connection: Keep-Alive\r\n\r\n");
    }
    if (rc != kOk) {
        fail(kOutOfMemoryText);
        return false;
    }
    if (!sendRequest(request.data(), request.length())) return false;
    // Counts and the line buffer are reset only after a successful send, so the answer's head is
    // read from scratch.
    resetCounts();
    line_.clear();
    state_ = kAnswerStatusLine;
    return true;
}

void Firewall::readChallengeHeader() noexcept {
    // Name and value split at the first ":" outside double quotes; the value starts after the blanks.
    const char* text = line_.data();
    // The quote toggling means that in `Proxy-Authenticate: Digest realm="a:b"` the colon found is
    // the one at 18, not the one inside the quotes.
    int32_t colon = -1;
    bool quoted = false;
    for (int32_t i = 0; i < line_.length(); ++i) {
        if (text[i] == '"') quoted = !quoted;
        if (text[i] == ':' && !quoted) {
            colon = i;
            break;
        }
    }
    if (colon < 0) return;
    const char* value = text + colon + 1;
    while (*value == ' ' || *value == '\t') ++value;
    const auto nameIs = [&](const char* name) {
        // The name must match exactly in length and ignoring case, so "content-length" matches but
        // "Content-Length2" does not.
        return size_t(colon) == std::strlen(name) && strncasecmp(text, name, size_t(colon)) == 0;
    };
    if (nameIs("Content-Length")) {
        const long n = std::strtol(value, nullptr, 10);
        // The length is clamped to 0..0x7FFFFFFF; a value with no digits gives 0.
        expected_ = n < 0 ? 0 : n > 0x7FFFFFFF ? 0x7FFFFFFF : int32_t(n);
        consumed_ = 0;
    } else if (nameIs("Transfer-Encoding")) {
        // The whole value is compared ignoring case, so "gzip, chunked" does not set chunked_.
        if (strcasecmp(value, "chunked") == 0) chunked_ = true;
    } else if (nameIs("Proxy-Authenticate")) {
        // Only the challenge of this tunnel's scheme: a proxy may offer several (Basic among them).
        const char* wanted = scheme();
        const size_t n = std::strlen(wanted);
        // The scheme must be followed by the end of the value or a blank, so "NTLM" and "NTLM abc"
        // match but "NTLMx" does not. For a bare "NTLM" the stored parameters are empty, and a
        // later matching header overwrites earlier ones.
        if (strncasecmp(value, wanted, n) != 0 || (value[n] != 0 && value[n] != ' ')) return;
        const char* parameters = value + n;
        while (*parameters == ' ') ++parameters;
        if (type_ == 6)
            owner_.parseDigestChallenge(*digest_, parameters);
        else
            reply_.assignString(parameters);
    }
}

// Body bytes are counted, not kept. Once the count reaches expected_, the EOL goes back to CRLF
// before the answer is sent, so that the next reply arrives as lines again.
int32_t Firewall::filterRawBody(int32_t length) noexcept {
    consumed_ += length;
    if (consumed_ < expected_) return 0;
    if (!useTunnelEol("\r\n", 2)) return fail(kOutOfMemoryText);
    return sendAuthorisedRequest() ? 0 : kFirewallFailed;
}

// Pieces gather in line_ until complete marks the end of a line. Reading the first reply goes from
// kStatusLine to kChallengeHeaders, then through kRawBody or kChunkSize/kChunkData, or straight
// on, to sendAuthorisedRequest. After that the answer's reply goes from kAnswerStatusLine to
// kAnswerHeaders, and then the tunnel is connected.
int32_t Firewall::filterHttpAuth(const char* data, int32_t length, bool complete) noexcept {
    if (state_ == kRawBody) return filterRawBody(length);
    // The limit is checked on the pending line before appending, so a single overlong line fails
    // even if it arrives in small pieces.
    if (line_.length() + length > kMaxReply) return fail("Firewall error: the proxy's reply is too long.");
    if (line_.append(data, length) != kOk) return fail(kOutOfMemoryText);
    if (!complete) return 0;
    switch (state_) {
        case kStatusLine: {
            const int32_t code = statusCode(line_.data());
            if (type_ == 5 && code >= 200 && code <= 299) {
                // Kerberos inside Negotiate needs one message: the proxy may accept the first CONNECT.
                line_.clear();
                state_ = kAnswerHeaders;
                return 0;
            }
            // Only 401 and 407 carry a challenge; any other status fails with the status line as
            // the text.
            if (code != 401 && code != 407) return httpFailure(line_.data(), line_.data());
            // Counts and reply_ are cleared so that only this reply's headers set the length, the
            // chunking and the challenge.
            resetCounts();
            reply_.clear();
            break;
        }
        case kChallengeHeaders:
            if (!line_.isEmpty()) {
                readChallengeHeader();
                line_.clear();
                return 0;
            }
            line_.clear();
            // A chunked body is read in place of any Content-Length.
            if (chunked_) {
                state_ = kChunkSize;
                return 0;
            }
            if (expected_ > 0) {
                // The body is read as it comes, not as lines: it need not end in a line break.
                if (!useTunnelEol("", 0)) return fail(kOutOfMemoryText);
                state_ = kRawBody;
                return 0;
            }
            // No body announced: the answer goes out at once.
            return sendAuthorisedRequest() ? 0 : kFirewallFailed;
        case kChunkSize:
            if (!line_.isEmpty()) {
                // The chunk size is hexadecimal, so "1a" gives 26; strtol stops at a ";"
                // extension. Empty lines, such as the break after a chunk's data, are skipped in
                // this state.
                const long n = std::strtol(line_.data(), nullptr, 16);
                expected_ = n < 0 ? 0 : n > 0x7FFFFFFF ? 0x7FFFFFFF : int32_t(n);
                consumed_ = 0;
                state_ = kChunkData;
            }
            line_.clear();
            return 0;
        case kChunkData:
            // Each line counts with its line break; the chunk's own closing break ends it.
            consumed_ += line_.length() + 2;
            line_.clear();
            if (consumed_ < expected_) return 0;
            if (expected_ != 0) {
                state_ = kChunkSize;
                return 0;
            }
            return sendAuthorisedRequest() ? 0 : kFirewallFailed;
        case kAnswerStatusLine: {
            const int32_t code = statusCode(line_.data());
            // The answer has to be 2xx; anything else, including a renewed 407, fails.
            if (code < 200 || code > 299) return httpFailure(line_.data(), line_.data());
            break;
        }
        case kAnswerHeaders:
            if (!line_.isEmpty()) {
                line_.clear();
                return 0;
            }
            line_.clear();
            // What follows the head in the buffer is the server's: it goes out under the client's own EOL.
            endNegotiation();
            return owner_.raiseConnected(0);
        // In any other state the finished line is dropped.
        default:
            line_.clear();
            return 0;
    }
    // A status line was accepted: its headers follow.
    line_.clear();
    // Only kStatusLine and kAnswerStatusLine break out of the switch, so each leads to its own
    // header state.
    state_ = state_ == kStatusLine ? kChallengeHeaders : kAnswerHeaders;
    return 0;
}

}  // namespace dorvane::components
