// Hash throughput of every HashContext id on 64-byte and 64 KiB inputs, beside OpenSSL's digest of the same
// algorithm on the same data in the same run (MD4 through the legacy provider; SHA3-xxx stands beside
// Keccak-xxx, the same permutation with other padding bits; MD2 has no reference). Rows are named
// Ours/<algorithm>/<bytes> and OpenSSL/<its digest name>/<bytes>, each reference right after ours;
// bytes_per_second gives the MB/s, and the closing table each row of ours beside its reference with the
// ratio.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <string>
#include <vector>

#include "bench/reference_ratio.h"
#include "components/crypto/hash_context.h"

namespace {

using dorvane::components::HashContext;

struct Algorithm {
    int32_t id;
    const char* name;
    const char* reference;  // OpenSSL's digest name, or null
};

const Algorithm kAlgorithms[] = {
    {0, "SHA-1", "SHA1"},
    {1, "MD5", "MD5"},
    {2, "SHA-256", "SHA256"},
    {3, "SHA-224", "SHA224"},
    {4, "SHA-512", "SHA512"},
    {5, "SHA-384", "SHA384"},
    {6, "RIPEMD-160", "RIPEMD160"},
    {7, "MD4", "MD4"},
    {8, "MD2", nullptr},
    {9, "MD5+SHA-1", "MD5-SHA1"},
    {10, "Keccak-224", "SHA3-224"},
    {11, "Keccak-256", "SHA3-256"},
    {12, "Keccak-384", "SHA3-384"},
    {13, "Keccak-512", "SHA3-512"},
};

std::vector<uint8_t> makeBuffer(size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 2654435761u >> 24);
    return b;
}

void ours(benchmark::State& state, int32_t id, size_t size) {
    const auto buf = makeBuffer(size);
    HashContext context;
    for (auto _ : state) {
        context.setAlgorithm(id);
        context.update(buf.data(), int32_t(buf.size()));
        if (context.finish() != 0) state.SkipWithError("finish failed");
        benchmark::DoNotOptimize(context.digestBuffer().data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void reference(benchmark::State& state, const char* name, size_t size) {
    const auto buf = makeBuffer(size);
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (md == nullptr) {
        state.SkipWithError("OpenSSL has no such digest here");
        return;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int outLength = 0;
    for (auto _ : state) {
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, buf.data(), buf.size());
        EVP_DigestFinal_ex(ctx, out, &outLength);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

// Registers each algorithm's row and its reference's next to each other, so the output reads in pairs.
const bool kRegistered = [] {
    // MD4 lives in the legacy provider; loading it explicitly also needs the default provider back.
    OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER_load(nullptr, "default");
    for (size_t size : {size_t(64), size_t(64) << 10}) {
        for (const auto& a : kAlgorithms) {
            const std::string suffix = std::string(a.name) + "/" + std::to_string(size);
            benchmark::RegisterBenchmark(("Ours/" + suffix).c_str(), ours, a.id, size);
            if (a.reference == nullptr) continue;
            const std::string name = "OpenSSL/" + std::string(a.reference) + "/" + std::to_string(size);
            benchmark::RegisterBenchmark(name.c_str(), reference, a.reference, size);
        }
    }
    return true;
}();

}  // namespace

int main(int argc, char** argv) { return velmora_bench::runWithRatios(argc, argv); }
