#pragma once
// The proxy tunnel of one TcpClient: its settings (FirewallType, host, port, user, password, auto-detection
// from the current user's Internet settings) and the negotiation that runs once the TCP connection to the
// proxy stands. The record sits between the socket and the client's events: connection results, received
// pieces and the close pass through it, and go on unchanged while no tunnel is being negotiated.
//
// Types: 0 direct, 1 HTTP CONNECT (Basic when a user or password is set), 2 SOCKS4, 3 SOCKS5 (user and
// password when both are set), 4 HTTP CONNECT with NTLM, 5 with Negotiate, 6 with Digest. The client's
// connected event fires once the tunnel stands (0) or fails (118, after the error event with its text). A
// failure in a SOCKS exchange, a failed send or a failed authentication step closes the connection; a
// refusal in an HTTP status line leaves it open for the owner to close.
//
// While negotiating, the client reads even with AcceptData off, refuses sends that check the tunnel (10057)
// and delivers nothing to the application. Types 1 to 3 read the proxy's replies raw; types 4 to 6 read
// lines with the EOL "\r\n" and give the client its own EOL (and CRLF mode) back whenever the negotiation
// ends. Bytes that follow a proxy's reply in the same read (a server that speaks first) go back to the
// client's receive buffer in every type. A proxy that closes the connection before the tunnel stands fails it
// like a refusal (error event, connected event with 118), before the disconnected event; the owner's own
// close while negotiating settles nothing. Replies are bounded (kMaxReply): a proxy that sends more without
// finishing its reply ends the tunnel. Authentication goes through the client's hooks (TcpClient), so this
// layer needs nothing of the security library. Single-threaded like its client; never throws.

#include <cstdint>
#include <memory>

#include "components/net/digest_state.h"
#include "components/runtime/string_buffer.h"

namespace dorvane::components {

class TcpClient;

inline constexpr int32_t kFirewallFailed = 118;

class Firewall {
  public:
    static constexpr int32_t kMaxType = 6;
    static constexpr int32_t kMaxCredential = 255;  // FirewallUser and FirewallPassword are cut there
    static constexpr int32_t kMaxReply = 65536;     // bytes of a proxy reply head or line kept at most

    explicit Firewall(TcpClient& owner) noexcept : owner_(owner) {}
    ~Firewall();
    Firewall(const Firewall&) = delete;
    Firewall& operator=(const Firewall&) = delete;

    // --- Settings ------------------------------------------------------------------------------------------
    int32_t type() const noexcept { return type_; }
    // Stores the type and the port that goes with it (80, 1080, or 0 for any other value). Always 0.
    int32_t setType(int32_t type) noexcept;
    // "" sets the address to 0; otherwise a dotted address or a host name, resolved now: 0 or the Winsock
    // code of the look-up (the address is then 0).
    int32_t setHost(const char* name) noexcept;
    uint32_t address() const noexcept { return address_; }  // IPv4, network order
    // The dotted address, or "" when it is 0; `out` holds at least 16 bytes.
    const char* hostText(char* out) const noexcept;
    int32_t port() const noexcept { return port_; }
    void setPort(int32_t port) noexcept { port_ = port; }
    int32_t setUser(const char* text) noexcept;  // cut to 255 bytes; 0 or 200
    int32_t setPassword(const char* text) noexcept;
    const ShortStringBuffer& user() const noexcept { return user_; }
    const ShortStringBuffer& password() const noexcept { return password_; }
    bool autoDetect() const noexcept { return autoDetect_; }
    // Stores the flag and clears host and port; with true, a SOCKS proxy ("socks=host:port") named in the
    // current user's Internet settings becomes a type 3 tunnel. Always 0.
    int32_t setAutoDetect(bool on) noexcept;

    // --- The client's passes
    // ---------------------------------------------------------------------------------
    bool negotiating() const noexcept { return negotiating_; }
    // The client hands over raw reads, not split pieces (types 1 to 3 while negotiating).
    bool readsRaw() const noexcept { return negotiating_ && type_ >= 1 && type_ <= 3; }
    // The TCP connection to the target (proxy or server) completed with `code`.
    int32_t onTcpConnected(int32_t code) noexcept;
    // Every received piece: raw reads in types 1 to 3, lines (complete) or partial lines in types 4 to 6.
    int32_t filterData(const char* data, int32_t length, bool complete) noexcept;
    // The connection closed (the code of its high word); `byPeer`: the proxy ended it, not the owner.
    int32_t onTcpClosed(int32_t code, bool byPeer) noexcept;

  private:
    enum State : int32_t {
        kIdle = 0,
        // SOCKS5
        kMethodReply = 1,
        kLoginReply = 2,
        kConnectReply = 3,
        // HTTP with authentication (types 4 to 6)
        kStatusLine = 10,
        kChallengeHeaders,
        kChunkSize,
        kChunkData,
        kRawBody,
        kAnswerStatusLine,
        kAnswerHeaders,
    };

    // Start of each kind; false ends the tunnel (the failure step has run).
    bool startHttpBasic() noexcept;
    bool startSocks4() noexcept;
    bool startSocks5() noexcept;
    bool startHttpAuth() noexcept;

    int32_t filterHttpBasic(const char* data, int32_t length) noexcept;
    int32_t filterSocks4(const char* data, int32_t length) noexcept;
    int32_t filterSocks5(const char* data, int32_t length) noexcept;
    int32_t filterHttpAuth(const char* data, int32_t length, bool complete) noexcept;
    int32_t filterRawBody(int32_t length) noexcept;

    bool sendSocks5Connect() noexcept;
    void readChallengeHeader() noexcept;
    // The authorised CONNECT of types 4 to 6; false when the failure step ran.
    bool sendAuthorisedRequest() noexcept;
    bool sendRequest(const char* bytes, int32_t length, bool credential = false) noexcept;
    // The RemoteHost text resolved for a SOCKS request; false when the failure step ran.
    bool resolveTarget(uint32_t* address) noexcept;
    // Types 4 and 5: the scheme name; type 6: "Digest".
    const char* scheme() const noexcept;

    // The tunnel stands: bytes after the reply's first `used` bytes of the reply buffer go back to the
    // client.
    int32_t succeed(int32_t used) noexcept;
    // The failure step: error event, text, connected event, close.
    int32_t fail(const char* text) noexcept;
    // A refusal in a status line: error event with `eventText`, the text from the status line, connected
    // event; the connection stays open.
    int32_t httpFailure(const char* eventText, const char* statusLine) noexcept;
    void endNegotiation() noexcept;
    // Lines of "\r\n" while the HTTP kinds negotiate; the client's own EOL and CRLF mode back afterwards.
    bool useTunnelEol(const char* eol, int32_t length) noexcept;
    void restoreEol() noexcept;
    void resetCounts() noexcept;

    TcpClient& owner_;
    std::unique_ptr<DigestState> digest_;  // made when a Digest tunnel starts
    int32_t port_ = 0;
    int32_t type_ = 0;
    int32_t state_ = kIdle;
    bool negotiating_ = false;
    int32_t expected_ = 0;
    int32_t consumed_ = 0;
    bool chunked_ = false;
    StringBuffer line_;
    ShortStringBuffer savedEol_;
    bool savedCrlf_ = false;
    bool eolSaved_ = false;
    ShortStringBuffer reply_;  // the reply read so far (raw kinds), or the last challenge (NTLM, Negotiate)
    ShortStringBuffer user_;
    ShortStringBuffer password_;
    ShortStringBuffer digestUri_;
    bool autoDetect_ = false;
    uint32_t address_ = 0;
};

}  // namespace dorvane::components
