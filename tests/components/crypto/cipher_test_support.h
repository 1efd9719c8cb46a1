#pragma once
// Helpers of the cipher tests: one engine run (select, mode, padding, key and IV, direction, process) with
// its result code and output.

#include <cstdint>
#include <string>

#include "components/crypto/cipher_engine.h"
#include "tests/components/crypto/crypto_test_support.h"

namespace velmora_test {

struct CipherSetup {
    int32_t id = dorvane::components::kCipherAes;
    int32_t mode = dorvane::components::kModeCbc;
    int32_t padding = dorvane::components::kPaddingNone;
    Bytes key;
    Bytes iv;
};

struct CipherRun {
    int32_t code = -1;
    Bytes output;
};

// Prepares an engine for one direction; the set-up's code (0 on success).
inline int32_t prepare(dorvane::components::CipherEngine& engine, const CipherSetup& s, bool encrypt) {
    int32_t code = engine.selectAlgorithm(s.id);
    if (code != 0) return code;
    engine.setMode(s.mode);
    engine.setPadding(s.padding);
    code = engine.setKeyAndIv(s.key.data(), int32_t(s.key.size()), s.iv.data(), int32_t(s.iv.size()));
    if (code != 0) return code;
    return encrypt ? engine.setDirection(true) : 0;
}

inline CipherRun runCipher(const CipherSetup& s, bool encrypt, const Bytes& input) {
    dorvane::components::CipherEngine engine;
    CipherRun run;
    run.code = prepare(engine, s, encrypt);
    if (run.code != 0) return run;
    dorvane::components::StringBuffer out;
    run.code = engine.process(input.data(), 0, int32_t(input.size()), out);
    run.output.assign(out.bytes(), out.bytes() + out.length());
    return run;
}

}  // namespace velmora_test
