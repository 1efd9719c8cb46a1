// The Schannel layer's record path and handshake beside bare OpenSSL doing the same work on memory BIOs, in
// the same run, with the same certificate (RSA 2048), TLS 1.2 and ECDHE-RSA-AES128-GCM-SHA256:
//   Encrypt: 16 KiB records through EncryptMessage (the chunk copied into place behind the header, as the
//            TLS channel does) / SSL_write and BIO_read of the record;
//   Decrypt: 16 KiB records from an OpenSSL client through DecryptMessage (in place) / BIO_write and
//            SSL_read; the client seals each batch of records outside the timing;
//   Handshake: full handshakes with a new OpenSSL client each, through AcceptSecurityContext / SSL_accept
//            (the client's share of the work is in both).
// The ratio of each pair is the layer's cost over the cipher's.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/win32/sspi.h"
#include "tests/win32/sspi_identity.h"

namespace {

constexpr const char* kSuite = "ECDHE-RSA-AES128-GCM-SHA256";
constexpr size_t kRecord = 16384;
constexpr int kBatch = 128;

struct Setup {
    std::string home;
    std::unique_ptr<sspitest::Identity> identity;
    SSL_CTX* client = nullptr;
    SSL_CTX* bare = nullptr;  // the reference server: the same key and certificate
    Setup() {
        // The layer's key containers live below VELMORA_HOME: a folder of this run's own.
        char pattern[] = "/tmp/velmora-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) std::abort();
        home = pattern;
        setenv("VELMORA_HOME", home.c_str(), 1);
        identity = std::make_unique<sspitest::Identity>();
        if (!identity->ok) std::abort();
        client = sspitest::tls12ClientContext(kSuite);
        bare = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_security_level(bare, 1);
        SSL_CTX_set_min_proto_version(bare, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(bare, TLS1_2_VERSION);
        SSL_CTX_use_certificate(bare, identity->certificate);
        SSL_CTX_use_PrivateKey(bare, identity->key);
    }
    ~Setup() {
        SSL_CTX_free(client);
        SSL_CTX_free(bare);
        identity.reset();
        std::string command = "rm -rf '" + home + "'";
        if (std::system(command.c_str()) != 0) return;
    }
};

Setup& setup() {
    static Setup instance;
    return instance;
}

// A layer session: the context and its OpenSSL client.
struct LayerSession {
    sspitest::MemoryPeer client{setup().client, false};
    win32::CtxtHandle context{};
    win32::SecPkgContext_StreamSizes sizes{};
    LayerSession() {
        if (!sspitest::layerHandshake(*setup().identity, client, context)) std::abort();
        win32::QueryContextAttributesA(&context, win32::SECPKG_ATTR_STREAM_SIZES, &sizes);
    }
    ~LayerSession() { win32::DeleteSecurityContext(&context); }
};

// A bare session: OpenSSL's server and client on memory BIOs.
struct BareSession {
    sspitest::MemoryPeer client{setup().client, false};
    sspitest::MemoryPeer server{setup().bare, true};
    BareSession() {
        for (int round = 0;
             round < 10 && !(SSL_is_init_finished(client.ssl) && SSL_is_init_finished(server.ssl)); ++round) {
            SSL_do_handshake(client.ssl);
            std::vector<uint8_t> bytes = client.take();
            server.give(bytes.data(), bytes.size());
            SSL_do_handshake(server.ssl);
            bytes = server.take();
            client.give(bytes.data(), bytes.size());
        }
        if (!SSL_is_init_finished(server.ssl)) std::abort();
    }
};

const std::vector<uint8_t>& plaintext() {
    static const std::vector<uint8_t> text(kRecord, 'x');
    return text;
}

void BM_Encrypt_Layer(benchmark::State& state) {
    LayerSession session;
    std::vector<uint8_t> seal(session.sizes.cbHeader + kRecord + session.sizes.cbTrailer);
    for (auto _ : state) {
        std::memcpy(seal.data() + session.sizes.cbHeader, plaintext().data(), kRecord);
        win32::SecBuffer b[4] = {
            {session.sizes.cbHeader, win32::SECBUFFER_STREAM_HEADER, seal.data()},
            {uint32_t(kRecord), win32::SECBUFFER_DATA, seal.data() + session.sizes.cbHeader},
            {session.sizes.cbTrailer, win32::SECBUFFER_STREAM_TRAILER,
             seal.data() + session.sizes.cbHeader + kRecord},
            {0, win32::SECBUFFER_EMPTY, nullptr}};
        win32::SecBufferDesc desc{win32::SECBUFFER_VERSION, 4, b};
        if (win32::EncryptMessage(&session.context, 0, &desc, 0) != win32::SEC_E_OK) std::abort();
        benchmark::DoNotOptimize(seal.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRecord));
}
BENCHMARK(BM_Encrypt_Layer);

void BM_Encrypt_BareOpenSsl(benchmark::State& state) {
    BareSession session;
    std::vector<uint8_t> record(5 + 8 + kRecord + 16);
    for (auto _ : state) {
        if (SSL_write(session.server.ssl, plaintext().data(), int(kRecord)) != int(kRecord)) std::abort();
        const int pending = int(BIO_ctrl_pending(session.server.out));
        if (BIO_read(session.server.out, record.data(), pending) != pending) std::abort();
        benchmark::DoNotOptimize(record.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRecord));
}
BENCHMARK(BM_Encrypt_BareOpenSsl);

// kBatch records sealed by `client` one after the other, with where each starts.
void sealBatch(sspitest::MemoryPeer& client, std::vector<uint8_t>& bytes, std::vector<size_t>& starts) {
    bytes.clear();
    starts.clear();
    for (int i = 0; i < kBatch; ++i) {
        if (SSL_write(client.ssl, plaintext().data(), int(kRecord)) != int(kRecord)) std::abort();
        starts.push_back(bytes.size());
        const std::vector<uint8_t> record = client.take();
        bytes.insert(bytes.end(), record.begin(), record.end());
    }
    starts.push_back(bytes.size());
}

void BM_Decrypt_Layer(benchmark::State& state) {
    LayerSession session;
    std::vector<uint8_t> bytes;
    std::vector<size_t> starts;
    size_t next = kBatch;
    for (auto _ : state) {
        if (next == kBatch) {
            state.PauseTiming();
            sealBatch(session.client, bytes, starts);
            next = 0;
            state.ResumeTiming();
        }
        const size_t size = starts[next + 1] - starts[next];
        win32::SecBuffer b[4] = {{uint32_t(size), win32::SECBUFFER_DATA, bytes.data() + starts[next]},
                                 {0, win32::SECBUFFER_EMPTY, nullptr},
                                 {0, win32::SECBUFFER_EMPTY, nullptr},
                                 {0, win32::SECBUFFER_EMPTY, nullptr}};
        win32::SecBufferDesc desc{win32::SECBUFFER_VERSION, 4, b};
        if (win32::DecryptMessage(&session.context, &desc, 0, nullptr) != win32::SEC_E_OK ||
            b[1].cbBuffer != kRecord)
            std::abort();
        ++next;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRecord));
}
BENCHMARK(BM_Decrypt_Layer);

void BM_Decrypt_BareOpenSsl(benchmark::State& state) {
    BareSession session;
    std::vector<uint8_t> bytes, plain(kRecord);
    std::vector<size_t> starts;
    size_t next = kBatch;
    for (auto _ : state) {
        if (next == kBatch) {
            state.PauseTiming();
            sealBatch(session.client, bytes, starts);
            next = 0;
            state.ResumeTiming();
        }
        session.server.give(bytes.data() + starts[next], starts[next + 1] - starts[next]);
        size_t got = 0;
        if (SSL_read_ex(session.server.ssl, plain.data(), plain.size(), &got) != 1 || got != kRecord)
            std::abort();
        benchmark::DoNotOptimize(plain.data());
        ++next;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRecord));
}
BENCHMARK(BM_Decrypt_BareOpenSsl);

void BM_Handshake_Layer(benchmark::State& state) {
    setup();
    for (auto _ : state) {
        LayerSession session;
        benchmark::DoNotOptimize(session.sizes.cbHeader);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_Handshake_Layer);

void BM_Handshake_BareOpenSsl(benchmark::State& state) {
    setup();
    for (auto _ : state) {
        BareSession session;
        benchmark::DoNotOptimize(session.server.ssl);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_Handshake_BareOpenSsl);

}  // namespace
