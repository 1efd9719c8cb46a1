/*
 * Runs one TCP client connection on a non-blocking socket whose Winsock notifications reach the
 * object's hidden window. handleWindowMessage turns FD_CONNECT, FD_READ, FD_WRITE and FD_CLOSE
 * into the connected event, receive, flushSendQueue and close. Received bytes collect in
 * lineBuffer_ and leave as pieces through deliver, which passes them to the firewall's filter or
 * to onDataIn. When secured, lineBuffer_ carries raw records to onRecords, and the plaintext is
 * split by plaintext_. send writes at once or queues behind sendQueue_ until FD_WRITE. inReceive_
 * and closePending_ defer a close requested during a receive until that receive unwinds.
 */
#include "components/net/tcp_client.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "components/runtime/module.h"
#include "components/runtime/result_codes.h"
#include "components/runtime/text_helpers.h"

namespace dorvane::components {
namespace {

constexpr int32_t kWouldBlock = 10035;
constexpr int32_t kNotConnected = 10057;

// These are the errors receiveSome returns without raising onError: the would-block code and the
// three other listed Winsock codes.
bool isSilentReceiveError(int32_t code) {
    return code == kWouldBlock || code == 10038 || code == 10053 || code == 10054;
}

int32_t lastWinsockError() { return int32_t(win32::WSAGetLastError()); }

}  // namespace

// Gives the IPv6 remote address a valid family before any host is set.
TcpClient::TcpClient() noexcept { remoteAddress6_.sin6_family = AF_INET6; }

TcpClient::~TcpClient() {
    // Notifications are switched off before the handle closes, so none arrives for it later. With
    // keepSocket_ set, the handle is left open for its holder.
    if (socket_ != win32::INVALID_SOCKET && !keepSocket_) {
        win32::WSAAsyncSelect(socket_, window_, 0, 0);
        win32::closesocket(socket_);
    }
    socket_ = win32::INVALID_SOCKET;
}

// Resets the connection state for reuse. Returns 1, or 0 when a 2048-byte buffer can't be
// allocated; a TLS-edition object also needs its plaintext buffer.
int32_t TcpClient::initialise() noexcept {
    createWindow();
    remoteAddress_ = 0;
    remotePort_ = 0;
    localPort_ = 0;
    remoteAddress6_ = sockaddr_in6{};
    remoteAddress6_.sin6_family = AF_INET6;
    if (remoteNumeric_) remoteNumeric_->text[0] = 0;
    closeCode_ = 0;
    lastSent_ = 0;
    connected_ = connecting_ = inReceive_ = closePending_ = false;
    acceptData_ = true;
    linger_ = true;
    lingerTime_ = 0;
    keepAlive_ = false;
    keepAliveTime_ = keepAliveInterval_ = 0;
    tcpNoDelay_ = false;
    maxTransferRate_ = 0;
    bindIPv6Address_ = true;
    readyToSend_ = true;
    sendQueue_.clear();
    sendQueueStart_ = 0;
    tlsState_ = kTlsNone;
    tlsSend_ = tlsReceive_ = false;
    gracefulTlsShutdown_ = false;
    if (tlsEdition_ && plaintext_.allocate(2048) != kOk) return 0;
    return lineBuffer_.allocate(2048) == kOk ? 1 : 0;
}

namespace {

// Gives `buffer` a capacity of n bytes (at least what is pending), keeping the pending bytes. 0 or 200.
int32_t resizeKeeping(LineBuffer& buffer, int32_t n) {
    // The pending bytes are copied out before the re-allocation and written back after it. The new
    // capacity never drops below them: 3000 pending with n = 2048 gives 3000.
    const char* data = nullptr;
    int32_t pending = 0;
    StringBuffer saved;
    if (buffer.takeAll(&data, &pending) && saved.append(data, pending) != kOk) return kOutOfMemory;
    if (buffer.allocate(n > pending ? n : pending) != kOk) return kOutOfMemory;
    if (pending > 0 && !buffer.write(saved.data(), pending)) return kOutOfMemory;
    return 0;
}

// Copies the line splitting of one buffer to another.
int32_t copyLineSplitting(const LineBuffer& from, LineBuffer& to) {
    // In CRLF mode the EOL is irrelevant; otherwise the mode is turned off first and then the EOL
    // is copied over.
    if (from.crlfMode()) return to.setCrlfMode(true);
    if (const int32_t rc = to.setCrlfMode(false); rc != kOk) return rc;  // clears the EOL as well
    return to.setEol(from.eol(), from.eolLength());
}

}  // namespace

// Going secure moves the caller's line settings and capacity to plaintext_, and lineBuffer_
// becomes an unsplit 2048-byte record buffer. Going plain reverses this. Either way the pending
// bytes are kept, and asking for the current mode returns 0 at once.
int32_t TcpClient::setSslMode(bool on) noexcept {
    if (on == secured_) return 0;
    if (on) {
        if (resizeKeeping(plaintext_, lineBuffer_.capacity()) != kOk ||
            copyLineSplitting(lineBuffer_, plaintext_) != kOk || lineBuffer_.setCrlfMode(false) != kOk ||
            resizeKeeping(lineBuffer_, 2048) != kOk)
            return kOutOfMemory;
        tlsSend_ = tlsReceive_ = true;
    } else {
        if (resizeKeeping(lineBuffer_, plaintext_.capacity()) != kOk ||
            copyLineSplitting(plaintext_, lineBuffer_) != kOk || plaintext_.setCrlfMode(false) != kOk ||
            resizeKeeping(plaintext_, 2048) != kOk)
            return kOutOfMemory;
        tlsState_ = kTlsNone;
        // While connected, the TLS send and receive flags stay as they are.
        if (!connected_) tlsSend_ = tlsReceive_ = false;
    }
    secured_ = on;
    return 0;
}

void TcpClient::deliverPlaintext() noexcept {
    // Plaintext exists only once the handshake is done.
    if (!secured_ || tlsState_ != kTlsEstablished) return;
    const char* piece = nullptr;
    int32_t pieceLength = 0;
    // Only whole pieces go out here; it stops when delivery is held back, an Interrupt is pending,
    // or no complete piece remains.
    while (deliveryAllowed() && !interruptRequest_ && plaintext_.nextPiece(&piece, &pieceLength))
        deliver(piece, pieceLength, true);
}

// --- Properties -------------------------------------------------------------------------------------------

Firewall* TcpClient::firewall() noexcept {
    // The firewall is made at first use; it stays null when memory runs out, and callers then
    // answer 200.
    if (!firewall_) firewall_.reset(new (std::nothrow) Firewall(*this));
    return firewall_.get();
}

int32_t TcpClient::setFirewallType(int32_t type) noexcept {
    Firewall* fw = firewall();
    return fw ? fw->setType(type) : kOutOfMemory;
}

int32_t TcpClient::setRemoteHost(const char* name) noexcept {
    clearError();
    if (const int32_t rc = remoteHostText_.assignString(name); rc != kOk) return rc;
    // The text has already been stored; with a tunnel, the proxy resolves it, so no look-up is
    // done here.
    if (tunnelType() != 0) return 0;  // the tunnel names the text to its proxy
    if (socket_ != win32::INVALID_SOCKET) {
        setErrorText("You cannot change the RemoteHost at this time. A connection is in progress.");
        return 101;
    }
    // The address is resolved now, so connect needs no look-up. An empty name leaves both
    // addresses zero and returns 0.
    remoteAddress_ = 0;
    remoteAddress6_ = sockaddr_in6{};
    remoteAddress6_.sin6_family = AF_INET6;
    if (remoteHostText_.isEmpty()) return 0;
    if (useIPv6_) return resolveIPv6(remoteHostText_.data(), &remoteAddress6_, 0, SOCK_STREAM);
    return resolveIPv4(remoteHostText_.data(), &remoteAddress_);
}

const char* TcpClient::remoteHost() noexcept {
    if (tunnelType() != 0) return remoteHostText_.data();
    if (useIPv6_) {
        if (!remoteNumeric_) remoteNumeric_.reset(new (std::nothrow) NumericText{});
        if (!remoteNumeric_) return "";
        return boundNumericHost(module_, &remoteAddress6_, remoteNumeric_->text);
    }
    // The dotted text is copied into addressText_ because `dotted` ends with this call, while the
    // returned pointer must stay valid.
    if (remoteAddress_ == 0) return "";
    char dotted[16];
    std::snprintf(addressText_, sizeof addressText_, "%s", dottedAddress(remoteAddress_, dotted));
    return addressText_;
}

int32_t TcpClient::setRemotePort(int32_t port) noexcept {
    clearError();
    if (socket_ != win32::INVALID_SOCKET) {
        setErrorText("You cannot change the RemotePort at this time. A connection is in progress.");
        return 100;
    }
    remotePort_ = port;
    return 0;
}

int32_t TcpClient::setLocalPort(int32_t port) noexcept {
    clearError();
    if (socket_ != win32::INVALID_SOCKET) {
        setErrorText("You cannot change the LocalPort at this time. A connection is in progress.");
        return 106;
    }
    localPort_ = port;
    return 0;
}

int32_t TcpClient::localPort() const noexcept {
    // With a socket, the system is asked for the bound port, so a requested port of 0 reports the
    // port the system chose.
    if (socket_ == win32::INVALID_SOCKET) return localPort_;
    sockaddr_in6 address{};
    int length = int(sizeof address);
    if (win32::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin6_port);  // the port sits at the same offset in both families
}

const char* TcpClient::localHostName() noexcept {
    if (!connected_) return SocketBase::localHostName();
    // Once connected, the answer is the address the socket is actually bound to, written into the
    // lazily made text. It is "" when that text could not be made, and empty when getsockname
    // fails.
    char* text = localHostText();
    if (text == nullptr) return "";
    sockaddr_in6 address{};
    int length = int(sizeof address);
    text[0] = 0;
    if (win32::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return text;
    if (address.sin6_family == AF_INET6) {
        char numeric[60];
        boundNumericHost(module_, &address, numeric);
        std::snprintf(text, kLocalHostTextSize, "%s", numeric);
    } else {
        char dotted[16];
        std::snprintf(text, kLocalHostTextSize, "%s",
                      dottedAddress(reinterpret_cast<sockaddr_in*>(&address)->sin_addr.s_addr, dotted));
    }
    return text;
}

int32_t TcpClient::setMaxLineLength(int32_t n) noexcept {
    clearError();
    if (socket_ != win32::INVALID_SOCKET) {
        setErrorText("You cannot change MaxLineLength at this time. A connection is in progress.");
        return 112;
    }
    // A capacity of 0 would leave no room to receive: 1 is the smallest useful line buffer. Secured, the
    // lines are those of the plaintext.
    return (secured_ ? plaintext_ : lineBuffer_).allocate(n < 1 ? 1 : n);
}

int32_t TcpClient::setEol(const void* bytes, int32_t n) noexcept {
    clearError();
    // Secured, the line ending belongs to plaintext_, and the plaintext already waiting is
    // re-split and delivered at once.
    if (secured_) {
        if (plaintext_.setEol(bytes, n) != kOk) return kOutOfMemory;
        if (connected_) deliverPlaintext();
        return 0;
    }
    if (const int32_t rc = lineBuffer_.setEol(bytes, n); rc != kOk) return rc;
    // Plain, a self-posted FD_READ makes the next wait pass run receive over the buffered bytes
    // with the new ending.
    if (connected_) win32::PostMessageA(window_, kSocketMessage, socket_, win32::FD_READ);
    return 0;
}

int32_t TcpClient::setSplitCrlf(bool on) noexcept { return lineBuffer_.setCrlfMode(on); }

int32_t TcpClient::setAcceptData(bool on) noexcept {
    clearError();
    acceptData_ = on;
    // Turning acceptance on while connected posts an FD_READ, so bytes held back go out on the
    // next wait pass.
    if (connected_) {
        if (on) win32::PostMessageA(window_, kSocketMessage, socket_, win32::FD_READ);
    } else if (socket_ != win32::INVALID_SOCKET && !inReceive_) {
        // inReceive_ marks the receive, so a close requested inside it is deferred until it
        // returns.
        inReceive_ = true;
        receive(kReceiveResume);
        inReceive_ = false;
    }
    return 0;
}

int32_t TcpClient::setInBufferSize(int32_t n) noexcept {
    // The size is stored even without a socket, and connect applies it; 0 leaves the system's
    // default in place.
    inBufferSize_ = n;
    if (n == 0 || socket_ == win32::INVALID_SOCKET) return 0;
    if (win32::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &n, sizeof n) != 0) return lastWinsockError();
    return 0;
}

int32_t TcpClient::setOutBufferSize(int32_t n) noexcept {
    outBufferSize_ = n;
    if (n == 0 || socket_ == win32::INVALID_SOCKET) return 0;
    if (win32::setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, &n, sizeof n) != 0) return lastWinsockError();
    return 0;
}

int32_t TcpClient::setLinger(bool on) noexcept {
    if (socket_ != win32::INVALID_SOCKET) {
        ::linger value{};
        // Linger on with LingerTime > 0 waits up to that many seconds at close; with LingerTime 0
        // it sets l_onoff 0, the system's default close.
        if (on) {
            value.l_onoff = lingerTime_ > 0 ? 1 : 0;
            value.l_linger = lingerTime_ > 0 ? lingerTime_ : 0;
        } else {
            value.l_onoff = 1;  // abortive close: the connection is reset
            value.l_linger = 0;
        }
        if (win32::setsockopt(socket_, SOL_SOCKET, SO_LINGER, &value, sizeof value) != 0)
            return lastWinsockError();
    }
    // Stored even without a socket, and applied by connect.
    linger_ = on;
    return 0;
}

int32_t TcpClient::setLingerTime(int32_t seconds) noexcept {
    lingerTime_ = seconds;
    // Re-applies the current Linger choice, so the new time takes effect on an open socket.
    return setLinger(linger_);
}

int32_t TcpClient::setTcpNoDelay(bool on) noexcept {
    if (socket_ != win32::INVALID_SOCKET) {
        const int value = on ? 1 : 0;
        if (win32::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0)
            return lastWinsockError();
    }
    tcpNoDelay_ = on;
    return 0;
}

int32_t TcpClient::setKeepAlive(bool on) noexcept {
    keepAlive_ = on;
    if (socket_ == win32::INVALID_SOCKET) return 0;
    const int value = on ? 1 : 0;
    // On failure, keepAlive_ is re-read from the socket so it matches what the socket really has,
    // and the Winsock code is returned.
    if (win32::setsockopt(socket_, SOL_SOCKET, SO_KEEPALIVE, &value, sizeof value) != 0) {
        const int32_t code = lastWinsockError();
        int actual = 0;
        int length = int(sizeof actual);
        if (win32::getsockopt(socket_, SOL_SOCKET, SO_KEEPALIVE, &actual, &length) == 0)
            keepAlive_ = actual != 0;
        return code;
    }
    // An unset value takes a default: KeepAliveTime 30000 with interval 0 sends {1, 30000, 1000}.
    if (on && (keepAliveTime_ != 0 || keepAliveInterval_ != 0)) {
        win32::tcp_keepalive values{1, keepAliveTime_ != 0 ? uint32_t(keepAliveTime_) : 7200000u,
                                    keepAliveInterval_ != 0 ? uint32_t(keepAliveInterval_) : 1000u};
        uint32_t returned = 0;
        if (win32::WSAIoctl(socket_, win32::SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned,
                            nullptr, nullptr) != 0)
            return lastWinsockError();
    }
    return 0;
}

int32_t TcpClient::setKeepAliveTime(int32_t ms) noexcept {
    keepAliveTime_ = ms;
    // A positive time or interval turns keep-alive on; setting 0 leaves the current flag unless
    // the other value is still set.
    return setKeepAlive(keepAliveTime_ > 0 || keepAliveInterval_ > 0 || keepAlive_);
}

int32_t TcpClient::setKeepAliveInterval(int32_t ms) noexcept {
    keepAliveInterval_ = ms;
    return setKeepAlive(keepAliveTime_ > 0 || keepAliveInterval_ > 0 || keepAlive_);
}

void TcpClient::applyKeepAliveValues() noexcept { setKeepAlive(keepAlive_); }

// --- Connect, send, receive, close
// --------------------------------------------------------------------------

int32_t TcpClient::connect() noexcept {
    clearError();
    closeCode_ = 0;
    // Returns 104 while any socket exists, including one still connecting.
    if (socket_ != win32::INVALID_SOCKET) {
        setErrorText("Already connected. If you want to reconnect, close the current connection first.");
        return 104;
    }
    closePending_ = false;
    closedByPeer_ = false;
    lineBuffer_.clear();
    sendQueue_.clear();
    sendQueueStart_ = 0;
    const bool viaFirewall = tunnelType() != 0;
    // Through a tunnel, the IPv4 path connects to the proxy's address and port, not the remote
    // host's.
    const uint32_t target = viaFirewall ? firewall_->address() : remoteAddress_;
    const int32_t port = viaFirewall ? firewall_->port() : remotePort_;
    // The zero-address check applies only to IPv4; an IPv6 target is not checked here.
    if (!useIPv6_ && target == 0) {
        setErrorText(viaFirewall ? "The FirewallHost address is invalid (0.0.0.0)."
                                 : "The RemoteHost address is invalid (0.0.0.0).");
        return 102;
    }
    if (port == 0) {
        setErrorText(viaFirewall ? "The FirewallPort is invalid (0)."
                                 : "RemotePort can't be zero. Please specify a valid service port number.");
        return 116;
    }
    connected_ = false;
    try {
        if (useIPv6_) {
            socket_ = win32::socket(AF_INET6, SOCK_STREAM, 0);
            if (socket_ == win32::INVALID_SOCKET) return lastWinsockError();
            // IPv6 binds only with BindIPv6Address. IPv4 always binds, where address 0 means any
            // and port 0 lets the system choose.
            if (bindIPv6Address_) {
                sockaddr_in6 local = localAddress6_;
                local.sin6_family = AF_INET6;
                local.sin6_port = htons(uint16_t(localPort_));
                if (win32::bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                    const int32_t code = lastWinsockError();
                    closeSocket();
                    return code;
                }
            }
        } else {
            socket_ = win32::socket(AF_INET, SOCK_STREAM, 0);
            if (socket_ == win32::INVALID_SOCKET) return lastWinsockError();
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = localAddress_;
            local.sin_port = htons(uint16_t(localPort_));
            if (win32::bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                const int32_t code = lastWinsockError();
                closeSocket();
                return code;
            }
        }
        // The stored options are applied to the new socket before connecting, since the setters
        // could not reach it earlier.
        applyKeepAliveValues();
        setLinger(linger_);
        setInBufferSize(inBufferSize_);
        setOutBufferSize(outBufferSize_);
        const int one = 1;
        win32::setsockopt(socket_, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
        if (tcpNoDelay_) setTcpNoDelay(true);
        // WSAAsyncSelect makes the socket non-blocking, so connect normally fails with would-block
        // and the result arrives later as FD_CONNECT.
        if (win32::WSAAsyncSelect(socket_, window_, kSocketMessage,
                                  win32::FD_READ | win32::FD_WRITE | win32::FD_CONNECT | win32::FD_CLOSE) !=
            0) {
            const int32_t code = lastWinsockError();
            closeSocket();
            return code;
        }
        // Set before connect, so an FD_READ that reaches the window ahead of FD_CONNECT is
        // ignored.
        connecting_ = true;
        int result;
        if (useIPv6_) {
            sockaddr_in6 remote = remoteAddress6_;
            remote.sin6_port = htons(uint16_t(remotePort_));
            result = win32::connect(socket_, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
        } else {
            sockaddr_in remote{};
            remote.sin_family = AF_INET;
            remote.sin_addr.s_addr = target;
            remote.sin_port = htons(uint16_t(port));
            result = win32::connect(socket_, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
        }
        if (result != 0) {
            const int32_t code = lastWinsockError();
            if (code != kWouldBlock) {
                connecting_ = false;
                closeSocket();
                return code;
            }
        }
        // 0 means the connect has started; the connected event reports the outcome.
        return 0;
    } catch (...) {
        closeSocket();
        return kOutOfMemory;
    }
}

int32_t TcpClient::send(const void* data, int32_t length, bool checkTunnel) noexcept {
    clearError();
    // While a tunnel is still negotiating, callers' data is refused as not connected;
    // sendTunnelRequest passes checkTunnel false to get through.
    if (!connected_ || (checkTunnel && tunnelNegotiating())) {
        win32::WSASetLastError(kNotConnected);
        return kNotConnected;
    }
    if (length <= 0) return 0;
    // The block counts as accepted (lastSent_ = length) even though it waits in the queue.
    if (queuedBytes() > 0) {
        // Later bytes wait behind the queued ones, so the stream keeps its order.
        if (sendQueue_.append(data, length) != kOk) return kOutOfMemory;
        lastSent_ = length;
        win32::WSASetLastError(kWouldBlock);
        return kWouldBlock;
    }
    const int n = win32::send(socket_, static_cast<const char*>(data), length, 0);
    if (n < 0) {
        const int32_t code = lastWinsockError();
        if (code != kWouldBlock) {
            lastSent_ = 0;
            return code;
        }
    }
    const int32_t taken = n < 0 ? 0 : n;
    if (taken > 0) {
        noteActivity();
        // Secured, these bytes are TLS records and are not traced here.
        if (!secured_) traceConversation(0, data, taken);
    }
    // When the socket takes only part, the rest is queued for FD_WRITE: 10000 bytes with 6000
    // taken queues 4000 and returns would-block with lastSent_ 10000.
    if (taken < length) {
        // queuedBytes() was 0, so whatever the queue still holds has already gone out; it restarts
        // empty.
        sendQueue_.clear();
        sendQueueStart_ = 0;
        if (sendQueue_.append(static_cast<const char*>(data) + taken, length - taken) != kOk) {
            lastSent_ = taken;
            return kOutOfMemory;
        }
        readyToSend_ = false;
        lastSent_ = length;
        win32::WSASetLastError(kWouldBlock);
        return kWouldBlock;
    }
    lastSent_ = length;
    return 0;
}

// Sends from sendQueueStart_ until nothing is left. It returns false on would-block or error and
// keeps the rest for the next FD_WRITE; queueWritten_ counts every byte taken.
bool TcpClient::flushSendQueue() noexcept {
    while (queuedBytes() > 0) {
        const int32_t rest = queuedBytes();
        const int n = win32::send(socket_, sendQueue_.data() + sendQueueStart_, rest, 0);
        if (n <= 0) return false;
        noteActivity();
        if (!secured_) traceConversation(0, sendQueue_.data() + sendQueueStart_, n);
        sendQueueStart_ += n;
        queueWritten_ += uint32_t(n);
    }
    sendQueue_.clear();
    sendQueueStart_ = 0;
    return true;
}

// Removes n unsent bytes at offset and clamps n to the end: queued 100, offset 90, n 20 removes
// 10. An offset outside the queue or n <= 0 does nothing.
void TcpClient::dropQueued(int32_t offset, int32_t n) noexcept {
    const int32_t queued = queuedBytes();
    if (offset < 0 || offset >= queued || n <= 0) return;
    if (n > queued - offset) n = queued - offset;
    char* front = sendQueue_.data() + sendQueueStart_;
    std::memmove(front + offset, front + offset + n, size_t(queued - offset - n));
    sendQueue_.setLength(sendQueue_.length() - n);
    if (queuedBytes() == 0) discardSendQueue();
}

int32_t TcpClient::sendTunnelRequest(const char* data, int32_t length, bool credential) noexcept {
    // A credential request has no line structure: the trace masks it whole, as an answer to a challenge.
    if (credential) traceAfterChallenge_ = true;
    const int32_t rc = TcpClient::send(data, length, false);
    // Reset at once, so later data is traced normally.
    if (credential) traceAfterChallenge_ = false;
    return rc;
}

int32_t TcpClient::deliver(const char* data, int32_t length, bool complete) noexcept {
    // Every piece restarts the deadline. When a firewall exists, its filter sees the data first.
    noteActivity();
    return firewall_ ? firewall_->filterData(data, length, complete) : onDataIn(data, length, complete);
}

// Tunnel authentication and Digest are not handled in this class: each answers 306 with that text,
// and parseDigestChallenge accepts any challenge.
int32_t TcpClient::startTunnelAuth(const char*, const char*, const char*) noexcept {
    setErrorText("This functionality is not currently available.");
    return 306;
}

int32_t TcpClient::respondTunnelAuth(StringBuffer&, const char*, const char*, const char*) noexcept {
    setErrorText("This functionality is not currently available.");
    return 306;
}

int32_t TcpClient::parseDigestChallenge(DigestState&, const char*) noexcept { return 0; }

int32_t TcpClient::buildDigestAuthorization(DigestState& state, StringBuffer&) noexcept {
    state.errorText.assignString("This functionality is not currently available.");
    return 306;
}

// Returns the byte count (0 when the peer closed) or a negative value with the Winsock code in
// *code.
int TcpClient::receiveSome(char* free, int32_t space, int32_t* code) noexcept {
    const int n = win32::recv(socket_, free, space, 0);
    if (n >= 0) return n;
    *code = lastWinsockError();
    if (!isSilentReceiveError(*code)) {
        char text[48];
        std::snprintf(text, sizeof text, "socket error in recv: %d", *code);
        onError(*code, text);
    }
    return n;
}

int32_t TcpClient::noRoomToReceive() noexcept {
    // A buffer that has storage is just full, and capacity 0 takes nothing; both stop quietly.
    // Only storage that failed to appear raises 200.
    if (lineBuffer_.holdsStorage() || lineBuffer_.capacity() == 0) return 0;
    onError(kOutOfMemory, "Can't allocate LineBuffer.");
    return kOutOfMemory;
}

int32_t TcpClient::receive(int32_t kind) noexcept {
    // Secured: plaintext already decrypted goes out before anything new is read.
    deliverPlaintext();
    for (;;) {
        // kReceiveBufferedOnly may run after the socket has gone, to hand out what was already
        // buffered.
        if ((socket_ == win32::INVALID_SOCKET && kind != kReceiveBufferedOnly) || !readAllowed() ||
            interruptRequest_)
            return 0;
        const char* piece = nullptr;
        int32_t pieceLength = 0;
        // Secured receive stays on the raw path until a tunnel has finished negotiating.
        if (secured_ && tlsReceive_ && !tunnelNegotiating()) {
            // Records go to the TLS layer as they arrive; the plaintext it makes is split by its own buffer.
            if (kind == kReceiveBufferedOnly) return 0;
            if (lineBuffer_.takeAll(&piece, &pieceLength)) {
                onRecords(piece, pieceLength);
            } else {
                // A close deferred during an earlier receive is carried out by the next
                // notification, before anything new is read.
                if (closePending_ && kind == kReceiveNotification) {
                    inReceive_ = false;
                    return close(closeCode_);
                }
                int32_t space = 0;
                char* free = lineBuffer_.freeSpace(&space);
                if (!free || space <= 0) return noRoomToReceive();
                int32_t code = 0;
                const int n = receiveSome(free, space, &code);
                if (n < 0) return code;
                if (n == 0) {
                    inReceive_ = false;  // the peer closed
                    if (kind != kReceiveNotification) return 0;
                    closedByPeer_ = true;
                    return close(closeCode_);
                }
                lineBuffer_.commit(n);
                noteActivity();
                lineBuffer_.takeAll(&piece, &pieceLength);
                onRecords(piece, pieceLength);
            }
            // A close requested inside onRecords runs only under a notification; other kinds
            // return and leave it pending.
            if (closePending_) {
                if (kind != kReceiveNotification) return 0;
                inReceive_ = false;
                return close(closeCode_);
            }
            continue;
        }
        if (!deliveryAllowed()) return 0;
        // Complete pieces already buffered go out before any new read.
        while (lineBuffer_.nextPiece(&piece, &pieceLength)) {
            deliver(piece, pieceLength, true);
            if (!deliveryAllowed() || interruptRequest_) return 0;
        }
        if (kind == kReceiveBufferedOnly) return 0;
        // A full buffer with no line end is delivered whole as an incomplete piece: 2048 bytes
        // with MaxLineLength 2048 and no EOL go out with complete false.
        if (lineBuffer_.isFull()) {
            lineBuffer_.takeAll(&piece, &pieceLength);
            if (const int32_t rc = deliver(piece, pieceLength, false); rc != 0) return rc;
            continue;
        }
        if (closePending_ && kind == kReceiveNotification) {
            inReceive_ = false;
            return close(closeCode_);
        }
        int32_t space = 0;
        char* free = lineBuffer_.freeSpace(&space);
        if (!free || space <= 0) return noRoomToReceive();
        int32_t code = 0;
        const int n = receiveSome(free, space, &code);
        if (n < 0) return code;
        if (n > 0) {
            if (!secured_) traceConversation(1, free, n);
            if (firewall_ && firewall_->readsRaw()) {
                // The tunnel reads its proxy's reply as it arrives; what came after the reply is given back
                // to the buffer and goes out at once when the tunnel stands.
                const int32_t rc = deliver(free, n, false);
                if (closePending_ && kind == kReceiveNotification) {
                    inReceive_ = false;
                    return close(closeCode_);
                }
                // It returns while the tunnel still negotiates, when nothing was given back, or
                // when the tunnel closed the socket; otherwise the given-back bytes are delivered.
                if (tunnelNegotiating() || lineBuffer_.pending() == 0 || socket_ == win32::INVALID_SOCKET)
                    return rc;
                continue;
            }
            lineBuffer_.commit(n);
            // A notification reads on until recv would block; a partial line then stays buffered
            // for later.
            if (kind == kReceiveNotification) continue;
        }
        // Other kinds, and a notification after the peer closed, also flush a trailing partial
        // line as an incomplete piece.
        while (deliveryAllowed()) {
            if (lineBuffer_.nextPiece(&piece, &pieceLength)) {
                deliver(piece, pieceLength, true);
                continue;
            }
            if (lineBuffer_.takeAll(&piece, &pieceLength)) deliver(piece, pieceLength, false);
            break;
        }
        // Draining before close reads only one block.
        if (kind == kReceiveDrainBeforeClose) return 0;
        if (n > 0) continue;
        inReceive_ = false;  // the peer closed
        // Only a notification raises the close for a peer's end of stream.
        if (kind != kReceiveNotification) return 0;
        closedByPeer_ = true;
        return close(closeCode_);
    }
}

int32_t TcpClient::close(int32_t code) noexcept {
    if (socket_ == win32::INVALID_SOCKET) {
        closeSocket();
        return 0;
    }
    // Notifications stop first, so no FD_READ or FD_CLOSE re-enters during the close.
    win32::WSAAsyncSelect(socket_, window_, 0, 0);
    // Inside a receive, the close is only recorded; receive or the FD_READ handler carries it out
    // once the receive unwinds.
    if (inReceive_) {
        closeCode_ = code;
        closePending_ = true;
        return 0;
    }
    closePending_ = false;
    // Bytes that already arrived are delivered before the disconnect is reported.
    if (acceptData_) {
        inReceive_ = true;
        receive(kReceiveDrainBeforeClose);
        inReceive_ = false;
    }
    // The close notification needs the session, and so does the TLS layer's close hook; then the session's
    // state goes and the client is plain.
    if (secured_ && gracefulTlsShutdown_ && tlsState_ == kTlsEstablished) tlsShutdown();
    if (connected_) {
        // Queued bytes go out only as far as the socket takes them now, without waiting.
        if (queuedBytes() > 0) flushSendQueue();  // what the socket takes now still goes out
        connected_ = false;
        // The reported code is the high word of `code`, where an FD_CLOSE lParam carries its
        // error; close(0) reports 0.
        if (firewall_)
            firewall_->onTcpClosed(int32_t((uint32_t(code) >> 16) & 0xFFFF), closedByPeer_);
        else
            raiseDisconnected(int32_t((uint32_t(code) >> 16) & 0xFFFF));
        closeTraceFile();
    }
    if (secured_) {
        endTlsSession();
        // The buffers go back to plain mode, so the next connection starts unsecured.
        setSslMode(false);
    }
    int32_t result = 0;
    if (!keepSocket_ && socket_ != win32::INVALID_SOCKET) {
        if (win32::closesocket(socket_) != 0) result = lastWinsockError();
        socket_ = win32::INVALID_SOCKET;
    }
    closeSocket();
    return result;
}

int32_t TcpClient::closeSocket() noexcept {
    // Also resets the connection flags, restores acceptData_ and empties the queue, so a failed
    // connect leaves a clean object.
    if (!keepSocket_ && socket_ != win32::INVALID_SOCKET) {
        win32::closesocket(socket_);
        socket_ = win32::INVALID_SOCKET;
    }
    connected_ = false;
    connecting_ = false;
    closedByPeer_ = false;
    lastSent_ = 0;
    inReceive_ = false;
    acceptData_ = true;
    sendQueue_.clear();
    sendQueueStart_ = 0;
    return 0;
}

win32::LRESULT TcpClient::handleWindowMessage(uint32_t message, win32::WPARAM wParam,
                                              win32::LPARAM lParam) noexcept {
    // Notices for another socket number, or with no socket open, go to the base handler, which
    // covers the object's other messages.
    if (message != kSocketMessage || wParam != socket_ || socket_ == win32::INVALID_SOCKET)
        return SocketBase::handleWindowMessage(message, wParam, lParam);
    const uint32_t event = win32::WSAGETSELECTEVENT(lParam);
    const int32_t error = int32_t(win32::WSAGETSELECTERROR(lParam));
    switch (event) {
        case win32::FD_READ:
            // A connect still pending has had no read notice of its own yet (its FD_CONNECT comes first, and
            // the bytes already there are notified after it). This one was queued for an earlier socket whose
            // number the system gave to this one at once: reading now would take the server's bytes, or its
            // close, before the connection was reported made, and a close then would end a connection no one
            // heard was made, leaving a wait for its outcome to run to its Timeout.
            if (connecting_) return 0;
            // inReceive_ keeps a re-entrant FD_READ, such as one from a wait pass inside an event
            // handler, from starting a second receive.
            if (readAllowed() && !inReceive_) {
                inReceive_ = true;
                receive(kReceiveNotification);
                inReceive_ = false;
                if (closePending_) close(closeCode_);
            }
            return 0;
        case win32::FD_WRITE:
            // Only an emptied queue makes the client ready again; otherwise the next FD_WRITE
            // tries again.
            if (flushSendQueue()) {
                readyToSend_ = true;
                onSocketWritable();
            }
            return 0;
        case win32::FD_CONNECT: {
            connecting_ = false;
            // connected_ is set before the event, so a handler can send at once; the OOBINLINE
            // option is set again on the now connected socket.
            connected_ = true;
            const int one = 1;
            win32::setsockopt(socket_, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
            // A failed connect is reported with its error, and the socket is then closed quietly,
            // with no disconnected event.
            if (error != 0) {
                connected_ = false;
                if (firewall_)
                    firewall_->onTcpConnected(error);
                else
                    raiseConnected(error);
                closeSocket();
            } else {
                openTraceFile();
                if (firewall_)
                    firewall_->onTcpConnected(0);
                else
                    raiseConnected(0);
            }
            return 0;
        }
        case win32::FD_CLOSE:
            // Before the connect was reported, a close goes through receive, which delivers what
            // arrived and closes when recv reads 0.
            if (connecting_) {
                receive(kReceiveNotification);
            } else {
                connecting_ = false;
                closedByPeer_ = true;
                // The whole lParam is passed; close takes the error from its high word.
                close(int32_t(lParam));
            }
            return 0;
        default:
            return 0;
    }
}

int32_t TcpClient::configure(const ConfigRequest& r, const char** answer) noexcept {
    if (r.nameIs("MaxTransferRate")) return int64Setting(r, maxTransferRate_, answer);
    if (r.nameIs("SplitCRLF")) {
        if (r.query) return answerBool(splitCrlf(), answer);
        return setSplitCrlf(r.boolValue());
    }
    if (r.nameIs("MaxLineLength")) {
        if (r.query) return answerInt(maxLineLength(), answer);
        return setMaxLineLength(r.intValue());
    }
    // SocketHandle can only be queried; it reports -1 when there is no socket.
    if (r.nameIs("SocketHandle") && r.query)
        return answerInt(int64_t(socket_ == win32::INVALID_SOCKET ? -1 : int64_t(socket_)), answer);
    if (r.nameIs("LocalHost")) {
        if (r.query) return answerString(localHostName(), answer);
        return setLocalHost(r.value.data());
    }
    if (r.nameIs("LocalPort")) {
        if (r.query) return answerInt(localPort(), answer);
        return setLocalPort(r.intValue());
    }
    if (r.nameIs("FirewallAutoDetect") || r.nameIs("FirewallHost") || r.nameIs("FirewallPort") ||
        r.nameIs("FirewallType") || r.nameIs("FirewallUser") || r.nameIs("FirewallPassword")) {
        // Any Firewall key makes the firewall object on first use, or answers 200 when memory runs
        // out.
        Firewall* fw = firewall();
        if (!fw) return kOutOfMemory;
        if (r.nameIs("FirewallAutoDetect")) {
            if (r.query) return answerBool(fw->autoDetect(), answer);
            return fw->setAutoDetect(r.boolValue());
        }
        if (r.nameIs("FirewallHost")) {
            char dotted[16];
            if (r.query) return answerString(fw->hostText(dotted), answer);
            return fw->setHost(r.value.data());
        }
        if (r.nameIs("FirewallPort")) {
            if (r.query) return answerInt(fw->port(), answer);
            fw->setPort(r.intValue());
            return 0;
        }
        if (r.nameIs("FirewallType")) {
            if (r.query) return answerInt(fw->type(), answer);
            return setFirewallType(r.intValue());
        }
        if (r.nameIs("FirewallUser")) {
            if (r.query) return answerString(fw->user().data(), answer);
            return fw->setUser(r.value.data());
        }
        if (r.nameIs("FirewallPassword")) {
            if (r.query) return answerString(fw->password().data(), answer);
            return fw->setPassword(r.value.data());
        }
    }
    // FirewallData is accepted and has no effect.
    if (r.nameIs("FirewallData")) return 0;
    if (r.nameIs("InBufferSize")) {
        if (r.query) return answerInt(inBufferSize_, answer);
        return setInBufferSize(r.intValue());
    }
    if (r.nameIs("OutBufferSize")) {
        if (r.query) return answerInt(outBufferSize_, answer);
        return setOutBufferSize(r.intValue());
    }
    if (r.nameIs("TcpNoDelay")) {
        if (r.query) return answerBool(tcpNoDelay_, answer);
        return setTcpNoDelay(r.boolValue());
    }
    if (r.nameIs("TCPKeepAlive")) {
        if (r.query) return answerInt(keepAlive_ ? 1 : 0, answer);
        return setKeepAlive(r.boolValue());
    }
    if (r.nameIs("KeepAliveTime")) {
        if (r.query) return answerInt(keepAliveTime_, answer);
        return setKeepAliveTime(r.intValue());
    }
    if (r.nameIs("KeepAliveInterval")) {
        if (r.query) return answerInt(keepAliveInterval_, answer);
        return setKeepAliveInterval(r.intValue());
    }
    if (r.nameIs("LingerTime")) {
        if (r.query) return answerInt(lingerTime_, answer);
        return setLingerTime(r.intValue());
    }
    if (r.nameIs("Linger")) {
        if (r.query) return answerInt(linger_ ? 1 : 0, answer);
        return setLinger(r.boolValue());
    }
    // Outside the TLS edition, this key falls through to the base's handling.
    if (tlsEdition_ && r.nameIs("GracefullyShutDownSSL")) return boolSetting(r, gracefulTlsShutdown_, answer);
    if (r.nameIs("BindIPv6Address")) return boolSetting(r, bindIPv6Address_, answer);
    return SocketBase::configure(r, answer);
}

}  // namespace dorvane::components
