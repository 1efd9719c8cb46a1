// The own NTLM engine: the NEGOTIATE layout, the user-name split, the AUTHENTICATE message for the published
// NTLMv1 example with extended session security, agreement with python3-ntlm-auth over seeded random inputs,
// the flag adjustments, the refused CHALLENGE messages (the four checks and every kind of truncation), and
// fresh client challenges per exchange.

#include "components/security/ntlm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "tests/components/crypto/crypto_test_support.h"

using namespace dorvane::components;
using namespace velmora_test;

namespace {

bool fixedAa(uint8_t* out, int32_t n) {
    for (int32_t i = 0; i < n; ++i) out[i] = 0xAA;
    return true;
}

uint8_t gInjected[8];
bool injected(uint8_t* out, int32_t n) {
    static int next = 0;
    for (int32_t i = 0; i < n; ++i) out[i] = gInjected[next++ % 8];
    return true;
}

uint32_t le(const StringBuffer& b, int32_t at, int32_t width) {
    uint32_t v = 0;
    for (int32_t i = width - 1; i >= 0; --i) v = v << 8 | b.bytes()[at + i];
    return v;
}

// The payload of the security-buffer field at `at`.
Bytes field(const StringBuffer& b, int32_t at) {
    const uint32_t length = le(b, at, 2), offset = le(b, at + 4, 4);
    EXPECT_EQ(le(b, at + 2, 2), length);
    EXPECT_LE(offset + length, uint32_t(b.length()));
    return Bytes(b.bytes() + offset, b.bytes() + offset + length);
}

Bytes utf16(const std::string& text) {
    Bytes out;
    for (char c : text) {
        out.push_back(uint8_t(c));
        out.push_back(0);
    }
    return out;
}

void putLe(Bytes& b, size_t at, uint32_t value, int width) {
    for (int i = 0; i < width; ++i) b[at + size_t(i)] = uint8_t(value >> (8 * i));
}

// A CHALLENGE of the full 56-byte layout, then the target name and target info.
Bytes challengeMessage(uint32_t flags, const Bytes& serverChallenge, const Bytes& targetName = utf16("DOM"),
                       const Bytes& targetInfo = Bytes{2, 0, 6, 0, 'D', 0, 'O', 0, 'M', 0, 0, 0, 0, 0}) {
    Bytes m(56, 0);
    std::memcpy(m.data(), "NTLMSSP", 8);
    putLe(m, 8, 2, 4);
    putLe(m, 12, uint32_t(targetName.size()), 2);
    putLe(m, 14, uint32_t(targetName.size()), 2);
    putLe(m, 16, 56, 4);
    putLe(m, 20, flags, 4);
    std::memcpy(m.data() + 24, serverChallenge.data(), 8);
    putLe(m, 40, uint32_t(targetInfo.size()), 2);
    putLe(m, 42, uint32_t(targetInfo.size()), 2);
    putLe(m, 44, uint32_t(56 + targetName.size()), 4);
    for (uint8_t b : targetName) m.push_back(b);
    for (uint8_t b : targetInfo) m.push_back(b);
    return m;
}

int32_t answer(AuthState& state, StringBuffer& token, const Bytes& challenge, RandomSource random = fixedAa) {
    return Ntlm::nextMessage(state, token, "NTLM", "proxy.example", challenge.data(),
                             int32_t(challenge.size()), random);
}

}  // namespace

TEST(Ntlm, NegotiateLayout) {
    AuthState state;
    StringBuffer token;
    ASSERT_EQ(Ntlm::start(state, "NTLM", "user", "pw"), 0);
    ASSERT_EQ(Ntlm::nextMessage(state, token, "NTLM", "host", nullptr, 0), 0);
    EXPECT_EQ(toHex(token),
              "4e544c4d53535000"
              "01000000"
              "078208a2"
              "0000000000000000"
              "0000000000000000"
              "000000000000000f");
    EXPECT_EQ(state.negotiateFlags, 0xA2088207u);
    EXPECT_STREQ(state.target.data(), "host");

    ASSERT_EQ(Ntlm::start(state, "NTLM", "EXAMPLE\\user", "pw"), 0);
    ASSERT_EQ(Ntlm::buildNegotiate(state, token), 0);
    ASSERT_EQ(token.length(), 47);
    EXPECT_EQ(le(token, 12, 4), 0xA2089207u);
    EXPECT_EQ(le(token, 16, 2), 7u);
    EXPECT_EQ(le(token, 20, 4), 40u);
    EXPECT_EQ(std::string(token.data() + 40, 7), "EXAMPLE");
    EXPECT_EQ(state.negotiateFlags, 0xA2088207u);

    state.workstation.assignString("WS");
    ASSERT_EQ(Ntlm::buildNegotiate(state, token), 0);
    EXPECT_EQ(token.length(), 49);
    EXPECT_EQ(le(token, 12, 4), 0xA208B207u);
    EXPECT_EQ(le(token, 28, 4), 47u);
}

TEST(Ntlm, UserNameSplit) {
    const struct {
        const char* text;
        const char* user;
        const char* domain;
    } cases[] = {{"DOM\\bob", "bob", "DOM"},
                 {"bob@dom.example", "bob", "dom.example"},
                 {"bob@dom\\x", "bob", "dom\\x"},
                 {"DOM\\bob@x", "bob@x", "DOM"},
                 {"bob", "bob", ""},
                 {"", "", ""},
                 {"\\bob", "bob", ""},
                 {"bob@", "bob", ""}};
    for (const auto& c : cases) {
        AuthState state;
        state.domain.assignString("stale");
        ASSERT_EQ(Ntlm::start(state, "NTLM", c.text, "pw"), 0);
        EXPECT_STREQ(state.user.data(), c.user) << c.text;
        EXPECT_STREQ(state.domain.data(), c.domain) << c.text;
        EXPECT_STREQ(state.password.data(), "pw");
    }
}

TEST(Ntlm, PublishedNtlmV1ExampleWithExtendedSessionSecurity) {
    AuthState state;
    StringBuffer token;
    ASSERT_EQ(Ntlm::start(state, "NTLM", "Domain\\User", "Password"), 0);
    ASSERT_EQ(Ntlm::buildNegotiate(state, token), 0);
    ASSERT_EQ(answer(state, token, challengeMessage(0x201, fromHex("0123456789abcdef"))), 0)
        << state.errorText.data();
    EXPECT_EQ(toHex(token.bytes(), 12), "4e544c4d5353500003000000");
    EXPECT_EQ(toHex(field(token, 20)), "7537f803ae367128ca458204bde7caf81e97ed2683267232");
    EXPECT_EQ(toHex(field(token, 12)), "aaaaaaaaaaaaaaaa00000000000000000000000000000000");
    EXPECT_EQ(field(token, 28), utf16("Domain"));
    EXPECT_EQ(field(token, 36), utf16("User"));
    EXPECT_TRUE(field(token, 44).empty());
    EXPECT_EQ(toHex(token.bytes() + 52, 8), "0000000000000000");
    EXPECT_EQ(le(token, 60, 4), 0xA2088205u);  // Unicode from the server: OEM is dropped
    EXPECT_EQ(toHex(token.bytes() + 64, 8), "000000000000000f");
    // Payload order: domain, user, workstation, LM, NT.
    EXPECT_EQ(le(token, 32, 4), 72u);
    EXPECT_EQ(le(token, 40, 4), 84u);
    EXPECT_EQ(le(token, 16, 4), 92u);
    EXPECT_EQ(le(token, 24, 4), 116u);
    EXPECT_EQ(token.length(), 140);

    // REQUEST_TARGET from the server adds TARGET_INFO.
    ASSERT_EQ(Ntlm::buildNegotiate(state, token), 0);
    ASSERT_EQ(answer(state, token, challengeMessage(0x205, fromHex("0123456789abcdef"))), 0);
    EXPECT_EQ(le(token, 60, 4), 0xA2888205u);
    // OEM alone keeps OEM.
    ASSERT_EQ(Ntlm::buildNegotiate(state, token), 0);
    ASSERT_EQ(answer(state, token, challengeMessage(0x80002, fromHex("0123456789abcdef"))), 0);
    EXPECT_EQ(le(token, 60, 4), 0xA2088207u);
}

TEST(Ntlm, EmptyUserGivesZeroUserField) {
    AuthState state;
    StringBuffer token;
    ASSERT_EQ(Ntlm::start(state, "NTLM", "", "Password"), 0);
    ASSERT_EQ(Ntlm::buildNegotiate(state, token), 0);
    ASSERT_EQ(answer(state, token, challengeMessage(0x201, fromHex("0123456789abcdef"))), 0);
    EXPECT_EQ(toHex(token.bytes() + 36, 8), "0000000000000000");
    EXPECT_EQ(toHex(token.bytes() + 28, 8), "0000000000000000");
    EXPECT_EQ(token.length(), 72 + 48);
}

TEST(Ntlm, ResponsesAgreeWithNtlmAuth) {
    std::mt19937 random(7131);
    struct Case {
        std::string password;
        Bytes server, client;
    };
    std::vector<Case> cases;
    std::ostringstream script;
    script << "import hashlib\n"
              "from Cryptodome.Hash import MD4\n"
              "_new = hashlib.new\n"
              "def new(name, data=b'', **kw):\n"
              "    if name.lower() == 'md4':\n"
              "        h = MD4.new(); h.update(data); return h\n"
              "    return _new(name, data, **kw)\n"
              "hashlib.new = new  # the system's OpenSSL has MD4 only in its legacy provider\n"
              "from ntlm_auth.compute_response import ComputeResponse as C\n";
    for (int n = 0; n < 40; ++n) {
        Case c;
        const int length = int(random() % 30);
        for (int i = 0; i < length; ++i) c.password += char(' ' + random() % 95);
        c.server.resize(8);
        c.client.resize(8);
        for (auto& b : c.server) b = uint8_t(random());
        for (auto& b : c.client) b = uint8_t(1 + random() % 255);
        script << "print(C._get_NTLM2_response(bytes.fromhex('"
               << toHex(Bytes(c.password.begin(), c.password.end())) << "').decode(), bytes.fromhex('"
               << toHex(c.server) << "'), bytes.fromhex('" << toHex(c.client)
               << "'))[0].hex(), C._get_LMv1_with_session_security_response(bytes.fromhex('"
               << toHex(c.client) << "')).hex())\n";
        cases.push_back(c);
    }
    char folder[] = "/tmp/ntlm_testXXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    writeFile(std::string(folder) + "/ntlm.py", script.str());
    std::istringstream expected(runCommand(std::string(kPython) + " " + folder + "/ntlm.py"));
    std::system(("rm -rf " + std::string(folder)).c_str());
    for (const auto& c : cases) {
        std::string nt, lm;
        ASSERT_TRUE(expected >> nt >> lm);
        AuthState state;
        StringBuffer token;
        ASSERT_EQ(Ntlm::start(state, "NTLM", "u", c.password.c_str()), 0);
        ASSERT_EQ(Ntlm::buildNegotiate(state, token), 0);
        std::memcpy(gInjected, c.client.data(), 8);
        ASSERT_EQ(answer(state, token, challengeMessage(0x80201, c.server), injected), 0);
        EXPECT_EQ(toHex(field(token, 20)), nt) << c.password;
        EXPECT_EQ(toHex(field(token, 12)), lm);
    }
}

TEST(Ntlm, RefusedChallenges) {
    const Bytes good = challengeMessage(0x205, fromHex("0123456789abcdef"));
    const std::string prefix = "Could not process server's NTLM authentication token: ";
    struct Case {
        std::string name;
        Bytes message;
        std::string text;
    };
    std::vector<Case> cases;
    auto with = [&](size_t at, uint32_t value, int width) {
        Bytes m = good;
        putLe(m, at, value, width);
        return m;
    };
    Bytes badSignature = good;
    badSignature[3] = 'X';
    cases.push_back({"signature", badSignature, "invalid signature."});
    cases.push_back({"short signature", Bytes{'N', 'T', 'X'}, "invalid signature."});
    cases.push_back({"type 3", with(8, 3, 4), "invalid message type."});
    cases.push_back({"no charset", with(20, 0x200, 4), "no charset negotiated."});
    cases.push_back({"no NTLM", with(20, 0x1, 4), "no NTLM version negotiated."});
    // Cut inside every fixed field (the message may end only where a later optional field would start).
    for (size_t cut : {size_t(1), size_t(7), size_t(8), size_t(11), size_t(12), size_t(15), size_t(19),
                       size_t(20), size_t(23), size_t(24), size_t(31), size_t(33), size_t(39), size_t(41),
                       size_t(47), size_t(49), size_t(55)})
        cases.push_back({"cut at " + std::to_string(cut), Bytes(good.begin(), good.begin() + long(cut)),
                         "invalid message length."});
    cases.push_back(
        {"target name past the end", with(16, uint32_t(good.size()) - 2, 4), "invalid message length."});
    cases.push_back({"target name too long", with(12, 0xFFFF, 2), "invalid message length."});
    cases.push_back({"target name offset overflows", with(16, 0xFFFFFFFF, 4), "invalid message length."});
    cases.push_back(
        {"target info past the end", with(44, uint32_t(good.size()), 4), "invalid message length."});
    cases.push_back({"target info offset overflows", with(44, 0xFFFFFFF0, 4), "invalid message length."});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AuthState state;
        StringBuffer token;
        token.assignString("kept");
        ASSERT_EQ(Ntlm::start(state, "NTLM", "u", "p"), 0);
        state.negotiateFlags = Ntlm::kNegotiateFlags;
        // A copy of exactly the message's size, so ASan sees any read past its end.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[c.message.size()]);
        std::memcpy(exact.get(), c.message.data(), c.message.size());
        EXPECT_EQ(Ntlm::processChallenge(state, token, exact.get(), int32_t(c.message.size()), fixedAa), -1);
        EXPECT_EQ(state.errorText.data(), prefix + c.text);
        EXPECT_STREQ(token.data(), "kept");
    }
    // Older layouts that end before Reserved, before TargetInfoFields or before Version are answered, and the
    // target name is checked only when the server sends it.
    for (size_t end : {size_t(32), size_t(40), size_t(48)}) {
        AuthState state;
        StringBuffer token;
        // REQUEST_TARGET with an empty name whose offset points past the short message: nothing is read.
        Bytes m = challengeMessage(0x205, fromHex("0123456789abcdef"), Bytes{}, Bytes{});
        m.resize(end);
        EXPECT_EQ(answer(state, token, m), 0) << end;
    }
}

TEST(Ntlm, ExchangesDrawDifferentClientChallenges) {
    std::string seen[2];
    for (auto& lm : seen) {
        AuthState state;
        StringBuffer token;
        ASSERT_EQ(Ntlm::start(state, "NTLM", "u", "p"), 0);
        ASSERT_EQ(Ntlm::buildNegotiate(state, token), 0);
        ASSERT_EQ(answer(state, token, challengeMessage(0x201, fromHex("0123456789abcdef")), systemRandom),
                  0);
        const Bytes response = field(token, 12);
        for (int i = 0; i < 8; ++i) EXPECT_NE(response[size_t(i)], 0);
        lm = toHex(response);
    }
    EXPECT_NE(seen[0], seen[1]);
}

TEST(Ntlm, ThreadsComputingAtOnceGetTheSingleThreadResponse) {
    auto compute = [] {
        AuthState state;
        StringBuffer token;
        Ntlm::start(state, "NTLM", "Domain\\User", "Password");
        Ntlm::buildNegotiate(state, token);
        answer(state, token, challengeMessage(0x201, fromHex("0123456789abcdef")));
        return toHex(field(token, 20));
    };
    const std::string single = compute();
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i)
                if (compute() != single) ++mismatches;
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}
