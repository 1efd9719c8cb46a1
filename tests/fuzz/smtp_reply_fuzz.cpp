// libFuzzer target for an SMTP server's replies: the input after its first byte is everything a server sends
// (greeting, replies to EHLO, STARTTLS, AUTH and its challenges, MAIL, RCPT, DATA, the end of the data and
// QUIT), given by a scripted peer over loopback (fuzz_peer.h) to the mail component's SMTP client, which
// connects, authenticates, sends one message and disconnects (smtp_session.h). The first byte picks the
// mechanism (bits 0-1: LOGIN, CRAM-MD5, PLAIN, XOAUTH2; bit 3 instead: NTLM through the library's own NTLM
// engine, which reads the peer's challenge), whether the send makes its own connection (bit 2), and whether
// the client asks for STARTTLS (bit 4: the replies around it, and whatever the peer sends as the server's
// handshake, reach the client). ASan and UBSan report any fault.
#include <cstdint>
#include <string>

#include "tests/fuzz/fuzz_peer.h"
#include "tests/fuzz/smtp_session.h"

using dorvane::components::SmtpClient;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1 << 16)) return 0;
    static auto* peer = new fuzzing::ScriptedPeer;
    static const int32_t kMechanisms[] = {SmtpClient::kLogin, SmtpClient::kCramMd5, SmtpClient::kPlain,
                                          SmtpClient::kXoauth2};
    const bool ntlm = (data[0] & 8) != 0;
    fuzzing::SessionTls tls;
    if (data[0] & 16) tls.startMode = 2;  // STARTTLS
    peer->serve(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    fuzzing::smtpSession(peer->port(), ntlm ? SmtpClient::kNtlm : kMechanisms[data[0] & 3], !(data[0] & 4), 0,
                         tls, ntlm);
    peer->finish();
    return 0;
}
