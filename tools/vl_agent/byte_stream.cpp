/*
 * Implements the clear-text stream over the socket calls recv and send. Each call's result becomes
 * an IoStep: the bytes moved, the peer's close, a would-block naming the poll event to wait for,
 * or a failure whose text is kept for error().
 */
#include "tools/vl_agent/byte_stream.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace dorvane::velmora::vlagent {

IoStep PlainStream::read(char* buffer, size_t size) {
    const ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n > 0) return {IoStep::kDone, size_t(n), 0};
    if (n == 0) return {IoStep::kClosed, 0, 0};
    // EINTR is reported as blocked too, so the caller goes back to its poll loop instead of
    // retrying here.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {IoStep::kBlocked, 0, POLLIN};
    error_ = std::string("receive: ") + std::strerror(errno);
    return {IoStep::kFailed, 0, 0};
}

IoStep PlainStream::write(const uint8_t* data, size_t size) {
    // MSG_NOSIGNAL makes a write to a closed peer return an error (a failed step) instead of
    // raising SIGPIPE.
    const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
    if (n >= 0) return {IoStep::kDone, size_t(n), 0};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {IoStep::kBlocked, 0, POLLOUT};
    error_ = std::string("send: ") + std::strerror(errno);
    return {IoStep::kFailed, 0, 0};
}

}  // namespace dorvane::velmora::vlagent
