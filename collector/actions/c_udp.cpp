#include "collector/actions/c_udp.h"

#include <cstdio>

#include "collector/actions/c_tcp.h"

CUdp::CUdp() {
    win32::WSADATA data;
    win32::WSAStartup(win32::MAKEWORD(2, 2), &data);
}

CUdp::~CUdp() {
    close();
    win32::WSACleanup();
}

void CUdp::setError(const char* format, int code) {
    errorText_ = socketErrorText(format, code);
    errorCode_ = static_cast<uint32_t>(code);
}

int CUdp::open(const std::string& host, uint16_t port) {
    close();
    if (const int result =
            openIpv4Socket(host, port, SOCK_DGRAM, remoteAddress_, socket_, 151, errorText_, errorCode_);
        result != 0)
        return result;
    // Connecting a datagram socket only fixes its peer; it is what lets a refusal reach this socket.
    if (win32::connect(socket_, reinterpret_cast<const sockaddr*>(&remoteAddress_), sizeof remoteAddress_) ==
        win32::SOCKET_ERROR) {
        setError("Unable to create socket (%d)", static_cast<int>(win32::WSAGetLastError()));
        win32::closesocket(socket_);
        socket_ = win32::INVALID_SOCKET;
        return 153;
    }
    return 0;
}

bool CUdp::send(const char* data, int length) {
    if (win32::sendto(socket_, data, length, 0, reinterpret_cast<const sockaddr*>(&remoteAddress_),
                      sizeof remoteAddress_) == win32::SOCKET_ERROR) {
        setError("Winsock Error %d", static_cast<int>(win32::WSAGetLastError()));
        return false;
    }
    // A receiver on this host refuses at once; take that answer now rather than with the next datagram.
    int error = 0;
    int size = sizeof error;
    if (win32::getsockopt(socket_, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error != 0) {
        setError("Winsock Error %d", error);
        return false;
    }
    return true;
}

bool CUdp::close() { return closeIpv4Socket(socket_, errorText_, errorCode_); }
