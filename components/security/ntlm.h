#pragma once
// The library's own NTLM client: the NEGOTIATE message and, as the answer to the server's CHALLENGE, the
// AUTHENTICATE message with the NTLMv1 response under extended session security (the NTLM2 session response).
// No session key, signing or sealing follows. The client challenge is 8 bytes from the random source, each 1
// to 255. The CHALLENGE comes from the network: every field, offset and length is checked against the message
// before it is read. Functions on one AuthState run on that state's thread; different states may run at once.
// Results: 0, -1 for a refused CHALLENGE, 508 from the message writer, 200; a failure sets the error text.

#include <cstdint>

#include "components/net/auth_state.h"
#include "components/runtime/string_buffer.h"
#include "components/security/random_source.h"

namespace dorvane::components {

struct Ntlm {
    Ntlm() = delete;

    // The flags of the library's NEGOTIATE message (56- and 128-bit, version, extended session security,
    // always sign, NTLM, request target, OEM, Unicode).
    static constexpr uint32_t kNegotiateFlags = 0xA2088207;

    // Stores scheme and password and splits the user text at the first backslash (domain\user) or at sign
    // (user@domain), whichever comes first. 0 or 200.
    static int32_t start(AuthState& state, const char* scheme, const char* user,
                         const char* password) noexcept;
    // The split start() makes: domain\user or user@domain at the first backslash or at sign, whichever comes
    // first, else the whole text is the user (null counts as ""). Both outputs are replaced. 0 or 200.
    static int32_t splitUser(const char* text, StringBuffer& user, StringBuffer& domain) noexcept;

    // Stores target and scheme; an empty challenge gives the NEGOTIATE message, else the CHALLENGE is
    // answered. The token is replaced only on success.
    static int32_t nextMessage(AuthState& state, StringBuffer& token, const char* scheme, const char* target,
                               const uint8_t* challenge, int32_t length,
                               RandomSource random = systemRandom) noexcept;

    static int32_t buildNegotiate(AuthState& state, StringBuffer& token) noexcept;
    static int32_t processChallenge(AuthState& state, StringBuffer& token, const uint8_t* challenge,
                                    int32_t length, RandomSource random = systemRandom) noexcept;

    // `out` becomes MD4 of the password's UTF-16LE form (converted from the ANSI code page). 0, 200 or 434.
    static int32_t ntHash(const StringBuffer& password, StringBuffer& out) noexcept;

    // Appends the 24-byte DES response: the 16-byte key zero-padded to 21 bytes, split into three 7-byte DES
    // keys, each encrypting the 8 data bytes. 0 or 200.
    static int32_t desResponse(StringBuffer& out, const uint8_t* key16, const uint8_t* data8) noexcept;
};

}  // namespace dorvane::components
