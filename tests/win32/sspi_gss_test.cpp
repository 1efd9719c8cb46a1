// The authentication packages of the SSPI layer against a real KDC (tests/support/kdc.h): Kerberos logons
// with a password and with the client keytab, contexts accepted by GSSAPI's own acceptor (the service keytab,
// called directly, never through the layer), wrap and unwrap in both directions, channel bindings, the
// status mapping with the mechanism's text in FormatMessage, and NTLM through gss-ntlmssp.
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/sspi.h"
#include "tests/support/kdc.h"
#include "tests/support/temp_dir.h"

namespace {

using velmora_test::sharedKdc;

using Bytes = std::vector<uint8_t>;

// Returns the text FormatMessageA gives for a status, with trailing CR and LF removed so tests can
// compare it exactly or search it; n is the count the call reports, so a lookup that yields
// nothing gives an empty string.
std::string formatted(win32::SECURITY_STATUS status) {
    char text[1024] = {};
    const uint32_t n =
        win32::FormatMessageA(0x1A00, nullptr, uint32_t(status), 0, text, sizeof text, nullptr);
    std::string out(text, n);
    while (!out.empty() && (out.back() == '\r' || out.back() == '\n')) out.pop_back();
    return out;
}

// A password logon (user may be "user", with the domain apart); the status.
win32::SECURITY_STATUS logon(const char* package, const std::string& user, const std::string& domain,
                             const std::string& password, win32::CredHandle& handle) {
    // The identity needs non-const character pointers, so the three strings are copied into locals
    // that stay alive until AcquireCredentialsHandleA returns; each length is a byte count without
    // a terminator.
    win32::SEC_WINNT_AUTH_IDENTITY_A id{};
    std::string u = user, d = domain, p = password;
    id.User = reinterpret_cast<unsigned char*>(u.data());
    id.UserLength = uint32_t(u.size());
    id.Domain = reinterpret_cast<unsigned char*>(d.data());
    id.DomainLength = uint32_t(d.size());
    id.Password = reinterpret_cast<unsigned char*>(p.data());
    id.PasswordLength = uint32_t(p.size());
    id.Flags = win32::SEC_WINNT_AUTH_IDENTITY_ANSI;
    // Cleared before the call so a value left by an earlier logon into the same handle variable is
    // not passed in again.
    handle = {};
    return win32::AcquireCredentialsHandleA(nullptr, package, win32::SECPKG_CRED_OUTBOUND, nullptr, &id,
                                            nullptr, nullptr, &handle, nullptr);
}

// One InitializeSecurityContextA step into a 4,096-byte token buffer; bindings (application data) when given.
struct Step {
    // The raw status of the step; negative values are failures, while SEC_E_OK and
    // SEC_I_CONTINUE_NEEDED are not negative.
    win32::SECURITY_STATUS status;
    // The output token, copied only when status is not negative; it stays empty on failure.
    Bytes token;
    // The ISC_RET flags the call wrote; the value is zero if the call wrote none.
    uint32_t attributes;
};
// Pass context as nullptr with an empty input for the first call, then &context with the peer's
// reply for later calls. out receives the handle, and callers pass a copy of the current handle so
// input and output are distinct objects.
Step initialize(win32::CredHandle& cred, win32::CtxtHandle* context, win32::CtxtHandle& out,
                const char* target, const Bytes& input, const std::string* bindings = nullptr,
                uint32_t request = 0) {
    // The token must fit in 4,096 bytes; RefusedCalls shows a token larger than the output buffer
    // is refused with SEC_E_BUFFER_TOO_SMALL rather than cut.
    uint8_t buffer[4096];
    win32::SecBuffer outBuffer{sizeof buffer, win32::SECBUFFER_TOKEN, buffer};
    win32::SecBufferDesc output{0, 1, &outBuffer};
    // Declared outside the if so the bindings block outlives the call; inBuffers[1] points into
    // it.
    std::vector<uint8_t> block;
    win32::SecBuffer inBuffers[2] = {
        {uint32_t(input.size()), win32::SECBUFFER_TOKEN, const_cast<uint8_t*>(input.data())}, {}};
    // Starts with only the token buffer; the count rises to 2 only when a bindings buffer is
    // added.
    win32::SecBufferDesc in{0, 1, inBuffers};
    if (bindings != nullptr) {
        // Only application data is filled in: the address fields stay zero, which matches the
        // Acceptor, which also sets only application_data.
        win32::SEC_CHANNEL_BINDINGS header{};
        header.cbApplicationDataLength = uint32_t(bindings->size());
        // The offset is measured from the start of the block, so the data sits right after the
        // header. For the 53-character tls-server-end-point string, the block is sizeof header
        // plus 53 bytes.
        header.dwApplicationDataOffset = sizeof header;
        block.resize(sizeof header + bindings->size());
        std::memcpy(block.data(), &header, sizeof header);
        std::memcpy(block.data() + sizeof header, bindings->data(), bindings->size());
        inBuffers[1] = {uint32_t(block.size()), win32::SECBUFFER_CHANNEL_BINDINGS, block.data()};
        in.cBuffers = 2;
    }
    uint32_t attributes = 0;
    const win32::SECURITY_STATUS status = win32::InitializeSecurityContextA(
        &cred, context, target, request, 0, win32::SECURITY_NATIVE_DREP,
        input.empty() && bindings == nullptr ? nullptr : &in, 0, &out, &output, &attributes, nullptr);
    Step s{status, {}, attributes};
    // cbBuffer has been rewritten by the call to the real token length, so only the produced bytes
    // are copied.
    if (status >= 0) s.token.assign(buffer, buffer + outBuffer.cbBuffer);
    return s;
}

// GSSAPI's own acceptor on the service keytab (or NTLM_USER_FILE), with bindings when given.
class Acceptor {
  public:
    // Frees whatever the steps created; GSS_C_NO_BUFFER discards any final token from the context
    // deletion.
    ~Acceptor() {
        OM_uint32 minor = 0;
        if (ctx_ != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &ctx_, GSS_C_NO_BUFFER);
        if (name_ != GSS_C_NO_NAME) gss_release_name(&minor, &name_);
    }
    // Each call continues the same exchange in ctx_, so NTLM and SPNEGO, which need several
    // rounds, work through repeated steps. GSS_C_NO_CREDENTIAL makes GSSAPI use its default
    // acceptor credentials: the keytab named by KRB5_KTNAME, or the NTLM user file. The major
    // status is returned and the minor status is dropped.
    OM_uint32 step(const Bytes& token, Bytes& reply, const std::string* bindings = nullptr) {
        // Zero-initialised, so the address fields are empty on both sides and only the application
        // data has to match.
        gss_channel_bindings_struct cb{};
        if (bindings != nullptr) {
            cb.application_data.length = bindings->size();
            cb.application_data.value = const_cast<char*>(bindings->data());
        }
        gss_buffer_desc in{token.size(), const_cast<uint8_t*>(token.data())};
        gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
        OM_uint32 minor = 0;
        // A name written by an earlier step is released first, because the call writes a fresh
        // name into name_ and the old one would otherwise be lost.
        if (name_ != GSS_C_NO_NAME) gss_release_name(&minor, &name_);
        const OM_uint32 major =
            gss_accept_sec_context(&minor, &ctx_, GSS_C_NO_CREDENTIAL, &in, bindings ? &cb : nullptr, &name_,
                                   nullptr, &out, &flags_, nullptr, nullptr);
        // Copied before the buffer is released; when the acceptor has nothing to send, out has
        // length zero and reply becomes empty, which the tests read as "no token for the client".
        reply.assign(static_cast<uint8_t*>(out.value), static_cast<uint8_t*>(out.value) + out.length);
        gss_release_buffer(&minor, &out);
        return major;
    }
    std::string client() const {
        if (name_ == GSS_C_NO_NAME) return {};
        OM_uint32 minor = 0;
        gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
        gss_display_name(&minor, name_, &text, nullptr);
        std::string out(static_cast<char*>(text.value), text.length);
        gss_release_buffer(&minor, &text);
        return out;
    }
    // Server-side wrap on the accepted context; a failed wrap is recorded by EXPECT_EQ but still
    // returns whatever bytes came out, possibly none.
    Bytes wrap(const std::string& message, bool confidential) {
        gss_buffer_desc in{message.size(), const_cast<char*>(message.data())}, out = GSS_C_EMPTY_BUFFER;
        OM_uint32 minor = 0;
        EXPECT_EQ(gss_wrap(&minor, ctx_, confidential, GSS_C_QOP_DEFAULT, &in, nullptr, &out),
                  GSS_S_COMPLETE);
        Bytes b(static_cast<uint8_t*>(out.value), static_cast<uint8_t*>(out.value) + out.length);
        gss_release_buffer(&minor, &out);
        return b;
    }
    // The message and whether it was encrypted; empty with false on failure.
    std::pair<std::string, bool> unwrap(const Bytes& token) {
        gss_buffer_desc in{token.size(), const_cast<uint8_t*>(token.data())}, out = GSS_C_EMPTY_BUFFER;
        OM_uint32 minor = 0;
        int conf = 0;
        // conf reports whether the token was sealed; tests compare it with !noEncryption.
        if (GSS_ERROR(gss_unwrap(&minor, ctx_, &in, &out, &conf, nullptr))) return {"", false};
        std::string text(static_cast<char*>(out.value), out.length);
        gss_release_buffer(&minor, &out);
        return {text, conf != 0};
    }
    // The ret flags written by the most recent step.
    OM_uint32 flags() const { return flags_; }

  private:
    // Created by the first step and reused by every later step, wrap and unwrap.
    gss_ctx_id_t ctx_ = GSS_C_NO_CONTEXT;
    // The client name from the latest step, owned here and released on the next step or in the
    // destructor.
    gss_name_t name_ = GSS_C_NO_NAME;
    OM_uint32 flags_ = 0;
};

// EncryptMessage through the three buffers; the concatenated result.
win32::SECURITY_STATUS encrypt(win32::CtxtHandle& context, const std::string& message, bool noEncryption,
                               Bytes& out) {
    uint8_t token[4096];
    Bytes data(message.begin(), message.end());
    // Padding room of the message length plus 16 bytes; only as many bytes as the call reports are
    // kept.
    Bytes padding(message.size() + 16);
    win32::SecBuffer b[3] = {{sizeof token, win32::SECBUFFER_TOKEN, token},
                             {uint32_t(data.size()), win32::SECBUFFER_DATA, data.data()},
                             {uint32_t(padding.size()), win32::SECBUFFER_PADDING, padding.data()}};
    win32::SecBufferDesc desc{0, 3, b};
    const win32::SECURITY_STATUS status =
        win32::EncryptMessage(&context, noEncryption ? win32::SECQOP_WRAP_NO_ENCRYPT : 0, &desc, 0);
    // Cleared first, so a caller sees an empty result on any failure.
    out.clear();
    if (status != win32::SEC_E_OK) return status;
    for (const auto& buffer : b)
        out.insert(out.end(), static_cast<uint8_t*>(buffer.pvBuffer),
                   static_cast<uint8_t*>(buffer.pvBuffer) + buffer.cbBuffer);
    return status;
}

// wrapped is taken by value, so whatever DecryptMessage writes into the stream buffer leaves the
// caller's bytes alone. The text is copied into out before the copy is destroyed. On failure, out
// is left as it was.
win32::SECURITY_STATUS decrypt(win32::CtxtHandle& context, Bytes wrapped, std::string& out, uint32_t& qop) {
    win32::SecBuffer b[2] = {{uint32_t(wrapped.size()), win32::SECBUFFER_STREAM, wrapped.data()},
                             {0, win32::SECBUFFER_DATA, nullptr}};
    win32::SecBufferDesc desc{0, 2, b};
    // Preset to a nonzero value, so a call that never writes qop cannot pass the checks that
    // expect 0.
    qop = 12345;
    const win32::SECURITY_STATUS status = win32::DecryptMessage(&context, &desc, 0, &qop);
    if (status == win32::SEC_E_OK) out.assign(static_cast<char*>(b[1].pvBuffer), b[1].cbBuffer);
    return status;
}

class SspiKerberosTest : public ::testing::Test {
  protected:
    // Runs once for the suite. KRB5_KTNAME points GSSAPI's default acceptor credentials at the
    // KDC's service keytab; the "FILE:" prefix names a keytab file.
    static void SetUpTestSuite() {
        sharedKdc().useInThisProcess();
        ::setenv("KRB5_KTNAME", ("FILE:" + sharedKdc().serviceKeytab()).c_str(), 1);
    }
    // Records the count of live layer handles; TearDown requires the same count afterward. Every
    // test must therefore free each credential and context it obtains, including contexts whose
    // steps failed.
    void SetUp() override {
        ASSERT_TRUE(sharedKdc().running());
        before_ = win32::sspi::liveHandleCount();
    }
    void TearDown() override { EXPECT_EQ(win32::sspi::liveHandleCount(), before_); }
    size_t before_ = 0;
};

// Both spellings of the package name must work. Without ISC_REQ_MUTUAL_AUTH, a single step
// completes with SEC_E_OK and the acceptor returns no token.
TEST_F(SspiKerberosTest, PasswordLogonContextAndMessagesBothWays) {
    for (const char* package : {"Kerberos", "kerberos"}) {
        SCOPED_TRACE(package);
        win32::CredHandle cred{};
        ASSERT_EQ(logon(package, "alice", "velmora.test", "alice-secret", cred), win32::SEC_E_OK);
        win32::CtxtHandle context{};
        const Step first = initialize(cred, nullptr, context, "SMTP/127.0.0.1", {});
        ASSERT_EQ(first.status, win32::SEC_E_OK) << formatted(first.status);
        // Confidentiality and integrity are reported even though the request flags are zero.
        EXPECT_TRUE(first.attributes & win32::ISC_RET_CONFIDENTIALITY);
        EXPECT_TRUE(first.attributes & win32::ISC_RET_INTEGRITY);
        Acceptor acceptor;
        Bytes reply;
        ASSERT_EQ(acceptor.step(first.token, reply), GSS_S_COMPLETE);
        EXPECT_EQ(acceptor.client(), "alice@VELMORA.TEST");
        EXPECT_TRUE(reply.empty());  // no mutual authentication asked for

        // Each direction is checked both sealed and integrity-only. The qop that DecryptMessage
        // reports must mirror whether the acceptor sealed its token.
        for (const bool noEncryption : {false, true}) {
            SCOPED_TRACE(noEncryption);
            Bytes wrapped;
            ASSERT_EQ(encrypt(context, "client says hello", noEncryption, wrapped), win32::SEC_E_OK);
            EXPECT_EQ(acceptor.unwrap(wrapped),
                      std::make_pair(std::string("client says hello"), !noEncryption));
            std::string plain;
            uint32_t qop = 0;
            ASSERT_EQ(decrypt(context, acceptor.wrap("server answers", !noEncryption), plain, qop),
                      win32::SEC_E_OK);
            EXPECT_EQ(plain, "server answers");
            EXPECT_EQ(qop, noEncryption ? win32::SECQOP_WRAP_NO_ENCRYPT : 0u);
        }
        // A message altered on the way is refused.
        Bytes wrapped = acceptor.wrap("server answers", true);
        // Flips the lowest bit of the last byte of a sealed token, so the integrity check fails
        // and DecryptMessage must report SEC_E_MESSAGE_ALTERED.
        wrapped.back() ^= 1;
        std::string plain;
        uint32_t qop = 0;
        EXPECT_EQ(decrypt(context, wrapped, plain, qop), win32::SEC_E_MESSAGE_ALTERED);
        EXPECT_EQ(win32::DeleteSecurityContext(&context), win32::SEC_E_OK);
        EXPECT_EQ(win32::FreeCredentialsHandle(&cred), win32::SEC_E_OK);
        // A handle already freed is refused with SEC_E_INVALID_HANDLE.
        EXPECT_EQ(win32::FreeCredentialsHandle(&cred), win32::SEC_E_INVALID_HANDLE);
    }
}

// Each form must reach the service the KDC knows, or fail with SEC_E_TARGET_UNKNOWN. For the empty
// target the detail is "", and find("") returns 0, so only the status is really checked there.
TEST_F(SspiKerberosTest, TargetForms) {
    const struct {
        const char* target;
        win32::SECURITY_STATUS status;
        const char* detail;
    } kCases[] = {
        {"SMTP/127.0.0.1", win32::SEC_E_OK, ""},
        {"SMTP/localhost@VELMORA.TEST", win32::SEC_E_OK, ""},
        {"smtp@mail.velmora.test", win32::SEC_E_OK, ""},
        {"127.0.0.1", win32::SEC_E_OK, ""},  // host@127.0.0.1
        {"SMTP/nowhere.velmora.test", win32::SEC_E_TARGET_UNKNOWN, "not found in Kerberos database"},
        {"", win32::SEC_E_TARGET_UNKNOWN, ""},
    };
    win32::CredHandle cred{};
    // The logon succeeds with an empty domain; only the user name and password are given.
    ASSERT_EQ(logon("Kerberos", "alice", "", "alice-secret", cred), win32::SEC_E_OK);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.target);
        win32::CtxtHandle context{};
        const Step s = initialize(cred, nullptr, context, c.target, {});
        EXPECT_EQ(s.status, c.status) << formatted(s.status);
        if (s.status == win32::SEC_E_OK) {
            Acceptor acceptor;
            Bytes reply;
            EXPECT_EQ(acceptor.step(s.token, reply), GSS_S_COMPLETE);
            // Only successful contexts are deleted; if a failed first call had left a live handle,
            // TearDown's count check would catch it.
            win32::DeleteSecurityContext(&context);
        } else {
            // The mechanism's reason must appear in the formatted text, for example "not found in
            // Kerberos database" for an unknown host.
            EXPECT_NE(formatted(s.status).find(c.detail), std::string::npos) << formatted(s.status);
        }
    }
    win32::FreeCredentialsHandle(&cred);
}

TEST_F(SspiKerberosTest, FailedLogonsAndTheirTexts) {
    win32::CredHandle cred{};
    win32::SECURITY_STATUS status = logon("Kerberos", "alice", "", "wrong", cred);
    EXPECT_EQ(status, win32::SEC_E_LOGON_DENIED);
    // rfind with position 0 is a prefix test: the text must start with the generic sentence
    // followed by the mechanism's detail in parentheses.
    EXPECT_EQ(formatted(status).rfind("The logon attempt failed (", 0), 0u) << formatted(status);
    status = logon("Kerberos", "nobody", "", "x", cred);
    EXPECT_EQ(status, win32::SEC_E_LOGON_DENIED) << formatted(status);
    EXPECT_NE(formatted(status).find("not found in Kerberos database"), std::string::npos)
        << formatted(status);
    // The detail belongs to the failure it came with: another code's text is the plain one.
    EXPECT_EQ(formatted(win32::SEC_E_INVALID_TOKEN), "The token supplied to the function is invalid");

    // A realm whose KDC is down: the logon fails at once with the reason.
    velmora_test::TempDir dir;
    // The suite's krb5.conf is copied and its KDC address is replaced with port 1, so the realm
    // has no reachable KDC.
    std::string config;
    {
        std::ifstream in(sharedKdc().configFile());
        config.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::string live = "127.0.0.1:" + std::to_string(sharedKdc().port());
    // If the live address were not in the file, find would return npos and replace would throw
    // std::out_of_range.
    config.replace(config.find(live), live.size(), "127.0.0.1:1");
    std::ofstream(dir.file("krb5.conf")) << config;
    // The previous KRB5_CONFIG is restored right after the logon, before any check, so later tests
    // talk to the live KDC again.
    const std::string saved = std::getenv("KRB5_CONFIG");
    ::setenv("KRB5_CONFIG", dir.file("krb5.conf").c_str(), 1);
    status = logon("Kerberos", "alice", "", "alice-secret", cred);
    ::setenv("KRB5_CONFIG", saved.c_str(), 1);
    EXPECT_EQ(status, win32::SEC_E_NO_AUTHENTICATING_AUTHORITY);
    EXPECT_NE(formatted(status).find("Cannot contact any KDC for realm 'VELMORA.TEST'"), std::string::npos)
        << formatted(status);
}

TEST_F(SspiKerberosTest, DefaultCredentialsComeFromTheClientKeytab) {
    win32::CredHandle cred{};
    // With no identity, the credentials come from the client keytab, whose principal the acceptor
    // must then report as bob.
    ASSERT_EQ(win32::AcquireCredentialsHandleA(nullptr, "Kerberos", win32::SECPKG_CRED_OUTBOUND, nullptr,
                                               nullptr, nullptr, nullptr, &cred, nullptr),
              win32::SEC_E_OK);
    win32::CtxtHandle context{};
    const Step s = initialize(cred, nullptr, context, "SMTP/127.0.0.1", {});
    ASSERT_EQ(s.status, win32::SEC_E_OK) << formatted(s.status);
    Acceptor acceptor;
    Bytes reply;
    ASSERT_EQ(acceptor.step(s.token, reply), GSS_S_COMPLETE);
    EXPECT_EQ(acceptor.client(), "bob@VELMORA.TEST");
    win32::DeleteSecurityContext(&context);
    win32::FreeCredentialsHandle(&cred);
}

// Both strings are 53 characters and differ only in the hex part, so a mismatch is in content, not
// length.
TEST_F(SspiKerberosTest, MutualAuthenticationChannelBindingsAndBadTokens) {
    const std::string bindings = "tls-server-end-point:0123456789abcdef0123456789abcdef";
    const std::string other = "tls-server-end-point:fedcba9876543210fedcba9876543210";
    win32::CredHandle cred{};
    ASSERT_EQ(logon("Kerberos", "alice", "", "alice-secret", cred), win32::SEC_E_OK);
    {
        win32::CtxtHandle context{};
        const Step first =
            initialize(cred, nullptr, context, "SMTP/127.0.0.1", {}, &bindings, win32::ISC_REQ_MUTUAL_AUTH);
        // Mutual authentication makes the first step return SEC_I_CONTINUE_NEEDED, because the
        // client must still check the acceptor's reply.
        ASSERT_EQ(first.status, win32::SEC_I_CONTINUE_NEEDED) << formatted(first.status);
        Acceptor acceptor;
        Bytes reply;
        ASSERT_EQ(acceptor.step(first.token, reply, &bindings), GSS_S_COMPLETE);
        ASSERT_FALSE(reply.empty());
        win32::CtxtHandle same = context;
        // The second step consumes the acceptor's reply, finishes with SEC_E_OK, sends no token,
        // and reports ISC_RET_MUTUAL_AUTH.
        const Step second = initialize(cred, &context, same, "SMTP/127.0.0.1", reply);
        EXPECT_EQ(second.status, win32::SEC_E_OK) << formatted(second.status);
        EXPECT_TRUE(second.token.empty());
        EXPECT_TRUE(second.attributes & win32::ISC_RET_MUTUAL_AUTH);
        win32::DeleteSecurityContext(&context);
    }
    {
        // Bindings the acceptor does not share are refused by it.
        win32::CtxtHandle context{};
        // Without mutual authentication, the bindings ride in the single first token, which
        // completes at once.
        const Step first = initialize(cred, nullptr, context, "SMTP/127.0.0.1", {}, &bindings);
        ASSERT_EQ(first.status, win32::SEC_E_OK);
        Acceptor acceptor;
        Bytes reply;
        // GSS_ROUTINE_ERROR strips the calling and supplementary bits, so only the routine error
        // is compared.
        EXPECT_EQ(GSS_ROUTINE_ERROR(acceptor.step(first.token, reply, &other)), GSS_S_BAD_BINDINGS);
        win32::DeleteSecurityContext(&context);
    }
    {
        // A server token of garbage ends the exchange with the token's status.
        win32::CtxtHandle context{};
        const Step first =
            initialize(cred, nullptr, context, "SMTP/127.0.0.1", {}, nullptr, win32::ISC_REQ_MUTUAL_AUTH);
        ASSERT_EQ(first.status, win32::SEC_I_CONTINUE_NEEDED);
        win32::CtxtHandle same = context;
        // Five bytes that are not a valid reply end the exchange with SEC_E_INVALID_TOKEN.
        const Step second = initialize(cred, &context, same, "SMTP/127.0.0.1", Bytes{1, 2, 3, 4, 5});
        EXPECT_LT(second.status, 0);
        EXPECT_EQ(second.status, win32::SEC_E_INVALID_TOKEN) << formatted(second.status);
        // The failed context takes no more steps, but its handle is released as usual.
        EXPECT_EQ(initialize(cred, &context, same, "SMTP/127.0.0.1", Bytes{1}).status,
                  win32::SEC_E_CONTEXT_EXPIRED);
        // Even after the failure the context handle is live and must be deleted; TearDown's count
        // check depends on this.
        EXPECT_EQ(win32::DeleteSecurityContext(&context), win32::SEC_E_OK);
    }
    win32::FreeCredentialsHandle(&cred);
}

TEST_F(SspiKerberosTest, NegotiateRunsKerberosInSpnego) {
    win32::CredHandle cred{};
    ASSERT_EQ(logon("Negotiate", "alice", "VELMORA.TEST", "alice-secret", cred), win32::SEC_E_OK);
    win32::CtxtHandle context{};
    // SPNEGO can take several rounds, so the loop alternates client and acceptor while the client
    // still reports SEC_I_CONTINUE_NEEDED. It stops after 4 rounds or when the acceptor has
    // nothing more to send.
    Step step = initialize(cred, nullptr, context, "HTTP/127.0.0.1", {});
    Acceptor acceptor;
    Bytes reply;
    OM_uint32 accepted = GSS_S_CONTINUE_NEEDED;
    for (int round = 0; round < 4 && step.status == win32::SEC_I_CONTINUE_NEEDED; ++round) {
        ASSERT_FALSE(step.token.empty());
        accepted = acceptor.step(step.token, reply);
        ASSERT_FALSE(GSS_ERROR(accepted));
        if (reply.empty()) break;
        win32::CtxtHandle same = context;
        step = initialize(cred, &context, same, "HTTP/127.0.0.1", reply);
    }
    EXPECT_FALSE(GSS_ERROR(step.status)) << formatted(step.status);
    // Covers a client that finished with SEC_E_OK but still produced a token while the acceptor
    // reported GSS_S_CONTINUE_NEEDED; one more acceptor step must then complete the exchange.
    if (accepted == GSS_S_CONTINUE_NEEDED && !step.token.empty()) accepted = acceptor.step(step.token, reply);
    EXPECT_EQ(accepted, GSS_S_COMPLETE);
    EXPECT_EQ(acceptor.client(), "alice@VELMORA.TEST");
    win32::DeleteSecurityContext(&context);
    win32::FreeCredentialsHandle(&cred);
}

TEST_F(SspiKerberosTest, RefusedCalls) {
    win32::CredHandle cred{};
    // Inbound credentials are refused; the layer only initiates contexts.
    EXPECT_EQ(win32::AcquireCredentialsHandleA(nullptr, "Kerberos", win32::SECPKG_CRED_INBOUND, nullptr,
                                               nullptr, nullptr, nullptr, &cred, nullptr),
              win32::SEC_E_UNSUPPORTED_FUNCTION);
    ASSERT_EQ(logon("Kerberos", "alice", "", "alice-secret", cred), win32::SEC_E_OK);
    win32::CtxtHandle context{};
    const Step s = initialize(cred, nullptr, context, "SMTP/127.0.0.1", {});
    ASSERT_EQ(s.status, win32::SEC_E_OK);
    Bytes wrapped;
    // A qop of 7 is refused even with a null descriptor, so qop is judged before the buffers.
    EXPECT_EQ(win32::EncryptMessage(&context, 7, nullptr, 0), win32::SEC_E_QOP_NOT_SUPPORTED);
    win32::SecBufferDesc empty{0, 0, nullptr};
    // A descriptor with zero buffers is an invalid parameter for both EncryptMessage and
    // DecryptMessage.
    EXPECT_EQ(win32::EncryptMessage(&context, 0, &empty, 0), win32::SEC_E_INVALID_PARAMETER);
    EXPECT_EQ(win32::DecryptMessage(&context, &empty, 0, nullptr), win32::SEC_E_INVALID_PARAMETER);
    std::string plain;
    uint32_t qop = 0;
    // A four-byte stream is refused as an invalid token.
    EXPECT_EQ(decrypt(context, Bytes{0x05, 0x04, 0, 0}, plain, qop), win32::SEC_E_INVALID_TOKEN);
    // A token larger than the caller's buffer is refused, not cut.
    uint8_t small[8];
    // An 8-byte buffer cannot hold a Kerberos token; the call fails, and other is left for the
    // next call to use.
    win32::SecBuffer outBuffer{sizeof small, win32::SECBUFFER_TOKEN, small};
    win32::SecBufferDesc output{0, 1, &outBuffer};
    win32::CtxtHandle other{};
    EXPECT_EQ(win32::InitializeSecurityContextA(&cred, nullptr, "SMTP/127.0.0.1", 0, 0, 16, nullptr, 0,
                                                &other, &output, nullptr, nullptr),
              win32::SEC_E_BUFFER_TOO_SMALL);
    // ISC_REQ_ALLOCATE_MEMORY gives a buffer of the layer's.
    win32::SecBuffer allocated{0, win32::SECBUFFER_TOKEN, nullptr};
    win32::SecBufferDesc allocatedOutput{0, 1, &allocated};
    uint32_t attributes = 0;
    ASSERT_EQ(
        win32::InitializeSecurityContextA(&cred, nullptr, "SMTP/127.0.0.1", win32::ISC_REQ_ALLOCATE_MEMORY, 0,
                                          16, nullptr, 0, &other, &allocatedOutput, &attributes, nullptr),
        win32::SEC_E_OK);
    EXPECT_TRUE(attributes & win32::ISC_RET_ALLOCATED_MEMORY);
    // More than 100 bytes shows a real token was written into the allocated buffer.
    EXPECT_GT(allocated.cbBuffer, 100u);
    win32::FreeContextBuffer(allocated.pvBuffer);
    win32::DeleteSecurityContext(&other);
    // The authentication packages' contexts have no TLS attributes.
    win32::SecPkgContext_StreamSizes sizes{};
    // Stream sizes belong to TLS contexts; Kerberos contexts refuse the query.
    EXPECT_EQ(win32::QueryContextAttributesA(&context, win32::SECPKG_ATTR_STREAM_SIZES, &sizes),
              win32::SEC_E_UNSUPPORTED_FUNCTION);
    win32::DeleteSecurityContext(&context);
    // After deletion, the handle is refused before the missing descriptor is looked at.
    EXPECT_EQ(win32::EncryptMessage(&context, 0, nullptr, 0), win32::SEC_E_INVALID_HANDLE);
    win32::FreeCredentialsHandle(&cred);
}

// NTLM through gss-ntlmssp, accepted by the same plug-in from a user file.
class SspiNtlmTest : public ::testing::Test {
  protected:
    // Writes a user file in domain:user:password form for each test and points the gss-ntlmssp
    // acceptor at it through NTLM_USER_FILE; TearDown removes the variable.
    void SetUp() override {
        std::ofstream(dir_.file("ntlm.users")) << "VELMORA:carol:carol-secret\n";
        ::setenv("NTLM_USER_FILE", dir_.file("ntlm.users").c_str(), 1);
    }
    void TearDown() override { ::unsetenv("NTLM_USER_FILE"); }
    velmora_test::TempDir dir_;
};

TEST_F(SspiNtlmTest, ExchangeWithTheUserFile) {
    // The client logon succeeds for either password; only the acceptor's last step tells them
    // apart.
    for (const char* password : {"carol-secret", "wrong"}) {
        SCOPED_TRACE(password);
        win32::CredHandle cred{};
        ASSERT_EQ(logon("NTLM", "carol", "VELMORA", password, cred), win32::SEC_E_OK);
        win32::CtxtHandle context{};
        const Step negotiate = initialize(cred, nullptr, context, "SMTP/127.0.0.1", {});
        ASSERT_EQ(negotiate.status, win32::SEC_I_CONTINUE_NEEDED) << formatted(negotiate.status);
        // At least 12 bytes: the 8-byte "NTLMSSP\0" signature plus the message-type field after
        // it.
        ASSERT_GE(negotiate.token.size(), 12u);
        EXPECT_EQ(std::string(negotiate.token.begin(), negotiate.token.begin() + 8),
                  std::string("NTLMSSP\0", 8));
        Acceptor acceptor;
        Bytes challenge;
        // The acceptor answers the negotiate message with a challenge and waits for the
        // authenticate message.
        ASSERT_EQ(acceptor.step(negotiate.token, challenge), GSS_S_CONTINUE_NEEDED);
        win32::CtxtHandle same = context;
        const Step authenticate = initialize(cred, &context, same, "SMTP/127.0.0.1", challenge);
        // The client's third message completes its side with SEC_E_OK whether or not the password
        // is right.
        ASSERT_EQ(authenticate.status, win32::SEC_E_OK) << formatted(authenticate.status);
        Bytes none;
        const OM_uint32 verdict = acceptor.step(authenticate.token, none);
        // Only the password in the user file lets the acceptor complete. The wrong one gives a GSS
        // error, and no message is exchanged.
        if (std::string(password) == "carol-secret") {
            EXPECT_EQ(verdict, GSS_S_COMPLETE);
            Bytes wrapped;
            ASSERT_EQ(encrypt(context, "sealed", false, wrapped), win32::SEC_E_OK);
            // Only the text is compared; a message wrapped with noEncryption false is expected to
            // arrive intact.
            EXPECT_EQ(acceptor.unwrap(wrapped).first, "sealed");
        } else {
            EXPECT_TRUE(GSS_ERROR(verdict));
        }
        win32::DeleteSecurityContext(&context);
        win32::FreeCredentialsHandle(&cred);
    }
    // A garbage challenge ends the exchange.
    win32::CredHandle cred{};
    ASSERT_EQ(logon("NTLM", "carol", "VELMORA", "carol-secret", cred), win32::SEC_E_OK);
    win32::CtxtHandle context{};
    ASSERT_EQ(initialize(cred, nullptr, context, "mail.velmora.test", {}).status,
              win32::SEC_I_CONTINUE_NEEDED);
    win32::CtxtHandle same = context;
    // Forty bytes of 'x' are not an NTLM challenge, so the second step must fail with a negative
    // status. The context is still deleted afterward for TearDown's count check.
    const Step bad = initialize(cred, &context, same, "mail.velmora.test", Bytes(40, 'x'));
    EXPECT_LT(bad.status, 0);
    win32::DeleteSecurityContext(&context);
    win32::FreeCredentialsHandle(&cred);
}

}  // namespace
