#pragma once
// The state of the library's own NTLM engine that every socket carries: the negotiate flags of the exchange
// and its texts. Data only: the operations are Ntlm's (components/security/ntlm.h). One socket's state
// belongs to that socket's thread. The password is wiped when the state is reset or destroyed.

#include <cstdint>

#include "components/runtime/string_buffer.h"

namespace dorvane::components {

struct AuthState {
    uint32_t negotiateFlags = 0;  // set by the NEGOTIATE message, adjusted by the CHALLENGE
    StringBuffer user;
    StringBuffer domain;
    StringBuffer password;
    StringBuffer workstation;
    StringBuffer target;
    StringBuffer errorText;
    StringBuffer scheme;

    AuthState() noexcept { scheme.assignString("NTLM"); }
    ~AuthState() { password.wipe(); }
    AuthState(const AuthState&) = delete;
    AuthState& operator=(const AuthState&) = delete;
};

}  // namespace dorvane::components
