/*
 * Binds the plain and TLS editions of the TCP server to their own export tables and decodes their
 * events into records for the overridable Fire operations. Both editions share IPDaemonBase and
 * differ only in the table they pass it. IPDaemonS first checks its two TLS event ids and hands
 * every other id to the base dispatcher. The helpers pack their arguments into word and length
 * arrays for the Set and Do exports, and the text getters answer "" in place of null.
 */
#include "components/api/ipdaemon.h"

#include <cstdlib>

#include "components/security/tls_client.h"
#include "components/security/tls_server.h"

namespace dorvane::components::api {

// These asserts tie the public codes in ipdaemon.h to the TLS layer's constants, so if either side
// changes, the build fails instead of hosts testing for a code that is no longer sent.
static_assert(kCertificateRequiredCode == kTlsNoCertificate);
static_assert(kCredentialsFailedCode == kCredentialsFailed);

namespace {

// Aggregate initialization is positional, so both tables list the exports in ComponentExports
// member order; they differ only in the symbol prefix.
constexpr ComponentExports kPlainExports = {
    &_Quillnet_IPDaemon_Create,       &_Quillnet_IPDaemon_Destroy,
    &_Quillnet_IPDaemon_Get,          &_Quillnet_IPDaemon_Set,
    &_Quillnet_IPDaemon_Do,           &_Quillnet_IPDaemon_CheckIndex,
    &_Quillnet_IPDaemon_GetLastError, &_Quillnet_IPDaemon_GetLastErrorCode,
    &_Quillnet_IPDaemon_StaticInit,   &_Quillnet_IPDaemon_StaticDestroy};
constexpr ComponentExports kSslExports = {
    &_QuillnetSSL_IPDaemonS_Create,       &_QuillnetSSL_IPDaemonS_Destroy,
    &_QuillnetSSL_IPDaemonS_Get,          &_QuillnetSSL_IPDaemonS_Set,
    &_QuillnetSSL_IPDaemonS_Do,           &_QuillnetSSL_IPDaemonS_CheckIndex,
    &_QuillnetSSL_IPDaemonS_GetLastError, &_QuillnetSSL_IPDaemonS_GetLastErrorCode,
    &_QuillnetSSL_IPDaemonS_StaticInit,   &_QuillnetSSL_IPDaemonS_StaticDestroy};

}  // namespace

IPDaemon::IPDaemon() : IPDaemonBase(kPlainExports) {}
IPDaemonS::IPDaemonS() : IPDaemonBase(kSslExports) {}

// Ids not listed fall out of the switch and answer 0.
int32_t IPDaemonBase::dispatchEvent(int32_t id, int32_t count, intptr_t* params, int32_t* lengths) {
    const EventWords w{count, params, lengths};
    switch (id) {
        case kEventConnected: {
            IPDaemonConnectedEventParams e{w.number(0), w.number(1), w.text(2), 0};
            return FireConnected(&e);
        }
        case kEventConnectionRequest: {
            IPDaemonConnectionRequestEventParams e{w.text(0), w.number(1), w.number(2), 0};
            const int32_t result = FireConnectionRequest(&e);
            // Accept is written back into word 2 after the handler, which is how a host refuses or
            // admits the waiting connection.
            w.setWord(2, e.Accept);
            return result;
        }
        case kEventDataIn: {
            // DataIn takes its length from lengths[1], so a handler must rely on lenText, not on a
            // terminating zero, for binary data.
            IPDaemonDataInEventParams e{w.number(0), w.text(1), w.length(1), w.number(2), 0};
            return FireDataIn(&e);
        }
        case kEventDisconnected: {
            IPDaemonDisconnectedEventParams e{w.number(0), w.number(1), w.text(2), 0};
            return FireDisconnected(&e);
        }
        case kEventError: {
            IPDaemonErrorEventParams e{w.number(0), w.number(1), w.text(2), 0};
            return FireError(&e);
        }
        case kEventReadyToSend: {
            IPDaemonReadyToSendEventParams e{w.number(0), 0};
            return FireReadyToSend(&e);
        }
    }
    return 0;
}

// The TLS events are tested first because the base dispatcher does not know them and would answer
// 0 for them.
int32_t IPDaemonS::dispatchEvent(int32_t id, int32_t count, intptr_t* params, int32_t* lengths) {
    const EventWords w{count, params, lengths};
    if (id == kEventSslClientCertificate) {
        IPDaemonSClientCertificateEventParams e{w.number(0), w.text(1), w.length(1), w.text(2),
                                                w.text(3),   w.text(4), w.number(5), 0};
        const int32_t result = FireClientCertificate(&e);
        // Word 5 receives the handler's Accept, so the component learns whether the client
        // certificate was taken.
        w.setWord(5, e.Accept);
        return result;
    }
    if (id == kEventSslStatus) {
        IPDaemonSSSLStatusEventParams e{w.number(0), w.text(1), 0};
        return FireSSLStatus(&e);
    }
    return IPDaemonBase::dispatchEvent(id, count, params, lengths);
}

// A length of 0 sends the value as a plain number.
int32_t IPDaemonBase::setInt(int32_t property, int32_t index, intptr_t value) {
    return exports().set(object(), property, index, value, 0);
}

// The data pointer travels as a word together with its byte count.
int32_t IPDaemonBase::setBytes(int32_t property, int32_t index, const void* data, int32_t length) {
    return exports().set(object(), property, index, reinterpret_cast<intptr_t>(data), length);
}

// Passing null for the length asks only for the value.
intptr_t IPDaemonBase::getInt(int32_t property, int32_t index) {
    return exports().get(object(), property, index, nullptr);
}

// A null answer becomes "", so callers can print or compare the result without a check.
const char* IPDaemonBase::getText(int32_t property, int32_t index) {
    int32_t length = 0;
    const auto* t = reinterpret_cast<const char*>(exports().get(object(), property, index, &length));
    return t ? t : "";
}

int32_t IPDaemonBase::config(const char* text, const char** answer) {
    return configMethod(kConfig, text, answer);
}

// The Config result code is ignored: only the answer text counts. strtol reads its leading digits,
// so "30" gives 30, and a missing or non-numeric answer gives 0.
int32_t IPDaemonBase::maxConnections() {
    const char* answer = nullptr;
    config("MaxConnections", &answer);
    return answer ? int32_t(std::strtol(answer, nullptr, 10)) : 0;
}

// Count 0 with null arrays is the call form for a method with no parameters.
int32_t IPDaemonBase::doEvents() { return exports().doMethod(object(), kDoEvents, 0, nullptr, nullptr); }

// Word 0 carries the connection id with length 0, and word 1 the data pointer with its byte
// length; sending 5 bytes on connection 3 passes words {3, data} and lengths {0, 5}.
int32_t IPDaemonBase::sendBytes(int32_t connectionId, const void* data, int32_t length) {
    intptr_t params[2] = {connectionId, reinterpret_cast<intptr_t>(data)};
    int32_t lengths[2] = {0, length};
    return exports().doMethod(object(), kSendBytes, 2, params, lengths);
}

// Both lengths are 0: the id is a number and the text goes by pointer alone.
int32_t IPDaemonBase::sendLine(int32_t connectionId, const char* text) {
    intptr_t params[2] = {connectionId, reinterpret_cast<intptr_t>(text)};
    int32_t lengths[2] = {0, 0};
    return exports().doMethod(object(), kSendLine, 2, params, lengths);
}

int32_t IPDaemonBase::sendFile(int32_t connectionId, const char* fileName) {
    intptr_t params[2] = {connectionId, reinterpret_cast<intptr_t>(fileName)};
    int32_t lengths[2] = {0, 0};
    return exports().doMethod(object(), kSendFile, 2, params, lengths);
}

// Turns TLS on for a single connection, identified by its id in word 0.
int32_t IPDaemonS::startSsl(int32_t connectionId) {
    intptr_t params[1] = {connectionId};
    int32_t lengths[1] = {0};
    return exports().doMethod(object(), kStartSsl, 1, params, lengths);
}

int32_t IPDaemonBase::disconnect(int32_t connectionId) {
    intptr_t params[1] = {connectionId};
    int32_t lengths[1] = {0};
    return exports().doMethod(object(), kDisconnect, 1, params, lengths);
}

// Same one-word call form as disconnect; only the method number differs.
int32_t IPDaemonBase::disconnectNow(int32_t connectionId) {
    intptr_t params[1] = {connectionId};
    int32_t lengths[1] = {0};
    return exports().doMethod(object(), kDisconnectNow, 1, params, lengths);
}

int32_t IPDaemonBase::shutdown() { return exports().doMethod(object(), kShutdown, 0, nullptr, nullptr); }

// Maps a null last-error text to "", the same as getText does.
const char* IPDaemonBase::lastError() {
    const char* t = exports().getLastError(object());
    return t ? t : "";
}

}  // namespace dorvane::components::api
