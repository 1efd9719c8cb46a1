// The SMTP client's NTLM and GSSAPI mechanisms on the socket's authentication object; see smtp_client.h.
#include "components/mail/smtp_client.h"
#include "components/runtime/result_codes.h"
#include "components/security/auth_session.h"
#include "components/security/sspi_auth.h"

namespace dorvane::components {
namespace {

constexpr const char* kNotAvailableText = "This functionality is not currently available.";

}  // namespace

int32_t SmtpClient::startAuthObject(const char* scheme) noexcept {
    const int32_t code = AuthSession::start(*this, scheme, user_.data(), password_.data());
    if (code != kOk) setErrorText(AuthSession::errorText(*this));
    return code;
}

int32_t SmtpClient::authNtlm() noexcept {
    const char* target = remoteHostText();
    int32_t code = startAuthObject("NTLM");
    StringBuffer line;
    if (code == kOk) code = line.assignString("NTLM ");
    if (code == kOk) code = AuthSession::nextTokenBase64(*this, line, "NTLM", target, "");
    if (code == kOk) code = sendCommand("AUTH", line.data());
    if (code == kOk)
        code = AuthSession::respond(*this, line, "NTLM", target, afterFirstBlank(lastReply_.data()));
    if (code == kOk) code = sendCommand(line.data(), nullptr);
    return code;
}

int32_t SmtpClient::authGssapi() noexcept {
    // The security layer needs the system's Kerberos package: the library's own engine speaks NTLM only, and
    // an NTLM message sent as a Kerberos token could only be refused.
    const SocketAuth* authObject = auth();
    if (authObject == nullptr) return kOutOfMemory;
    if (!authObject->useSystemSspi) {
        setErrorText(kNotAvailableText);
        return kNotAvailable;
    }
    StringBuffer target;
    int32_t code = kerberosSpn()[0] != 0 ? target.assignString(kerberosSpn()) : target.assignString("SMTP/");
    if (code == kOk && kerberosSpn()[0] == 0) code = target.appendString(remoteHostText());
    if (code == kOk) code = startAuthObject("Kerberos");
    StringBuffer line;
    if (code == kOk) code = line.assignString("GSSAPI ");
    if (code == kOk) code = AuthSession::nextTokenBase64(*this, line, "Kerberos", target.data(), "");
    if (code == kOk) code = sendCommand("AUTH", line.data());
    if (code == kOk) code = smtpSspiAuth(*this, line, afterFirstBlank(lastReply_.data()), user_.data());
    if (code == kOk) code = sendCommand(line.data(), nullptr);
    return code;
}

}  // namespace dorvane::components
