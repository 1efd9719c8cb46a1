// Feeds arbitrary bytes to the four private key blob builders (RSA and DSA DER, RSA and DSA SSH bodies) and
// to the big integers: the input's two halves as dividend and modulus, whose non-negative remainder must lie
// below the modulus and give the dividend back with the quotient's multiples. Under AddressSanitizer any read
// outside the input (an exact-size copy) is a crash; a broken invariant aborts.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "components/crypto/big_integer.h"
#include "components/security/key_blob.h"

using namespace dorvane::components;

namespace {

void checkArithmetic(const uint8_t* p, size_t size) {
    const size_t half = size / 2;
    BigInteger a, m, r, back;
    if (a.fromBytes(p, int32_t(half), (size & 1) ? -1 : 1) != 0) return;
    if (m.fromBytes(p + half, int32_t(size - half), 1) != 0) return;
    const int32_t rc = a.modPositive(m, r);
    if (m.sign() == 0) {
        if (rc != kModulusNotPositive) std::abort();
        return;
    }
    if (rc != 0) return;
    // 0 <= r < m, and a - r is a multiple of m (its remainder is zero).
    if (r.sign() < 0 ||
        BigInteger::compareMagnitude(r.magnitude(), r.wordCount(), m.magnitude(), m.wordCount()) >= 0) {
        std::abort();
    }
    if (a.subtract(r, back) != 0 || back.remainder(m, back) != 0) return;
    if (back.sign() != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    std::unique_ptr<uint8_t[]> input(new uint8_t[size ? size : 1]);
    if (size) std::memcpy(input.get(), data, size);
    const uint8_t* p = input.get();
    const int32_t n = int32_t(size);

    StringBuffer blob;
    rsaDerToKeyBlob(p, n, blob);
    dsaDerToKeyBlob(p, n, blob);
    rsaPrivateKeyBlob(p, n, blob);
    dssPrivateKeyBlob(p, n, blob);
    checkArithmetic(p, size);
    return 0;
}
