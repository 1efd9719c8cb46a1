// Cipher engine throughput: AES-128-CBC, AES-256-CBC and triple-DES-CBC encryption and decryption on 64 KiB
// and 16 MiB buffers, and the other nine ciphers in CBC on 64 KiB (RC4 as a stream, also on 64 bytes), beside
// OpenSSL's EVP with the same cipher, key, IV and buffer in the same run (no padding on either side: the
// buffers are whole blocks). Blowfish, CAST-128, RC2 and RC4 come from OpenSSL's legacy provider; Twofish,
// IDEA, TEA, XTEA and XXTEA have no OpenSSL counterpart here and run alone. Rows are named
// Ours/<cipher>/<direction>/<bytes> and OpenSSL/<cipher>/<direction>/<bytes>, each reference right after
// ours; bytes_per_second gives MB/s, and the closing table each row of ours beside its reference with the
// ratio. Ours uses the AES instructions where the processor has them (as OpenSSL does); OursTables rows run
// AES through the portable tables.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <string>
#include <vector>

#include "bench/reference_ratio.h"
#include "components/crypto/cipher_engine.h"

namespace {

using namespace dorvane::components;

struct Cipher {
    const char* name;  // OpenSSL's name where it has the cipher
    int32_t id;
    int32_t keyBytes;
    int32_t blockBytes;  // 0 for RC4 (no IV)
    bool inOpenssl = true;
    bool large = false;  // also measured on 16 MiB
};

const Cipher kCiphers[] = {
    {"AES-128-CBC", kCipherAes, 16, 16, true, true},
    {"AES-256-CBC", kCipherAes, 32, 16, true, true},
    {"DES-EDE3-CBC", kCipherTripleDes, 24, 8, true, true},
    {"BF-CBC", kCipherBlowfish, 16, 8},
    {"CAST5-CBC", kCipherCast128, 16, 8},
    {"RC2-CBC", kCipherRc2, 16, 8},
    {"RC4", kCipherRc4, 16, 0},
    {"TWOFISH-128-CBC", kCipherTwofish, 16, 16, false},
    {"TWOFISH-256-CBC", kCipherTwofish, 32, 16, false},
    {"IDEA-CBC", kCipherIdea, 16, 8, false},
    {"TEA-CBC", kCipherTea, 16, 8, false},
    {"XTEA-CBC", kCipherXtea, 16, 8, false},
    {"XXTEA-CBC", kCipherXxtea, 16, 8, false},
};

std::vector<uint8_t> makeBuffer(size_t n, uint32_t seed) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t((i + seed) * 2654435761u >> 24);
    return b;
}

void ours(benchmark::State& state, Cipher c, bool encrypt, size_t size, bool aesInstructions) {
    const bool had = AesCipher::instructionsEnabled();
    if (c.id == kCipherAes && AesCipher::enableInstructions(aesInstructions) != aesInstructions) {
        state.SkipWithError("no AES instructions here");
        return;
    }
    const auto key = makeBuffer(size_t(c.keyBytes), 1), iv = makeBuffer(size_t(c.blockBytes), 2);
    const auto input = makeBuffer(size, 3);
    CipherEngine engine;
    engine.selectAlgorithm(c.id);
    if (engine.setKeyAndIv(key.data(), c.keyBytes, iv.data(), c.blockBytes) != 0 ||
        engine.setDirection(encrypt) != 0) {
        state.SkipWithError("key set-up failed");
        return;
    }
    StringBuffer out;
    for (auto _ : state) {
        out.setLength(0);
        if (engine.process(input.data(), 0, int32_t(size), out) != 0) state.SkipWithError("process failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
    AesCipher::enableInstructions(had);
}

void reference(benchmark::State& state, Cipher c, bool encrypt, size_t size) {
    const auto key = makeBuffer(size_t(c.keyBytes), 1), iv = makeBuffer(size_t(c.blockBytes), 2);
    const auto input = makeBuffer(size, 3);
    std::vector<uint8_t> out(size + 32);
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, c.name, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (cipher == nullptr || EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(),
                                               c.blockBytes > 0 ? iv.data() : nullptr, encrypt) != 1) {
        state.SkipWithError("OpenSSL has no such cipher here");
    } else {
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        for (auto _ : state) {
            int n = 0;
            if (EVP_CipherUpdate(ctx, out.data(), &n, input.data(), int(size)) != 1)
                state.SkipWithError("update failed");
            benchmark::DoNotOptimize(out.data());
        }
        state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
}

const bool kRegistered = [] {
    // Blowfish, CAST-128, RC2 and RC4 live in the legacy provider; loading it replaces the implicit default.
    OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER_load(nullptr, "default");
    for (const auto& c : kCiphers) {
        for (bool encrypt : {true, false}) {
            for (size_t size : {size_t(64), size_t(64) << 10, size_t(16) << 20}) {
                if (size > (size_t(64) << 10) && !c.large) continue;
                if (size < (size_t(64) << 10) && c.id != kCipherRc4) continue;  // a stream call's own cost
                const std::string suffix =
                    std::string(c.name) + (encrypt ? "/encrypt/" : "/decrypt/") + std::to_string(size);
                if (c.id == kCipherAes) {  // the portable tables, for machines without the AES instructions
                    benchmark::RegisterBenchmark(("OursTables/" + suffix).c_str(), ours, c, encrypt, size,
                                                 false);
                }
                benchmark::RegisterBenchmark(("Ours/" + suffix).c_str(), ours, c, encrypt, size, true);
                if (c.inOpenssl)
                    benchmark::RegisterBenchmark(("OpenSSL/" + suffix).c_str(), reference, c, encrypt, size);
            }
        }
    }
    return true;
}();

}  // namespace

int main(int argc, char** argv) { return velmora_bench::runWithRatios(argc, argv); }
