// Feeds arbitrary bytes to the Schannel layer's record framer: as the tokens of AcceptSecurityContext (a
// first call and every later one on what comes back as EXTRA), as the server's records to a client
// context's InitializeSecurityContextA (after its ClientHello, again through the EXTRA chain), and as
// records to DecryptMessage on a context established with an OpenSSL client. The first byte chooses the
// path. Each call gets an exact-size copy, so under AddressSanitizer any read outside the input is a crash;
// every buffer the layer hands back must lie inside the input.
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/win32/sspi.h"
#include "tests/win32/sspi_identity.h"

namespace {

// The flags every AcceptSecurityContext call here asks for; because the layer allocates each
// output token itself, every output buffer is handed to FreeContextBuffer right after the call.
constexpr uint32_t kRequest = win32::ASC_REQ_ALLOCATE_MEMORY | win32::ASC_REQ_STREAM |
                              win32::ASC_REQ_EXTENDED_ERROR | win32::ASC_REQ_MUTUAL_AUTH;

// Makes the shared server identity once per run, with the same protocol mask the client
// credentials use, and aborts the run if it could not be made.
sspitest::Identity& identity() {
    // The layer's key containers and certificate stores live below VELMORA_HOME: the run's own folder.
    static bool home = [] {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) != nullptr) setenv("VELMORA_HOME", cwd, 1);
        return true;
    }();
    (void)home;
    static auto* instance = new sspitest::Identity(4032 | 0x3000, 2048);
    if (!instance->ok) std::abort();
    return *instance;
}

// Turns a buffer the layer hands back outside the input into a crash the fuzzer records.
void check(bool inside) {
    if (!inside) std::abort();
}

// Server side: up to 8 rounds of AcceptSecurityContext. The first round passes the credentials and
// no context; later rounds pass the context kept from the first success. Each round feeds only
// what the previous call left as EXTRA.
void acceptTokens(const uint8_t* data, size_t size) {
    std::vector<uint8_t> input(data, data + size);
    win32::CtxtHandle context{};
    bool have = false;
    for (int round = 0; round < 8; ++round) {
        // An empty input still gets a one-byte allocation so the token pointer is not null; the
        // buffer reports a size of 0.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[input.size() ? input.size() : 1]);
        if (!input.empty()) std::memcpy(exact.get(), input.data(), input.size());
        win32::SecBuffer in[2] = {{uint32_t(input.size()), win32::SECBUFFER_TOKEN, exact.get()},
                                  {0, win32::SECBUFFER_EMPTY, nullptr}};
        win32::SecBuffer out{0, win32::SECBUFFER_TOKEN, nullptr};
        win32::SecBufferDesc inDesc{win32::SECBUFFER_VERSION, 2, in},
            outDesc{win32::SECBUFFER_VERSION, 1, &out};
        uint32_t attributes = 0;
        win32::CtxtHandle made{};
        const win32::SECURITY_STATUS status =
            win32::AcceptSecurityContext(have ? nullptr : &identity().credentials, have ? &context : nullptr,
                                         &inDesc, kRequest, 16, &made, &outDesc, &attributes, nullptr);
        win32::FreeContextBuffer(out.pvBuffer);
        // Only the first successful call yields the handle; later calls update the same context,
        // which is deleted once at the end.
        if (!have && (status == win32::SEC_E_OK || status == win32::SEC_I_CONTINUE_NEEDED)) {
            context = made;
            have = true;
        }
        if (status != win32::SEC_I_CONTINUE_NEEDED && status != win32::SEC_E_OK) break;
        // Without a non-empty EXTRA buffer the layer consumed everything, so nothing is left to
        // feed.
        if (in[1].BufferType != win32::SECBUFFER_EXTRA || in[1].cbBuffer == 0) break;
        check(in[1].cbBuffer <= input.size());
        // Keeps only the trailing EXTRA bytes. For example, with a 100-byte input and an EXTRA of
        // 30, the first 70 bytes are dropped and the last 30 become the next round's input.
        input.erase(input.begin(), input.end() - in[1].cbBuffer);
    }
    if (have) win32::DeleteSecurityContext(&context);
}

// Each input gets a fresh context from a full handshake with an OpenSSL client (its SSL_CTX is
// made once). Up to 64 rounds of DecryptMessage then run, each on what remains of the input.
void decryptRecords(const uint8_t* data, size_t size) {
    static SSL_CTX* clientContext = sspitest::tls12ClientContext("ECDHE-RSA-AES128-GCM-SHA256");
    sspitest::MemoryPeer client(clientContext, false);
    win32::CtxtHandle context{};
    if (!sspitest::layerHandshake(identity(), client, context)) std::abort();
    std::vector<uint8_t> input(data, data + size);
    // The loop stops on an empty input, so the exact copy below always has at least one byte.
    for (int round = 0; round < 64 && !input.empty(); ++round) {
        std::unique_ptr<uint8_t[]> exact(new uint8_t[input.size()]);
        std::memcpy(exact.get(), input.data(), input.size());
        const uint8_t* begin = exact.get();
        const uint8_t* end = begin + input.size();
        // One DATA buffer holding the records, plus three empty slots the layer may fill with the
        // pieces it finds.
        win32::SecBuffer b[4] = {{uint32_t(input.size()), win32::SECBUFFER_DATA, exact.get()},
                                 {0, win32::SECBUFFER_EMPTY, nullptr},
                                 {0, win32::SECBUFFER_EMPTY, nullptr},
                                 {0, win32::SECBUFFER_EMPTY, nullptr}};
        win32::SecBufferDesc desc{win32::SECBUFFER_VERSION, 4, b};
        const win32::SECURITY_STATUS status = win32::DecryptMessage(&context, &desc, 0, nullptr);
        if (status != win32::SEC_E_OK && status != win32::SEC_I_RENEGOTIATE) break;
        const win32::SecBuffer* extra = nullptr;
        // Every buffer the layer filled must point inside this round's copy; the EXTRA one, if
        // any, says how much input is left.
        for (const auto& x : b) {
            if (x.pvBuffer == nullptr) continue;
            const uint8_t* p = static_cast<const uint8_t*>(x.pvBuffer);
            check(p >= begin && p + x.cbBuffer <= end);
            if (x.BufferType == win32::SECBUFFER_EXTRA) extra = &x;
        }
        if (status == win32::SEC_I_RENEGOTIATE) {
            // Refused, as a channel without renegotiation does; the rest of the input follows.
            uint32_t alert[3] = {win32::SCHANNEL_ALERT, 1, 100};
            win32::SecBuffer token{sizeof alert, win32::SECBUFFER_TOKEN, alert};
            win32::SecBufferDesc control{win32::SECBUFFER_VERSION, 1, &token};
            win32::ApplyControlToken(&context, &control);
            win32::SecBuffer out{0, win32::SECBUFFER_TOKEN, nullptr};
            win32::SecBufferDesc outDesc{win32::SECBUFFER_VERSION, 1, &out};
            uint32_t attributes = 0;
            // With no input buffers, this call only produces the alert token, which is freed
            // unsent.
            win32::AcceptSecurityContext(nullptr, &context, nullptr, kRequest, 16, nullptr, &outDesc,
                                         &attributes, nullptr);
            win32::FreeContextBuffer(out.pvBuffer);
            // Skips the record that asked for renegotiation, using its 5-byte header's big-endian
            // length. For example, bytes 3 and 4 of 0x01 and 0x00 give 5 + 256 = 261 bytes. When
            // nothing follows that record, the round loop ends.
            const size_t record = 5 + ((size_t(input[3]) << 8) | input[4]);
            if (record >= input.size()) break;
            input.erase(input.begin(), input.begin() + record);
            continue;
        }
        if (extra == nullptr || extra->cbBuffer == 0) break;
        input.erase(input.begin(), input.end() - extra->cbBuffer);
    }
    win32::DeleteSecurityContext(&context);
}

// Outbound credentials as the TLS channel acquires them (the caller checks the server).
win32::CredHandle& clientCredentials() {
    static win32::CredHandle credentials = [] {
        win32::SCHANNEL_CRED cred{};
        cred.dwVersion = win32::SCHANNEL_CRED_VERSION;
        cred.grbitEnabledProtocols = 4032 | 0x3000;
        cred.dwFlags = win32::SCH_CRED_MANUAL_CRED_VALIDATION | win32::SCH_CRED_NO_DEFAULT_CREDS;
        win32::CredHandle handle{};
        if (win32::AcquireCredentialsHandleA(nullptr, win32::UNISP_NAME_A, win32::SECPKG_CRED_OUTBOUND,
                                             nullptr, &cred, nullptr, nullptr, &handle,
                                             nullptr) != win32::SEC_E_OK)
            std::abort();
        return handle;
    }();
    return credentials;
}

// Client side: a first InitializeSecurityContextA with no input must ask to continue. Its
// ClientHello is freed unsent, and then up to 8 rounds feed the input as the server's records
// through the EXTRA chain, as acceptTokens does.
void clientTokens(const uint8_t* data, size_t size) {
    constexpr uint32_t kClientRequest = 0xC11C;
    win32::CtxtHandle context{};
    win32::SecBuffer hello{0, win32::SECBUFFER_TOKEN, nullptr};
    win32::SecBufferDesc helloDesc{win32::SECBUFFER_VERSION, 1, &hello};
    uint32_t attributes = 0;
    if (win32::InitializeSecurityContextA(&clientCredentials(), nullptr, "mail.example", kClientRequest, 0,
                                          16, nullptr, 0, &context, &helloDesc, &attributes,
                                          nullptr) != win32::SEC_I_CONTINUE_NEEDED)
        std::abort();
    win32::FreeContextBuffer(hello.pvBuffer);
    std::vector<uint8_t> input(data, data + size);
    for (int round = 0; round < 8; ++round) {
        std::unique_ptr<uint8_t[]> exact(new uint8_t[input.size() ? input.size() : 1]);
        if (!input.empty()) std::memcpy(exact.get(), input.data(), input.size());
        win32::SecBuffer in[2] = {{uint32_t(input.size()), win32::SECBUFFER_TOKEN, exact.get()},
                                  {0, win32::SECBUFFER_EMPTY, nullptr}};
        win32::SecBuffer out{0, win32::SECBUFFER_TOKEN, nullptr};
        win32::SecBufferDesc inDesc{win32::SECBUFFER_VERSION, 2, in},
            outDesc{win32::SECBUFFER_VERSION, 1, &out};
        // The same handle is passed as both the existing and the new context, so every round
        // advances one context.
        const win32::SECURITY_STATUS status =
            win32::InitializeSecurityContextA(&clientCredentials(), &context, nullptr, kClientRequest, 0, 16,
                                              &inDesc, 0, &context, &outDesc, &attributes, nullptr);
        win32::FreeContextBuffer(out.pvBuffer);
        if (status != win32::SEC_I_CONTINUE_NEEDED && status != win32::SEC_E_OK) break;
        if (in[1].BufferType != win32::SECBUFFER_EXTRA || in[1].cbBuffer == 0) break;
        check(in[1].cbBuffer <= input.size());
        input.erase(input.begin(), input.end() - in[1].cbBuffer);
    }
    win32::DeleteSecurityContext(&context);
}

}  // namespace

// Empty inputs and inputs over 64 KiB are ignored. Bit 0 of the first byte selects decryption,
// otherwise bit 1 selects the client path, otherwise the server path runs; the chosen path
// receives the remaining bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 1 << 16) return 0;
    if (data[0] & 1) {
        decryptRecords(data + 1, size - 1);
    } else if (data[0] & 2) {
        clientTokens(data + 1, size - 1);
    } else {
        acceptTokens(data + 1, size - 1);
    }
    return 0;
}
