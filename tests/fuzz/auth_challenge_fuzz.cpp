// Feeds arbitrary bytes to the two readers of server challenges: the NTLM CHALLENGE message and the HTTP
// Digest challenge text. Under AddressSanitizer any read outside the input is a crash.

#include <cstdint>
#include <cstring>
#include <memory>

#include "components/security/digest_auth.h"
#include "components/security/ntlm.h"

using namespace dorvane::components;

namespace {
bool fixedBytes(uint8_t* out, int32_t n) {
    std::memset(out, 0x5A, size_t(n));
    return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    AuthState state;
    StringBuffer token;
    Ntlm::start(state, "NTLM", "DOMAIN\\user", "password");
    Ntlm::buildNegotiate(state, token);
    Ntlm::processChallenge(state, token, data, int32_t(size), fixedBytes);

    // The Digest reader takes a C string: an exact-size copy with its terminator.
    std::unique_ptr<char[]> text(new char[size + 1]);
    std::memcpy(text.get(), data, size);
    text[size] = 0;
    DigestState digest;
    digest.setCredentials("user", "password");
    digest.setRequest("CONNECT", "host:443", nullptr, 0);
    if (DigestAuth::parseChallenge(digest, text.get(), fixedBytes) == 0) {
        StringBuffer header;
        DigestAuth::buildAuthorization(digest, header, true);
    }
    return 0;
}
