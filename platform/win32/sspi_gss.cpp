// The Kerberos, Negotiate and NTLM packages on MIT GSSAPI; see sspi_gss.h.
#include "platform/win32/sspi_gss.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>
#include <krb5/krb5.h>
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/win32/errors.h"
#include "platform/win32/sspi_handles.h"

namespace win32::sspi {
namespace {

// Each descriptor pairs a byte count with that mechanism's encoded OID. The package rows point at
// these objects, and mechanismPresent and acquire compare against their addresses, so each must
// stay a single object with static storage.
gss_OID_desc kKerberosMech = {9, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02")};
gss_OID_desc kSpnegoMech = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};
gss_OID_desc kNtlmMech = {10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};

enum class Package { Kerberos, Negotiate, Ntlm };

// A row ties the name a caller passes to two things: the Package that steers name and target
// handling, and the mechanism OID handed to GSSAPI.
struct PackageRow {
    const char* name;
    Package package;
    gss_OID mech;
};
const PackageRow kPackages[] = {{"Kerberos", Package::Kerberos, &kKerberosMech},
                                {"Negotiate", Package::Negotiate, &kSpnegoMech},
                                {"NTLM", Package::Ntlm, &kNtlmMech}};

// A null or unknown name gives null. strcasecmp ignores case, so both "ntlm" and "NTLM" find the
// NTLM row.
const PackageRow* findPackage(const char* name) {
    if (name == nullptr) return nullptr;
    for (const PackageRow& row : kPackages)
        if (strcasecmp(name, row.name) == 0) return &row;
    return nullptr;
}

// Whether the library offers the mechanism (gss-ntlmssp is a plug-in that may be missing). Asked once.
bool mechanismPresent(gss_OID mech) {
    // The query runs at most once per process, and concurrent first callers wait inside call_once.
    // Any failure leaves ntlm false, so NTLM then counts as missing for the rest of the process.
    static std::once_flag once;
    static bool ntlm = false;
    // Only the NTLM mechanism is looked up. Kerberos and SPNEGO are taken as present without
    // asking the library.
    if (mech != &kNtlmMech) return true;
    std::call_once(once, [] {
        OM_uint32 minor = 0;
        gss_OID_set mechs = GSS_C_NO_OID_SET;
        // When the mechanism set cannot be listed, the lambda returns before allocating anything,
        // so there is nothing to release.
        if (gss_indicate_mechs(&minor, &mechs) != GSS_S_COMPLETE) return;
        int present = 0;
        gss_test_oid_set_member(&minor, &kNtlmMech, mechs, &present);
        ntlm = present != 0;
        gss_release_oid_set(&minor, &mechs);
    });
    return ntlm;
}

// The credential handle and every context built on it share one object through shared_ptr. The
// GSSAPI credential therefore stays alive until the handle and all of its contexts are gone.
// Copying is deleted so the destructor releases cred exactly once.
struct GssCredentials {
    Package package;
    gss_OID mech;
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    GssCredentials(Package p, gss_OID m) : package(p), mech(m) {}
    GssCredentials(const GssCredentials&) = delete;
    GssCredentials& operator=(const GssCredentials&) = delete;
    ~GssCredentials() {
        OM_uint32 minor = 0;
        if (cred != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &cred);
    }
};

// failed is set by any failed initialize step and by a token that cannot be delivered; after that,
// initialize, wrap and unwrap refuse the context. established is set once gss_init_sec_context
// completes without asking to continue.
struct GssContext {
    std::shared_ptr<GssCredentials> credentials;
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    bool established = false;
    bool failed = false;
    GssContext() = default;
    GssContext(const GssContext&) = delete;
    GssContext& operator=(const GssContext&) = delete;
    ~GssContext() {
        OM_uint32 minor = 0;
        // GSS_C_NO_BUFFER discards any final token the deletion could produce.
        if (ctx != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
    }
};

// static_pointer_cast is unchecked, so the kind passed here must match the type the handle was
// added with. An empty result is reported by callers as SEC_E_INVALID_HANDLE.
std::shared_ptr<GssCredentials> findGssCredentials(const SecHandle* handle) {
    return std::static_pointer_cast<GssCredentials>(findHandle(handle, HandleKind::GssCredentials));
}
std::shared_ptr<GssContext> findGssContext(const SecHandle* handle) {
    return std::static_pointer_cast<GssContext>(findHandle(handle, HandleKind::GssContext));
}

// GSSAPI's texts for one status of one kind, joined with "; ".
std::string displayStatus(OM_uint32 code, int type) {
    // gss_display_status returns one message per call and sets more while messages remain. Two
    // messages "A" and "B" become "A; B". An error stops the loop and keeps the text gathered so
    // far.
    std::string text;
    OM_uint32 more = 0;
    do {
        OM_uint32 minor = 0;
        gss_buffer_desc part = GSS_C_EMPTY_BUFFER;
        if (GSS_ERROR(gss_display_status(&minor, code, type, GSS_C_NO_OID, &more, &part))) break;
        if (!text.empty()) text += "; ";
        text.append(static_cast<const char*>(part.value), part.length);
        gss_release_buffer(&minor, &part);
    } while (more != 0);
    return text;
}

// The SEC_E code a failed KDC exchange or other mechanism failure stands for, by its Kerberos reason.
SECURITY_STATUS statusOfMinor(OM_uint32 minor, SECURITY_STATUS fallback) {
    // The minor status is read as a signed Kerberos error code. Any code that no case names
    // returns the fallback the caller chose.
    switch (krb5_error_code(int32_t(minor))) {
        case KRB5_KDC_UNREACH:
        case KRB5_REALM_UNKNOWN:
        case KRB5_REALM_CANT_RESOLVE:
            return SEC_E_NO_AUTHENTICATING_AUTHORITY;
        case KRB5KDC_ERR_PREAUTH_FAILED:
        case KRB5KRB_AP_ERR_BAD_INTEGRITY:
        case KRB5KDC_ERR_C_PRINCIPAL_UNKNOWN:
        case KRB5KDC_ERR_CLIENT_REVOKED:
        case KRB5KDC_ERR_KEY_EXP:
            return SEC_E_LOGON_DENIED;
        case KRB5KDC_ERR_S_PRINCIPAL_UNKNOWN:
            return SEC_E_TARGET_UNKNOWN;
        case KRB5KRB_AP_ERR_SKEW:
            return SEC_E_TIME_SKEW;
        case KRB5_CC_NOTFOUND:
        case KRB5_FCC_NOFILE:
            return SEC_E_NO_CREDENTIALS;
        default:
            return fallback;
    }
}

// GSS_ROUTINE_ERROR keeps only the routine-error field, so calling-error and supplementary bits do
// not affect the match. The credential failures and the default ask the minor code for a more
// specific reason.
SECURITY_STATUS statusOfMajor(OM_uint32 major, OM_uint32 minor) {
    switch (GSS_ROUTINE_ERROR(major)) {
        case GSS_S_BAD_MECH:
            return SEC_E_SECPKG_NOT_FOUND;
        case GSS_S_BAD_NAME:
        case GSS_S_BAD_NAMETYPE:
        case GSS_S_NAME_NOT_MN:
            return SEC_E_TARGET_UNKNOWN;
        case GSS_S_BAD_BINDINGS:
            return SEC_E_BAD_BINDINGS;
        case GSS_S_BAD_SIG:
            return SEC_E_MESSAGE_ALTERED;
        case GSS_S_NO_CRED:
        case GSS_S_CREDENTIALS_EXPIRED:
            return statusOfMinor(minor, SEC_E_NO_CREDENTIALS);
        case GSS_S_NO_CONTEXT:
            return SEC_E_INVALID_HANDLE;
        case GSS_S_DEFECTIVE_TOKEN:
            return SEC_E_INVALID_TOKEN;
        case GSS_S_DEFECTIVE_CREDENTIAL:
            return statusOfMinor(minor, SEC_E_UNKNOWN_CREDENTIALS);
        case GSS_S_CONTEXT_EXPIRED:
            return SEC_E_CONTEXT_EXPIRED;
        case GSS_S_BAD_QOP:
            return SEC_E_QOP_NOT_SUPPORTED;
        case GSS_S_UNAUTHORIZED:
            return SEC_E_LOGON_DENIED;
        case GSS_S_UNAVAILABLE:
            return SEC_E_UNSUPPORTED_FUNCTION;
        default:
            return statusOfMinor(minor, SEC_E_INTERNAL_ERROR);
    }
}

// A failed GSSAPI call: its SEC_E code, with the mechanism's text (or GSSAPI's) as the code's detail.
SECURITY_STATUS failed(OM_uint32 major, OM_uint32 minor) {
    // The mechanism's text from the minor code comes first, and GSSAPI's text for the major code
    // is used when minor is 0 or yields nothing. If building the text throws, the status is still
    // returned, with an empty detail.
    const SECURITY_STATUS status = statusOfMajor(major, minor);
    std::string detail;
    try {
        detail = minor != 0 ? displayStatus(minor, GSS_C_MECH_CODE) : std::string();
        if (detail.empty()) detail = displayStatus(major, GSS_C_GSS_CODE);
    } catch (...) {
        detail.clear();
    }
    setMessageDetail(uint32_t(status), detail);
    return status;
}

// Owns a GSSAPI name.
struct Name {
    gss_name_t name = GSS_C_NO_NAME;
    Name() = default;
    Name(const Name&) = delete;
    Name& operator=(const Name&) = delete;
    ~Name() {
        OM_uint32 minor = 0;
        if (name != GSS_C_NO_NAME) gss_release_name(&minor, &name);
    }
};

// The buffer borrows the string's bytes for the call only. Its length counts no terminating zero.
OM_uint32 importName(const std::string& text, gss_OID type, Name& out, OM_uint32& minor) {
    gss_buffer_desc buffer{text.size(), const_cast<char*>(text.data())};
    return gss_import_name(&minor, &buffer, type, &out.name);
}

// The target as a name of the package (see sspi_gss.h).
OM_uint32 importTarget(Package package, const std::string& target, Name& out, OM_uint32& minor) {
    // With a slash, Kerberos and Negotiate take the whole target as a principal, e.g. "HTTP/h1@R".
    // NTLM rewrites that target to the host-based "HTTP@h1" by dropping the realm. A target with
    // only '@' is host-based as given, and a bare "h1" becomes "host@h1".
    const size_t slash = target.find('/');
    if (slash != std::string::npos) {
        if (package != Package::Ntlm) return importName(target, GSS_KRB5_NT_PRINCIPAL_NAME, out, minor);
        std::string host = target.substr(slash + 1);
        if (const size_t at = host.find('@'); at != std::string::npos) host.resize(at);
        return importName(target.substr(0, slash) + "@" + host, GSS_C_NT_HOSTBASED_SERVICE, out, minor);
    }
    if (target.find('@') != std::string::npos)
        return importName(target, GSS_C_NT_HOSTBASED_SERVICE, out, minor);
    return importName("host@" + target, GSS_C_NT_HOSTBASED_SERVICE, out, minor);
}

// The logon name of an identity for the package; empty when the identity names no user.
std::string logonName(Package package, const std::string& user, const std::string& domain) {
    // For user "svc" and domain "dom", NTLM gets "dom\svc" and the other packages get "svc@DOM",
    // with the realm upper-cased. With no domain the result is "svc". An empty user gives an empty
    // name, which leaves the default name in use.
    if (user.empty()) return std::string();
    if (domain.empty()) return user;
    if (package == Package::Ntlm) return domain + "\\" + user;
    std::string realm = domain;
    for (char& ch : realm) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    return user + "@" + realm;
}

// A null pointer and a zero length both give an empty string. The length counts bytes, so no
// terminator is needed.
std::string identityText(const unsigned char* text, uint32_t length) {
    return text != nullptr && length != 0 ? std::string(reinterpret_cast<const char*>(text), length)
                                          : std::string();
}

// The writes go through a volatile pointer so they are not dropped as dead stores before clear.
void wipe(std::string& secret) {
    volatile char* p = secret.data();
    for (size_t i = 0; i < secret.size(); ++i) p[i] = 0;
    secret.clear();
}

// With no identity, the default initiator credentials for the package's mechanism are used. With
// an identity, a user name is imported only when one is given, and a password selects the password
// path. The local copy of the password is zeroed right after that call.
SECURITY_STATUS acquire(GssCredentials& credentials, const SEC_WINNT_AUTH_IDENTITY_A* identity) {
    OM_uint32 minor = 0;
    gss_OID_set_desc mechs{1, credentials.mech};
    if (identity == nullptr) {
        const OM_uint32 major = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechs,
                                                 GSS_C_INITIATE, &credentials.cred, nullptr, nullptr);
        return GSS_ERROR(major) ? failed(major, minor) : SEC_E_OK;
    }
    // Flags must equal the ANSI value exactly; any other value, including an added bit, is
    // refused.
    if (identity->Flags != SEC_WINNT_AUTH_IDENTITY_ANSI) return SEC_E_INVALID_PARAMETER;
    const std::string name =
        logonName(credentials.package, identityText(identity->User, identity->UserLength),
                  identityText(identity->Domain, identity->DomainLength));
    Name user;
    if (!name.empty()) {
        const OM_uint32 major = importName(name, GSS_C_NT_USER_NAME, user, minor);
        if (GSS_ERROR(major)) return failed(major, minor);
    }
    std::string password = identityText(identity->Password, identity->PasswordLength);
    OM_uint32 major = GSS_S_COMPLETE;
    if (password.empty()) {
        major = gss_acquire_cred(&minor, user.name, GSS_C_INDEFINITE, &mechs, GSS_C_INITIATE,
                                 &credentials.cred, nullptr, nullptr);
    } else {
        // The secret buffer points into password, so wipe must come after the call, not before.
        gss_buffer_desc secret{password.size(), password.data()};
        major = gss_acquire_cred_with_password(&minor, user.name, &secret, GSS_C_INDEFINITE, &mechs,
                                               GSS_C_INITIATE, &credentials.cred, nullptr, nullptr);
        wipe(password);
    }
    if (GSS_ERROR(major)) return failed(major, minor);
    // A Kerberos password logon gets its ticket when the credentials are first used: ask for their
    // lifetime now, so that a wrong password or an unreachable KDC shows here and not in a later step.
    if (credentials.package != Package::Ntlm) {
        // Only the Kerberos package turns a failed lifetime query into an error. For Negotiate the
        // query's failure is ignored and acquisition succeeds.
        OM_uint32 lifetime = 0;
        major = gss_inquire_cred_by_mech(&minor, credentials.cred, &kKerberosMech, nullptr, &lifetime,
                                         nullptr, nullptr);
        if (GSS_ERROR(major) && credentials.package == Package::Kerberos) return failed(major, minor);
    }
    return SEC_E_OK;
}

// The GSSAPI lifetime is in seconds and is passed on unchanged, so 3600 stays 3600.
// GSS_C_INDEFINITE maps to INT64_MAX.
TimeStamp expiryOf(OM_uint32 seconds) { return seconds == GSS_C_INDEFINITE ? INT64_MAX : int64_t(seconds); }

// The application data of a SEC_CHANNEL_BINDINGS block, checked against the block's size.
bool bindingsData(const SecBuffer& b, gss_channel_bindings_struct& out) {
    // The header is copied out with memcpy, so the caller's buffer needs no particular alignment.
    // The end is summed in 64 bits because offset 0xFFFFFFF0 plus length 0x20 would wrap to 0x10
    // in 32 bits and pass the check. The result points into the caller's buffer, and only the
    // application data is carried; both address types are left unspecified.
    if (b.pvBuffer == nullptr || b.cbBuffer < sizeof(SEC_CHANNEL_BINDINGS)) return false;
    SEC_CHANNEL_BINDINGS header{};
    std::memcpy(&header, b.pvBuffer, sizeof header);
    const uint64_t end = uint64_t(header.dwApplicationDataOffset) + header.cbApplicationDataLength;
    if (end > b.cbBuffer) return false;
    out = {};
    out.initiator_addrtype = GSS_C_AF_UNSPEC;
    out.acceptor_addrtype = GSS_C_AF_UNSPEC;
    out.application_data.length = header.cbApplicationDataLength;
    out.application_data.value = static_cast<uint8_t*>(b.pvBuffer) + header.dwApplicationDataOffset;
    return true;
}

// Integrity and confidentiality are always requested. Only four ISC request bits are mapped, and
// the other bits are ignored here.
OM_uint32 requestFlags(uint32_t request) {
    OM_uint32 flags = GSS_C_INTEG_FLAG | GSS_C_CONF_FLAG;
    if (request & ISC_REQ_DELEGATE) flags |= GSS_C_DELEG_FLAG;
    if (request & ISC_REQ_MUTUAL_AUTH) flags |= GSS_C_MUTUAL_FLAG;
    if (request & ISC_REQ_REPLAY_DETECT) flags |= GSS_C_REPLAY_FLAG;
    if (request & ISC_REQ_SEQUENCE_DETECT) flags |= GSS_C_SEQUENCE_FLAG;
    return flags;
}

// Returned flags MUTUAL, INTEG and CONF give ISC_RET_MUTUAL_AUTH, ISC_RET_INTEGRITY and
// ISC_RET_CONFIDENTIALITY.
uint32_t returnedAttributes(OM_uint32 flags) {
    uint32_t attributes = 0;
    if (flags & GSS_C_DELEG_FLAG) attributes |= ISC_RET_DELEGATE;
    if (flags & GSS_C_MUTUAL_FLAG) attributes |= ISC_RET_MUTUAL_AUTH;
    if (flags & GSS_C_REPLAY_FLAG) attributes |= ISC_RET_REPLAY_DETECT;
    if (flags & GSS_C_SEQUENCE_FLAG) attributes |= ISC_RET_SEQUENCE_DETECT;
    if (flags & GSS_C_CONF_FLAG) attributes |= ISC_RET_CONFIDENTIALITY;
    if (flags & GSS_C_INTEG_FLAG) attributes |= ISC_RET_INTEGRITY;
    return attributes;
}

// The output token into the caller's buffer, or into a new one when asked to allocate.
SECURITY_STATUS deliverToken(const gss_buffer_desc& token, SecBuffer& out, bool allocate) {
    // Lengths are capped because cbBuffer is 32 bits. When allocating, an empty token leaves a
    // null buffer of length 0, and any other token gets a malloc'd copy that the caller owns.
    // Without allocating, cbBuffer is rewritten to the token's length, so a 4096-byte buffer
    // holding a 1200-byte token reports 1200.
    if (token.length > UINT32_MAX) return SEC_E_INSUFFICIENT_MEMORY;
    if (allocate) {
        out.pvBuffer = nullptr;
        out.cbBuffer = 0;
        if (token.length == 0) return SEC_E_OK;
        void* copy = std::malloc(token.length);
        if (copy == nullptr) return SEC_E_INSUFFICIENT_MEMORY;
        std::memcpy(copy, token.value, token.length);
        out.pvBuffer = copy;
        out.cbBuffer = uint32_t(token.length);
        return SEC_E_OK;
    }
    if (token.length > out.cbBuffer || (token.length != 0 && out.pvBuffer == nullptr))
        return SEC_E_BUFFER_TOO_SMALL;
    if (token.length != 0) std::memcpy(out.pvBuffer, token.value, token.length);
    out.cbBuffer = uint32_t(token.length);
    return SEC_E_OK;
}

}  // namespace

bool isGssPackage(const char* package) { return findPackage(package) != nullptr; }

bool isGssHandle(const SecHandle* handle) {
    return handle != nullptr && (handle->dwUpper == uintptr_t(HandleKind::GssCredentials) ||
                                 handle->dwUpper == uintptr_t(HandleKind::GssContext));
}

bool isGssContext(const SecHandle* handle) {
    return handle != nullptr && handle->dwUpper == uintptr_t(HandleKind::GssContext);
}

// The message detail is cleared first so that only this call's failure is reported. The handle is
// added only after acquire succeeds, so on failure the credentials object and its GSSAPI
// credential are simply freed. Any exception maps to SEC_E_INSUFFICIENT_MEMORY. The expiry
// reported is always INT64_MAX.
SECURITY_STATUS acquireGssCredentials(const char* package, uint32_t credentialUse, void* authData,
                                      PCredHandle credential, TimeStamp* expiry) {
    setMessageDetail(0, {});
    const PackageRow* row = findPackage(package);
    if (row == nullptr || !mechanismPresent(row->mech)) return SEC_E_SECPKG_NOT_FOUND;
    if (credentialUse != SECPKG_CRED_OUTBOUND) return SEC_E_UNSUPPORTED_FUNCTION;
    try {
        auto credentials = std::make_shared<GssCredentials>(row->package, row->mech);
        const SECURITY_STATUS status =
            acquire(*credentials, static_cast<const SEC_WINNT_AUTH_IDENTITY_A*>(authData));
        if (status != SEC_E_OK) return status;
        *credential = addHandle(HandleKind::GssCredentials, std::move(credentials));
        if (expiry != nullptr) *expiry = INT64_MAX;
        return SEC_E_OK;
    } catch (...) {
        return SEC_E_INSUFFICIENT_MEMORY;
    }
}

// A null context starts a new GssContext that shares the credentials. Its handle is registered
// only at the end of a successful step, so a failed first call leaves no handle behind. On
// continuation calls, context names the registered context and an input token is required.
SECURITY_STATUS initializeGssContext(PCredHandle credential, PCtxtHandle context, const char* target,
                                     uint32_t request, SecBufferDesc* input, PCtxtHandle newHandle,
                                     SecBufferDesc* output, uint32_t* attributes, TimeStamp* expiry) {
    setMessageDetail(0, {});
    try {
        std::shared_ptr<GssContext> c;
        if (context != nullptr) {
            c = findGssContext(context);
            if (!c) return SEC_E_INVALID_HANDLE;
            if (c->failed) return SEC_E_CONTEXT_EXPIRED;
            if (c->established) return SEC_E_UNSUPPORTED_FUNCTION;
        } else {
            std::shared_ptr<GssCredentials> credentials = findGssCredentials(credential);
            if (!credentials) return SEC_E_INVALID_HANDLE;
            if (newHandle == nullptr) return SEC_E_INVALID_PARAMETER;
            c = std::make_shared<GssContext>();
            c->credentials = std::move(credentials);
        }
        SecBuffer* token = bufferOfType(output, SECBUFFER_TOKEN);
        if (token == nullptr) return SEC_E_INVALID_PARAMETER;
        if (target == nullptr || *target == 0) return SEC_E_TARGET_UNKNOWN;

        gss_buffer_desc inputToken = GSS_C_EMPTY_BUFFER;
        // A zero-length input token counts as none. A non-zero length with a null pointer is
        // refused.
        if (SecBuffer* in = bufferOfType(input, SECBUFFER_TOKEN); in != nullptr && in->cbBuffer != 0) {
            if (in->pvBuffer == nullptr) return SEC_E_INVALID_TOKEN;
            inputToken = {in->cbBuffer, in->pvBuffer};
        }
        if (context != nullptr && inputToken.length == 0) return SEC_E_INVALID_TOKEN;
        gss_channel_bindings_struct bindings{};
        gss_channel_bindings_t channel = GSS_C_NO_CHANNEL_BINDINGS;
        // bindings lives on this stack frame and refers into the caller's buffer, so it holds only
        // for this call.
        if (SecBuffer* b = bufferOfType(input, SECBUFFER_CHANNEL_BINDINGS); b != nullptr) {
            if (!bindingsData(*b, bindings)) return SEC_E_INVALID_PARAMETER;
            channel = &bindings;
        }

        OM_uint32 minor = 0;
        Name name;
        // The target is imported again on every step, so continuation calls must pass the same
        // target.
        OM_uint32 major = importTarget(c->credentials->package, target, name, minor);
        if (GSS_ERROR(major)) return failed(major, minor);
        gss_buffer_desc outputToken = GSS_C_EMPTY_BUFFER;
        OM_uint32 returned = 0;
        OM_uint32 lifetime = 0;
        major = gss_init_sec_context(&minor, c->credentials->cred, &c->ctx, name.name, c->credentials->mech,
                                     requestFlags(request), GSS_C_INDEFINITE, channel, &inputToken, nullptr,
                                     &outputToken, &returned, &lifetime);
        // Any output buffer produced on error is released without being delivered, and the context
        // is marked failed.
        if (GSS_ERROR(major)) {
            c->failed = true;
            OM_uint32 ignored = 0;
            gss_release_buffer(&ignored, &outputToken);
            return failed(major, minor);
        }
        const SECURITY_STATUS delivered =
            deliverToken(outputToken, *token, (request & ISC_REQ_ALLOCATE_MEMORY) != 0);
        OM_uint32 ignored = 0;
        gss_release_buffer(&ignored, &outputToken);
        if (delivered != SEC_E_OK) {
            c->failed = true;
            return delivered;
        }
        // The absence of CONTINUE_NEEDED marks completion and gives SEC_E_OK. Otherwise the token
        // just delivered must go to the peer, and its reply comes back in the next call.
        c->established = (major & GSS_S_CONTINUE_NEEDED) == 0;
        if (context == nullptr) *newHandle = addHandle(HandleKind::GssContext, c);
        if (attributes != nullptr) {
            *attributes = returnedAttributes(returned);
            if (request & ISC_REQ_ALLOCATE_MEMORY) *attributes |= ISC_RET_ALLOCATED_MEMORY;
        }
        if (expiry != nullptr) *expiry = expiryOf(lifetime);
        return c->established ? SEC_E_OK : SEC_I_CONTINUE_NEEDED;
    } catch (...) {
        return SEC_E_INSUFFICIENT_MEMORY;
    }
}

// No attribute is answered. A known handle gives SEC_E_UNSUPPORTED_FUNCTION and an unknown one
// gives SEC_E_INVALID_HANDLE.
SECURITY_STATUS queryGssContext(PCtxtHandle context, uint32_t, void*) {
    return findGssContext(context) ? SEC_E_UNSUPPORTED_FUNCTION : SEC_E_INVALID_HANDLE;
}

// qop 0 asks gss_wrap for confidentiality, SECQOP_WRAP_NO_ENCRYPT asks for integrity only, and any
// other qop is refused. The confidentiality state actually granted is not checked.
SECURITY_STATUS wrapGss(PCtxtHandle context, uint32_t qop, SecBufferDesc* message) {
    setMessageDetail(0, {});
    std::shared_ptr<GssContext> c = findGssContext(context);
    if (!c) return SEC_E_INVALID_HANDLE;
    if (!c->established || c->failed) return SEC_E_CONTEXT_EXPIRED;
    if (qop != 0 && qop != SECQOP_WRAP_NO_ENCRYPT) return SEC_E_QOP_NOT_SUPPORTED;
    SecBuffer* token = bufferOfType(message, SECBUFFER_TOKEN);
    SecBuffer* data = bufferOfType(message, SECBUFFER_DATA);
    SecBuffer* padding = bufferOfType(message, SECBUFFER_PADDING);
    if (token == nullptr || data == nullptr || (data->pvBuffer == nullptr && data->cbBuffer != 0) ||
        (token->pvBuffer == nullptr && token->cbBuffer != 0))
        return SEC_E_INVALID_PARAMETER;
    OM_uint32 minor = 0;
    gss_buffer_desc plain{data->cbBuffer, data->pvBuffer};
    gss_buffer_desc wrapped = GSS_C_EMPTY_BUFFER;
    int confidential = 0;
    const OM_uint32 major = gss_wrap(&minor, c->ctx, qop == SECQOP_WRAP_NO_ENCRYPT ? 0 : 1, GSS_C_QOP_DEFAULT,
                                     &plain, &confidential, &wrapped);
    if (GSS_ERROR(major)) return failed(major, minor);
    // The wrap token goes out as token + data: the part in front of the data's length in the token buffer,
    // the rest over the data. Its length never falls below the data's.
    SECURITY_STATUS status = SEC_E_OK;
    // For 100 bytes of data and a 160-byte wrap token, the first 60 bytes go to the token buffer,
    // which must hold at least 60, and the last 100 overwrite the data. The token buffer's
    // cbBuffer is then set to 60. On any error status the caller's buffers are left untouched.
    const size_t n = data->cbBuffer;
    if (wrapped.length < n) {
        status = SEC_E_INTERNAL_ERROR;
    } else if (wrapped.length - n > token->cbBuffer) {
        status = SEC_E_BUFFER_TOO_SMALL;
    } else {
        const size_t head = wrapped.length - n;
        const uint8_t* bytes = static_cast<const uint8_t*>(wrapped.value);
        if (head != 0) std::memcpy(token->pvBuffer, bytes, head);
        if (n != 0) std::memcpy(data->pvBuffer, bytes + head, n);
        token->cbBuffer = uint32_t(head);
        if (padding != nullptr) padding->cbBuffer = 0;
    }
    gss_release_buffer(&minor, &wrapped);
    return status;
}

// The whole wrap token arrives in the STREAM buffer and is decrypted in place. The plaintext is
// copied to the start of that buffer, and DATA is pointed there, so DATA aliases STREAM and the
// token bytes are overwritten. The reported qop follows the confidentiality state, and
// gss_unwrap's quality value is not used.
SECURITY_STATUS unwrapGss(PCtxtHandle context, SecBufferDesc* message, uint32_t* qop) {
    setMessageDetail(0, {});
    std::shared_ptr<GssContext> c = findGssContext(context);
    if (!c) return SEC_E_INVALID_HANDLE;
    if (!c->established || c->failed) return SEC_E_CONTEXT_EXPIRED;
    SecBuffer* stream = bufferOfType(message, SECBUFFER_STREAM);
    SecBuffer* data = bufferOfType(message, SECBUFFER_DATA);
    if (stream == nullptr || data == nullptr || (stream->pvBuffer == nullptr && stream->cbBuffer != 0))
        return SEC_E_INVALID_PARAMETER;
    OM_uint32 minor = 0;
    gss_buffer_desc wrapped{stream->cbBuffer, stream->pvBuffer};
    gss_buffer_desc plain = GSS_C_EMPTY_BUFFER;
    int confidential = 0;
    gss_qop_t quality = 0;
    const OM_uint32 major = gss_unwrap(&minor, c->ctx, &wrapped, &plain, &confidential, &quality);
    if (GSS_ERROR(major)) return failed(major, minor);
    SECURITY_STATUS status = SEC_E_OK;
    // The length is checked before the copy, so a longer plaintext can never be written past the
    // end of the stream buffer.
    if (plain.length > stream->cbBuffer) {
        status = SEC_E_INTERNAL_ERROR;  // a wrap token is never shorter than its message
    } else {
        if (plain.length != 0) std::memmove(stream->pvBuffer, plain.value, plain.length);
        data->pvBuffer = stream->pvBuffer;
        data->cbBuffer = uint32_t(plain.length);
        if (qop != nullptr) *qop = confidential ? 0 : SECQOP_WRAP_NO_ENCRYPT;
    }
    gss_release_buffer(&minor, &plain);
    return status;
}

}  // namespace win32::sspi
