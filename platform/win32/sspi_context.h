#pragma once
// One Schannel security context, internal to the Windows layer: an OpenSSL connection between two memory
// buffers, server (AcceptSecurityContext) or client (InitializeSecurityContextA), and the helpers both
// sides share. The shared entries (EncryptMessage, DecryptMessage, QueryContextAttributesA,
// ApplyControlToken) take either kind. One context is used by one thread at a time.
#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/win32/sspi.h"
#include "platform/win32/sspi_handles.h"

namespace win32::sspi {

// What the next token call answers instead of a handshake step (ApplyControlToken).
enum class Control : uint8_t { None, Shutdown, RefuseRenegotiation };

// The bytes of one direction between the connection and the caller: appended at the end, read from the front.
// Its block goes as soon as everything in it was read, so a connection at rest holds none (a memory BIO keeps
// the largest block it ever held, and a pair of them, with their own objects, cost an idle session several
// hundred bytes).
class ByteQueue {
  public:
    ByteQueue() = default;
    ByteQueue(const ByteQueue&) = delete;
    ByteQueue& operator=(const ByteQueue&) = delete;
    ~ByteQueue() { clear(); }

    size_t size() const noexcept { return end_ - start_; }
    bool holdsBlock() const noexcept { return data_ != nullptr; }
    // False when no memory was left or the queue would hold 4 GiB or more (nothing is appended then).
    bool append(const void* bytes, size_t length) noexcept;
    // Up to `length` bytes into `to`; the number read.
    size_t read(void* to, size_t length) noexcept;
    void clear() noexcept;

  private:
    // 32-bit offsets: a session holds one queue each way, and a record is at most about 17 KiB.
    uint8_t* data_ = nullptr;
    uint32_t start_ = 0;
    uint32_t end_ = 0;
    uint32_t capacity_ = 0;
};

// A peer's renegotiation request kept until it is fed: rare, so an idle context holds a null pointer.
class KeptRecord {
  public:
    bool empty() const noexcept { return !bytes_ || bytes_->empty(); }
    size_t size() const noexcept { return bytes_ ? bytes_->size() : 0; }
    const uint8_t* data() const noexcept { return bytes_ ? bytes_->data() : nullptr; }
    // Throws std::bad_alloc when no memory is left.
    void assign(const uint8_t* begin, const uint8_t* end) {
        if (!bytes_) bytes_ = std::make_unique<std::vector<uint8_t>>();
        bytes_->assign(begin, end);
    }
    // The kept bytes, which leave the record empty.
    std::vector<uint8_t> take() noexcept {
        std::vector<uint8_t> taken;
        if (bytes_) taken.swap(*bytes_);
        bytes_.reset();
        return taken;
    }

  private:
    std::unique_ptr<std::vector<uint8_t>> bytes_;
};

// The connection (its own read and write buffers released while it is idle), its input and output bytes, and
// the credentials it was made from (held, so that releasing their handle does not pull them from under the
// connection). An idle crowd holds one per connection: 104 bytes, which with the shared count take the
// allocator's 128-byte class (a member more moves it to the 160-byte one).
struct Context {
    std::shared_ptr<Credentials> credentials;
    SSL* ssl = nullptr;
    // One BIO of the layer's own serves as the connection's read and write side: it reads the records the
    // caller handed in from `input` and writes the records for the caller to `output`.
    ByteQueue input;
    ByteQueue output;
    // The peer's renegotiation request that DecryptMessage handed back, not yet fed to the connection:
    // the stream stays in step whatever the caller did with its own copy.
    KeptRecord renegotiation;
    // The stream sizes (streamSizes) of the cipher and version they were worked out for: what varies with
    // them, each under 256 bytes.
    const SSL_CIPHER* sizesCipher = nullptr;
    bool established = false;
    bool renegotiating = false;  // a renegotiation runs on the established connection
    bool closed = false;         // close_notify went out: nothing more is encrypted
    bool failed = false;         // a fatal error ended the connection; only deletion remains
    Control control = Control::None;
    uint16_t sizesVersion = 0;
    uint8_t sizesHeader = 0;
    uint8_t sizesTrailer = 0;
    uint8_t sizesBlock = 0;
    Context() = default;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context() { SSL_free(ssl); }
};

// A new connection on the credentials' TLS context between two memory buffers, server or client. A peer's
// renegotiation is run only while the caller runs one (allowRenegotiation).
SECURITY_STATUS newConnection(const std::shared_ptr<Credentials>& credentials, bool server,
                              std::shared_ptr<Context>& out);

// How far a handshake call took the connection.
enum class Outcome { Done, More, Failed, Framing, NoMemory };

// The context of a live context handle, or null.
std::shared_ptr<Context> findContext(const SecHandle* handle);
// The SEC_E status a failed OpenSSL call stands for (the layer's table).
SECURITY_STATUS failureFor(int sslError);
// Takes everything the connection wrote, as a buffer for FreeContextBuffer (null when it wrote nothing);
// false when no memory was left.
bool takeOutput(Context& c, void*& buffer, uint32_t& size);
// Lets the peer renegotiate (only while the caller runs a renegotiation) or not.
void allowRenegotiation(Context& c, bool allow);
// Feeds the kept renegotiation request: allowed, the new handshake starts (More); refused, OpenSSL answers
// with the no_renegotiation warning and the connection stays as it was (Done).
Outcome feedRenegotiation(Context& c, bool allow, int& error);
// Feeds the complete records of bytes[used..available) one at a time while the handshake wants more.
Outcome feedRecords(Context& c, const uint8_t* bytes, size_t available, size_t& used, int& error);
SECURITY_STATUS statusOf(Outcome outcome, int error);
// A handshake that came to its end: the context is established and a renegotiation, if one ran, is over.
void noteHandshakeDone(Context& c);
// The end of a handshake call, the same for both sides. A failure (status < 0) marks the context failed
// and hands out OpenSSL's alert only when the caller asked for it (alertAsked; alertBit is then returned);
// otherwise the token takes what the connection wrote, EXTRA counts the input not used, and a first call
// (context null) gets its new handle. The context of a failed first call goes with the caller's pointer.
SECURITY_STATUS finishHandshakeStep(const std::shared_ptr<Context>& c, SECURITY_STATUS status,
                                    bool alertAsked, uint32_t alertBit, uint32_t returned, SecBuffer& token,
                                    SecBuffer* extra, size_t used, size_t available, PCtxtHandle context,
                                    PCtxtHandle newHandle, uint32_t* attributes, TimeStamp* expiry);
// The answer to a control token as the token of the next call: the refused renegotiation's warning, or the
// close_notify of a shutdown.
SECURITY_STATUS answerControl(Context& c, uint32_t request, SecBufferDesc* output, uint32_t* attributes,
                              TimeStamp* expiry);

// SECPKG_ATTR_ENDPOINT_BINDINGS of an established context: "tls-server-end-point:" and the hash of the
// server's certificate (RFC 5929), as a SecPkgContext_Bindings whose block FreeContextBuffer frees.
SECURITY_STATUS endpointBindings(const Context& c, SecPkgContext_Bindings& bindings);

}  // namespace win32::sspi
