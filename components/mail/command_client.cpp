#include "components/mail/command_client.h"

#include <sys/socket.h>

#include <cstdio>

#include "components/net/socket_base.h"
#include "components/runtime/result_codes.h"
#include "platform/win32/clock.h"
#include "platform/win32/winsock.h"

namespace dorvane::components {
namespace {

constexpr int32_t kWouldBlock = 10035;
constexpr int32_t kNotConnected = 10057;
constexpr int32_t kTunnelFailed = 118;  // a proxy tunnel's failure carries no text of its own
constexpr int32_t kMinQueueBound = 4096;
constexpr int32_t kMaxQueueBound = 4 << 20;
constexpr int32_t kDefaultQueueBound = 64 << 10;

}  // namespace

int64_t CommandClient::currentMillis() noexcept {
    win32::FILETIME now{};
    win32::GetSystemTimeAsFileTime(&now);
    const uint64_t ticks = (uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    if (ticks == 0) return int64_t(win32::GetTickCount());
    return int64_t(ticks / 10000);
}

int32_t CommandClient::initialize() noexcept {
    reply_.clear();
    waiting_ = false;
    pauseAfterReply_ = true;
    readingWanted_ = false;
    connectionResult_ = 0;
    connectionReported_ = false;
    connectionResultText_.clear();
    quietClose_ = false;
    disconnectCode_ = 0;
    bytesCounted_ = windowStart_ = lastSend_ = 0;
    lastSendTaken_ = 0;
    queueHighWater_ = 0;
    useExtendedDst_ = true;
    const int32_t ok = TlsClient::initialise();
    connectTimeout_ = 0;
    return ok;
}

int32_t CommandClient::setReading(bool on) noexcept {
    readingWanted_ = on;
    // Secured, this pauses the plaintext only: the handshake reads the server's records regardless.
    return setAcceptData(on);
}

int32_t CommandClient::configure(const ConfigRequest& r, const char** answer) noexcept {
    if (r.nameIs("UseExtendedDST")) return boolSetting(r, useExtendedDst_, answer);
    if (r.nameIs("ConnectionTimeout")) return intSetting(r, connectTimeout_, answer);
    return TlsClient::configure(r, answer);
}

int32_t CommandClient::sendQueueBound() const noexcept {
    int size = 0;
    int length = int(sizeof size);
    if (socket_ == win32::INVALID_SOCKET ||
        win32::getsockopt(socket_, SOL_SOCKET, SO_SNDBUF, &size, &length) != 0 || size <= 0)
        return kDefaultQueueBound;
    if (size < kMinQueueBound) return kMinQueueBound;
    return size > kMaxQueueBound ? kMaxQueueBound : size;
}

int32_t CommandClient::waitPassStopped() noexcept {
    // The pass left "Timeout." or "Interrupted."; a closed window or a quit message leaves none.
    if (lastErrorText_.isEmpty()) setErrorText("Interrupted.");
    return kInterrupted;
}

void CommandClient::setConnectionLostText(const char* what) noexcept {
    // A peer that closed says nothing more; a channel that failed on this side says why, or the
    // administrator could not tell a server that hung up from one whose TLS broke.
    const StringBuffer& cause = channelFailure();
    if (cause.isEmpty()) {
        setErrorTextParts(what, ".", nullptr, nullptr);
        return;
    }
    const bool ended = cause.data()[cause.length() - 1] == '.';
    setErrorTextParts(what, ": ", cause.data(), ended ? "" : ".");
}

void CommandClient::noteQueue() noexcept {
    if (queuedBytes() > queueHighWater_) queueHighWater_ = queuedBytes();
}

// --- Connect --------------------------------------------------------------------------------------------

int32_t CommandClient::connectAndWait() noexcept {
    interruptRequest_ = false;
    if (isUsable()) return 0;
    if (interruptFromAnyThreadDue()) {
        // Interrupted from another thread: no connection is started.
        setErrorText("Interrupted.");
        return kInterrupted;
    }
    reply_.clear();
    connectionResult_ = 0;
    connectionReported_ = false;
    connectionResultText_.clear();
    disconnectCode_ = 0;
    setReading(false);
    clearError();
    if (const int32_t rc = TlsClient::connect(true); rc != 0) return rc;

    const uint32_t savedTimeout = timeoutMs_;
    const uint64_t started = win32::GetTickCount64();
    if (savedTimeout != 0) {
        if (connectTimeout_ > 0)
            timeoutMs_ = connectTimeout_ >= int32_t(UINT32_MAX / 1000u) ? UINT32_MAX
                                                                        : uint32_t(connectTimeout_) * 1000u;
        startDeadline();
    }
    // A connection made and lost within one pass (the server closed at once, or its first records did not
    // decrypt) settles the wait too: it must not wait out the Timeout for a connection that is gone.
    int32_t result = waitUntilSettled(
        [this] { return isUsable() || (connectionReported_ && (connectionResult_ != 0 || !connected_)); },
        [this] {
            quietClose_ = true;
            TlsClient::connect(false);
            quietClose_ = false;
        });
    if (result == 0) {
        setReading(true);
        if (connectionResult_ != 0) {
            setErrorText(connectionResultText_.data());
            result = connectionResult_;
        } else if (!isUsable()) {
            setConnectionLostText("The connection was closed right after it was made");
            result = kInterrupted;
        }
    }
    // The Timeout comes back without a new start; where the connect timeout stood in for it, the deadline
    // becomes the one the Timeout gives from the same start, so the connect timeout never bounds a later
    // wait.
    if (savedTimeout != 0 && timeoutMs_ != savedTimeout) {
        timeoutMs_ = savedTimeout;
        if (deadline_ != 0) deadline_ = started + savedTimeout;
    }
    return result;
}

int32_t CommandClient::onConnected(int32_t code) noexcept {
    if (code != 0 && code != kTunnelFailed && lastErrorText_.isEmpty()) setErrorFromCode(code);
    connectionResult_ = code;
    connectionReported_ = true;
    connectionResultText_.copyFrom(lastErrorText_);
    return onConnectedStatus(code, code == 0 ? "OK" : connectionResultText_.data());
}

int32_t CommandClient::onDisconnected(int32_t code) noexcept {
    disconnectCode_ = code;
    if (quietClose_) return 0;
    if (code == 0) return onDisconnectedStatus(0, "OK");
    char text[160];
    const char* description = winsockDescription(code);
    std::snprintf(text, sizeof text, "[%d] %s", code,
                  description ? description : "(no description available)");
    return onDisconnectedStatus(code, text);
}

// --- Sending ----------------------------------------------------------------------------------------------

int64_t CommandClient::measureRate() noexcept {
    const int64_t now = currentMillis();
    if (now - lastSend_ > kRateWindowMillis || now < lastSend_ || now < windowStart_) {
        windowStart_ = lastSend_ = now;
        bytesCounted_ = 0;
    }
    if (maxTransferRate_ <= 0) return -1;
    const int64_t elapsed = now - windowStart_;
    if (elapsed == 0) return 0;
    const int64_t counted = bytesCounted_ < 0 ? 0 : bytesCounted_;
    // bytes × 1000 ÷ ms, rounded: whole seconds would divide by zero in a window's first second.
    return (counted * 1000 + elapsed / 2) / elapsed;
}

int32_t CommandClient::sendBytes(const void* data, int32_t length, bool reportProgress,
                                 bool notify) noexcept {
    interruptRequest_ = false;
    lastSendTaken_ = 0;
    if (length <= 0 || !data) return 0;
    if (notify) {
        if (const int32_t rc = onBeforeSend(data, length); rc != 0) return rc;
    }
    const char* bytes = static_cast<const char*>(data);
    const int32_t bound = sendQueueBound();
    disconnectCode_ = 0;
    int64_t handed = 0;  // bytes given to TcpClient::send; those still queued have not left yet
    auto noteLeft = [&] {
        if (connected_) lastSendTaken_ = handed - queuedBytes();  // a close drops the queue: keep the last
    };
    for (;;) {
        while (connected_ && queuedBytes() > bound) {
            noteLeft();
            if (!waitEvents(selectWaitMillis_, window_)) return waitPassStopped();
        }
        noteLeft();
        while (measureRate() > maxTransferRate_ && maxTransferRate_ > 0) {
            if (!waitEvents(selectWaitMillis_, window_)) return waitPassStopped();
            noteLeft();
        }
        if (interruptFromAnyThreadDue()) {
            // No further byte leaves once another thread interrupted: a message cut short is never completed.
            setErrorText("Interrupted.");
            return kInterrupted;
        }
        const int64_t remaining = length - handed;
        const int32_t piece = remaining < bound ? int32_t(remaining) : bound;
        const int32_t rc = send(bytes + handed, piece);
        if (rc != 0 && rc != kWouldBlock) {
            if (rc == kNotConnected && disconnectCode_ != 0) {
                // The connection went during a wait pass: its own error says why.
                setWinsockErrorText(disconnectCode_);
                return disconnectCode_;
            }
            if (lastErrorText_.isEmpty()) setWinsockErrorText(rc);
            return rc;
        }
        handed += lastSent();
        bytesCounted_ += lastSent();
        lastSend_ = currentMillis();
        noteQueue();
        noteLeft();
        if (rc == kWouldBlock) {
            if (!waitEvents(selectWaitMillis_, window_)) return waitPassStopped();
            noteLeft();
        }
        if (handed >= length) return notify ? onAfterSend(data, length) : 0;
        if (reportProgress) {
            if (const int32_t code = onProgress(lastSendTaken_); code != 0) return code;
        }
    }
}

// --- Replies ----------------------------------------------------------------------------------------------

int32_t CommandClient::onDataIn(const char* data, int32_t length, bool complete) noexcept {
    if (replyTooLong_) return 0;
    if (length > kMaxReplyLine - reply_.length()) {
        // A line without end: stop taking it, so what the server sends never piles up here.
        replyTooLong_ = true;
        reply_.clear();
        waiting_ = false;
        setReading(false);
        return 0;
    }
    if (reply_.append(data, length) != kOk) onError(kOutOfMemory, "Out of memory in DataIn [IPPMsg].");
    if (complete) {
        waiting_ = false;
        if (pauseAfterReply_) setReading(false);
    }
    return 0;
}

int32_t CommandClient::waitForReply() noexcept {
    interruptRequest_ = false;
    reply_.clear();
    replyTooLong_ = false;
    waiting_ = true;
    setReading(true);
    int32_t passes = 0;
    for (;;) {
        if (!waitEvents(selectWaitMillis_, window_)) return waitPassStopped();
        if (++passes >= kForcedReceivePasses) {
            // Guards against a read notification that never came.
            passes = 0;
            if (!inReceive_ && socket_ != win32::INVALID_SOCKET && deliveryAllowed()) {
                inReceive_ = true;
                receive(kReceiveNotification);
                inReceive_ = false;
                if (closePending_) close(closeCode_);
            }
        }
        if (replyTooLong_) {
            replyTooLong_ = false;
            close(0);
            setErrorText("The server's reply line is longer than 65536 bytes; the connection was closed.");
            return kInterrupted;
        }
        if (!waiting_) {
            if (!absoluteTimeout_) startDeadline();
            return 0;
        }
        if (const int32_t rc = onCheckWhileWaiting(); rc != 0) return rc;
        if (!isUsable()) {
            setConnectionLostText("The connection was closed before the reply arrived");
            return kInterrupted;
        }
    }
}

int32_t CommandClient::sendAndWaitReply(const void* data, int32_t length) noexcept {
    reply_.clear();
    waiting_ = true;
    setReading(false);
    if (length <= 0) return waitForReply();
    if (const int32_t rc = sendBytes(data, length, true, false); rc != 0) {
        waiting_ = false;
        // Reading resumes for whatever comes next; the reason the send stopped ("Timeout.", a lost
        // connection) stays the caller's, which resuming (a setter) would clear.
        StringBuffer kept;
        kept.copyFrom(lastErrorText_);
        setReading(true);
        setErrorText(kept.data());
        return rc;
    }
    return waitForReply();
}

int32_t CommandClient::sendCommand(const char* command, const char* argument,
                                   const char* terminator) noexcept {
    if (!command || !*command) {
        reply_.clear();
        waiting_ = true;
        setReading(false);
        return waitForReply();
    }
    StringBuffer line;
    if (line.assignString(command) != kOk ||
        (argument && *argument && (line.append(" ", 1) != kOk || line.appendString(argument) != kOk)) ||
        line.appendString(terminator) != kOk) {
        setErrorText(kOutOfMemoryText);
        return kOutOfMemory;
    }
    return sendAndWaitReply(line.data(), line.length());
}

}  // namespace dorvane::components
