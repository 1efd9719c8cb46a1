#pragma once
// One socket's HTTP Digest state: the parameters of the last challenge, the caller's credentials and request,
// the nonce count and the error text. Data only: the operations are DigestAuth's
// (components/security/digest_auth.h). Belongs to the socket's thread. The password is wiped, not just
// dropped, when replaced, reset or destroyed.

#include <cstdint>
#include <initializer_list>

#include "components/runtime/string_buffer.h"

namespace dorvane::components {

struct DigestState {
    StringBuffer realm;
    StringBuffer qop;
    StringBuffer algorithm;
    StringBuffer nonce;
    StringBuffer cnonce;
    StringBuffer opaque;
    StringBuffer user;
    StringBuffer password;
    StringBuffer uri;
    StringBuffer method;
    StringBuffer entityBody;
    StringBuffer errorText;
    uint32_t nonceCount = 0;

    DigestState() noexcept = default;
    ~DigestState() { password.wipe(); }
    DigestState(const DigestState&) = delete;
    DigestState& operator=(const DigestState&) = delete;

    // Null texts count as empty. 0 or 200.
    int32_t setCredentials(const char* userText, const char* passwordText) noexcept {
        password.wipe();
        if (int32_t rc = user.assignString(userText); rc != 0) return rc;
        return password.assignString(passwordText);
    }
    int32_t setRequest(const char* methodText, const char* uriText, const void* body,
                       int32_t bodyLength) noexcept {
        if (int32_t rc = method.assignString(methodText); rc != 0) return rc;
        if (int32_t rc = uri.assignString(uriText); rc != 0) return rc;
        return entityBody.assign(body, body ? bodyLength : 0);
    }
    // Empties every text and the nonce count.
    void reset() noexcept {
        password.wipe();
        for (StringBuffer* text : {&realm, &qop, &algorithm, &nonce, &cnonce, &opaque, &user, &password, &uri,
                                   &method, &entityBody, &errorText})
            text->clear();
        nonceCount = 0;
    }
};

}  // namespace dorvane::components
