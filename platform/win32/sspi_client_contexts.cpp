// Schannel client contexts: InitializeSecurityContextA on an OpenSSL client connection between two memory
// buffers; see sspi.h and sspi_context.h.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/sspi.h"
#include "platform/win32/sspi_context.h"
#include "platform/win32/sspi_gss.h"
#include "platform/win32/sspi_handles.h"
#include "platform/win32/sspi_records.h"

namespace win32 {

namespace {

using sspi::Context;
using sspi::Outcome;

constexpr uint32_t kReturned = ISC_RET_REPLAY_DETECT | ISC_RET_SEQUENCE_DETECT | ISC_RET_CONFIDENTIALITY |
                               ISC_RET_ALLOCATED_MEMORY | ISC_RET_STREAM;

// The server name the ClientHello names: the target when it is a host name. An address literal (IPv4, or
// IPv6 bare or in brackets) is no host name and goes out as none, as TLS wants; so does a target that
// could not be a DNS name. A final dot is not part of the name.
bool serverNameOf(const char* target, std::string& name) {
    if (target == nullptr) return false;
    name = target;
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty() || name.size() > 253) return false;
    std::string bare = name;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    unsigned char address[sizeof(in6_addr)];
    if (inet_pton(AF_INET, bare.c_str(), address) == 1 || inet_pton(AF_INET6, bare.c_str(), address) == 1)
        return false;
    for (const char ch : name) {
        const bool allowed = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                             (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' || ch == '_';
        if (!allowed) return false;
    }
    return true;
}

SECURITY_STATUS newClientContext(const std::shared_ptr<sspi::Credentials>& credentials, const char* target,
                                 std::shared_ptr<Context>& out) {
    std::shared_ptr<Context> c;
    const SECURITY_STATUS made = sspi::newConnection(credentials, false, c);
    if (made != SEC_E_OK) return made;
    std::string name;
    if (serverNameOf(target, name) && SSL_set_tlsext_host_name(c->ssl, name.c_str()) != 1)
        return SEC_E_INTERNAL_ERROR;
    out = std::move(c);
    return SEC_E_OK;
}

bool validOutput(SecBufferDesc* output) {
    return output != nullptr && output->cBuffers >= 1 && output->pBuffers != nullptr;
}

}  // namespace

SECURITY_STATUS InitializeSecurityContextA(PCredHandle credential, PCtxtHandle context, const char* target,
                                           uint32_t request, uint32_t, uint32_t, SecBufferDesc* input,
                                           uint32_t, PCtxtHandle newHandle, SecBufferDesc* output,
                                           uint32_t* attributes, TimeStamp* expiry) {
    sspi::registerSecurityTexts();
    if (const SECURITY_STATUS failure = sspi::injectedFailure(sspi::Call::InitializeSecurityContext))
        return failure;
    if (sspi::isGssHandle(context != nullptr ? context : credential))
        return sspi::initializeGssContext(credential, context, target, request, input, newHandle, output,
                                          attributes, expiry);
    std::shared_ptr<Context> c;
    std::shared_ptr<sspi::Credentials> credentials;
    if (context != nullptr) {
        c = sspi::findContext(context);
        if (!c) return SEC_E_INVALID_HANDLE;
        // A server context goes on through AcceptSecurityContext.
        if (SSL_is_server(c->ssl)) return SEC_E_UNSUPPORTED_FUNCTION;
        if (c->failed) return SEC_E_CONTEXT_EXPIRED;
        if (c->control != sspi::Control::None) {
            const SECURITY_STATUS answered = sspi::answerControl(*c, request, output, attributes, expiry);
            if (answered == SEC_E_OK && attributes != nullptr) *attributes = kReturned;
            return answered;
        }
    } else {
        credentials = sspi::findCredentials(credential);
        if (!credentials) return SEC_E_INVALID_HANDLE;
        if (credentials->use != SECPKG_CRED_OUTBOUND) return SEC_E_UNKNOWN_CREDENTIALS;
        // The layer never checks a server itself: without the caller's own check there is no context.
        if (!credentials->manualValidation) return SEC_E_UNSUPPORTED_FUNCTION;
        if (newHandle == nullptr) return SEC_E_INVALID_PARAMETER;
    }
    if (!validOutput(output)) return SEC_E_INVALID_PARAMETER;
    if (!(request & ISC_REQ_ALLOCATE_MEMORY)) return SEC_E_INVALID_PARAMETER;
    SecBuffer& token = output->pBuffers[0];
    token.BufferType = SECBUFFER_TOKEN;
    token.pvBuffer = nullptr;
    token.cbBuffer = 0;

    uint32_t returned = kReturned;
    SECURITY_STATUS status = SEC_E_INTERNAL_ERROR;
    size_t used = 0;
    size_t available = 0;
    SecBuffer* extra = nullptr;
    if (!c) {
        // The first call: the ClientHello. Input, if any, is not looked at.
        status = newClientContext(credentials, target, c);
        if (status != SEC_E_OK) return status;
        ERR_clear_error();
        const int result = SSL_do_handshake(c->ssl);
        const int error = SSL_get_error(c->ssl, result);
        status = error == SSL_ERROR_WANT_READ ? SEC_I_CONTINUE_NEEDED : sspi::failureFor(error);
    } else {
        // A kept renegotiation request is run; the caller's copy in front of its input is passed over.
        const bool renegotiate = !c->renegotiation.empty();
        if (c->established && !c->renegotiating && !renegotiate) return SEC_E_UNSUPPORTED_FUNCTION;
        const bool noInput = input == nullptr || input->cBuffers < 1 || input->pBuffers == nullptr;
        if (noInput && !renegotiate) return SEC_E_INVALID_TOKEN;
        SecBuffer* in = noInput ? nullptr : &input->pBuffers[0];
        extra = !noInput && input->cBuffers >= 2 ? &input->pBuffers[1] : nullptr;
        if (in != nullptr && in->BufferType == SECBUFFER_EMPTY) in = nullptr;  // an alert's empty input
        if (in != nullptr &&
            (in->BufferType != SECBUFFER_TOKEN || (in->pvBuffer == nullptr && in->cbBuffer != 0)))
            return SEC_E_INVALID_TOKEN;
        if (extra != nullptr) {
            extra->BufferType = SECBUFFER_EMPTY;
            extra->cbBuffer = 0;
        }
        const uint8_t* bytes = in != nullptr ? static_cast<const uint8_t*>(in->pvBuffer) : nullptr;
        available = in != nullptr ? in->cbBuffer : 0;
        int error = SSL_ERROR_NONE;
        Outcome outcome = Outcome::More;
        ERR_clear_error();
        if (renegotiate) {
            const sspi::KeptRecord& kept = c->renegotiation;
            if (available >= kept.size() && std::memcmp(bytes, kept.data(), kept.size()) == 0)
                used = kept.size();
            outcome = sspi::feedRenegotiation(*c, true, error);
        } else {
            size_t first = 0;
            switch (sspi::scanRecord(bytes, available, first)) {
                case sspi::RecordScan::Incomplete:
                    return SEC_E_INCOMPLETE_MESSAGE;  // nothing consumed: the caller keeps its whole buffer
                case sspi::RecordScan::Bad:
                    outcome = Outcome::Framing;
                    break;
                case sspi::RecordScan::Complete:
                    break;
            }
        }
        if (outcome == Outcome::More) outcome = sspi::feedRecords(*c, bytes, available, used, error);
        status = sspi::statusOf(outcome, error);
        if (outcome == Outcome::Done) sspi::noteHandshakeDone(*c);
    }

    return sspi::finishHandshakeStep(c, status, (request & ISC_REQ_EXTENDED_ERROR) != 0,
                                     ISC_RET_EXTENDED_ERROR, returned, token, extra, used, available, context,
                                     newHandle, attributes, expiry);
}

}  // namespace win32
