/*
 * Checks the POSIX-backed win32 file calls against the results Windows gives: the CreateFile
 * dispositions and their last errors, file modes with and without ownerOnlySecurity, reads,
 * writes, appends and the write-fault seam, directories, attributes, identities and link counts,
 * UTF-16 paths, 64-bit and 32-bit seeking, truncation, temporary paths and names, and moving,
 * copying, deleting and disk space. Every test but the temporary-path one works in its own
 * TempDir, and failures are checked by reading GetLastError right after the call. Tests that
 * change process-wide state, namely the umask, TMPDIR, the file-size limit and the write-fault
 * seam, set it back at their end.
 */
#include "platform/win32/file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/errors.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace win32;
using velmora_test::TempDir;

using velmora_test::readFile;
using velmora_test::writeFile;

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// One disposition against a file that is or is not there: whether a handle comes back, the last
// error after the call, and the content left behind.
struct DispositionCase {
    const char* name;
    uint32_t disposition;
    bool existsBefore;
    bool opens;
    uint32_t lastError;
    const char* contentAfter;  // nullptr: the file must not exist afterwards
};

// CREATE_ALWAYS and OPEN_ALWAYS succeed on an existing file yet report ERROR_ALREADY_EXISTS;
// TRUNCATE_EXISTING empties the file, and a refused create or an unknown disposition leaves "old"
// in place.
const DispositionCase kDispositions[] = {
    {"create new, missing", CREATE_NEW, false, true, ERROR_SUCCESS, ""},
    {"create new, existing", CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
    {"create always, missing", CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
    {"create always, existing", CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
    {"open existing, missing", OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
    {"open existing, existing", OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
    {"open always, missing", OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
    {"open always, existing", OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
    {"truncate existing, missing", TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
    {"truncate existing, existing", TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
    {"unknown disposition", 9, true, false, ERROR_INVALID_PARAMETER, "old"},
};

TEST(CreateFile, DispositionsAsOnWindows) {
    TempDir dir;
    for (const auto& c : kDispositions) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("f.txt");
        // Removing first gives every case the state existsBefore says, whatever the previous case
        // left.
        std::filesystem::remove(path);
        if (c.existsBefore) writeFile(path, "old");
        // Preloaded with a value no call sets, so ERROR_SUCCESS in the table proves the call
        // cleared the last error on success.
        SetLastError(12345);
        HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  c.disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_EQ(GetLastError(), c.lastError);
        EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.opens);
        if (file != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(file));
        }
        // A failed open of a missing file must not have made one as a side effect.
        if (c.contentAfter == nullptr) {
            EXPECT_FALSE(exists(path));
        } else {
            EXPECT_EQ(readFile(path), c.contentAfter);
        }
    }
}

// The mode a file gets: with ownerOnlySecurity() 0600 whatever the umask, also for a file that was there
// readable by others; without, 0666 less the umask, and an existing file keeps its mode.
TEST(CreateFile, OwnerOnlySecurityMakesFilesThatOnlyTheirOwnerMayUse) {
    // Each case: the umask in force during CreateFileA, the mode of any file made beforehand,
    // whether ownerOnlySecurity() is passed, and the mode expected after.
    struct ModeCase {
        const char* name;
        mode_t umask;
        int existingMode;  // -1: no file before
        bool ownerOnly;
        uint32_t disposition;
        int mode;
    };
    // Without security a new file gets 0666 & ~umask: 0022 gives 0644 and 0027 gives 0640. With it
    // the mode is 0600 even under 0277, which would cut 0600 to 0400, so the umask is not applied
    // there; an existing 0400 file is not widened.
    const ModeCase kCases[] = {
        {"new, umask 0022", 0022, -1, true, OPEN_ALWAYS, 0600},
        {"new, umask 0000", 0000, -1, true, CREATE_ALWAYS, 0600},
        {"new, umask 0277 takes the owner's write bit", 0277, -1, true, CREATE_NEW, 0600},
        {"existing 0644", 0022, 0644, true, OPEN_ALWAYS, 0600},
        {"existing 0666, truncated", 0022, 0666, true, CREATE_ALWAYS, 0600},
        {"existing 0640, opened", 0022, 0640, true, OPEN_EXISTING, 0600},
        {"existing 0400 stays its owner's", 0022, 0400, true, OPEN_EXISTING, 0400},
        {"no security, new, umask 0022", 0022, -1, false, OPEN_ALWAYS, 0644},
        {"no security, new, umask 0027", 0027, -1, false, CREATE_ALWAYS, 0640},
        {"no security, existing 0666", 0022, 0666, false, OPEN_ALWAYS, 0666},
    };
    TempDir dir;
    // umask(0) returns the old mask for the end and makes writeFile and chmod below produce exact
    // modes.
    const mode_t saved = ::umask(0);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("f.dat");
        std::filesystem::remove(path);
        if (c.existingMode >= 0) {
            writeFile(path, "old");
            ASSERT_EQ(::chmod(path.c_str(), mode_t(c.existingMode)), 0);
        }
        ::umask(c.umask);
        // The 0400 case asks only for reading, which is all its mode grants.
        const uint32_t access = c.existingMode == 0400 ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
        // The case's umask is in force only around this call, so only CreateFileA sees it.
        HANDLE file =
            CreateFileA(path.c_str(), access, FILE_SHARE_READ, c.ownerOnly ? ownerOnlySecurity() : nullptr,
                        c.disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        ::umask(0);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(CloseHandle(file));
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits
        // of st_mode.
        EXPECT_EQ(info.st_mode & 07777, mode_t(c.mode));
    }
    ::umask(saved);
}

TEST(CreateFile, PathErrorsDistinguishAMissingFileFromAMissingFolder) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string path;
        uint32_t error;
    };
    std::filesystem::create_directory(dir.path() / "sub");
    writeFile(dir.file("plain"), "x");
    // A path through a regular file fails as a missing path, like a missing folder; opening a
    // folder as a file is refused with ACCESS_DENIED.
    const Case cases[] = {
        {"missing file", dir.file("nothing.txt"), ERROR_FILE_NOT_FOUND},
        {"missing folder", dir.file("nofolder/x.txt"), ERROR_PATH_NOT_FOUND},
        {"file used as a folder", dir.file("plain/x.txt"), ERROR_PATH_NOT_FOUND},
        {"empty path", "", ERROR_PATH_NOT_FOUND},
        {"a folder", dir.file("sub"), ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CreateFileA(c.path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // A null name is a bad parameter, kept apart from the empty name's PATH_NOT_FOUND.
    EXPECT_EQ(CreateFileA(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(ReadWriteFile, RoundTripEndOfFileAndSize) {
    TempDir dir;
    const std::string path = dir.file("data.bin");
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // The length is given because the literal holds a NUL: 9 + 8 + 1 + 11 = 29 bytes, all of which
    // must come back.
    const std::string payload("line one\nline two\0with a NUL\n", 29);
    uint32_t written = 0;
    ASSERT_TRUE(WriteFile(file, payload.data(), static_cast<uint32_t>(payload.size()), &written, nullptr));
    EXPECT_EQ(written, payload.size());
    int64_t size = -1;
    // The size already counts the write before FlushFileBuffers or close.
    ASSERT_TRUE(GetFileSizeEx(file, &size));
    EXPECT_EQ(size, 29);
    EXPECT_TRUE(FlushFileBuffers(file));
    CloseHandle(file);

    file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    char buffer[64] = {};
    uint32_t read = 0;
    // One read into the 64-byte buffer takes all 29 bytes.
    ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &read, nullptr));
    EXPECT_EQ(std::string(buffer, read), payload);
    ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &read, nullptr));  // the end: success with nothing read
    EXPECT_EQ(read, 0u);
    // Writing through a handle opened for reading only is refused.
    EXPECT_FALSE(WriteFile(file, "x", 1, &written, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // The refused write sets the count to zero instead of leaving the earlier 29.
    EXPECT_EQ(written, 0u);
    CloseHandle(file);

    // A closed handle names nothing any more.
    EXPECT_FALSE(ReadFile(file, buffer, sizeof buffer, &read, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(WriteFile(file, "x", 1, &written, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // Closing the closed value fails too.
    EXPECT_FALSE(CloseHandle(file));
}

TEST(ReadWriteFile, AppendHandlesAlwaysWriteAtTheEnd) {
    TempDir dir;
    const std::string path = dir.file("log.txt");
    writeFile(path, "start\n");
    const uint32_t share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    // Two append handles on one file: each write lands at the current end whatever the other
    // wrote, so the three writes appear in call order after "start\n".
    HANDLE a = CreateFileA(path.c_str(), FILE_APPEND_DATA, share, nullptr, OPEN_ALWAYS, 0, nullptr);
    HANDLE b = CreateFileA(path.c_str(), FILE_APPEND_DATA, share, nullptr, OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    ASSERT_NE(b, INVALID_HANDLE_VALUE);
    uint32_t n = 0;
    EXPECT_TRUE(WriteFile(a, "a1\n", 3, &n, nullptr));
    EXPECT_TRUE(WriteFile(b, "b1\n", 3, &n, nullptr));
    EXPECT_TRUE(WriteFile(a, "a2\n", 3, &n, nullptr));
    CloseHandle(a);
    CloseHandle(b);
    EXPECT_EQ(readFile(path), "start\na1\nb1\na2\n");
}

// The test seam: a write of the chosen file goes out only as far as allowed and then fails with the error
// asked for (a disk full at once, a write cut short); other files and, once reset, this one write whole.
TEST(ReadWriteFile, TheWriteSeamCutsWritesShortWithTheErrorAskedFor) {
    TempDir dir;
    const std::string path = dir.file("target.dat");
    const std::string other = dir.file("other.dat");
    // allow 0 fails the write before any byte goes out, allow 4 leaves "0123" in the file, and
    // allow 7 leaves "0123456".
    struct Case {
        const char* name;
        uint32_t allow;
        uint32_t error;      // 0: the seam's default
        uint32_t lastError;  // what the caller sees
    };
    const Case kCases[] = {
        {"disk full at once", 0, ERROR_DISK_FULL, ERROR_DISK_FULL},
        {"cut short, default error", 4, 0, ERROR_DISK_FULL},
        {"cut short, device error", 7, ERROR_GEN_FAILURE, ERROR_GEN_FAILURE},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The callback is asked once per write with the file's path and the size asked for; the
        // empty WriteFault returned for any other path lets that write through whole.
        win32::testing::setWriteFaults([&](const std::string& written, uint32_t size) {
            EXPECT_EQ(size, 10u);
            return written == path ? win32::testing::WriteFault{c.allow, c.error}
                                   : win32::testing::WriteFault{};
        });
        for (const std::string& name : {path, other}) {
            HANDLE file = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
            ASSERT_NE(file, INVALID_HANDLE_VALUE);
            // Preset to 99 so the check shows WriteFile reports exactly the bytes that did go out.
            uint32_t wrote = 99;
            const bool ok = WriteFile(file, "0123456789", 10, &wrote, nullptr);
            // Read before CloseHandle so only the write's error is checked.
            const uint32_t error = GetLastError();
            CloseHandle(file);
            if (name == other) {
                EXPECT_TRUE(ok);
                EXPECT_EQ(readFile(name), "0123456789");
                continue;
            }
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, c.lastError);
            EXPECT_EQ(wrote, c.allow);
            EXPECT_EQ(readFile(name), std::string("0123456789").substr(0, c.allow));
        }
    }
    // Clearing the seam restores whole writes for the same path.
    win32::testing::setWriteFaults({});
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    uint32_t wrote = 0;
    EXPECT_TRUE(WriteFile(file, "0123456789", 10, &wrote, nullptr));
    CloseHandle(file);
    EXPECT_EQ(readFile(path), "0123456789");
}

TEST(CreateDirectory, CreatesOneLevelAndReportsWhatIsThere) {
    TempDir dir;
    const std::string path = dir.file("logs");
    // Only the last level is made: a/b fails because a is missing, and a second create of logs
    // reports ALREADY_EXISTS.
    EXPECT_TRUE(CreateDirectoryA(path.c_str(), nullptr));
    EXPECT_TRUE(std::filesystem::is_directory(path));
    EXPECT_FALSE(CreateDirectoryA(path.c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(CreateDirectoryA(dir.file("a/b").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // The empty name fails as a missing path.
    EXPECT_FALSE(CreateDirectoryA("", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST(FileAttributes, SizeAndKindByPath) {
    TempDir dir;
    const std::string path = dir.file("f");
    writeFile(path, std::string(1000, 'x'));
    WIN32_FILE_ATTRIBUTE_DATA data;
    ASSERT_TRUE(GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data));
    // The size comes split into 32-bit halves: 1000 bytes is low 1000, high 0.
    EXPECT_EQ(data.nFileSizeLow, 1000u);
    EXPECT_EQ(data.nFileSizeHigh, 0u);
    EXPECT_EQ(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    ASSERT_TRUE(GetFileAttributesExA(dir.path().c_str(), GetFileExInfoStandard, &data));
    EXPECT_NE(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    // A missing final name is FILE_NOT_FOUND; a missing folder on the way is PATH_NOT_FOUND.
    EXPECT_FALSE(GetFileAttributesExA(dir.file("none").c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(GetFileAttributesExA(dir.file("none/x").c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// A path names the file a handle has open until the file is renamed away, or removed and made again.
TEST(FileIdentity, APathNamesTheOpenFileUntilItIsReplaced) {
    TempDir dir;
    const std::string path = dir.file("events.log");
    HANDLE h = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // FileIdentity values compare equal when they name the same file, whether taken from a handle
    // or a path.
    FileIdentity open, named, other;
    ASSERT_TRUE(GetFileIdentity(h, &open));
    ASSERT_TRUE(GetFileIdentityA(path.c_str(), &named));
    EXPECT_EQ(open, named);
    writeFile(dir.file("other"), "x");
    ASSERT_TRUE(GetFileIdentityA(dir.file("other").c_str(), &other));
    EXPECT_NE(open, other);

    // After the rename the old path names nothing, and the new name gives the identity the handle
    // still holds.
    ASSERT_TRUE(MoveFileA(path.c_str(), dir.file("events.log.1").c_str()));
    EXPECT_FALSE(GetFileIdentityA(path.c_str(), &named));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    ASSERT_TRUE(GetFileIdentityA(dir.file("events.log.1").c_str(), &named));
    EXPECT_EQ(open, named) << "the handle follows the file it has open";
    // A new file at the old path is another file, though the name is the same.
    writeFile(path, "new");
    ASSERT_TRUE(GetFileIdentityA(path.c_str(), &named));
    EXPECT_NE(open, named);

    EXPECT_FALSE(GetFileIdentityA(dir.file("none/x").c_str(), &named));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    CloseHandle(h);
    // The closed handle no longer gives an identity.
    EXPECT_FALSE(GetFileIdentity(h, &open));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// A file keeps a count of its names: one as made, two with a second name, the same when renamed, and none
// once every name is removed, while the handle still writes it.
TEST(FileIdentity, TheLinkCountFallsToZeroOnceEveryNameIsRemoved) {
    TempDir dir;
    const std::string path = dir.file("backup.tmp");
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                           0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    uint32_t links = 99;
    ASSERT_TRUE(GetFileLinkCount(h, &links));
    EXPECT_EQ(links, 1u);
    // link adds a second name; renaming one of the names keeps the count at 2.
    ASSERT_EQ(::link(path.c_str(), dir.file("second").c_str()), 0);
    ASSERT_TRUE(MoveFileA(path.c_str(), dir.file("moved").c_str()));
    ASSERT_TRUE(GetFileLinkCount(h, &links));
    EXPECT_EQ(links, 2u);
    ASSERT_TRUE(DeleteFileA(dir.file("moved").c_str()));
    ASSERT_TRUE(DeleteFileA(dir.file("second").c_str()));
    ASSERT_TRUE(GetFileLinkCount(h, &links));
    // With every name gone the count is 0, yet the handle still writes.
    EXPECT_EQ(links, 0u);
    uint32_t written = 0;
    EXPECT_TRUE(WriteFile(h, "x", 1, &written, nullptr));
    // A null out-pointer is refused as a bad parameter.
    EXPECT_FALSE(GetFileLinkCount(h, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(h);
    EXPECT_FALSE(GetFileLinkCount(h, &links));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(WideCalls, TakeUtf16Paths) {
    TempDir dir;
    // The UTF-16 names go through the W calls; reading back through std::filesystem, with the same
    // names written in the source, finds the three bytes, so both reach the same names on disk.
    const std::u16string folder = std::u16string(dir.path().u16string()) + u"/Grüße-日本";
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    const std::u16string file = folder + u"/ü.log";
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    uint32_t n = 0;
    EXPECT_TRUE(WriteFile(h, "abc", 3, &n, nullptr));
    CloseHandle(h);
    WIN32_FILE_ATTRIBUTE_DATA data;
    ASSERT_TRUE(GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(data.nFileSizeLow, 3u);
    EXPECT_EQ(readFile((dir.path() / "Grüße-日本" / "ü.log").string()), "abc");
}

TEST(SetFilePointerEx, MovesFromEachOrigin) {
    TempDir dir;
    const std::string path = dir.file("seek.bin");
    writeFile(path, "0123456789");
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    struct Case {
        int64_t distance;
        uint32_t method;
        int64_t position;
    };
    // On the 10-byte file: 4 from the start gives 4, 2 on gives 6, 3 back from the end gives 7,
    // and 5 past the end gives 15, which is allowed.
    const Case cases[] = {{4, FILE_BEGIN, 4}, {2, FILE_CURRENT, 6}, {-3, FILE_END, 7}, {5, FILE_END, 15}};
    for (const auto& c : cases) {
        int64_t position = -1;
        ASSERT_TRUE(SetFilePointerEx(h, c.distance, &position, c.method));
        EXPECT_EQ(position, c.position);
    }
    // The position out-pointer may be null.
    ASSERT_TRUE(SetFilePointerEx(h, 8, nullptr, FILE_BEGIN));
    char buf[4] = {};
    uint32_t n = 0;
    // Asked for 4 bytes at 8, the read returns only the 2 left.
    ASSERT_TRUE(ReadFile(h, buf, 4, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "89");
    // A target before the start fails with NEGATIVE_SEEK; method 7 names no origin.
    EXPECT_FALSE(SetFilePointerEx(h, -1, nullptr, FILE_BEGIN));
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    EXPECT_FALSE(SetFilePointerEx(h, 0, nullptr, 7));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(h);
    EXPECT_FALSE(SetFilePointerEx(h, 0, nullptr, FILE_BEGIN));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(GetTempPathA, FollowsTmpdirAndEndsInASlash) {
    // The value is copied into restore before setenv, which may overwrite what the getenv pointer
    // refers to.
    const char* saved = std::getenv("TMPDIR");
    const std::string restore = saved ? saved : "";
    char buf[MAX_PATH];
    ::setenv("TMPDIR", "/var/tmp/velmora", 1);
    // The length comes back without the terminator: 16 characters plus the added slash, 17.
    EXPECT_EQ(GetTempPathA(MAX_PATH, buf), 17u);
    EXPECT_STREQ(buf, "/var/tmp/velmora/");
    // The buffer starts as "keep" so the check shows nothing was written into a buffer that is too
    // small.
    char small[8] = "keep";
    EXPECT_EQ(GetTempPathA(sizeof small, small), 18u);  // the size needed, terminator included
    EXPECT_STREQ(small, "keep");
    ::unsetenv("TMPDIR");
    // With TMPDIR unset the answer is /tmp/, 5 characters.
    EXPECT_EQ(GetTempPathA(MAX_PATH, buf), 5u);
    EXPECT_STREQ(buf, "/tmp/");
    // Put back only if it had been set; otherwise unsetenv above already left it as found.
    if (saved) ::setenv("TMPDIR", restore.c_str(), 1);
}

TEST(GetTempFileNameA, CreatesDistinctFilesEvenFromManyThreads) {
    TempDir dir;
    // 8 threads × 50 names = 400, every one of which must be distinct.
    constexpr int kThreads = 8, kEach = 50;
    std::vector<std::string> names[kThreads];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                char name[MAX_PATH];
                // Unique number 0 asks for a fresh name that the call also creates; a failed call
                // adds no name, so any failure shows as a short count.
                if (GetTempFileNameA(dir.path().c_str(), "velmora", 0, name) != 0) names[t].push_back(name);
            }
        });
    }
    for (auto& th : threads) th.join();
    std::set<std::string> all;
    for (const auto& list : names) all.insert(list.begin(), list.end());
    ASSERT_EQ(all.size(), size_t(kThreads * kEach));
    // Any one name serves for the shape checks.
    const std::string first = *all.begin();
    EXPECT_EQ(first.rfind(dir.path().string() + "/vel", 0), 0u);  // the prefix is cut to 3 characters
    // Folder, a slash, 3 prefix characters, 4 digits, then ".TMP", so "velmora" contributes only
    // "vel".
    EXPECT_EQ(first.size(), dir.path().string().size() + 1 + 3 + 4 + 4);
    EXPECT_EQ(first.substr(first.size() - 4), ".TMP");
    EXPECT_TRUE(exists(first));
    // Made 0600, with nothing for group or others.
    EXPECT_EQ((std::filesystem::status(first).permissions() & std::filesystem::perms::all),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(GetTempFileNameA, NamedNumbersAndFailures) {
    TempDir dir;
    char name[MAX_PATH];
    // A nonzero number comes back as given, yet only its low 16 bits, 234A, go into the name.
    EXPECT_EQ(GetTempFileNameA(dir.path().c_str(), "ab", 0x1234A, name), 0x1234Au);
    EXPECT_EQ(std::string(name), dir.file("ab234A.TMP"));
    EXPECT_FALSE(exists(name));  // a given number creates nothing
    // A folder that does not exist is ERROR_DIRECTORY, a 300-character folder is
    // FILENAME_EXCED_RANGE, and a null folder is a bad parameter.
    EXPECT_EQ(GetTempFileNameA(dir.file("missing").c_str(), "x", 0, name), 0u);
    EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
    EXPECT_EQ(GetTempFileNameA(std::string(300, 'a').c_str(), "x", 0, name), 0u);
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
    EXPECT_EQ(GetTempFileNameA(nullptr, "x", 0, name), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(MoveFileA, RenamesWithoutReplacing) {
    TempDir dir;
    const std::string a = dir.file("a"), b = dir.file("b"), c = dir.file("c");
    writeFile(a, "first");
    writeFile(b, "second");
    // MoveFileA does not overwrite: with b present both files stay as they were.
    EXPECT_FALSE(MoveFileA(a.c_str(), b.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(readFile(a), "first");
    EXPECT_EQ(readFile(b), "second");
    ASSERT_TRUE(MoveFileA(a.c_str(), c.c_str()));
    EXPECT_FALSE(exists(a));
    EXPECT_EQ(readFile(c), "first");
    // a is gone after the move, so it counts as missing now.
    EXPECT_FALSE(MoveFileA(a.c_str(), dir.file("d").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // A target in a missing folder fails and leaves the source in place.
    EXPECT_FALSE(MoveFileA(c.c_str(), dir.file("no/d").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(readFile(c), "first");
}

TEST(MoveFileA, MovesAcrossFileSystems) {
    TempDir dir;
    struct stat here {
    }, shm{};
    // Skips unless /dev/shm is on another device than the temporary folder, since only then does
    // the move cross file systems, where rename alone fails.
    if (::stat(dir.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 ||
        here.st_dev == shm.st_dev) {
        GTEST_SKIP() << "no second file system to move to";
    }
    // mkdtemp fills the six X's in place; the folder is removed at the end.
    char pattern[] = "/dev/shm/velmora-move-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string from = dir.file("big"), to = std::string(pattern) + "/big";
    std::string content;
    // 200000 bytes cycling through the letters, so a short or reordered copy would not compare
    // equal.
    for (int i = 0; i < 200000; ++i) content += char('a' + i % 26);
    writeFile(from, content);
    EXPECT_TRUE(MoveFileA(from.c_str(), to.c_str()));
    EXPECT_FALSE(exists(from));
    EXPECT_EQ(readFile(to), content);
    std::filesystem::remove_all(pattern);
}

// Runs `body` with the process's file-size limit at `limit` bytes (writes past it fail with EFBIG instead of
// a signal), then restores the limit.
template <typename Body>
void withFileSizeLimit(rlim_t limit, Body body) {
    rlimit saved{};
    // Only the soft limit is lowered, leaving the hard limit so the saved values can be set again
    // afterwards.
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // previous keeps the old handler so it is put back after the limit.
    auto previous = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved;
    lowered.rlim_cur = limit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
    body();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);
}

TEST(SetFilePointer, ThirtyTwoBitHalvesAndTheirLimit) {
    TempDir dir;
    const std::string path = dir.file("large.bin");
    // The hidden and sequential-scan flags are accepted with an ordinary create.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // A sparse file of 5 GiB + 7 bytes: it takes no disk space.
    constexpr int64_t kSize = (int64_t(5) << 30) + 7;
    ASSERT_TRUE(SetFilePointerEx(h, kSize, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(h));

    // Low half only: 10 from the start gives 10, then 4 back gives 6.
    EXPECT_EQ(SetFilePointer(h, 10, nullptr, FILE_BEGIN), 10u);
    EXPECT_EQ(GetLastError(), NO_ERROR);
    EXPECT_EQ(SetFilePointer(h, -4, nullptr, FILE_CURRENT), 6u);
    // Past 32 bits without the high half: refused, and the position stays.
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The refused seek left the position at 6.
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 6u);
    // 7 back from the start would be -7.
    EXPECT_EQ(SetFilePointer(h, -7, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);

    int32_t high = 0;
    EXPECT_EQ(SetFilePointer(h, 0, &high, FILE_END), 0x40000007u);  // 5 GiB + 7 = 0x1'4000'0007
    // high receives the bits above 32; with the low half it makes the full position
    // SetFilePointerEx reports.
    EXPECT_EQ(high, 1);
    int64_t position = 0;
    ASSERT_TRUE(SetFilePointerEx(h, 0, &position, FILE_CURRENT));
    EXPECT_EQ(position, kSize);
    // 0xFFFFFFFF is a real position with the high half given: success is told by the last error.
    high = 0;
    // Low -1 is taken as unsigned, so with high 0 the target is 0xFFFFFFFF, the same value as
    // INVALID_SET_FILE_POINTER.
    EXPECT_EQ(SetFilePointer(h, -1, &high, FILE_BEGIN), 0xFFFFFFFFu);
    EXPECT_EQ(high, 0);
    EXPECT_EQ(GetLastError(), NO_ERROR);
    high = 1;
    // high 1 and low 2 make 0x1'0000'0002, inside the file; both halves come back as given.
    EXPECT_EQ(SetFilePointer(h, 2, &high, FILE_BEGIN), 2u);
    EXPECT_EQ(high, 1);
    CloseHandle(h);
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(SetEndOfFile, CutsAndExtendsAtThePosition) {
    TempDir dir;
    const std::string path = dir.file("cut.bin");
    writeFile(path, "0123456789");
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Cutting at 4 leaves "0123"; setting the end at 6 then adds two zero bytes.
    ASSERT_EQ(SetFilePointer(h, 4, nullptr, FILE_BEGIN), 4u);
    ASSERT_TRUE(SetEndOfFile(h));
    EXPECT_EQ(readFile(path), "0123");
    ASSERT_EQ(SetFilePointer(h, 6, nullptr, FILE_BEGIN), 6u);
    ASSERT_TRUE(SetEndOfFile(h));
    EXPECT_EQ(readFile(path), std::string("0123\0\0", 6));
    CloseHandle(h);
    h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // A handle opened for reading only cannot change the length.
    EXPECT_FALSE(SetEndOfFile(h));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(h);
    EXPECT_EQ(readFile(path).size(), 6u);
}

TEST(CopyFileA, CopiesBytesAndModeAndReplacesOnlyWhenAllowed) {
    TempDir dir;
    const std::string a = dir.file("a.tmp"), b = dir.file("a.tmp.processing");
    std::string content;
    // i % 251 walks through the byte values 0 to 250, NULs included, over 150000 bytes.
    for (int i = 0; i < 150000; ++i) content += char(i % 251);
    writeFile(a, content);
    ::chmod(a.c_str(), 0640);
    ASSERT_TRUE(CopyFileA(a.c_str(), b.c_str(), false));
    EXPECT_EQ(readFile(b), content);
    struct stat info {};
    ASSERT_EQ(::stat(b.c_str(), &info), 0);
    // The copy takes the source's mode, 0640.
    EXPECT_EQ(info.st_mode & 07777, 0640u);

    writeFile(a, "new");
    // With failIfExists true an existing target gives ERROR_FILE_EXISTS and keeps its content.
    EXPECT_FALSE(CopyFileA(a.c_str(), b.c_str(), true));
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    EXPECT_EQ(readFile(b), content);
    ASSERT_TRUE(CopyFileA(a.c_str(), b.c_str(), false));
    EXPECT_EQ(readFile(b), "new");
    // failIfExists only matters when the target exists.
    ASSERT_TRUE(CopyFileA(a.c_str(), dir.file("c").c_str(), true));
    EXPECT_EQ(readFile(dir.file("c")), "new");

    struct Case {
        const char* name;
        std::string from, to;
        uint32_t error;
    };
    std::filesystem::create_directory(dir.file("folder"));
    // A folder on either side is refused as ACCESS_DENIED; a missing folder on either side, or an
    // empty name, is PATH_NOT_FOUND.
    const Case kFailures[] = {
        {"missing source", dir.file("missing"), dir.file("x"), ERROR_FILE_NOT_FOUND},
        {"source in a missing folder", dir.file("no/a"), dir.file("x"), ERROR_PATH_NOT_FOUND},
        {"target in a missing folder", a, dir.file("no/x"), ERROR_PATH_NOT_FOUND},
        {"directory as source", dir.file("folder"), dir.file("x"), ERROR_ACCESS_DENIED},
        {"directory as target", a, dir.file("folder"), ERROR_ACCESS_DENIED},
        {"empty name", "", dir.file("x"), ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : kFailures) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(CopyFileA(c.from.c_str(), c.to.c_str(), false));
        EXPECT_EQ(GetLastError(), c.error);
    }
    // No failed copy left a target called x.
    EXPECT_FALSE(exists(dir.file("x")));
    EXPECT_FALSE(CopyFileA(nullptr, b.c_str(), false));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Nothing but the files themselves: no temporary copies left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 4);
}

TEST(CopyFileA, AFailedCopyLeavesTheTargetAsItWas) {
    TempDir dir;
    const std::string a = dir.file("big"), b = dir.file("copy");
    writeFile(a, std::string(100000, 'x'));
    writeFile(b, "old copy");
    // 50000 bytes is half the 100000-byte source, so the copy hits the limit partway and fails
    // with FILE_TOO_LARGE.
    withFileSizeLimit(50000, [&] {
        EXPECT_FALSE(CopyFileA(a.c_str(), b.c_str(), false));
        EXPECT_EQ(GetLastError(), ERROR_FILE_TOO_LARGE);
    });
    // The old target is intact and only big and copy remain, so nothing of the partial copy is
    // left.
    EXPECT_EQ(readFile(b), "old copy");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

TEST(DeleteFileA, RemovesFilesOnly) {
    TempDir dir;
    const std::string path = dir.file("gone");
    writeFile(path, "data");
    // FILE_SHARE_DELETE lets the name be removed while this handle is open.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(DeleteFileA(path.c_str()));
    EXPECT_FALSE(exists(path));
    char buf[8];
    uint32_t n = 0;
    EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));  // an open handle reads on
    EXPECT_EQ(std::string(buf, n), "data");
    CloseHandle(h);
    // The name is already gone.
    EXPECT_FALSE(DeleteFileA(path.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(DeleteFileA(dir.file("no/gone").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // A folder is not a file: refused, and it is still there.
    EXPECT_FALSE(DeleteFileA(dir.path().c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(exists(dir.path().string()));
    EXPECT_FALSE(DeleteFileA(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(GetDiskFreeSpaceExA, AnswersForTheFileSystemOfAFolder) {
    TempDir dir;
    uint64_t available = 0, total = 0, free = 0;
    // All three outputs at once.
    ASSERT_TRUE(GetDiskFreeSpaceExA(dir.path().c_str(), &available, &total, &free));
    struct statvfs space {};
    ASSERT_EQ(::statvfs(dir.path().c_str(), &space), 0);
    // total matches statvfs exactly: f_blocks fragments of f_frsize bytes.
    EXPECT_EQ(total, uint64_t(space.f_blocks) * space.f_frsize);
    EXPECT_GT(total, 0u);
    EXPECT_LE(free, total);
    // The order available ≤ free ≤ total must hold.
    EXPECT_LE(available, free);
    // Other processes write meanwhile: the free space only has to be near what statvfs says.
    const uint64_t expected = uint64_t(space.f_bavail) * space.f_frsize;
    EXPECT_LT(available > expected ? available - expected : expected - available, uint64_t(1) << 30);
    uint64_t only = 0;
    // Outputs that are not wanted may be null.
    EXPECT_TRUE(GetDiskFreeSpaceExA(dir.path().c_str(), &only, nullptr, nullptr));
    EXPECT_TRUE(GetDiskFreeSpaceExA(nullptr, nullptr, &total, nullptr));  // the working directory

    writeFile(dir.file("f"), "x");
    struct Case {
        const char* name;
        std::string path;
        uint32_t error;
    };
    // A regular file is ERROR_DIRECTORY; a missing folder, a path below one, or an empty path is
    // PATH_NOT_FOUND.
    const Case kFailures[] = {
        {"a file", dir.file("f"), ERROR_DIRECTORY},
        {"a missing folder", dir.file("missing"), ERROR_PATH_NOT_FOUND},
        {"below a missing folder", dir.file("missing/deeper"), ERROR_PATH_NOT_FOUND},
        {"empty", "", ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : kFailures) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(GetDiskFreeSpaceExA(c.path.c_str(), &available, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), c.error);
    }
}

}  // namespace
