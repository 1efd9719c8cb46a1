// InitSecurityInterfaceA, the security texts and the credentials handles; see sspi.h.
#include "platform/win32/sspi.h"

#include <strings.h>

#include <iterator>
#include <mutex>

#include "platform/win32/errors.h"
#include "platform/win32/sspi_gss.h"
#include "platform/win32/sspi_handles.h"

namespace win32 {

namespace sspi {

// Registers the message texts of the security statuses with the shared message table. The
// std::call_once below makes every call after the first one cheap, so AcquireCredentialsHandleA
// can call it on every entry.
void registerSecurityTexts() {
    // The statuses are signed 32-bit values with the high bit set, so each is cast to the table's
    // unsigned code. For example, SEC_E_INVALID_HANDLE, int32_t(0x80090301), becomes 0x80090301.
    // The array is static, so it outlives this call.
    static const MessageText kTexts[] = {
        {uint32_t(SEC_E_INSUFFICIENT_MEMORY), "Not enough memory is available to complete this request"},
        {uint32_t(SEC_E_INVALID_HANDLE), "The handle specified is invalid"},
        {uint32_t(SEC_E_UNSUPPORTED_FUNCTION), "The function requested is not supported"},
        {uint32_t(SEC_E_INTERNAL_ERROR), "The Local Security Authority cannot be contacted"},
        {uint32_t(SEC_E_SECPKG_NOT_FOUND), "The requested security package does not exist"},
        {uint32_t(SEC_E_UNKNOWN_CREDENTIALS), "The credentials supplied to the package were not recognized"},
        {uint32_t(SEC_E_NO_CREDENTIALS), "No credentials are available in the security package"},
        {uint32_t(SEC_E_CERT_UNKNOWN), "An unknown error occurred while processing the certificate."},
        {uint32_t(SEC_E_ALGORITHM_MISMATCH),
         "The client and server cannot communicate, because they do not possess a common algorithm."},
        {uint32_t(SEC_E_INVALID_PARAMETER),
         "One or more of the parameters passed to the function was invalid."},
        {uint32_t(SEC_E_INVALID_TOKEN), "The token supplied to the function is invalid"},
        {uint32_t(SEC_E_MESSAGE_ALTERED),
         "The message or signature supplied for verification has been altered"},
        {uint32_t(SEC_E_CONTEXT_EXPIRED), "The context has expired and can no longer be used."},
        {uint32_t(SEC_E_INCOMPLETE_MESSAGE),
         "The supplied message is incomplete.  The signature was not verified."},
        {uint32_t(SEC_E_BUFFER_TOO_SMALL), "The buffers supplied to a function was too small."},
        {uint32_t(SEC_E_ILLEGAL_MESSAGE), "The message received was unexpected or badly formatted."},
        {uint32_t(SEC_E_DECRYPT_FAILURE), "The specified data could not be decrypted."},
        {uint32_t(SEC_E_TARGET_UNKNOWN), "The specified target is unknown or unreachable"},
        {uint32_t(SEC_E_QOP_NOT_SUPPORTED),
         "The per-message Quality of Protection is not supported by the security package"},
        {uint32_t(SEC_E_LOGON_DENIED), "The logon attempt failed"},
        {uint32_t(SEC_E_OUT_OF_SEQUENCE), "The message supplied for verification is out of sequence"},
        {uint32_t(SEC_E_NO_AUTHENTICATING_AUTHORITY), "No authority could be contacted for authentication."},
        {uint32_t(SEC_E_WRONG_PRINCIPAL), "The target principal name is incorrect."},
        {uint32_t(SEC_E_TIME_SKEW), "The clocks on the client and server machines are skewed."},
        {uint32_t(SEC_E_BAD_BINDINGS), "Client's supplied SSPI channel bindings were incorrect."},
        {uint32_t(SEC_I_COMPLETE_NEEDED),
         "The function completed successfully, but CompleteToken must be called"},
        {uint32_t(SEC_I_COMPLETE_AND_CONTINUE),
         "The function completed successfully, but both CompleteToken and this function must be called to "
         "complete the context"},
        {uint32_t(SEC_I_CONTINUE_NEEDED),
         "The function completed successfully, but must be called again to complete the context"},
        {uint32_t(SEC_I_CONTEXT_EXPIRED), "The context has expired and can no longer be used."},
        {uint32_t(SEC_I_RENEGOTIATE), "The context data must be renegotiated with the peer."},
    };
    // Callers that race on the first call register the texts once; the others wait until the
    // registration has finished.
    static std::once_flag once;
    std::call_once(once, [] { registerMessageTexts(kTexts, std::size(kTexts)); });
}

}  // namespace sspi

namespace {

// A null package is never Schannel. The comparison ignores case, so "schannel" matches as well as
// the full UNISP_NAME_A.
bool isSchannel(const char* package) {
    return package != nullptr &&
           (strcasecmp(package, UNISP_NAME_A) == 0 || strcasecmp(package, "Schannel") == 0);
}

}  // namespace

// The principal, logon id, key function and its argument are accepted but not read. The checks run
// in a fixed order: texts, injected failure, null output, GSS packages, Schannel, and then
// SEC_E_SECPKG_NOT_FOUND.
SECURITY_STATUS AcquireCredentialsHandleA(const char*, const char* package, uint32_t credentialUse, void*,
                                          void* authData, SEC_GET_KEY_FN, void*, PCredHandle credential,
                                          TimeStamp* expiry) {
    sspi::registerSecurityTexts();
    // The injected failure is checked before any argument. An armed failure is therefore returned
    // even for a null credential pointer. SEC_E_OK is 0, so any non-zero value counts as armed.
    if (const SECURITY_STATUS failure = sspi::injectedFailure(sspi::Call::AcquireCredentialsHandle))
        return failure;
    if (credential == nullptr) return SEC_E_INVALID_PARAMETER;
    // The authentication packages fill the handle and the expiry themselves on their own path.
    if (sspi::isGssPackage(package))
        return sspi::acquireGssCredentials(package, credentialUse, authData, credential, expiry);
    if (!isSchannel(package)) return SEC_E_SECPKG_NOT_FOUND;
    // Any exception from building the TLS context or from adding the handle becomes
    // SEC_E_INSUFFICIENT_MEMORY. The caller's handle is written only after addHandle has returned.
    try {
        // The credentials are shared-owned. The handle table holds one reference, and a context
        // built on them can hold another.
        std::shared_ptr<sspi::Credentials> credentials;
        const SECURITY_STATUS status = sspi::acquireSchannelCredentials(
            credentialUse, static_cast<const SCHANNEL_CRED*>(authData), credentials);
        // On a failed acquire nothing is added to the table, and the caller's handle and expiry
        // stay as they were.
        if (status != SEC_E_OK) return status;
        *credential = sspi::addHandle(sspi::HandleKind::Credentials, std::move(credentials));
        if (expiry != nullptr) *expiry = INT64_MAX;  // never expires
        return SEC_E_OK;
    } catch (...) {
        return SEC_E_INSUFFICIENT_MEMORY;
    }
}

// The handle is tried first as Schannel credentials and then as GSS credentials. A handle of
// neither kind, or one already freed, gives SEC_E_INVALID_HANDLE.
SECURITY_STATUS FreeCredentialsHandle(PCredHandle credential) {
    // The object goes here, outside the table's lock, unless a context still holds it.
    std::shared_ptr<void> object = sspi::removeHandle(credential, sspi::HandleKind::Credentials);
    if (!object) object = sspi::removeHandle(credential, sspi::HandleKind::GssCredentials);
    return object ? SEC_E_OK : SEC_E_INVALID_HANDLE;
}

SecurityFunctionTableA* InitSecurityInterfaceA() {
    // The table is built once, on the first call; C++ makes this static's initialization
    // thread-safe. Every call returns the same address.
    static SecurityFunctionTableA table = [] {
        // Value-initialization zeroes every member. The entries this system does not offer
        // therefore stay null, and only the ten set below are callable.
        SecurityFunctionTableA t{};
        t.dwVersion = 1;
        t.AcquireCredentialsHandleA = &AcquireCredentialsHandleA;
        t.FreeCredentialsHandle = &FreeCredentialsHandle;
        t.InitializeSecurityContextA = &InitializeSecurityContextA;
        t.AcceptSecurityContext = &AcceptSecurityContext;
        t.DeleteSecurityContext = &DeleteSecurityContext;
        t.ApplyControlToken = &ApplyControlToken;
        t.QueryContextAttributesA = &QueryContextAttributesA;
        t.FreeContextBuffer = &FreeContextBuffer;
        t.EncryptMessage = &EncryptMessage;
        t.DecryptMessage = &DecryptMessage;
        return t;
    }();
    return &table;
}

}  // namespace win32
