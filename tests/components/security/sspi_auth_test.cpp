// The authentication object of a socket, SspiAuth and AuthSession, against test packages put into the
// module's SSPI table: what each step hands the package (identity, buffers, flags, channel bindings), what it
// makes of the package's answers (tokens, statuses, sizes), the failure texts, the choice between the
// system's package and the own NTLM engine, and the order in which a socket releases its handles.
#include "components/security/sspi_auth.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "components/net/tcp_client.h"
#include "components/runtime/security_table.h"
#include "components/security/auth_session.h"

namespace dorvane::components {
namespace {

using win32::SECURITY_STATUS;

Module& testModule() { return components::module(ComponentKind::HTMLMailerS); }

class Socket : public TcpClient {
  public:
    Socket() {
        setModule(&testModule());
        initialise();
    }

  protected:
    int32_t onConnected(int32_t) noexcept override { return 0; }
    int32_t onDisconnected(int32_t) noexcept override { return 0; }
    int32_t onDataIn(const char*, int32_t, bool) noexcept override { return 0; }
    int32_t onError(int32_t, const char*) noexcept override { return 0; }
    int32_t onReadyToSend() noexcept override { return 0; }
    int32_t onStatus(const char*, int32_t) noexcept override { return 0; }
};

// What the test package saw and what it answers. One test at a time uses it.
struct Package {
    // AcquireCredentialsHandleA
    bool authDataGiven = false;
    std::string package, user, domain, password;
    bool userNull = false, domainNull = false;
    uint32_t userLength = 0, domainLength = 0, passwordLength = 0, flags = 0, use = 0;
    SECURITY_STATUS acquireStatus = win32::SEC_E_OK;
    // InitializeSecurityContextA
    int initCalls = 0;
    bool contextGiven = false;
    uint32_t request = 99, dataRep = 0, inputBuffers = 0, outputSize = 0;
    std::vector<uint32_t> inputTypes;
    std::string inputToken, bindings;
    std::string answerToken = "package token";
    uint32_t answerSize = 0;  // a size beyond the buffer, from an area of the package's own
    SECURITY_STATUS initStatus = win32::SEC_I_CONTINUE_NEEDED;
    // QueryContextAttributesA, FreeContextBuffer
    SECURITY_STATUS queryStatus = win32::SEC_E_OK;
    int freed = 0;
    // EncryptMessage, DecryptMessage
    uint32_t qop = 0;
    std::vector<uint32_t> messageTypes, messageSizes;
    std::string plain;
    SECURITY_STATUS messageStatus = win32::SEC_E_OK;
    uint32_t decryptQop = 0;
    // DeleteSecurityContext, FreeCredentialsHandle
    std::vector<std::string> released;
};
Package package;
uint8_t bigArea[5000];
std::vector<uint8_t> bindingsBlock;

std::string text(const void* p, uint32_t n) { return p ? std::string(static_cast<const char*>(p), n) : ""; }

SECURITY_STATUS acquire(const char*, const char* name, uint32_t use, void*, void* authData,
                        win32::SEC_GET_KEY_FN, void*, win32::PCredHandle credential, win32::TimeStamp*) {
    package.package = name;
    package.use = use;
    package.authDataGiven = authData != nullptr;
    if (authData != nullptr) {
        const auto* id = static_cast<const win32::SEC_WINNT_AUTH_IDENTITY_A*>(authData);
        package.userNull = id->User == nullptr;
        package.domainNull = id->Domain == nullptr;
        package.user = text(id->User, id->UserLength);
        package.domain = text(id->Domain, id->DomainLength);
        package.password = text(id->Password, id->PasswordLength);
        package.userLength = id->UserLength;
        package.domainLength = id->DomainLength;
        package.passwordLength = id->PasswordLength;
        package.flags = id->Flags;
    }
    if (package.acquireStatus == win32::SEC_E_OK) *credential = {1, 2};
    return package.acquireStatus;
}

SECURITY_STATUS initialize(win32::PCredHandle, win32::PCtxtHandle context, const char*, uint32_t request,
                           uint32_t, uint32_t dataRep, win32::SecBufferDesc* input, uint32_t,
                           win32::PCtxtHandle newContext, win32::SecBufferDesc* output, uint32_t*,
                           win32::TimeStamp*) {
    ++package.initCalls;
    package.contextGiven = context != nullptr;
    package.request = request;
    package.dataRep = dataRep;
    package.inputBuffers = input ? input->cBuffers : 0;
    package.inputTypes.clear();
    for (uint32_t i = 0; input && i < input->cBuffers; ++i) {
        const win32::SecBuffer& b = input->pBuffers[i];
        package.inputTypes.push_back(b.BufferType);
        if (b.BufferType == win32::SECBUFFER_TOKEN) package.inputToken = text(b.pvBuffer, b.cbBuffer);
        if (b.BufferType == win32::SECBUFFER_CHANNEL_BINDINGS)
            package.bindings = text(b.pvBuffer, b.cbBuffer);
    }
    win32::SecBuffer& out = output->pBuffers[0];
    package.outputSize = out.cbBuffer;
    if (package.initStatus < 0) return package.initStatus;
    if (package.answerSize != 0) {
        out.pvBuffer = bigArea;
        out.cbBuffer = package.answerSize;
    } else {
        std::memcpy(out.pvBuffer, package.answerToken.data(), package.answerToken.size());
        out.cbBuffer = uint32_t(package.answerToken.size());
    }
    *newContext = {3, 4};
    return package.initStatus;
}

SECURITY_STATUS query(win32::PCtxtHandle, uint32_t attribute, void* buffer) {
    if (package.queryStatus != win32::SEC_E_OK) return package.queryStatus;
    EXPECT_EQ(attribute, win32::SECPKG_ATTR_ENDPOINT_BINDINGS);
    bindingsBlock.assign(40, 0xB1);
    win32::SecPkgContext_Bindings b{uint32_t(bindingsBlock.size()),
                                    reinterpret_cast<win32::SEC_CHANNEL_BINDINGS*>(bindingsBlock.data())};
    std::memcpy(buffer, &b, sizeof b);
    return win32::SEC_E_OK;
}

SECURITY_STATUS freeBuffer(void* buffer) {
    EXPECT_EQ(buffer, bindingsBlock.data());
    ++package.freed;
    return win32::SEC_E_OK;
}

SECURITY_STATUS encrypt(win32::PCtxtHandle, uint32_t qop, win32::SecBufferDesc* message, uint32_t) {
    package.qop = qop;
    package.messageTypes.clear();
    package.messageSizes.clear();
    for (uint32_t i = 0; i < message->cBuffers; ++i) {
        package.messageTypes.push_back(message->pBuffers[i].BufferType);
        package.messageSizes.push_back(message->pBuffers[i].cbBuffer);
    }
    if (package.messageStatus != win32::SEC_E_OK) return package.messageStatus;
    win32::SecBuffer* b = message->pBuffers;
    package.plain = text(b[1].pvBuffer, b[1].cbBuffer);
    std::memcpy(b[0].pvBuffer, "HEAD", 4);
    b[0].cbBuffer = 4;
    std::memset(b[1].pvBuffer, 'd', b[1].cbBuffer);
    std::memcpy(b[2].pvBuffer, "PAD", b[2].cbBuffer < 3 ? b[2].cbBuffer : 3);
    b[2].cbBuffer = b[2].cbBuffer < 3 ? b[2].cbBuffer : 3;
    return win32::SEC_E_OK;
}

SECURITY_STATUS decrypt(win32::PCtxtHandle, win32::SecBufferDesc* message, uint32_t, uint32_t* qop) {
    package.messageTypes.clear();
    for (uint32_t i = 0; i < message->cBuffers; ++i)
        package.messageTypes.push_back(message->pBuffers[i].BufferType);
    if (package.messageStatus != win32::SEC_E_OK) return package.messageStatus;
    win32::SecBuffer* b = message->pBuffers;
    package.plain = text(b[0].pvBuffer, b[0].cbBuffer);
    b[1].pvBuffer = static_cast<uint8_t*>(b[0].pvBuffer) + 1;  // the message behind a one-byte header
    b[1].cbBuffer = b[0].cbBuffer - 1;
    *qop = package.decryptQop;
    return win32::SEC_E_OK;
}

SECURITY_STATUS deleteContext(win32::PCtxtHandle) {
    package.released.push_back("context");
    return win32::SEC_E_OK;
}
SECURITY_STATUS freeCredentials(win32::PCredHandle) {
    package.released.push_back("credentials");
    return win32::SEC_E_OK;
}

class SspiAuthTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The platform's texts are registered by its first call.
        win32::CredHandle none{};
        win32::AcquireCredentialsHandleA(nullptr, "none", 2, nullptr, nullptr, nullptr, nullptr, &none,
                                         nullptr);
    }
    void SetUp() override { package = Package{}; }

    ScopedSecurityEntry acquire_ =
        ScopedSecurityEntry::replace<SecurityFn::AcquireCredentialsHandleA>(testModule(), &acquire);
    ScopedSecurityEntry initialize_ =
        ScopedSecurityEntry::replace<SecurityFn::InitializeSecurityContextA>(testModule(), &initialize);
    ScopedSecurityEntry query_ =
        ScopedSecurityEntry::replace<SecurityFn::QueryContextAttributesA>(testModule(), &query);
    ScopedSecurityEntry free_ =
        ScopedSecurityEntry::replace<SecurityFn::FreeContextBuffer>(testModule(), &freeBuffer);
    ScopedSecurityEntry encrypt_ =
        ScopedSecurityEntry::replace<SecurityFn::EncryptMessage>(testModule(), &encrypt);
    ScopedSecurityEntry decrypt_ =
        ScopedSecurityEntry::replace<SecurityFn::DecryptMessage>(testModule(), &decrypt);
    ScopedSecurityEntry delete_ =
        ScopedSecurityEntry::replace<SecurityFn::DeleteSecurityContext>(testModule(), &deleteContext);
    ScopedSecurityEntry freeCredentials_ =
        ScopedSecurityEntry::replace<SecurityFn::FreeCredentialsHandle>(testModule(), &freeCredentials);
};

TEST_F(SspiAuthTest, StartFillsTheIdentity) {
    const struct {
        const char* user;
        const char* password;
        bool authData;
        const char* expectUser;
        bool userNull;
        const char* expectDomain;
        bool domainNull;
    } kCases[] = {
        {"", "", false, "", true, "", true},
        {"DOM\\user", "pw", true, "user", false, "DOM", false},
        {"user@dom.example", "pw", true, "user", false, "dom.example", false},
        {"", "pw", true, "", true, "", true},  // a password alone names no user
        {"user", "", true, "user", false, "", true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password);
        package = Package{};
        Socket socket;
        AuthSettings& s = socket.auth()->settings;
        ASSERT_EQ(SspiAuth::start(s, &testModule(), "Kerberos", c.user, c.password), 0);
        EXPECT_EQ(package.package, "Kerberos");
        EXPECT_EQ(package.use, win32::SECPKG_CRED_OUTBOUND);
        EXPECT_EQ(package.authDataGiven, c.authData);
        if (!c.authData) continue;
        EXPECT_EQ(package.user, c.expectUser);
        EXPECT_EQ(package.userLength, std::strlen(c.expectUser));
        EXPECT_EQ(package.userNull, c.userNull);
        EXPECT_EQ(package.domain, c.expectDomain);
        EXPECT_EQ(package.domainLength, std::strlen(c.expectDomain));
        EXPECT_EQ(package.domainNull, c.domainNull);
        EXPECT_EQ(package.password, c.password);
        EXPECT_EQ(package.passwordLength, std::strlen(c.password));
        EXPECT_EQ(package.flags, win32::SEC_WINNT_AUTH_IDENTITY_ANSI);
        // The password does not outlive the logon.
        EXPECT_TRUE(s.password.isEmpty());
        EXPECT_EQ(s.identity.Password, nullptr);
        EXPECT_TRUE(s.handles.hasCredentials());
    }
}

TEST_F(SspiAuthTest, FailureTexts) {
    Socket socket;
    AuthSettings& s = socket.auth()->settings;
    const Module* m = &testModule();
    StringBuffer token;

    package.acquireStatus = win32::SEC_E_NO_CREDENTIALS;
    EXPECT_EQ(SspiAuth::start(s, m, "NTLM", "u", "p"), 880);
    EXPECT_STREQ(s.errorText.data(),
                 "Could not acquire security credentials (0x8009030e): No credentials are available in the "
                 "security package");
    EXPECT_FALSE(s.handles.hasCredentials());
    package.acquireStatus = int32_t(0x80091234);
    EXPECT_EQ(SspiAuth::acquireCredentials(s, m), 880);
    EXPECT_STREQ(s.errorText.data(), "Could not acquire security credentials (0x80091234): Unknown error.");

    package = Package{};
    ASSERT_EQ(SspiAuth::start(s, m, "NTLM", "u", "p"), 0);
    package.initStatus = win32::SEC_E_TARGET_UNKNOWN;
    EXPECT_EQ(SspiAuth::initContext(s, m, token, "SMTP/x"), 882);
    EXPECT_STREQ(s.errorText.data(),
                 "Could not initialize security context (0x80090303): The specified target is unknown or "
                 "unreachable");
    package.initStatus = win32::SEC_E_INVALID_TOKEN;
    const uint8_t challenge[] = {1, 2, 3};
    EXPECT_EQ(SspiAuth::consumeToken(s, m, token, "SMTP/x", challenge, 3, nullptr, true), 881);
    EXPECT_STREQ(
        s.errorText.data(),
        "Error consuming security token (0x80090308): The token supplied to the function is invalid");

    package.initStatus = win32::SEC_E_OK;
    package.answerSize = 4097;
    EXPECT_EQ(SspiAuth::initContext(s, m, token, "SMTP/x"), 883);
    EXPECT_STREQ(s.errorText.data(), "Error computing Authentication Token: buffer boundary exceeded.");
    EXPECT_EQ(SspiAuth::consumeToken(s, m, token, "SMTP/x", challenge, 3, nullptr, false), 883);
    package.answerSize = 4096;
    EXPECT_EQ(SspiAuth::initContext(s, m, token, "SMTP/x"), 0);
    EXPECT_EQ(token.length(), 4096);

    StringBuffer out;
    package.messageStatus = win32::SEC_E_CONTEXT_EXPIRED;
    EXPECT_EQ(SspiAuth::wrap(*socket.auth(), m, false, challenge, 3, 0, out), 884);
    EXPECT_STREQ(s.errorText.data(),
                 "Could not encrypt data (0x80090317): The context has expired and can no longer be used.");
    package.messageStatus = win32::SEC_E_MESSAGE_ALTERED;
    EXPECT_EQ(SspiAuth::unwrap(*socket.auth(), m, challenge, 3, 0, out, nullptr), 885);
    EXPECT_STREQ(s.errorText.data(),
                 "Could not decrypt message data (0x8009030f): The message or signature supplied for "
                 "verification has been altered");

    socket.auth()->useSystemSspi = false;
    EXPECT_EQ(SspiAuth::wrap(*socket.auth(), m, false, challenge, 3, 0, out), 306);
    EXPECT_STREQ(s.errorText.data(), "This functionality is not currently available.");
    EXPECT_EQ(SspiAuth::unwrap(*socket.auth(), m, challenge, 3, 0, out, nullptr), 306);
    EXPECT_STREQ(s.errorText.data(), "This functionality is not currently available.");
}

TEST_F(SspiAuthTest, MissingEntriesGive270) {
    Socket socket;
    AuthSettings& s = socket.auth()->settings;
    StringBuffer token, out;
    const uint8_t bytes[] = {1};
    const struct {
        SecurityFn entry;
        std::function<int32_t()> step;
    } kCases[] = {
        {SecurityFn::AcquireCredentialsHandleA,
         [&] { return SspiAuth::acquireCredentials(s, &testModule()); }},
        {SecurityFn::InitializeSecurityContextA,
         [&] { return SspiAuth::initContext(s, &testModule(), token, "t"); }},
        {SecurityFn::InitializeSecurityContextA,
         [&] { return SspiAuth::consumeToken(s, &testModule(), token, "t", bytes, 1, nullptr, false); }},
        {SecurityFn::EncryptMessage,
         [&] { return SspiAuth::wrap(*socket.auth(), &testModule(), true, bytes, 1, 0, out); }},
        {SecurityFn::DecryptMessage,
         [&] { return SspiAuth::unwrap(*socket.auth(), &testModule(), bytes, 1, 0, out, nullptr); }},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(int(c.entry));
        ScopedSecurityEntry gone = ScopedSecurityEntry::empty(testModule(), c.entry);
        EXPECT_EQ(c.step(), 270);
        EXPECT_STREQ(s.errorText.data(), "The security library could not be loaded");
    }
}

TEST_F(SspiAuthTest, TokenStepsAndTheirBuffers) {
    Socket socket;
    AuthSettings& s = socket.auth()->settings;
    const Module* m = &testModule();
    ASSERT_EQ(SspiAuth::start(s, m, "NTLM", "u", "p"), 0);
    StringBuffer token;
    ASSERT_EQ(SspiAuth::initContext(s, m, token, "host"), 0);
    EXPECT_STREQ(token.data(), "package token");
    EXPECT_FALSE(package.contextGiven);
    EXPECT_EQ(package.request, 0u);
    EXPECT_EQ(package.dataRep, win32::SECURITY_NATIVE_DREP);
    EXPECT_EQ(package.inputBuffers, 0u);
    EXPECT_EQ(package.outputSize, 4096u);
    EXPECT_TRUE(s.handles.context.held());

    // Statuses other than OK and CONTINUE_NEEDED, and empty tokens, give 0 and no token.
    for (const SECURITY_STATUS status : {win32::SEC_I_COMPLETE_NEEDED, win32::SEC_I_COMPLETE_AND_CONTINUE}) {
        package.initStatus = status;
        token.assignString("old");
        EXPECT_EQ(SspiAuth::initContext(s, m, token, "host"), 0);
        EXPECT_TRUE(token.isEmpty());
    }
    package.initStatus = win32::SEC_E_OK;
    package.answerToken = "";
    EXPECT_EQ(SspiAuth::initContext(s, m, token, "host"), 0);
    EXPECT_TRUE(token.isEmpty());

    // A challenge goes in as the token; the channel bindings only with the flag and a live TLS context.
    package.answerToken = "answer";
    const uint8_t challenge[] = {'c', 'h'};
    win32::SecHandle tls{7, 8}, halfTls{7, 0};
    const struct {
        const char* name;
        win32::SecHandle* tls;
        bool flag;
        bool bindings;
    } kCases[] = {
        {"TLS and the flag", &tls, true, true},
        {"the flag off", &tls, false, false},
        {"clear text", nullptr, true, false},
        {"a handle with a zero word", &halfTls, true, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        package.freed = 0;
        package.bindings.clear();
        ASSERT_EQ(SspiAuth::nextToken(s, m, token, "host", challenge, 2, c.tls, c.flag), 0);
        EXPECT_STREQ(token.data(), "answer");
        EXPECT_TRUE(package.contextGiven);
        EXPECT_EQ(package.inputToken, "ch");
        EXPECT_EQ(package.inputBuffers, c.bindings ? 2u : 1u);
        if (c.bindings) {
            EXPECT_EQ(package.inputTypes, (std::vector<uint32_t>{win32::SECBUFFER_TOKEN, 14u}));
            EXPECT_EQ(package.bindings, std::string(40, char(0xB1)));
            EXPECT_EQ(package.freed, 1);  // the block goes back to the TLS layer
        }
    }
    package.queryStatus = win32::SEC_E_UNSUPPORTED_FUNCTION;
    EXPECT_EQ(SspiAuth::nextToken(s, m, token, "host", challenge, 2, &tls, true), 881);
    EXPECT_STREQ(s.errorText.data(),
                 "Error querying Channel Bindings token for TLS (0x80090302): The function requested is not "
                 "supported");
}

TEST_F(SspiAuthTest, MessageProtectionAndTheGssapiSecurityLayer) {
    Socket socket;
    const Module* m = &testModule();
    StringBuffer out;
    const uint8_t data[] = {'a', 'b', 'c', 'd', 'e'};
    ASSERT_EQ(SspiAuth::wrap(*socket.auth(), m, true, data, 5, 0, out), 0);
    EXPECT_EQ(package.qop, win32::SECQOP_WRAP_NO_ENCRYPT);
    EXPECT_EQ(package.messageTypes, (std::vector<uint32_t>{win32::SECBUFFER_TOKEN, win32::SECBUFFER_DATA,
                                                           win32::SECBUFFER_PADDING}));
    EXPECT_EQ(package.messageSizes, (std::vector<uint32_t>{4096, 5, 5}));  // padding as long as the data
    EXPECT_EQ(package.plain, "abcde");
    EXPECT_EQ(std::string(out.data(), size_t(out.length())), "HEADdddddPAD");
    ASSERT_EQ(SspiAuth::wrap(*socket.auth(), m, false, data, 5, 0, out), 0);
    EXPECT_EQ(package.qop, 0u);

    for (const uint32_t qop : {0u, win32::SECQOP_WRAP_NO_ENCRYPT, 1u, 0x80000000u}) {
        package.decryptQop = qop;
        bool notEncrypted = qop == 0;
        ASSERT_EQ(SspiAuth::unwrap(*socket.auth(), m, data, 5, 0, out, &notEncrypted), 0);
        EXPECT_EQ(package.messageTypes,
                  (std::vector<uint32_t>{win32::SECBUFFER_STREAM, win32::SECBUFFER_DATA}));
        EXPECT_EQ(std::string(out.data(), size_t(out.length())), "bcde");
        EXPECT_EQ(notEncrypted, qop != 0);
    }

    // The client's answer before wrapping: no layer, no size, then the authorisation identity.
    for (const char* identity : {"", "alice@VELMORA.TEST"}) {
        SCOPED_TRACE(identity);
        StringBuffer message;
        ASSERT_EQ(saslGssapiSecurityLayer(identity, message), 0);
        EXPECT_EQ(std::string(message.data(), size_t(message.length())),
                  std::string("\x01\0\0\0", 4) + identity);
        package.decryptQop = win32::SECQOP_WRAP_NO_ENCRYPT;
        out.assignString("left over");
        StringBuffer offer;
        offer.appendBase64("\x01\x01\0\0", 4, false, 0);
        ASSERT_EQ(smtpSspiAuth(socket, out, offer.data(), identity), 0);
        EXPECT_EQ(package.plain, std::string("\x01\0\0\0", 4) + identity);
        EXPECT_EQ(package.qop, win32::SECQOP_WRAP_NO_ENCRYPT);
        out.decodeBase64();
        EXPECT_EQ(std::string(out.data(), size_t(out.length())),
                  "HEAD" + std::string(4 + std::strlen(identity), 'd') + "PAD");
    }
    // A failed unwrap of the offer is the result, with its text on the socket.
    package.messageStatus = win32::SEC_E_MESSAGE_ALTERED;
    EXPECT_EQ(smtpSspiAuth(socket, out, "AQEAAA==", ""), 885);
    EXPECT_EQ(std::string(socket.lastErrorText()).rfind("Could not decrypt message data (0x8009030f)", 0),
              0u);
}

TEST_F(SspiAuthTest, SessionChoosesTheEngine) {
    for (const bool system : {false, true}) {
        SCOPED_TRACE(system);
        Socket socket;
        socket.auth()->useSystemSspi = system;
        ASSERT_EQ(AuthSession::start(socket, "NTLM", "user", "pw"), 0);
        StringBuffer out;
        ASSERT_EQ(AuthSession::respond(socket, out, "NTLM", "mail.example", ""), 0);
        out.decodeBase64();
        const std::string token(out.data(), size_t(out.length()));
        if (system) {
            EXPECT_EQ(token, "package token");
            EXPECT_FALSE(package.contextGiven);
        } else {
            ASSERT_EQ(token.size(), 40u);  // the own NEGOTIATE: signature, type 1, flags, two empty fields
            EXPECT_EQ(token.substr(0, 12), std::string("NTLMSSP\0\x01\0\0\0", 12));
        }
    }
}

TEST_F(SspiAuthTest, AFailedStepLeavesTheOutputAndSetsTheComponentText) {
    for (const bool system : {false, true}) {
        SCOPED_TRACE(system);
        Socket socket;
        socket.auth()->useSystemSspi = system;
        ASSERT_EQ(AuthSession::start(socket, "NTLM", "user", "pw"), 0);
        StringBuffer out;
        ASSERT_EQ(AuthSession::respond(socket, out, "NTLM", "host", ""), 0);
        package.initStatus = win32::SEC_E_INVALID_TOKEN;
        out.assignString("kept ");
        // "bm90IE5UTE0=" is "not NTLM": no package nor engine takes it.
        EXPECT_NE(AuthSession::nextTokenBase64(socket, out, "NTLM", "host", "bm90IE5UTE0="), 0);
        EXPECT_STREQ(out.data(), "kept ");
        EXPECT_STREQ(socket.lastErrorText(), AuthSession::errorText(socket));
        EXPECT_STREQ(
            socket.lastErrorText(),
            system ? "Error consuming security token (0x80090308): The token supplied to the function is "
                     "invalid"
                   : "Could not process server's NTLM authentication token: invalid signature.");
        EXPECT_NE(AuthSession::respond(socket, out, "NTLM", "host", "bm90IE5UTE0="), 0);
        EXPECT_TRUE(out.isEmpty());
        package.initStatus = win32::SEC_I_CONTINUE_NEEDED;
    }
}

TEST_F(SspiAuthTest, ASocketReleasesItsContextThenItsCredentials) {
    {
        Socket socket;
        ASSERT_EQ(AuthSession::start(socket, "Kerberos", "", ""), 0);
        StringBuffer out;
        ASSERT_EQ(AuthSession::respond(socket, out, "Kerberos", "SMTP/host", ""), 0);
        package.released.clear();
    }
    EXPECT_EQ(package.released, (std::vector<std::string>{"context", "credentials"}));
    // A new start lets go of what the last exchange held, in the same order.
    Socket socket;
    ASSERT_EQ(AuthSession::start(socket, "Kerberos", "", ""), 0);
    StringBuffer out;
    ASSERT_EQ(AuthSession::respond(socket, out, "Kerberos", "SMTP/host", ""), 0);
    package.released.clear();
    ASSERT_EQ(AuthSession::start(socket, "Kerberos", "", ""), 0);
    EXPECT_EQ(package.released, (std::vector<std::string>{"context", "credentials"}));
}

}  // namespace
}  // namespace dorvane::components
