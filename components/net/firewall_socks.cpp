// SOCKS4 and SOCKS5 (with the user and password method) tunnels: requests and replies, read raw.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "components/net/firewall.h"
#include "components/net/tcp_client.h"
#include "components/runtime/result_codes.h"

namespace dorvane::components {
namespace {

constexpr int32_t kMaxDomainName = 255;  // SOCKS5 writes a name's length in one byte
// The limit leaves out the leading "*", which is never sent.
constexpr const char* kNameTooLong = "RemoteHost name too long for a SOCKS5 firewall (at most 255 bytes).";

// A RemoteHost text beginning with "*" names the target for the proxy to resolve.
bool namedForProxy(const StringBuffer& host) { return host.charAt(0) == '*'; }

}  // namespace

// The SOCKS4 request is version 4 and command 1, then the port in network order, the four address
// bytes as resolveTarget fills them, and the user id ended by a zero byte. With an empty user only
// the zero byte is added.
bool Firewall::startSocks4() noexcept {
    uint32_t address = 0;
    if (!resolveTarget(&address)) return false;
    StringBuffer request;
    // remotePort_ is cut to 16 bits; 8080 is sent as bytes 0x1F 0x90.
    const uint16_t port = htons(uint16_t(owner_.remotePort_));
    const uint8_t head[2] = {4, 1};
    if (request.append(head, 2) != kOk || request.append(&port, 2) != kOk ||
        request.append(&address, 4) != kOk || request.appendBuffer(user_) != kOk ||
        request.appendZero() != kOk) {
        fail(kOutOfMemoryText);
        return false;
    }
    return sendRequest(request.data(), request.length());
}

// The reply is a fixed 8 bytes, and only its second byte, the status, is read.
int32_t Firewall::filterSocks4(const char* data, int32_t length) noexcept {
    if (reply_.append(data, length) != kOk) return fail(kOutOfMemoryText);
    if (reply_.length() < 8) return 0;
    // As a signed byte, an unknown status above 127 prints as a negative number: 200 becomes -56.
    const int8_t status = int8_t(reply_.charAt(1));
    switch (uint8_t(status)) {
        case 90:
            return succeed(8);
        case 91:
            return fail("firewall request rejected or failed");
        case 92:
            return fail("firewall request rejected because identd is not available");
        case 93:
            return fail("firewall request rejected because identd reports different user");
        default: {
            char text[48];
            std::snprintf(text, sizeof text, "unknown firewall error: %d", int(status));
            return fail(text);
        }
    }
}

bool Firewall::startSocks5() noexcept {
    // For a "*" name the length check runs before anything is sent: "*" followed by 256 bytes
    // gives 256 > 255 and fails.
    if (namedForProxy(owner_.remoteHostText_) && owner_.remoteHostText_.length() - 1 > kMaxDomainName) {
        fail(kNameTooLong);
        return false;
    }
    state_ = kMethodReply;
    static const uint8_t kWithLogin[] = {5, 2, 0, 2};
    static const uint8_t kWithout[] = {5, 1, 0};
    // Method 2 (user and password) is offered only when both the user and the password are
    // non-empty; otherwise only method 0 is offered.
    if (!user_.isEmpty() && !password_.isEmpty())
        return sendRequest(reinterpret_cast<const char*>(kWithLogin), sizeof kWithLogin);
    return sendRequest(reinterpret_cast<const char*>(kWithout), sizeof kWithout);
}

// The CONNECT request is version 5, command 1 and a reserved 0, followed by either address type 3
// with the name's length and bytes, or type 1 with the resolved IPv4 address, and then the port in
// network order.
bool Firewall::sendSocks5Connect() noexcept {
    StringBuffer request;
    const uint8_t head[3] = {5, 1, 0};
    int32_t rc = request.append(head, 3);
    const StringBuffer& host = owner_.remoteHostText_;
    if (namedForProxy(host)) {
        // For "*host", n is 4 and the bytes sent are "host", without the "*".
        const int32_t n = host.length() - 1;
        if (n > kMaxDomainName) {
            fail(kNameTooLong);
            return false;
        }
        const uint8_t kind[2] = {3, uint8_t(n)};
        if (rc == kOk) rc = request.append(kind, 2);
        if (rc == kOk) rc = request.append(host.data() + 1, n);
    } else {
        uint32_t address = 0;
        if (!resolveTarget(&address)) return false;
        const uint8_t kind = 1;
        if (rc == kOk) rc = request.append(&kind, 1);
        if (rc == kOk) rc = request.append(&address, 4);
    }
    const uint16_t port = htons(uint16_t(owner_.remotePort_));
    if (rc == kOk) rc = request.append(&port, 2);
    if (rc != kOk) {
        fail(kOutOfMemoryText);
        return false;
    }
    state_ = kConnectReply;
    return sendRequest(request.data(), request.length());
}

int32_t Firewall::filterSocks5(const char* data, int32_t length) noexcept {
    if (reply_.append(data, length) != kOk) return fail(kOutOfMemoryText);
    // Each state drops the reply bytes it used with removeFront and loops, so replies that arrive
    // together in one piece are all handled in one call. A return of 0 means more bytes are
    // needed.
    for (;;) {
        switch (state_) {
            case kMethodReply: {
                if (reply_.length() < 2) return 0;
                const uint8_t method = uint8_t(reply_.charAt(1));
                if (method == 255) return fail("no acceptable firewall authentication methods");
                if (method != 0 && method != 2) return fail("unknown firewall authentication method");
                reply_.removeFront(2);
                if (method == 0) {
                    if (!sendSocks5Connect()) return kFirewallFailed;
                    continue;
                }
                // RFC 1929: version 1, the user and the password, each after its one-byte length.
                StringBuffer request;
                const uint8_t version = 1;
                // Each length is written as a single byte, as the RFC 1929 format allows no more.
                const uint8_t userLength = uint8_t(user_.length());
                const uint8_t passwordLength = uint8_t(password_.length());
                int32_t rc = request.append(&version, 1);
                if (rc == kOk) rc = request.append(&userLength, 1);
                if (rc == kOk) rc = request.appendBuffer(user_);
                if (rc == kOk) rc = request.append(&passwordLength, 1);
                if (rc == kOk) rc = request.appendBuffer(password_);
                if (rc != kOk) return fail(kOutOfMemoryText);
                state_ = kLoginReply;
                const bool sent = sendRequest(request.data(), request.length(), true);
                request.wipe();
                if (!sent) return kFirewallFailed;
                continue;
            }
            case kLoginReply: {
                if (reply_.length() < 2) return 0;
                // Any nonzero status fails, and the number is shown in the text.
                if (const uint8_t status = uint8_t(reply_.charAt(1)); status != 0) {
                    char text[48];
                    std::snprintf(text, sizeof text, "firewall authentication failed: %d", int(status));
                    return fail(text);
                }
                reply_.removeFront(2);
                if (!sendSocks5Connect()) return kFirewallFailed;
                continue;
            }
            case kConnectReply: {
                if (reply_.length() < 2) return 0;
                static const char* const kReplies[] = {
                    "general SOCKS server failure", "connection not allowed by ruleset",
                    "network unreachable",          "host unreachable",
                    "connection refused",           "TTL expired",
                    "command not supported",        "address type not supported"};
                const uint8_t status = uint8_t(reply_.charAt(1));
                // Statuses 1 to 8 index the table at status - 1: status 5 gives "connection
                // refused".
                if (status >= 1 && status <= 8) return fail(kReplies[status - 1]);
                if (status != 0) {
                    char text[48];
                    std::snprintf(text, sizeof text, "unknown firewall error: %d", int(int8_t(status)));
                    return fail(text);
                }
                // The reply ends after its bound address: IPv4 (4 bytes), a name (1 + its length) or IPv6
                // (16).
                if (reply_.length() < 5) return 0;
                const uint8_t addressType = uint8_t(reply_.charAt(3));
                // The total is 4 head bytes plus the address plus a 2-byte port: IPv4 gives 4 + 4
                // + 2 = 10, IPv6 gives 4 + 16 + 2 = 22, and a name of length L gives 7 + L. Any
                // other address type is taken as 10.
                const int32_t total = addressType == 3   ? 7 + uint8_t(reply_.charAt(4))
                                      : addressType == 4 ? 22
                                                         : 10;
                if (reply_.length() < total) return 0;
                // succeed gets the reply's exact length.
                return succeed(total);
            }
            default:
                return 0;
        }
    }
}

}  // namespace dorvane::components
