#pragma once
// One SMTP session of the mail component's client against a scripted peer (fuzz_peer.h), for the targets of
// server and proxy replies: connect (or not: the send then connects itself), authenticate with `mechanism`,
// send one message to two recipients, disconnect. With a proxy type (Firewall, 1 to 6) the peer is the proxy
// and the server stands behind it at a documentation address, so a tunnel that stands talks to the peer too.
// TLS as `tls` says: none by default; with SSLStartMode 1 from the connect, with 2 after STARTTLS (the
// server's replies around it come from the peer), accepting the certificate given (DER) without a check,
// with the Config settings given. `ownNtlm`: AUTH NTLM (and a proxy's NTLM) through the library's own NTLM
// engine, which then reads the peer's challenge, instead of the system's package.
#include <cstdint>
#include <vector>

#include "components/mail/smtp_client.h"
#include "components/runtime/config_request.h"
#include "components/runtime/module.h"

namespace fuzzing {

struct SessionTls {
    int32_t startMode = 3;
    std::vector<uint8_t> acceptedCertificate;
    std::vector<const char*> settings;  // Config texts such as "SSLEnabledProtocols=3072"
};

inline void smtpSession(int port, int32_t mechanism, bool connectFirst, int32_t proxyType = 0,
                        const SessionTls& tls = {}, bool ownNtlm = false) {
    using namespace dorvane::components;
    static const bool started = [] {
        staticInit(module(ComponentKind::HTMLMailerS), nullptr);
        return true;
    }();
    (void)started;
    SmtpClient smtp;
    smtp.setModule(&module(ComponentKind::HTMLMailerS));
    smtp.initialize();
    smtp.setTimeout(5);
    smtp.setSslStartMode(tls.startMode);
    if (!tls.acceptedCertificate.empty())
        smtp.setAcceptedServerCertificate(tls.acceptedCertificate.data(),
                                          int32_t(tls.acceptedCertificate.size()));
    for (const char* setting : tls.settings) {
        ConfigRequest request;
        request.parse(setting, false);
        const char* answer = nullptr;
        smtp.configure(request, &answer);
    }
    if (ownNtlm) smtp.auth()->useSystemSspi = false;
    if (proxyType == 0) {
        smtp.setMailServer("127.0.0.1");
        smtp.setMailPort(port);
    } else {
        smtp.setMailServer("192.0.2.25");
        smtp.setMailPort(25);
        smtp.setFirewallType(proxyType);
        smtp.firewall()->setHost("127.0.0.1");
        smtp.firewall()->setPort(port);
        smtp.firewall()->setUser("proxy-user");
        smtp.firewall()->setPassword("proxy-password");
        // The library's own NTLM engine reads the proxy's challenges (the system's package would hand them
        // to a plug-in outside this project, and Negotiate to a Kerberos that is not there).
        smtp.auth()->useSystemSspi = false;
    }
    smtp.setHelloName("client.test");
    smtp.setUser("user");
    smtp.setPassword("password");
    smtp.setAuthMechanism(mechanism);
    MailMessage& m = smtp.message();
    m.from.assignString("Sender <a@x>");
    m.recipients.setFromAddressList(RecipientList::kTo, "b@y, \"C\" <c@y>");
    m.subject.assignString("Hello");
    m.setBodyText("Body line\r\n", 11);
    if (connectFirst) smtp.runOperation(SmtpClient::kConnect);
    smtp.runOperation(SmtpClient::kSend);
    smtp.runOperation(SmtpClient::kDisconnect);
}

}  // namespace fuzzing
