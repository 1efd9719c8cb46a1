// Feeds arbitrary bytes to the SSH public key reader, the SSH2 encrypted key reader (as they come, and
// behind the key magic so the fields are reached), the PuTTY file reader (plain, and with a password so
// the aes256-cbc path runs when the text names it), the PuTTY part builder (the input's halves as public blob
// and private part), the XML key rewriting and the XML key reader behind store kind 17, whose texts reach the
// public key and PEM key imports, and the public key file reader in both forms (an SSH public key: the SSH2
// file of RFC 4716, the OpenSSH line or the blob; an "RSA PUBLIC KEY" block holding a PKCS #1 key or a whole
// SubjectPublicKeyInfo, the form the certificate manager writes; a "DSA PUBLIC KEY" block), which
// makes a store of a placeholder certificate (key containers and stores below the run's own folder). The
// seeds are keys each reader takes whole (make_corpus.py). Under
// AddressSanitizer any read outside the input (an exact-size copy) is a crash; a failure must leave its text
// on the owner.

#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "components/net/socket_base.h"
#include "components/runtime/component_base.h"
#include "components/runtime/module.h"
#include "components/security/cert_store.h"
#include "components/security/key_file_stores.h"
#include "components/security/ssh_keys.h"
#include "components/security/xml_keys.h"

using namespace dorvane::components;

namespace {

// An owner with a certificate selection on a started module; key containers and stores live below
// VELMORA_HOME, which becomes the run's own folder first.
SocketBase& storeOwner() {
    static SocketBase* owner = [] {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) != nullptr) setenv("VELMORA_HOME", cwd, 1);
        Module& started = module(ComponentKind::IPDaemonS);
        staticInit(started, nullptr);
        auto* made = new SocketBase();
        made->setModule(&started);
        if (made->enableCertSelection() != 0) std::abort();
        return made;
    }();
    return *owner;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    std::unique_ptr<uint8_t[]> input(new uint8_t[size ? size : 1]);
    if (size) std::memcpy(input.get(), data, size);
    const uint8_t* p = input.get();
    const int32_t n = int32_t(size);

    ComponentBase owner;
    PublicKeyInfoParts info;
    bool dss = false;
    if (readSsh2PublicKey(owner, p, n, info, dss) == kSshKeyFailed && owner.lastErrorText()[0] == 0)
        std::abort();
    StringBuffer blob, text, again;
    readSsh2EncryptedKey(owner, p, n, "password", blob, dss);
    std::unique_ptr<uint8_t[]> keyed(new uint8_t[size + 4]);
    const uint8_t magic[4] = {0x3F, 0x6F, 0xF9, 0xEB};
    std::memcpy(keyed.get(), magic, 4);
    if (size) std::memcpy(keyed.get() + 4, p, size);
    if (readSsh2EncryptedKey(owner, keyed.get(), n + 4, "password", blob, dss) == kSshKeyFailed &&
        owner.lastErrorText()[0] == 0)
        std::abort();
    readPpkFile(owner, p, n, "", blob, dss);
    readPpkFile(owner, p, n, "password", blob, dss);
    ppkToKeyBlob(owner, p, n / 2, p + n / 2, n - n / 2, blob, dss);
    XmlKeyText kind{};
    xmlKeyToText(owner, p, n, text, kind);
    SocketBase& stores = storeOwner();
    CertStore view(stores);
    stores.clearError();
    if (!readXmlKey(view, stores, p, n) && xmlKeyToText(owner, p, n, text, kind) != 0 &&
        stores.lastErrorText()[0] == 0)
        std::abort();
    loadPublicKeyFile(view, stores, p, n, true);
    loadPublicKeyFile(view, stores, p, n, false);
    if (readSsh2PublicKey(owner, p, n, info, dss) == 0)
        sshPublicKeyBlob(info.algorithm, info.parameters.data(), info.parameters.length(),
                         info.keyBits.data(), info.keyBits.length(), again);
    return 0;
}
