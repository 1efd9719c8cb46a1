// libFuzzer target for a proxy's replies: the input after its first byte is everything the proxy sends, given
// by a scripted peer over loopback (fuzz_peer.h) to the mail component's SMTP client tunnelling to a server
// behind it (smtp_session.h); what follows the proxy's reply is the server's. The first byte picks the
// proxy type: HTTP CONNECT (Basic), SOCKS4, SOCKS5 (user and password), HTTP with NTLM, Negotiate or Digest.
// ASan and UBSan report any fault.
#include <cstdint>
#include <string>

#include "tests/fuzz/fuzz_peer.h"
#include "tests/fuzz/smtp_session.h"

using dorvane::components::SmtpClient;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1 << 16)) return 0;
    static auto* peer = new fuzzing::ScriptedPeer;
    peer->serve(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    fuzzing::smtpSession(peer->port(), SmtpClient::kLogin, false, 1 + data[0] % 6);
    peer->finish();
    return 0;
}
