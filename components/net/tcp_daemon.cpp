/*
 * Runs a listening TCP server that owns up to MaxConnections accepted connections, each a
 * TcpConnection in a 1-based slot. A two-level bitmap finds the lowest free slot, and a socket map
 * routes each window notification to its connection. A purge list holds connections that were
 * removed while one of their handlers ran; purgeClosed deletes them once they are neither
 * connected nor busy. Accepting raises ConnectionRequest before the daemon's defaults are applied,
 * per-connection calls go through small lookup templates, and sends either queue at once or wait
 * under the connection's Timeout. Background file sends are listed and advanced by doEvents at the
 * socket's pace.
 */
#include "components/net/tcp_daemon.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "components/runtime/heap_block.h"
#include "components/runtime/module.h"
#include "components/runtime/result_codes.h"
#include "components/runtime/text_helpers.h"
#include "platform/win32/file.h"

namespace dorvane::components {
namespace {

constexpr int32_t kWouldBlock = 10035;
constexpr int32_t kNotConnected = 10057;

// Number of 64-bit words for that many bits, rounded up: 1000 slots take 16 words, whose summary
// takes 1; the limit of 100000 takes 1563 words and 25 summary words.
int32_t words(int32_t bits) { return (bits + 63) / 64; }

}  // namespace

TcpDaemon::~TcpDaemon() {
    try {
        // A blocking call in progress is cancelled before the sockets below are closed.
        win32::WSACancelBlockingCall();
    } catch (...) {
    }
    if (socket_ != win32::INVALID_SOCKET) {
        win32::closesocket(socket_);
        socket_ = win32::INVALID_SOCKET;
    }
    // Each connection is detached from the window and deleted directly, so connections waiting in
    // the purge list are freed here too.
    for (int32_t i = 0; slots_ && i < maxConnections_; ++i) {
        if (TcpConnection* conn = slots_[i]) {
            conn->releaseWindow();
            delete conn;  // closes its socket; no Disconnected fires
        }
    }
    freeBlock(slots_);
    freeBlock(freeBits_);
    freeBlock(freeSummary_);
    freeBlock(purgeList_);
    freeBlock(fileList_);
}

int32_t TcpDaemon::initialise() noexcept {
    createWindow();
    localPort_ = 0;
    backlog = 0x7FFFFFFF;
    defaultMaxLineLength = 2048;
    keepAliveDefault = 0;
    lingerDefault = 1;
    bindExclusively_ = true;
    // The counter is raised before each use, so the first accepted connection gets uid 0x01000000.
    uidCounter_ = 0x00FFFFFF;
    return setMaxConnections(1000) == kOk ? 1 : 0;
}

// --- Slots
// ---------------------------------------------------------------------------------------------------

int32_t TcpDaemon::setMaxConnections(int32_t n) noexcept {
    clearError();
    // listeningRequested_ stays set once Listening was asked for, even if that failed, so the
    // tables never change while connections may be in them.
    if (listeningRequested_) {
        setErrorText("Can't change MaxConnections after setting Listening to True.");
        return 108;
    }
    if (n < 1 || n > 100000) {
        setErrorText("MaxConnections must be between 1 and 100,000.");
        return 108;
    }
    if (const int32_t rc = map_.resize(n); rc != kOk) return rc;
    // All new tables are allocated before any old one is freed, so an allocation failure leaves
    // the old tables and maxConnections_ in place.
    auto* slots = static_cast<TcpConnection**>(allocateBlock(sizeof(TcpConnection*) * size_t(n)));
    auto* bits = static_cast<uint64_t*>(allocateBlock(sizeof(uint64_t) * size_t(words(n))));
    auto* summary = static_cast<uint64_t*>(allocateBlock(sizeof(uint64_t) * size_t(words(words(n)))));
    auto* purges = static_cast<int32_t*>(allocateBlock(sizeof(int32_t) * size_t(n)));
    auto* files = static_cast<int32_t*>(allocateBlock(sizeof(int32_t) * size_t(n)));
    if (!slots || !bits || !summary || !purges || !files) {
        freeBlock(slots);
        freeBlock(bits);
        freeBlock(summary);
        freeBlock(purges);
        freeBlock(files);
        return kOutOfMemory;
    }
    freeBlock(slots_);
    freeBlock(freeBits_);
    freeBlock(freeSummary_);
    freeBlock(purgeList_);
    freeBlock(fileList_);
    slots_ = slots;
    freeBits_ = bits;
    freeSummary_ = summary;
    purgeList_ = purges;
    fileList_ = files;
    maxConnections_ = n;
    std::memset(slots_, 0, sizeof(TcpConnection*) * size_t(n));
    std::memset(freeBits_, 0, sizeof(uint64_t) * size_t(words(n)));
    std::memset(freeSummary_, 0, sizeof(uint64_t) * size_t(words(words(n))));
    // Every slot starts free, marked through markSlot so that the summary words are set as well.
    for (int32_t c = 1; c <= n; ++c) markSlot(c, false);
    purgeCount_ = fileCount_ = highWater_ = 0;
    return kOk;
}

// freeBits_ holds one bit per slot, set while the slot is free; freeSummary_ holds one bit per
// freeBits_ word, set while that word has any free bit. Slot 65 is i 64: bit 0 of word 1, whose
// summary bit is bit 1 of summary word 0.
void TcpDaemon::markSlot(int32_t c, bool used) noexcept {
    const int32_t i = c - 1;
    const int32_t w = i / 64;
    if (used) {
        freeBits_[w] &= ~(uint64_t(1) << (i % 64));
        // The summary bit is cleared only when the word's last free bit goes, so findFreeSlot
        // never lands on a full word.
        if (freeBits_[w] == 0) freeSummary_[w / 64] &= ~(uint64_t(1) << (w % 64));
    } else {
        freeBits_[w] |= uint64_t(1) << (i % 64);
        freeSummary_[w / 64] |= uint64_t(1) << (w % 64);
    }
}

// Returns the lowest free slot number, 1-based, or 0 when every slot is used. With summary word 0
// equal to 0b10 and freeBits_[1] equal to 0b100, w is 1 and the slot is 64 + 2 + 1 = 67.
int32_t TcpDaemon::findFreeSlot() const noexcept {
    const int32_t summaryWords = words(words(maxConnections_));
    for (int32_t s = 0; s < summaryWords; ++s) {
        if (freeSummary_[s] == 0) continue;
        // __builtin_ctzll gives the index of the lowest set bit; the summary bit guarantees that
        // freeBits_[w] is non-zero here.
        const int32_t w = s * 64 + __builtin_ctzll(freeSummary_[s]);
        return w * 64 + __builtin_ctzll(freeBits_[w]) + 1;
    }
    return 0;
}

TcpConnection* TcpDaemon::connection(int32_t c) const noexcept {
    // Ids run from 1, and slots above the high-water mark are never read, so highWater_ bounds
    // every scan over the connections.
    if (c < 1 || c > highWater_ || c > maxConnections_) return nullptr;
    return slots_[c - 1];
}

int32_t TcpDaemon::checkConnectionId(int32_t c) noexcept {
    if (!connection(c)) {
        setErrorText("Invalid ConnectionId.");
        return kInvalidConnectionId;
    }
    clearError();
    return 0;
}

int32_t TcpDaemon::invalidId(int32_t result) noexcept {
    setErrorText("Invalid ConnectionId");
    return result;
}

// Deletes the connection at once when none of its handlers runs, and returns 1. A busy connection
// is only taken out of the socket map, so no further notification reaches it, and is queued for
// purgeClosed; that path returns 0. An unknown id also returns 0.
int32_t TcpDaemon::removeConnection(int32_t c) noexcept {
    TcpConnection* conn = connection(c);
    if (!conn) return 0;
    if (conn->busy()) {
        if (conn->socket() != win32::INVALID_SOCKET) {
            // A busy connection is queued only when its socket was in the map; result 3 skips the
            // queue without a warning, and any other failure raises one.
            const int32_t rc = map_.remove(uint32_t(conn->socket()));
            if (rc == 0) {
                purgeList_[purgeCount_++] = c;
            } else if (rc != 3) {
                raiseError(0, rc, "warning: error unmapping the socket.");
            }
        } else if (purgeCount_ < maxConnections_) {
            purgeList_[purgeCount_++] = c;
        }
        return 0;
    }
    // The socket is unmapped before the object goes, so a late notification for it finds no
    // connection.
    if (conn->socket() != win32::INVALID_SOCKET) map_.remove(uint32_t(conn->socket()));
    conn->releaseWindow();
    onConnectionRemoved(c);
    if (conn->sendingFile()) {
        // The lists are unordered: an entry is removed by moving the last one into its place.
        for (int32_t i = 0; i < fileCount_; ++i)
            if (fileList_[i] == c) {
                fileList_[i] = fileList_[--fileCount_];
                break;
            }
    }
    for (int32_t i = 0; i < purgeCount_; ++i)
        if (purgeList_[i] == c) {
            purgeList_[i] = purgeList_[--purgeCount_];
            break;
        }
    delete conn;
    slots_[c - 1] = nullptr;
    markSlot(c, false);
    if (c >= highWater_) --highWater_;
    return 1;
}

void TcpDaemon::purgeClosed() noexcept {
    // After a swap-removal i is not advanced, because the entry moved into place has not been
    // checked yet; connections still connected or busy stay for a later pass.
    for (int32_t i = 0; i < purgeCount_;) {
        const int32_t c = purgeList_[i];
        TcpConnection* conn = connection(c);
        // An entry whose slot is already empty is simply dropped.
        if (!conn) {
            purgeList_[i] = purgeList_[--purgeCount_];
            continue;
        }
        if (conn->isConnected() || conn->busy()) {
            ++i;
            continue;
        }
        purgeList_[i] = purgeList_[--purgeCount_];
        removeConnection(c);  // also lowers the high-water mark when it was the top slot
    }
}

// --- Listening
// ------------------------------------------------------------------------------------------------

int32_t TcpDaemon::setListening(bool on) noexcept {
    clearError();
    // Turning listening off closes only the listening socket; accepted connections stay open, and
    // shutdown closes them.
    if (!on) {
        purgeClosed();
        if (socket_ != win32::INVALID_SOCKET) {
            win32::closesocket(socket_);
            socket_ = win32::INVALID_SOCKET;
        }
        return 0;
    }
    listeningRequested_ = true;
    if (socket_ != win32::INVALID_SOCKET) {
        setErrorText("IPDaemon is already listening.");
        return 104;
    }
    try {
        socket_ = useIPv6_ ? win32::socket(AF_INET6, SOCK_STREAM, 0)
                           : win32::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (socket_ == win32::INVALID_SOCKET) return int32_t(win32::WSAGetLastError());
        const int one = 1;
        // BindExclusively chooses between exclusive use of the address and sharing it through
        // SO_REUSEADDR; the option has to be set before bind.
        bool ok = win32::setsockopt(socket_, SOL_SOCKET,
                                    bindExclusively_ ? win32::SO_EXCLUSIVEADDRUSE : SO_REUSEADDR, &one,
                                    sizeof one) == 0;
        if (ok) {
            if (useIPv6_) {
                // The IPv6 address starts from the configured local address, so only the family
                // and port are filled in here.
                sockaddr_in6 local = localAddress6_;
                local.sin6_family = AF_INET6;
                local.sin6_port = htons(uint16_t(localPort_));
                ok = win32::bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
            } else {
                sockaddr_in local{};
                local.sin_family = AF_INET;
                local.sin_addr.s_addr = localAddress_;
                local.sin_port = htons(uint16_t(localPort_));
                ok = win32::bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
            }
        }
        // Each step runs only if the previous one succeeded, so the single check below covers the
        // option, bind, listen and notification setup.
        ok = ok && win32::listen(socket_, backlog) == 0;
        ok = ok && win32::WSAAsyncSelect(socket_, window_, kListenMessage, win32::FD_ACCEPT) == 0;
        if (!ok) {
            // The error code is read before closesocket, which could replace it.
            const int32_t code = int32_t(win32::WSAGetLastError());
            win32::closesocket(socket_);
            socket_ = win32::INVALID_SOCKET;
            return code;
        }
        return 0;
    } catch (...) {
        return kOutOfMemory;
    }
}

int32_t TcpDaemon::localPort() const noexcept {
    // With port 0 the system picks one at bind; while listening, getsockname reports it. sin6_port
    // sits where sin_port does, so this works for an IPv4 socket too.
    if (localPort_ != 0 || socket_ == win32::INVALID_SOCKET) return localPort_;
    sockaddr_in6 address{};
    int length = int(sizeof address);
    if (win32::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin6_port);
}

int32_t TcpDaemon::setLocalPort(int32_t port) noexcept {
    clearError();
    if (isListening()) {
        setErrorText("Cannot change LocalPort when IPDaemon is Listening.");
        return 106;
    }
    localPort_ = port;
    return 0;
}

int32_t TcpDaemon::setLocalHost(const char* name) noexcept {
    clearError();
    if (isListening()) {
        setErrorText("Cannot change LocalHost when IPDaemon is Listening.");
        return 107;
    }
    return SocketBase::setLocalHost(name);
}

// --- Window messages and accepting
// ----------------------------------------------------------------------------

win32::LRESULT TcpDaemon::handleWindowMessage(uint32_t message, win32::WPARAM wParam,
                                              win32::LPARAM lParam) noexcept {
    if (message == kSocketMessage) {
        // Purging before and after the dispatch lets a connection closed by an earlier
        // notification, or by this one, be deleted outside its own handlers.
        purgeClosed();
        // wParam is the socket; a socket already unmapped by removeConnection gives no connection,
        // and the notification is dropped.
        const int32_t c = map_.lookup(uint32_t(wParam));
        TcpConnection* conn = connection(c);
        if (!conn) return 0;
        const win32::LRESULT result = conn->handleWindowMessage(message, wParam, lParam);
        purgeClosed();
        return result;
    }
    // Only accept notifications for the listening socket itself are handled here; anything else
    // goes to the base window handler.
    if (message == kListenMessage && socket_ != win32::INVALID_SOCKET && wParam == socket_) {
        purgeClosed();
        if (win32::WSAGETSELECTEVENT(lParam) == uint32_t(win32::FD_ACCEPT)) acceptConnection();
        return 0;
    }
    return SocketBase::handleWindowMessage(message, wParam, lParam);
}

void TcpDaemon::refusePending() noexcept {
    // Takes the pending connection off the backlog and closes it at once, so the peer is refused.
    const win32::SOCKET s = win32::accept(socket_, nullptr, nullptr);
    if (s != win32::INVALID_SOCKET) win32::closesocket(s);
}

void TcpDaemon::acceptConnection() noexcept {
    // The connection is built in order: slot, object, prepare, accept, socket map, line buffer,
    // TLS state, attach, then ConnectionRequest. Only an accepted connection receives the daemon's
    // defaults and the Connected event. A failure before accept refuses the pending peer; a
    // failure after it removes the connection again.
    int32_t c = findFreeSlot();
    if (c == 0) {
        raiseError(0, kOutOfMemory, kOutOfSlotsText);
        // The host may have closed an idle connection inside the event to make room.
        purgeClosed();
        c = findFreeSlot();
        if (c == 0) {
            refusePending();
            return;
        }
    }
    // highWater_ is raised before the object exists, so that connection() and removeConnection can
    // reach slot c during the steps below.
    if (c > highWater_) highWater_ = c;
    auto* conn = new (std::nothrow) TcpConnection;
    if (!conn) {
        // Undoes the raise above when this slot set the mark.
        if (c == highWater_) --highWater_;
        raiseError(0, kOutOfMemory, "Can't allocate new connection.");
        refusePending();
        return;
    }
    slots_[c - 1] = conn;
    markSlot(c, true);
    conn->setModule(module_);
    // prepare returns 0 when the receive buffer cannot be allocated; the half-built connection is
    // then removed and the pending peer refused.
    if (!conn->prepare(window_)) {
        removeConnection(c);
        raiseError(0, kOutOfMemory, "Can't initialize new connection.");
        refusePending();
        return;
    }
    const win32::SOCKET s = win32::accept(socket_, nullptr, nullptr);
    if (s == win32::INVALID_SOCKET) {
        const int32_t code = int32_t(win32::WSAGetLastError());
        removeConnection(c);
        StringBuffer text;
        // The Winsock text is built in the daemon's error buffer and then prefixed with the name
        // of the call.
        setWinsockErrorText(code);
        text.assignString("ACCEPT: ");
        text.appendString(lastErrorText());
        raiseError(0, code, text.data());
        return;
    }
    if (const int32_t rc = map_.insert(uint32_t(s), c); rc != 0) {
        removeConnection(c);
        win32::closesocket(s);
        raiseError(0, rc, "Can't map new socket. Connection killed.");
        return;
    }
    // A line buffer that cannot be allocated is reported as an error, but the connection still
    // goes on.
    if (const int32_t rc = conn->lineBuffer().allocate(defaultMaxLineLength); rc != kOk)
        raiseError(0, rc, "Can't allocate LineBuffer.");
    if (tlsEdition_) onSecuredAccept(*conn);  // the TLS receive buffer and state
    conn->setUseIPv6(useIPv6_);
    // The counter wraps past 0 to 1, so a uid is never 0.
    if (++uidCounter_ == 0) uidCounter_ = 1;
    if (const int32_t rc = conn->attach(this, c, uidCounter_, s); rc != 0)
        raiseError(0, rc, "Error attaching new connection (WSAAsyncSelect).");
    // AcceptData is off during ConnectionRequest so that no data is delivered before the host
    // decides; the saved value is restored only for an accepted connection.
    const bool acceptData = conn->acceptData();
    conn->setAcceptData(false);
    int32_t accept = 1;
    {
        // The connection counts as busy during the event, so a removal made from the handler only
        // queues it.
        conn->enter();
        char address[64];
        // The address is copied into a local buffer, so the event's text does not point into the
        // connection's own buffer, which later calls rewrite.
        std::snprintf(address, sizeof address, "%s", conn->peerAddress());
        EventArg args[] = {EventArg::text(address), EventArg::integer(conn->peerPort()),
                           EventArg::flag(&accept)};
        raiseEvent(IPDaemonNumbers::kEventConnectionRequest, args, 3);
        conn->leave();
    }
    if (!accept) {
        // No longer busy, a refused connection is deleted here, and its deletion closes the
        // socket.
        removeConnection(c);
        return;
    }
    conn->setAcceptData(acceptData);
    conn->setInBufferSize(inBufferSize_);
    conn->setOutBufferSize(outBufferSize_);
    if (const int32_t rc = conn->setLinger(lingerDefault != 0); rc != 0)
        raiseError(0, rc, "Error setting Linger option for new connection.");
    if (const int32_t rc = conn->setKeepAliveInterval(keepAliveInterval_); rc != 0)
        raiseError(0, rc, "Error setting SetKeepAliveInterval option for new connection.");
    if (const int32_t rc = conn->setKeepAliveTime(keepAliveTime_); rc != 0)
        raiseError(0, rc, "Error setting SetKeepAliveTime option for new connection.");
    // The time and the interval above switched keep-alive on; KeepAlive has the last word (a time or an
    // interval configured sets it, and "KeepAlive=False" afterwards turns it off again).
    if (const int32_t rc = conn->setKeepAlive(keepAliveDefault != 0); rc != 0)
        raiseError(0, rc, "Error setting KeepAlive option for new connection.");
    const int one = 1;
    win32::setsockopt(s, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
    if (tcpNoDelay_) {
        if (const int32_t rc = conn->setTcpNoDelay(true); rc != 0)
            raiseError(0, rc, "Error setting TCP_NODELAY option for new connection.");
    }
    // The TLS edition leaves the line buffer's EOL alone, because its decrypted bytes go through
    // the TLS receive buffer, which has its own EOL.
    if (!tlsEdition_ && !defaultEol_.isEmpty()) {
        if (const int32_t rc = conn->lineBuffer().setEol(defaultEol_.data(), defaultEol_.length()); rc != 0)
            raiseError(0, rc, "Error setting default EOL for new connection.");
    }
    if (const int32_t rc = conn->setTimeout(defaultTimeout); rc != 0)
        raiseError(0, rc, "Error setting default timeout option for new connection.");
    if (defaultSplitCrlf) conn->setSplitCrlf(true);
    if (maxTransferRate_ != 0) conn->setMaxTransferRate(maxTransferRate_);
    // Connected is raised with the connection busy, for the same reason as ConnectionRequest.
    conn->enter();
    onConnected(*conn, c);
    conn->leave();
}

void TcpDaemon::onConnected(TcpConnection&, int32_t c) noexcept {
    // connectionCount_ rises with each Connected event; connectionDisconnected lowers it, never
    // below 0.
    ++connectionCount_;
    EventArg args[] = {EventArg::integer(c), EventArg::integer(0), EventArg::text("OK")};
    raiseEvent(IPDaemonNumbers::kEventConnected, args, 3);
}

// --- Events of the connections
// ---------------------------------------------------------------------------------

int32_t TcpDaemon::raiseError(int32_t c, int32_t code, const char* text) noexcept {
    EventArg args[] = {EventArg::integer(c), EventArg::integer(code), EventArg::text(text)};
    return raiseEvent(IPDaemonNumbers::kEventError, args, 3);
}

int32_t TcpDaemon::connectionDataIn(int32_t c, const char* data, int32_t length, bool complete) noexcept {
    // The byte after the piece lies inside the line buffer (one spare byte): the host may read a C string.
    char* end = const_cast<char*>(data) + length;
    const char saved = *end;
    *end = 0;
    EventArg args[] = {EventArg::integer(c), EventArg::bytes(data, length),
                       EventArg::integer(complete ? 1 : 0)};
    const int32_t result = raiseEvent(IPDaemonNumbers::kEventDataIn, args, 3);
    *end = saved;
    return result;
}

int32_t TcpDaemon::connectionDisconnected(int32_t c, int32_t code, const char* text) noexcept {
    if (connectionCount_ > 0) --connectionCount_;
    EventArg args[] = {EventArg::integer(c), EventArg::integer(code), EventArg::text(text)};
    raiseEvent(IPDaemonNumbers::kEventDisconnected, args, 3);
    // When this is called from the connection's own notification, the connection is busy, so this
    // only queues it; purgeClosed deletes it after the notification returns.
    removeConnection(c);
    return 0;
}

int32_t TcpDaemon::connectionError(int32_t c, int32_t code, const char* text) noexcept {
    return raiseError(c, code, text);
}

int32_t TcpDaemon::connectionReadyToSend(int32_t c) noexcept {
    TcpConnection* conn = connection(c);
    // ReadyToSend is held back while a file goes out; endFile raises it once the file is closed.
    if (conn && conn->sendingFile()) return 0;
    EventArg args[] = {EventArg::integer(c)};
    return raiseEvent(IPDaemonNumbers::kEventReadyToSend, args, 1);
}

// --- Per connection
// --------------------------------------------------------------------------------------------

// Every call on one connection starts the same way: find the connection and fail on an unknown id. Reads
// leave the error text alone and answer `none`; calls that change a connection clear it first and answer 126
// ("Invalid ConnectionId"); some also take over the connection's own error text.

template <typename T, typename Op>
T TcpDaemon::readConnection(int32_t c, T none, Op&& op) noexcept {
    TcpConnection* conn = connection(c);
    if (!conn) {
        invalidId(0);
        return none;
    }
    return op(*conn);
}

template <typename Op>
int32_t TcpDaemon::onConnection(int32_t c, Op&& op) noexcept {
    TcpConnection* conn = connection(c);
    if (!conn) return invalidId(kInvalidConnectionId);
    return op(*conn);
}

template <typename Op>
int32_t TcpDaemon::changeConnection(int32_t c, Op&& op) noexcept {
    clearError();
    return onConnection(c, op);
}

template <typename Op>
int32_t TcpDaemon::forwardToConnection(int32_t c, Op&& op) noexcept {
    return changeConnection(c, [&](TcpConnection& conn) {
        const int32_t rc = op(conn);
        // After the call, the connection's own error text replaces the daemon's, whether the call
        // failed or not.
        setErrorText(conn.lastErrorText());
        return rc;
    });
}

template <typename Op>
int32_t TcpDaemon::sendOnConnection(int32_t c, Op&& op) noexcept {
    return changeConnection(c, [&](TcpConnection& conn) {
        // Every send is refused with kComponentBusy while a background file send runs, so its
        // bytes cannot interleave with the file's.
        if (conn.sendingFile()) {
            setErrorText("Component is busy.");
            return kComponentBusy;
        }
        return op(conn);
    });
}

bool TcpDaemon::acceptData(int32_t c) noexcept {
    return readConnection(c, false, [](TcpConnection& conn) { return conn.acceptData(); });
}

int32_t TcpDaemon::setAcceptData(int32_t c, bool on) noexcept {
    return forwardToConnection(c, [on](TcpConnection& conn) { return conn.setAcceptData(on); });
}

int32_t TcpDaemon::bytesSent(int32_t c) noexcept {
    return readConnection(c, int32_t(0), [](TcpConnection& conn) { return int32_t(conn.lastSent()); });
}

bool TcpDaemon::isConnected(int32_t c) noexcept {
    return readConnection(c, false, [](TcpConnection& conn) { return conn.isConnected(); });
}

int32_t TcpDaemon::setConnected(int32_t c, bool on) noexcept {
    if (on) return forwardToConnection(c, [](TcpConnection& conn) { return conn.connect(); });
    // With enter, removeConnection only unmaps and queues the connection. With keep-socket
    // cleared, the close shuts the socket. The next purgeClosed deletes the object once it is
    // neither connected nor busy.
    return changeConnection(c, [this, c](TcpConnection& conn) {
        conn.enter();
        removeConnection(c);  // busy: leaves the map, waits for a purge
        conn.setKeepSocket(false);
        const int32_t rc = conn.setConnected(false);
        conn.leave();
        return rc;
    });
}

int32_t TcpDaemon::disconnectNow(int32_t c) noexcept {
    TcpConnection* conn = connection(c);
    if (!conn) return invalidId(kInvalidConnectionId);
    // A send of this connection waiting for its peer (a Timeout) ends at its next wait pass.
    conn->interruptFromAnyThread(0);
    conn->discardSendQueue();
    return setConnected(c, false);
}

const char* TcpDaemon::connectionIdText(int32_t c) noexcept {
    // The text is empty for an unknown id or for a connection that is neither connected nor busy;
    // otherwise it is the id in decimal.
    connectionIdText_[0] = 0;
    return readConnection(c, static_cast<const char*>(connectionIdText_), [this, c](TcpConnection& conn) {
        if (conn.isConnected() || conn.busy())
            std::snprintf(connectionIdText_, sizeof connectionIdText_, "%d", c);
        return static_cast<const char*>(connectionIdText_);
    });
}

const char* TcpDaemon::eol(int32_t c, int32_t* length) noexcept {
    // The length is set to 0 first, so it is defined even for an unknown id, where the result is
    // null.
    if (length) *length = 0;
    return readConnection(c, static_cast<const char*>(nullptr), [length](TcpConnection& conn) {
        if (length) *length = conn.eolLength();
        return conn.eol();
    });
}

int32_t TcpDaemon::setEol(int32_t c, const void* bytes, int32_t n) noexcept {
    return forwardToConnection(c, [bytes, n](TcpConnection& conn) { return conn.setEol(bytes, n); });
}

const char* TcpDaemon::localAddress(int32_t c) noexcept {
    return readConnection(c, "", [](TcpConnection& conn) { return conn.localHostName(); });
}

const char* TcpDaemon::remoteHost(int32_t c) noexcept {
    return readConnection(c, "", [this](TcpConnection& conn) {
        // The address is copied into the daemon's hostText_, so the returned text stays valid
        // until the next RemoteHost call.
        std::snprintf(hostText_, sizeof hostText_, "%s", conn.peerAddress());
        return static_cast<const char*>(hostText_);
    });
}

int32_t TcpDaemon::remotePort(int32_t c) noexcept {
    return readConnection(c, int32_t(0), [](TcpConnection& conn) { return conn.peerPort(); });
}

bool TcpDaemon::splitCrlf(int32_t c) noexcept {
    return readConnection(c, false, [](TcpConnection& conn) { return conn.splitCrlf(); });
}

int32_t TcpDaemon::setSplitCrlf(int32_t c, bool on) noexcept {
    return changeConnection(c, [on](TcpConnection& conn) {
        conn.setSplitCrlf(on);
        return 0;
    });
}

int32_t TcpDaemon::timeout(int32_t c) noexcept {
    return readConnection(c, int32_t(0), [](TcpConnection& conn) { return conn.timeout(); });
}

int32_t TcpDaemon::setTimeout(int32_t c, int32_t value) noexcept {
    return changeConnection(c, [value](TcpConnection& conn) { return conn.setTimeout(value); });
}

int32_t TcpDaemon::interrupt(int32_t c) noexcept {
    return changeConnection(c, [](TcpConnection& conn) {
        conn.interrupt();
        return 0;
    });
}

// --- Sending
// ---------------------------------------------------------------------------------------------------

int32_t TcpDaemon::sendWaiting(TcpConnection* conn, const void* data, int32_t length) noexcept {
    // Sends a block, then pumps the connection's events until every byte of it has left the queue,
    // the connection closes, or the wait ends early. beginBlockingSend keeps the connection busy,
    // so a removal during the wait only queues it.
    conn->beginBlockingSend();
    // This send's bytes that the socket does not take at once wait in the queue, behind what earlier sends
    // left there and ahead of what a send made from an event during the wait adds.
    const int32_t ahead = conn->queuedBytes();
    // queueWritten counts the bytes written from the queue; unsigned subtraction gives the right
    // difference even after the counter wraps.
    const uint32_t writtenBefore = conn->queueWritten();
    int32_t rc = conn->send(data, length);
    // Would-block means the socket took nothing for now; the bytes are queued, so the send counts
    // as a success.
    if (rc == kWouldBlock) rc = 0;
    const int32_t own = rc == 0 ? conn->queuedBytes() - ahead : 0;
    const auto writtenSince = [&] { return int64_t(conn->queueWritten() - writtenBefore); };
    // The bytes of this send still queued. Earlier bytes go out first, so with ahead 100, own 50
    // and 120 written, 30 are waiting; the count is clamped to the range 0 to own.
    const auto ownWaiting = [&] {
        const int64_t left = int64_t(ahead) + own - writtenSince();
        return int32_t(left < 0 ? 0 : left > own ? own : left);
    };
    while (rc == 0 && ownWaiting() > 0) {
        // When doEvents returns 0, the send is reported as kInterrupted together with the
        // connection's error text.
        const bool waited = conn->isConnected() && conn->doEvents() != 0;
        if (!conn->isConnected()) {
            // The close dropped what still waited: it never went out.
            setWinsockErrorText(kNotConnected);
            rc = kNotConnected;
        } else if (!waited) {
            setErrorText(conn->lastErrorText());
            rc = kInterrupted;
            // The send ends here, and so does what it still had to write: its rest going out after the answer
            // would reach the peer behind a host's retry of the whole block.
            const int64_t written = writtenSince();
            // The first count passed is the earlier bytes not yet written (ahead minus written, at
            // least 0); the second is this send's bytes still waiting.
            conn->dropQueued(written < ahead ? int32_t(ahead - written) : 0, ownWaiting());
        } else {
            // The socket is offered the rest after every pass: a write notification comes only once much of
            // its buffer is free again, and each byte it takes restarts the deadline.
            conn->flushQueue();
        }
    }
    conn->endBlockingSend();
    return rc;
}

int32_t TcpDaemon::sendToConnection(int32_t c, const void* data, int32_t length) noexcept {
    return onConnection(c, [&](TcpConnection& conn) { return sendOnce(conn, c, data, length); });
}

int32_t TcpDaemon::sendOnce(TcpConnection& conn, int32_t c, const void* data, int32_t length) noexcept {
    // The limit applies only when bytes already wait, so a single send larger than MaxSendQueue on
    // an empty queue still goes out. With a limit of 1000 and 600 queued, a send of 500 makes 1100
    // and closes the connection; MaxSendQueue 0 means no limit.
    if (maxSendQueue_ > 0 && conn.queuedBytes() > 0 && int64_t(conn.queuedBytes()) + length > maxSendQueue_) {
        // A peer that does not read what it is sent would make the queue grow without end: it is closed,
        // and resends what it had no answer for when it comes back.
        setConnected(c, false);
        setErrorText(kSendQueueFullText);
        return kSendQueueFull;
    }
    // Without a Timeout the bytes are queued as needed and the call returns at once.
    if (conn.timeout() == 0) return conn.send(data, length);
    return sendWaiting(&conn, data, length);
}

int32_t TcpDaemon::sendFilePiece(int32_t, TcpConnection& conn, const void* data, int32_t length,
                                 bool waiting) noexcept {
    return waiting ? sendWaiting(&conn, data, length) : conn.send(data, length);
}

int32_t TcpDaemon::sendBytes(int32_t c, const void* data, int32_t length) noexcept {
    return sendOnConnection(c, [&](TcpConnection&) { return sendToConnection(c, data, length); });
}

int32_t TcpDaemon::sendLine(int32_t c, const char* text) noexcept {
    return sendOnConnection(c, [&](TcpConnection& conn) {
        StringBuffer line;
        // SendLine appends CRLF and always waits for its bytes, whatever the Timeout.
        if (line.appendString(text) != kOk || line.append("\r\n", 2) != kOk) return kOutOfMemory;
        return sendWaiting(&conn, line.data(), line.length());
    });
}

void TcpDaemon::addFileSender(int32_t c) noexcept {
    // fileList_ has one place for each slot, so a connection listed once always fits.
    if (fileCount_ < maxConnections_) fileList_[fileCount_++] = c;
}

void TcpDaemon::endFile(int32_t c, int32_t code, bool failed) noexcept {
    TcpConnection* conn = connection(c);
    if (!conn) return;
    // The file is closed before ReadyToSend is raised, so sendingFile is false and
    // connectionReadyToSend does not hold the event back.
    conn->closeSendFile();
    for (int32_t i = 0; i < fileCount_; ++i)
        if (fileList_[i] == c) {
            fileList_[i] = fileList_[--fileCount_];
            break;
        }
    if (failed) {
        char text[64];
        std::snprintf(text, sizeof text, "[%d] Error reading/sending file data.", c);
        raiseError(c, code, text);
    }
    connectionReadyToSend(c);
}

// Advances one connection's background file by one step. It returns 1 when there is no file or the
// file is finished, kWouldBlock while queued bytes wait, 0 after sending the buffered piece or
// reading the next block, and an error code after ending the file.
int32_t TcpDaemon::fileStep(int32_t c) noexcept {
    TcpConnection* conn = connection(c);
    if (!conn || !conn->sendingFile()) return 1;
    if (conn->queuedBytes() > 0) return kWouldBlock;  // the file advances at the socket's pace
    // A block read earlier is handed to the connection whole; the next block is read only after
    // the queue has emptied.
    if (conn->filePosition < conn->fileLength) {
        const int32_t rest = conn->fileLength - conn->filePosition;
        const int32_t rc = sendFilePiece(c, *conn, conn->fileBuffer + conn->filePosition, rest, false);
        if (rc == 0 || rc == kWouldBlock) {
            // The connection queues what the socket does not take: the whole piece is accepted.
            conn->fileDone += rest;
            conn->filePosition = conn->fileLength;
            return rc;
        }
        endFile(c, rc, true);
        return rc;
    }
    int64_t size = 0;
    // The size is read again for every block, so the send ends at the file's size at that moment.
    if (!win32::GetFileSizeEx(conn->sendFile, &size)) {
        endFile(c, 6, true);
        return 6;
    }
    if (conn->fileDone >= size) {
        endFile(c, 0, false);
        return 1;
    }
    const int64_t left = size - conn->fileDone;
    // Blocks are at most kFileBlock bytes: with 10000 bytes left, 4096 are read.
    const uint32_t want = uint32_t(left < TcpConnection::kFileBlock ? left : TcpConnection::kFileBlock);
    uint32_t got = 0;
    // A read of 0 bytes before the size is reached counts as a failure, so a file cut short ends
    // the send with an error.
    if (!win32::ReadFile(conn->sendFile, conn->fileBuffer, want, &got, nullptr) || got == 0) {
        endFile(c, 6, true);
        return 6;
    }
    conn->filePosition = 0;
    conn->fileLength = int32_t(got);
    return 0;
}

int32_t TcpDaemon::sendFile(int32_t c, const char* fileName) noexcept {
    return sendOnConnection(c, [&](TcpConnection& conn) { return startFile(c, &conn, fileName); });
}

int32_t TcpDaemon::startFile(int32_t c, TcpConnection* conn, const char* fileName) noexcept {
    // An empty or missing name is refused before any file is opened.
    if (!fileName || !*fileName) {
        setErrorText("You must provide the name of a file to send.");
        return 3;
    }
    win32::HANDLE file = win32::INVALID_HANDLE_VALUE;
    try {
        // The file is opened for reading while other handles may still read or write it.
        file = win32::CreateFileA(fileName, win32::GENERIC_READ,
                                  win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE, nullptr,
                                  win32::OPEN_EXISTING, win32::FILE_ATTRIBUTE_NORMAL, nullptr);
    } catch (...) {
        file = win32::INVALID_HANDLE_VALUE;
    }
    if (file == win32::INVALID_HANDLE_VALUE) {
        setErrorText("Cannot open file for reading.");
        return 3;
    }
    // The block buffer is allocated with the first file and kept for later ones; the destructor
    // frees it.
    if (!conn->fileBuffer) {
        conn->fileBuffer = static_cast<char*>(allocateBlock(TcpConnection::kFileBlock));
        if (!conn->fileBuffer) {
            win32::CloseHandle(file);
            return kOutOfMemory;
        }
    }
    conn->sendFile = file;
    conn->filePosition = conn->fileLength = 0;
    conn->fileDone = 0;
    // Without a Timeout the file is listed and driven by fileStep, first here and then from
    // doEvents; a result of 1, such as an empty file already finished, is reported as success.
    if (conn->timeout() == 0) {
        addFileSender(c);
        const int32_t rc = fileStep(c);  // DoEvents takes it on from here
        return rc == 1 ? 0 : rc;
    }
    // With a Timeout the file goes out before the call returns.
    conn->enter();
    int64_t size = 0;
    win32::GetFileSizeEx(file, &size);
    int32_t rc = 0;
    while (conn->fileDone < size) {
        const int64_t left = size - conn->fileDone;
        // Blocks of 2048 bytes; each block waits until the socket has taken it before the next one
        // is read.
        const uint32_t want = uint32_t(left < 2048 ? left : 2048);
        uint32_t got = 0;
        if (!win32::ReadFile(file, conn->fileBuffer, want, &got, nullptr) || got == 0) {
            setErrorText("Error reading file.");
            rc = 6;
            break;
        }
        rc = sendFilePiece(c, *conn, conn->fileBuffer, int32_t(got), true);
        if (rc != 0) break;
        conn->fileDone += got;
        // Percent done, rounded to the nearest: 2048 of 3000 bytes gives (204800 + 1500) / 3000 =
        // 68.
        onSendFileProgress(c, int32_t((conn->fileDone * 100 + size / 2) / size));
    }
    conn->closeSendFile();
    conn->leave();
    return rc;
}

// --- Pump and shutdown
// ----------------------------------------------------------------------------------------

int32_t TcpDaemon::doEvents() noexcept {
    SocketBase::doEvents();
    // pumpGuard_ lets a DoEvents called from an event raised during the walk pump messages without
    // walking fileList_ a second time.
    if (!pumpGuard_) {
        pumpGuard_ = true;
        for (int32_t i = 0; i < fileCount_;) {
            const int32_t c = fileList_[i];
            const int32_t before = fileCount_;
            // Steps repeat while each returns 0. The walk moves on only while the file is still
            // listed, because a finished or failed file was swapped out and index i now holds
            // another connection.
            while (fileStep(c) == 0) {
            }
            if (fileCount_ == before) ++i;  // still sending: the socket is full
        }
        pumpGuard_ = false;
    }
    return 0;
}

int32_t TcpDaemon::shutdown() noexcept {
    if (const int32_t rc = setListening(false); rc != 0) return rc;
    // Each connection is closed through setConnected, which only queues it; the purge then deletes
    // those that are neither connected nor busy.
    for (int32_t c = 1; c <= highWater_; ++c)
        if (connection(c)) setConnected(c, false);
    purgeClosed();
    return 0;
}

// --- Config
// ----------------------------------------------------------------------------------------------------

int32_t TcpDaemon::configure(const ConfigRequest& r, const char** answer) noexcept {
    // Answers or sets daemon settings by name, writing a query's answer through answer; names not
    // handled here go to the base.
    if (r.nameIs("MaxConnections")) {
        if (r.query) return answerInt(maxConnections_, answer);
        return setMaxConnections(r.intValue());
    }
    if (r.nameIs("ClientSocketHandle") || r.nameIs("ConnectionUID")) {
        // ClientSocketHandle and ConnectionUID can only be read, and setting them returns -1.
        // r.index carries the connection id; an unknown id answers "0" with success.
        if (!r.query) return -1;
        TcpConnection* conn = connection(r.index);
        if (!conn) {
            setErrorText("Invalid ConnectionId");
            if (answer) *answer = "0";
            return 0;
        }
        if (r.nameIs("ConnectionUID")) return answerUnsigned(conn->uid(), answer);
        return answerInt(int64_t(conn->socket()), answer);
    }
    if (r.nameIs("ConnectionList")) {
        // ConnectionList lists the connected or busy ids separated by spaces, for example "1 4 7";
        // setting it only clears the text.
        connectionList_.clear();
        if (!r.query) return 0;
        for (int32_t c = 1; c <= highWater_; ++c) {
            TcpConnection* conn = connection(c);
            if (!conn || !(conn->isConnected() || conn->busy())) continue;
            if (!connectionList_.isEmpty()) connectionList_.append(" ", 1);
            connectionList_.appendInt(c);
        }
        if (answer) *answer = connectionList_.data();
        return 0;
    }
    if (r.nameIs("MaxTransferRate")) return int64Setting(r, maxTransferRate_, answer);
    if (r.nameIs("MaxLineLength")) return intSetting(r, defaultMaxLineLength, answer);
    if (r.nameIs("InBufferSize")) return intSetting(r, inBufferSize_, answer);
    if (r.nameIs("OutBufferSize")) return intSetting(r, outBufferSize_, answer);
    if (r.nameIs("BindExclusively")) return boolSetting(r, bindExclusively_, answer);
    if (r.nameIs("TcpNoDelay")) return boolSetting(r, tcpNoDelay_, answer);
    if (r.nameIs("MaxSendQueue")) {
        if (r.query) return answerInt(maxSendQueue_, answer);
        // Negative values are refused; 0 turns the limit off, since sendOnce checks it only above
        // 0.
        if (r.intValue() < 0) return -1;
        maxSendQueue_ = r.intValue();
        return 0;
    }
    if (r.nameIs("KeepAliveTime") || r.nameIs("KeepAliveInterval")) {
        int32_t& value = r.nameIs("KeepAliveTime") ? keepAliveTime_ : keepAliveInterval_;
        if (r.query) return answerInt(value, answer);
        value = r.intValue();
        // A positive time or interval switches the KeepAlive default on; setting KeepAlive
        // afterwards can turn it off again.
        if (value > 0) keepAliveDefault = 1;
        return 0;
    }
    if (r.nameIs("KeepAlive")) {
        if (r.query) return answerInt(keepAliveDefault ? 1 : 0, answer);
        keepAliveDefault = r.boolValue() ? 1 : 0;
        return 0;
    }
    if (r.nameIs("Linger")) {
        if (r.query) return answerInt(lingerDefault ? 1 : 0, answer);
        // Only the low byte of the value is kept; any non-zero byte turns linger on for new
        // connections.
        lingerDefault = uint8_t(r.intValue() & 0xFF);
        return 0;
    }
    return SocketBase::configure(r, answer);
}

}  // namespace dorvane::components
