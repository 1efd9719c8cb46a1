// HTTP Digest: the RFC 2617 example, the qop rule, nonce counts, quoting, the cases that give no header, and
// MD5 / MD5-sess with auth, auth-int and no qop against Python's hashlib.

#include "components/security/digest_auth.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "tests/components/crypto/crypto_test_support.h"

using namespace dorvane::components;
using namespace velmora_test;

namespace {

// Deterministic random source passed to parseChallenge. It repeats four fixed bytes to fill n, so
// a four-byte cnonce comes out hex-encoded as "0a4f113b". That keeps every response hash
// reproducible.
bool rfcCnonce(uint8_t* out, int32_t n) {
    static const uint8_t kBytes[] = {0x0a, 0x4f, 0x11, 0x3b};
    for (int32_t i = 0; i < n; ++i) out[i] = kBytes[i % 4];
    return true;
}
// Random source that always fails, used to check that parseChallenge returns 1 and sets the "no
// random source" error text.
bool brokenSource(uint8_t*, int32_t) { return false; }

// The challenge offers both qop values and an opaque value. The tests expect auth to be chosen and
// the opaque value to be echoed as the header's last field.
constexpr const char* kRfcChallenge =
    "realm=\"testrealm@host.com\", qop=\"auth,auth-int\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
    "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";

// The body pointer is null with length zero, so no body is hashed; any non-auth-int response
// ignores the body anyway.
void mufasa(DigestState& state) {
    state.setCredentials("Mufasa", "Circle Of Life");
    state.setRequest("GET", "/dir/index.html", nullptr, 0);
}

// Returns the built header as a string and reports errorText if the build fails. Each successful
// call advances the nonce count, so two calls give nc=00000001 and then nc=00000002.
std::string header(DigestState& state, bool withAlgorithm = false) {
    StringBuffer out;
    EXPECT_EQ(DigestAuth::buildAuthorization(state, out, withAlgorithm), 0) << state.errorText.data();
    return out.data();
}

}  // namespace

TEST(DigestAuth, Rfc2617ExampleAndNonceCount) {
    DigestState state;
    mufasa(state);
    ASSERT_EQ(DigestAuth::parseChallenge(state, kRfcChallenge, rfcCnonce), 0);
    EXPECT_STREQ(state.qop.data(), "auth");
    EXPECT_STREQ(state.cnonce.data(), "0a4f113b");
    const std::string common =
        "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
        "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
        "uri=\"/dir/index.html\", qop=\"auth\", ";
    // Field order is fixed: username, realm, nonce, uri, qop, nc, cnonce, response, then opaque.
    // nc is eight hex digits.
    EXPECT_EQ(header(state),
              common +
                  "nc=00000001, cnonce=\"0a4f113b\", response=\"6629fae49393a05397450978507c4ef1\", "
                  "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
    // The second build on the same state keeps the cnonce and only raises nc by one.
    const std::string second = header(state);
    EXPECT_NE(second.find("nc=00000002, cnonce=\"0a4f113b\""), std::string::npos) << second;
    // A new parse starts the count again.
    ASSERT_EQ(DigestAuth::parseChallenge(state, kRfcChallenge, rfcCnonce), 0);
    EXPECT_NE(header(state).find("nc=00000001"), std::string::npos);
}

// The first offered token is chosen. "authx" is taken as "auth", while other tokens are kept
// verbatim and refused only when the header is built. Matching is case-sensitive, so "AUTH" is
// refused.
TEST(DigestAuth, QopRule) {
    const struct {
        const char* offered;
        const char* chosen;
        int32_t result;
    } cases[] = {{"auth,auth-int", "auth", 0}, {"auth-int,auth", "auth-int", 0},
                 {"auth", "auth", 0},          {"auth-int", "auth-int", 0},
                 {"authx", "auth", 0},         {"token", "token", 1},
                 {"AUTH", "AUTH", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offered);
        DigestState state;
        mufasa(state);
        const std::string text = std::string("nonce=\"n\", qop=\"") + c.offered + "\"";
        ASSERT_EQ(DigestAuth::parseChallenge(state, text.c_str(), rfcCnonce), 0);
        EXPECT_STREQ(state.qop.data(), c.chosen);
        StringBuffer out;
        out.assignString("kept");
        // The buffer is prefilled, so a refused qop can be seen to leave it untouched and to
        // consume no nonce count.
        EXPECT_EQ(DigestAuth::buildAuthorization(state, out, false), c.result);
        if (c.result != 0) {
            EXPECT_STREQ(state.errorText.data(), "Digest authentication error: unknown qop value.");
            EXPECT_STREQ(out.data(), "kept");
            EXPECT_EQ(state.nonceCount, 0u);
        }
    }
}

// With no qop, no cnonce is drawn, and the header carries no qop, nc or cnonce. The response then
// uses the older nonce-only form.
TEST(DigestAuth, NoQopNoNonceNoUserAndUnknownAlgorithm) {
    DigestState state;
    mufasa(state);
    ASSERT_EQ(DigestAuth::parseChallenge(state, "realm=\"r\",nonce=\"abc\", algorithm=MD5", rfcCnonce), 0);
    EXPECT_TRUE(state.cnonce.isEmpty());
    const std::string h = header(state, true);
    EXPECT_EQ(h.find("qop="), std::string::npos);
    EXPECT_EQ(h.find("nc="), std::string::npos);
    EXPECT_EQ(h.find("cnonce="), std::string::npos);
    // With the flag set, the algorithm is written quoted, exactly as the challenge spelled it,
    // just before the response.
    EXPECT_NE(h.find(", algorithm=\"MD5\", response="), std::string::npos) << h;

    // The default algorithm is written as "md5" with the flag.
    ASSERT_EQ(DigestAuth::parseChallenge(state, "nonce=abc", rfcCnonce), 0);
    // An unquoted nonce is accepted too.
    EXPECT_NE(header(state, true).find("algorithm=\"md5\""), std::string::npos);

    // A missing or empty nonce is not an error: the call returns 0 and writes nothing, so the
    // prefilled text stays.
    for (const char* challenge : {"realm=\"r\"", "nonce=\"\""}) {
        ASSERT_EQ(DigestAuth::parseChallenge(state, challenge, rfcCnonce), 0);
        StringBuffer out;
        out.assignString("kept");
        EXPECT_EQ(DigestAuth::buildAuthorization(state, out, false), 0);
        EXPECT_STREQ(out.data(), "kept");
    }
    // A state with no credentials likewise returns 0 with an empty header.
    DigestState noUser;
    ASSERT_EQ(DigestAuth::parseChallenge(noUser, "nonce=abc", rfcCnonce), 0);
    StringBuffer out;
    EXPECT_EQ(DigestAuth::buildAuthorization(noUser, out, false), 0);
    EXPECT_TRUE(out.isEmpty());

    // Any algorithm other than the MD5 forms fails with code 1 and leaves the buffer empty.
    ASSERT_EQ(DigestAuth::parseChallenge(state, "nonce=abc, algorithm=SHA-256", rfcCnonce), 0);
    EXPECT_EQ(DigestAuth::buildAuthorization(state, out, true), 1);
    EXPECT_STREQ(state.errorText.data(), "Digest authentication error: unknown algorithm.");
    EXPECT_TRUE(out.isEmpty());
}

// Parameter names match case-insensitively and leading whitespace is skipped. Quoted values keep
// their commas, and a repeated name overwrites the earlier value. Credentials and request values
// are copied into the header as given.
TEST(DigestAuth, ParsingNamesValuesAndQuoting) {
    DigestState state;
    state.setCredentials("a,b", "pw");
    state.setRequest("CONNECT", "host,1:443", nullptr, 0);
    ASSERT_EQ(DigestAuth::parseChallenge(state,
                                         "\tREALM=\"x, y\",Nonce=first, stale=FALSE, nonce=\"n,2\", "
                                         "OPAQUE=\"o\", domain=\"/a /b\"",
                                         rfcCnonce),
              0);
    EXPECT_STREQ(state.realm.data(), "x, y");
    EXPECT_STREQ(state.nonce.data(), "n,2");  // the later occurrence wins
    EXPECT_STREQ(state.opaque.data(), "o");
    const std::string h = header(state);
    EXPECT_EQ(
        h.rfind("Digest username=\"a,b\", realm=\"x, y\", nonce=\"n,2\", uri=\"host,1:443\", response=\"", 0),
        0u)
        << h;
    // The header ends with the opaque field; ", opaque=\"o\"" is 12 characters.
    EXPECT_EQ(h.substr(h.size() - 12), ", opaque=\"o\"") << h;
    // Ragged input never reads past the end.
    for (const char* text :
         {"", "   ", "realm", "realm=\"open", "nonce=", "=x", ",,,", static_cast<const char*>(nullptr)})
        EXPECT_EQ(DigestAuth::parseChallenge(state, text, rfcCnonce), 0);
    // Reset empties everything, inputs included.
    state.reset();
    // reset clears the caller's credentials and uri as well as the parsed challenge, so both must
    // be set again before the next use.
    EXPECT_TRUE(state.user.isEmpty() && state.password.isEmpty() && state.uri.isEmpty() &&
                state.nonce.isEmpty());
}

// Without a source argument, parseChallenge uses its default random source. Four bytes give eight
// hex characters, and two states get different values.
TEST(DigestAuth, CnonceIsRandomAndAFailedSourceIsReported) {
    DigestState a, b;
    ASSERT_EQ(DigestAuth::parseChallenge(a, "nonce=n, qop=auth"), 0);
    ASSERT_EQ(DigestAuth::parseChallenge(b, "nonce=n, qop=auth"), 0);
    EXPECT_EQ(a.cnonce.length(), 8);
    EXPECT_NE(std::string(a.cnonce.data()), std::string(b.cnonce.data()));
    // A failing source makes the parse return 1 even though the challenge itself is valid.
    EXPECT_EQ(DigestAuth::parseChallenge(a, "nonce=n, qop=auth", brokenSource), 1);
    EXPECT_STREQ(a.errorText.data(), "Digest authentication error: no random source.");
}

TEST(DigestAuth, ResponsesAgreeWithHashlib) {
    struct Case {
        const char* algorithm;
        const char* qop;
        const char* body;
    };
    const Case cases[] = {
        {"MD5", "auth", ""},          {"MD5-sess", "auth", ""}, {"md5-SESS", "auth-int", "x=1"},
        {"MD5", "auth-int", "hello"}, {"MD5", "auth-int", ""},  {"MD5", "", ""},
        {"MD5-sess", "", ""}};
    std::ostringstream script;
    // In the script, A1 hashes user:realm:password; for MD5-sess, the lowercase algorithm name
    // triggers a rehash with nonce and cnonce. A2 appends the body hash only for auth-int. The
    // middle part nc:cnonce:qop appears only when a qop is present.
    script << "import hashlib\n"
              "h = lambda s: hashlib.md5(s.encode()).hexdigest()\n"
              "def r(alg, qop, body, nc):\n"
              "    a1 = h('u:realm:secret pw')\n"
              "    if alg.lower() == 'md5-sess': a1 = h(a1 + ':nonce:' + ('0a4f113b' if qop else ''))\n"
              "    a2 = 'POST:/p?q' + (':' + h(body) if qop == 'auth-int' else '')\n"
              "    mid = 'nonce:' + ('%08x:0a4f113b:%s:' % (nc, qop) if qop else '')\n"
              "    return h(a1 + ':' + mid + h(a2))\n";
    // One printed line per case and per nc of 1 and 2, in the same order the checks below read
    // them back.
    for (const auto& c : cases)
        for (int nc = 1; nc <= 2; ++nc)
            script << "print(r('" << c.algorithm << "', '" << c.qop << "', '" << c.body << "', " << nc
                   << "))\n";
    // mkdtemp replaces the X characters and creates the folder, which is removed once the script's
    // output is captured.
    char folder[] = "/tmp/digest_testXXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    writeFile(std::string(folder) + "/digest.py", script.str());
    std::istringstream expected(runCommand(std::string(kPython) + " " + folder + "/digest.py"));
    std::system(("rm -rf " + std::string(folder)).c_str());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.algorithm) + " " + c.qop + " " + c.body);
        DigestState state;
        state.setCredentials("u", "secret pw");
        state.setRequest("POST", "/p?q", c.body, int32_t(std::strlen(c.body)));
        // The qop parameter is left out entirely when empty, so the no-qop path is exercised.
        const std::string text = std::string("realm=realm, nonce=nonce, algorithm=") + c.algorithm +
                                 (*c.qop ? std::string(", qop=") + c.qop : std::string());
        ASSERT_EQ(DigestAuth::parseChallenge(state, text.c_str(), rfcCnonce), 0);
        for (int nc = 1; nc <= 2; ++nc) {
            std::string line;
            // Each build consumes the next expected line, so the loop order must match the
            // script's print order exactly.
            ASSERT_TRUE(std::getline(expected, line));
            const std::string h = header(state);
            EXPECT_NE(h.find("response=\"" + line + "\""), std::string::npos) << h;
        }
    }
}

// The single-buffer form of the empty string must give the standard MD5 digest of no input. The
// two-buffer form hashes its parts joined by a colon, so it must equal the hash of "a:b".
TEST(DigestAuth, Md5HexForms) {
    StringBuffer out, a, b;
    EXPECT_EQ(DigestAuth::md5Hex("", 0, out), 0);
    EXPECT_STREQ(out.data(), "d41d8cd98f00b204e9800998ecf8427e");
    a.assignString("a");
    b.assignString("b");
    EXPECT_EQ(DigestAuth::md5Hex(a, b, out), 0);
    StringBuffer joined;
    DigestAuth::md5Hex("a:b", 3, joined);
    EXPECT_STREQ(out.data(), joined.data());
}
