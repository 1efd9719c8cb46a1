#include "collector/actions/smtp_line_limit.h"

namespace dorvane::velmora::collector {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isLineEnd(char c) { return c == '\r' || c == '\n'; }
bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where the piece of a too long line that starts at `start` ends: after its last blank within `limit` octets,
// otherwise at the limit moved back to the start of the character there. Never `start` itself.
size_t breakPoint(const std::string& text, size_t start, size_t limit) {
    for (size_t i = start + limit; i > start; --i)
        if (isBlank(text[i - 1])) return i;
    size_t cut = start + limit;
    while (cut > start && isContinuation(text[cut])) --cut;
    // Only continuation bytes (no UTF-8 text): the limit, as nothing is split that was whole.
    return cut > start ? cut : start + limit;
}

}  // namespace

std::string withSmtpLineLimit(const std::string& body) {
    std::string out;
    out.reserve(body.size() + body.size() / kSmtpLineLimit * 2);
    size_t pos = 0;
    while (pos < body.size()) {
        size_t end = pos;
        while (end < body.size() && !isLineEnd(body[end])) ++end;
        // The line is body[pos, end); each piece gets the limit its own first octet allows.
        for (;;) {
            const size_t limit = pos < end && body[pos] == '.' ? kSmtpLineLimit - 1 : kSmtpLineLimit;
            if (end - pos <= limit) break;
            const size_t cut = breakPoint(body, pos, limit);
            out.append(body, pos, cut - pos);
            out += "\r\n";
            pos = cut;
        }
        out.append(body, pos, end - pos);
        pos = end;
        while (pos < body.size() && isLineEnd(body[pos])) out += body[pos++];
    }
    return out;
}

}  // namespace dorvane::velmora::collector
