/*
 * Tests the registry calls against the store kept under each test's VELMORA_HOME. It covers
 * creating and opening keys with names compared without case, value types and the size query,
 * enumeration order and buffer limits, deleted keys, per-handle access masks, the 32-bit view
 * under Software, UTF-8 in the eight-bit calls, the store files, writes from other processes,
 * transactions and shared handles. The RegistryStore fixture keeps the handles its helpers open in
 * open_ so that TearDown closes them, and the helpers check each status so the tests read as lists
 * of expectations.
 */
#include "platform/win32/registry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/errors.h"
#include "tests/support/home_test.h"

using namespace win32;

namespace {

// Each test gets its own VELMORA_HOME and so its own store files.
class RegistryStore : public velmora_test::HomeTest {
  protected:
    // Closes each handle the helpers recorded, including any the test left open.
    void TearDown() override {
        for (HKEY h : open_) RegCloseKey(h);
    }
    // Creates or opens path below parent and records the handle for TearDown. When disposition is
    // given, it reports whether the key was new.
    HKEY create(HKEY parent, const char16_t* path, uint32_t sam = KEY_ALL_ACCESS,
                uint32_t* disposition = nullptr) {
        HKEY h = nullptr;
        EXPECT_EQ(RegCreateKeyExW(parent, path, 0, nullptr, 0, sam, nullptr, &h, disposition), 0);
        open_.push_back(h);
        return h;
    }
    // Unlike create, this returns the status so tests can expect failures, and only a handle from
    // a successful open is recorded.
    LSTATUS open(HKEY parent, const char16_t* path, uint32_t sam, HKEY* out) {
        LSTATUS rc = RegOpenKeyExW(parent, path, 0, sam, out);
        if (rc == 0) open_.push_back(*out);
        return rc;
    }
    // Writes v as four REG_DWORD bytes and fails the test on a nonzero status.
    static void setDword(HKEY key, const char16_t* name, uint32_t v) {
        ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const uint8_t*>(&v), 4), 0);
    }
    // Reads a four-byte value and also expects its type to be REG_DWORD.
    static uint32_t getDword(HKEY key, const char16_t* name) {
        uint32_t v = 0, type = 0, size = 4;
        EXPECT_EQ(RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<uint8_t*>(&v), &size), 0);
        EXPECT_EQ(type, REG_DWORD);
        return v;
    }
    // Walks the indexes from 0 until ERROR_NO_MORE_ITEMS. length goes in as the buffer capacity in
    // characters and comes back as the name length, so no terminator search is needed. Any other
    // error fails the test and stops the walk.
    static std::vector<std::u16string> subKeys(HKEY key) {
        std::vector<std::u16string> names;
        char16_t buffer[256];
        for (uint32_t i = 0;; ++i) {
            uint32_t length = 256;
            LSTATUS rc = RegEnumKeyExW(key, i, buffer, &length, nullptr, nullptr, nullptr, nullptr);
            if (rc == static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS)) break;
            EXPECT_EQ(rc, 0);
            if (rc) break;
            names.emplace_back(buffer, length);
        }
        return names;
    }
    // Does the same walk as subKeys, over value names.
    static std::vector<std::u16string> valueNames(HKEY key) {
        std::vector<std::u16string> names;
        char16_t buffer[256];
        for (uint32_t i = 0;; ++i) {
            uint32_t length = 256;
            LSTATUS rc = RegEnumValueW(key, i, buffer, &length, nullptr, nullptr, nullptr, nullptr);
            if (rc == static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS)) break;
            EXPECT_EQ(rc, 0);
            if (rc) break;
            names.emplace_back(buffer, length);
        }
        return names;
    }

    std::vector<HKEY> open_;
};

TEST_F(RegistryStore, CreatesLevelsAtOnceAndComparesNamesWithoutCase) {
    uint32_t disposition = 0;
    HKEY product = create(HKEY_LOCAL_MACHINE, u"Software\\Vendor\\Product", KEY_ALL_ACCESS, &disposition);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    // Different case and a trailing backslash still reach the key made above.
    create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\vendor\\PRODUCT\\", KEY_ALL_ACCESS, &disposition);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);

    setDword(product, u"MixedCase", 7);
    setDword(product, u"MIXEDCASE", 8);  // the same value: keeps its first spelling
    EXPECT_EQ(getDword(product, u"mixedcase"), 8u);
    EXPECT_EQ(valueNames(product), std::vector<std::u16string>{u"MixedCase"});

    HKEY vendor = nullptr;
    // Opening the middle level shows that the one create call made every level of the path.
    ASSERT_EQ(open(HKEY_LOCAL_MACHINE, u"software\\VENDOR", KEY_READ, &vendor), 0);
    EXPECT_EQ(subKeys(vendor), std::vector<std::u16string>{u"Product"});

    // Non-ASCII names fold too.
    create(product, u"Ärger");
    HKEY umlaut = nullptr;
    EXPECT_EQ(open(product, u"äRGER", KEY_READ, &umlaut), 0);
}

TEST_F(RegistryStore, MissingKeysAndValuesAndBadArguments) {
    HKEY key = create(HKEY_LOCAL_MACHINE, u"Software\\A");
    HKEY out = nullptr;
    uint32_t size = 0;
    struct Case {
        const char* name;
        LSTATUS rc;
        LSTATUS expected;
    };
    // Every call runs while the array is built, in this order, and the loop only compares the
    // results. The codes are the Win32 ERROR_FILE_NOT_FOUND (2), ERROR_INVALID_PARAMETER (87),
    // ERROR_BAD_PATHNAME (161) and ERROR_INVALID_HANDLE (6). The closed-handle case passes a local
    // variable's address, which no open call returned.
    const Case cases[] = {
        {"open missing key", RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\B", 0, KEY_READ, &out), 2},
        {"open below missing key", RegOpenKeyExW(key, u"x\\y", 0, KEY_READ, &out), 2},
        {"query missing value", RegQueryValueExW(key, u"none", nullptr, nullptr, nullptr, &size), 2},
        {"query missing default", RegQueryValueExW(key, nullptr, nullptr, nullptr, nullptr, &size), 2},
        {"delete missing value", RegDeleteValueW(key, u"none"), 2},
        {"delete missing key", RegDeleteKeyW(key, u"none"), 2},
        {"empty level", RegOpenKeyExW(key, u"a\\\\b", 0, KEY_READ, &out), 87},
        {"leading backslash", RegOpenKeyExW(key, u"\\a", 0, KEY_READ, &out), 161},
        {"name over 255",
         RegCreateKeyExW(key, std::u16string(256, u'k').c_str(), 0, nullptr, 0, KEY_READ, nullptr, &out,
                         nullptr),
         87},
        {"closed handle",
         RegQueryValueExW(reinterpret_cast<HKEY>(&size), u"x", nullptr, nullptr, nullptr, &size), 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.rc, c.expected);
    }
}

TEST_F(RegistryStore, DefaultValueIsTheEmptyName) {
    HKEY key = create(HKEY_LOCAL_MACHINE, u"Software\\A");
    // A null name and the empty name reach the same default value, and enumeration lists it as an
    // empty string.
    setDword(key, nullptr, 5);
    EXPECT_EQ(getDword(key, u""), 5u);
    EXPECT_EQ(valueNames(key), std::vector<std::u16string>{u""});
    EXPECT_EQ(RegDeleteValueW(key, u""), 0);
    EXPECT_TRUE(valueNames(key).empty());
}

TEST_F(RegistryStore, ValuesKeepTypeAndRawBytesWithTheTwoStepSizeQuery) {
    HKEY key = create(HKEY_LOCAL_MACHINE, u"Software\\A");
    struct Case {
        const char16_t* name;
        uint32_t type;
        std::vector<uint8_t> bytes;
    };
    // The bytes are stored as given: no terminator is added to the unterminated string, the empty
    // binary has size 0, the unknown type 4096 keeps its number, and 70000 bytes exceed 65535.
    const Case cases[] = {
        {u"sz", REG_SZ, {'A', 0, 'B', 0, 0, 0}},
        {u"unterminated", REG_SZ, {'A', 0}},
        {u"empty binary", REG_BINARY, {}},
        {u"qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
        {u"resource list", REG_RESOURCE_LIST, {9, 9}},
        {u"odd type", 4096, {1}},
        {u"big", REG_BINARY, std::vector<uint8_t>(70000, 0xAB)},
    };
    for (const auto& c : cases)
        ASSERT_EQ(RegSetValueExW(key, c.name, 0, c.type, c.bytes.data(), uint32_t(c.bytes.size())), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
        uint32_t type = 0, size = 0;
        ASSERT_EQ(RegQueryValueExW(key, c.name, nullptr, &type, nullptr, &size), 0);  // size only
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(size, c.bytes.size());
        // A buffer one byte short fails with ERROR_MORE_DATA (234) and reports the size needed.
        // For the qword, 7 bytes give 234 and a smallSize of 8. Values of 0 or 1 byte have no
        // shorter buffer to try.
        if (c.bytes.size() > 1) {
            std::vector<uint8_t> small(c.bytes.size() - 1);
            uint32_t smallSize = uint32_t(small.size());
            EXPECT_EQ(RegQueryValueExW(key, c.name, nullptr, &type, small.data(), &smallSize), 234);
            EXPECT_EQ(smallSize, c.bytes.size());
        }
        // The buffer is 10 bytes larger and prefilled with 0xEE. size comes back as the stored
        // length, so trimming to it must leave exactly the stored bytes, which also shows that
        // nothing was appended.
        std::vector<uint8_t> buffer(c.bytes.size() + 10, 0xEE);
        size = uint32_t(buffer.size());
        ASSERT_EQ(RegQueryValueExW(key, c.name, nullptr, &type, buffer.data(), &size), 0);
        buffer.resize(size);
        EXPECT_EQ(buffer, c.bytes);
    }
}

TEST_F(RegistryStore, EnumerationIsStableAndEndsWithNoMoreItems) {
    HKEY key = create(HKEY_LOCAL_MACHINE, u"Software\\A");
    for (auto name : {u"delta", u"Alpha", u"charlie", u"Bravo"}) create(key, name);
    for (auto name : {u"z", u"a", u"m"}) setDword(key, name, 1);
    // Subkeys come back sorted without regard to case, not in the order they were made.
    EXPECT_EQ(subKeys(key), (std::vector<std::u16string>{u"Alpha", u"Bravo", u"charlie", u"delta"}));
    setDword(key, u"A", 2);  // rewriting keeps the place
    // Values instead keep the order in which they were set.
    EXPECT_EQ(valueNames(key), (std::vector<std::u16string>{u"z", u"a", u"m"}));

    // Creating Alpha again opens the existing key, which is still empty.
    HKEY empty = create(key, u"Alpha");
    char16_t buffer[256];
    uint32_t length = 256;
    // On a key with nothing in it, index 0 already gives ERROR_NO_MORE_ITEMS (259).
    EXPECT_EQ(RegEnumKeyExW(empty, 0, buffer, &length, nullptr, nullptr, nullptr, nullptr), 259);
    EXPECT_EQ(RegEnumValueW(empty, 0, buffer, &length, nullptr, nullptr, nullptr, nullptr), 259);

    // A name at least as long as the capacity does not fit its terminator.
    create(empty, std::u16string(255, u'k').c_str());
    setDword(empty, std::u16string(255, u'v').c_str(), 1);
    // With a capacity of 255, a 255-character name fails with ERROR_MORE_DATA (234). A capacity of
    // 256 leaves room for the terminator, and length then reports 255.
    length = 255;
    EXPECT_EQ(RegEnumKeyExW(empty, 0, buffer, &length, nullptr, nullptr, nullptr, nullptr), 234);
    length = 255;
    EXPECT_EQ(RegEnumValueW(empty, 0, buffer, &length, nullptr, nullptr, nullptr, nullptr), 234);
    length = 256;
    EXPECT_EQ(RegEnumKeyExW(empty, 0, buffer, &length, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(length, 255u);
}

TEST_F(RegistryStore, DeletingKeysAndHandlesToDeletedKeys) {
    HKEY parent = create(HKEY_LOCAL_MACHINE, u"Software\\A");
    HKEY child = create(parent, u"Child");
    create(child, u"Grandchild");
    setDword(child, u"v", 1);

    EXPECT_EQ(RegDeleteKeyW(parent, u"Child"), 5);  // has a subkey
    // A two-level path in different case deletes the grandchild, which leaves Child free to be
    // deleted.
    EXPECT_EQ(RegDeleteKeyW(parent, u"child\\GRANDCHILD"), 0);
    EXPECT_EQ(RegDeleteKeyW(parent, u"Child"), 0);

    uint32_t size = 0;
    HKEY out = nullptr;
    // child still holds a handle to the deleted key, and each call below through it fails with
    // ERROR_KEY_DELETED (1018).
    EXPECT_EQ(RegQueryValueExW(child, u"v", nullptr, nullptr, nullptr, &size), 1018);
    EXPECT_EQ(RegSetValueExW(child, u"v", 0, REG_BINARY, nullptr, 0), 1018);
    EXPECT_EQ(RegCreateKeyExW(child, u"new", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &out, nullptr), 1018);
    char16_t name[8];
    uint32_t length = 8;
    EXPECT_EQ(RegEnumKeyExW(child, 0, name, &length, nullptr, nullptr, nullptr, nullptr), 1018);

    // A key made again under the same name is another key: the old handle stays dead.
    create(parent, u"Child");
    EXPECT_EQ(RegQueryValueExW(child, u"v", nullptr, nullptr, nullptr, &size), 1018);

    // RegDeleteTreeW removes the named key, found without regard to case, together with everything
    // below it.
    create(parent, u"Tree\\x\\y");
    EXPECT_EQ(RegDeleteTreeW(parent, u"tree"), 0);
    EXPECT_EQ(RegOpenKeyExW(parent, u"Tree", 0, KEY_READ, &out), 2);
}

TEST_F(RegistryStore, AccessMasksAreCheckedPerHandle) {
    create(HKEY_LOCAL_MACHINE, u"Software\\A\\Existing");
    HKEY reader = nullptr;
    ASSERT_EQ(open(HKEY_LOCAL_MACHINE, u"Software\\A", KEY_READ, &reader), 0);
    HKEY writer = nullptr;
    ASSERT_EQ(open(HKEY_LOCAL_MACHINE, u"Software\\A", KEY_SET_VALUE, &writer), 0);
    uint32_t v = 1, size = 4;
    HKEY out = nullptr;
    char16_t name[8];
    uint32_t length = 8;
    struct Case {
        const char* name;
        LSTATUS rc;
        LSTATUS expected;
    };
    // The calls run in order as the array is built, so the write handle sets v before the last
    // case reads it through the read handle. KEY_SET_VALUE alone allows neither querying nor
    // enumerating, and the code 5 is ERROR_ACCESS_DENIED.
    const Case cases[] = {
        {"set through read handle",
         RegSetValueExW(reader, u"v", 0, REG_DWORD, reinterpret_cast<uint8_t*>(&v), 4), 5},
        {"delete value through read handle", RegDeleteValueW(reader, u"v"), 5},
        {"create subkey through read handle",
         RegCreateKeyExW(reader, u"New", 0, nullptr, 0, KEY_READ, nullptr, &out, nullptr), 5},
        {"set through write handle",
         RegSetValueExW(writer, u"v", 0, REG_DWORD, reinterpret_cast<uint8_t*>(&v), 4), 0},
        {"query through write-only handle", RegQueryValueExW(writer, u"v", nullptr, nullptr, nullptr, &size),
         5},
        {"enumerate through write-only handle",
         RegEnumKeyExW(writer, 0, name, &length, nullptr, nullptr, nullptr, nullptr), 5},
        {"query through read handle", RegQueryValueExW(reader, u"v", nullptr, nullptr, nullptr, &size), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.rc, c.expected);
    }
    // Opening what exists through a read handle is allowed.
    ASSERT_EQ(RegCreateKeyExW(reader, u"Existing", 0, nullptr, 0, KEY_READ, nullptr, &out, nullptr), 0);
    // out is not recorded in open_, so it is closed here.
    RegCloseKey(out);
}

TEST_F(RegistryStore, ThirtyTwoBitViewLivesBelowWow6432Node) {
    // With KEY_WOW64_32KEY, Software\Vendor below HKEY_LOCAL_MACHINE is made as
    // Software\Wow6432Node\Vendor.
    HKEY viewKey = create(HKEY_LOCAL_MACHINE, u"Software\\Vendor", KEY_ALL_ACCESS | KEY_WOW64_32KEY);
    setDword(viewKey, u"v", 32);
    HKEY out = nullptr;
    // The plain view does not see the key.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Vendor", 0, KEY_READ, &out), 2);
    ASSERT_EQ(open(HKEY_LOCAL_MACHINE, u"Software\\Wow6432Node\\Vendor", 0x20019, &out), 0);
    EXPECT_EQ(getDword(out, u"v"), 32u);

    // From a handle on Software itself, and without doubling an explicit Wow6432Node.
    HKEY software = nullptr;
    ASSERT_EQ(open(HKEY_LOCAL_MACHINE, u"SOFTWARE", KEY_READ, &software), 0);
    // The redirection also applies to a path relative to a handle on Software.
    ASSERT_EQ(open(software, u"Vendor", KEY_READ | KEY_WOW64_32KEY, &out), 0);
    EXPECT_EQ(getDword(out, u"v"), 32u);
    // A path that already names Wow6432Node opens as written.
    ASSERT_EQ(open(HKEY_LOCAL_MACHINE, u"Software\\Wow6432Node\\Vendor", KEY_READ | KEY_WOW64_32KEY, &out),
              0);

    // Outside Software, and in HKEY_CURRENT_USER, the view changes nothing.
    create(HKEY_LOCAL_MACHINE, u"SYSTEM\\X", KEY_ALL_ACCESS | KEY_WOW64_32KEY);
    EXPECT_EQ(open(HKEY_LOCAL_MACHINE, u"SYSTEM\\X", KEY_READ, &out), 0);
    create(HKEY_CURRENT_USER, u"Software\\U", KEY_ALL_ACCESS | KEY_WOW64_32KEY);
    EXPECT_EQ(open(HKEY_CURRENT_USER, u"Software\\U", KEY_READ, &out), 0);
}

TEST_F(RegistryStore, EightBitCallsTakeAndGiveUtf8) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Grün", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              0);
    open_.push_back(key);
    const char text[] = "Größe";  // 7 bytes and the NUL
    ASSERT_EQ(RegSetValueExA(key, "Name", 0, REG_SZ, reinterpret_cast<const uint8_t*>(text), sizeof text), 0);

    // The wide form sees UTF-16LE with its terminator.
    uint32_t size = 0;
    ASSERT_EQ(RegQueryValueExW(key, u"name", nullptr, nullptr, nullptr, &size), 0);
    // Five characters plus the terminator in UTF-16 take 6 × 2 = 12 bytes.
    EXPECT_EQ(size, 12u);
    uint32_t type = 0;
    size = 0;
    ASSERT_EQ(RegQueryValueExA(key, "NAME", nullptr, &type, nullptr, &size), 0);
    // The eight-bit query reports the UTF-8 size of 8 bytes, not the wide size.
    EXPECT_EQ(size, sizeof text);
    char back[32] = {};
    size = sizeof back;
    ASSERT_EQ(RegQueryValueExA(key, "NAME", nullptr, &type, reinterpret_cast<uint8_t*>(back), &size), 0);
    EXPECT_STREQ(back, text);

    HKEY again = nullptr;
    // The upper-case Ü in UTF-8 still matches the ü of the key name.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\GRÜN", 0, KEY_READ, &again), 0);
    open_.push_back(again);
    char name[16];
    uint32_t length = sizeof name;
    ASSERT_EQ(RegEnumValueA(again, 0, name, &length, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_STREQ(name, "Name");
}

TEST_F(RegistryStore, CurrentUserHasItsOwnPrivateFile) {
    HKEY user = create(HKEY_CURRENT_USER, u"Software\\U");
    setDword(user, u"v", 1);
    HKEY out = nullptr;
    // The value went to the per-user store, so HKEY_LOCAL_MACHINE has no such key.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\U", 0, KEY_READ, &out), 2);
    // The per-user store is named by the numeric user id. The store and its -wal and -shm
    // companions must be readable and writable by the owner alone, with mode 0600.
    std::string base = home_ + "/registry-user-" + std::to_string(getuid()) + ".db";
    for (const char* suffix : {"", "-wal", "-shm"}) {
        SCOPED_TRACE(suffix);
        struct stat st {};
        ASSERT_EQ(stat((base + suffix).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // Reading HKEY_LOCAL_MACHINE did not make its store.
    EXPECT_FALSE(std::filesystem::exists(home_ + "/registry.db"));
}

TEST_F(RegistryStore, CallsThatOnlyReadCreateNoStore) {
    const std::string home = home_ + "/not/yet";
    // Points the store at a folder that does not exist yet.
    setenv("VELMORA_HOME", home.c_str(), 1);
    // For both roots, each reading or deleting call on the missing store fails with 2
    // (ERROR_FILE_NOT_FOUND), including an open that asks for KEY_ALL_ACCESS.
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        HKEY out = nullptr;
        EXPECT_EQ(RegOpenKeyExW(root, u"Software", 0, KEY_ALL_ACCESS, &out), 2);
        EXPECT_EQ(RegOpenKeyExW(root, nullptr, 0, KEY_READ, &out), 2);
        uint32_t size = 0;
        EXPECT_EQ(RegQueryValueExW(root, u"v", nullptr, nullptr, nullptr, &size), 2);
        char16_t name[16];
        uint32_t length = 16;
        EXPECT_EQ(RegEnumKeyExW(root, 0, name, &length, nullptr, nullptr, nullptr, nullptr), 2);
        EXPECT_EQ(RegDeleteTreeW(root, u"Software"), 2);
        EXPECT_EQ(RegDeleteValueW(root, u"v"), 2);
    }
    // None of these calls made the folder.
    EXPECT_FALSE(std::filesystem::exists(home_ + "/not"));
    // The first write makes the store, folders included.
    create(HKEY_LOCAL_MACHINE, u"Software\\A");
    EXPECT_TRUE(std::filesystem::is_regular_file(home + "/registry.db"));
}

// Written by a child process that ends normally; `holdOpen` keeps this process on the store meanwhile.
// Afterwards a copy of registry.db alone must hold the value.
void writeInChildAndCheckTheFileAlone(const std::string& home, bool holdOpen) {
    // The pipe holds the child back until the parent has opened its own key, when holdOpen is set,
    // so the child writes while that connection is open.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        char byte = 0;
        // Exit codes 2 and 3 mark a failed wait or a failed registry call, and the parent requires
        // 0.
        if (read(go[0], &byte, 1) != 1) _exit(2);
        HKEY key = nullptr;
        uint32_t seven = 7;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Kept", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr) != 0 ||
            RegSetValueExW(key, u"v", 0, REG_DWORD, reinterpret_cast<uint8_t*>(&seven), 4) != 0)
            _exit(3);
        RegCloseKey(key);
        std::exit(0);  // the exit handlers run
    }
    HKEY mine = nullptr;
    if (holdOpen) {
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Mine", 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &mine, nullptr),
                  0);
    }
    ASSERT_EQ(write(go[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    close(go[0]);
    close(go[1]);
    // Alone on the store the child left one file; beside this process's connection the log stays, empty.
    EXPECT_EQ(std::filesystem::exists(home + "/registry.db-wal"), holdOpen);
    EXPECT_EQ(std::filesystem::exists(home + "/registry.db-shm"), holdOpen);
    if (holdOpen) {
        EXPECT_EQ(std::filesystem::file_size(home + "/registry.db-wal"), 0u);
        RegCloseKey(mine);
    }

    // Only registry.db is copied into a new home, so the value read there must be in that file and
    // not in a log beside it.
    const std::string copy = home + "/copy";
    std::filesystem::create_directories(copy);
    std::filesystem::copy_file(home + "/registry.db", copy + "/registry.db");
    // Changing VELMORA_HOME moves the following calls to the copy.
    setenv("VELMORA_HOME", copy.c_str(), 1);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Kept", 0, KEY_READ, &key), 0);
    uint32_t value = 0, size = 4;
    EXPECT_EQ(RegQueryValueExW(key, u"v", nullptr, nullptr, reinterpret_cast<uint8_t*>(&value), &size), 0);
    EXPECT_EQ(value, 7u);
    RegCloseKey(key);
}

TEST_F(RegistryStore, AProcessAloneOnTheStoreLeavesOneFileHoldingEverything) {
    writeInChildAndCheckTheFileAlone(home_, false);
}

TEST_F(RegistryStore, AProcessEndingBesideAnotherCopiesItsWritesIntoTheStoreFile) {
    writeInChildAndCheckTheFileAlone(home_, true);
}

TEST_F(RegistryStore, TransactionIsAllOrNothingEvenWhenTheWriterDies) {
    // The child opens the store itself, writes inside a transaction and is killed before committing.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        HKEY key = nullptr;
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\A", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr);
        uint32_t one = 1, two = 2;
        RegSetValueExW(key, u"old", 0, REG_DWORD, reinterpret_cast<uint8_t*>(&one), 4);
        // Writes made after the transaction begins do not last without a commit, and the kill ends
        // the child before any commit.
        RegistryTransaction tx(HKEY_LOCAL_MACHINE);
        RegSetValueExW(key, u"old", 0, REG_DWORD, reinterpret_cast<uint8_t*>(&two), 4);
        RegSetValueExW(key, u"new", 0, REG_DWORD, reinterpret_cast<uint8_t*>(&two), 4);
        raise(SIGKILL);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // The child must have died from the signal rather than reaching _exit.
    ASSERT_TRUE(WIFSIGNALED(status));

    HKEY key = create(HKEY_LOCAL_MACHINE, u"Software\\A");
    // Only the write made before the transaction stayed: old is 1 and new is missing.
    EXPECT_EQ(getDword(key, u"old"), 1u);
    uint32_t size = 0;
    EXPECT_EQ(RegQueryValueExW(key, u"new", nullptr, nullptr, nullptr, &size), 2);

    {
        RegistryTransaction tx(HKEY_LOCAL_MACHINE);
        // The transaction must report status 0 before the writes.
        ASSERT_EQ(tx.status(), 0);
        setDword(key, u"new", 3);
        EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software"),
                  5);  // a failing call inside changes nothing
        setDword(key, u"old", 4);
    }  // no commit: rolled back
    EXPECT_EQ(getDword(key, u"old"), 1u);
    {
        RegistryTransaction tx(HKEY_LOCAL_MACHINE);
        setDword(key, u"new", 3);
        // The commit makes the write last past the end of the scope.
        EXPECT_EQ(tx.commit(), 0);
    }
    EXPECT_EQ(getDword(key, u"new"), 3u);
}

TEST_F(RegistryStore, HandlesAreSharedBetweenThreads) {
    HKEY key = create(HKEY_LOCAL_MACHINE, u"Software\\A");
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each of the 4 threads writes and reads its own value, v0 to v3, 50 times through the one
        // shared handle. Since no other thread touches that name, each read must return the value
        // just written.
        threads.emplace_back([&, t] {
            std::u16string name = u"v" + std::u16string(1, char16_t(u'0' + t));
            for (uint32_t i = 0; i < 50; ++i) {
                if (RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<uint8_t*>(&i), 4))
                    ++failures;
                uint32_t v = 0, size = 4;
                if (RegQueryValueExW(key, name.c_str(), nullptr, nullptr, reinterpret_cast<uint8_t*>(&v),
                                     &size) ||
                    v != i)
                    ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // There are four names, one per thread, and no others.
    EXPECT_EQ(valueNames(key).size(), 4u);
}

}  // namespace
