/*
 * Implements the TCP sender and the helpers it shares with the UDP sender. resolveIpv4 fills an
 * IPv4 address, openIpv4Socket resolves the host and makes a socket, and closeIpv4Socket closes
 * and invalidates the handle. All three report failures through caller-owned text and code.
 * CTcp::connect goes open, bind, non-blocking and connect, then waits through waitWritable. send
 * alternates waitWritable and Winsock send until every byte is out. Each object starts Winsock 2.2
 * on construction, and its destructor closes the socket before WSACleanup.
 */
#include "collector/actions/c_tcp.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/network_helpers.h"

// Only the first address of a resolved name is used; any others in the host entry are ignored.
int resolveIpv4(const std::string& host, sockaddr_in& address) {
    address.sin_family = AF_INET;
    if (dorvane::isValidIpv4(host.c_str())) {
        const uint32_t numeric = win32::inet_addr(host.c_str());
        if (numeric == INADDR_NONE) return 1;
        address.sin_addr.s_addr = numeric;
        return 0;
    }
    const hostent* entry = win32::gethostbyname(host.c_str());
    // A name with no entry and a name with an empty address list both return 2.
    if (entry == nullptr || entry->h_addr_list[0] == nullptr) return 2;
    std::memcpy(&address.sin_addr, entry->h_addr_list[0], sizeof address.sin_addr);
    return 0;
}

CTcp::CTcp() {
    win32::WSADATA data;
    win32::WSAStartup(win32::MAKEWORD(2, 2), &data);
}

CTcp::~CTcp() {
    close();
    win32::WSACleanup();
}

std::string socketErrorText(const char* format, int code) {
    char text[128];
    std::snprintf(text, sizeof text, format, code);
    return text;
}

int openIpv4Socket(const std::string& host, uint16_t port, int type, sockaddr_in& remote,
                   win32::SOCKET& socket, int firstCode, std::string& errorText, uint32_t& errorCode) {
    remote = sockaddr_in{};
    remote.sin_port = htons(port);
    // The Winsock code is read when the failure is handled, so it belongs to the call that just
    // failed and goes into both the text and errorCode.
    const auto fail = [&](const char* format, int result) {
        errorCode = win32::WSAGetLastError();
        errorText = socketErrorText(format, static_cast<int>(errorCode));
        return result;
    };
    // With firstCode 2 (CTcp), an unresolved name returns 3 and a failed socket returns 4; with
    // 151 (CUdp), they return 152 and 153.
    switch (resolveIpv4(host, remote)) {
        case 1:
            return fail("inet_addr() didn't like IP address (%d)", firstCode);
        case 2:
            return fail("gethostbyname() returned %d", firstCode + 1);
        default:
            break;
    }
    socket = win32::socket(AF_INET, type, 0);
    if (socket == win32::INVALID_SOCKET) return fail("Unable to create socket (%d)", firstCode + 2);
    return 0;
}

bool closeIpv4Socket(win32::SOCKET& socket, std::string& errorText, uint32_t& errorCode) {
    if (socket == win32::INVALID_SOCKET) return true;
    const int result = win32::closesocket(socket);
    // The handle is invalidated even when closesocket fails, so a second close finds nothing and
    // succeeds.
    socket = win32::INVALID_SOCKET;
    if (result == win32::SOCKET_ERROR) {
        errorCode = win32::WSAGetLastError();
        errorText = socketErrorText("Unable to close socket (%d)", static_cast<int>(errorCode));
        return false;
    }
    return true;
}

void CTcp::setError(const char* format, int code) {
    errorText_ = socketErrorText(format, code);
    errorCode_ = static_cast<uint32_t>(code);
}

bool CTcp::waitWritable() {
    // In slices, so that a cancel (the action's stop) never waits out the whole time-out.
    const int slices = cancel_ == nullptr ? 1 : std::max(1, selectTimeout_ * 1000 / kCancelSliceMs);
    for (int slice = 0; slice < slices; ++slice) {
        if (cancel_ != nullptr && cancel_->load()) return false;
        win32::fd_set write;
        win32::fd_set except;
        win32::WSAFD_ZERO(&write);
        win32::WSAFD_SET(socket_, &write);
        win32::WSAFD_ZERO(&except);
        win32::WSAFD_SET(socket_, &except);
        timeval timeout = cancel_ == nullptr ? timeval{selectTimeout_, 0} : timeval{0, kCancelSliceMs * 1000};
        const int ready = win32::select(0, nullptr, &write, &except, &timeout);
        if (ready < 0) return false;
        // A refused connect shows in the except set but not the write set, so this returns false
        // and connect then reads SO_ERROR.
        if (ready > 0) return win32::WSAFD_ISSET(socket_, &write);
    }
    return false;
}

int CTcp::connect(const std::string& host, uint16_t port) {
    close();
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = 0;
    sockaddr_in remote{};
    if (const int result =
            openIpv4Socket(host, port, SOCK_STREAM, remote, socket_, 2, errorText_, errorCode_);
        result != 0)
        return result;
    // The failure paths below close the socket made for the attempt.
    auto fail = [this](const char* format, uint32_t code, int result) {
        setError(format, static_cast<int>(code));
        // closesocket is called directly because close() would replace the error just set if
        // closing also failed.
        win32::closesocket(socket_);
        socket_ = win32::INVALID_SOCKET;
        return result;
    };
    if (win32::bind(socket_, reinterpret_cast<const sockaddr*>(&local), sizeof local) == win32::SOCKET_ERROR)
        return fail("Unable to bind to socket (%d)", win32::WSAGetLastError(), 5);
    // The socket stays non-blocking: the connection and every send wait at most selectTimeout_ seconds, so a
    // receiver that does not answer never holds the action's thread past its stop time-out.
    uint32_t nonBlocking = 1;
    if (win32::ioctlsocket(socket_, FIONBIO, &nonBlocking) == win32::SOCKET_ERROR)
        return fail("Unable to establish a TCP connection (%d)", win32::WSAGetLastError(), 6);
    if (win32::connect(socket_, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) ==
        win32::SOCKET_ERROR) {
        const uint32_t code = win32::WSAGetLastError();
        // On a non-blocking socket, WSAEWOULDBLOCK means the connection is still in progress; any
        // other code is an immediate failure.
        if (code != win32::WSAEWOULDBLOCK) return fail("Unable to establish a TCP connection (%d)", code, 6);
        if (!waitWritable()) {
            int error = 0;
            int length = sizeof error;
            // SO_ERROR holds the reason the connection failed. A value of 0 means the wait timed
            // out or was cancelled, which is reported as WSAETIMEDOUT.
            win32::getsockopt(socket_, SOL_SOCKET, SO_ERROR, &error, &length);
            return fail("Unable to establish a TCP connection (%d)",
                        error != 0 ? static_cast<uint32_t>(error) : win32::WSAETIMEDOUT, 6);
        }
    }
    return 0;
}

int CTcp::send(const char* data, int length) {
    // A length of 0 with null data sends nothing and returns 0, because sent and length are both
    // 0.
    if (length == 0 && data != nullptr) length = static_cast<int>(std::strlen(data));
    int sent = 0;
    while (sent < length) {
        if (!waitWritable()) break;
        const int result = win32::send(socket_, data + sent, length - sent, 0);
        if (result == win32::SOCKET_ERROR) {
            const uint32_t code = win32::WSAGetLastError();
            if (code != win32::WSAEWOULDBLOCK) {
                setError("A socket error occurred while sending data (%d)", static_cast<int>(code));
                return 10;
            }
            // A full send buffer is retried after another wait.
            continue;
        }
        // A partial send advances the offset, and the rest is sent on the next pass.
        sent += result;
    }
    if (sent == length) return 0;
    // The loop ended on a timeout, cancel or select error, so there is no Winsock code to report
    // and 0 is stored.
    setError("Not all data could be sent (%d)", 0);
    return 9;
}

bool CTcp::close() { return closeIpv4Socket(socket_, errorText_, errorCode_); }
