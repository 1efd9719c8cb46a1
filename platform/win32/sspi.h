#pragma once
// The security support provider interface (secur32) on OpenSSL 3: InitSecurityInterfaceA and its function
// table, the process-wide table of credential and context handles, and Schannel credentials.
//
// Packages: "Microsoft Unified Security Protocol Provider" (also reached as "Schannel", case ignored) is the
// TLS package; "Kerberos", "Negotiate" and "NTLM" are the authentication packages on GSSAPI (sspi_gss.h:
// outbound only, with wrap and unwrap as EncryptMessage and DecryptMessage); every other name answers
// SEC_E_SECPKG_NOT_FOUND.
// Schannel credentials are an OpenSSL TLS context: a server one for SECPKG_CRED_INBOUND and
// SECPKG_CRED_BOTH, a client one for SECPKG_CRED_OUTBOUND. Protocol bits map to a range of TLS versions
// that never goes below TLS 1.2; TLS 1.3 only where its bits are set. Every context keeps the system's
// OpenSSL security level (Debian: 2): a certificate too weak for it (an RSA key under 2048 bits, a signature
// with SHA-1) is refused as a client's own (SEC_E_CERT_UNKNOWN), and handshake signatures, groups and
// ciphers below it are never used. The peer's certificate never fails the handshake, one too weak included
// (its key, or the digest its issuer signed it with), whatever chain comes with it: a server that asks for
// the client's certificate and a client that checks the server itself leave it to their own check like any
// other fault (the chain engine reports it), so that the caller may accept it for that connection alone.
// The credentials' certificate goes out with the CAs above it that the chain engine finds in the
// certificate's own store (a PFX import: the CAs the file carries) and in the "CA" and "ROOT" stores, up to
// but not including a self-signed root.
//
// Handles: two words, never both zero; a released handle is refused with SEC_E_INVALID_HANDLE and its words
// are not handed out again for 2^63 allocations. A context that uses credentials keeps them alive after
// FreeCredentialsHandle. Every call is thread-safe, but one context is used by one thread at a time.
//
// Server contexts (AcceptSecurityContext) are an OpenSSL connection between two memory buffers behind a
// record framer: a call takes only complete TLS records, one at a time, and hands back what it did not take
// as SECBUFFER_EXTRA; without one complete record it consumes nothing (SEC_E_INCOMPLETE_MESSAGE). A record
// header claiming more than a TLS record may hold is refused at once. Output tokens are allocated here and
// freed by FreeContextBuffer. EncryptMessage makes one record per call, DecryptMessage opens one record per
// call in place.
//
// Client contexts (InitializeSecurityContextA, outbound credentials) run the same record path: the first
// call makes the ClientHello (SNI from a target that is a host name, never from an address literal), later
// calls feed the server's records as the server side does. The layer never judges the server's
// certificate: credentials without SCH_CRED_MANUAL_CRED_VALIDATION make no client context
// (SEC_E_UNSUPPORTED_FUNCTION), so no context ever accepts an unchecked server. A client certificate in the
// credentials goes out when the server asks for one; SEC_I_INCOMPLETE_CREDENTIALS is never returned. A
// server's TLS 1.2 renegotiation request (SEC_I_RENEGOTIATE from DecryptMessage, kept by the layer as on
// the server side) is run by the next InitializeSecurityContextA with or without the caller's copy of it;
// the control tokens below are answered by the next InitializeSecurityContextA the same way.
//
// After the handshake: a TLS 1.2 client's renegotiation request makes DecryptMessage answer
// SEC_I_RENEGOTIATE; the layer keeps the record, and the next AcceptSecurityContext on the context runs the
// renegotiation (the only time a client may start one) with or without the caller's copy of it in front of
// its input. ApplyControlToken takes SCHANNEL_SHUTDOWN and the alert token of the no_renegotiation warning;
// the next AcceptSecurityContext (input may be null) answers it: the close_notify as its token (nothing is
// encrypted afterwards), or the warning that refuses a kept request. A TLS 1.3 key update of the peer is
// taken by DecryptMessage on either side; the answer to one that asks for it goes out in front of the next
// record EncryptMessage makes, inside its header buffer (the TLS 1.3 trailer size leaves room for it). The
// requests that come while this side sends nothing share that one answer (RFC 8446 4.6.3), however many.
// SECPKG_ATTR_STREAM_SIZES reports as cbMaximumMessage the maximum fragment length a client negotiated (RFC
// 6066), else 16384; EncryptMessage refuses a longer message (SEC_E_INVALID_PARAMETER) and the context goes
// on.

#include <cstddef>
#include <cstdint>

#include "platform/win32/crypt.h"

namespace win32 {

using SECURITY_STATUS = int32_t;

constexpr SECURITY_STATUS SEC_E_OK = 0;
constexpr SECURITY_STATUS SEC_E_INSUFFICIENT_MEMORY = int32_t(0x80090300);
constexpr SECURITY_STATUS SEC_E_INVALID_HANDLE = int32_t(0x80090301);
constexpr SECURITY_STATUS SEC_E_UNSUPPORTED_FUNCTION = int32_t(0x80090302);
constexpr SECURITY_STATUS SEC_E_INTERNAL_ERROR = int32_t(0x80090304);
constexpr SECURITY_STATUS SEC_E_SECPKG_NOT_FOUND = int32_t(0x80090305);
constexpr SECURITY_STATUS SEC_E_UNKNOWN_CREDENTIALS = int32_t(0x8009030D);
constexpr SECURITY_STATUS SEC_E_NO_CREDENTIALS = int32_t(0x8009030E);
constexpr SECURITY_STATUS SEC_E_CERT_UNKNOWN = int32_t(0x80090327);
constexpr SECURITY_STATUS SEC_E_ALGORITHM_MISMATCH = int32_t(0x80090331);
constexpr SECURITY_STATUS SEC_E_INVALID_PARAMETER = int32_t(0x8009035D);
constexpr SECURITY_STATUS SEC_E_INVALID_TOKEN = int32_t(0x80090308);
constexpr SECURITY_STATUS SEC_E_MESSAGE_ALTERED = int32_t(0x8009030F);
constexpr SECURITY_STATUS SEC_E_CONTEXT_EXPIRED = int32_t(0x80090317);
constexpr SECURITY_STATUS SEC_E_INCOMPLETE_MESSAGE = int32_t(0x80090318);
constexpr SECURITY_STATUS SEC_E_BUFFER_TOO_SMALL = int32_t(0x80090321);
constexpr SECURITY_STATUS SEC_E_ILLEGAL_MESSAGE = int32_t(0x80090326);
constexpr SECURITY_STATUS SEC_E_DECRYPT_FAILURE = int32_t(0x80090330);
constexpr SECURITY_STATUS SEC_E_TARGET_UNKNOWN = int32_t(0x80090303);
constexpr SECURITY_STATUS SEC_E_QOP_NOT_SUPPORTED = int32_t(0x8009030A);
constexpr SECURITY_STATUS SEC_E_LOGON_DENIED = int32_t(0x8009030C);
constexpr SECURITY_STATUS SEC_E_OUT_OF_SEQUENCE = int32_t(0x80090310);
constexpr SECURITY_STATUS SEC_E_NO_AUTHENTICATING_AUTHORITY = int32_t(0x80090311);
constexpr SECURITY_STATUS SEC_E_WRONG_PRINCIPAL = int32_t(0x80090322);
constexpr SECURITY_STATUS SEC_E_TIME_SKEW = int32_t(0x80090324);
constexpr SECURITY_STATUS SEC_E_BAD_BINDINGS = int32_t(0x80090346);
constexpr SECURITY_STATUS SEC_I_CONTINUE_NEEDED = 0x00090312;
constexpr SECURITY_STATUS SEC_I_COMPLETE_NEEDED = 0x00090313;
constexpr SECURITY_STATUS SEC_I_COMPLETE_AND_CONTINUE = 0x00090314;
constexpr SECURITY_STATUS SEC_I_CONTEXT_EXPIRED = 0x00090317;
constexpr SECURITY_STATUS SEC_I_RENEGOTIATE = 0x00090321;

// Buffer types.
constexpr uint32_t SECBUFFER_VERSION = 0;
constexpr uint32_t SECBUFFER_EMPTY = 0;
constexpr uint32_t SECBUFFER_DATA = 1;
constexpr uint32_t SECBUFFER_TOKEN = 2;
constexpr uint32_t SECBUFFER_EXTRA = 5;
constexpr uint32_t SECBUFFER_STREAM_TRAILER = 6;
constexpr uint32_t SECBUFFER_STREAM_HEADER = 7;
constexpr uint32_t SECBUFFER_PADDING = 9;
constexpr uint32_t SECBUFFER_STREAM = 10;
constexpr uint32_t SECBUFFER_CHANNEL_BINDINGS = 14;

// AcceptSecurityContext requests and the attributes it returns (same bits).
constexpr uint32_t ASC_REQ_MUTUAL_AUTH = 0x2;
constexpr uint32_t ASC_REQ_ALLOCATE_MEMORY = 0x100;
constexpr uint32_t ASC_REQ_EXTENDED_ERROR = 0x8000;
constexpr uint32_t ASC_REQ_STREAM = 0x10000;
constexpr uint32_t ASC_RET_MUTUAL_AUTH = 0x2;
constexpr uint32_t ASC_RET_ALLOCATED_MEMORY = 0x100;
constexpr uint32_t ASC_RET_EXTENDED_ERROR = 0x8000;
constexpr uint32_t ASC_RET_STREAM = 0x10000;

// InitializeSecurityContextA requests and the attributes it returns (same bits).
constexpr uint32_t ISC_REQ_DELEGATE = 0x1;
constexpr uint32_t ISC_REQ_MUTUAL_AUTH = 0x2;
constexpr uint32_t ISC_RET_DELEGATE = 0x1;
constexpr uint32_t ISC_RET_MUTUAL_AUTH = 0x2;
constexpr uint32_t ISC_RET_INTEGRITY = 0x10000;
constexpr uint32_t ISC_REQ_REPLAY_DETECT = 0x4;
constexpr uint32_t ISC_REQ_SEQUENCE_DETECT = 0x8;
constexpr uint32_t ISC_REQ_CONFIDENTIALITY = 0x10;
constexpr uint32_t ISC_REQ_ALLOCATE_MEMORY = 0x100;
constexpr uint32_t ISC_REQ_EXTENDED_ERROR = 0x4000;
constexpr uint32_t ISC_REQ_STREAM = 0x8000;
constexpr uint32_t ISC_RET_REPLAY_DETECT = 0x4;
constexpr uint32_t ISC_RET_SEQUENCE_DETECT = 0x8;
constexpr uint32_t ISC_RET_CONFIDENTIALITY = 0x10;
constexpr uint32_t ISC_RET_ALLOCATED_MEMORY = 0x100;
constexpr uint32_t ISC_RET_EXTENDED_ERROR = 0x4000;
constexpr uint32_t ISC_RET_STREAM = 0x8000;

// Credential use.
constexpr uint32_t SECPKG_CRED_INBOUND = 1;
constexpr uint32_t SECPKG_CRED_OUTBOUND = 2;
constexpr uint32_t SECPKG_CRED_BOTH = 3;

constexpr const char* UNISP_NAME_A = "Microsoft Unified Security Protocol Provider";
constexpr uint32_t SECURITY_NATIVE_DREP = 0x10;

// Authentication data of the authentication packages: a logon with a password. Texts are not
// NUL-terminated: each length counts its characters. ANSI only.
constexpr uint32_t SEC_WINNT_AUTH_IDENTITY_ANSI = 1;
constexpr uint32_t SEC_WINNT_AUTH_IDENTITY_UNICODE = 2;
struct SEC_WINNT_AUTH_IDENTITY_A {
    unsigned char* User;
    uint32_t UserLength;
    unsigned char* Domain;
    uint32_t DomainLength;
    unsigned char* Password;
    uint32_t PasswordLength;
    uint32_t Flags;
};

// EncryptMessage quality of protection: integrity only (wrap without confidentiality); DecryptMessage
// reports it for a message that was not encrypted.
constexpr uint32_t SECQOP_WRAP_NO_ENCRYPT = 0x80000001;
constexpr uint32_t SCHANNEL_CRED_VERSION = 4;

// Protocol bits (server, client).
constexpr uint32_t SP_PROT_PCT1 = 0x3;
constexpr uint32_t SP_PROT_SSL2 = 0xC;
constexpr uint32_t SP_PROT_SSL3 = 0x30;
constexpr uint32_t SP_PROT_TLS1_0 = 0xC0;
constexpr uint32_t SP_PROT_TLS1_1 = 0x300;
constexpr uint32_t SP_PROT_TLS1_2 = 0xC00;
constexpr uint32_t SP_PROT_TLS1_3 = 0x3000;

// SCHANNEL_CRED flags.
constexpr uint32_t SCH_CRED_MANUAL_CRED_VALIDATION = 0x8;
constexpr uint32_t SCH_CRED_NO_DEFAULT_CREDS = 0x10;
constexpr uint32_t SCH_CRED_USE_DEFAULT_CREDS = 0x40;

// Algorithm identifiers the credentials narrow by (beside those of crypt.h).
constexpr ALG_ID CALG_DES = 0x6601;
constexpr ALG_ID CALG_3DES = 0x6603;
constexpr ALG_ID CALG_AES_128 = 0x660E;
constexpr ALG_ID CALG_AES_192 = 0x660F;
constexpr ALG_ID CALG_AES_256 = 0x6610;
constexpr ALG_ID CALG_AES = 0x6611;
constexpr ALG_ID CALG_RC4 = 0x6801;
constexpr ALG_ID CALG_MD5 = 0x8003;
constexpr ALG_ID CALG_SHA1 = 0x8004;
constexpr ALG_ID CALG_SHA_256 = 0x800C;
constexpr ALG_ID CALG_SHA_384 = 0x800D;
constexpr ALG_ID CALG_SHA_512 = 0x800E;
constexpr ALG_ID CALG_DH_EPHEM = 0xAA02;
constexpr ALG_ID CALG_ECDH = 0xAA05;
constexpr ALG_ID CALG_ECDH_EPHEM = 0xAE06;

struct SecHandle {
    uintptr_t dwLower;
    uintptr_t dwUpper;
};
using CredHandle = SecHandle;
using CtxtHandle = SecHandle;
using PCredHandle = SecHandle*;
using PCtxtHandle = SecHandle*;
using TimeStamp = int64_t;

struct SecBuffer {
    uint32_t cbBuffer;
    uint32_t BufferType;
    void* pvBuffer;
};
struct SecBufferDesc {
    uint32_t ulVersion;
    uint32_t cBuffers;
    SecBuffer* pBuffers;
};

struct SCHANNEL_CRED {
    uint32_t dwVersion;
    uint32_t cCreds;
    PCCERT_CONTEXT* paCred;
    HCERTSTORE hRootStore;
    uint32_t cMappers;
    void** aphMappers;
    uint32_t cSupportedAlgs;
    ALG_ID* palgSupportedAlgs;
    uint32_t grbitEnabledProtocols;
    uint32_t dwMinimumCipherStrength;
    uint32_t dwMaximumCipherStrength;
    uint32_t dwSessionLifespan;
    uint32_t dwFlags;
    uint32_t dwCredFormat;
};

// ApplyControlToken tokens: a 32-bit type, for an alert followed by its level and description.
constexpr uint32_t SCHANNEL_SHUTDOWN = 1;
constexpr uint32_t SCHANNEL_ALERT = 2;
constexpr uint32_t TLS1_ALERT_WARNING = 1;
constexpr uint32_t TLS1_ALERT_FATAL = 2;
constexpr uint32_t TLS1_ALERT_NO_RENEGOTIATION = 100;
struct SCHANNEL_ALERT_TOKEN {
    uint32_t dwTokenType;
    uint32_t dwAlertType;
    uint32_t dwAlertNumber;
};

// QueryContextAttributesA: the record sizes of the negotiated cipher.
constexpr uint32_t SECPKG_ATTR_STREAM_SIZES = 4;
struct SecPkgContext_StreamSizes {
    uint32_t cbHeader;
    uint32_t cbTrailer;
    uint32_t cbMaximumMessage;
    uint32_t cBuffers;
    uint32_t cbBlockSize;
};

// QueryContextAttributesA: the peer's certificate, a PCCERT_CONTEXT (freed by the caller with
// CertFreeCertificateContext) whose store (a memory store) holds the chain the peer sent;
// SEC_E_NO_CREDENTIALS when the peer sent none.
constexpr uint32_t SECPKG_ATTR_REMOTE_CERT_CONTEXT = 0x53;

// QueryContextAttributesA: the negotiated connection parameters.
constexpr uint32_t SECPKG_ATTR_CONNECTION_INFO = 0x5A;
struct SecPkgContext_ConnectionInfo {
    uint32_t dwProtocol;
    ALG_ID aiCipher;
    uint32_t dwCipherStrength;
    ALG_ID aiHash;
    uint32_t dwHashStrength;
    ALG_ID aiExch;
    uint32_t dwExchStrength;
};

// QueryContextAttributesA: the channel bindings of the connection, one block (freed by FreeContextBuffer
// through Bindings) of the fixed header below followed by the application data it points at.
constexpr uint32_t SECPKG_ATTR_ENDPOINT_BINDINGS = 26;
struct SEC_CHANNEL_BINDINGS {
    uint32_t dwInitiatorAddrType;
    uint32_t cbInitiatorLength;
    uint32_t dwInitiatorOffset;
    uint32_t dwAcceptorAddrType;
    uint32_t cbAcceptorLength;
    uint32_t dwAcceptorOffset;
    uint32_t cbApplicationDataLength;
    uint32_t dwApplicationDataOffset;
};
struct SecPkgContext_Bindings {
    uint32_t BindingsLength;
    SEC_CHANNEL_BINDINGS* Bindings;
};

using SEC_GET_KEY_FN = void (*)(void*, void*, uint32_t, void**, SECURITY_STATUS*);

SECURITY_STATUS AcquireCredentialsHandleA(const char* principal, const char* package, uint32_t credentialUse,
                                          void* logonId, void* authData, SEC_GET_KEY_FN getKey,
                                          void* getKeyArgument, PCredHandle credential, TimeStamp* expiry);
SECURITY_STATUS FreeCredentialsHandle(PCredHandle credential);
SECURITY_STATUS InitializeSecurityContextA(PCredHandle credential, PCtxtHandle context, const char* target,
                                           uint32_t contextRequest, uint32_t reserved1, uint32_t dataRep,
                                           SecBufferDesc* input, uint32_t reserved2, PCtxtHandle newContext,
                                           SecBufferDesc* output, uint32_t* contextAttributes,
                                           TimeStamp* expiry);
SECURITY_STATUS AcceptSecurityContext(PCredHandle credential, PCtxtHandle context, SecBufferDesc* input,
                                      uint32_t contextRequest, uint32_t dataRep, PCtxtHandle newContext,
                                      SecBufferDesc* output, uint32_t* contextAttributes, TimeStamp* expiry);
SECURITY_STATUS DeleteSecurityContext(PCtxtHandle context);
SECURITY_STATUS ApplyControlToken(PCtxtHandle context, SecBufferDesc* input);
SECURITY_STATUS QueryContextAttributesA(PCtxtHandle context, uint32_t attribute, void* buffer);
SECURITY_STATUS FreeContextBuffer(void* buffer);
SECURITY_STATUS EncryptMessage(PCtxtHandle context, uint32_t qop, SecBufferDesc* message, uint32_t sequence);
SECURITY_STATUS DecryptMessage(PCtxtHandle context, SecBufferDesc* message, uint32_t sequence, uint32_t* qop);

// Pointer types of the entries.
using AcquireCredentialsHandleAFn = decltype(&AcquireCredentialsHandleA);
using FreeCredentialsHandleFn = decltype(&FreeCredentialsHandle);
using InitializeSecurityContextAFn = decltype(&InitializeSecurityContextA);
using AcceptSecurityContextFn = decltype(&AcceptSecurityContext);
using DeleteSecurityContextFn = decltype(&DeleteSecurityContext);
using ApplyControlTokenFn = decltype(&ApplyControlToken);
using QueryContextAttributesAFn = decltype(&QueryContextAttributesA);
using FreeContextBufferFn = decltype(&FreeContextBuffer);
using EncryptMessageFn = decltype(&EncryptMessage);
using DecryptMessageFn = decltype(&DecryptMessage);

// The leading 30 members of the platform's table, in its order. Members this system does not offer are
// null.
struct SecurityFunctionTableA {
    uint32_t dwVersion;
    void* EnumerateSecurityPackagesA;
    void* QueryCredentialsAttributesA;
    AcquireCredentialsHandleAFn AcquireCredentialsHandleA;
    FreeCredentialsHandleFn FreeCredentialsHandle;
    void* Reserved2;
    InitializeSecurityContextAFn InitializeSecurityContextA;
    AcceptSecurityContextFn AcceptSecurityContext;
    void* CompleteAuthToken;
    DeleteSecurityContextFn DeleteSecurityContext;
    ApplyControlTokenFn ApplyControlToken;
    QueryContextAttributesAFn QueryContextAttributesA;
    void* ImpersonateSecurityContext;
    void* RevertSecurityContext;
    void* MakeSignature;
    void* VerifySignature;
    FreeContextBufferFn FreeContextBuffer;
    void* QuerySecurityPackageInfoA;
    void* Reserved3;
    void* Reserved4;
    void* ExportSecurityContext;
    void* ImportSecurityContextA;
    void* AddCredentialsA;
    void* Reserved8;
    void* QuerySecurityContextToken;
    EncryptMessageFn EncryptMessage;
    DecryptMessageFn DecryptMessage;
    void* SetContextAttributesA;
    void* SetCredentialsAttributesA;
    void* ChangeAccountPasswordA;
};
constexpr size_t kSecurityFunctionCount = 30;
static_assert(sizeof(SecurityFunctionTableA) == kSecurityFunctionCount * sizeof(void*),
              "30 pointer-sized members");

// The process's table (version 1); never null.
SecurityFunctionTableA* InitSecurityInterfaceA();

}  // namespace win32

struct ssl_ctx_st;

namespace win32::sspi {

// Test hooks: the OpenSSL context behind credentials (null for a handle that names none; the reference
// stays the table's), and the number of live handles of every kind.
ssl_ctx_st* credentialsTlsContext(const SecHandle* credential);
size_t liveHandleCount();

// Test seam for the failure paths of the TLS channels: the `nth` call from now (1: the next) of the entry
// fails with `status` and does nothing else (no token, no buffer touched, the context unchanged); the calls
// before it and after it run as usual. One armed failure per entry, replaced by the next armed one;
// clearFailures disarms them all. Thread-safe; costs an atomic load per call while nothing is armed.
enum class Call {
    AcquireCredentialsHandle,
    InitializeSecurityContext,
    AcceptSecurityContext,
    ApplyControlToken,
    QueryContextAttributes,
    EncryptMessage,
    DecryptMessage,
    Count
};
void failCall(Call call, SECURITY_STATUS status, uint32_t nth = 1);
void clearFailures();

}  // namespace win32::sspi
