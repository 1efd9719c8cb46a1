/*
 * Implements an accepted connection that runs on its daemon's window and reports to a
 * ConnectionOwner. prepare readies it and clears the owner, ids and file state. attach then binds
 * the accepted socket and selects its notifications. Each notification runs with the nesting count
 * raised, so the daemon defers deleting the object, and after the outermost one the idle receive
 * storage is given back. Client events go to the owner with the connection id; ReadyToSend is held
 * back while a file is sent. The peer's address and port are read with getpeername on each call.
 */
#include "components/net/tcp_connection.h"

#include <cstdio>

#include "components/runtime/heap_block.h"
#include "components/runtime/module.h"
#include "components/runtime/text_helpers.h"

namespace dorvane::components {

// An idle crowd holds one object per connection: it stays within the allocator's 1024-byte class.
static_assert(sizeof(void*) != 8 || sizeof(TcpConnection) <= 1024,
              "an accepted connection outgrew 1024 bytes");

int32_t TcpConnection::prepare(win32::HWND daemonWindow) noexcept {
    useForeignWindow(daemonWindow);
    // The initialisation result is kept and returned only after the fields below are reset, so a
    // failed initialisation still leaves no owner, ids or open file.
    const int32_t ok = initialise();
    owner_ = nullptr;
    connectionId_ = 0;
    uid_ = 0;
    // Keep-socket is set so the socket stays open for the daemon, which clears it when it closes
    // the connection.
    keepSocket_ = true;
    closeSendFile();
    filePosition = fileLength = 0;
    fileDone = 0;
    return ok;
}

int32_t TcpConnection::attach(ConnectionOwner* owner, int32_t connectionId, uint32_t uid,
                              win32::SOCKET socket) noexcept {
    owner_ = owner;
    connectionId_ = connectionId;
    uid_ = uid;
    socket_ = socket;
    connected_ = true;
    try {
        // Notifications reach the daemon's window as kSocketMessage with the socket in wParam; the
        // daemon finds the connection by that socket in its map. A thrown exception is reported as
        // 200.
        if (win32::WSAAsyncSelect(socket, window_, kSocketMessage,
                                  win32::FD_READ | win32::FD_WRITE | win32::FD_CLOSE) != 0)
            return int32_t(win32::WSAGetLastError());
    } catch (...) {
        return 200;
    }
    return 0;
}

win32::LRESULT TcpConnection::handleWindowMessage(uint32_t message, win32::WPARAM wParam,
                                                  win32::LPARAM lParam) noexcept {
    // With the nesting count raised, a removal made by a handler only unmaps and queues the
    // connection, so the object outlives this call.
    enter();
    const win32::LRESULT result = TcpClient::handleWindowMessage(message, wParam, lParam);
    // Only the outermost notification gives storage back: no handler of this connection holds a piece of it.
    if (nesting_ == 1) releaseIdleStorage();
    leave();
    return result;
}

void TcpConnection::releaseIdleStorage() noexcept {
    lineBuffer().release();
    // The record buffer is cleared only when it is empty and no decrypting walk runs over it; the
    // plaintext buffer is released only when no decrypted bytes wait in overflow to move into it.
    if (tls.recordBuffer.isEmpty() && !tls.decrypting) tls.recordBuffer.clear();
    if (tls.overflow.isEmpty()) plaintextBuffer().release();
}

const char* TcpConnection::peerAddress() noexcept {
    peerText_[0] = 0;
    // A sockaddr_in6 is large enough for either family; the family field decides how the address
    // is printed.
    sockaddr_in6 address{};
    int length = int(sizeof address);
    if (socket_ == win32::INVALID_SOCKET ||
        win32::getpeername(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return peerText_;
    if (address.sin6_family == AF_INET6) {
        char numeric[60];
        std::snprintf(peerText_, sizeof peerText_, "%s", boundNumericHost(module_, &address, numeric));
    } else {
        char dotted[16];
        std::snprintf(peerText_, sizeof peerText_, "%s",
                      dottedAddress(reinterpret_cast<sockaddr_in*>(&address)->sin_addr.s_addr, dotted));
    }
    return peerText_;
}

int32_t TcpConnection::peerPort() noexcept {
    sockaddr_in6 address{};
    int length = int(sizeof address);
    if (socket_ == win32::INVALID_SOCKET ||
        win32::getpeername(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    // sin6_port lies at the same offset as sin_port, so this serves IPv4 peers too.
    return ntohs(address.sin6_port);
}

TcpConnection::~TcpConnection() {
    deleteSecurityContext();
    closeSendFile();
    freeBlock(fileBuffer);
    keepSocket_ = false;  // the base class closes the socket
}

void TcpConnection::closeSendFile() noexcept {
    if (sendFile == win32::INVALID_HANDLE_VALUE) return;
    try {
        win32::CloseHandle(sendFile);
    } catch (...) {
    }
    sendFile = win32::INVALID_HANDLE_VALUE;
}

int32_t TcpConnection::onConnected(int32_t) noexcept { return 0; }

int32_t TcpConnection::onDisconnected(int32_t code) noexcept {
    if (!owner_) return 0;
    if (code == 0) return owner_->connectionDisconnected(connectionId_, 0, "OK");
    // The Winsock text of the code, made in the connection's own error buffer.
    setWinsockErrorText(code);
    return owner_->connectionDisconnected(connectionId_, code, lastErrorText());
}

int32_t TcpConnection::onDataIn(const char* data, int32_t length, bool complete) noexcept {
    return owner_ ? owner_->connectionDataIn(connectionId_, data, length, complete) : 0;
}

int32_t TcpConnection::onError(int32_t code, const char* text) noexcept {
    return owner_ ? owner_->connectionError(connectionId_, code, text) : 0;
}

int32_t TcpConnection::onReadyToSend() noexcept {
    // While a file is sent, ReadyToSend is held back; the daemon raises it when the file ends.
    if (!owner_ || sendingFile()) return 0;
    return owner_->connectionReadyToSend(connectionId_);
}

int32_t TcpConnection::onStatus(const char*, int32_t) noexcept { return 0; }

}  // namespace dorvane::components
