#include "components/net/ipdaemon_component.h"

#include <new>

#include "components/net/ipdaemon_numbers.h"
#include "components/net/tcp_daemon.h"
#include "components/runtime/result_codes.h"

namespace dorvane::components {
namespace {

using N = IPDaemonNumbers;

constexpr ComponentDescriptor kPlainDescriptor = {ComponentKind::IPDaemon, kPlainEditionVersion, N::kConfig,
                                                  N::kLocalPort};
constexpr ComponentDescriptor kSslDescriptor = {ComponentKind::IPDaemonS, kSslEditionVersion, N::kConfig,
                                                N::kSslStartMode};

bool isIndexed(int32_t id) { return id >= N::kAcceptData && id <= N::kTimeout; }

// The daemon core of both editions. The TLS daemon core does not exist yet: the TLS edition listens only with
// SSLStartMode 3 (no TLS), so every accepted connection runs in clear text.
class IPDaemonCore final : public TcpDaemon {
  protected:
    void onSecuredAccept(TcpConnection& connection) noexcept override { connection.setSecured(false); }
};

class IPDaemonObject final : public ComponentObject, private IPDaemonNumbers {
  public:
    IPDaemonObject(bool ssl, ComponentEventSink sink, void* user) noexcept
        : ComponentObject(ssl ? kSslDescriptor : kPlainDescriptor, &daemon_, sink, user), ssl_(ssl) {
        daemon_.setModule(&module(ssl ? ComponentKind::IPDaemonS : ComponentKind::IPDaemon));
    }

    int32_t initialise() noexcept {
        if (!daemon_.initialise()) return kOutOfMemory;
        if (ssl_ && sslCertStore_.assignString("MY") != kOk) return kOutOfMemory;
        if (ssl_ && daemon_.enableTls() != kOk) return kOutOfMemory;
        return attach();
    }

  protected:
    int32_t getProperty(int32_t id, int32_t index, PropertyValue& out) noexcept override {
        if (isIndexed(id) && !daemon_.connection(index)) {
            if (id == kConnectionId || id == kEol || id == kLocalAddress || id == kRemoteHost)
                return kIndexOutOfRange;
            daemon_.setErrorText("Invalid ConnectionId");
            out.number = 0;
            return 0;
        }
        const auto text = [&out](const char* t) {
            out.kind = PropertyValue::Kind::Text;
            out.data = t;
            return 0;
        };
        const auto bytes = [&out](const char* b, int32_t n) {
            out.kind = PropertyValue::Kind::Bytes;
            out.data = b;
            out.length = n;
            return 0;
        };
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
        if (!ssl_) return kUnknownId;
        switch (id) {
            case kSslRequestClientCertificate:
                out.number = sslRequestClientCertificate_;
                return 0;
            case kSslCertEncoded:
                return bytes("", 0);  // no certificate can be loaded in this build
            case kSslCertStore:
                return bytes(sslCertStore_.data(), sslCertStore_.length());
            case kSslCertStorePassword:
                return text(sslCertStorePassword_.data());
            case kSslCertStoreType:
                out.number = sslCertStoreType_;
                return 0;
            case kSslCertSubject:
                return text(sslCertSubject_.data());
            case kSslStartMode:
                out.number = sslStartMode_;
                return 0;
        }
        return kUnknownId;
    }

    int32_t setProperty(int32_t id, int32_t index, intptr_t value, int32_t length) noexcept override {
        const auto* data = reinterpret_cast<const char*>(value);
        if (isIndexed(id) && !daemon_.connection(index)) {
            const bool settable = id == kAcceptData || id == kConnected || id == kDataToSend || id == kEol ||
                                  id == kSplitCrlf || id == kTimeout;
            return settable ? kIndexOutOfRange : kUnknownId;
        }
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
                daemon_.keepAliveDefault = uint8_t(value & 0xFF);
                return 0;
            case kLinger:
                daemon_.lingerDefault = uint8_t(value & 0xFF);
                return 0;
            case kListening:
                if (value != 0 && ssl_ && sslStartMode_ != 3) {
                    // TLS is asked for and no certificate can be loaded here: never serve it in clear text.
                    daemon_.setErrorText(
                        "A valid certificate is required before the server can be activated.");
                    return 282;
                }
                return daemon_.setListening(value != 0);
            case kLocalHost:
                return daemon_.setLocalHost(data ? data : "");
            case kLocalPort:
                return daemon_.setLocalPort(int32_t(value));
        }
        if (!ssl_) return kUnknownId;
        switch (id) {
            case kSslRequestClientCertificate:
                sslRequestClientCertificate_ = value != 0 ? 1 : 0;
                return 0;
            case kSslCertEncoded:
                daemon_.setErrorText("The certificate could not be decoded");
                return 271;
            case kSslCertStore:
                return sslCertStore_.assign(data, data ? length : 0);
            case kSslCertStorePassword:
                return sslCertStorePassword_.assignString(data);
            case kSslCertStoreType:
                sslCertStoreType_ = int32_t(value);
                return 0;
            case kSslCertSubject:
                return sslCertSubject_.assignString(data);
            case kSslStartMode:
                sslStartMode_ = int32_t(value & 0xFF);
                return 0;
        }
        return kUnknownId;
    }

    MethodShape methodShape(int32_t id) const noexcept override {
        if (id == kSendBytes || id == kSendFile || id == kSendLine) return {2u, -1};
        return {};
    }

    int32_t callMethod(int32_t id, int32_t count, intptr_t* params, int32_t* lengths) noexcept override {
        const auto c = [&](int32_t i) { return i < count ? int32_t(params[i]) : 0; };
        const auto text = [&](int32_t i) {
            return i < count ? reinterpret_cast<const char*>(params[i]) : nullptr;
        };
        switch (id) {
            case kDisconnect:
                return daemon_.setConnected(c(0), false);
            case kDoEvents:
                return daemon_.doEvents();
            case kInterrupt:
                return daemon_.interrupt(c(0));
            case kSendBytes:
                return daemon_.sendBytes(c(0), text(1), lengths && count > 1 ? lengths[1] : 0);
            case kSendFile:
                return daemon_.sendFile(c(0), text(1));
            case kSendLine:
                return daemon_.sendLine(c(0), text(1));
            case kShutdown:
                return daemon_.shutdown();
            case kStartSsl:
                if (!ssl_) return 0;
                daemon_.clearError();
                if (!daemon_.connection(c(0))) {
                    daemon_.setErrorText("Invalid ConnectionId");
                    return kInvalidConnectionId;
                }
                return 10045;  // no TLS layer in this build
        }
        return 0;
    }

    int32_t checkPropertyIndex(int32_t id, int32_t index) noexcept override {
        if (!isIndexed(id)) return 0;
        return daemon_.checkConnectionId(index) == 0 ? 0 : 280;
    }

  private:
    IPDaemonCore daemon_;
    bool ssl_;
    int32_t sslRequestClientCertificate_ = 0;
    ShortStringBuffer sslCertStore_;
    ShortStringBuffer sslCertStorePassword_;
    int32_t sslCertStoreType_ = 0;
    ShortStringBuffer sslCertSubject_;
    int32_t sslStartMode_ = 0;
};

}  // namespace

ComponentObject* createIPDaemonObject(bool ssl, ComponentEventSink sink, void* user) noexcept {
    return createInitialised<IPDaemonObject>(ssl, sink, user);
}

}  // namespace dorvane::components
