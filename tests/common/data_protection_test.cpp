// Data protection as the shared-secrets cache uses it: round trips, fresh blobs, tampering, truncation,
// another machine key, the key file, and the loader failures of a missing crypt32 or function.
#include "common/data_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/sysinfo.h"
#include "tests/support/files.h"
#include "tests/support/home_test.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using dorvane::crypto::protectData;
using dorvane::crypto::protectDataToBytes;
using dorvane::crypto::unprotectDataResult;
using dorvane::crypto::unprotectDataToString;

namespace {

// A private VELMORA_HOME for the test.
class DataProtection : public velmora_test::HomeTest {
  protected:
    // Overwrites VELMORA_HOME for the whole process, so the code under test reads its key from
    // another installation; a test that switches homes must switch back before it expects the
    // fixture's key again.
    static void useHome(const fs::path& home) { setenv("VELMORA_HOME", home.c_str(), 1); }
    // The machine key sits in the home's "secure" folder. The tests below expect it to be 32
    // bytes, with mode 0600, inside a 0700 folder.
    fs::path keyFile() const { return homePath_ / "secure" / "machine.key"; }

    // The string form reports no error code, so the tests read an empty result as failure; the
    // round-trip cases check the result form separately.
    static std::string unprotect(const std::vector<uint8_t>& bytes) {
        return unprotectDataToString(bytes.data(), bytes.size());
    }

    // Copied from the fixture's home at construction, so keyFile() still names the test's own home
    // after useHome has pointed the environment elsewhere.
    const fs::path homePath_{home_};
};

// Repeatable filler where character i is 'a' plus (i*7) mod 26, because % binds tighter than +.
// For example, i = 0, 1, 2, 3, 4 give "ahovc", since 28 mod 26 is 2.
std::string pattern(size_t length) {
    std::string text;
    for (size_t i = 0; i < length; ++i) text += static_cast<char>('a' + i * 7 % 26);
    return text;
}

// The cases cover the empty text, one byte, a cache-like line, lengths on each side of 512, a
// 100000-byte text and multibyte bytes. Each must come back unchanged through both the string form
// and the result form.
TEST_F(DataProtection, RoundTripsTextsOfAnyLength) {
    const std::string kTexts[] = {
        "",
        "x",
        "3f2504e0-4f89-11d3-9a0c-0305e82c3301:"
        "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n",
        pattern(511),
        pattern(512),
        pattern(2000),
        pattern(100000),
        "Gr\xc3\xbc\xc3\x9f"
        "e \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
    };
    for (const std::string& text : kTexts) {
        // Traces the size rather than the text, so a failure on the 100000-byte case does not
        // flood the output.
        SCOPED_TRACE(text.size());
        const std::vector<uint8_t> bytes = protectDataToBytes(text);
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(unprotect(bytes), text);
        const auto result = unprotectDataResult(bytes.data(), bytes.size());
        EXPECT_TRUE(result.success);
        EXPECT_EQ(result.errorCode, 0u);
        EXPECT_EQ(result.text, text);
    }
}

// Only a surface check: the word "secret" must not appear as plain bytes anywhere in the blob.
TEST_F(DataProtection, TextIsNotInTheClear) {
    const std::string secret = "0123456789abcdef-secret-0123456789abcdef";
    const std::vector<uint8_t> bytes = protectDataToBytes(secret);
    const std::string raw(bytes.begin(), bytes.end());
    EXPECT_EQ(raw.find("secret"), std::string::npos);
}

TEST_F(DataProtection, EmptyTextProtectsItsTerminator) {
    const std::vector<uint8_t> empty = protectDataToBytes("");
    const std::vector<uint8_t> one = protectDataToBytes("a");
    ASSERT_FALSE(empty.empty());
    // Adding one character adds exactly one byte, so the blob grows with the text. The empty text
    // still yields a non-empty blob that decodes back to "".
    EXPECT_EQ(one.size(), empty.size() + 1);
    const auto result = unprotectDataResult(empty.data(), empty.size());
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.text, "");
}

// The two blobs of one text have equal length but different contents, so each call adds fresh
// material of a fixed size. Both must still decode.
TEST_F(DataProtection, EachProtectionIsFresh) {
    const std::string text = "host-id:secret";
    const std::vector<uint8_t> first = protectDataToBytes(text);
    const std::vector<uint8_t> second = protectDataToBytes(text);
    EXPECT_EQ(first.size(), second.size());
    EXPECT_NE(first, second);
    EXPECT_EQ(unprotect(first), text);
    EXPECT_EQ(unprotect(second), text);
}

// Flips bit 0 and then bit 7 at every position of the blob. Each altered copy must fail with
// ERROR_INVALID_DATA and an empty text, so no byte position goes unchecked.
TEST_F(DataProtection, AnyAlteredByteFails) {
    const std::vector<uint8_t> bytes = protectDataToBytes("cache line one\ncache line two\n");
    for (size_t i = 0; i < bytes.size(); ++i) {
        for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}}) {
            std::vector<uint8_t> altered = bytes;
            altered[i] ^= flip;
            const auto result = unprotectDataResult(altered.data(), altered.size());
            // The ASSERT stops at the first altered blob that is accepted, and the streamed index
            // names that byte.
            ASSERT_FALSE(result.success) << "byte " << i;
            EXPECT_EQ(result.errorCode, win32::ERROR_INVALID_DATA);
            EXPECT_EQ(result.text, "");
        }
    }
}

// Every prefix, from length 0 up to one byte short, must fail. So must the blob with one trailing
// zero appended, and a null pointer with length 0 must give "".
TEST_F(DataProtection, TruncatedOrExtendedBlobFails) {
    const std::vector<uint8_t> bytes = protectDataToBytes("some secret");
    for (size_t length = 0; length < bytes.size(); ++length) {
        EXPECT_EQ(unprotectDataToString(bytes.data(), length), "") << length;
        EXPECT_FALSE(unprotectDataResult(bytes.data(), length).success) << length;
    }
    std::vector<uint8_t> longer = bytes;
    longer.push_back(0);
    EXPECT_FALSE(unprotectDataResult(longer.data(), longer.size()).success);
    EXPECT_EQ(unprotectDataToString(nullptr, 0), "");
}

TEST_F(DataProtection, AnotherMachineKeyFails) {
    // This blob is made with the fixture's key, before the home is switched.
    const std::vector<uint8_t> bytes = protectDataToBytes("secret");
    ASSERT_FALSE(bytes.empty());

    velmora_test::TempDir otherHome;
    const fs::path other = otherHome.path();
    useHome(other);
    // Without a key nothing can be unprotected, and unprotecting does not make one.
    const auto noKey = unprotectDataResult(bytes.data(), bytes.size());
    EXPECT_FALSE(noKey.success);
    EXPECT_EQ(noKey.errorCode, win32::ERROR_INVALID_DATA);
    EXPECT_FALSE(fs::exists(other / "secure" / "machine.key"));
    // With a key of its own the other installation cannot read it either.
    ASSERT_FALSE(protectDataToBytes("other").empty());
    EXPECT_EQ(unprotect(bytes), "");
    // Back in the fixture's home, the same blob decodes, which shows that the blob itself was
    // never at fault.
    useHome(home_);
    EXPECT_EQ(unprotect(bytes), "secret");
}

TEST_F(DataProtection, KeyFileIsPrivateAndMadeOnce) {
    // The key is made lazily: none exists before the first protect call.
    ASSERT_FALSE(fs::exists(keyFile()));
    const std::vector<uint8_t> bytes = protectDataToBytes("secret");
    struct stat key {};
    ASSERT_EQ(stat(keyFile().c_str(), &key), 0);
    // Only the permission bits are compared; the mask 07777 removes the file-type bits from
    // st_mode.
    EXPECT_EQ(key.st_mode & 07777, 0600u);
    EXPECT_EQ(key.st_size, 32);
    struct stat folder {};
    ASSERT_EQ(stat((homePath_ / "secure").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);

    const auto readKey = [&] { return velmora_test::readFile(keyFile().string()); };
    const std::string first = readKey();
    ASSERT_FALSE(protectDataToBytes("again").empty());
    struct stat later {};
    ASSERT_EQ(stat(keyFile().c_str(), &later), 0);
    // An unchanged inode shows the file was not replaced, for example through a rename. Equal
    // contents alone would not show that.
    EXPECT_EQ(later.st_ino, key.st_ino);
    EXPECT_EQ(readKey(), first);
    EXPECT_EQ(unprotect(bytes), "secret");
    // Exactly one entry in the folder means no temporary or lock file was left beside the key.
    EXPECT_EQ(std::distance(fs::directory_iterator(homePath_ / "secure"), fs::directory_iterator()), 1);
}

// Twelve processes race to create the key at once. Every child's blob must decode in the parent,
// which works only if all of them used the same key.
TEST_F(DataProtection, ProcessesStartingAtOnceShareOneKey) {
    constexpr int kProcesses = 12;
    // The children block reading one byte from this pipe. Nothing is ever written, so each read
    // returns only at end of file, once every write end in every process is closed.
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Each child drops its own inherited write end; otherwise that copy would keep the
            // pipe open, and the child's read would never return.
            close(gate[1]);
            char c;
            (void)!read(gate[0], &c, 1);  // all start when the gate closes
            // Each child protects its own distinct text, so the parent can match each blob to its
            // child by index.
            const std::vector<uint8_t> bytes = protectDataToBytes("child " + std::to_string(i));
            std::ofstream out(homePath_ / ("blob-" + std::to_string(i)), std::ios::binary);
            out.write(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<std::streamsize>(bytes.size()));
            out.close();
            // _exit skips gtest's and the static destructors in the forked child. Status 1 tells
            // the parent the blob was empty or the write failed.
            _exit(bytes.empty() || !out ? 1 : 0);
        }
        children.push_back(pid);
    }
    // Closing the parent's two ends removes the last write end, and every waiting child wakes at
    // the same moment.
    close(gate[0]);
    close(gate[1]);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int i = 0; i < kProcesses; ++i) {
        std::ifstream in(homePath_ / ("blob-" + std::to_string(i)), std::ios::binary);
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                         std::istreambuf_iterator<char>()};
        EXPECT_EQ(unprotect(bytes), "child " + std::to_string(i));
    }
    // One key and no temporary file left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(homePath_ / "secure"), fs::directory_iterator()), 1);
}

// A key file of the wrong size ("short", 5 bytes) makes protection fail with ERROR_INVALID_DATA.
// The file is left as it was, not replaced by a new key.
TEST_F(DataProtection, DamagedKeyFileIsNotReplaced) {
    fs::create_directories(homePath_ / "secure");
    std::ofstream(keyFile(), std::ios::binary) << "short";
    EXPECT_TRUE(protectDataToBytes("secret").empty());
    uint32_t count = 0;
    // Even the size query (a null buffer) fails here, so the key is checked before any size is
    // reported.
    EXPECT_EQ(protectData("secret", nullptr, &count), win32::ERROR_INVALID_DATA);
    EXPECT_EQ(fs::file_size(keyFile()), 5u);
}

TEST_F(DataProtection, OutputBufferMustHoldTheBlob) {
    uint32_t needed = 0;
    // Size query: a null buffer returns 0 and puts the blob length in needed.
    ASSERT_EQ(protectData("secret", nullptr, &needed), 0u);
    // One byte short. The call must report ERROR_INSUFFICIENT_BUFFER, set count to the needed
    // size, and leave every 0xEE byte as it was.
    std::vector<uint8_t> small(needed - 1, 0xEE);
    uint32_t count = static_cast<uint32_t>(small.size());
    EXPECT_EQ(protectData("secret", small.data(), &count), win32::ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(count, needed);
    for (uint8_t b : small) ASSERT_EQ(b, 0xEE);

    std::vector<uint8_t> exact(needed);
    count = needed;
    // A buffer of exactly the reported size succeeds, and its contents decode.
    ASSERT_EQ(protectData("secret", exact.data(), &count), 0u);
    EXPECT_EQ(unprotect(exact), "secret");
}

TEST_F(DataProtection, MissingLibraryOrFunctionFails) {
    // This blob is made before any failure is simulated, so in each case only loading can be at
    // fault, not the data.
    const std::vector<uint8_t> bytes = protectDataToBytes("secret");
    struct Case {
        const char* name;
        std::set<std::string> missingModules;
        std::set<std::string> missingFunctions;
        uint32_t error;
    };
    // A missing module must yield ERROR_MOD_NOT_FOUND, and missing functions the code 1. The same
    // code must come from protect, from the size query and from unprotect.
    const Case kCases[] = {
        {"no crypt32", {"crypt32.dll"}, {}, win32::ERROR_MOD_NOT_FOUND},
        {"no functions", {}, {"CryptProtectData", "CryptUnprotectData"}, 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Starting from the production identity means only the listed modules and functions
        // differ; ScopedSystemIdentity applies it until scope ends.
        win32::SystemIdentity identity = win32::productionSystemIdentity();
        identity.missingModules = c.missingModules;
        identity.missingFunctions = c.missingFunctions;
        win32::ScopedSystemIdentity scope(identity);
        uint32_t count = 0;
        EXPECT_EQ(protectData("secret", nullptr, &count), c.error);
        EXPECT_TRUE(protectDataToBytes("secret").empty());
        const auto result = unprotectDataResult(bytes.data(), bytes.size());
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.errorCode, c.error);
        EXPECT_EQ(unprotect(bytes), "");
    }
    // Once the last scope has ended, the real loader is back and the blob decodes again.
    EXPECT_EQ(unprotect(bytes), "secret");
}

}  // namespace
