// Feeds arbitrary bytes to the PEM block reader under each label the library reads, with and without
// must-find, and to the certificate loader, whose decoded bytes reach the certificate parser. Under
// AddressSanitizer any read outside the input (an exact-size copy) is a crash.

#include <cstdint>
#include <cstring>
#include <memory>

#include "components/runtime/component_base.h"
#include "components/runtime/module.h"
#include "components/security/cert_files.h"
#include "components/security/pem_codec.h"

using namespace dorvane::components;

namespace {

constexpr const char* kLabels[] = {"CERTIFICATE",     "CERTIFICATE REQUEST", "RSA PRIVATE KEY",
                                   "DSA PRIVATE KEY", "SSH2 PUBLIC KEY",     "X"};

Module& startedModule() {
    static Module& m = []() -> Module& {
        Module& started = module(ComponentKind::IPDaemonS);
        staticInit(started, nullptr);
        return started;
    }();
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    std::unique_ptr<uint8_t[]> input(new uint8_t[size ? size : 1]);
    if (size) std::memcpy(input.get(), data, size);
    const int32_t n = int32_t(size);

    // The first byte picks the label and the must-find flag; the whole input is decoded.
    const uint8_t pick = size ? input[0] : 0;
    StringBuffer out;
    PemHeaderInfo info;
    pemDecode(out, kLabels[pick % 6], input.get(), n, "", (pick & 0x80) != 0, &info);

    ComponentBase owner;
    owner.setModule(&startedModule());
    win32::PCCERT_CONTEXT certificate = nullptr;
    loadPemCertificate(owner, certificate, input.get(), n, (pick & 0x40) != 0);
    loadPemCertificate(owner, certificate, nullptr, 0, false);  // frees what was loaded
    return 0;
}
