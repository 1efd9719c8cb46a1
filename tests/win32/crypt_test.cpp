// CryptProtectData/CryptUnprotectData: the blob layout, entropy, argument checks and the key's private home.
#include "platform/win32/crypt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win32/errors.h"
#include "tests/support/home_test.h"

namespace fs = std::filesystem;

namespace {

// Tests run in the HomeTest fixture; the last test builds its path on that fixture's home_.
class Crypt : public velmora_test::HomeTest {
  protected:
    // Wraps the string's own bytes without copying, so the blob is valid only while the string
    // lives unchanged. The non-const reference is what lets data() yield a writable pointer.
    static win32::DATA_BLOB blobOf(std::string& text) {
        return {static_cast<uint32_t>(text.size()), reinterpret_cast<uint8_t*>(text.data())};
    }
};

TEST_F(Crypt, BlobCarriesMagicVersionNonceAndTag) {
    std::string text = "payload";
    win32::DATA_BLOB in = blobOf(text);
    win32::DATA_BLOB out{};
    ASSERT_TRUE(win32::CryptProtectData(&in, u"", nullptr, nullptr, nullptr, 0, &out));
    // The output length is magic 4 + version 1 + nonce 12 + payload + tag 16. For the 7-byte
    // "payload" that is 40 bytes, so the ciphertext is exactly as long as the plaintext.
    ASSERT_EQ(out.cbData, 4 + 1 + 12 + text.size() + 16);
    EXPECT_EQ(std::memcmp(out.pbData, "VLDP", 4), 0);
    // The byte right after the magic is the format version, expected to be 1.
    EXPECT_EQ(out.pbData[4], 1);

    win32::DATA_BLOB plain{};
    // Protect was given an empty description. The pointer starts non-null so that the later check
    // proves unprotect overwrote it with nullptr.
    char16_t* description = reinterpret_cast<char16_t*>(&plain);
    ASSERT_TRUE(win32::CryptUnprotectData(&out, &description, nullptr, nullptr, nullptr,
                                          win32::CRYPTPROTECT_UI_FORBIDDEN, &plain));
    EXPECT_EQ(description, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plain.pbData), plain.cbData), text);
    EXPECT_EQ(win32::LocalFree(plain.pbData), nullptr);
    EXPECT_EQ(win32::LocalFree(out.pbData), nullptr);
    // Freeing null is accepted and also returns nullptr, like the successful frees above.
    EXPECT_EQ(win32::LocalFree(nullptr), nullptr);
}

TEST_F(Crypt, EntropyMustMatch) {
    std::string text = "payload";
    std::string entropyA = "entropy A";
    std::string entropyB = "entropy B";
    win32::DATA_BLOB in = blobOf(text);
    win32::DATA_BLOB a = blobOf(entropyA);
    win32::DATA_BLOB b = blobOf(entropyB);
    win32::DATA_BLOB out{};
    // Protected with entropy A, the data opens only with that same entropy. Other entropy and no
    // entropy both fail as ERROR_INVALID_DATA, and a failed call leaves the output blob empty.
    ASSERT_TRUE(win32::CryptProtectData(&in, nullptr, &a, nullptr, nullptr, 0, &out));

    struct Case {
        const char* name;
        win32::DATA_BLOB* entropy;
        bool ok;
    };
    const Case kCases[] = {{"same", &a, true}, {"other", &b, false}, {"none", nullptr, false}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        win32::DATA_BLOB plain{};
        // Cleared before each call so the error checked below can only come from this call.
        win32::SetLastError(0);
        EXPECT_EQ(win32::CryptUnprotectData(&out, nullptr, c.entropy, nullptr, nullptr, 0, &plain), c.ok);
        if (c.ok) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(plain.pbData), plain.cbData), text);
            win32::LocalFree(plain.pbData);
        } else {
            EXPECT_EQ(win32::GetLastError(), win32::ERROR_INVALID_DATA);
            EXPECT_EQ(plain.pbData, nullptr);
        }
    }
    win32::LocalFree(out.pbData);
}

TEST_F(Crypt, BadArgumentsAreRefused) {
    std::string text = "payload";
    win32::DATA_BLOB in = blobOf(text);
    // A length of 4 with a null pointer: the size claims bytes that are not there.
    win32::DATA_BLOB nullData{4, nullptr};
    win32::DATA_BLOB out{};
    int reserved = 0;
    struct Case {
        const char* name;
        const win32::DATA_BLOB* in;
        const win32::DATA_BLOB* entropy;
        void* reserved;
        win32::DATA_BLOB* out;
    };
    const Case kCases[] = {
        {"no input", nullptr, nullptr, nullptr, &out},
        {"no output", &in, nullptr, nullptr, nullptr},
        {"input without bytes", &nullData, nullptr, nullptr, &out},
        {"entropy without bytes", &in, &nullData, nullptr, &out},
        {"reserved set", &in, nullptr, &reserved, &out},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        win32::SetLastError(0);
        // Each case goes to both functions with the same arguments. For unprotect the input is the
        // plain "payload", which is no protected blob, yet the expected error is
        // ERROR_INVALID_PARAMETER rather than ERROR_INVALID_DATA.
        EXPECT_FALSE(win32::CryptProtectData(c.in, nullptr, c.entropy, c.reserved, nullptr, 0, c.out));
        EXPECT_EQ(win32::GetLastError(), win32::ERROR_INVALID_PARAMETER);
        win32::SetLastError(0);
        EXPECT_FALSE(win32::CryptUnprotectData(c.in, nullptr, c.entropy, c.reserved, nullptr, 0, c.out));
        EXPECT_EQ(win32::GetLastError(), win32::ERROR_INVALID_PARAMETER);
    }
}

TEST_F(Crypt, UnwritableHomeFailsWithItsError) {
    // Points VELMORA_HOME at a path two levels under home_ that the test never creates. Protecting
    // must then fail, reporting ERROR_FILE_NOT_FOUND as the last error.
    setenv("VELMORA_HOME", (fs::path(home_) / "missing" / "deeper").c_str(), 1);
    std::string text = "payload";
    win32::DATA_BLOB in = blobOf(text);
    win32::DATA_BLOB out{};
    EXPECT_FALSE(win32::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out));
    EXPECT_EQ(win32::GetLastError(), win32::ERROR_FILE_NOT_FOUND);
}

}  // namespace
