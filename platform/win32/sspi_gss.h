#pragma once
// The authentication packages of the SSPI layer on MIT GSSAPI, internal to the Windows layer; the entries of
// sspi.h hand every call on these packages' handles to the functions here.
//
// Packages: "Kerberos" (the krb5 mechanism), "Negotiate" (SPNEGO) and "NTLM" (the NTLMSSP mechanism, present
// only where gss-ntlmssp is installed: without it the package answers SEC_E_SECPKG_NOT_FOUND). Outbound
// credentials only. No authentication data: the default credentials (the credential cache, or the client
// keytab). A SEC_WINNT_AUTH_IDENTITY_A: a password logon of "user@REALM" (Kerberos and Negotiate; the domain
// is taken as the realm, in capitals) or "DOMAIN\user" (NTLM); a Kerberos logon meets the KDC while the
// credentials are acquired, so a wrong password or an unreachable KDC fails there.
//
// Contexts: a target with a "/" ("SMTP/host", "SMTP/host@REALM") is a Kerberos principal name for Kerberos
// and Negotiate and the host-based "SMTP@host" for NTLM; "service@host" is host-based as it stands; a bare
// host name is "host@name". Integrity and confidentiality are always requested (so wrap and unwrap work),
// with mutual authentication, delegation, replay and sequence detection as the request bits ask. An input
// SECBUFFER_CHANNEL_BINDINGS (a SEC_CHANNEL_BINDINGS block) gives the bindings' application data. The token
// goes to the caller's buffer, or to a new one (FreeContextBuffer) with ISC_REQ_ALLOCATE_MEMORY.
// EncryptMessage is gss_wrap (SECQOP_WRAP_NO_ENCRYPT: integrity only) over SECBUFFER_TOKEN, SECBUFFER_DATA
// and an optional SECBUFFER_PADDING: the three buffers' contents in that order are the wrap token.
// DecryptMessage is gss_unwrap of a SECBUFFER_STREAM into its own buffer, pointed at by the SECBUFFER_DATA;
// a message that was not encrypted reports SECQOP_WRAP_NO_ENCRYPT.
//
// Statuses: GSSAPI's map to the SEC_E codes (a failing KDC exchange by its Kerberos reason); the
// mechanism's own text for the failure goes to FormatMessage of that code on the calling thread
// (setMessageDetail). One context is used by one thread at a time.

#include <cstdint>

#include "platform/win32/sspi.h"

namespace win32::sspi {

// "Kerberos", "Negotiate" or "NTLM", case ignored.
bool isGssPackage(const char* package);
bool isGssHandle(const SecHandle* handle);  // credentials or context of these packages
bool isGssContext(const SecHandle* handle);

SECURITY_STATUS acquireGssCredentials(const char* package, uint32_t credentialUse, void* authData,
                                      PCredHandle credential, TimeStamp* expiry);
SECURITY_STATUS initializeGssContext(PCredHandle credential, PCtxtHandle context, const char* target,
                                     uint32_t request, SecBufferDesc* input, PCtxtHandle newHandle,
                                     SecBufferDesc* output, uint32_t* attributes, TimeStamp* expiry);
SECURITY_STATUS queryGssContext(PCtxtHandle context, uint32_t attribute, void* buffer);
SECURITY_STATUS wrapGss(PCtxtHandle context, uint32_t qop, SecBufferDesc* message);
SECURITY_STATUS unwrapGss(PCtxtHandle context, SecBufferDesc* message, uint32_t* qop);

}  // namespace win32::sspi
