#pragma once
// The certificate of a TLS daemon that a fuzz target drives through its exported interface: a PFX file
// (password "daemon") of a self-signed identity made in memory, written in the run's folder.
#include <openssl/pkcs12.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/win32/sspi_identity.h"

namespace fuzzing {

// The file's path; made once per run.
inline std::string writeDaemonPfx() {
    static sspitest::Identity identity;
    if (!identity.ok) std::abort();
    PKCS12* p12 =
        PKCS12_create("daemon", nullptr, identity.key, identity.certificate, nullptr, 0, 0, 0, 0, 0);
    uint8_t* der = nullptr;
    const int size = p12 ? i2d_PKCS12(p12, &der) : 0;
    PKCS12_free(p12);
    if (size <= 0) std::abort();
    const std::string path = "daemon.pfx";
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(der, 1, size_t(size), file) != size_t(size)) std::abort();
    std::fclose(file);
    OPENSSL_free(der);
    return path;
}

}  // namespace fuzzing
