// Schannel security contexts on an OpenSSL connection between two byte queues; see sspi.h.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/win32/sspi.h"
#include "platform/win32/sspi_context.h"
#include "platform/win32/sspi_gss.h"
#include "platform/win32/sspi_handles.h"
#include "platform/win32/sspi_records.h"

namespace win32 {

using sspi::bufferOfType;
using sspi::Context;
using sspi::Control;
using sspi::failureFor;
using sspi::findContext;
using sspi::Outcome;
using sspi::takeOutput;

namespace sspi {

// An idle crowd holds one context per connection: with its shared count it keeps to the 128-byte class.
static_assert(sizeof(void*) != 8 || sizeof(Context) <= 112, "a security context outgrew 112 bytes");

namespace {

// A TLS 1.3 KeyUpdate record: header, the 4-byte message header and its one byte, inner content type, tag.
constexpr size_t kKeyUpdateRecord = kRecordHeaderSize + 4 + 1 + 1 + 16;
// The room in the trailer for the one key update answer a record of this side may carry in front of it.
constexpr size_t kOwedAnswerRoom = kKeyUpdateRecord;

// What the connection owes the peer in front of its next record: what it wrote while reading, and the key
// update answer it has still to write.
size_t owedBytes(const Context& c) {
    return c.output.size() + (SSL_get_key_update_type(c.ssl) != SSL_KEY_UPDATE_NONE ? kKeyUpdateRecord : 0);
}

// OpenSSL answers a key update request at once when the next handshake message comes (a later request
// among them), so every request would cost this side an answer of its own and a record's room, while it
// has no way to send them. RFC 8446 4.6.3 lets the requests that come while this side is silent share one
// answer: a request that comes while an answer is owed (OpenSSL keeps it, or wrote it to go out in front of
// this side's next record) is taken as an update that asks for none. OpenSSL hands a received message to this
// callback in the buffer it then reads the message from, before it acts on it; KeyUpdate is outside the
// transcript, so the one byte may change. Should a later OpenSSL hand a copy, the requests are answered one
// by one again and DecryptMessage ends a connection that would owe more than one answer.
void shareOwedAnswer(int written, int version, int contentType, const void* bytes, size_t size, SSL* ssl,
                     void* arg) {
    if (written || version != TLS1_3_VERSION || contentType != SSL3_RT_HANDSHAKE || size != 5) return;
    auto* message = static_cast<uint8_t*>(const_cast<void*>(bytes));
    if (message[0] != SSL3_MT_KEY_UPDATE || message[4] != SSL_KEY_UPDATE_REQUESTED) return;
    const Context& c = *static_cast<const Context*>(arg);
    if (c.output.size() > 0 || SSL_get_key_update_type(ssl) != SSL_KEY_UPDATE_NONE)
        message[4] = SSL_KEY_UPDATE_NOT_REQUESTED;
}

}  // namespace

std::shared_ptr<Context> findContext(const SecHandle* handle) {
    return std::static_pointer_cast<Context>(findHandle(handle, HandleKind::Context));
}

// The failure a TLS error stands for. Protocol or cipher refusals read as no common algorithm, a broken
// integrity check as an altered message, a certificate problem as an unknown certificate; whatever the
// peer sent that makes no sense is an illegal message, and what failed on this side an internal error.
SECURITY_STATUS failureFor(int sslError) {
    if (sslError == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return SEC_E_ILLEGAL_MESSAGE;
    const unsigned long e = ERR_peek_last_error();
    if (ERR_GET_LIB(e) != ERR_LIB_SSL) return SEC_E_INTERNAL_ERROR;
    switch (ERR_GET_REASON(e)) {
        case SSL_R_NO_SHARED_CIPHER:
        case SSL_R_UNSUPPORTED_PROTOCOL:
        case SSL_R_WRONG_VERSION_NUMBER:
        case SSL_R_VERSION_TOO_LOW:
        case SSL_R_VERSION_TOO_HIGH:
        case SSL_R_NO_SHARED_SIGNATURE_ALGORITHMS:
        case SSL_R_NO_SUITABLE_KEY_SHARE:
        case SSL_R_NO_SHARED_GROUPS:
        case SSL_R_NO_PROTOCOLS_AVAILABLE:
        case SSL_R_NO_CIPHERS_AVAILABLE:
        case SSL_R_INAPPROPRIATE_FALLBACK:
        case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
            return SEC_E_ALGORITHM_MISMATCH;
        case SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC:
        case SSL_R_DIGEST_CHECK_FAILED:
        case SSL_R_BAD_SIGNATURE:
            return SEC_E_MESSAGE_ALTERED;
        case SSL_R_DECRYPTION_FAILED:
            return SEC_E_DECRYPT_FAILURE;
        case SSL_R_CERTIFICATE_VERIFY_FAILED:
        case SSL_R_NO_CERTIFICATES_RETURNED:
        case SSL_R_UNKNOWN_CERTIFICATE_TYPE:
            return SEC_E_CERT_UNKNOWN;
        case ERR_R_MALLOC_FAILURE:
        case ERR_R_INTERNAL_ERROR:
            return SEC_E_INTERNAL_ERROR;
        default:
            return SEC_E_ILLEGAL_MESSAGE;
    }
}

bool ByteQueue::append(const void* bytes, size_t length) noexcept {
    if (length == 0) return true;
    constexpr size_t kLimit = UINT32_MAX;
    if (length > kLimit - size()) return false;
    if (capacity_ - end_ < length && start_ > 0) {
        std::memmove(data_, data_ + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    if (capacity_ - end_ < length) {
        // Doubling keeps a handshake flight written piece by piece linear; a record comes whole.
        const size_t wanted = std::min(std::max(end_ + length, size_t(capacity_) * 2), kLimit);
        auto* grown = static_cast<uint8_t*>(std::realloc(data_, wanted));
        if (grown == nullptr) return false;
        data_ = grown;
        capacity_ = uint32_t(wanted);
    }
    std::memcpy(data_ + end_, bytes, length);
    end_ += uint32_t(length);
    return true;
}

size_t ByteQueue::read(void* to, size_t length) noexcept {
    const size_t n = std::min(length, size());
    if (n == 0) return 0;
    std::memcpy(to, data_ + start_, n);
    start_ += uint32_t(n);
    if (start_ == end_) clear();  // drained: the block goes until the next bytes come
    return n;
}

void ByteQueue::clear() noexcept {
    std::free(data_);
    data_ = nullptr;
    start_ = end_ = capacity_ = 0;
}

namespace {

// The connection's BIO, for both directions: reads take the caller's records from the context's input (an
// empty input asks to retry, "wait for more", never end of stream), writes go to its output.
Context* queuesOf(BIO* bio) { return static_cast<Context*>(BIO_get_data(bio)); }

int queueWrite(BIO* bio, const char* bytes, int length) {
    BIO_clear_retry_flags(bio);
    if (length <= 0) return 0;
    return queuesOf(bio)->output.append(bytes, size_t(length)) ? length : -1;
}

int queueRead(BIO* bio, char* to, int length) {
    BIO_clear_retry_flags(bio);
    if (length <= 0) return 0;
    const size_t n = queuesOf(bio)->input.read(to, size_t(length));
    if (n == 0) {
        BIO_set_retry_read(bio);
        return -1;
    }
    return int(n);
}

long queueControl(BIO* bio, int command, long, void*) {
    switch (command) {
        case BIO_CTRL_PENDING:
            return long(queuesOf(bio)->input.size());
        case BIO_CTRL_WPENDING:
            return long(queuesOf(bio)->output.size());
        case BIO_CTRL_FLUSH:
            return 1;
        default:
            return 0;
    }
}

int queueCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// Made once, for the process's life.
const BIO_METHOD* queueMethod() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "sspi byte queues");
        if (m != nullptr &&
            (BIO_meth_set_write(m, queueWrite) != 1 || BIO_meth_set_read(m, queueRead) != 1 ||
             BIO_meth_set_ctrl(m, queueControl) != 1 || BIO_meth_set_create(m, queueCreate) != 1)) {
            BIO_meth_free(m);
            m = nullptr;
        }
        return m;
    }();
    return method;
}

}  // namespace

// Takes everything the connection wrote, as a buffer for FreeContextBuffer (null when it wrote nothing).
bool takeOutput(Context& c, void*& buffer, uint32_t& size) {
    buffer = nullptr;
    size = 0;
    const size_t pending = c.output.size();
    if (pending == 0) return true;
    void* memory = std::malloc(pending);
    if (memory == nullptr) return false;
    if (c.output.read(memory, pending) != pending) {
        std::free(memory);
        return false;
    }
    buffer = memory;
    size = uint32_t(pending);
    return true;
}

}  // namespace sspi

namespace {

SECURITY_STATUS newContext(const std::shared_ptr<sspi::Credentials>& credentials, uint32_t request,
                           std::shared_ptr<Context>& out) {
    std::shared_ptr<Context> c;
    const SECURITY_STATUS made = sspi::newConnection(credentials, true, c);
    if (made != SEC_E_OK) return made;
    // The client's certificate is asked for but judged by the caller, after the handshake: one the security
    // level refuses too (a key too small, a signature made with SHA-1), whatever chain comes with it.
    if (request & ASC_REQ_MUTUAL_AUTH)
        SSL_set_verify(c->ssl, SSL_VERIFY_PEER, sspi::leaveCertificateToTheCaller);
    out = std::move(c);
    return SEC_E_OK;
}

}  // namespace

namespace sspi {

// A client renegotiation is allowed while the caller runs one through AcceptSecurityContext, never else.
void allowRenegotiation(Context& c, bool allow) {
    if (allow) {
        SSL_clear_options(c.ssl, SSL_OP_NO_RENEGOTIATION);
        SSL_set_options(c.ssl, SSL_OP_ALLOW_CLIENT_RENEGOTIATION);
    } else {
        SSL_clear_options(c.ssl, SSL_OP_ALLOW_CLIENT_RENEGOTIATION);
        SSL_set_options(c.ssl, SSL_OP_NO_RENEGOTIATION);
    }
}

Outcome outcomeOf(Context& c, int result, int& error) {
    if (result == 1) return Outcome::Done;
    error = SSL_get_error(c.ssl, result);
    if (error != SSL_ERROR_WANT_READ) return Outcome::Failed;
    // Waiting for more: a handshake that runs, or a connection back at rest (a refused renegotiation).
    return SSL_in_init(c.ssl) ? Outcome::More : Outcome::Done;
}

// Feeds the kept renegotiation request. Allowed, it starts the new handshake (More); refused, OpenSSL
// answers with the no_renegotiation warning and the connection stays as it was (Done).
Outcome feedRenegotiation(Context& c, bool allow, int& error) {
    const std::vector<uint8_t> record = c.renegotiation.take();
    if (!c.input.append(record.data(), record.size())) return Outcome::NoMemory;
    allowRenegotiation(c, allow);
    // A read, since an established connection takes the request only there; the record carries no data.
    uint8_t scratch[1];
    size_t n = 0;
    const Outcome outcome = outcomeOf(c, SSL_read_ex(c.ssl, scratch, sizeof scratch, &n), error);
    c.renegotiating = outcome == Outcome::More;
    if (!c.renegotiating) allowRenegotiation(c, false);
    return outcome;
}

// Complete records from bytes[used..available) one at a time while the handshake wants more.
Outcome feedRecords(Context& c, const uint8_t* bytes, size_t available, size_t& used, int& error) {
    for (;;) {
        size_t size = 0;
        const sspi::RecordScan scan = sspi::scanRecord(bytes + used, available - used, size);
        if (scan == sspi::RecordScan::Bad) return Outcome::Framing;
        if (scan == sspi::RecordScan::Incomplete) return Outcome::More;
        if (!c.input.append(bytes + used, size)) return Outcome::NoMemory;
        used += size;
        const Outcome outcome = outcomeOf(c, SSL_do_handshake(c.ssl), error);
        if (outcome != Outcome::More) return outcome;
    }
}

SECURITY_STATUS statusOf(Outcome outcome, int error) {
    switch (outcome) {
        case Outcome::Done:
            return SEC_E_OK;
        case Outcome::More:
            return SEC_I_CONTINUE_NEEDED;
        case Outcome::Framing:
            return SEC_E_ILLEGAL_MESSAGE;  // the framer's refusal, not OpenSSL's
        case Outcome::NoMemory:
            return SEC_E_INSUFFICIENT_MEMORY;
        case Outcome::Failed:
            break;
    }
    return failureFor(error);
}

// The answer to a control token: the renegotiation request refused (OpenSSL writes the no_renegotiation
// warning), or the close_notify of a shutdown; the connection's bytes are the token.
SECURITY_STATUS answerControl(Context& c, uint32_t request, SecBufferDesc* output, uint32_t* attributes,
                              TimeStamp* expiry) {
    if (output == nullptr || output->cBuffers < 1 || output->pBuffers == nullptr ||
        !(request & ASC_REQ_ALLOCATE_MEMORY))
        return SEC_E_INVALID_PARAMETER;
    SecBuffer& token = output->pBuffers[0];
    token = {0, SECBUFFER_TOKEN, nullptr};
    const Control control = c.control;
    c.control = Control::None;
    ERR_clear_error();
    // A kept request is answered in both cases, so that the records behind it still open.
    if (!c.renegotiation.empty()) {
        int error = SSL_ERROR_NONE;
        const Outcome outcome = feedRenegotiation(c, false, error);
        if (outcome != Outcome::Done) {
            c.failed = true;
            return statusOf(outcome, error);
        }
    }
    // Without a request there is nothing to refuse: OpenSSL writes no alert of the caller's choosing.
    if (control == Control::Shutdown) {
        // Mid-handshake there is no close_notify to send; the context is closed all the same.
        if (c.established && !c.renegotiating) SSL_shutdown(c.ssl);
        ERR_clear_error();
        c.closed = true;
    }
    if (!takeOutput(c, token.pvBuffer, token.cbBuffer)) {
        c.failed = true;
        return SEC_E_INSUFFICIENT_MEMORY;
    }
    if (attributes != nullptr) *attributes = ASC_RET_ALLOCATED_MEMORY | ASC_RET_STREAM;
    if (expiry != nullptr) *expiry = INT64_MAX;
    return SEC_E_OK;
}

SECURITY_STATUS newConnection(const std::shared_ptr<Credentials>& credentials, bool server,
                              std::shared_ptr<Context>& out) {
    auto c = std::make_shared<Context>();
    c->credentials = credentials;
    const BIO_METHOD* method = queueMethod();
    BIO* queues = method != nullptr ? BIO_new(method) : nullptr;
    if (queues == nullptr) return SEC_E_INSUFFICIENT_MEMORY;
    BIO_set_data(queues, c.get());  // the BIO goes with the connection, which goes with the context
    c->ssl = SSL_new(credentials->tls);
    if (c->ssl == nullptr) {
        BIO_free(queues);
        return SEC_E_INSUFFICIENT_MEMORY;
    }
    SSL_set_bio(c->ssl, queues, queues);  // one reference for both sides
    if (server)
        SSL_set_accept_state(c->ssl);
    else
        SSL_set_connect_state(c->ssl);
    SSL_set_options(c->ssl, SSL_OP_NO_RENEGOTIATION);
    SSL_set_msg_callback(c->ssl, sspi::shareOwedAnswer);
    SSL_set_msg_callback_arg(c->ssl, c.get());
    // The record buffers (about 17 KiB each way) go while no record is in flight: an idle session keeps
    // only its keys and state.
    SSL_set_mode(c->ssl, SSL_MODE_RELEASE_BUFFERS);
    out = std::move(c);
    return SEC_E_OK;
}

void noteHandshakeDone(Context& c) {
    c.established = true;
    if (c.renegotiating) {
        c.renegotiating = false;
        allowRenegotiation(c, false);
    }
}

SECURITY_STATUS finishHandshakeStep(const std::shared_ptr<Context>& c, SECURITY_STATUS status,
                                    bool alertAsked, uint32_t alertBit, uint32_t returned, SecBuffer& token,
                                    SecBuffer* extra, size_t used, size_t available, PCtxtHandle context,
                                    PCtxtHandle newHandle, uint32_t* attributes, TimeStamp* expiry) {
    if (status < 0) {
        c->failed = true;
        // The alert OpenSSL wrote goes to the peer only when the caller asked for it.
        if (alertAsked && c->output.size() > 0 && takeOutput(*c, token.pvBuffer, token.cbBuffer))
            returned |= alertBit;
        if (attributes != nullptr) *attributes = returned;
        return status;  // a context that never came into being leaves no handle behind
    }
    if (!takeOutput(*c, token.pvBuffer, token.cbBuffer)) {
        c->failed = true;
        return SEC_E_INSUFFICIENT_MEMORY;
    }
    if (used < available && extra != nullptr) {
        extra->BufferType = SECBUFFER_EXTRA;
        extra->cbBuffer = uint32_t(available - used);
    }
    if (context == nullptr) {
        try {
            *newHandle = addHandle(HandleKind::Context, c);
        } catch (...) {
            FreeContextBuffer(token.pvBuffer);
            token.pvBuffer = nullptr;
            token.cbBuffer = 0;
            return SEC_E_INSUFFICIENT_MEMORY;
        }
    } else if (newHandle != nullptr && newHandle != context) {
        *newHandle = *context;
    }
    if (attributes != nullptr) *attributes = returned;
    if (expiry != nullptr) *expiry = INT64_MAX;
    return status;
}

}  // namespace sspi

SECURITY_STATUS AcceptSecurityContext(PCredHandle credential, PCtxtHandle context, SecBufferDesc* input,
                                      uint32_t request, uint32_t, PCtxtHandle newHandle,
                                      SecBufferDesc* output, uint32_t* attributes, TimeStamp* expiry) {
    sspi::registerSecurityTexts();
    if (const SECURITY_STATUS failure = sspi::injectedFailure(sspi::Call::AcceptSecurityContext))
        return failure;
    std::shared_ptr<Context> c;
    std::shared_ptr<sspi::Credentials> credentials;
    if (context != nullptr) {
        c = findContext(context);
        if (!c) return SEC_E_INVALID_HANDLE;
        if (c->failed) return SEC_E_CONTEXT_EXPIRED;
        if (c->control != Control::None) return answerControl(*c, request, output, attributes, expiry);
        // An established context runs a handshake again only for a client's renegotiation request.
        if (c->established && !c->renegotiating && c->renegotiation.empty())
            return SEC_E_UNSUPPORTED_FUNCTION;
    } else {
        credentials = sspi::findCredentials(credential);
        if (!credentials) return SEC_E_INVALID_HANDLE;
        if (!(credentials->use & SECPKG_CRED_INBOUND)) return SEC_E_UNKNOWN_CREDENTIALS;
    }
    // Running a kept renegotiation request needs no input: the caller may have dropped its bytes.
    const bool renegotiate = c && !c->renegotiation.empty();
    if ((input == nullptr && !renegotiate) ||
        (input != nullptr && (input->cBuffers < 1 || input->pBuffers == nullptr)) || output == nullptr ||
        output->cBuffers < 1 || output->pBuffers == nullptr || (context == nullptr && newHandle == nullptr))
        return SEC_E_INVALID_PARAMETER;
    SecBuffer* in = input != nullptr ? &input->pBuffers[0] : nullptr;
    SecBuffer* extra = input != nullptr && input->cBuffers >= 2 ? &input->pBuffers[1] : nullptr;
    SecBuffer& token = output->pBuffers[0];
    if (in != nullptr &&
        (in->BufferType != SECBUFFER_TOKEN || (in->pvBuffer == nullptr && in->cbBuffer != 0)))
        return SEC_E_INVALID_TOKEN;
    if (!(request & ASC_REQ_ALLOCATE_MEMORY)) return SEC_E_INVALID_PARAMETER;
    token.BufferType = SECBUFFER_TOKEN;
    token.pvBuffer = nullptr;
    token.cbBuffer = 0;
    if (extra != nullptr) {
        extra->BufferType = SECBUFFER_EMPTY;
        extra->cbBuffer = 0;
    }

    const uint8_t* bytes = in != nullptr ? static_cast<const uint8_t*>(in->pvBuffer) : nullptr;
    const size_t available = in != nullptr ? in->cbBuffer : 0;
    size_t used = 0;
    if (renegotiate) {
        // The caller that runs the renegotiation hands the request back in front of what followed it; the
        // kept copy is fed instead, once. (A record is never sent twice: its sequence number differs.)
        const sspi::KeptRecord& kept = c->renegotiation;
        if (available >= kept.size() && std::memcmp(bytes, kept.data(), kept.size()) == 0) used = kept.size();
    } else {
        size_t first = 0;
        switch (sspi::scanRecord(bytes, available, first)) {
            case sspi::RecordScan::Incomplete:
                return SEC_E_INCOMPLETE_MESSAGE;  // nothing consumed: the caller keeps its whole buffer
            case sspi::RecordScan::Bad:
                return SEC_E_ILLEGAL_MESSAGE;
            case sspi::RecordScan::Complete:
                break;
        }
    }
    if (!c) {
        const SECURITY_STATUS made = newContext(credentials, request, c);
        if (made != SEC_E_OK) return made;
    }

    // Complete records one at a time, until the handshake is done or a partial record is left.
    int error = SSL_ERROR_NONE;
    ERR_clear_error();
    Outcome outcome = renegotiate ? feedRenegotiation(*c, true, error) : Outcome::More;
    if (outcome == Outcome::More) outcome = feedRecords(*c, bytes, available, used, error);
    const SECURITY_STATUS status = statusOf(outcome, error);
    if (outcome == Outcome::Done) sspi::noteHandshakeDone(*c);
    uint32_t returned = ASC_RET_ALLOCATED_MEMORY | ASC_RET_STREAM;
    if (request & ASC_REQ_MUTUAL_AUTH) returned |= ASC_RET_MUTUAL_AUTH;

    return sspi::finishHandshakeStep(c, status, (request & ASC_REQ_EXTENDED_ERROR) != 0,
                                     ASC_RET_EXTENDED_ERROR, returned, token, extra, used, available, context,
                                     newHandle, attributes, expiry);
}

SECURITY_STATUS DeleteSecurityContext(PCtxtHandle context) {
    std::shared_ptr<void> object = sspi::removeHandle(context, sspi::HandleKind::Context);
    if (!object) object = sspi::removeHandle(context, sspi::HandleKind::GssContext);
    return object ? SEC_E_OK : SEC_E_INVALID_HANDLE;
}

SECURITY_STATUS FreeContextBuffer(void* buffer) {
    std::free(buffer);
    return SEC_E_OK;
}

SECURITY_STATUS ApplyControlToken(PCtxtHandle context, SecBufferDesc* input) {
    if (const SECURITY_STATUS failure = sspi::injectedFailure(sspi::Call::ApplyControlToken)) return failure;
    std::shared_ptr<Context> c = findContext(context);
    if (!c) return SEC_E_INVALID_HANDLE;
    if (c->failed) return SEC_E_CONTEXT_EXPIRED;
    if (input == nullptr || input->cBuffers < 1 || input->pBuffers == nullptr) return SEC_E_INVALID_PARAMETER;
    const SecBuffer& b = input->pBuffers[0];
    if (b.BufferType != SECBUFFER_TOKEN || b.pvBuffer == nullptr || b.cbBuffer < 4)
        return SEC_E_INVALID_TOKEN;
    uint32_t words[3] = {};
    std::memcpy(words, b.pvBuffer, std::min<size_t>(b.cbBuffer, sizeof words));
    switch (words[0]) {
        case SCHANNEL_SHUTDOWN:
            c->control = Control::Shutdown;
            return SEC_E_OK;
        case SCHANNEL_ALERT:
            if (b.cbBuffer < sizeof(SCHANNEL_ALERT_TOKEN)) return SEC_E_INVALID_TOKEN;
            // The one alert the layer can give is the answer OpenSSL makes to a refused renegotiation.
            if (words[1] != TLS1_ALERT_WARNING || words[2] != TLS1_ALERT_NO_RENEGOTIATION)
                return SEC_E_UNSUPPORTED_FUNCTION;
            c->control = Control::RefuseRenegotiation;
            return SEC_E_OK;
        default:
            return SEC_E_UNSUPPORTED_FUNCTION;
    }
}

namespace {

// Header, trailer and block size of one record of the negotiated cipher into the context's cache.
void computeStreamSizes(Context& c, const SSL_CIPHER* cipher);

// Header and trailer of one record of the negotiated cipher; false before the handshake is done. Asked
// for every record sealed, so what varies is kept per cipher and version (a renegotiation may change them).
bool streamSizes(Context& c, SecPkgContext_StreamSizes& sizes) {
    const SSL_CIPHER* cipher = SSL_get_current_cipher(c.ssl);
    if (!c.established || cipher == nullptr) return false;
    const int version = SSL_version(c.ssl);
    if (cipher != c.sizesCipher || version != c.sizesVersion) {
        computeStreamSizes(c, cipher);
        c.sizesCipher = cipher;
        c.sizesVersion = uint16_t(version);
    }
    sizes = {};
    sizes.cbHeader = c.sizesHeader;
    sizes.cbTrailer = c.sizesTrailer;
    // A maximum fragment length the client negotiated (RFC 6066; mode 1 to 4 for 512 to 4096 bytes) bounds
    // the data of every record of the session; OpenSSL would split a longer message into several records.
    const uint8_t fragment = SSL_SESSION_get_max_fragment_length(SSL_get_session(c.ssl));
    sizes.cbMaximumMessage =
        fragment >= TLSEXT_max_fragment_length_512 && fragment <= TLSEXT_max_fragment_length_4096
            ? 512u << (fragment - TLSEXT_max_fragment_length_512)
            : 16384;
    sizes.cBuffers = 4;
    sizes.cbBlockSize = c.sizesBlock;
    return true;
}

void computeStreamSizes(Context& c, const SSL_CIPHER* cipher) {
    const EVP_CIPHER* evp = EVP_get_cipherbynid(SSL_CIPHER_get_cipher_nid(cipher));
    const int block = evp != nullptr ? EVP_CIPHER_get_block_size(evp) : 1;  // at most 16
    int header = 0;
    int trailer = 0;
    if (SSL_version(c.ssl) >= TLS1_3_VERSION) {
        header = 5;
        // Tag and inner content type, and room for the key update answer that may go in front of the record.
        trailer = 16 + 1 + int(sspi::kOwedAnswerRoom);
    } else if (SSL_CIPHER_is_aead(cipher)) {
        // GCM and CCM carry an 8-byte explicit nonce; ChaCha20-Poly1305 none.
        const bool chacha = SSL_CIPHER_get_cipher_nid(cipher) == NID_chacha20_poly1305;
        header = chacha ? 5 : 5 + 8;
        trailer = 16;
    } else {
        const EVP_MD* md = EVP_get_digestbynid(SSL_CIPHER_get_digest_nid(cipher));
        const int mac = md != nullptr ? EVP_MD_get_size(md) : 0;  // at most 64
        header = 5 + block;                                       // explicit IV
        trailer = mac + block;                                    // MAC and at most one block of padding
    }
    c.sizesHeader = uint8_t(header);
    c.sizesTrailer = uint8_t(trailer);
    c.sizesBlock = uint8_t(block);
}

struct AlgorithmRow {
    int nid;
    ALG_ID id;
    uint32_t strength;
};

// What CONNECTION_INFO reports for OpenSSL's ciphers, digests and key exchanges; 0 for anything else.
constexpr AlgorithmRow kCipherTable[] = {
    {NID_aes_128_gcm, CALG_AES_128, 128}, {NID_aes_128_cbc, CALG_AES_128, 128},
    {NID_aes_128_ccm, CALG_AES_128, 128}, {NID_aes_192_gcm, CALG_AES_192, 192},
    {NID_aes_192_cbc, CALG_AES_192, 192}, {NID_aes_256_gcm, CALG_AES_256, 256},
    {NID_aes_256_cbc, CALG_AES_256, 256}, {NID_aes_256_ccm, CALG_AES_256, 256},
    {NID_des_ede3_cbc, CALG_3DES, 168},   {NID_rc4, CALG_RC4, 128},
};
constexpr AlgorithmRow kHashTable[] = {
    {NID_md5, CALG_MD5, 128},
    {NID_sha1, CALG_SHA1, 160},
    {NID_sha256, CALG_SHA_256, 256},
    {NID_sha384, CALG_SHA_384, 384},
};
// The groups, with the ephemeral exchange each stands for (what a TLS 1.3 connection reports).
constexpr AlgorithmRow kGroupTable[] = {
    {NID_X25519, CALG_ECDH_EPHEM, 255},           {NID_X448, CALG_ECDH_EPHEM, 448},
    {NID_X9_62_prime256v1, CALG_ECDH_EPHEM, 256}, {NID_secp384r1, CALG_ECDH_EPHEM, 384},
    {NID_secp521r1, CALG_ECDH_EPHEM, 521},        {NID_ffdhe2048, CALG_DH_EPHEM, 2048},
    {NID_ffdhe3072, CALG_DH_EPHEM, 3072},         {NID_ffdhe4096, CALG_DH_EPHEM, 4096},
};
constexpr ALG_ID kCalgRsaKeyExchange = 0xA400;

template <size_t N>
AlgorithmRow lookUp(const AlgorithmRow (&table)[N], int nid) {
    for (const AlgorithmRow& row : table)
        if (row.nid == nid) return row;
    return {nid, 0, 0};
}

void connectionInfo(const Context& c, SecPkgContext_ConnectionInfo& info) {
    info = {};
    const SSL_CIPHER* cipher = SSL_get_current_cipher(c.ssl);
    // This side's bit of the pair: the server bits are the lower ones.
    const uint32_t side = SSL_is_server(c.ssl) ? 0x5555 : 0xAAAA;
    info.dwProtocol = (SSL_version(c.ssl) >= TLS1_3_VERSION ? SP_PROT_TLS1_3 : SP_PROT_TLS1_2) & side;
    const AlgorithmRow bulk = lookUp(kCipherTable, SSL_CIPHER_get_cipher_nid(cipher));
    info.aiCipher = bulk.id;
    info.dwCipherStrength = bulk.strength;
    const AlgorithmRow digest = lookUp(kHashTable, sspi::hashNid(cipher));
    info.aiHash = digest.id;
    info.dwHashStrength = digest.strength;
    switch (SSL_CIPHER_get_kx_nid(cipher)) {
        case NID_kx_rsa: {
            info.aiExch = kCalgRsaKeyExchange;
            // The server's key carries the exchange: this side's on a server, the peer's on a client.
            EVP_PKEY* key = SSL_is_server(c.ssl) ? SSL_get_privatekey(c.ssl)
                                                 : X509_get0_pubkey(SSL_get0_peer_certificate(c.ssl));
            info.dwExchStrength = key != nullptr ? uint32_t(EVP_PKEY_get_bits(key)) : 0;
            return;
        }
        case NID_kx_dhe:
        case NID_kx_ecdhe: {
            info.aiExch = SSL_CIPHER_get_kx_nid(cipher) == NID_kx_dhe ? CALG_DH_EPHEM : CALG_ECDH_EPHEM;
            // The ephemeral key is gone once the handshake is done; its group still says its size.
            const AlgorithmRow group = lookUp(kGroupTable, SSL_get_negotiated_group(c.ssl));
            info.dwExchStrength = group.strength;
            return;
        }
        default: {
            // TLS 1.3 suites name no key exchange: it is the ephemeral one of the negotiated group (none
            // on a resumption by key alone).
            const AlgorithmRow group = lookUp(kGroupTable, SSL_get_negotiated_group(c.ssl));
            info.aiExch = group.id;
            info.dwExchStrength = group.strength;
            return;
        }
    }
}

// The peer's certificate, in a memory store with the rest of the chain it sent.
SECURITY_STATUS remoteCertificate(const Context& c, PCCERT_CONTEXT& out) {
    out = nullptr;
    X509* leaf = SSL_get0_peer_certificate(c.ssl);
    if (leaf == nullptr) return SEC_E_NO_CREDENTIALS;
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (store == nullptr) return SEC_E_INSUFFICIENT_MEMORY;
    const auto add = [&](X509* certificate, PCCERT_CONTEXT* added) {
        uint8_t* der = nullptr;
        const int size = i2d_X509(certificate, &der);
        if (size <= 0) return false;
        const bool ok = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der, uint32_t(size),
                                                         CERT_STORE_ADD_USE_EXISTING, added);
        OPENSSL_free(der);
        return ok;
    };
    bool ok = add(leaf, &out);
    // A server's view of the chain leaves the leaf out, a client's has it first: the same one is kept once.
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(c.ssl);
    for (int i = 0; ok && chain != nullptr && i < sk_X509_num(chain); ++i)
        ok = add(sk_X509_value(chain, i), nullptr);
    // The context keeps the store alive.
    CertCloseStore(store, 0);
    if (!ok) {
        CertFreeCertificateContext(out);
        out = nullptr;
        return SEC_E_INSUFFICIENT_MEMORY;
    }
    return SEC_E_OK;
}

}  // namespace

SECURITY_STATUS QueryContextAttributesA(PCtxtHandle context, uint32_t attribute, void* buffer) {
    if (const SECURITY_STATUS failure = sspi::injectedFailure(sspi::Call::QueryContextAttributes))
        return failure;
    if (sspi::isGssContext(context)) return sspi::queryGssContext(context, attribute, buffer);
    std::shared_ptr<Context> c = findContext(context);
    if (!c) return SEC_E_INVALID_HANDLE;
    if (buffer == nullptr) return SEC_E_INVALID_PARAMETER;
    switch (attribute) {
        case SECPKG_ATTR_STREAM_SIZES: {
            SecPkgContext_StreamSizes sizes{};
            if (!streamSizes(*c, sizes)) return SEC_E_INVALID_HANDLE;
            std::memcpy(buffer, &sizes, sizeof sizes);
            return SEC_E_OK;
        }
        case SECPKG_ATTR_CONNECTION_INFO: {
            if (!c->established) return SEC_E_INVALID_HANDLE;
            SecPkgContext_ConnectionInfo info{};
            connectionInfo(*c, info);
            std::memcpy(buffer, &info, sizeof info);
            return SEC_E_OK;
        }
        case SECPKG_ATTR_ENDPOINT_BINDINGS: {
            if (!c->established) return SEC_E_INVALID_HANDLE;
            SecPkgContext_Bindings bindings{};
            const SECURITY_STATUS status = sspi::endpointBindings(*c, bindings);
            if (status == SEC_E_OK) std::memcpy(buffer, &bindings, sizeof bindings);
            return status;
        }
        case SECPKG_ATTR_REMOTE_CERT_CONTEXT: {
            if (!c->established) return SEC_E_INVALID_HANDLE;
            PCCERT_CONTEXT certificate = nullptr;
            const SECURITY_STATUS status = remoteCertificate(*c, certificate);
            if (status == SEC_E_OK) std::memcpy(buffer, &certificate, sizeof certificate);
            return status;
        }
        default:
            return SEC_E_UNSUPPORTED_FUNCTION;
    }
}

SECURITY_STATUS EncryptMessage(PCtxtHandle context, uint32_t qop, SecBufferDesc* message, uint32_t) {
    if (const SECURITY_STATUS failure = sspi::injectedFailure(sspi::Call::EncryptMessage)) return failure;
    if (sspi::isGssContext(context)) return sspi::wrapGss(context, qop, message);
    std::shared_ptr<Context> c = findContext(context);
    if (!c) return SEC_E_INVALID_HANDLE;
    if (c->failed || !c->established || c->closed) return SEC_E_CONTEXT_EXPIRED;
    SecBuffer* header = bufferOfType(message, SECBUFFER_STREAM_HEADER);
    SecBuffer* data = bufferOfType(message, SECBUFFER_DATA);
    SecBuffer* trailer = bufferOfType(message, SECBUFFER_STREAM_TRAILER);
    if (header == nullptr || data == nullptr || trailer == nullptr || header->pvBuffer == nullptr ||
        (data->pvBuffer == nullptr && data->cbBuffer != 0))
        return SEC_E_INVALID_PARAMETER;
    SecPkgContext_StreamSizes sizes{};
    if (!streamSizes(*c, sizes)) return SEC_E_INTERNAL_ERROR;
    // A longer message would take several records: refused before anything is written.
    if (data->cbBuffer > sizes.cbMaximumMessage) return SEC_E_INVALID_PARAMETER;
    // The record is written from the start of the header on, so the three buffers must follow each other.
    uint8_t* start = static_cast<uint8_t*>(header->pvBuffer);
    if (data->cbBuffer != 0 && static_cast<uint8_t*>(data->pvBuffer) != start + header->cbBuffer)
        return SEC_E_INVALID_PARAMETER;
    if (trailer->cbBuffer != 0 &&
        static_cast<uint8_t*>(trailer->pvBuffer) != start + header->cbBuffer + data->cbBuffer)
        return SEC_E_INVALID_PARAMETER;
    const size_t room = size_t(header->cbBuffer) + data->cbBuffer + trailer->cbBuffer;
    if (header->cbBuffer < sizes.cbHeader) return SEC_E_BUFFER_TOO_SMALL;

    // The key update answer this side owes goes out in front of the record: written by OpenSSL while reading
    // (shareOwedAnswer), or now, before the record (which goes under the new keys).
    const size_t owed = c->output.size();
    const bool answerWaits = data->cbBuffer != 0 && SSL_get_key_update_type(c->ssl) != SSL_KEY_UPDATE_NONE;
    ERR_clear_error();
    if (data->cbBuffer != 0) {
        const int written = SSL_write(c->ssl, data->pvBuffer, int(data->cbBuffer));
        if (written != int(data->cbBuffer)) {
            c->failed = true;
            return failureFor(SSL_get_error(c->ssl, written));
        }
    }
    const size_t pending = c->output.size();
    if (pending > room) {
        // The caller's buffers were smaller than the sizes it was told; the record cannot be delivered.
        c->failed = true;
        return SEC_E_BUFFER_TOO_SMALL;
    }
    if (pending != 0 && c->output.read(start, pending) != pending) {
        c->failed = true;
        return SEC_E_INTERNAL_ERROR;
    }
    // The answers come before the data, so the header buffer holds them too.
    size_t answer = 0;
    if (answerWaits && sspi::scanRecord(start + owed, pending - owed, answer) != sspi::RecordScan::Complete)
        answer = 0;
    const uint32_t recordHeader = data->cbBuffer != 0 ? sizes.cbHeader : 0;
    const uint32_t headerSize = pending == 0 ? 0 : uint32_t(owed + answer) + recordHeader;
    const uint32_t dataSize = pending == 0 ? 0 : data->cbBuffer;
    if (size_t(headerSize) + dataSize > pending) {
        c->failed = true;
        return SEC_E_INTERNAL_ERROR;
    }
    header->cbBuffer = headerSize;
    data->pvBuffer = start + headerSize;
    data->cbBuffer = dataSize;
    trailer->pvBuffer = start + headerSize + dataSize;
    trailer->cbBuffer = uint32_t(pending - headerSize - dataSize);
    return SEC_E_OK;
}

SECURITY_STATUS DecryptMessage(PCtxtHandle context, SecBufferDesc* message, uint32_t, uint32_t* qop) {
    if (const SECURITY_STATUS failure = sspi::injectedFailure(sspi::Call::DecryptMessage)) return failure;
    if (sspi::isGssContext(context)) return sspi::unwrapGss(context, message, qop);
    std::shared_ptr<Context> c = findContext(context);
    if (!c) return SEC_E_INVALID_HANDLE;
    if (c->failed || !c->established) return SEC_E_CONTEXT_EXPIRED;
    if (message == nullptr || message->cBuffers < 4 || message->pBuffers == nullptr)
        return SEC_E_INVALID_PARAMETER;
    SecBuffer* b = message->pBuffers;
    if (b[0].BufferType != SECBUFFER_DATA || (b[0].pvBuffer == nullptr && b[0].cbBuffer != 0))
        return SEC_E_INVALID_PARAMETER;
    if (qop != nullptr) *qop = 0;
    uint8_t* bytes = static_cast<uint8_t*>(b[0].pvBuffer);
    const size_t available = b[0].cbBuffer;
    size_t size = 0;
    switch (sspi::scanRecord(bytes, available, size)) {
        case sspi::RecordScan::Incomplete:
            return SEC_E_INCOMPLETE_MESSAGE;
        case sspi::RecordScan::Bad:
            c->failed = true;
            return SEC_E_ILLEGAL_MESSAGE;
        case sspi::RecordScan::Complete:
            break;
    }
    for (uint32_t i = 1; i < 4; ++i) b[i] = {0, SECBUFFER_EMPTY, nullptr};
    const auto setExtra = [&] {
        if (available > size) b[3] = {uint32_t(available - size), SECBUFFER_EXTRA, bytes + size};
    };

    ERR_clear_error();
    // A handshake record after a TLS 1.2 handshake is the client asking to renegotiate: the caller
    // decides, through AcceptSecurityContext, with the record handed back as EXTRA. The layer keeps a copy
    // and feeds it on either answer, so the record stream stays in step even when the caller drops it.
    if (!c->renegotiation.empty()) {
        const sspi::KeptRecord& kept = c->renegotiation;
        if (size != kept.size() || std::memcmp(bytes, kept.data(), size) != 0) {
            // The caller moved on without an answer: the request is refused, the warning has no way out.
            int error = SSL_ERROR_NONE;
            const Outcome outcome = feedRenegotiation(*c, false, error);
            if (outcome != Outcome::Done) {
                c->failed = true;
                return statusOf(outcome, error);
            }
            c->output.clear();
        }
    }
    if (bytes[0] == sspi::kContentHandshake && SSL_version(c->ssl) < TLS1_3_VERSION) {
        try {
            c->renegotiation.assign(bytes, bytes + size);
        } catch (...) {
            return SEC_E_INSUFFICIENT_MEMORY;
        }
        b[0] = {0, SECBUFFER_STREAM_HEADER, bytes};
        b[1] = {0, SECBUFFER_DATA, bytes};
        b[3] = {uint32_t(available), SECBUFFER_EXTRA, bytes};
        return SEC_I_RENEGOTIATE;
    }

    // Every protected record has a body (at least its tag or MAC).
    if (size == sspi::kRecordHeaderSize) {
        c->failed = true;
        return SEC_E_ILLEGAL_MESSAGE;
    }
    if (!c->input.append(bytes, size)) return SEC_E_INSUFFICIENT_MEMORY;
    // The connection holds its own copy of the record now, so its plaintext (never longer than its body)
    // goes straight into the caller's buffer behind the header.
    uint8_t* plain = bytes + sspi::kRecordHeaderSize;
    const size_t room = size - sspi::kRecordHeaderSize;
    SECURITY_STATUS status = SEC_E_OK;
    size_t got = 0;
    for (;;) {
        size_t n = 0;
        const int result = SSL_read_ex(c->ssl, plain + got, room - got, &n);
        if (result == 1) {
            got += n;
            if (got == room) break;
            continue;
        }
        const int error = SSL_get_error(c->ssl, result);
        if (error == SSL_ERROR_WANT_READ) break;
        if (error == SSL_ERROR_ZERO_RETURN) {
            status = SEC_I_CONTEXT_EXPIRED;
            break;
        }
        c->failed = true;
        return failureFor(error);
    }
    // The answer to a TLS 1.3 key update request goes in front of this side's next record, as the protocol
    // allows: OpenSSL leaves it owed, or writes it here when a later message comes first; later requests
    // share it (shareOwedAnswer). The record has room for that one answer; anything more the connection wrote
    // here (it has no way to the peer outside a token call) ends the connection rather than leave it out of
    // step with the peer, so a peer can make this side hold no more than one answer.
    if (status == SEC_E_OK &&
        sspi::owedBytes(*c) > (SSL_version(c->ssl) >= TLS1_3_VERSION ? sspi::kOwedAnswerRoom : 0)) {
        c->failed = true;
        return SEC_E_ILLEGAL_MESSAGE;
    }
    b[0] = {uint32_t(sspi::kRecordHeaderSize), SECBUFFER_STREAM_HEADER, bytes};
    b[1] = {uint32_t(got), SECBUFFER_DATA, bytes + sspi::kRecordHeaderSize};
    b[2] = {uint32_t(size - sspi::kRecordHeaderSize - got), SECBUFFER_STREAM_TRAILER,
            bytes + sspi::kRecordHeaderSize + got};
    setExtra();
    return status;
}

}  // namespace win32
