/*
 * Implements the client side of HTTP Digest authentication over a DigestState. parseChallenge
 * fills the challenge fields and draws the cnonce. buildAuthorization writes the header value and
 * calls computeResponse, which chains md5Hex hashes into the response. parseChallenge resets the
 * nonce count and cnonce that later headers use. Each header raises the count before hashing, so
 * the nc it writes and the nc it hashes are the same number.
 */
#include "components/security/digest_auth.h"

#include <strings.h>

#include <cstring>
#include <initializer_list>

#include "components/crypto/md5.h"

namespace dorvane::components {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The first `c` in from .. end, or end.
const char* findIn(const char* from, const char* end, char c) {
    while (from < end && *from != c) ++from;
    return from;
}

// Maps a parameter name to the DigestState field it fills, through a table of pointers to members.
// Lengths must match before the case-blind compare, so "realms" or "rea" find nothing. Null means
// the pair is read but dropped. cnonce is not in the table, so a challenge can never set it.
StringBuffer* parameterNamed(DigestState& state, const char* name, size_t length) {
    struct Entry {
        const char* name;
        StringBuffer DigestState::*member;
    };
    static constexpr Entry kParameters[] = {{"realm", &DigestState::realm},
                                            {"qop", &DigestState::qop},
                                            {"algorithm", &DigestState::algorithm},
                                            {"nonce", &DigestState::nonce},
                                            {"opaque", &DigestState::opaque}};
    for (const auto& p : kParameters)
        if (std::strlen(p.name) == length && strncasecmp(p.name, name, length) == 0)
            return &(state.*p.member);
    return nullptr;
}

// One name of several offered: "auth" when the list starts with it, else auth-int when offered anywhere,
// else auth; anything else stays as given and is refused when a header is built.
int32_t narrowQop(StringBuffer& qop) {
    // Checked before the searches below, because "auth,auth-int" contains auth-int and would
    // otherwise narrow to it.
    if (qop.startsWith("auth,")) return qop.assignString("auth");
    if (qop.find("auth-int", 0) >= 0) return qop.assignString("auth-int");
    // Any other value containing "auth", such as "auth-conf", also becomes auth.
    if (qop.find("auth", 0) >= 0) return qop.assignString("auth");
    return 0;
}

// Writes exactly eight lower-case hex digits, most significant nibble first, with no terminator: 1
// gives "00000001" and 26 gives "0000001a".
int32_t appendCount(StringBuffer& out, uint32_t count) {
    char digits[9];
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) digits[i] = kHex[count >> (28 - 4 * i) & 15];
    return out.append(digits, 8);
}

bool knownAlgorithm(const StringBuffer& algorithm) {
    return algorithm.equalsIgnoreCase("md5") || algorithm.equalsIgnoreCase("md5-sess");
}

// Stores the message in the state and returns 1, the code the header gives for these refusals.
int32_t fail(DigestState& state, const char* text) {
    state.errorText.assignString(text);
    return 1;
}

}  // namespace

// A null pointer or a length of zero or less hashes the empty input. out is cleared first, so it
// holds only the new digest, two hex digits per byte.
int32_t DigestAuth::md5Hex(const void* bytes, int32_t length, StringBuffer& out) noexcept {
    Md5Context context;
    md5Init(context);
    if (bytes && length > 0) md5Update(context, bytes, size_t(length));
    const uint8_t* digest = md5Final(context);
    out.clear();
    return out.appendHexBytes(digest, kMd5DigestBytes);
}

// Hashes a, one ":" and b as a single stream, so no joined copy of the two strings is built.
int32_t DigestAuth::md5Hex(const StringBuffer& a, const StringBuffer& b, StringBuffer& out) noexcept {
    Md5Context context;
    md5Init(context);
    md5Update(context, a.data(), size_t(a.length()));
    md5Update(context, ":", 1);
    md5Update(context, b.data(), size_t(b.length()));
    const uint8_t* digest = md5Final(context);
    out.clear();
    return out.appendHexBytes(digest, kMd5DigestBytes);
}

int32_t DigestAuth::parseChallenge(DigestState& state, const char* text, RandomSource random) noexcept {
    // cnonce is cleared because the draw below appends to it. user, password, method, uri and
    // entityBody are left as the caller set them.
    for (StringBuffer* p : {&state.realm, &state.qop, &state.nonce, &state.cnonce, &state.opaque}) p->clear();
    if (int32_t rc = state.algorithm.assignString("md5"); rc != 0) return rc;
    state.nonceCount = 0;
    const char* p = text ? text : "";
    const char* end = p + std::strlen(p);
    while (p < end) {
        while (p < end && isBlank(*p)) ++p;
        if (p == end) break;
        const char* equals = findIn(p, end, '=');
        // A trailing fragment with no '=' ends the parse, and the pairs read before it are kept.
        if (equals == end) break;
        const char* nameEnd = equals;
        while (nameEnd > p && isBlank(nameEnd[-1])) --nameEnd;
        StringBuffer* target = parameterNamed(state, p, size_t(nameEnd - p));
        const char* value = equals + 1;
        const char* valueEnd;
        // A quoted value runs to the next double quote, with no escapes; an unclosed quote takes
        // the rest of the text. Blanks and one comma after the closing quote are then skipped.
        if (value < end && *value == '"') {
            ++value;
            valueEnd = findIn(value, end, '"');
            p = valueEnd < end ? valueEnd + 1 : end;
            while (p < end && isBlank(*p)) ++p;
            if (p < end && *p == ',') ++p;
        } else {
            // An unquoted value runs to the next comma and loses its trailing blanks. Blanks right
            // after '=' stay in the value.
            valueEnd = findIn(value, end, ',');
            p = valueEnd < end ? valueEnd + 1 : end;
            while (valueEnd > value && isBlank(valueEnd[-1])) --valueEnd;
        }
        if (target)
            if (int32_t rc = target->assign(value, int32_t(valueEnd - value)); rc != 0) return rc;
    }
    if (int32_t rc = narrowQop(state.qop); rc != 0) return rc;
    // Any non-empty qop draws a cnonce, even one buildAuthorization will refuse. With no qop the
    // cnonce stays empty and the response takes the shorter form without nc, cnonce and qop.
    if (!state.qop.isEmpty()) {
        uint8_t bytes[4];
        // A failed draw leaves the other parsed fields in place with an empty cnonce.
        if (!random(bytes, 4)) return fail(state, "Digest authentication error: no random source.");
        if (int32_t rc = state.cnonce.appendHexBytes(bytes, 4); rc != 0) return rc;
    }
    return 0;
}

// The response is MD5(HA1 ":" nonce ":" [nc ":" cnonce ":" qop ":"] HA2), each part in lower-case
// hex. It reads nonceCount as it stands.
int32_t DigestAuth::computeResponse(DigestState& state, StringBuffer& out) noexcept {
    StringBuffer a1, a2, ha1, ha2, middle;
    int32_t rc = 0;
    // An unknown algorithm makes HA1 the hash of the empty input. buildAuthorization refuses such
    // a state before calling here, so only a direct call gets that result.
    if (knownAlgorithm(state.algorithm)) {
        StringBuffer userRealm;
        if (rc == 0) rc = userRealm.appendBuffer(state.user);
        if (rc == 0) rc = userRealm.appendString(":");
        if (rc == 0) rc = userRealm.appendBuffer(state.realm);
        // a1 becomes the hex MD5 of user ":" realm ":" password, which is plain MD5's HA1.
        if (rc == 0) rc = md5Hex(userRealm, state.password, a1);
        if (rc == 0 && !state.algorithm.equalsIgnoreCase("md5")) {
            // MD5-sess: the session key H(user:realm:password) ":" nonce ":" cnonce, hashed below.
            if (rc == 0) rc = a1.appendString(":");
            if (rc == 0) rc = a1.appendBuffer(state.nonce);
            if (rc == 0) rc = a1.appendString(":");
            if (rc == 0) rc = a1.appendBuffer(state.cnonce);
            if (rc == 0) rc = md5Hex(a1.data(), a1.length(), ha1);
        } else if (rc == 0) {
            rc = ha1.copyFrom(a1);
        }
        // a1 here and ha1 at the end hold values derived from the password, so both are wiped
        // before the buffers go.
        a1.wipe();
    } else if (rc == 0) {
        rc = md5Hex("", 0, ha1);
    }
    if (rc == 0) rc = a2.appendBuffer(state.method);
    if (rc == 0) rc = a2.appendString(":");
    if (rc == 0) rc = a2.appendBuffer(state.uri);
    // auth-int appends ":" and the hex MD5 of the entity body; an empty body hashes the empty
    // input.
    if (rc == 0 && state.qop.equals("auth-int")) {
        StringBuffer bodyHash;
        rc = md5Hex(state.entityBody.data(), state.entityBody.length(), bodyHash);
        if (rc == 0) rc = a2.appendString(":");
        if (rc == 0) rc = a2.appendBuffer(bodyHash);
    }
    if (rc == 0) rc = md5Hex(a2.data(), a2.length(), ha2);
    if (rc == 0) rc = middle.appendBuffer(state.nonce);
    if (rc == 0) rc = middle.appendString(":");
    // With no qop the middle part is only nonce ":", giving MD5(HA1:nonce:HA2).
    if (rc == 0 && !state.qop.isEmpty()) {
        rc = appendCount(middle, state.nonceCount);
        if (rc == 0) rc = middle.appendString(":");
        if (rc == 0) rc = middle.appendBuffer(state.cnonce);
        if (rc == 0) rc = middle.appendString(":");
        if (rc == 0) rc = middle.appendBuffer(state.qop);
        if (rc == 0) rc = middle.appendString(":");
    }
    if (rc == 0) rc = middle.appendBuffer(ha2);
    // md5Hex supplies the ':' between HA1 and the middle part, so middle must not begin with one.
    if (rc == 0) rc = md5Hex(ha1, middle, out);
    ha1.wipe();
    return rc;
}

int32_t DigestAuth::buildAuthorization(DigestState& state, StringBuffer& out, bool withAlgorithm) noexcept {
    if (state.nonce.isEmpty() || state.user.isEmpty()) return 0;
    // Checked before qop and before any text is built, so a refusal leaves out and nonceCount
    // unchanged.
    if (!knownAlgorithm(state.algorithm))
        return fail(state, "Digest authentication error: unknown algorithm.");
    const bool withQop = !state.qop.isEmpty();
    if (withQop && !state.qop.equals("auth") && !state.qop.equals("auth-int"))
        return fail(state, "Digest authentication error: unknown qop value.");
    // The value is assembled here and appended to out only at the end, so a failure leaves out as
    // it was.
    StringBuffer header;
    int32_t rc = header.appendString("Digest username=");
    if (rc == 0) rc = header.appendQuoted(state.user.data());
    if (rc == 0) rc = header.appendString(", realm=");
    if (rc == 0) rc = header.appendQuoted(state.realm.data());
    if (rc == 0) rc = header.appendString(", nonce=");
    if (rc == 0) rc = header.appendQuoted(state.nonce.data());
    if (rc == 0) rc = header.appendString(", uri=");
    if (rc == 0) rc = header.appendQuoted(state.uri.data());
    if (rc == 0 && withAlgorithm) {
        rc = header.appendString(", algorithm=");
        if (rc == 0) rc = header.appendQuoted(state.algorithm.data());
    }
    // A failure up to here returns before the nonce count is raised.
    if (rc != 0) return rc;
    if (withQop) {
        // Raised before computeResponse reads it, so the first header after a parse sends
        // nc=00000001 and hashes that same value.
        ++state.nonceCount;
        rc = header.appendString(", qop=");
        if (rc == 0) rc = header.appendQuoted(state.qop.data());
        if (rc == 0) rc = header.appendString(", nc=");
        // nc is written bare, not between quotes.
        if (rc == 0) rc = appendCount(header, state.nonceCount);
        if (rc == 0) rc = header.appendString(", cnonce=");
        if (rc == 0) rc = header.appendQuoted(state.cnonce.data());
    }
    StringBuffer response;
    if (rc == 0) rc = computeResponse(state, response);
    if (rc == 0) rc = header.appendString(", response=");
    if (rc == 0) rc = header.appendQuoted(response.data());
    // opaque is echoed only when the challenge supplied one.
    if (rc == 0 && !state.opaque.isEmpty()) {
        rc = header.appendString(", opaque=");
        if (rc == 0) rc = header.appendQuoted(state.opaque.data());
    }
    if (rc == 0) rc = out.appendBuffer(header);
    return rc;
}

}  // namespace dorvane::components
