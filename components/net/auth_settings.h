#pragma once
// The authentication object every socket carries, as data (the operations are AuthSession's and SspiAuth's,
// components/security): AuthSettings, the state of an exchange through a system security package (the token
// buffer, the texts, the identity that points into them, the SSPI handles), beside AuthState, the library's
// own NTLM engine, with UseSystemSSPI choosing between them and the channel-bindings flag (set in the TLS
// edition, from the system's version, by the socket).
//
// release() deletes the context and frees the credentials through the module's SSPI table (nothing when a
// handle is not held or its entry is empty); the socket runs it before its members go, so the handles go
// before the texts. The password is wiped when it is replaced and when the record goes. One object belongs to
// its socket's thread. Never throws.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "components/net/auth_state.h"
#include "components/net/tls_settings.h"
#include "components/runtime/string_buffer.h"
#include "platform/win32/sspi.h"

namespace dorvane::components {

struct Module;

struct AuthSettings {
    static constexpr int32_t kTokenBufferSize = 4096;

    // Each output token of the package: kTokenBufferSize bytes, made at the first step that needs them (most
    // sockets never authenticate, and a daemon holds thousands of them).
    std::unique_ptr<uint8_t[]> tokenBuffer;
    StringBuffer errorText;
    StringBuffer package;  // "NTLM" after construction
    StringBuffer user;
    StringBuffer domain;
    StringBuffer password;
    win32::SEC_WINNT_AUTH_IDENTITY_A identity{};  // points into user, domain and password while in use
    SspiHandles handles;

    AuthSettings() noexcept {
        package.assignString("NTLM");
        identity.Flags = win32::SEC_WINNT_AUTH_IDENTITY_ANSI;
    }
    ~AuthSettings() {
        password.wipe();
        wipeToken();
    }
    AuthSettings(const AuthSettings&) = delete;
    AuthSettings& operator=(const AuthSettings&) = delete;

    void release(const Module* module) noexcept {
        handles.deleteContext(module);
        handles.freeCredentials(module);
    }
    // The token buffer, made when missing; null when memory runs out.
    uint8_t* tokenArea() noexcept {
        if (!tokenBuffer) tokenBuffer.reset(new (std::nothrow) uint8_t[kTokenBufferSize]);
        return tokenBuffer.get();
    }
    void wipeToken() noexcept {
        volatile uint8_t* p = tokenBuffer.get();
        for (int32_t i = 0; p != nullptr && i < kTokenBufferSize; ++i) p[i] = 0;
    }
};

// The authentication object of a socket.
struct SocketAuth {
    AuthSettings settings;
    AuthState state;
    bool useSystemSspi = true;  // UseSystemSSPI: the system's package (settings), else the own NTLM (state)
    bool channelBindings = false;  // ExtendedProtection: a step with a challenge adds the TLS bindings

    void release(const Module* module) noexcept { settings.release(module); }
};

}  // namespace dorvane::components
