// Shared by the key-container tests: a private VELMORA_HOME per test (ScopedHome), a few call helpers, and
// OpenSSL as the independent reader of what the layer stored.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/win32/crypt.h"
#include "platform/win32/errors.h"
#include "tests/support/scoped_home.h"

namespace keytest {

namespace fs = std::filesystem;

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// The result of one call: whether it succeeded and the last error it left.
struct Outcome {
    bool ok;
    uint32_t error;
};

class KeyContainerTest : public ::testing::Test {
  protected:
    void TearDown() override {
        for (win32::HCRYPTPROV provider : open_) win32::CryptReleaseContext(provider, 0);
    }

    fs::path userKeys() const { return home_ / "secure/crypto/users" / std::to_string(geteuid()) / "keys"; }
    fs::path machineKeys() const { return home_ / "secure/crypto/machine/keys"; }

    // Acquires and remembers the handle for release at the end of the test.
    Outcome acquire(const char* container, uint32_t flags, win32::HCRYPTPROV* out = nullptr,
                    const char* provider = nullptr, uint32_t type = win32::PROV_RSA_FULL) {
        win32::HCRYPTPROV handle = 0xdead;
        win32::SetLastError(0);
        const bool ok = win32::CryptAcquireContextA(&handle, container, provider, type, flags);
        const uint32_t error = win32::GetLastError();
        if (ok && handle != 0) open_.push_back(handle);
        if (!ok) {
            EXPECT_EQ(handle, 0u);
        }
        if (out != nullptr) *out = handle;
        return {ok, error};
    }

    win32::HCRYPTPROV mustAcquire(const char* container, uint32_t flags, const char* provider = nullptr,
                                  uint32_t type = win32::PROV_RSA_FULL) {
        win32::HCRYPTPROV handle = 0;
        Outcome outcome = acquire(container, flags, &handle, provider, type);
        EXPECT_TRUE(outcome.ok) << std::hex << outcome.error;
        return handle;
    }

    // The files directly inside a folder (none when it does not exist).
    static std::vector<std::string> filesIn(const fs::path& folder) {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& item : fs::directory_iterator(folder, error))
            names.push_back(item.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    // The key of `spec` as stored in a container's entry, read by OpenSSL from its PKCS #8 bytes, and the
    // stored exportable flag.
    static Key storedKey(const fs::path& entry, uint32_t spec, bool* exportable = nullptr) {
        std::ifstream in(entry, std::ios::binary);
        std::string line;
        const std::string prefix = "key " + std::to_string(spec) + " ";
        while (std::getline(in, line)) {
            if (line.rfind(prefix, 0) != 0) continue;
            if (exportable != nullptr) *exportable = line[prefix.size()] == '1';
            std::string hex = line.substr(prefix.size() + 2);
            std::vector<unsigned char> der(hex.size() / 2);
            for (size_t i = 0; i < der.size(); ++i) der[i] = std::stoi(hex.substr(2 * i, 2), nullptr, 16);
            const unsigned char* p = der.data();
            return Key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
        }
        return nullptr;
    }

    std::vector<win32::HCRYPTPROV> open_;
    velmora_test::ScopedHome scopedHome_;
    fs::path home_{scopedHome_.path()};
};

inline std::string hexOf(uint32_t value) {
    std::ostringstream out;
    out << "0x" << std::hex << value;
    return out.str();
}

}  // namespace keytest
