// Shared by the certificate, store and PFX tests: a private VELMORA_HOME per test, fixtures made by the
// `openssl` command in the test's own folder, and OpenSSL as the independent reader of what the layer gives.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/codepage.h"
#include "platform/win32/crypt.h"
#include "platform/win32/errors.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/scoped_home.h"
#include "tests/support/temp_dir.h"

namespace certtest {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

using velmora_test::readBytes;
using velmora_test::readFile;
inline void writeBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Every regular file below a folder (relative paths), for "nothing was written" checks.
inline std::vector<std::string> filesBelow(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::end(it);
         it.increment(error))
        if (it->is_regular_file()) out.push_back(fs::relative(it->path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

inline std::u16string wide(const std::string& text) { return win32::utf8ToUtf16(text); }

// A certificate made by `openssl req -x509` with its key in PEM.
struct Made {
    Bytes der;
    std::string certPem;  // path
    std::string keyPem;   // path
};

class CertTest : public ::testing::Test {
  protected:
    // Runs openssl with the arguments in the tools folder; its exit code. Output goes to out.txt/err.txt.
    int openssl(std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/bin/openssl");
        const pid_t pid = velmora_test::spawn(args, {}, tools_.file("out.txt"), tools_.file("err.txt"));
        if (pid <= 0) return -1;
        const int code = velmora_test::waitExit(pid);
        if (code != 0) ADD_FAILURE() << "openssl failed: " << readFile(tools_.file("err.txt"));
        return code;
    }
    std::string output() const { return readFile(tools_.file("out.txt")); }
    std::string file(const std::string& name) const { return tools_.file(name); }

    // keyType "rsa:1024", "dsa" (1024-bit parameters made once) or "ec"; `signer` a Made to issue with.
    Made makeCertificate(const std::string& name, const std::string& subject,
                         const std::string& keyType = "rsa:1024", const Made* signer = nullptr,
                         std::vector<std::string> extra = {}) {
        Made made{{}, file(name + ".pem"), file(name + ".key")};
        std::vector<std::string> args = {"req",   "-x509", "-new",    "-nodes",    "-days", "30",
                                         "-subj", subject, "-keyout", made.keyPem, "-out",  made.certPem};
        if (keyType == "ec") {
            args.insert(args.end(), {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"});
        } else if (keyType == "dsa") {
            if (!fs::exists(file("dsa.param"))) openssl({"dsaparam", "-out", file("dsa.param"), "1024"});
            args.insert(args.end(), {"-newkey", "dsa:" + file("dsa.param"), "-sha256"});
        } else {
            args.insert(args.end(), {"-newkey", keyType});
        }
        if (signer != nullptr) args.insert(args.end(), {"-CA", signer->certPem, "-CAkey", signer->keyPem});
        args.insert(args.end(), extra.begin(), extra.end());
        if (openssl(args) != 0) return made;
        openssl({"x509", "-in", made.certPem, "-outform", "DER", "-out", file(name + ".der")});
        made.der = readBytes(file(name + ".der"));
        return made;
    }

    // `openssl pkcs12 -export` of a leaf with its key and CA certificates.
    Bytes makePfx(const Made& leaf, const std::vector<const Made*>& cas, const std::string& password,
                  bool legacy = false, const std::string& friendlyName = "") {
        std::string chain = file("chain.pem");
        {
            std::ofstream out(chain, std::ios::binary);
            for (const Made* ca : cas) out << readFile(ca->certPem);
        }
        std::vector<std::string> args = {"pkcs12", "-export",      "-in",      leaf.certPem,
                                         "-inkey", leaf.keyPem,    "-passout", "pass:" + password,
                                         "-out",   file("out.pfx")};
        if (!cas.empty()) args.insert(args.end(), {"-certfile", chain});
        if (legacy) args.push_back("-legacy");
        if (!friendlyName.empty()) args.insert(args.end(), {"-name", friendlyName});
        if (openssl(args) != 0) return {};
        return readBytes(file("out.pfx"));
    }

    static Key readKey(const std::string& pemPath) {
        FILE* f = std::fopen(pemPath.c_str(), "r");
        if (f == nullptr) return nullptr;
        Key key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
        std::fclose(f);
        return key;
    }

    fs::path home() const { return home_.path(); }
    fs::path userKeys() const { return home() / "secure/crypto/users" / std::to_string(geteuid()) / "keys"; }
    fs::path machineKeys() const { return home() / "secure/crypto/machine/keys"; }

    velmora_test::ScopedHome home_;
    velmora_test::TempDir tools_;
};

// `pfx` (password "pw") imported into a store of its own, and the first certificate found in it (the one the
// file's key belongs to); the test fails when either is missing.
inline void importPfx(const Bytes& pfx, win32::HCERTSTORE& store, win32::PCCERT_CONTEXT& first) {
    ASSERT_FALSE(pfx.empty());
    win32::CRYPT_DATA_BLOB blob{uint32_t(pfx.size()), const_cast<uint8_t*>(pfx.data())};
    store = win32::PFXImportCertStore(&blob, u"pw", 0);
    ASSERT_NE(store, nullptr);
    first = win32::CertFindCertificateInStore(store, 0x10001, 0, win32::CERT_FIND_ANY, nullptr, nullptr);
    ASSERT_NE(first, nullptr);
}

// The store's certificates in order, as DER.
inline std::vector<Bytes> storeContents(win32::HCERTSTORE store) {
    std::vector<Bytes> out;
    win32::PCCERT_CONTEXT context = nullptr;
    while ((context =
                win32::CertFindCertificateInStore(store, 0x10001, 0, win32::CERT_FIND_ANY, nullptr, context)))
        out.emplace_back(context->pbCertEncoded, context->pbCertEncoded + context->cbCertEncoded);
    return out;
}

// A property's bytes; empty with ok false when it cannot be read.
inline Bytes property(win32::PCCERT_CONTEXT context, uint32_t id, bool* ok = nullptr) {
    uint32_t size = 0;
    Bytes out;
    bool got = win32::CertGetCertificateContextProperty(context, id, nullptr, &size);
    if (got) {
        out.resize(size);
        got = win32::CertGetCertificateContextProperty(context, id, out.data(), &size);
        out.resize(size);
    }
    if (ok != nullptr) *ok = got;
    if (!got) out.clear();
    return out;
}

struct Link {
    std::string container, provider;
    uint32_t type = 0, flags = 0, spec = 0;
};
inline bool keyLink(win32::PCCERT_CONTEXT context, Link& link) {
    // Read into this buffer: the structure's pointers refer to the buffer the call was given.
    uint32_t size = 0;
    if (!win32::CertGetCertificateContextProperty(context, win32::CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size))
        return false;
    Bytes bytes(size);
    if (!win32::CertGetCertificateContextProperty(context, win32::CERT_KEY_PROV_INFO_PROP_ID, bytes.data(),
                                                  &size))
        return false;
    const auto* info = reinterpret_cast<const win32::CRYPT_KEY_PROV_INFO*>(bytes.data());
    // The texts live inside the buffer that was given.
    EXPECT_GE(reinterpret_cast<const uint8_t*>(info->pwszContainerName), bytes.data());
    EXPECT_LT(reinterpret_cast<const uint8_t*>(info->pwszProvName), bytes.data() + bytes.size());
    link = {win32::utf16ToUtf8(info->pwszContainerName), win32::utf16ToUtf8(info->pwszProvName),
            info->dwProvType, info->dwFlags, info->dwKeySpec};
    return true;
}

// The private key behind a certificate's link, through the key-container calls; null when there is none.
inline Key linkedKey(win32::PCCERT_CONTEXT context) {
    Link link;
    if (!keyLink(context, link)) return nullptr;
    win32::HCRYPTPROV provider = 0;
    if (!win32::CryptAcquireContextA(&provider, link.container.c_str(), link.provider.c_str(), link.type,
                                     link.flags & win32::CRYPT_MACHINE_KEYSET)) {
        return nullptr;
    }
    Key key;
    win32::HCRYPTKEY handle = 0;
    if (win32::CryptGetUserKey(provider, link.spec, &handle)) {
        key.reset(win32::cryptKeyPrivateKey(handle));
        win32::CryptDestroyKey(handle);
    }
    win32::CryptReleaseContext(provider, 0);
    return key;
}

inline win32::HCERTSTORE openSystem(const char* name, uint32_t flags) {
    return win32::CertOpenStore(win32::CERT_STORE_PROV_SYSTEM_A, 0, 0, flags, name);
}

}  // namespace certtest
