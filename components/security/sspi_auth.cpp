// Challenge-response schemes on a system security package; see sspi_auth.h.
#include "components/security/sspi_auth.h"

#include <memory>
#include <new>

#include "components/runtime/result_codes.h"
#include "components/runtime/security_table.h"
#include "components/security/ntlm.h"
#include "components/security/tls_client.h"
#include "platform/win32/errors.h"

namespace dorvane::components {

namespace {

// Runs challenge-response authentication and message protection on a system security package,
// calling every entry through the module's SSPI table. start stores the package and password,
// splits the user, releases old handles and acquires outbound credentials. nextToken then picks
// initContext for the first leg or consumeToken for each server challenge; both let the package
// write into the settings' token area and copy the result out through takeToken. wrap and unwrap
// protect messages with the context those steps built, and their base64 forms copy a failure's
// text onto the socket. Each failure leaves the operation, hex status and platform description in
// the settings' error text.
constexpr const char* kNotAvailableText = "This functionality is not currently available.";
constexpr const char* kTokenTooLargeText = "Error computing Authentication Token: buffer boundary exceeded.";
// The system message table is searched, and with a null source the FROM_HMODULE flag also searches
// the calling process's own module; inserts are not expanded, so a description with placeholders
// comes back as written.
constexpr uint32_t kFormatFlags = win32::FORMAT_MESSAGE_FROM_SYSTEM | win32::FORMAT_MESSAGE_FROM_HMODULE |
                                  win32::FORMAT_MESSAGE_IGNORE_INSERTS;
// The description array holds one byte more than this, so the text stays terminated even when
// FormatMessageA fills all 1,024 characters.
constexpr int32_t kDescriptionSize = 1024;

// The text and code (270) for any SSPI entry that is missing from the module's table.
int32_t missingEntry(AuthSettings& s) {
    s.errorText.assignString(kSecurityLibraryMissingText);
    return kSecurityLibraryMissing;
}

// "<operation> (0x<status>): <description>" and the code.
int32_t failed(AuthSettings& s, const char* operation, win32::SECURITY_STATUS status, int32_t code) {
    // Each caller's operation text ends with "(", so the hex status that follows is closed by "):
    // " before the description.
    s.errorText.assignString(operation);
    s.errorText.appendHex(uint32_t(status));
    s.errorText.appendString("): ");
    SspiAuth::errorText(s, status);
    return code;
}

// Step B.4 and C.5: the token the package wrote, within the buffer's bound.
int32_t takeToken(AuthSettings& s, win32::SECURITY_STATUS status, const win32::SecBuffer& out,
                  StringBuffer& token) {
    // Cleared first, so the error and no-token paths all leave `token` empty. Statuses other than
    // SEC_E_OK and SEC_I_CONTINUE_NEEDED that are not errors still return 0 with no token.
    token.clear();
    if ((status != win32::SEC_E_OK && status != win32::SEC_I_CONTINUE_NEEDED) || out.cbBuffer == 0 ||
        out.pvBuffer == nullptr)
        return kOk;
    // Checked before copying: a reported size of 5,000 bytes gives 883 and an empty token.
    if (out.cbBuffer > uint32_t(AuthSettings::kTokenBufferSize)) {
        s.errorText.assignString(kTokenTooLargeText);
        return kSspiTokenTooLarge;
    }
    return token.assign(out.pvBuffer, int32_t(out.cbBuffer));
}

// Zeroes every field, including the pointers into user, domain and password. It runs before the
// fields are filled and after the acquire call, so the identity never keeps a pointer to the wiped
// password. The ANSI flag matches the narrow strings stored.
void clearIdentity(AuthSettings& s) {
    s.identity = {};
    s.identity.Flags = win32::SEC_WINNT_AUTH_IDENTITY_ANSI;
}

// An empty buffer becomes a null pointer with length 0, so the package sees the field as absent
// rather than as empty text.
unsigned char* textOrNone(StringBuffer& text) {
    return text.isEmpty() ? nullptr : reinterpret_cast<unsigned char*>(text.data());
}

}  // namespace

int32_t SspiAuth::start(AuthSettings& s, const Module* module, const char* package, const char* user,
                        const char* password) noexcept {
    // The old password is erased before the buffer is overwritten, so its bytes do not linger
    // behind the new value.
    s.password.wipe();
    int32_t rc = s.package.assignString(package);
    if (rc == kOk) rc = s.password.assignString(password);
    if (rc == kOk) rc = Ntlm::splitUser(user, s.user, s.domain);
    // The context and credentials are released even when a step above failed, so a failed start
    // leaves no handles from the earlier exchange.
    s.release(module);
    // acquireCredentials will not run on this path, so the new password is wiped here instead.
    if (rc != kOk) {
        s.password.wipe();
        s.password.clear();
        return rc;
    }
    return acquireCredentials(s, module);
}

int32_t SspiAuth::acquireCredentials(AuthSettings& s, const Module* module) noexcept {
    // Freed first, so any failure below leaves no credentials at all.
    s.handles.freeCredentials(module);
    s.errorText.clear();
    auto acquire = securityEntry<SecurityFn::AcquireCredentialsHandleA>(module);
    if (!acquire) return missingEntry(s);
    void* authData = nullptr;
    clearIdentity(s);
    // A domain alone does not count: with user and password both empty, authData stays null and
    // the package uses the process's own logon.
    if (!s.user.isEmpty() || !s.password.isEmpty()) {
        s.identity.User = textOrNone(s.user);
        s.identity.UserLength = uint32_t(s.user.length());
        s.identity.Domain = textOrNone(s.domain);
        s.identity.DomainLength = uint32_t(s.domain.length());
        s.identity.Password = textOrNone(s.password);
        s.identity.PasswordLength = uint32_t(s.password.length());
        authData = &s.identity;
    }
    win32::TimeStamp expiry = 0;
    const win32::SECURITY_STATUS status =
        acquire(nullptr, s.package.data(), win32::SECPKG_CRED_OUTBOUND, nullptr, authData, nullptr, nullptr,
                s.handles.credentials.get(), &expiry);
    // The password has done its work: it does not stay in memory beyond the logon.
    s.password.wipe();
    s.password.clear();
    clearIdentity(s);
    // The handle may hold partial values after a failed call; clearing it stops later steps from
    // passing it on.
    if (status != win32::SEC_E_OK) {
        s.handles.credentials.clear();
        return failed(s, "Could not acquire security credentials (", status, kSspiCredentialsFailed);
    }
    return kOk;
}

int32_t SspiAuth::nextToken(AuthSettings& s, const Module* module, StringBuffer& token, const char* target,
                            const uint8_t* challenge, int32_t length, win32::SecHandle* tlsContext,
                            bool channelBindings) noexcept {
    // A null challenge or a length of 0 or less starts a fresh exchange instead of continuing one.
    if (challenge == nullptr || length <= 0) return initContext(s, module, token, target);
    return consumeToken(s, module, token, target, challenge, length, tlsContext, channelBindings);
}

int32_t SspiAuth::initContext(AuthSettings& s, const Module* module, StringBuffer& token,
                              const char* target) noexcept {
    auto initialize = securityEntry<SecurityFn::InitializeSecurityContextA>(module);
    if (!initialize) return missingEntry(s);
    s.handles.deleteContext(module);  // a context left by an earlier exchange is not reused
    uint8_t* area = s.tokenArea();
    if (area == nullptr) return kOutOfMemory;
    // The package lowers cbBuffer to the number of bytes it actually wrote; takeToken reads that
    // value.
    win32::SecBuffer out{uint32_t(AuthSettings::kTokenBufferSize), win32::SECBUFFER_TOKEN, area};
    win32::SecBufferDesc output{win32::SECBUFFER_VERSION, 1, &out};
    uint32_t attributes = 0;
    win32::TimeStamp expiry = 0;
    const win32::SECURITY_STATUS status =
        initialize(s.handles.credentials.get(), nullptr, target, 0, 0, win32::SECURITY_NATIVE_DREP, nullptr,
                   0, s.handles.context.get(), &output, &attributes, &expiry);
    // Only negative (error-severity) statuses fail. Positive ones such as SEC_I_CONTINUE_NEEDED go
    // on to takeToken.
    if (status < 0) {
        s.handles.context.clear();
        return failed(s, "Could not initialize security context (", status, kSspiInitFailed);
    }
    return takeToken(s, status, out, token);
}

int32_t SspiAuth::consumeToken(AuthSettings& s, const Module* module, StringBuffer& token, const char* target,
                               const uint8_t* challenge, int32_t length, win32::SecHandle* tlsContext,
                               bool channelBindings) noexcept {
    auto initialize = securityEntry<SecurityFn::InitializeSecurityContextA>(module);
    if (!initialize) return missingEntry(s);
    uint8_t* area = s.tokenArea();
    if (area == nullptr) return kOutOfMemory;
    // The second slot is reserved for channel bindings; input.cBuffers stays 1 unless they are
    // added below.
    win32::SecBuffer in[2] = {{uint32_t(length), win32::SECBUFFER_TOKEN, const_cast<uint8_t*>(challenge)},
                              {}};
    win32::SecBufferDesc input{win32::SECBUFFER_VERSION, 1, in};
    win32::SecPkgContext_Bindings bindings{};
    // Bindings are added only when asked for and when both words of the TLS handle are non-zero,
    // that is, when a TLS context exists.
    if (channelBindings && tlsContext != nullptr && tlsContext->dwLower != 0 && tlsContext->dwUpper != 0) {
        auto query = securityEntry<SecurityFn::QueryContextAttributesA>(module);
        if (!query) return missingEntry(s);
        const win32::SECURITY_STATUS status =
            query(tlsContext, win32::SECPKG_ATTR_ENDPOINT_BINDINGS, &bindings);
        // A failed query aborts the step rather than sending a token without the bindings that
        // were asked for.
        if (status != win32::SEC_E_OK)
            return failed(s, "Error querying Channel Bindings token for TLS (", status, kSspiConsumeFailed);
        in[1] = {bindings.BindingsLength, win32::SECBUFFER_CHANNEL_BINDINGS, bindings.Bindings};
        input.cBuffers = 2;
    }
    win32::SecBuffer out{uint32_t(AuthSettings::kTokenBufferSize), win32::SECBUFFER_TOKEN, area};
    win32::SecBufferDesc output{win32::SECBUFFER_VERSION, 1, &out};
    uint32_t attributes = 0;
    win32::TimeStamp expiry = 0;
    // The current context goes in through a copy, while the same settings handle receives the
    // updated context.
    win32::SecHandle context = s.handles.context.words;
    const win32::SECURITY_STATUS status =
        initialize(s.handles.credentials.get(), &context, target, 0, 0, win32::SECURITY_NATIVE_DREP, &input,
                   0, s.handles.context.get(), &output, &attributes, &expiry);
    // The bindings block is the TLS layer's: it goes back once the step has read it.
    if (bindings.Bindings != nullptr) {
        if (auto release = securityEntry<SecurityFn::FreeContextBuffer>(module)) release(bindings.Bindings);
    }
    // The bindings were already released above, so they go back on the error path as well.
    if (status < 0) return failed(s, "Error consuming security token (", status, kSspiConsumeFailed);
    return takeToken(s, status, out, token);
}

void SspiAuth::errorText(AuthSettings& s, int32_t status) noexcept {
    char description[kDescriptionSize + 1] = {};
    const uint32_t n = win32::FormatMessageA(kFormatFlags, nullptr, uint32_t(status), 0, description,
                                             kDescriptionSize, nullptr);
    if (n > 0 && description[0] != 0) {
        // n is clamped to the buffer size before appending. trim then strips the line break the
        // system adds to the end of its messages.
        s.errorText.append(description, int32_t(n < uint32_t(kDescriptionSize) ? n : kDescriptionSize));
        s.errorText.trim();
    } else {
        s.errorText.appendString("Unknown error.");
    }
}

int32_t SspiAuth::wrap(SocketAuth& auth, const Module* module, bool noEncryption, const uint8_t* bytes,
                       int32_t length, uint32_t sequence, StringBuffer& out) noexcept {
    AuthSettings& s = auth.settings;
    if (!auth.useSystemSspi) {
        s.errorText.assignString(kNotAvailableText);
        return kNotAvailable;
    }
    auto encrypt = securityEntry<SecurityFn::EncryptMessage>(module);
    if (!encrypt) return missingEntry(s);
    // A negative length, or a positive length with null bytes, is treated as an empty message.
    if (length < 0 || (length > 0 && bytes == nullptr)) length = 0;
    // The package works in place: the data goes into a copy, the padding into an area as long as the data.
    std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[size_t(length) + 1]);
    std::unique_ptr<uint8_t[]> padding(new (std::nothrow) uint8_t[size_t(length) + 1]);
    uint8_t* area = s.tokenArea();
    // On any failed allocation the data and padding copies are released by their owners; the token
    // area belongs to the settings.
    if (!data || !padding || area == nullptr) return kOutOfMemory;
    if (length > 0) std::memcpy(data.get(), bytes, size_t(length));
    win32::SecBuffer buffers[3] = {{uint32_t(AuthSettings::kTokenBufferSize), win32::SECBUFFER_TOKEN, area},
                                   {uint32_t(length), win32::SECBUFFER_DATA, data.get()},
                                   {uint32_t(length), win32::SECBUFFER_PADDING, padding.get()}};
    win32::SecBufferDesc message{win32::SECBUFFER_VERSION, 3, buffers};
    const win32::SECURITY_STATUS status = encrypt(
        s.handles.context.get(), noEncryption ? win32::SECQOP_WRAP_NO_ENCRYPT : 0, &message, sequence);
    if (status != win32::SEC_E_OK) return failed(s, "Could not encrypt data (", status, kSspiEncryptFailed);
    out.clear();
    // Each buffer's cbBuffer is now what the package wrote. Empty buffers are skipped: a 28-byte
    // token, 10 data bytes and no padding make a 38-byte `out`.
    for (const win32::SecBuffer& b : buffers) {
        if (b.cbBuffer == 0 || b.pvBuffer == nullptr) continue;
        if (const int32_t rc = out.append(b.pvBuffer, int32_t(b.cbBuffer)); rc != kOk) return rc;
    }
    return kOk;
}

int32_t SspiAuth::unwrap(SocketAuth& auth, const Module* module, const uint8_t* bytes, int32_t length,
                         uint32_t sequence, StringBuffer& out, bool* notEncrypted) noexcept {
    AuthSettings& s = auth.settings;
    if (!auth.useSystemSspi) {
        s.errorText.assignString(kNotAvailableText);
        return kNotAvailable;
    }
    auto decrypt = securityEntry<SecurityFn::DecryptMessage>(module);
    if (!decrypt) return missingEntry(s);
    if (length < 0 || (length > 0 && bytes == nullptr)) length = 0;
    StringBuffer work;  // the package opens the message in place
    if (const int32_t rc = work.assign(bytes, length); rc != kOk) return rc;
    // The package decrypts in place and points the DATA buffer into `work`, so `work` must stay
    // alive until the copy into `out` below.
    win32::SecBuffer buffers[2] = {{uint32_t(length), win32::SECBUFFER_STREAM, work.data()},
                                   {0, win32::SECBUFFER_DATA, nullptr}};
    win32::SecBufferDesc message{win32::SECBUFFER_VERSION, 2, buffers};
    uint32_t quality = 0;
    const win32::SECURITY_STATUS status = decrypt(s.handles.context.get(), &message, sequence, &quality);
    if (status != win32::SEC_E_OK)
        return failed(s, "Could not decrypt message data (", status, kSspiDecryptFailed);
    // The quality flags from the decrypt call show whether the sender applied integrity protection
    // only.
    if (notEncrypted != nullptr) *notEncrypted = (quality & win32::SECQOP_WRAP_NO_ENCRYPT) != 0;
    // A message with no payload leaves `out` empty and returns the result of clear.
    if (buffers[1].cbBuffer == 0 || buffers[1].pvBuffer == nullptr) return out.clear();
    return out.assign(buffers[1].pvBuffer, int32_t(buffers[1].cbBuffer));
}

int32_t SspiAuth::unwrapBase64(SocketBase& socket, StringBuffer& out, const char* text, uint32_t sequence,
                               bool* notEncrypted) noexcept {
    StringBuffer decoded;
    // The text is copied, then decoded in place. A decoding failure returns its code without any
    // error text.
    int32_t rc = decoded.assignString(text);
    if (rc == kOk) rc = decoded.decodeBase64();
    if (rc != kOk) return rc;
    SocketAuth* auth = socket.auth();
    // A socket that cannot supply its auth object is reported as 200.
    if (!auth) return kOutOfMemory;
    rc = unwrap(*auth, socket.module(), decoded.bytes(), decoded.length(), sequence, out, notEncrypted);
    // The settings' error text is copied to the socket, so the socket's last error describes the
    // SSPI failure.
    if (rc != kOk) socket.setErrorText(auth->settings.errorText.data());
    return rc;
}

int32_t SspiAuth::wrapBase64(SocketBase& socket, StringBuffer& out, const uint8_t* bytes, int32_t length,
                             uint32_t sequence, bool noEncryption) noexcept {
    SocketAuth* auth = socket.auth();
    if (!auth) return kOutOfMemory;
    StringBuffer wrapped;
    int32_t rc = wrap(*auth, socket.module(), noEncryption, bytes, length, sequence, wrapped);
    if (rc != kOk) {
        socket.setErrorText(auth->settings.errorText.data());
        return rc;
    }
    // Appends rather than replaces, so `out` keeps whatever it already held; smtpSspiAuth clears
    // it first.
    return out.appendBase64(wrapped.data(), wrapped.length(), false, 0);
}

int32_t saslGssapiSecurityLayer(const char* authorizationIdentity, StringBuffer& out) noexcept {
    // Per RFC 4752, the first byte selects no security layer and the next three give a maximum
    // message size of 0.
    static constexpr uint8_t kNoLayerNoLimit[4] = {1, 0, 0, 0};
    int32_t rc = out.assign(kNoLayerNoLimit, 4);
    // A null identity gives just the four bytes.
    if (rc == kOk && authorizationIdentity != nullptr) rc = out.appendString(authorizationIdentity);
    return rc;
}

int32_t smtpSspiAuth(SocketBase& socket, StringBuffer& out, const char* challenge,
                     const char* authorizationIdentity) noexcept {
    StringBuffer offer;
    bool notEncrypted = false;
    // The offer is unwrapped, with sequence 0, only to check it against the context; its bytes are
    // not read.
    int32_t rc = SspiAuth::unwrapBase64(socket, offer, challenge, 0, &notEncrypted);
    if (rc != kOk) return rc;
    StringBuffer answer;
    rc = saslGssapiSecurityLayer(authorizationIdentity, answer);
    if (rc != kOk) return rc;
    out.clear();
    // The answer is wrapped for integrity only, and `out`, cleared above, receives just its
    // base64.
    return SspiAuth::wrapBase64(socket, out, answer.bytes(), answer.length(), 0, true);
}

}  // namespace dorvane::components
