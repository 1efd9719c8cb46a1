// Feeds arbitrary bytes to the PEM block reader under each label the library reads, with and without
// must-find, to the certificate loader, whose decoded bytes reach the certificate parser, and to the private
// key reader. A second round puts the bytes behind a "DEK-Info" header naming one of the ciphers (or another
// name), so the IV, the body and the password reach the decryption and the key structure readers. Under
// AddressSanitizer any read outside the input (an exact-size copy) is a crash.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "components/runtime/component_base.h"
#include "components/runtime/module.h"
#include "components/security/cert_files.h"
#include "components/security/pem_codec.h"
#include "components/security/pem_keys.h"

using namespace dorvane::components;

namespace {

constexpr const char* kCiphers[] = {"AES-128-CBC", "DES-EDE3-CBC", "3des-cbc", "DES-EDE3-CFB", "DES-CBC"};
constexpr const char* kPasswords[] = {"", "fuzz", "a much longer password than any key needs to have"};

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

    StringBuffer blob;
    bool dss = false;
    loadPemPrivateKey(owner, input.get(), n, kPasswords[pick % 3], blob, &dss);

    // The same bytes as the IV, the blank line and the body of an encrypted key block. The text ends with
    // the input (no end line) in every other round, so the header scans run to the end of the data.
    std::string text =
        std::string(pick & 0x10 ? "-----BEGIN DSA PRIVATE KEY-----\n" : "-----BEGIN RSA PRIVATE KEY-----\n") +
        "Proc-Type: 4,ENCRYPTED\nDEK-Info: " + kCiphers[pick % 5] + ",";
    text.append(reinterpret_cast<const char*>(input.get()), size);
    if (pick & 0x20)
        text += pick & 0x10 ? "\n-----END DSA PRIVATE KEY-----\n" : "\n-----END RSA PRIVATE KEY-----\n";
    std::unique_ptr<char[]> armoured(new char[text.size()]);
    std::memcpy(armoured.get(), text.data(), text.size());
    const int32_t length = int32_t(text.size());
    pemDecode(out, "RSA PRIVATE KEY", armoured.get(), length, kPasswords[pick % 3], true, &info);
    loadPemPrivateKey(owner, armoured.get(), length, kPasswords[(pick >> 2) % 3], blob, &dss);
    return 0;
}
