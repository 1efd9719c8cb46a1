// The SSPI layer: the function table, handles, and Schannel credentials. The credentials' TLS contexts are
// read back through the layer's test hook and driven in handshakes against a client built on OpenSSL's own
// library (never the layer), over memory buffers.
#include "platform/win32/sspi.h"

#include <openssl/ssl.h>

#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/win32/sspi_context.h"
#include "platform/win32/sspi_handles.h"
#include "tests/win32/crypt_certs_fixture.h"
#include "tests/win32/openssl_memory_peer.h"

namespace {

using namespace certtest;

// The bytes between a connection and the caller keep their order through reads in pieces, appends behind a
// partly read front (the rest moves down) and growth, and the block goes once everything was read.
TEST(SspiByteQueue, KeepsTheOrderAndGivesItsBlockBackWhenDrained) {
    // A fresh queue holds no block, so memory is only taken once bytes are appended.
    win32::sspi::ByteQueue queue;
    EXPECT_FALSE(queue.holdsBlock());
    std::string sent, got;
    char piece[7];
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 40; ++i) {
            // Piece lengths run from 1 to 23 bytes, and each piece repeats one letter that changes
            // from piece to piece, so a misordered copy shows up in the comparison. For example,
            // in round 0, i=0 appends 1 byte of 'a' and i=1 appends 8 bytes of 'b'.
            const std::string bytes(size_t(1 + (i * 7 + round) % 23), char('a' + (i + round) % 26));
            ASSERT_TRUE(queue.append(bytes.data(), bytes.size()));
            sent += bytes;
            // Every third append is followed by a read of up to 7 bytes. Later appends therefore
            // land behind a partly consumed front, which makes the queue move the unread rest down
            // or grow.
            if (i % 3 == 0) got.append(piece, queue.read(piece, sizeof piece));
        }
        while (const size_t n = queue.read(piece, sizeof piece)) got.append(piece, n);
        // Every piece that was read, joined in order, must equal every piece that was sent.
        EXPECT_EQ(got, sent);
        EXPECT_EQ(queue.size(), 0u);
        // This is checked in each of the three rounds, so a drained queue gives its block back and
        // then takes a new one on the next append.
        EXPECT_FALSE(queue.holdsBlock());
    }
    // Three bytes in and two out leave exactly one byte behind.
    ASSERT_TRUE(queue.append("xyz", 3));
    EXPECT_EQ(queue.read(piece, 2), 2u);
    EXPECT_TRUE(queue.holdsBlock());  // a byte still waits
    // clear() discards the waiting byte along with the block.
    queue.clear();
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_FALSE(queue.holdsBlock());
    // Reading from an empty queue yields zero bytes rather than failing.
    EXPECT_EQ(queue.read(piece, sizeof piece), 0u);
}

TEST(SspiTable, EntriesInThePlatformOrder) {
    // The table comes from the layer's own InitSecurityInterfaceA, not from the system.
    win32::SecurityFunctionTableA* table = win32::InitSecurityInterfaceA();
    ASSERT_NE(table, nullptr);
    // A second call returns the same pointer, so callers share one table.
    EXPECT_EQ(table, win32::InitSecurityInterfaceA());
    // The test views the table as an array of pointer-sized slots, so the indexes below address
    // entries by position. This relies on each entry taking one slot.
    void* const* slots = reinterpret_cast<void* const*>(table);
    const struct {
        size_t index;
        void* function;
    } kCalled[] = {
        {3, reinterpret_cast<void*>(&win32::AcquireCredentialsHandleA)},
        {4, reinterpret_cast<void*>(&win32::FreeCredentialsHandle)},
        {6, reinterpret_cast<void*>(&win32::InitializeSecurityContextA)},
        {7, reinterpret_cast<void*>(&win32::AcceptSecurityContext)},
        {9, reinterpret_cast<void*>(&win32::DeleteSecurityContext)},
        {10, reinterpret_cast<void*>(&win32::ApplyControlToken)},
        {11, reinterpret_cast<void*>(&win32::QueryContextAttributesA)},
        {16, reinterpret_cast<void*>(&win32::FreeContextBuffer)},
        {25, reinterpret_cast<void*>(&win32::EncryptMessage)},
        {26, reinterpret_cast<void*>(&win32::DecryptMessage)},
    };
    // The streamed index names the slot whose function pointer differs.
    for (const auto& c : kCalled) EXPECT_EQ(slots[c.index], c.function) << c.index;
    EXPECT_EQ(table->dwVersion, 1u);
    EXPECT_EQ(slots[29], nullptr);  // ChangeAccountPasswordA: not offered
}

// Acquires client (or server) credentials with the given settings; the status.
win32::SECURITY_STATUS acquire(uint32_t use, win32::SCHANNEL_CRED* cred, win32::CredHandle* handle,
                               const char* package = win32::UNISP_NAME_A) {
    *handle = {};
    // The principal, logon id, key callback, its argument and the expiry are all passed as null.
    // Only the package name, the use and the Schannel settings vary between callers.
    return win32::AcquireCredentialsHandleA(nullptr, package, use, nullptr, cred, nullptr, nullptr, handle,
                                            nullptr);
}

// The result is zero-initialised apart from the version and the protocol mask: no certificates, no
// algorithm list, no strength floor and no flags.
win32::SCHANNEL_CRED credWith(uint32_t protocols) {
    win32::SCHANNEL_CRED cred{};
    cred.dwVersion = win32::SCHANNEL_CRED_VERSION;
    cred.grbitEnabledProtocols = protocols;
    return cred;
}

TEST(SspiCredentials, PackagesAndHandles) {
    // The live-handle count is taken at the start, so the test can show that no refused or freed
    // acquisition leaves a handle behind.
    const size_t before = win32::sspi::liveHandleCount();
    win32::SCHANNEL_CRED cred = credWith(0);
    win32::CredHandle handle{};
    // Package names that are not Schannel's are refused, including a truncated form of the full
    // provider name.
    for (const char* name : {"Digest", "Kerberos5", "", "Microsoft Unified"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(acquire(2, &cred, &handle, name), win32::SEC_E_SECPKG_NOT_FOUND);
    }
    // A null package name is refused like an unknown one.
    EXPECT_EQ(acquire(2, &cred, &handle, nullptr), win32::SEC_E_SECPKG_NOT_FOUND);
    EXPECT_EQ(win32::sspi::liveHandleCount(), before);

    std::set<std::pair<uintptr_t, uintptr_t>> seen;
    // Both the short and the full name are accepted, and in any letter case, e.g. "Schannel",
    // "SCHANNEL" and the lowercase full name.
    for (const char* name :
         {win32::UNISP_NAME_A, "Schannel", "SCHANNEL", "microsoft unified security protocol provider"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(acquire(2, &cred, &handle, name), win32::SEC_E_OK);
        // A handle counts as set when either half is nonzero.
        EXPECT_TRUE(handle.dwLower != 0 || handle.dwUpper != 0);
        // Each of the four acquisitions yields a handle pair not seen before, even though the
        // previous handle was already freed.
        EXPECT_TRUE(seen.insert({handle.dwLower, handle.dwUpper}).second) << "a handle came back";
        // credentialsTlsContext is the layer's test hook that returns the OpenSSL context behind a
        // credentials handle.
        EXPECT_NE(win32::sspi::credentialsTlsContext(&handle), nullptr);
        EXPECT_EQ(win32::FreeCredentialsHandle(&handle), win32::SEC_E_OK);
        // Released: refused, and its context is gone.
        EXPECT_EQ(win32::FreeCredentialsHandle(&handle), win32::SEC_E_INVALID_HANDLE);
        EXPECT_EQ(win32::sspi::credentialsTlsContext(&handle), nullptr);
    }
    // An all-zero handle matches no live handle.
    win32::CredHandle zero{};
    EXPECT_EQ(win32::FreeCredentialsHandle(&zero), win32::SEC_E_INVALID_HANDLE);
    EXPECT_EQ(win32::FreeCredentialsHandle(nullptr), win32::SEC_E_INVALID_HANDLE);
    EXPECT_EQ(win32::DeleteSecurityContext(&zero), win32::SEC_E_INVALID_HANDLE);
    // A credentials handle is no context handle.
    ASSERT_EQ(acquire(2, &cred, &handle), win32::SEC_E_OK);
    // Handles are kept apart by kind, so context functions reject a live credentials handle.
    EXPECT_EQ(win32::DeleteSecurityContext(&handle), win32::SEC_E_INVALID_HANDLE);
    EXPECT_EQ(win32::EncryptMessage(&handle, 0, nullptr, 0), win32::SEC_E_INVALID_HANDLE);
    EXPECT_EQ(win32::FreeCredentialsHandle(&handle), win32::SEC_E_OK);
    // After all of the above, the live-handle count is back where it started.
    EXPECT_EQ(win32::sspi::liveHandleCount(), before);

    // Bad versions and uses.
    cred.dwVersion = 3;
    // With version 3 the call fails with an internal error, while version 4 passes the version
    // check. The next two calls then fail only on the use value, which is 4 or 0.
    EXPECT_EQ(acquire(2, &cred, &handle), win32::SEC_E_INTERNAL_ERROR);
    cred.dwVersion = 4;
    EXPECT_EQ(acquire(4, &cred, &handle), win32::SEC_E_INVALID_PARAMETER);
    EXPECT_EQ(acquire(0, &cred, &handle), win32::SEC_E_INVALID_PARAMETER);
    EXPECT_EQ(win32::sspi::liveHandleCount(), before);

    // The texts.
    EXPECT_EQ(win32::systemMessageText(uint32_t(win32::SEC_E_SECPKG_NOT_FOUND)),
              "The requested security package does not exist");
    // systemMessageText turns a status, cast to unsigned, into its message text.
    EXPECT_EQ(win32::systemMessageText(uint32_t(win32::SEC_E_NO_CREDENTIALS)),
              "No credentials are available in the security package");
}

// What a security context does with its credentials: it holds a reference, so releasing the handle leaves
// the TLS context usable until the last user lets go.
TEST(SspiCredentials, AUserKeepsReleasedCredentialsAlive) {
    win32::SCHANNEL_CRED cred = credWith(0);
    win32::CredHandle handle{};
    ASSERT_EQ(acquire(2, &cred, &handle), win32::SEC_E_OK);
    // findCredentials returns a shared pointer that keeps the credentials alive independently of
    // the handle.
    std::shared_ptr<win32::sspi::Credentials> user = win32::sspi::findCredentials(&handle);
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(win32::FreeCredentialsHandle(&handle), win32::SEC_E_OK);
    // Once freed, the handle no longer finds the credentials, but the shared pointer still holds
    // them.
    EXPECT_EQ(win32::sspi::findCredentials(&handle), nullptr);
    // SSL_new on the held context succeeds, so its TLS settings are intact after the release.
    std::unique_ptr<SSL, void (*)(SSL*)> ssl(SSL_new(user->tls), SSL_free);
    EXPECT_NE(ssl, nullptr);
    // An empty protocol mask caps the connection at TLS 1.2, the same result as the first row of
    // the next table.
    EXPECT_EQ(SSL_get_max_proto_version(ssl.get()), TLS1_2_VERSION);
}

// Each row pairs a protocol mask with the version range expected. The floor is never below TLS
// 1.2. For example, 0x3C00 gives TLS 1.2 to 1.3, 0x1000 gives TLS 1.3 alone, and masks such as
// 0x30 or 192 end at TLS 1.2 on both sides.
TEST(SspiCredentials, ProtocolMasksNeverGoBelowTls12) {
    const struct {
        uint32_t mask;
        int minimum, maximum;
    } kCases[] = {
        {0, TLS1_2_VERSION, TLS1_2_VERSION},          {192, TLS1_2_VERSION, TLS1_2_VERSION},
        {0x30, TLS1_2_VERSION, TLS1_2_VERSION},       {4032, TLS1_2_VERSION, TLS1_2_VERSION},
        {0xA00, TLS1_2_VERSION, TLS1_2_VERSION},      {0xC00, TLS1_2_VERSION, TLS1_2_VERSION},
        {0x3000, TLS1_3_VERSION, TLS1_3_VERSION},     {0x3C00, TLS1_2_VERSION, TLS1_3_VERSION},
        {0x1000, TLS1_3_VERSION, TLS1_3_VERSION},     {0x2040, TLS1_2_VERSION, TLS1_3_VERSION},
        {0xFFFFFFFF, TLS1_2_VERSION, TLS1_3_VERSION}, {0x300, TLS1_2_VERSION, TLS1_2_VERSION},
    };
    // The level is the system's (its OpenSSL configuration's), never lowered.
    SSL_CTX* fresh = SSL_CTX_new(TLS_client_method());
    // A fresh client context shows the level the system's OpenSSL configuration sets, so the test
    // compares against that value instead of a fixed number.
    const int systemLevel = SSL_CTX_get_security_level(fresh);
    SSL_CTX_free(fresh);
    EXPECT_GE(systemLevel, 2);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.mask);
        win32::SCHANNEL_CRED cred = credWith(c.mask);
        win32::CredHandle handle{};
        ASSERT_EQ(acquire(2, &cred, &handle), win32::SEC_E_OK);
        SSL_CTX* tls = win32::sspi::credentialsTlsContext(&handle);
        ASSERT_NE(tls, nullptr);
        EXPECT_EQ(SSL_CTX_get_min_proto_version(tls), c.minimum);
        EXPECT_EQ(SSL_CTX_get_max_proto_version(tls), c.maximum);
        // Whatever mask is given, the credentials keep the system level rather than lowering it.
        EXPECT_EQ(SSL_CTX_get_security_level(tls), systemLevel);
        // Without manual validation the client checks the server; with it, the caller does.
        EXPECT_EQ(SSL_CTX_get_verify_mode(tls), SSL_VERIFY_PEER);
        win32::FreeCredentialsHandle(&handle);
    }
    win32::SCHANNEL_CRED manual = credWith(0);
    // The no-default-credentials flag is combined with manual validation here so both are accepted
    // together.
    manual.dwFlags = win32::SCH_CRED_MANUAL_CRED_VALIDATION | win32::SCH_CRED_NO_DEFAULT_CREDS;
    win32::CredHandle handle{};
    ASSERT_EQ(acquire(2, &manual, &handle), win32::SEC_E_OK);
    // The server's certificate is still asked for; none fails the handshake, one too weak for the level
    // included: the caller's chain check judges it.
    EXPECT_EQ(SSL_CTX_get_verify_mode(win32::sspi::credentialsTlsContext(&handle)), SSL_VERIFY_PEER);
    // Manual validation installs a verify callback on the context while keeping the peer-verify
    // mode.
    EXPECT_NE(SSL_CTX_get_verify_callback(win32::sspi::credentialsTlsContext(&handle)), nullptr);
    win32::FreeCredentialsHandle(&handle);
    // Accepted and ignored: there is no default client certificate here.
    manual.dwFlags = win32::SCH_CRED_USE_DEFAULT_CREDS;
    // The flag still yields SEC_E_OK.
    ASSERT_EQ(acquire(2, &manual, &handle), win32::SEC_E_OK);
    win32::FreeCredentialsHandle(&handle);
}

// The names come back in the context's own cipher-list order, including TLS 1.3 suites.
std::vector<std::string> cipherNames(SSL_CTX* tls) {
    std::vector<std::string> names;
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(tls);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i)
        names.push_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
    return names;
}

TEST(SspiCredentials, AlgorithmsAndStrengthOnlyNarrow) {
    win32::CredHandle handle{};
    // Mask 0x3C00 allows TLS 1.2 and 1.3, so the baseline list holds suites of both versions.
    win32::SCHANNEL_CRED cred = credWith(0x3C00);
    ASSERT_EQ(acquire(2, &cred, &handle), win32::SEC_E_OK);
    // The baseline is taken with no algorithm list and no strength floor. Every later case must be
    // a subset of it.
    const std::vector<std::string> all = cipherNames(win32::sspi::credentialsTlsContext(&handle));
    win32::FreeCredentialsHandle(&handle);
    ASSERT_FALSE(all.empty());
    const std::set<std::string> allSet(all.begin(), all.end());

    // The properties of each default cipher, read from OpenSSL's own tables.
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> reference(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    std::map<std::string, const SSL_CIPHER*> byName;
    STACK_OF(SSL_CIPHER)* refCiphers = SSL_CTX_get_ciphers(reference.get());
    for (int i = 0; i < sk_SSL_CIPHER_num(refCiphers); ++i)
        byName[SSL_CIPHER_get_name(sk_SSL_CIPHER_value(refCiphers, i))] = sk_SSL_CIPHER_value(refCiphers, i);
    // Returns the cipher's key bits when its short name mentions AES, otherwise 0. For example, an
    // AES-256-GCM suite gives 256, while a ChaCha20 suite gives 0.
    auto aesBits = [](const SSL_CIPHER* c) {
        const int nid = SSL_CIPHER_get_cipher_nid(c);
        const std::string sn = nid == NID_undef ? "" : OBJ_nid2sn(nid);
        return sn.find("aes") != std::string::npos || sn.find("AES") != std::string::npos
                   ? SSL_CIPHER_get_bits(c, nullptr)
                   : 0;
    };
    // AEAD suites have no separate MAC, so their digest NID is undefined and the handshake digest
    // is used instead. For example, TLS_AES_256_GCM_SHA384 counts as SHA-384.
    auto hashIs = [](const SSL_CIPHER* c, int nid) {
        const int mac = SSL_CIPHER_get_digest_nid(c);
        return (mac != NID_undef ? mac : EVP_MD_get_type(SSL_CIPHER_get_handshake_digest(c))) == nid;
    };

    struct Case {
        const char* name;
        std::vector<win32::ALG_ID> algs;
        uint32_t strength;
        std::function<bool(const SSL_CIPHER*)> keep;  // which of the defaults stay
    };
    // The cases show that entries of different categories narrow together. With AES-256 and
    // SHA-384 given, a suite must match both, and an id the layer does not know narrows nothing.
    const Case kCases[] = {
        {"strength 40 drops none", {}, 40, [](const SSL_CIPHER*) { return true; }},
        {"unknown ids name no category",
         {0xFFFFFFFF, win32::CALG_RSA_SIGN},
         0,
         [](const SSL_CIPHER*) { return true; }},
        {"AES-128 only", {win32::CALG_AES_128}, 0, [&](const SSL_CIPHER* c) { return aesBits(c) == 128; }},
        {"AES-256 with SHA-384",
         {win32::CALG_AES_256, win32::CALG_SHA_384},
         0,
         [&](const SSL_CIPHER* c) { return aesBits(c) == 256 && hashIs(c, NID_sha384); }},
        {"ECDHE key exchange and any AES",
         {win32::CALG_ECDH, win32::CALG_AES},
         0,
         [&](const SSL_CIPHER* c) {
             // TLS 1.3 suites report "any" as their key exchange, so they count as ECDHE here.
             const int kx = SSL_CIPHER_get_kx_nid(c);
             return (kx == NID_kx_ecdhe || kx == NID_kx_any) && aesBits(c) > 0;
         }},
        {"RSA key exchange, SHA-1 MAC",
         {win32::CALG_RSA_KEYX, win32::CALG_SHA1},
         0,
         [&](const SSL_CIPHER* c) { return SSL_CIPHER_get_kx_nid(c) == NID_kx_rsa && hashIs(c, NID_sha1); }},
        {"strength 256", {}, 256, [](const SSL_CIPHER* c) { return SSL_CIPHER_get_bits(c, nullptr) >= 256; }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<win32::ALG_ID> algs = c.algs;
        // A local copy of the algorithm list keeps the pointer handed to the credentials valid and
        // non-const for the whole call.
        cred.cSupportedAlgs = uint32_t(algs.size());
        // An empty list is passed as a null pointer with a count of 0.
        cred.palgSupportedAlgs = algs.empty() ? nullptr : algs.data();
        cred.dwMinimumCipherStrength = c.strength;
        ASSERT_EQ(acquire(2, &cred, &handle), win32::SEC_E_OK);
        const std::vector<std::string> got = cipherNames(win32::sspi::credentialsTlsContext(&handle));
        win32::FreeCredentialsHandle(&handle);
        std::vector<std::string> expected;
        // The expected list is the baseline filtered by the case's predicate, so a case can only
        // remove suites, never add them.
        for (const auto& n : all) {
            ASSERT_TRUE(byName.count(n)) << n;
            if (c.keep(byName[n])) expected.push_back(n);
        }
        // Each case must keep at least one suite, because an empty result is reported as a
        // mismatch, not as an empty list.
        ASSERT_FALSE(expected.empty());
        // The lists are compared as sets, so the order the layer leaves the suites in does not
        // matter.
        EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
                  std::set<std::string>(expected.begin(), expected.end()));
        // Any name missing from the baseline would mean a restriction enabled a suite the defaults
        // lacked.
        for (const auto& n : got) EXPECT_TRUE(allSet.count(n)) << n << " widened the list";
    }
    // Nothing left: RC4 is not among the library's ciphers at all.
    for (std::vector<win32::ALG_ID> algs : {std::vector<win32::ALG_ID>{win32::CALG_RC4},
                                            std::vector<win32::ALG_ID>{win32::CALG_3DES, win32::CALG_MD5}}) {
        // Each of these lists leaves no suite from the baseline, so acquisition fails with
        // SEC_E_ALGORITHM_MISMATCH instead of returning empty credentials.
        cred.cSupportedAlgs = uint32_t(algs.size());
        cred.palgSupportedAlgs = algs.data();
        cred.dwMinimumCipherStrength = 0;
        EXPECT_EQ(acquire(2, &cred, &handle), win32::SEC_E_ALGORITHM_MISMATCH);
    }
    cred.cSupportedAlgs = 0;
    // A floor of 4096 bits is above every suite's key size, so nothing remains.
    cred.dwMinimumCipherStrength = 4096;
    EXPECT_EQ(acquire(2, &cred, &handle), win32::SEC_E_ALGORITHM_MISMATCH);
}

using ssltest::CtxFree;
using ssltest::SslFree;

// Runs a handshake between a server SSL on `server` and an OpenSSL client with the given version range over
// memory BIOs; the negotiated version, or 0 when it failed.
int handshake(SSL_CTX* server, int clientMin, int clientMax) {
    // Security level 0 lets this client accept keys the system level would reject, such as the
    // 1024-bit certificate below.
    std::unique_ptr<SSL_CTX, CtxFree> clientCtx(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_security_level(clientCtx.get(), 0);
    SSL_CTX_set_min_proto_version(clientCtx.get(), clientMin);
    SSL_CTX_set_max_proto_version(clientCtx.get(), clientMax);
    // The server end is an SSL made directly from the credentials' context, so their settings
    // decide what it accepts.
    std::unique_ptr<SSL, SslFree> client(SSL_new(clientCtx.get())), srv(SSL_new(server));
    BIO *c2s = nullptr, *s2c = nullptr;
    // Zero sizes ask for the default buffer size on both halves of the pair.
    BIO_new_bio_pair(&c2s, 0, &s2c, 0);
    SSL_set_bio(client.get(), c2s, c2s);
    SSL_set_bio(srv.get(), s2c, s2c);
    SSL_set_connect_state(client.get());
    SSL_set_accept_state(srv.get());
    // Each round lets both sides advance as far as the buffered bytes allow. Twenty rounds bound a
    // handshake that stops making progress.
    for (int round = 0; round < 20; ++round) {
        const int c = SSL_do_handshake(client.get()), s = SSL_do_handshake(srv.get());
        // The version is read on the client once both sides report completion.
        if (c == 1 && s == 1) return SSL_version(client.get());
        const int ce = SSL_get_error(client.get(), c), se = SSL_get_error(srv.get(), s);
        // An error other than wanting more I/O on either side ends the run with 0, e.g. when the
        // client's highest version is below the server's floor.
        if ((c != 1 && ce != SSL_ERROR_WANT_READ && ce != SSL_ERROR_WANT_WRITE) ||
            (s != 1 && se != SSL_ERROR_WANT_READ && se != SSL_ERROR_WANT_WRITE))
            return 0;
    }
    return 0;
}

class SspiCertificateTest : public CertTest {
  protected:
    void SetUp() override {
        // The leaf is a 2048-bit RSA certificate made by the fixture.
        leaf_ = makeCertificate("leaf", "/CN=collector.example", "rsa:2048");
        // The PFX import fills store_ and keyed_ with a certificate whose private key is attached.
        importPfx(makePfx(leaf_, {}, "pw"), store_, keyed_);
        // After a fatal import failure, setup stops without making bare_, and TearDown frees only
        // what was set.
        if (HasFatalFailure()) return;
        // bare_ is built from the DER bytes alone, so it carries no private key.
        bare_ = win32::CertCreateCertificateContext(0x10001, leaf_.der.data(), uint32_t(leaf_.der.size()));
        ASSERT_NE(bare_, nullptr);
    }
    // Each release is guarded, because setup may have stopped part way.
    void TearDown() override {
        if (keyed_) win32::CertFreeCertificateContext(keyed_);
        if (bare_) win32::CertFreeCertificateContext(bare_);
        if (store_) win32::CertCloseStore(store_, 0);
    }

    Made leaf_;
    win32::HCERTSTORE store_ = nullptr;
    win32::PCCERT_CONTEXT keyed_ = nullptr;
    win32::PCCERT_CONTEXT bare_ = nullptr;
};

TEST_F(SspiCertificateTest, APfxCertificateServesTls12AndRefusesOlderClients) {
    const size_t before = win32::sspi::liveHandleCount();
    // The same checks run for server-only credentials and for credentials usable in both
    // directions.
    for (uint32_t use : {win32::SECPKG_CRED_INBOUND, win32::SECPKG_CRED_BOTH}) {
        SCOPED_TRACE(use);
        win32::SCHANNEL_CRED cred = credWith(4032);  // TLS 1.0 to 1.2 as the listener asks
        cred.cCreds = 1;
        cred.paCred = &keyed_;
        cred.dwFlags = win32::SCH_CRED_NO_DEFAULT_CREDS;
        win32::CredHandle handle{};
        ASSERT_EQ(acquire(use, &cred, &handle), win32::SEC_E_OK);
        SSL_CTX* tls = win32::sspi::credentialsTlsContext(&handle);
        // The client offers TLS 1.0 to 1.3 and the server's range is raised to start at TLS 1.2,
        // so they meet at TLS 1.2.
        EXPECT_EQ(handshake(tls, TLS1_VERSION, TLS1_3_VERSION), TLS1_2_VERSION);
        // A client whose range ends at TLS 1.1 finds no common version with the server's TLS 1.2
        // floor.
        EXPECT_EQ(handshake(tls, TLS1_VERSION, TLS1_1_VERSION), 0);
        EXPECT_EQ(handshake(tls, TLS1_VERSION, TLS1_VERSION), 0);
        win32::FreeCredentialsHandle(&handle);
        // Widening the mask to 0x3C00 lets the same client reach TLS 1.3.
        cred.grbitEnabledProtocols = 0x3C00;
        ASSERT_EQ(acquire(use, &cred, &handle), win32::SEC_E_OK);
        EXPECT_EQ(handshake(win32::sspi::credentialsTlsContext(&handle), TLS1_VERSION, TLS1_3_VERSION),
                  TLS1_3_VERSION);
        win32::FreeCredentialsHandle(&handle);
    }
    // Every handle acquired in both loops was freed.
    EXPECT_EQ(win32::sspi::liveHandleCount(), before);
}

// A server's own certificate is what its settings chose: one with a 1024-bit key, below the system's
// security level, serves (to a client that accepts such a key). As a client's own certificate it is still
// refused.
TEST_F(SspiCertificateTest, A1024BitCertificateServesAsTheServersOwnButNotAsAClients) {
    const Made weak = makeCertificate("weak", "/CN=weak.example", "rsa:1024");
    const Bytes pfx = makePfx(weak, {}, "pw");
    ASSERT_FALSE(pfx.empty());
    win32::CRYPT_DATA_BLOB blob{uint32_t(pfx.size()), const_cast<uint8_t*>(pfx.data())};
    // The weak certificate is imported through the layer's own PFX path, with the same password.
    win32::HCERTSTORE store = win32::PFXImportCertStore(&blob, u"pw", 0);
    ASSERT_NE(store, nullptr);
    // The first certificate found in the imported store is the weak one, with its key.
    win32::PCCERT_CONTEXT keyed =
        win32::CertFindCertificateInStore(store, 0x10001, 0, win32::CERT_FIND_ANY, nullptr, nullptr);
    ASSERT_NE(keyed, nullptr);
    win32::SCHANNEL_CRED cred = credWith(4032);
    cred.cCreds = 1;
    cred.paCred = &keyed;
    win32::CredHandle handle{};
    for (uint32_t use : {win32::SECPKG_CRED_INBOUND, win32::SECPKG_CRED_BOTH}) {
        SCOPED_TRACE(use);
        ASSERT_EQ(acquire(use, &cred, &handle), win32::SEC_E_OK);
        SSL_CTX* tls = win32::sspi::credentialsTlsContext(&handle);
        // The level itself stays the system's: only this side's own certificate passes below it.
        const std::unique_ptr<SSL_CTX, CtxFree> fresh(SSL_CTX_new(TLS_method()));
        EXPECT_EQ(SSL_CTX_get_security_level(tls), SSL_CTX_get_security_level(fresh.get()));
        // This succeeds only because the handshake client runs at security level 0, while the
        // server side keeps the system level.
        EXPECT_EQ(handshake(tls, TLS1_2_VERSION, TLS1_2_VERSION), TLS1_2_VERSION);
        win32::FreeCredentialsHandle(&handle);
    }
    // The same certificate offered as a client's own is refused with SEC_E_CERT_UNKNOWN.
    EXPECT_EQ(acquire(win32::SECPKG_CRED_OUTBOUND, &cred, &handle), win32::SEC_E_CERT_UNKNOWN);
    win32::CertFreeCertificateContext(keyed);
    win32::CertCloseStore(store, 0);
}

TEST_F(SspiCertificateTest, CertificatesWithoutAKeyGiveNoCredentials) {
    win32::SCHANNEL_CRED cred = credWith(0);
    win32::CredHandle handle{};
    cred.cCreds = 1;
    cred.paCred = &bare_;
    // Without a private key the certificate is refused for server use (1) and for client use (2)
    // alike.
    EXPECT_EQ(acquire(1, &cred, &handle), win32::SEC_E_NO_CREDENTIALS);
    EXPECT_EQ(acquire(2, &cred, &handle), win32::SEC_E_NO_CREDENTIALS);
    cred.cCreds = 0;
    cred.paCred = nullptr;
    EXPECT_EQ(acquire(1, &cred, &handle), win32::SEC_E_NO_CREDENTIALS);  // a server needs its certificate
    // Use 3 includes the server side, so null settings, and with them no certificate, give no
    // credentials.
    EXPECT_EQ(acquire(3, nullptr, &handle), win32::SEC_E_NO_CREDENTIALS);
    // A client may present its own.
    cred.cCreds = 1;
    cred.paCred = &keyed_;
    ASSERT_EQ(acquire(2, &cred, &handle), win32::SEC_E_OK);
    // The client's own certificate is loaded into the TLS context.
    EXPECT_NE(SSL_CTX_get0_certificate(win32::sspi::credentialsTlsContext(&handle)), nullptr);
    win32::FreeCredentialsHandle(&handle);
}

}  // namespace
