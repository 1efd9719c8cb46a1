// Key containers: acquiring with each flag, the user and machine key sets, provider names, entry names that
// stay inside their folder, enumeration, key parameters, modes on disk, other processes and threads, and
// volatile containers.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "tests/win32/crypt_keys_fixture.h"

namespace {

using namespace keytest;
using win32::HCRYPTKEY;
using win32::HCRYPTPROV;

// Flag values for CryptAcquireContextA, kept short so each step in the tables below fits on one
// line.
constexpr uint32_t kMachine = win32::CRYPT_MACHINE_KEYSET;
constexpr uint32_t kNew = win32::CRYPT_NEWKEYSET;
constexpr uint32_t kDelete = win32::CRYPT_DELETEKEYSET;
constexpr uint32_t kVerify = win32::CRYPT_VERIFYCONTEXT;
// CryptGenKey takes the key length in bits in the upper 16 bits of its flags: 512 << 16 is
// 0x02000000, and KP_KEYLEN later reads back 512. The low bits stay free for other flags, as in
// k512 | CRYPT_EXPORTABLE.
constexpr uint32_t k512 = 512u << 16;

// Each step runs on the state the earlier ones left.
TEST_F(KeyContainerTest, AcquireFlagsAndKeySets) {
    // One call to CryptAcquireContextA and the result it must give.
    struct Step {
        const char* what;
        const char* container;
        uint32_t flags;
        uint32_t error;  // 0: succeeds
    };
    // The order matters: "create again, other case" fails only because "create it" ran first, and
    // each delete succeeds only on a container an earlier step made. Names match without case, so
    // "Alpha", "ALPHA", "alpha" and "aLpHa" are one container within a key set, while the user and
    // machine sets each hold their own container of that name.
    const Step kSteps[] = {
        {"open a missing container", "Alpha", 0, win32::NTE_BAD_KEYSET},
        {"create it", "Alpha", kNew, 0},
        {"create again, other case", "ALPHA", kNew, win32::NTE_EXISTS},
        {"open, other case", "alpha", 0, 0},
        {"the machine set is apart", "alpha", kMachine, win32::NTE_BAD_KEYSET},
        {"create in the machine set", "ALPHA", kNew | kMachine, 0},
        {"delete from the user set, other case", "aLpHa", kDelete, 0},
        {"gone from the user set", "Alpha", 0, win32::NTE_BAD_KEYSET},
        {"still in the machine set", "alpha", kMachine, 0},
        {"delete a missing container", "Alpha", kDelete, win32::NTE_BAD_KEYSET},
        {"delete from the machine set", "Alpha", kDelete | kMachine, 0},
        {"machine set now empty", "Alpha", kMachine, win32::NTE_BAD_KEYSET},
        {"verify context", nullptr, kVerify, 0},
        {"verify context, machine", nullptr, kVerify | kMachine, 0},
        {"verify context with a name", "Alpha", kVerify, win32::NTE_BAD_FLAGS},
        {"verify context with create", nullptr, kVerify | kNew, win32::NTE_BAD_FLAGS},
        {"create and delete at once", "Alpha", kNew | kDelete, win32::NTE_BAD_FLAGS},
        {"part of the verify bits", nullptr, 0x10000000, win32::NTE_BAD_FLAGS},
        {"unknown flag", "Alpha", 0x1000, win32::NTE_BAD_FLAGS},
        {"silent is accepted", "Beta", kNew | win32::CRYPT_SILENT, 0},
        {"no name: a private container", nullptr, 0, 0},
        {"empty name: a private container", "", kNew, 0},
        {"delete without a name", nullptr, kDelete, win32::NTE_BAD_KEYSET_PARAM},
    };
    for (const Step& step : kSteps) {
        SCOPED_TRACE(step.what);
        // Seeded with a nonzero value so that a delete must actively write 0 into it; a call that
        // left the handle untouched would fail the check below.
        HCRYPTPROV handle = 0xdead;
        Outcome outcome = acquire(step.container, step.flags, &handle);
        // ok must agree with the expected error: a step with error 0 must succeed and every other
        // step must fail.
        EXPECT_EQ(outcome.ok, step.error == 0);
        if (step.error != 0) {
            EXPECT_EQ(outcome.error, step.error) << hexOf(outcome.error);
        }
        // A delete returns 0 in the handle whether or not it succeeded, so this check also runs
        // for the failing delete steps.
        if (step.flags & kDelete) {
            EXPECT_EQ(handle, 0u);  // deleting returns no handle
        }
        // Every successful acquire other than a delete hands back a nonzero handle.
        if (outcome.ok && !(step.flags & kDelete)) {
            EXPECT_NE(handle, 0u);
        }
    }
    // After all steps the user set keeps only the lock file and the entry for "Beta", stored under
    // its lower-cased name; Alpha was deleted and the two unnamed private containers left no file.
    // The machine set is back to its lock file alone.
    EXPECT_EQ(filesIn(userKeys()), (std::vector<std::string>{".lock", "beta"}));
    EXPECT_EQ(filesIn(machineKeys()), (std::vector<std::string>{".lock"}));

    // Deleting needs no handle pointer; the texts of the new codes are known to FormatMessageA.
    EXPECT_TRUE(win32::CryptAcquireContextA(nullptr, "beta", nullptr, win32::PROV_RSA_FULL, kDelete));
    char text[200];
    ASSERT_GT(win32::FormatMessageA(win32::FORMAT_MESSAGE_FROM_SYSTEM | win32::FORMAT_MESSAGE_IGNORE_INSERTS,
                                    nullptr, win32::NTE_BAD_KEYSET, 0, text, sizeof(text), nullptr),
              0u);
    // The system text for NTE_BAD_KEYSET, ending in CRLF.
    EXPECT_STREQ(text, "Keyset does not exist\r\n");
}

TEST_F(KeyContainerTest, ProviderNamesAndTypes) {
    struct Case {
        const char* provider;
        uint32_t type;
        uint32_t error;
    };
    // Each row acquires a verify context with a provider name and type. A known name must come
    // with a type it supports: the SChannel provider accepts 12 and 1, the DSS and Diffie-Hellman
    // provider 13 and 3. A null name picks the type's default provider, and names match without
    // case. An undefined type gives NTE_PROV_TYPE_NOT_DEF, a known name with a wrong type
    // NTE_PROV_TYPE_NO_MATCH, and an unknown name NTE_KEYSET_NOT_DEF, even one that differs from a
    // known name only in its version.
    const Case kCases[] = {
        {"Microsoft Enhanced Cryptographic Provider v1.0", 1, 0},
        {"Microsoft Strong Cryptographic Provider", 1, 0},
        {"Microsoft Base Cryptographic Provider v1.0", 1, 0},
        {"Microsoft Enhanced RSA and AES Cryptographic Provider", 24, 0},
        {"Microsoft RSA SChannel Cryptographic Provider", 12, 0},
        {"Microsoft RSA SChannel Cryptographic Provider", 1, 0},
        {"microsoft enhanced rsa and aes cryptographic provider", 24, 0},
        {"Microsoft Base DSS Cryptographic Provider", 3, 0},
        {"Microsoft Enhanced DSS and Diffie-Hellman Cryptographic Provider", 13, 0},
        {"Microsoft Enhanced DSS and Diffie-Hellman Cryptographic Provider", 3, 0},
        {nullptr, 1, 0},
        {nullptr, 24, 0},
        {nullptr, 13, 0},
        {nullptr, 99, win32::NTE_PROV_TYPE_NOT_DEF},
        {"Microsoft Base DSS Cryptographic Provider", 1, win32::NTE_PROV_TYPE_NO_MATCH},
        {"Microsoft Enhanced Cryptographic Provider v1.0", 3, win32::NTE_PROV_TYPE_NO_MATCH},
        {"Microsoft Enhanced Cryptographic Provider v1.0", 99, win32::NTE_PROV_TYPE_NO_MATCH},
        {"Microsoft Enhanced Cryptographic Provider v2.0", 1, win32::NTE_KEYSET_NOT_DEF},
        {"Contoso Provider", 1, win32::NTE_KEYSET_NOT_DEF},
    };
    for (const Case& c : kCases) {
        // Names the row in failure output; a null provider prints as "(null)".
        SCOPED_TRACE(std::string(c.provider ? c.provider : "(null)") + " type " + std::to_string(c.type));
        // A verify context with no container name touches no key set, so the rows do not depend on
        // each other.
        Outcome outcome = acquire(nullptr, kVerify, nullptr, c.provider, c.type);
        EXPECT_EQ(outcome.ok, c.error == 0);
        if (c.error != 0) {
            EXPECT_EQ(outcome.error, c.error) << hexOf(outcome.error);
        }
    }

    // A refused provider creates nothing, not even the folders.
    Outcome outcome = acquire("made", kNew, nullptr, "Contoso Provider", 1);
    // The unknown provider is refused even though kNew asks for a container.
    EXPECT_EQ(outcome.error, win32::NTE_KEYSET_NOT_DEF);
    // A known name with the wrong type is refused for the machine set as well.
    outcome = acquire("made", kNew | kMachine, nullptr, "Microsoft Base DSS Cryptographic Provider", 24);
    EXPECT_EQ(outcome.error, win32::NTE_PROV_TYPE_NO_MATCH);
    // Neither refusal made the secure folder, so the provider checks run before any folder is
    // created.
    EXPECT_FALSE(fs::exists(home_ / "secure"));
}

TEST_F(KeyContainerTest, EntryNamesStayInsideTheirFolder) {
    // 300 bytes, longer than the 255 bytes every entry name must fit in below.
    const std::string longName(300, 'x');
    struct Case {
        std::string name;
        const char* file;  // expected entry name; null: a long name's shortened form
    };
    // Each name maps to a file name: letters are lower-cased, and in these cases '.', '/', space,
    // '%', newline, bytes above 127 and braces become '%' with two upper-case hex digits, so
    // "{0A1B}" gives "%7B0a1b%7D" and ".." cannot name the parent folder. '_' and '-' stay as they
    // are. The two long names differ only in their last byte, yet must land in different entries.
    const Case kCases[] = {
        {"..", "%2E%2E"},
        {".", "%2E"},
        {"a/b", "a%2Fb"},
        {"../../../etc/passwd", "%2E%2E%2F%2E%2E%2F%2E%2E%2Fetc%2Fpasswd"},
        {".hidden", "%2Ehidden"},
        {"Key_Name-1", "key_name-1"},
        {"with space%", "with%20space%25"},
        {"line\nbreak", "line%0Abreak"},
        {"\xC3\xA4rger", "%C3%A4rger"},
        {"{0A1B}", "%7B0a1b%7D"},
        {longName, nullptr},
        {longName + "y", nullptr},
    };
    std::set<std::string> expectedFiles;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name.substr(0, 40));
        // Counted before each create, so every name is seen to add a file of its own and none
        // overwrites an earlier entry.
        const size_t before = filesIn(userKeys()).size();
        mustAcquire(c.name.c_str(), kNew);
        std::vector<std::string> after = filesIn(userKeys());
        // Exactly one entry more (the first also brings the lock file).
        EXPECT_EQ(after.size(), before + (before == 0 ? 2 : 1));
        // For the long names only the count is checked here; their file names are checked after
        // the loop.
        if (c.file != nullptr) {
            EXPECT_TRUE(fs::is_regular_file(userKeys() / c.file));
            // Records the expected short names so the files outside this set can be taken as the
            // long names' entries.
            expectedFiles.insert(c.file);
        }
    }
    // The two long names got entries of their own, within the file system's name limit.
    std::vector<std::string> files = filesIn(userKeys());
    size_t longEntries = 0;
    for (const std::string& file : files) {
        // Every entry, the long names' included, fits the 255-byte name limit.
        EXPECT_LE(file.size(), 255u);
        if (file == ".lock") continue;
        if (expectedFiles.count(file) == 0) {
            ++longEntries;
            // A long name's entry keeps the start of the name, here "xxxxx".
            EXPECT_EQ(file.substr(0, 5), "xxxxx");
        }
    }
    EXPECT_EQ(longEntries, 2u);
    // Nothing was written anywhere else under the home folder.
    size_t everything = 0;
    // Counts regular files anywhere under home_, the key folders included; equal to the user
    // folder's file count, it leaves no room for a file outside that folder.
    for (const auto& item : fs::recursive_directory_iterator(home_)) everything += item.is_regular_file();
    EXPECT_EQ(everything, files.size());

    // A name differing only in case finds the same entry; every name lists back as given.
    EXPECT_EQ(acquire("KEY_NAME-1", kNew).error, win32::NTE_EXISTS);
    // A verify context enumerates the user set's containers.
    HCRYPTPROV enumerator = mustAcquire(nullptr, kVerify);
    std::multiset<std::string> listed;
    std::vector<char> buffer(2000);
    // CRYPT_FIRST restarts the enumeration on the first call and later calls pass 0 to continue.
    // The loop ends at the first failure, which must be ERROR_NO_MORE_ITEMS.
    for (uint32_t flags = win32::CRYPT_FIRST;; flags = 0) {
        // Reset before each call, since a successful call writes the name's length into size.
        uint32_t size = static_cast<uint32_t>(buffer.size());
        if (!win32::CryptGetProvParam(enumerator, win32::PP_ENUMCONTAINERS,
                                      reinterpret_cast<uint8_t*>(buffer.data()), &size, flags)) {
            EXPECT_EQ(win32::GetLastError(), win32::ERROR_NO_MORE_ITEMS);
            break;
        }
        // size counts the terminating NUL, hence size - 1. The listing gives back "Key_Name-1" as
        // given although its file is "key_name-1", so names are not rebuilt from file names.
        listed.insert(std::string(buffer.data(), size - 1));
    }
    std::multiset<std::string> given;
    // A multiset, so the two long names count separately.
    for (const Case& c : kCases) given.insert(c.name);
    EXPECT_EQ(listed, given);
    // And each opens by its name.
    for (const Case& c : kCases) EXPECT_TRUE(acquire(c.name.c_str(), 0).ok) << c.name.substr(0, 40);
}

TEST_F(KeyContainerTest, EnumerationIsStableAndBounded) {
    // Created out of order, so the listing below shows the order is by name, not by creation.
    for (const char* name : {"charlie", "Alpha", "bravo"}) mustAcquire(name, kNew);
    // A machine container, which must not appear in the user set's listing.
    mustAcquire("elsewhere", kNew | kMachine);
    HCRYPTPROV provider = mustAcquire(nullptr, kVerify);

    // Fetches one name with offered as the buffer size. The buffer is filled with 0x7f first, so a
    // missing terminator is caught. On success name holds the text; on ERROR_MORE_DATA it holds
    // the needed size as decimal text, ready to compare with a string. SetLastError(0) makes the
    // returned error belong to this call.
    auto next = [&](uint32_t flags, uint32_t offered, std::string* name) -> Outcome {
        std::vector<char> buffer(1000, '\x7f');
        uint32_t size = offered;
        win32::SetLastError(0);
        bool ok = win32::CryptGetProvParam(provider, win32::PP_ENUMCONTAINERS,
                                           reinterpret_cast<uint8_t*>(buffer.data()), &size, flags);
        if (ok) {
            EXPECT_EQ(buffer[size - 1], '\0');
            *name = std::string(buffer.data(), size - 1);
        } else if (win32::GetLastError() == win32::ERROR_MORE_DATA) {
            *name = std::to_string(size);
        }
        return {ok, win32::GetLastError()};
    };
    // Two full rounds show that CRYPT_FIRST restarts the listing after it reached the end.
    for (int round = 0; round < 2; ++round) {
        std::string name;
        std::vector<std::string> names;
        for (uint32_t flags = win32::CRYPT_FIRST; next(flags, 999, &name).ok; flags = 0)
            names.push_back(name);
        EXPECT_EQ(win32::GetLastError(), win32::ERROR_NO_MORE_ITEMS);
        EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "bravo", "charlie"}));
        // Once at the end, calls without CRYPT_FIRST keep failing instead of wrapping around.
        EXPECT_EQ(next(0, 999, &name).error, win32::ERROR_NO_MORE_ITEMS);  // stays at the end
    }

    // A name that does not fit: 234 with the size it needs, offered again on the next call.
    std::string name;
    // "Alpha" is 5 bytes and needs 6 with its NUL; offering 5 fails with ERROR_MORE_DATA and
    // reports 6.
    Outcome outcome = next(win32::CRYPT_FIRST, 5, &name);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error, win32::ERROR_MORE_DATA);
    EXPECT_EQ(name, "6");
    uint32_t size = 0;
    // A null buffer only asks for the size: it reports 6 for the same pending name, and the next
    // call with 6 bytes still returns "Alpha", so neither a short buffer nor a size query moves
    // the enumeration on.
    EXPECT_TRUE(win32::CryptGetProvParam(provider, win32::PP_ENUMCONTAINERS, nullptr, &size, 0));
    EXPECT_EQ(size, 6u);
    EXPECT_TRUE(next(0, 6, &name).ok);
    EXPECT_EQ(name, "Alpha");

    // A name longer than the 999 bytes a caller offers.
    const std::string longName(1000, 'z');
    // A 1000-byte name sorts after the other three and needs 1001 bytes with its NUL.
    mustAcquire(longName.c_str(), kNew);
    std::vector<std::string> names;
    // Collects names until the first failure; the long name is that failure, so the three short
    // names come first and the loop stops with ERROR_MORE_DATA and the size 1001.
    for (uint32_t flags = win32::CRYPT_FIRST;; flags = 0) {
        outcome = next(flags, 999, &name);
        if (!outcome.ok) break;
        names.push_back(name);
    }
    EXPECT_EQ(outcome.error, win32::ERROR_MORE_DATA);
    EXPECT_EQ(name, "1001");
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "bravo", "charlie"}));

    // Other parameters and flags.
    size = 10;
    // A parameter other than PP_ENUMCONTAINERS gives NTE_BAD_TYPE, and flags of 2 with
    // PP_ENUMCONTAINERS give NTE_BAD_FLAGS.
    EXPECT_FALSE(win32::CryptGetProvParam(provider, 4, nullptr, &size, 0));
    EXPECT_EQ(win32::GetLastError(), win32::NTE_BAD_TYPE);
    EXPECT_FALSE(win32::CryptGetProvParam(provider, win32::PP_ENUMCONTAINERS, nullptr, &size, 2));
    EXPECT_EQ(win32::GetLastError(), win32::NTE_BAD_FLAGS);

    // The machine set lists its own.
    HCRYPTPROV machine = mustAcquire(nullptr, kVerify | kMachine);
    std::vector<char> buffer(100);
    size = 100;
    ASSERT_TRUE(win32::CryptGetProvParam(machine, win32::PP_ENUMCONTAINERS,
                                         reinterpret_cast<uint8_t*>(buffer.data()), &size,
                                         win32::CRYPT_FIRST));
    EXPECT_STREQ(buffer.data(), "elsewhere");
}

TEST_F(KeyContainerTest, DamagedEntriesAreRefused) {
    // "intact" stays valid and is the target of the symlink below.
    mustAcquire("intact", kNew);
    mustAcquire("cut", kNew);
    // The full bytes of a valid entry, so the "cut" damage can rewrite it with its last three
    // bytes missing.
    std::string whole;
    {
        std::ifstream in(userKeys() / "cut", std::ios::binary);
        whole.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Something to place under a container's file name, and how to make it.
    struct Damage {
        const char* entry;
        std::function<void(const fs::path&)> make;
    };
    // Each damage leaves something under the file name a container would use: text that is not an
    // entry, a valid entry cut short, a file in entry form the reader refuses, a folder, and a
    // symlink to a valid entry. "cut" is overwritten in place; the others are new.
    const Damage kDamages[] = {
        {"garbage", [](const fs::path& p) { std::ofstream(p) << "not an entry\n"; }},
        {"cut",
         [&](const fs::path& p) { std::ofstream(p, std::ios::trunc) << whole.substr(0, whole.size() - 3); }},
        {"bad%20key",
         [](const fs::path& p) {
             std::ofstream(p) << "VLKC 1\nname 61\nprovider 61\ntype 1\nkey 1 1 3082\n";
         }},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }},
        {"link", [&](const fs::path& p) { fs::create_symlink(userKeys() / "intact", p); }},
    };
    for (const Damage& d : kDamages) {
        SCOPED_TRACE(d.entry);
        d.make(userKeys() / d.entry);
        // The file "bad%20key" is what the name "bad key" maps to; the other entries are their own
        // names, since they hold only lower-case letters.
        const std::string name = std::string(d.entry) == "bad%20key" ? "bad key" : d.entry;
        // Opening any damaged entry gives NTE_KEYSET_ENTRY_BAD, even the symlink whose target is
        // valid.
        EXPECT_EQ(acquire(name.c_str(), 0).error, win32::NTE_KEYSET_ENTRY_BAD)
            << hexOf(win32::GetLastError());
        // A damaged entry still occupies its name, so creating a container of that name fails with
        // NTE_EXISTS instead of overwriting it.
        EXPECT_EQ(acquire(name.c_str(), kNew).error, win32::NTE_EXISTS);
    }
    // Only the intact entry is listed; a damaged one can still be deleted.
    HCRYPTPROV enumerator = mustAcquire(nullptr, kVerify);
    char buffer[100];
    uint32_t size = sizeof(buffer);
    // Enumeration skips all five damaged entries: "intact" is the first name and the next call
    // already ends the list.
    ASSERT_TRUE(win32::CryptGetProvParam(enumerator, win32::PP_ENUMCONTAINERS,
                                         reinterpret_cast<uint8_t*>(buffer), &size, win32::CRYPT_FIRST));
    EXPECT_STREQ(buffer, "intact");
    size = sizeof(buffer);
    EXPECT_FALSE(win32::CryptGetProvParam(enumerator, win32::PP_ENUMCONTAINERS,
                                          reinterpret_cast<uint8_t*>(buffer), &size, 0));
    EXPECT_EQ(win32::GetLastError(), win32::ERROR_NO_MORE_ITEMS);
    // Deleting by name works on a damaged entry and frees the name for a new container.
    EXPECT_TRUE(win32::CryptAcquireContextA(nullptr, "garbage", nullptr, 1, kDelete));
    EXPECT_TRUE(acquire("garbage", kNew).ok);
}

// Reads a 4-byte key parameter such as KP_ALGID or KP_KEYLEN, expecting the call to succeed and
// report exactly 4 bytes; 0 comes back if the call fails.
uint32_t keyParam(HCRYPTKEY key, uint32_t param) {
    uint32_t value = 0, size = sizeof(value);
    EXPECT_TRUE(win32::CryptGetKeyParam(key, param, reinterpret_cast<uint8_t*>(&value), &size, 0));
    EXPECT_EQ(size, 4u);
    return value;
}

TEST_F(KeyContainerTest, KeyParametersAndOidInfo) {
    struct Case {
        const char* provider;
        uint32_t type;
        uint32_t spec;
        uint32_t bits;
        uint32_t algorithm;
        const char* oid;
    };
    // Each row generates one key and expects its KP_ALGID, its KP_KEYLEN and the OID
    // CryptFindOIDInfo gives for that algorithm. The lengths 528 and 576 check that a length from
    // the flags is read back as given.
    const Case kCases[] = {
        {nullptr, 1, win32::AT_KEYEXCHANGE, 512, 0xA400, "1.2.840.113549.1.1.1"},
        {nullptr, 24, win32::AT_SIGNATURE, 528, 0x2400, "1.2.840.113549.1.1.1"},
        {"Microsoft Base DSS Cryptographic Provider", 3, win32::AT_SIGNATURE, 512, 0x2200,
         "1.2.840.10040.4.1"},
        {"Microsoft Enhanced DSS and Diffie-Hellman Cryptographic Provider", 13, win32::AT_KEYEXCHANGE, 576,
         0x2200, "1.2.840.10040.4.1"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.spec));
        // "k" plus the type names each row's container, so the four rows create four separate
        // containers.
        HCRYPTPROV provider = mustAcquire(("k" + std::to_string(c.type)).c_str(), kNew, c.provider, c.type);
        HCRYPTKEY key = 0;
        // c.bits << 16 puts the length in the upper 16 bits of the flags, as k512 does.
        ASSERT_TRUE(win32::CryptGenKey(provider, c.spec, c.bits << 16, &key)) << hexOf(win32::GetLastError());
        EXPECT_EQ(keyParam(key, win32::KP_ALGID), c.algorithm);
        EXPECT_EQ(keyParam(key, win32::KP_KEYLEN), c.bits);
        // Read again so the OID lookup gets a local uint32_t whose address it can take.
        const uint32_t algorithm = keyParam(key, win32::KP_ALGID);
        const win32::CRYPT_OID_INFO* info =
            win32::CryptFindOIDInfo(win32::CRYPT_OID_INFO_ALGID_KEY, &algorithm, 0);
        ASSERT_NE(info, nullptr);
        EXPECT_STREQ(info->pszOID, c.oid);
        EXPECT_TRUE(win32::CryptDestroyKey(key));

        // The key is found again through CryptGetUserKey, the other spec is not there.
        ASSERT_TRUE(win32::CryptGetUserKey(provider, c.spec, &key));
        EXPECT_EQ(keyParam(key, win32::KP_KEYLEN), c.bits);
        EXPECT_TRUE(win32::CryptDestroyKey(key));
        HCRYPTKEY none = 0xdead;
        // Spec values 1 and 2 swap under 3 - spec, so this asks for the spec never generated here;
        // the failure must also zero the handle seeded with 0xdead.
        EXPECT_FALSE(win32::CryptGetUserKey(provider, 3 - c.spec, &none));
        EXPECT_EQ(win32::GetLastError(), win32::NTE_NO_KEY);
        EXPECT_EQ(none, 0u);
    }

    // Size query, a short buffer, another parameter.
    HCRYPTPROV provider = mustAcquire(nullptr, kVerify);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(win32::CryptGenKey(provider, win32::AT_KEYEXCHANGE, k512, &key));
    uint32_t size = 0;
    // A null buffer asks only for the size, which is 4 for KP_ALGID.
    EXPECT_TRUE(win32::CryptGetKeyParam(key, win32::KP_ALGID, nullptr, &size, 0));
    EXPECT_EQ(size, 4u);
    uint8_t small[2];
    size = sizeof(small);
    // A 2-byte buffer is too small: the call fails with ERROR_MORE_DATA and reports the 4 bytes it
    // needs.
    EXPECT_FALSE(win32::CryptGetKeyParam(key, win32::KP_KEYLEN, small, &size, 0));
    EXPECT_EQ(win32::GetLastError(), win32::ERROR_MORE_DATA);
    EXPECT_EQ(size, 4u);
    // Reset after the failure above wrote into size; parameter 1 is then refused as an unknown
    // type.
    size = 4;
    EXPECT_FALSE(win32::CryptGetKeyParam(key, 1, small, &size, 0));
    EXPECT_EQ(win32::GetLastError(), win32::NTE_BAD_TYPE);
    EXPECT_TRUE(win32::CryptDestroyKey(key));

    // One direct CryptFindOIDInfo lookup by key type, algorithm and group.
    struct OidCase {
        uint32_t keyType;
        uint32_t algorithm;
        uint32_t group;
        const char* oid;  // null: no entry
    };
    // Key type 3 with the three algorithms seen above finds their OIDs with group 0 or a matching
    // group; an unlisted algorithm, algorithm 0, group 1 or key type 1 finds nothing.
    const OidCase kOids[] = {
        {3, 0xA400, 0, "1.2.840.113549.1.1.1"},
        {3, 0x2400, 0, "1.2.840.113549.1.1.1"},
        {3, 0x2200, 0, "1.2.840.10040.4.1"},
        {3, 0x2200, 3, "1.2.840.10040.4.1"},
        {3, 0x8004, 0, nullptr},
        {3, 0, 0, nullptr},
        {3, 0xA400, 1, nullptr},
        {1, 0xA400, 0, nullptr},
    };
    for (const OidCase& c : kOids) {
        SCOPED_TRACE(hexOf(c.algorithm));
        const win32::CRYPT_OID_INFO* info = win32::CryptFindOIDInfo(c.keyType, &c.algorithm, c.group);
        if (c.oid == nullptr) {
            EXPECT_EQ(info, nullptr);
        } else {
            ASSERT_NE(info, nullptr);
            EXPECT_STREQ(info->pszOID, c.oid);
            // The returned record reports its own size.
            EXPECT_EQ(info->cbSize, sizeof(win32::CRYPT_OID_INFO));
        }
    }
    // A null key pointer finds nothing instead of being read.
    EXPECT_EQ(win32::CryptFindOIDInfo(3, nullptr, 0), nullptr);
}

TEST_F(KeyContainerTest, KeyLengthsAndFlags) {
    HCRYPTPROV rsa = mustAcquire(nullptr, kVerify);
    HCRYPTPROV dss = mustAcquire(nullptr, kVerify, nullptr, win32::PROV_DSS);
    struct Case {
        HCRYPTPROV provider;
        uint32_t spec;
        uint32_t flags;
        uint32_t error;   // 0: succeeds
        uint32_t length;  // expected KP_KEYLEN
    };
    // A length of 0 gives 1024 for both providers. 520 passes for RSA but fails for DSS, so the
    // two check lengths by different rules. Flag bit 1 is accepted beside a length, 4 and 0x100
    // are refused, and RSA refuses specs 3 and 0 with NTE_BAD_ALGID.
    const Case kCases[] = {
        {rsa, 1, 0, 0, 1024},
        {rsa, 1, (520u << 16) | 1, 0, 520},
        {rsa, 1, 504u << 16, win32::NTE_BAD_FLAGS, 0},
        {rsa, 1, 513u << 16, win32::NTE_BAD_FLAGS, 0},
        {rsa, 1, 16392u << 16, win32::NTE_BAD_FLAGS, 0},
        {rsa, 1, k512 | 4, win32::NTE_BAD_FLAGS, 0},
        {rsa, 3, k512, win32::NTE_BAD_ALGID, 0},
        {rsa, 0, k512, win32::NTE_BAD_ALGID, 0},
        {dss, 2, 0, 0, 1024},
        {dss, 2, 448u << 16, win32::NTE_BAD_FLAGS, 0},
        {dss, 2, 520u << 16, win32::NTE_BAD_FLAGS, 0},
        {dss, 2, 1088u << 16, win32::NTE_BAD_FLAGS, 0},
        {dss, 2, k512 | 0x100, win32::NTE_BAD_FLAGS, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(hexOf(c.flags) + " spec " + std::to_string(c.spec));
        // Seeded nonzero so a failing CryptGenKey must clear the handle, checked below.
        HCRYPTKEY key = 0xdead;
        // Cleared so the error compared below comes from this call.
        win32::SetLastError(0);
        const bool ok = win32::CryptGenKey(c.provider, c.spec, c.flags, &key);
        EXPECT_EQ(ok, c.error == 0);
        if (!ok) {
            EXPECT_EQ(win32::GetLastError(), c.error) << hexOf(win32::GetLastError());
            EXPECT_EQ(key, 0u);
            continue;
        }
        EXPECT_EQ(keyParam(key, win32::KP_KEYLEN), c.length);
        // Each row leaves no key handle behind.
        win32::CryptDestroyKey(key);
    }
}

TEST_F(KeyContainerTest, StaleHandlesAreRefused) {
    // An exportable 512-bit signature key is generated in a named container, then the provider is
    // released while the key handle is kept.
    HCRYPTPROV provider = mustAcquire("stale", kNew);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(win32::CryptGenKey(provider, win32::AT_SIGNATURE, k512 | win32::CRYPT_EXPORTABLE, &key));
    ASSERT_TRUE(win32::CryptReleaseContext(provider, 0));
    // The provider was already released, so it is dropped from open_, the handles held open.
    open_.clear();

    // The key handle outlives its provider; the provider is gone.
    EXPECT_EQ(keyParam(key, win32::KP_KEYLEN), 512u);
    HCRYPTKEY other = 0;
    uint32_t size = 0;
    struct Call {
        const char* what;
        std::function<bool()> call;
    };
    // Each call must fail with ERROR_INVALID_HANDLE: the released provider in any use, a key
    // handle where a provider is expected and the reverse, a null provider, and the key once
    // destroyed. The rows run in order, so "destroy again" and "export destroyed" rely on
    // "destroyed key" having destroyed it.
    const Call kCalls[] = {
        {"release again", [&] { return win32::CryptReleaseContext(provider, 0); }},
        {"generate", [&] { return win32::CryptGenKey(provider, 1, k512, &other); }},
        {"user key", [&] { return win32::CryptGetUserKey(provider, 2, &other); }},
        {"enumerate", [&] { return win32::CryptGetProvParam(provider, 2, nullptr, &size, 1); }},
        {"import", [&] { return win32::CryptImportKey(provider, nullptr, 0, 0, 0, &other); }},
        {"key as provider", [&] { return win32::CryptGetUserKey(key, 2, &other); }},
        {"provider as key", [&] { return win32::CryptDestroyKey(provider); }},
        {"null provider", [&] { return win32::CryptReleaseContext(0, 0); }},
        {"destroyed key",
         [&] {
             win32::CryptDestroyKey(key);
             return win32::CryptGetKeyParam(key, win32::KP_ALGID, nullptr, &size, 0);
         }},
        {"destroy again", [&] { return win32::CryptDestroyKey(key); }},
        {"export destroyed", [&] { return win32::CryptExportKey(key, 0, 7, 0, nullptr, &size); }},
    };
    for (const Call& c : kCalls) {
        SCOPED_TRACE(c.what);
        // Cleared so an error left by an earlier row cannot satisfy the check below.
        win32::SetLastError(0);
        EXPECT_FALSE(c.call());
        EXPECT_EQ(win32::GetLastError(), win32::ERROR_INVALID_HANDLE);
    }
    // The destroyed key no longer yields a private key.
    EXPECT_EQ(win32::cryptKeyPrivateKey(key), nullptr);
}

TEST_F(KeyContainerTest, PrivateModesWhateverTheUmask) {
    // With mask 0777 every permission would be masked off, so modes of 0700 and 0600 here show
    // they are set whatever the umask.
    for (mode_t mask : {mode_t{0}, mode_t{0077}, mode_t{0777}}) {
        SCOPED_TRACE(std::to_string(mask));
        // Removes everything from the previous round, so every folder and file below is created
        // fresh under this round's mask.
        fs::remove_all(home_ / "secure");
        const mode_t previous = ::umask(mask);
        HCRYPTPROV user = 0, machine = 0;
        // Results are kept in variables and checked only after umask is restored, so a failed
        // assertion cannot leave the process with the test's mask.
        const bool userOk = win32::CryptAcquireContextA(&user, "modes", nullptr, 1, kNew);
        const bool machineOk = win32::CryptAcquireContextA(&machine, "modes", nullptr, 1, kNew | kMachine);
        HCRYPTKEY key = 0;
        // Skipped when the user container could not be made, leaving key at 0.
        const bool keyOk = userOk && win32::CryptGenKey(user, 1, k512, &key);
        ::umask(previous);
        ASSERT_TRUE(userOk && machineOk && keyOk);
        win32::CryptDestroyKey(key);
        win32::CryptReleaseContext(user, 0);
        win32::CryptReleaseContext(machine, 0);

        // Permission bits of a path; masking st_mode with 07777 drops the file type bits.
        auto mode = [](const fs::path& path) {
            struct stat info {};
            EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
            return info.st_mode & 07777;
        };
        const fs::path crypto = home_ / "secure/crypto";
        // Every folder from the secure folder down to both key sets must be 0700.
        for (const fs::path& folder : {home_ / "secure", crypto, crypto / "users", userKeys().parent_path(),
                                       userKeys(), crypto / "machine", machineKeys()}) {
            EXPECT_EQ(mode(folder), 0700u) << folder;
        }
        // The entries and the lock file must be 0600.
        for (const fs::path& file : {userKeys() / "modes", userKeys() / ".lock", machineKeys() / "modes"}) {
            EXPECT_EQ(mode(file), 0600u) << file;
        }
    }
}

TEST_F(KeyContainerTest, AnotherProcessSeesTheContainer) {
    // The child creates the container and the parent opens it, so only the files on disk connect
    // them.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        HCRYPTPROV provider = 0;
        HCRYPTKEY key = 0;
        // Creates a machine container whose name holds a space, then an exportable signature key
        // in it.
        bool ok = win32::CryptAcquireContextA(&provider, "Shared Key", nullptr, 1, kNew | kMachine) &&
                  win32::CryptGenKey(provider, win32::AT_SIGNATURE, k512 | win32::CRYPT_EXPORTABLE, &key);
        // _exit ends the child without running exit handlers or test teardown there; the status
        // reports whether both calls worked.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WIFEXITED is checked first because the exit status means nothing if the child did not exit
    // normally.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Opened with a lower-case name the child never used, which still finds it.
    HCRYPTPROV provider = mustAcquire("shared key", kMachine);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(win32::CryptGetUserKey(provider, win32::AT_SIGNATURE, &key));
    EXPECT_EQ(keyParam(key, win32::KP_ALGID), 0x2400u);
    bool exportable = false;
    // Reads the signature key and its exportable flag straight from the entry file, whose name
    // encodes the space as %20.
    Key stored = storedKey(machineKeys() / "shared%20key", win32::AT_SIGNATURE, &exportable);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(exportable);
    Key held(win32::cryptKeyPrivateKey(key));
    // The key the layer loaded and the key in the file are the same key.
    EXPECT_EQ(EVP_PKEY_eq(held.get(), stored.get()), 1);
    win32::CryptDestroyKey(key);

    // A generated key is written beside the other spec's key, which stays.
    ASSERT_TRUE(win32::CryptGenKey(provider, win32::AT_KEYEXCHANGE, k512, &key));
    win32::CryptDestroyKey(key);
    EXPECT_EQ(EVP_PKEY_eq(storedKey(machineKeys() / "shared%20key", win32::AT_SIGNATURE).get(), stored.get()),
              1);
    Key exchange = storedKey(machineKeys() / "shared%20key", win32::AT_KEYEXCHANGE, &exportable);
    ASSERT_TRUE(exchange);
    EXPECT_FALSE(exportable);
}

TEST_F(KeyContainerTest, ThreadsCreateUseAndDelete) {
    // Atomic because both threads increment it.
    std::atomic<int> failures{0};
    auto worker = [&](int id) {
        // Each round runs a whole life cycle on a name only this thread uses, then races the other
        // thread on one shared name.
        for (int round = 0; round < 12; ++round) {
            // Thread id and round make the name unique, for example "thread2-5".
            const std::string own = "thread" + std::to_string(id) + "-" + std::to_string(round);
            const char* shared = "contended";
            HCRYPTPROV provider = 0;
            HCRYPTKEY key = 0;
            uint8_t blob[2000];
            uint32_t size = sizeof(blob);
            // Create, generate (spec 1 or 2 by round parity), export the private key, destroy,
            // release, reopen, import the blob back, destroy, release and delete. The || chain
            // stops at the first failing call, so GetLastError below reports that call's error.
            if (!win32::CryptAcquireContextA(&provider, own.c_str(), nullptr, 1, kNew) ||
                !win32::CryptGenKey(provider, 1 + round % 2, k512 | win32::CRYPT_EXPORTABLE, &key) ||
                !win32::CryptExportKey(key, 0, win32::PRIVATEKEYBLOB, 0, blob, &size) ||
                !win32::CryptDestroyKey(key) || !win32::CryptReleaseContext(provider, 0) ||
                !win32::CryptAcquireContextA(&provider, own.c_str(), nullptr, 1, 0) ||
                !win32::CryptImportKey(provider, blob, size, 0, 0, &key) || !win32::CryptDestroyKey(key) ||
                !win32::CryptReleaseContext(provider, 0) ||
                !win32::CryptAcquireContextA(nullptr, own.c_str(), nullptr, 1, kDelete)) {
                ADD_FAILURE() << own << " " << hexOf(win32::GetLastError());
                ++failures;
            }
            // Both threads race on one name: each call either works or fails with the expected code.
            if (win32::CryptAcquireContextA(&provider, shared, nullptr, 1, kNew)) {
                // The import may meet the container the other thread just deleted, which gives
                // NTE_BAD_KEYSET; with a null key pointer no key handle comes back.
                if (!win32::CryptImportKey(provider, blob, size, 0, 0, nullptr) &&
                    win32::GetLastError() != win32::NTE_BAD_KEYSET) {
                    ADD_FAILURE() << "import " << hexOf(win32::GetLastError());
                    ++failures;
                }
                win32::CryptReleaseContext(provider, 0);
            } else if (win32::GetLastError() != win32::NTE_EXISTS) {
                ADD_FAILURE() << "create " << hexOf(win32::GetLastError());
                ++failures;
            }
            // The delete may find the name already deleted by the other thread.
            if (!win32::CryptAcquireContextA(nullptr, shared, nullptr, 1, kDelete) &&
                win32::GetLastError() != win32::NTE_BAD_KEYSET) {
                ADD_FAILURE() << "delete " << hexOf(win32::GetLastError());
                ++failures;
            }
            // Enumeration runs beside the other thread's creates and deletes; its result is not
            // checked.
            HCRYPTPROV enumerator = 0;
            uint32_t nameSize = 0;
            if (win32::CryptAcquireContextA(&enumerator, nullptr, nullptr, 1, kVerify)) {
                win32::CryptGetProvParam(enumerator, win32::PP_ENUMCONTAINERS, nullptr, &nameSize, 1);
                win32::CryptReleaseContext(enumerator, 0);
            }
        }
    };
    std::thread first(worker, 1), second(worker, 2);
    first.join();
    second.join();
    EXPECT_EQ(failures.load(), 0);
    // Every container, own or shared, was deleted by the end, leaving only the lock file.
    EXPECT_EQ(filesIn(userKeys()), std::vector<std::string>{".lock"});
}

// Generates a fresh RSA key of the given bit size with OpenSSL, owned by Key.
Key opensslRsa(unsigned bits) { return Key(EVP_RSA_gen(bits)); }

TEST_F(KeyContainerTest, VolatileContainers) {
    Key rsa = opensslRsa(512);
    // Wraps the OpenSSL RSA key as an exchange key in a container kept in memory, under the
    // enhanced provider's name and type 1.
    std::shared_ptr<win32::VolatileKeyContainer> container = win32::createVolatileKeyContainer(
        win32::MS_ENHANCED_PROV_A, 1, false, win32::AT_KEYEXCHANGE, rsa.get(), true);
    ASSERT_TRUE(container);
    // The container's name is generated and starts with '{'.
    const std::string name = win32::volatileKeyContainerName(*container);
    EXPECT_EQ(name.front(), '{');

    // Found like any other (names without case), but only in its own key set, and never listed or written.
    std::string upper = name;
    // Upper-cases byte by byte; the cast to unsigned char keeps toupper defined for bytes above
    // 127.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    HCRYPTPROV provider = mustAcquire(upper.c_str(), 0);
    // The container belongs to the user set only, and blocks a new container of the same name
    // there.
    EXPECT_EQ(acquire(name.c_str(), kMachine).error, win32::NTE_BAD_KEYSET);
    EXPECT_EQ(acquire(name.c_str(), kNew).error, win32::NTE_EXISTS);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(win32::CryptGetUserKey(provider, win32::AT_KEYEXCHANGE, &key));
    Key held(win32::cryptKeyPrivateKey(key));
    // The exchange key is the RSA key the container was made from.
    EXPECT_EQ(EVP_PKEY_eq(held.get(), rsa.get()), 1);
    win32::CryptDestroyKey(key);
    uint32_t size = 0;
    HCRYPTPROV enumerator = mustAcquire(nullptr, kVerify);
    // Enumeration lists nothing and no folder was created, so the container exists only in memory.
    EXPECT_FALSE(win32::CryptGetProvParam(enumerator, win32::PP_ENUMCONTAINERS, nullptr, &size, 1));
    EXPECT_EQ(win32::GetLastError(), win32::ERROR_NO_MORE_ITEMS);
    EXPECT_FALSE(fs::exists(home_ / "secure"));

    // An open handle keeps it findable; once nothing refers to it, it is gone.
    container.reset();
    EXPECT_TRUE(acquire(name.c_str(), 0).ok);
    // Releases every handle held in open_, the last references; after that the name is unknown
    // again.
    for (HCRYPTPROV handle : open_) win32::CryptReleaseContext(handle, 0);
    open_.clear();
    EXPECT_EQ(acquire(name.c_str(), 0).error, win32::NTE_BAD_KEYSET);

    // Persisted into a key set, it stays there after the last reference.
    container = win32::createVolatileKeyContainer(nullptr, 1, true, win32::AT_SIGNATURE, rsa.get(), false);
    ASSERT_TRUE(container);
    const std::string persisted = win32::volatileKeyContainerName(*container);
    // Writes it into the machine set; after container.reset() it is still found there with
    // kMachine.
    ASSERT_TRUE(win32::persistKeyContainer(*container, true));
    container.reset();
    provider = mustAcquire(persisted.c_str(), kMachine);
    ASSERT_TRUE(win32::CryptGetUserKey(provider, win32::AT_SIGNATURE, &key));
    EXPECT_EQ(keyParam(key, win32::KP_ALGID), 0x2400u);
    size = 0;
    // Made with false as its last argument, the key refuses export as a private blob with
    // NTE_BAD_KEY_STATE.
    EXPECT_FALSE(win32::CryptExportKey(key, 0, win32::PRIVATEKEYBLOB, 0, nullptr, &size));
    EXPECT_EQ(win32::GetLastError(), win32::NTE_BAD_KEY_STATE);
    win32::CryptDestroyKey(key);
    // The persisted container wrote one entry beside the lock file.
    EXPECT_EQ(filesIn(machineKeys()).size(), 2u);  // the entry and the lock

    // Refusals.
    EXPECT_FALSE(win32::createVolatileKeyContainer(win32::MS_DEF_DSS_PROV_A, 3, false, 2, rsa.get(), true));
    EXPECT_EQ(win32::GetLastError(), win32::NTE_BAD_ALGID);
    EXPECT_FALSE(win32::createVolatileKeyContainer(nullptr, 1, false, 2, nullptr, true));
    EXPECT_EQ(win32::GetLastError(), win32::NTE_BAD_KEY);
    EXPECT_FALSE(win32::createVolatileKeyContainer("Contoso", 1, false, 2, rsa.get(), true));
    EXPECT_EQ(win32::GetLastError(), win32::NTE_KEYSET_NOT_DEF);
}

}  // namespace
