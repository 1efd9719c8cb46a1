/*
 * Tests FileHandle, a file opened through the platform layer with result codes instead of
 * exceptions, plus FileName and the temporary-file helpers. Opening may position at an offset; a
 * failed read, a short read or a failed write closes the handle, after which its calls report
 * kFileNotOpen or -1. FileName holds a narrow name or, when useWide is set, a wide one converted
 * with a code page. The tests make files in a TempDir and check contents with readFile.
 */
#include "components/runtime/file_handle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "components/runtime/result_codes.h"
#include "platform/win32/errors.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace dorvane::components {
namespace {

using velmora_test::TempDir;

using velmora_test::readFile;
using velmora_test::writeFile;

TEST(FileHandle, OpenResultCodes) {
    TempDir dir;
    const std::string missing = dir.file("missing"), present = dir.file("present");
    writeFile(present, "0123456789");
    struct Case {
        const char* name;
        const std::string& path;
        int64_t offset;
        int32_t code;
    };
    // Rows: path, starting offset, expected code. A missing file with an offset fails as a seek,
    // not an open; a negative offset fails to seek even on a file that exists.
    const Case cases[] = {
        {"missing, no offset", missing, 0, kFileOpenReadFailed},
        {"missing, offset", missing, 4, kFileSeekFailed},
        {"present, no offset", present, 0, kOk},
        {"present, offset", present, 4, kOk},
        {"present, negative offset", present, -1, kFileSeekFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileHandle f;
        EXPECT_EQ(f.openRead(c.path.c_str(), c.offset), c.code);
        EXPECT_EQ(f.isOpen(), c.code == kOk);
    }
    FileHandle f;
    EXPECT_EQ(f.openWrite(dir.file("no/such/folder").c_str()), kFileOpenWriteFailed);
    EXPECT_EQ(f.openWrite(missing.c_str(), 3), kFileOpenWriteFailed);  // an offset needs an existing file
    // createNew refuses a file that exists and leaves its contents as they were.
    EXPECT_EQ(f.createNew(present.c_str()), kFileOpenWriteFailed);
    EXPECT_EQ(readFile(present), "0123456789");
}

TEST(FileHandle, ReadsExactlyAndClosesOnAShortRead) {
    TempDir dir;
    const std::string path = dir.file("data");
    writeFile(path, "0123456789");
    FileHandle f;
    ASSERT_EQ(f.openRead(path.c_str(), 6), kOk);
    // size reports the whole file, 10, not what is left after offset 6.
    EXPECT_EQ(f.size(), 10);
    char buf[8] = {};
    EXPECT_EQ(f.read(buf, 2), kOk);
    EXPECT_EQ(std::string(buf, 2), "67");
    // Only 2 bytes remain at position 8, so a read of 5 fails and closes the handle.
    EXPECT_EQ(f.read(buf, 5), kFileShortRead);
    EXPECT_FALSE(f.isOpen());
    EXPECT_EQ(f.read(buf, 1), kFileNotOpen);
    EXPECT_EQ(f.write("x", 1), kFileNotOpen);
    // On a closed handle size and seek give -1.
    EXPECT_EQ(f.size(), -1);
    EXPECT_EQ(f.seek(0, win32::FILE_BEGIN), -1);
}

TEST(FileHandle, ReadFailureCloses) {
    TempDir dir;
    FileHandle f;
    ASSERT_EQ(f.createNew(dir.file("w").c_str()), kOk);  // write-only: reading fails
    char buf[4];
    EXPECT_EQ(f.read(buf, 4), kFileReadFailed);
    EXPECT_FALSE(f.isOpen());
}

TEST(FileHandle, WritesTruncatesAndPatches) {
    TempDir dir;
    const std::string path = dir.file("out");
    writeFile(path, "old contents");
    {
        FileHandle f;
        ASSERT_EQ(f.openWrite(path.c_str()), kOk);  // offset 0 truncates
        EXPECT_EQ(f.writeString("hello world"), kOk);
        // A null string writes nothing and still succeeds.
        EXPECT_EQ(f.writeString(nullptr), kOk);
        // Seeking 0 from the current position returns the position, 11 after the 11-byte string.
        EXPECT_EQ(f.seek(0, win32::FILE_CURRENT), 11);
    }
    EXPECT_EQ(readFile(path), "hello world");
    {
        FileHandle f;
        ASSERT_EQ(f.openWrite(path.c_str(), 6), kOk);  // a non-zero offset patches in place
        EXPECT_EQ(f.write("WORLD", 5), kOk);
        // 11 bytes minus 5 from the end gives position 6.
        EXPECT_EQ(f.seek(-5, win32::FILE_END), 6);
        EXPECT_EQ(f.size(), 11);
    }
    EXPECT_EQ(readFile(path), "hello WORLD");
    FileHandle f;
    ASSERT_EQ(f.createNew(dir.file("new").c_str()), kOk);
    EXPECT_EQ(f.write("n", 1), kOk);
    f.close();
    // A second close is harmless.
    f.close();
    EXPECT_EQ(readFile(dir.file("new")), "n");
}

TEST(FileHandle, WriteFailureCloses) {
    TempDir dir;
    const std::string path = dir.file("ro");
    writeFile(path, "x");
    FileHandle f;
    ASSERT_EQ(f.openRead(path.c_str()), kOk);
    // The handle is open for reading only, so writing fails and closes it.
    EXPECT_EQ(f.write("y", 1), kFileWriteFailed);
    EXPECT_FALSE(f.isOpen());
}

TEST(FileName, NarrowAndWideNames) {
    TempDir dir;
    const std::string path = dir.file("Grüße.txt");
    writeFile(path, "umlaut");
    FileName name;
    ASSERT_EQ(name.setNarrow(path.c_str()), kOk);
    EXPECT_EQ(name.length(), int32_t(path.size()));
    FileHandle f;
    ASSERT_EQ(f.openReadNamed(name), kOk);
    // The wide form is converted from the UTF-8 path with code page 65001 and used once useWide is
    // set.
    ASSERT_EQ(name.wide.assignWide(path.c_str(), 65001), kOk);
    name.useWide = 1;
    EXPECT_EQ(name.length(), int32_t(path.size()) - 2);  // two umlauts are two bytes each in UTF-8
    // Offset 2 into "umlaut" leaves "laut".
    ASSERT_EQ(f.openReadNamed(name, 2), kOk);
    char buf[4];
    ASSERT_EQ(f.read(buf, 4), kOk);
    EXPECT_EQ(std::string(buf, 4), "laut");
    // setNarrow clears the wide name and useWide.
    ASSERT_EQ(name.setNarrow("other"), kOk);
    EXPECT_EQ(name.useWide, 0);
    EXPECT_EQ(name.wide.length(), 0);
    EXPECT_EQ(name.length(), 5);
}

TEST(TempFiles, MakeTempFileNameAndMove) {
    TempDir dir;
    char name[260];
    // The file is created, and its name starts with the folder followed by the prefix; a missing
    // folder gives kNoTempFileName.
    ASSERT_EQ(makeTempFileName(name, "vlm", dir.path().c_str()), kOk);
    EXPECT_TRUE(std::filesystem::exists(name));
    EXPECT_EQ(std::string(name).rfind(dir.file("vlm"), 0), 0u);
    EXPECT_EQ(makeTempFileName(name, "vlm", dir.file("missing").c_str()), kNoTempFileName);

    const char* saved = std::getenv("TMPDIR");
    const std::string restore = saved ? saved : "";
    ::setenv("TMPDIR", dir.path().c_str(), 1);
    // An empty folder falls back to TMPDIR; with a 300-character TMPDIR a null folder gives
    // kNoTempFolder, and the old value is put back afterwards.
    ASSERT_EQ(makeTempFileName(name, "q", ""), kOk);  // the system's temporary folder
    EXPECT_EQ(std::string(name).rfind(dir.path().string() + "/q", 0), 0u);
    ::setenv("TMPDIR", std::string(300, 'd').c_str(), 1);
    EXPECT_EQ(makeTempFileName(name, "q", nullptr), kNoTempFolder);
    if (saved)
        ::setenv("TMPDIR", restore.c_str(), 1);
    else
        ::unsetenv("TMPDIR");

    const std::string target = dir.file("moved");
    // moveFile returns 0 on success and a platform error code otherwise: not found once the source
    // is gone, already exists when the target is taken.
    EXPECT_EQ(moveFile(name, target.c_str()), 0u);
    EXPECT_TRUE(std::filesystem::exists(target));
    EXPECT_EQ(moveFile(name, target.c_str()), win32::ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(makeTempFileName(name, "vlm", dir.path().c_str()), kOk);
    EXPECT_EQ(moveFile(name, target.c_str()), win32::ERROR_ALREADY_EXISTS);
}

}  // namespace
}  // namespace dorvane::components
