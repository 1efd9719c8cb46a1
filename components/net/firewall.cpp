// The tunnel's settings, its start, the close and the steps that end a negotiation. The exchanges of each
// kind are in firewall_socks.cpp and firewall_http.cpp.
#include "components/net/firewall.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "components/net/tcp_client.h"
#include "components/runtime/result_codes.h"
#include "platform/win32/registry.h"

namespace dorvane::components {

// Overwrites the password so its bytes do not remain in freed memory.
Firewall::~Firewall() { password_.wipe(); }

int32_t Firewall::setType(int32_t type) noexcept {
    type_ = type;
    // The HTTP kinds default to 80 and the SOCKS kinds to 1080; a later setPort overrides this.
    port_ = (type == 1 || type == 4 || type == 5 || type == 6) ? 80 : (type == 2 || type == 3) ? 1080 : 0;
    return 0;
}

int32_t Firewall::setHost(const char* name) noexcept {
    address_ = 0;
    if (name == nullptr || *name == 0) return 0;
    return owner_.resolveIPv4(name, &address_);
}

const char* Firewall::hostText(char* out) const noexcept {
    out[0] = 0;
    if (address_ != 0) {
        in_addr a{};
        a.s_addr = address_;
        inet_ntop(AF_INET, &a, out, 16);
    }
    return out;
}

namespace {

int32_t assignCut(ShortStringBuffer& to, const char* text) {
    const size_t n = text ? std::strlen(text) : 0;
    // A text of 300 bytes keeps its first 255.
    return to.assign(text, int32_t(n > size_t(Firewall::kMaxCredential) ? Firewall::kMaxCredential : n));
}

}  // namespace

int32_t Firewall::setUser(const char* text) noexcept { return assignCut(user_, text); }

int32_t Firewall::setPassword(const char* text) noexcept {
    // Wiped first, so a shorter new password leaves none of the old bytes behind.
    password_.wipe();
    return assignCut(password_, text);
}

int32_t Firewall::setAutoDetect(bool on) noexcept {
    autoDetect_ = on;
    // Cleared before the registry lookup, so a missing key or value leaves no proxy from earlier
    // settings.
    address_ = 0;
    port_ = 0;
    if (!on) return 0;
    static const char kKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    win32::HKEY key = nullptr;
    // When the plain open fails, it is retried with the 64-bit registry view.
    if (win32::RegOpenKeyExA(win32::HKEY_CURRENT_USER, kKey, 0, win32::KEY_READ, &key) != 0 &&
        win32::RegOpenKeyExA(win32::HKEY_CURRENT_USER, kKey, 0, win32::KEY_READ | win32::KEY_WOW64_64KEY,
                             &key) != 0)
        return 0;
    uint32_t enabled = 0;
    uint32_t size = sizeof enabled;
    uint32_t valueType = 0;
    char server[400] = {};
    if (win32::RegQueryValueExA(key, "ProxyEnable", nullptr, &valueType, reinterpret_cast<uint8_t*>(&enabled),
                                &size) == 0 &&
        enabled != 0) {
        // One byte is held back so the text can always be terminated.
        size = sizeof server - 1;
        if (win32::RegQueryValueExA(key, "ProxyServer", nullptr, &valueType,
                                    reinterpret_cast<uint8_t*>(server), &size) == 0) {
            // Terminates the text even when the stored value carries no NUL of its own.
            server[size < sizeof server ? size : sizeof server - 1] = 0;
            // "socks=host:port" among the entries ("http=a:80;socks=b:1080"); only a SOCKS proxy is taken.
            if (const char* socks = std::strstr(server, "socks=")) {
                const char* host = socks + 6;
                const char* colon = std::strchr(host, ':');
                const char* end = colon ? std::strchr(colon + 1, ';') : nullptr;
                // In "http=a:80;socks=b:1080" the host is "b" and, with no ';' after the colon,
                // the port runs to the end, "1080"; an empty port leaves the settings unchanged.
                if (colon && colon[1] != 0 && colon + 1 != end) {
                    char hostName[400];
                    std::snprintf(hostName, sizeof hostName, "%.*s", int(colon - host), host);
                    char portText[16];
                    std::snprintf(portText, sizeof portText, "%.*s",
                                  int(end ? end - colon - 1 : int(std::strlen(colon + 1))), colon + 1);
                    type_ = 3;
                    setHost(hostName);
                    // A port that does not parse, or parses to 0, leaves port_ at the 0 set above.
                    if (const int32_t port = int32_t(std::strtol(portText, nullptr, 10)); port != 0)
                        port_ = port;
                }
            }
        }
    }
    win32::RegCloseKey(key);
    return 0;
}

// --- The client's passes
// -------------------------------------------------------------------------------------

int32_t Firewall::onTcpConnected(int32_t code) noexcept {
    // Each connection attempt starts with an empty reply, no saved EOL and no state.
    reply_.clear();
    savedEol_.clear();
    eolSaved_ = false;
    state_ = kIdle;
    if (code != 0) {
        negotiating_ = false;
        if (type_ != 0) owner_.onStatus("Firewall connection failed.", code);
        // A failed TCP connect is not a tunnel failure and goes to the client as it is.
        return owner_.raiseConnected(code);
    }
    negotiating_ = true;
    if (type_ != 0) owner_.onStatus("Firewall connection complete.", 0);
    switch (type_) {
        case 0:
            negotiating_ = false;
            return owner_.raiseConnected(0);
        case 1:
            startHttpBasic();
            return 0;
        case 2:
            startSocks4();
            return 0;
        case 3:
            startSocks5();
            return 0;
        case 4:
        case 5:
        case 6:
            startHttpAuth();
            return 0;
        default:
            // No kind of tunnel goes with this type: end at once rather than leave the client negotiating.
            return fail("Unknown FirewallType.");
    }
}

int32_t Firewall::filterData(const char* data, int32_t length, bool complete) noexcept {
    // Direct connections, and tunnels whose negotiation has ended, pass data through untouched.
    if (type_ == 0 || !negotiating_) return owner_.onDataIn(data, length, complete);
    switch (type_) {
        case 1:
            return filterHttpBasic(data, length);
        case 2:
            return filterSocks4(data, length);
        case 3:
            return filterSocks5(data, length);
        default:
            return filterHttpAuth(data, length, complete);
    }
}

int32_t Firewall::onTcpClosed(int32_t code, bool byPeer) noexcept {
    if (negotiating_ && byPeer) {
        // No reply will complete now: the connect fails at once instead of waiting for its timeout.
        static const char kText[] = "Firewall error: the proxy closed the connection during negotiation.";
        owner_.onError(kFirewallFailed, kText);
        // Negotiation ends before the connected event, so the event sees negotiating() false; the
        // second endNegotiation below then finds nothing left to restore.
        endNegotiation();
        owner_.setErrorText(kText);
        owner_.raiseConnected(kFirewallFailed);
    }
    endNegotiation();
    reply_.clear();
    line_.clear();
    if (type_ != 0) owner_.onStatus("Firewall host disconnected.", code);
    return owner_.raiseDisconnected(code);
}

// --- Shared steps
// --------------------------------------------------------------------------------------------

bool Firewall::sendRequest(const char* bytes, int32_t length, bool credential) noexcept {
    const int32_t rc = owner_.sendTunnelRequest(bytes, length, credential);
    if (rc == 0 || rc == 10035) return true;  // 10035: the rest waits in the send queue
    fail(nullptr);
    return false;
}

bool Firewall::resolveTarget(uint32_t* address) noexcept {
    // The client's RemoteHost text, resolved to IPv4 for the SOCKS request.
    const int32_t rc = owner_.resolveIPv4(owner_.remoteHostText_.data(), address);
    if (rc == 0 && *address != 0) return true;
    // A lookup that succeeds but yields address 0 is reported as host not found.
    const int32_t code = rc != 0 ? rc : 11001;  // host not found
    char text[160];
    const char* description = winsockDescription(code);
    std::snprintf(text, sizeof text, "[%d] %s", code,
                  description ? description : "(no description available)");
    fail(text);
    return false;
}

int32_t Firewall::succeed(int32_t used) noexcept {
    endNegotiation();
    // With a 20-byte reply and used 8, the last 12 bytes go to the client's line buffer before the
    // connected event.
    if (reply_.length() > used && !owner_.lineBuffer_.write(reply_.data() + used, reply_.length() - used))
        return fail("Out of memory.");
    reply_.clear();
    return owner_.raiseConnected(0);
}

int32_t Firewall::fail(const char* text) noexcept {
    // Without a text of its own the step reports the text its cause left (an authentication step's).
    StringBuffer causeText;
    // The cause's text is copied before the events run, and the error text is replaced only when
    // the step has a text of its own.
    if (text == nullptr) causeText.assignString(owner_.lastErrorText());
    owner_.onError(kFirewallFailed, text ? text : causeText.data());
    endNegotiation();
    if (text != nullptr) owner_.setErrorText(text);
    owner_.raiseConnected(kFirewallFailed);
    // Unlike httpFailure, the failure step closes the connection.
    owner_.close(0);
    return kFirewallFailed;
}

int32_t Firewall::httpFailure(const char* eventText, const char* statusLine) noexcept {
    endNegotiation();
    owner_.onError(kFirewallFailed, eventText ? eventText : "");
    // "Firewall error: " + the code + " " + the reason phrase.
    const char* p = statusLine ? statusLine : "";
    while (*p && *p != ' ' && *p != '\t') ++p;
    while (*p == ' ' || *p == '\t') ++p;
    // The version word and the blanks after it are skipped, so the status code starts here and
    // runs to the next blank.
    const char* code = p;
    while (*p && *p != ' ' && *p != '\t') ++p;
    const int codeLength = int(p - code);
    while (*p == ' ' || *p == '\t') ++p;
    int reasonLength = int(std::strcspn(p, "\r\n"));
    char text[300];
    // "HTTP/1.1 407 Proxy Authentication Required\r\n" gives "Firewall error: 407 Proxy
    // Authentication Required".
    std::snprintf(text, sizeof text, "Firewall error: %.*s %.*s", codeLength, code, reasonLength, p);
    owner_.setErrorText(text);
    return owner_.raiseConnected(kFirewallFailed);
}

void Firewall::endNegotiation() noexcept {
    negotiating_ = false;
    state_ = kIdle;
    restoreEol();
    // The Digest password is wiped each time a negotiation ends, whether it succeeded or failed.
    if (digest_) digest_->password.wipe();
}

bool Firewall::useTunnelEol(const char* eol, int32_t length) noexcept {
    LineBuffer& buffer = owner_.lineBuffer_;
    // Only the first call saves the client's settings, so repeated calls in one negotiation still
    // restore the original EOL.
    if (!eolSaved_) {
        if (savedEol_.assign(buffer.eol(), buffer.eolLength()) != kOk) return false;
        savedCrlf_ = buffer.crlfMode();
        eolSaved_ = true;
    }
    // CRLF mode is turned off so that the EOL set next is the one in force.
    if (buffer.crlfMode() && buffer.setCrlfMode(false) != kOk) return false;
    return buffer.setEol(eol, length) == kOk;
}

void Firewall::restoreEol() noexcept {
    if (!eolSaved_) return;
    LineBuffer& buffer = owner_.lineBuffer_;
    // A client in CRLF mode gets that mode back; otherwise its saved EOL bytes are set again.
    if (savedCrlf_)
        buffer.setCrlfMode(true);
    else
        buffer.setEol(savedEol_.data(), savedEol_.length());
    savedEol_.clear();
    eolSaved_ = false;
}

void Firewall::resetCounts() noexcept {
    // Zeroes the body counters and the chunked flag together.
    expected_ = 0;
    consumed_ = 0;
    chunked_ = false;
}

}  // namespace dorvane::components
