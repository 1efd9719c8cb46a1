/*
 * Exposes a TcpDaemon through the generic component interface. getProperty and setProperty
 * dispatch numeric IPDaemonNumbers ids to the daemon, with connection-scoped ids checked against a
 * connection index first, and pass any id their switch does not handle to the TLS property
 * handlers. callMethod maps method ids and their raw intptr_t parameters onto daemon calls in the
 * same way. PlainIPDaemonObject owns the TcpDaemon and hands a reference to it to the base class
 * before that member is constructed, so the base constructors may only keep the address.
 * createIPDaemonObject builds and initialises that plain object.
 */
#include "components/net/ipdaemon_component.h"

#include <new>

#include "components/net/tcp_daemon.h"
#include "components/runtime/result_codes.h"

namespace dorvane::components {
namespace {

using N = IPDaemonNumbers;

// The check relies on the per-connection ids running contiguously from kAcceptData to kTimeout.
bool isIndexed(int32_t id) { return id >= N::kAcceptData && id <= N::kTimeout; }

// The shared properties that have a setter: all but the read-only ones.
bool isSettable(int32_t id) {
    // The settable ids are the range from kConnectionBacklog to kLocalPort, minus six read-only
    // ids.
    if (id < N::kConnectionBacklog || id > N::kLocalPort) return false;
    return id != N::kConnectionCount && id != N::kBytesSent && id != N::kConnectionId &&
           id != N::kLocalAddress && id != N::kRemoteHost && id != N::kRemotePort;
}

// The plain edition: the shared tables around a TcpDaemon.
class PlainIPDaemonObject final : public IPDaemonObject {
  public:
    PlainIPDaemonObject(ComponentEventSink sink, void* user) noexcept
        : IPDaemonObject(kIPDaemonDescriptor, core_, sink, user) {
        // setModule runs in the body, once core_ has been constructed.
        core_.setModule(&module(ComponentKind::IPDaemon));
    }
    int32_t initialise() noexcept {
        // A failed daemon initialisation returns kOutOfMemory before attach is tried.
        if (!core_.initialise()) return kOutOfMemory;
        return attach();
    }

  private:
    TcpDaemon core_;
};

}  // namespace

IPDaemonObject::IPDaemonObject(const ComponentDescriptor& descriptor, TcpDaemon& core,
                               ComponentEventSink sink, void* user) noexcept
    : ComponentObject(descriptor, &core, sink, user), daemon_(core) {}

int32_t IPDaemonObject::textValue(PropertyValue& out, const char* text) noexcept {
    out.kind = PropertyValue::Kind::Text;
    // Only the pointer is stored, and the text is not copied, so it has to outlive the caller's
    // use of out.
    out.data = text;
    return 0;
}

int32_t IPDaemonObject::bytesValue(PropertyValue& out, const char* bytes, int32_t length) noexcept {
    out.kind = PropertyValue::Kind::Bytes;
    out.data = bytes;
    out.length = length;
    return 0;
}

int32_t IPDaemonObject::getProperty(int32_t id, int32_t index, PropertyValue& out) noexcept {
    // With an unknown connection index, the four text or bytes ids return kIndexOutOfRange. The
    // numeric ids instead record "Invalid ConnectionId" and report 0 with success.
    if (isIndexed(id) && !daemon_.connection(index)) {
        if (id == kConnectionId || id == kEol || id == kLocalAddress || id == kRemoteHost)
            return kIndexOutOfRange;
        daemon_.setErrorText("Invalid ConnectionId");
        out.number = 0;
        return 0;
    }
    const auto text = [&out](const char* t) { return textValue(out, t); };
    const auto bytes = [&out](const char* b, int32_t n) { return bytesValue(out, b, n); };
    switch (id) {
        case kConnectionBacklog:
            out.number = daemon_.backlog;
            return 0;
        case kConnectionCount:
            out.number = daemon_.connectionCount();
            return 0;
        case kAcceptData:
            out.number = daemon_.acceptData(index);
            return 0;
        case kBytesSent:
            out.number = daemon_.bytesSent(index);
            return 0;
        case kConnected:
            out.number = daemon_.isConnected(index);
            return 0;
        case kConnectionId:
            return text(daemon_.connectionIdText(index));
        case kEol: {
            int32_t n = 0;
            const char* e = daemon_.eol(index, &n);
            return bytes(e, n);
        }
        case kLocalAddress:
            return text(daemon_.localAddress(index));
        case kRemoteHost:
            return text(daemon_.remoteHost(index));
        case kRemotePort:
            out.number = daemon_.remotePort(index);
            return 0;
        case kSplitCrlf:
            out.number = daemon_.splitCrlf(index);
            return 0;
        case kTimeout:
            out.number = daemon_.timeout(index);
            return 0;
        case kDefaultEol:
            return bytes(daemon_.defaultEol().data(), daemon_.defaultEol().length());
        case kDefaultMaxLineLength:
            out.number = daemon_.defaultMaxLineLength;
            return 0;
        case kDefaultSplitCrlf:
            out.number = daemon_.defaultSplitCrlf;
            return 0;
        case kDefaultTimeout:
            out.number = daemon_.defaultTimeout;
            return 0;
        case kKeepAlive:
            out.number = daemon_.keepAliveDefault;
            return 0;
        case kLinger:
            out.number = daemon_.lingerDefault;
            return 0;
        case kListening:
            out.number = daemon_.isListening();
            return 0;
        case kLocalHost:
            return text(daemon_.localHostName());
        case kLocalPort:
            out.number = daemon_.localPort();
            return 0;
    }
    // Ids not handled above go to the TLS properties.
    return getTlsProperty(id, out);
}

int32_t IPDaemonObject::setProperty(int32_t id, int32_t index, intptr_t value, int32_t length) noexcept {
    // value is either a number or, for text and bytes ids, a pointer to length bytes.
    const auto* data = reinterpret_cast<const char*>(value);
    // The ConnectionId is checked first, also for an indexed property that has no setter.
    if (isIndexed(id) && !daemon_.connection(index)) return kIndexOutOfRange;
    // An id without a setter changes nothing, not even the last error.
    if (!isSettable(id) && !hasTlsSetter(id)) return kUnknownId;
    // The last error is cleared only once the id is known to have a setter.
    daemon_.clearError();
    switch (id) {
        case kConnectionBacklog:
            daemon_.backlog = int32_t(value);
            return 0;
        case kAcceptData:
            return daemon_.setAcceptData(index, value != 0);
        case kConnected:
            return daemon_.setConnected(index, value != 0);
        case kDataToSend:
            return daemon_.sendBytes(index, data, length);
        case kEol:
            return daemon_.setEol(index, data, length);
        case kSplitCrlf:
            return daemon_.setSplitCrlf(index, value != 0);
        case kTimeout:
            return daemon_.setTimeout(index, int32_t(value));
        case kDefaultEol:
            // A null pointer is passed on with length 0.
            return daemon_.setDefaultEol(data, data ? length : 0);
        case kDefaultMaxLineLength:
            daemon_.defaultMaxLineLength = int32_t(value);
            return 0;
        case kDefaultSplitCrlf:
            daemon_.defaultSplitCrlf = int32_t(value);
            return 0;
        case kDefaultTimeout:
            daemon_.defaultTimeout = int32_t(value);
            return 0;
        case kKeepAlive:
            // Only the low byte is kept: 0x101 stores 1.
            daemon_.keepAliveDefault = uint8_t(value & 0xFF);
            return 0;
        case kLinger:
            daemon_.lingerDefault = uint8_t(value & 0xFF);
            return 0;
        case kListening:
            return daemon_.setListening(value != 0);
        case kLocalHost:
            // A null host is passed on as an empty string.
            return daemon_.setLocalHost(data ? data : "");
        case kLocalPort:
            return daemon_.setLocalPort(int32_t(value));
    }
    return setTlsProperty(id, value, length);
}

MethodShape IPDaemonObject::methodShape(int32_t id) const noexcept {
    // The three send methods get a non-default shape, and every other id gets the default.
    if (id == kSendBytes || id == kSendFile || id == kSendLine) return {2u, -1};
    return {};
}

int32_t IPDaemonObject::callMethod(int32_t id, int32_t count, intptr_t* params, int32_t* lengths) noexcept {
    // A missing parameter reads as 0 through c and as null through text, so a short params array
    // is never read past count.
    const auto c = [&](int32_t i) { return i < count ? int32_t(params[i]) : 0; };
    const auto text = [&](int32_t i) {
        return i < count ? reinterpret_cast<const char*>(params[i]) : nullptr;
    };
    switch (id) {
        case kDisconnect:
            return daemon_.setConnected(c(0), false);
        case kDisconnectNow:
            return daemon_.disconnectNow(c(0));
        case kDoEvents:
            return daemon_.doEvents();
        case kInterrupt:
            return daemon_.interrupt(c(0));
        case kSendBytes:
            // The byte count comes from lengths[1] only when lengths is given and there are at
            // least two parameters; otherwise it is 0.
            return daemon_.sendBytes(c(0), text(1), lengths && count > 1 ? lengths[1] : 0);
        case kSendFile:
            return daemon_.sendFile(c(0), text(1));
        case kSendLine:
            return daemon_.sendLine(c(0), text(1));
        case kShutdown:
            return daemon_.shutdown();
        case kStartSsl:
            return startSsl(c(0));
    }
    // An unknown method id does nothing and returns 0.
    return 0;
}

int32_t IPDaemonObject::checkPropertyIndex(int32_t id, int32_t index) noexcept {
    if (!isIndexed(id)) return 0;
    // Ids that are not per-connection always pass. For an indexed id, any nonzero
    // checkConnectionId result becomes 280.
    return daemon_.checkConnectionId(index) == 0 ? 0 : 280;
}

ComponentObject* createIPDaemonObject(ComponentEventSink sink, void* user) noexcept {
    return createInitialised<PlainIPDaemonObject>(sink, user);
}

}  // namespace dorvane::components
