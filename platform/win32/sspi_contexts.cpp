// Schannel server contexts on an OpenSSL connection between two memory buffers; see sspi.h.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/win32/sspi.h"
#include "platform/win32/sspi_handles.h"
#include "platform/win32/sspi_records.h"

namespace win32 {

namespace {

// One security context: the connection, its input and output buffers, and the credentials it was made
// from (held, so that releasing their handle does not pull them from under the connection).
struct Context {
    std::shared_ptr<sspi::Credentials> credentials;
    SSL* ssl = nullptr;
    BIO* in = nullptr;   // records the caller handed in, owned by ssl
    BIO* out = nullptr;  // records for the caller, owned by ssl
    bool established = false;
    bool failed = false;  // a fatal error ended the connection; only deletion remains
    Context() = default;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context() { SSL_free(ssl); }
};

std::shared_ptr<Context> findContext(const SecHandle* handle) {
    return std::static_pointer_cast<Context>(sspi::findHandle(handle, sspi::HandleKind::Context));
}

// The client's certificate is asked for but judged by the caller, after the handshake.
int acceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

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

// Takes everything the connection wrote, as a buffer for FreeContextBuffer (null when it wrote nothing).
bool takeOutput(Context& c, void*& buffer, uint32_t& size) {
    buffer = nullptr;
    size = 0;
    const size_t pending = BIO_ctrl_pending(c.out);
    if (pending == 0) return true;
    void* memory = std::malloc(pending);
    if (memory == nullptr) return false;
    const int read = BIO_read(c.out, memory, int(pending));
    if (read != int(pending)) {
        std::free(memory);
        return false;
    }
    buffer = memory;
    size = uint32_t(pending);
    return true;
}

SecBuffer* bufferOfType(SecBufferDesc* desc, uint32_t type) {
    if (desc == nullptr || desc->pBuffers == nullptr) return nullptr;
    for (uint32_t i = 0; i < desc->cBuffers; ++i)
        if (desc->pBuffers[i].BufferType == type) return &desc->pBuffers[i];
    return nullptr;
}

SECURITY_STATUS newContext(const std::shared_ptr<sspi::Credentials>& credentials, uint32_t request,
                           std::shared_ptr<Context>& out) {
    auto c = std::make_shared<Context>();
    c->credentials = credentials;
    c->ssl = SSL_new(credentials->tls);
    c->in = BIO_new(BIO_s_mem());
    c->out = BIO_new(BIO_s_mem());
    if (c->ssl == nullptr || c->in == nullptr || c->out == nullptr) {
        BIO_free(c->in);
        BIO_free(c->out);
        return SEC_E_INSUFFICIENT_MEMORY;
    }
    BIO_set_mem_eof_return(c->in, -1);  // an empty input means "wait for more", never end of stream
    SSL_set_bio(c->ssl, c->in, c->out);
    SSL_set_accept_state(c->ssl);
    // Renegotiation is run only when the caller asks for it through AcceptSecurityContext.
    SSL_set_options(c->ssl, SSL_OP_NO_RENEGOTIATION);
    if (request & ASC_REQ_MUTUAL_AUTH) SSL_set_verify(c->ssl, SSL_VERIFY_PEER, acceptAnyCertificate);
    out = std::move(c);
    return SEC_E_OK;
}

}  // namespace

SECURITY_STATUS AcceptSecurityContext(PCredHandle credential, PCtxtHandle context, SecBufferDesc* input,
                                      uint32_t request, uint32_t, PCtxtHandle newHandle,
                                      SecBufferDesc* output, uint32_t* attributes, TimeStamp* expiry) {
    sspi::registerSecurityTexts();
    std::shared_ptr<Context> c;
    std::shared_ptr<sspi::Credentials> credentials;
    if (context != nullptr) {
        c = findContext(context);
        if (!c) return SEC_E_INVALID_HANDLE;
        if (c->failed) return SEC_E_CONTEXT_EXPIRED;
        // Renegotiation on an established context is not offered yet.
        if (c->established) return SEC_E_UNSUPPORTED_FUNCTION;
    } else {
        credentials = sspi::findCredentials(credential);
        if (!credentials) return SEC_E_INVALID_HANDLE;
        if (!(credentials->use & SECPKG_CRED_INBOUND)) return SEC_E_UNKNOWN_CREDENTIALS;
    }
    if (input == nullptr || input->cBuffers < 1 || input->pBuffers == nullptr || output == nullptr ||
        output->cBuffers < 1 || output->pBuffers == nullptr || (context == nullptr && newHandle == nullptr))
        return SEC_E_INVALID_PARAMETER;
    SecBuffer& in = input->pBuffers[0];
    SecBuffer* extra = input->cBuffers >= 2 ? &input->pBuffers[1] : nullptr;
    SecBuffer& token = output->pBuffers[0];
    if (in.BufferType != SECBUFFER_TOKEN || (in.pvBuffer == nullptr && in.cbBuffer != 0))
        return SEC_E_INVALID_TOKEN;
    if (!(request & ASC_REQ_ALLOCATE_MEMORY)) return SEC_E_INVALID_PARAMETER;
    token.BufferType = SECBUFFER_TOKEN;
    token.pvBuffer = nullptr;
    token.cbBuffer = 0;
    if (extra != nullptr) {
        extra->BufferType = SECBUFFER_EMPTY;
        extra->cbBuffer = 0;
    }

    const uint8_t* bytes = static_cast<const uint8_t*>(in.pvBuffer);
    size_t first = 0;
    switch (sspi::scanRecord(bytes, in.cbBuffer, first)) {
        case sspi::RecordScan::Incomplete:
            return SEC_E_INCOMPLETE_MESSAGE;  // nothing consumed: the caller keeps its whole buffer
        case sspi::RecordScan::Bad:
            return SEC_E_ILLEGAL_MESSAGE;
        case sspi::RecordScan::Complete:
            break;
    }
    if (!c) {
        const SECURITY_STATUS made = newContext(credentials, request, c);
        if (made != SEC_E_OK) return made;
    }

    // Complete records one at a time, until the handshake is done or a partial record is left.
    size_t used = 0;
    int result = 0, error = SSL_ERROR_WANT_READ;
    ERR_clear_error();
    for (;;) {
        size_t size = 0;
        const sspi::RecordScan scan = sspi::scanRecord(bytes + used, in.cbBuffer - used, size);
        if (scan == sspi::RecordScan::Bad) {
            error = SSL_ERROR_SSL;
            result = -2;  // the framer's refusal, not OpenSSL's
            break;
        }
        if (scan == sspi::RecordScan::Incomplete) break;
        if (BIO_write(c->in, bytes + used, int(size)) != int(size)) {
            result = -3;
            break;
        }
        used += size;
        result = SSL_do_handshake(c->ssl);
        if (result == 1) break;
        error = SSL_get_error(c->ssl, result);
        if (error != SSL_ERROR_WANT_READ) break;
    }

    SECURITY_STATUS status;
    if (result == 1) {
        c->established = true;
        status = SEC_E_OK;
    } else if (result == -3) {
        status = SEC_E_INSUFFICIENT_MEMORY;
    } else if (result == -2) {
        status = SEC_E_ILLEGAL_MESSAGE;
    } else if (error == SSL_ERROR_WANT_READ) {
        status = SEC_I_CONTINUE_NEEDED;
    } else {
        status = failureFor(error);
    }
    uint32_t returned = ASC_RET_ALLOCATED_MEMORY | ASC_RET_STREAM;
    if (request & ASC_REQ_MUTUAL_AUTH) returned |= ASC_RET_MUTUAL_AUTH;

    if (status < 0) {
        c->failed = true;
        // The alert OpenSSL wrote goes to the peer only when the caller asked for it.
        if ((request & ASC_REQ_EXTENDED_ERROR) && BIO_ctrl_pending(c->out) > 0 &&
            takeOutput(*c, token.pvBuffer, token.cbBuffer))
            returned |= ASC_RET_EXTENDED_ERROR;
        if (attributes != nullptr) *attributes = returned;
        if (context == nullptr) {
            // A context that never came into being leaves no handle behind.
            c.reset();
        }
        return status;
    }
    if (!takeOutput(*c, token.pvBuffer, token.cbBuffer)) {
        c->failed = true;
        return SEC_E_INSUFFICIENT_MEMORY;
    }
    if (used < in.cbBuffer && extra != nullptr) {
        extra->BufferType = SECBUFFER_EXTRA;
        extra->cbBuffer = uint32_t(in.cbBuffer - used);
    }
    if (context == nullptr) {
        try {
            *newHandle = sspi::addHandle(sspi::HandleKind::Context, c);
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

SECURITY_STATUS DeleteSecurityContext(PCtxtHandle context) {
    std::shared_ptr<void> object = sspi::removeHandle(context, sspi::HandleKind::Context);
    return object ? SEC_E_OK : SEC_E_INVALID_HANDLE;
}

SECURITY_STATUS FreeContextBuffer(void* buffer) {
    std::free(buffer);
    return SEC_E_OK;
}

SECURITY_STATUS ApplyControlToken(PCtxtHandle context, SecBufferDesc*) {
    return findContext(context) ? SEC_E_UNSUPPORTED_FUNCTION : SEC_E_INVALID_HANDLE;
}

namespace {

// Header and trailer of one record of the negotiated cipher; false before the handshake is done.
bool streamSizes(const Context& c, SecPkgContext_StreamSizes& sizes) {
    const SSL_CIPHER* cipher = SSL_get_current_cipher(c.ssl);
    if (!c.established || cipher == nullptr) return false;
    sizes = {};
    sizes.cbMaximumMessage = 16384;
    sizes.cBuffers = 4;
    const EVP_CIPHER* evp = EVP_get_cipherbynid(SSL_CIPHER_get_cipher_nid(cipher));
    const int block = evp != nullptr ? EVP_CIPHER_get_block_size(evp) : 1;
    sizes.cbBlockSize = uint32_t(block);
    if (SSL_version(c.ssl) >= TLS1_3_VERSION) {
        sizes.cbHeader = 5;
        sizes.cbTrailer = 16 + 1;  // tag and the inner content type
    } else if (SSL_CIPHER_is_aead(cipher)) {
        // GCM and CCM carry an 8-byte explicit nonce; ChaCha20-Poly1305 none.
        const bool chacha = SSL_CIPHER_get_cipher_nid(cipher) == NID_chacha20_poly1305;
        sizes.cbHeader = chacha ? 5 : 5 + 8;
        sizes.cbTrailer = 16;
    } else {
        const EVP_MD* md = EVP_get_digestbynid(SSL_CIPHER_get_digest_nid(cipher));
        const int mac = md != nullptr ? EVP_MD_get_size(md) : 0;
        sizes.cbHeader = 5 + uint32_t(block);     // explicit IV
        sizes.cbTrailer = uint32_t(mac + block);  // MAC and at most one block of padding
    }
    return true;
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
constexpr AlgorithmRow kGroupTable[] = {
    {NID_X25519, 0, 255},     {NID_X448, 0, 448},       {NID_X9_62_prime256v1, 0, 256},
    {NID_secp384r1, 0, 384},  {NID_secp521r1, 0, 521},  {NID_ffdhe2048, 0, 2048},
    {NID_ffdhe3072, 0, 3072}, {NID_ffdhe4096, 0, 4096},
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
    info.dwProtocol = SSL_version(c.ssl) >= TLS1_3_VERSION ? SP_PROT_TLS1_3 & 0x1555 : SP_PROT_TLS1_2 & 0x555;
    const AlgorithmRow bulk = lookUp(kCipherTable, SSL_CIPHER_get_cipher_nid(cipher));
    info.aiCipher = bulk.id;
    info.dwCipherStrength = bulk.strength;
    // The suite's hash: its MAC for the CBC suites, its handshake hash for the AEAD ones.
    int hash = SSL_CIPHER_get_digest_nid(cipher);
    if (hash == NID_undef) {
        const EVP_MD* md = SSL_CIPHER_get_handshake_digest(cipher);
        hash = md != nullptr ? EVP_MD_get_type(md) : NID_undef;
    }
    const AlgorithmRow digest = lookUp(kHashTable, hash);
    info.aiHash = digest.id;
    info.dwHashStrength = digest.strength;
    switch (SSL_CIPHER_get_kx_nid(cipher)) {
        case NID_kx_rsa: {
            info.aiExch = kCalgRsaKeyExchange;
            EVP_PKEY* key = SSL_get_privatekey(c.ssl);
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
        default:
            return;  // TLS 1.3 names no key exchange in its suites
    }
}

}  // namespace

SECURITY_STATUS QueryContextAttributesA(PCtxtHandle context, uint32_t attribute, void* buffer) {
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
        default:
            return SEC_E_UNSUPPORTED_FUNCTION;
    }
}

SECURITY_STATUS EncryptMessage(PCtxtHandle context, uint32_t, SecBufferDesc* message, uint32_t) {
    std::shared_ptr<Context> c = findContext(context);
    if (!c) return SEC_E_INVALID_HANDLE;
    if (c->failed || !c->established) return SEC_E_CONTEXT_EXPIRED;
    SecBuffer* header = bufferOfType(message, SECBUFFER_STREAM_HEADER);
    SecBuffer* data = bufferOfType(message, SECBUFFER_DATA);
    SecBuffer* trailer = bufferOfType(message, SECBUFFER_STREAM_TRAILER);
    if (header == nullptr || data == nullptr || trailer == nullptr || header->pvBuffer == nullptr ||
        (data->pvBuffer == nullptr && data->cbBuffer != 0) || data->cbBuffer > 16384)
        return SEC_E_INVALID_PARAMETER;
    // The record is written from the start of the header on, so the three buffers must follow each other.
    uint8_t* start = static_cast<uint8_t*>(header->pvBuffer);
    if (data->cbBuffer != 0 && static_cast<uint8_t*>(data->pvBuffer) != start + header->cbBuffer)
        return SEC_E_INVALID_PARAMETER;
    if (trailer->cbBuffer != 0 &&
        static_cast<uint8_t*>(trailer->pvBuffer) != start + header->cbBuffer + data->cbBuffer)
        return SEC_E_INVALID_PARAMETER;
    const size_t room = size_t(header->cbBuffer) + data->cbBuffer + trailer->cbBuffer;
    SecPkgContext_StreamSizes sizes{};
    if (!streamSizes(*c, sizes)) return SEC_E_INTERNAL_ERROR;
    if (header->cbBuffer < sizes.cbHeader) return SEC_E_BUFFER_TOO_SMALL;

    ERR_clear_error();
    if (data->cbBuffer != 0) {
        const int written = SSL_write(c->ssl, data->pvBuffer, int(data->cbBuffer));
        if (written != int(data->cbBuffer)) {
            c->failed = true;
            return failureFor(SSL_get_error(c->ssl, written));
        }
    }
    const size_t pending = BIO_ctrl_pending(c->out);
    if (pending > room) {
        // The caller's buffers were smaller than the sizes it was told; the record cannot be delivered.
        c->failed = true;
        return SEC_E_BUFFER_TOO_SMALL;
    }
    if (pending != 0 && BIO_read(c->out, start, int(pending)) != int(pending)) {
        c->failed = true;
        return SEC_E_INTERNAL_ERROR;
    }
    const uint32_t headerSize = pending == 0 ? 0 : sizes.cbHeader;
    const uint32_t dataSize = pending == 0 ? 0 : data->cbBuffer;
    header->cbBuffer = headerSize;
    data->pvBuffer = start + headerSize;
    data->cbBuffer = dataSize;
    trailer->pvBuffer = start + headerSize + dataSize;
    trailer->cbBuffer = uint32_t(pending - headerSize - dataSize);
    return SEC_E_OK;
}

SECURITY_STATUS DecryptMessage(PCtxtHandle context, SecBufferDesc* message, uint32_t, uint32_t* qop) {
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

    // A handshake record after a TLS 1.2 handshake is the client asking to renegotiate: the caller
    // decides, through AcceptSecurityContext, with the record handed back as EXTRA.
    if (bytes[0] == sspi::kContentHandshake && SSL_version(c->ssl) < TLS1_3_VERSION) {
        b[0] = {0, SECBUFFER_STREAM_HEADER, bytes};
        b[1] = {0, SECBUFFER_DATA, bytes};
        b[3] = {uint32_t(available), SECBUFFER_EXTRA, bytes};
        return SEC_I_RENEGOTIATE;
    }

    ERR_clear_error();
    if (BIO_write(c->in, bytes, int(size)) != int(size)) return SEC_E_INSUFFICIENT_MEMORY;
    // One record opens to at most 2^14 bytes, which fit in place behind its header.
    std::vector<uint8_t> plain;
    SECURITY_STATUS status = SEC_E_OK;
    try {
        plain.resize(16384);
    } catch (...) {
        return SEC_E_INSUFFICIENT_MEMORY;
    }
    size_t got = 0;
    for (;;) {
        size_t n = 0;
        const int result = SSL_read_ex(c->ssl, plain.data() + got, plain.size() - got, &n);
        if (result == 1) {
            got += n;
            if (got == plain.size()) break;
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
    // The token model has no place for an answer the peer expects outside a token call (a TLS 1.3 key
    // update): the connection ends rather than run on with keys the peer does not know.
    if (status == SEC_E_OK && BIO_ctrl_pending(c->out) > 0) {
        c->failed = true;
        return SEC_E_ILLEGAL_MESSAGE;
    }
    if (got > size - sspi::kRecordHeaderSize) {
        c->failed = true;
        return SEC_E_INTERNAL_ERROR;
    }
    std::memcpy(bytes + sspi::kRecordHeaderSize, plain.data(), got);
    OPENSSL_cleanse(plain.data(), got);
    b[0] = {uint32_t(sspi::kRecordHeaderSize), SECBUFFER_STREAM_HEADER, bytes};
    b[1] = {uint32_t(got), SECBUFFER_DATA, bytes + sspi::kRecordHeaderSize};
    b[2] = {uint32_t(size - sspi::kRecordHeaderSize - got), SECBUFFER_STREAM_TRAILER,
            bytes + sspi::kRecordHeaderSize + got};
    setExtra();
    return status;
}

}  // namespace win32
