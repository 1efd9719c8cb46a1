/*
 * Exercises velmora-reg, the reg-style command-line tool over the settings store in the test's
 * home. It runs the tool two ways: in this process through runRegTool with string streams, or as
 * the built program through a shell. Many tests take a full export of HKLM\Software before and
 * after a failing command, and require the two to match, to show the command changed nothing.
 * Several tests set VELMORA_HOME themselves, and a program started later inherits it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/win32/registry.h"
#include "tests/support/files.h"
#include "tests/support/home_test.h"
#include "tools/velmora-reg/reg_file.h"
#include "tools/velmora-reg/reg_tool.h"

using namespace dorvane::velmora::regtool;

namespace {

using velmora_test::readFile;
using velmora_test::writeFile;

// One run's exit code with its standard output and standard error as text.
struct Result {
    int code = 0;
    std::string out;
    std::string err;
};

class VelmoraReg : public velmora_test::HomeTest {
  protected:
    // In this process, on its own connection to the store.
    Result run(std::vector<std::string> args, const std::string& answers = "", bool interactive = false) {
        // `answers` is what the user types, one line per answer. With `interactive` set, the tool
        // asks its confirmation questions instead of refusing.
        std::istringstream in(answers);
        std::ostringstream out, err;
        Result r;
        r.code = runRegTool(args, in, out, err, interactive);
        r.out = out.str();
        r.err = err.str();
        return r;
    }
    // The real program, as another process on the same store.
    Result runProcess(const std::vector<std::string>& args) {
        // Each argument is put in single quotes so the shell keeps its backslashes and spaces.
        std::string command = VELMORA_REG_PATH;
        for (const auto& a : args) command += " '" + a + "'";
        // Standard input is /dev/null, so the program reads no answers. Standard error goes to a
        // file in the home and is read after the program ends.
        command += " </dev/null 2>" + home_ + "/stderr";
        Result r;
        FILE* pipe = popen(command.c_str(), "r");
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) r.out.append(buffer, n);
        int status = pclose(pipe);
        // A program ended by a signal has no exit status and is reported as -1.
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.err = readFile(home_ + "/stderr");
        return r;
    }
    std::string exportAll() {
        // /y overwrites the snapshot file from the previous call. The returned text lets a test
        // compare the whole tree by string equality.
        Result r = run({"export", "HKLM\\Software", home_ + "/snapshot.reg", "/y"});
        EXPECT_EQ(r.code, 0) << r.err;
        return readFile(home_ + "/snapshot.reg");
    }
};

// Writes every value type through separate processes, then checks the query format. It exports the
// subtree, deletes it, imports it again, and requires the full export to match the one taken
// before the round trip.
TEST_F(VelmoraReg, RoundTripThroughExportAndImport) {
    const std::string key = "HKLM\\Software\\dorvanesoft\\velmora";
    // The values cover non-ASCII text, quotes and a trailing backslash; a REG_MULTI_SZ given with
    // \0 separators; 100 bytes of binary as 200 hex digits; the largest REG_QWORD; the default
    // value (/ve); and a key without values.
    const std::vector<std::vector<std::string>> adds = {
        {"add", key + "\\collector", "/v", "port", "/t", "REG_DWORD", "/d", "0x1f90"},
        {"add", key + "\\collector", "/v", "Name", "/d", "Grüße \"quoted\" \\ back\\"},
        {"add", key, "/v", "list", "/t", "REG_MULTI_SZ", "/d", "a\\0b\\0c"},
        {"add", key, "/v", "path", "/t", "REG_EXPAND_SZ", "/d", "%VELMORA_HOME%\\logs"},
        {"add", key, "/v", "blob", "/t", "REG_BINARY", "/d", std::string(200, 'a')},
        {"add", key, "/v", "big", "/t", "REG_QWORD", "/d", "18446744073709551615"},
        {"add", key, "/ve", "/d", "default"},
        {"add", key + "\\empty"},
    };
    for (const auto& a : adds) {
        Result r = runProcess(a);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, "The operation completed successfully.\n");
    }
    Result q = runProcess({"query", key + "\\collector"});
    ASSERT_EQ(q.code, 0);
    // Query output is a blank line, the full root name, then one line per value indented by four
    // spaces with fields four spaces apart, and a closing blank line. Values appear here in the
    // order they were added.
    EXPECT_EQ(q.out,
              "\nHKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora\\collector\n"
              "    port    REG_DWORD    0x1f90\n"
              "    Name    REG_SZ    Grüße \"quoted\" \\ back\\\n\n");
    // The value was added as "list"; the query finds it by "LIST" and shows the name as asked, so
    // lookup ignores case.
    q = runProcess({"query", key, "/v", "LIST"});
    EXPECT_NE(q.out.find("    LIST    REG_MULTI_SZ    a\\0b\\0c\n"), std::string::npos) << q.out;

    const std::string before = exportAll();
    ASSERT_EQ(runProcess({"export", key, home_ + "/velmora.reg"}).code, 0);
    ASSERT_EQ(runProcess({"delete", key, "/f"}).code, 0);
    // Exit code 1 confirms the subtree is gone before the import.
    EXPECT_EQ(runProcess({"query", key}).code, 1);
    Result imp = runProcess({"import", home_ + "/velmora.reg"});
    ASSERT_EQ(imp.code, 0) << imp.err;
    EXPECT_EQ(exportAll(), before);
}

// The settings may hold passwords: the store velmora-reg makes, a store an earlier version left readable by
// others, and an export (also over a file others could read) are their owner's alone under the usual umask.
TEST_F(VelmoraReg, TheStoreAndAnExportAreTheirOwnersAloneWhateverTheUmask) {
    // Keeps the permission bits, setuid, setgid and sticky included, or gives -1 when stat fails.
    const auto modeOf = [](const std::string& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? int(info.st_mode & 07777) : -1;
    };
    // Under umask 0022 a plain create would give 0644, so 0600 here shows the tool sets the mode
    // itself.
    const mode_t saved = ::umask(0022);
    const std::string key = "HKLM\\Software\\dorvanesoft\\velmora\\Targets\\Mail";
    ASSERT_EQ(runProcess({"add", key, "/v", "SmtpPassword", "/d", "secret"}).code, 0);
    EXPECT_EQ(modeOf(home_ + "/registry.db"), 0600);
    // Stands for a store left readable by others; the next command that opens it must narrow it
    // back.
    ASSERT_EQ(::chmod((home_ + "/registry.db").c_str(), 0644), 0);
    ASSERT_EQ(runProcess({"query", key}).code, 0);
    EXPECT_EQ(modeOf(home_ + "/registry.db"), 0600) << "narrowed when its owner opens it";

    const std::string exported = home_ + "/settings.reg";
    ASSERT_EQ(runProcess({"export", key, exported}).code, 0);
    EXPECT_EQ(modeOf(exported), 0600);
    // An export written with /y over an existing readable file must also end at 0600.
    ASSERT_EQ(::chmod(exported.c_str(), 0644), 0);
    ASSERT_EQ(runProcess({"export", key, exported, "/y"}).code, 0);
    EXPECT_EQ(modeOf(exported), 0600);
    // The export holds the password in clear text, which is why its mode matters.
    EXPECT_NE(readFile(exported).find("\"SmtpPassword\"=\"secret\""), std::string::npos);
    ::umask(saved);
}

TEST_F(VelmoraReg, MalformedFilesAreRefusedWithTheirLineAndChangeNothing) {
    ASSERT_EQ(run({"add", "HKLM\\Software\\A", "/v", "keep", "/d", "old"}).code, 0);
    const std::string before = exportAll();
    const std::string header = "Windows Registry Editor Version 5.00\r\n\r\n";
    struct Case {
        const char* name;
        std::string content;
        int line;
    };
    const Case cases[] = {
        {"no header", "[HKEY_LOCAL_MACHINE\\Software\\A]\n", 1},
        {"value outside a key", header + "\"x\"=\"y\"\n", 3},
        {"unknown root", header + "[HKEY_CLASSES_ROOT\\A]\n", 3},
        {"open bracket", header + "[HKEY_LOCAL_MACHINE\\Software\\A\n", 3},
        {"bad dword", header + "[HKLM\\Software\\A]\n\"keep\"=\"new\"\n\"d\"=dword:123456789\n", 5},
        {"bad hex", header + "[HKLM\\Software\\A]\n\"keep\"=\"new\"\n\"h\"=hex:01,zz\n", 5},
        {"bad escape", header + "[HKLM\\Software\\A]\n\"p\"=\"C:\\temp\"\n", 4},
        {"unclosed quote", header + "[HKLM\\Software\\A]\n\"p\"=\"abc\n", 4},
        {"unknown data", header + "[HKLM\\Software\\A]\n\"p\"=qword:1\n", 4},
        {"hex continues past the end", header + "[HKLM\\Software\\A]\n\"h\"=hex:01,\\\n", 4},
        // Fails only while applying: the earlier entries are undone with it.
        {"key name too long",
         header + "[HKLM\\Software\\A]\n\"keep\"=\"new\"\n[HKLM\\Software\\" + std::string(300, 'k') + "]\n",
         5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = home_ + "/bad.reg";
        writeFile(file, c.content);
        Result r = runProcess({"import", file});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err.rfind("ERROR: " + file + ":" + std::to_string(c.line) + ": ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("Nothing was imported."), std::string::npos) << r.err;
        // Unchanged even in cases where "keep"="new" came before the error: it still holds "old".
        EXPECT_EQ(exportAll(), before);
    }
}

// Parses a version 5 file converted to UTF-16LE, checking the entry list, then imports it and a
// REGEDIT4 file and checks what the store holds.
TEST_F(VelmoraReg, ImportReadsTheFormatsVariants) {
    // UTF-16LE with its mark, continued hex lists, comments, deletes and a REGEDIT4 file with 8-bit texts.
    const std::string v5 =
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "; comment\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\A]\r\n"
        "@=\"d\"\r\n"
        "\"gone\"=\"x\"\r\n"
        "\"gone\"=-\r\n"
        "\"exp\"=hex(2):25,00,41,00,25,00,\\\r\n"
        "  00,00\r\n"
        "\"q\"=hex(b):01,00,00,00,00,00,00,00\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\A\\Old]\r\n"
        "[-HKEY_LOCAL_MACHINE\\Software\\A\\Old]\r\n";
    std::string utf16 = "\xFF\xFE";
    // Putting a zero byte after each character makes UTF-16LE only because every character of v5
    // is ASCII.
    for (char c : v5) {
        utf16 += c;
        utf16 += '\0';
    }
    std::vector<RegFileEntry> entries;
    RegFileError error;
    ASSERT_TRUE(parseRegFile(utf16, entries, error)) << error.line << ": " << error.what;
    // The header, the blank line and the comment give no entries. The eight entries are: key A,
    // the default value, "gone" set, "gone" deleted, "exp", "q", key Old, and the deletion of key
    // Old.
    ASSERT_EQ(entries.size(), 8u);
    EXPECT_EQ(entries[1].name, "");
    EXPECT_EQ(entries[3].kind, RegFileEntry::DeleteValue);
    EXPECT_EQ(entries[4].type, 2u);
    EXPECT_EQ(entries[4].data, (std::vector<uint8_t>{0x25, 0, 0x41, 0, 0x25, 0, 0, 0}));
    EXPECT_EQ(entries[4].line, 8u);
    EXPECT_EQ(entries[5].type, 11u);
    EXPECT_EQ(entries[7].kind, RegFileEntry::DeleteKey);

    writeFile(home_ + "/v5.reg", utf16);
    ASSERT_EQ(run({"import", home_ + "/v5.reg"}).code, 0);
    Result q = run({"query", "HKLM\\Software\\A", "/s"});
    // "gone" and the Old key are absent because later entries in the same file deleted them.
    // hex(2) comes out as REG_EXPAND_SZ and hex(b) as REG_QWORD.
    EXPECT_EQ(q.out,
              "\nHKEY_LOCAL_MACHINE\\Software\\A\n"
              "    (Default)    REG_SZ    d\n"
              "    exp    REG_EXPAND_SZ    %A%\n"
              "    q    REG_QWORD    0x1\n"
              "\nEnd of search: 3 match(es) found.\n");

    // REGEDIT4 text is one byte per character rather than UTF-16. The bytes c3,a4 come back in the
    // query as "ä".
    writeFile(home_ + "/v4.reg", "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\B]\n\"t\"=hex(2):c3,a4,00\n");
    ASSERT_EQ(run({"import", home_ + "/v4.reg"}).code, 0);
    q = run({"query", "HKCU\\Software\\B", "/v", "t"});
    EXPECT_NE(q.out.find("REG_EXPAND_SZ    ä\n"), std::string::npos) << q.out;
}

TEST_F(VelmoraReg, ExportWritesLongDataOverSeveralLinesAndKeepsOddTextsExact) {
    // formatValueLine takes a name, a type number and the raw data. Type 3 is written as hex
    // bytes.
    EXPECT_EQ(formatValueLine("n", 3, std::vector<uint8_t>(3, 0xab)), "\"n\"=hex:ab,ab,ab\n");
    std::string wrapped = formatValueLine("n", 3, std::vector<uint8_t>(60, 1));
    // Each line of the wrapped 60-byte hex list, without its newline, is at most 80 characters.
    for (size_t start = 0, end; (end = wrapped.find('\n', start)) != std::string::npos; start = end + 1)
        EXPECT_LE(end - start, 80u);
    // A REG_SZ without its terminator cannot be written as "..." and keeps its bytes as hex(1).
    EXPECT_EQ(formatValueLine("", 1, {'a', 0}), "@=hex(1):61,00\n");
    // Four bytes are "a" followed by a two-byte zero terminator, so the text form is used. The
    // quote in the name is escaped.
    EXPECT_EQ(formatValueLine("x\"y", 1, {'a', 0, 0, 0}), "\"x\\\"y\"=\"a\"\n");
    // A dword is read little-endian: bytes 1,2,3,4 are written as 04030201.
    EXPECT_EQ(formatValueLine("d", 4, {1, 2, 3, 4}), "\"d\"=dword:04030201\n");

    std::vector<RegFileEntry> entries;
    RegFileError error;
    ASSERT_TRUE(parseRegFile(regFileHeader() + "[HKLM\\S]\n" + wrapped, entries, error)) << error.what;
    // entries[0] is the key line, so entries[1] is the wrapped value, read back to the same 60
    // bytes.
    EXPECT_EQ(entries[1].data, std::vector<uint8_t>(60, 1));
}

// Checks that a handle held open in this process and the separate program see each other's writes
// without reopening.
TEST_F(VelmoraReg, AnotherProcessSeesWritesAtItsNextQuery) {
    ASSERT_EQ(run({"add", "HKLM\\Software\\A", "/v", "v", "/t", "REG_DWORD", "/d", "1"}).code, 0);
    win32::HKEY key = nullptr;
    ASSERT_EQ(win32::RegOpenKeyExW(win32::HKEY_LOCAL_MACHINE, u"Software\\A", 0, win32::KEY_READ, &key), 0);
    auto read = [&] {
        uint32_t v = 0, size = 4;
        EXPECT_EQ(win32::RegQueryValueExW(key, u"v", nullptr, nullptr, reinterpret_cast<uint8_t*>(&v), &size),
                  0);
        return v;
    };
    EXPECT_EQ(read(), 1u);
    // /f is needed because "v" already exists.
    ASSERT_EQ(runProcess({"add", "HKLM\\Software\\A", "/v", "v", "/t", "REG_DWORD", "/d", "2", "/f"}).code,
              0);
    EXPECT_EQ(read(), 2u);

    // And the other way round: this process writes, the program reads.
    uint32_t three = 3;
    win32::HKEY writer = nullptr;
    ASSERT_EQ(
        win32::RegOpenKeyExW(win32::HKEY_LOCAL_MACHINE, u"Software\\A", 0, win32::KEY_SET_VALUE, &writer), 0);
    ASSERT_EQ(win32::RegSetValueExW(writer, u"v", 0, win32::REG_DWORD, reinterpret_cast<uint8_t*>(&three), 4),
              0);
    EXPECT_NE(runProcess({"query", "HKLM\\Software\\A", "/v", "v"}).out.find("0x3"), std::string::npos);

    // The program deletes the key: this process's handle now fails with ERROR_KEY_DELETED.
    ASSERT_EQ(runProcess({"delete", "HKLM\\Software\\A", "/f"}).code, 0);
    uint32_t size = 0;
    // A null data pointer asks only for the size, so the result code alone comes from the deleted
    // key.
    EXPECT_EQ(win32::RegQueryValueExW(key, u"v", nullptr, nullptr, nullptr, &size), 1018);
    win32::RegCloseKey(key);
    win32::RegCloseKey(writer);
}

// Every case runs in this process without a terminal, so confirmations are refused rather than
// asked. Each must exit 1 with standard error starting with the expected text (rfind at position
// 0) and leave the store unchanged.
TEST_F(VelmoraReg, CommandErrorsAndConfirmations) {
    ASSERT_EQ(run({"add", "HKLM\\Software\\A", "/v", "v", "/d", "1"}).code, 0);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* error;
    };
    // "overwrite without /f" names "V" while the value is "v": the match ignores case and the
    // message uses the name as given.
    const Case cases[] = {
        {"no operation", {}, "ERROR: No operation given."},
        {"unknown operation", {"copy", "HKLM\\A"}, "ERROR: Unknown operation \"copy\""},
        {"bad root",
         {"query", "HKCR\\A"},
         "ERROR: Invalid key name \"HKCR\\A\": it must start with HKLM or HKCU."},
        // A key whose backslashes an unquoted shell argument lost: shown as it came, and said why.
        {"no backslash",
         {"add", "HKLMSoftwaredorvanesoftvelmoraNotify", "/v", "trigger", "/d", "1"},
         "ERROR: Invalid key name \"HKLMSoftwaredorvanesoftvelmoraNotify\": it holds no backslash (a shell "
         "drops "
         "the backslashes of a key that is not quoted: put the key in single quotes"},
        {"remote", {"query", "\\\\host\\HKLM\\A"}, "ERROR: Remote registries are not supported."},
        {"missing key", {"query", "HKLM\\Software\\B"}, "ERROR: The system was unable to find"},
        {"missing value", {"query", "HKLM\\Software\\A", "/v", "w"}, "ERROR: The system was unable to find"},
        {"bad type",
         {"add", "HKLM\\Software\\A", "/v", "x", "/t", "REG_FOO"},
         "ERROR: Invalid type \"REG_FOO\""},
        {"dword too big",
         {"add", "HKLM\\Software\\A", "/v", "x", "/t", "REG_DWORD", "/d", "4294967296"},
         "ERROR: Invalid number \"4294967296\" for REG_DWORD"},
        {"odd binary",
         {"add", "HKLM\\Software\\A", "/v", "x", "/t", "REG_BINARY", "/d", "abc"},
         "ERROR: Invalid binary data"},
        {"overwrite without /f", {"add", "HKLM\\Software\\A", "/v", "V", "/d", "2"}, "ERROR: Value V exists"},
        {"delete without /f", {"delete", "HKLM\\Software\\A"}, "ERROR: Permanently delete"},
        {"delete root", {"delete", "HKLM", "/f"}, "ERROR: A root key cannot be deleted."},
        {"missing /v value", {"add", "HKLM\\Software\\A", "/v"}, "ERROR: The option /v needs a value."},
        {"missing import file",
         {"import", "/nonexistent/x.reg"},
         "ERROR: Cannot open \"/nonexistent/x.reg\""},
    };
    const std::string before = exportAll();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result r = run(c.args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << r.err;
        EXPECT_EQ(exportAll(), before);
    }
    // On a terminal the question is asked; No keeps the value, Yes replaces it.
    Result no = run({"add", "HKLM\\Software\\A", "/v", "v", "/d", "2"}, "maybe\nno\n", true);
    EXPECT_EQ(no.code, 0);
    EXPECT_NE(no.out.find("Value v exists, overwrite? (Yes/No)? "), std::string::npos);
    EXPECT_NE(run({"query", "HKLM\\Software\\A", "/v", "v"}).out.find("REG_SZ    1\n"), std::string::npos);
    EXPECT_EQ(run({"add", "HKLM\\Software\\A", "/v", "v", "/d", "2"}, "yes\n", true).code, 0);
    EXPECT_NE(run({"query", "HKLM\\Software\\A", "/v", "v"}).out.find("REG_SZ    2\n"), std::string::npos);
    // /va empties the key, /v removes one value.
    ASSERT_EQ(run({"add", "HKLM\\Software\\A", "/v", "w", "/d", "3"}).code, 0);
    ASSERT_EQ(run({"delete", "HKLM\\Software\\A", "/v", "w", "/f"}).code, 0);
    ASSERT_EQ(run({"delete", "HKLM\\Software\\A", "/va", "/f"}).code, 0);
    // After /va the key still exists but lists no values.
    EXPECT_EQ(run({"query", "HKLM\\Software\\A"}).out, "\nHKEY_LOCAL_MACHINE\\Software\\A\n\n");
}

// Errors about the store name its file; reads on a store that is not there create nothing.
TEST_F(VelmoraReg, StoreFileErrorsNameTheFile) {
    // Each case gets its own home under case<n>, which `prepare` fills beforehand: a file of 8192
    // 'x' bytes as the store, a directory at the store's path, or nothing.
    struct Case {
        const char* name;
        std::function<void(const std::string& home)> prepare;
        std::vector<std::string> args;
        const char* error;  // after "ERROR: " + the store's path
    };
    const auto corrupt = [](const std::string& home) {
        std::filesystem::create_directories(home);
        std::ofstream(home + "/registry.db", std::ios::binary) << std::string(8192, 'x');
    };
    const auto directory = [](const std::string& home) {
        std::filesystem::create_directories(home + "/registry.db");
    };
    const auto nothing = [](const std::string&) {};
    const Case cases[] = {
        {"query, no store", nothing, {"query", "HKLM\\Software"}, ": the registry store does not exist"},
        {"query /s, no store", nothing, {"query", "HKLM", "/s"}, ": the registry store does not exist"},
        {"export, no store",
         nothing,
         {"export", "HKLM\\Software", "out.reg"},
         ": the registry store does not exist"},
        {"corrupt store", corrupt, {"query", "HKLM\\Software"}, ": The registry is corrupted."},
        {"corrupt store, add", corrupt, {"add", "HKLM\\Software\\A"}, ": The registry is corrupted."},
        {"store is a directory",
         directory,
         {"query", "HKLM\\Software"},
         ": the registry store is a directory."},
        {"store is a directory, add",
         directory,
         {"add", "HKLM\\Software\\A"},
         ": the registry store is a directory."},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string home = home_ + "/case" + std::to_string(++n) + "/home";
        c.prepare(home);
        // The tool finds the store through VELMORA_HOME, which stays set to the last value for the
        // rest of the test.
        setenv("VELMORA_HOME", home.c_str(), 1);
        Result r = run(c.args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err.rfind("ERROR: " + home + "/registry.db" + c.error, 0), 0u) << r.err;
        // Each lambda has its own closure type, so only the `nothing` case matches
        // typeid(nothing). In that case, a failing command must not have created the home.
        EXPECT_EQ(std::filesystem::exists(home), c.prepare.target_type() != typeid(nothing)) << r.err;
    }
    // The store of HKCU is named as such.
    const std::string home = home_ + "/user";
    setenv("VELMORA_HOME", home.c_str(), 1);
    Result r = run({"query", "HKCU\\Software"});
    // The HKCU store is a separate file named after the user's numeric id.
    EXPECT_NE(r.err.find(home + "/registry-user-" + std::to_string(getuid()) + ".db"), std::string::npos)
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(home));
    // The program too: a query exits 1 and leaves no store behind.
    r = runProcess({"query", "HKLM\\Software\\dorvanesoft\\velmora"});
    EXPECT_EQ(r.code, 1);
    // The program's message adds VELMORA_HOME in parentheses. The in-process cases above check
    // only the start of the message.
    EXPECT_EQ(r.err, "ERROR: " + home +
                         "/registry.db: the registry store does not exist (VELMORA_HOME=" + home + ").\n");
    EXPECT_FALSE(std::filesystem::exists(home));
}

// SQLite opens a store only while its full path (absolute, links resolved) is at most 504 bytes. A command
// that would open or make a store past that is refused before anything is made, in the collector's words:
// the store, its length, the limit and the longest home, which must hold both stores. At the limit the store
// serves.
TEST_F(VelmoraReg, AStorePastSQLitesPathLimitIsRefusedBeforeAnythingIsMade) {
    namespace fs = std::filesystem;
    constexpr size_t kStoreLimit = 504;
    const std::string settingsStore = "registry.db";
    const std::string userStore = "registry-user-" + std::to_string(::getuid()) + ".db";
    // The longest home must leave room for a slash and the longer of the two store names. With uid
    // 1000 the user store is 21 bytes, giving 504 - 1 - 21 = 482.
    const size_t longestHome = kStoreLimit - 1 - userStore.size();
    // The path is resolved so that the lengths built below are the full paths the tool measures.
    const std::string base = fs::canonical(home_).string();
    char fill = 'a';
    // A home below `base` (not made) where `store` has a full path of `length` bytes.
    const auto homeFor = [&](const std::string& store, size_t length) {
        // The home's length leaves room for the slash and `store` within `length`. `fill` changes
        // on each call, so every home is a new folder.
        return base + "/" + velmora_test::folderNameOfLength(base, length - 1 - store.size(), fill++);
    };
    // `full` is the resolved store path, shown in parentheses only when it differs from the path
    // given.
    const auto refusal = [&](const std::string& store, size_t length, const std::string& full) {
        return "ERROR: The settings store " + store + " has a path of " + std::to_string(length) + " bytes" +
               (full.empty() ? "" : " (" + full + ")") + ", and SQLite opens a store only up to a path of " +
               std::to_string(kStoreLimit) +
               " bytes. Choose an installation directory (VELMORA_HOME) whose full path is at most " +
               std::to_string(longestHome) + " bytes.\n";
    };
    const std::string settingsFile = home_ + "/settings.reg";
    writeFile(settingsFile,
              "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\A]\r\n"
              "\"x\"=\"1\"\r\n");

    // Every command that would open or make the store, on a home not made yet and on an empty one.
    struct Case {
        const char* what;
        std::string store;
        bool homeExists;
        std::vector<std::string> args;
    };
    const Case refused[] = {
        {"add", settingsStore, false, {"add", "HKLM\\Software\\A", "/v", "x", "/d", "1"}},
        {"add, the home exists", settingsStore, true, {"add", "HKLM\\Software\\A", "/v", "x", "/d", "1"}},
        {"add to HKCU", userStore, false, {"add", "HKCU\\Software\\A"}},
        {"delete", settingsStore, true, {"delete", "HKLM\\Software\\A", "/f"}},
        {"delete /va", settingsStore, false, {"delete", "HKLM\\Software\\A", "/va", "/f"}},
        {"import", settingsStore, false, {"import", settingsFile}},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        // One byte past the limit: a 505-byte store path.
        const std::string home = homeFor(c.store, kStoreLimit + 1);
        if (c.homeExists) {
            ASSERT_TRUE(fs::create_directories(home));
        }
        setenv("VELMORA_HOME", home.c_str(), 1);
        const Result r = run(c.args);
        EXPECT_EQ(r.code, 1);
        // The whole message is compared, and nothing may go to standard output.
        EXPECT_EQ(r.err, refusal(home + "/" + c.store, kStoreLimit + 1, "")) << r.err;
        EXPECT_EQ(r.out, "");
        // Nothing is created: an existing home stays empty, and a missing one is not made.
        if (c.homeExists) {
            EXPECT_TRUE(fs::is_empty(home));
        } else {
            EXPECT_FALSE(fs::exists(home));
        }
    }

    // The program exits 1, also where the home is named through a short link: the full path counts.
    const std::string longHome = homeFor(settingsStore, kStoreLimit + 1);
    ASSERT_TRUE(fs::create_directories(longHome));
    const std::string link = home_ + "/short";
    // The link's own path is short, but the resolved path to the store is 505 bytes.
    fs::create_directory_symlink(longHome, link);
    setenv("VELMORA_HOME", link.c_str(), 1);
    const Result viaLink = runProcess({"add", "HKLM\\Software\\A", "/v", "x", "/d", "1"});
    EXPECT_EQ(viaLink.code, 1);
    // The message names the path as given, through the link, and the resolved one.
    EXPECT_EQ(viaLink.err,
              refusal(link + "/" + settingsStore, kStoreLimit + 1, longHome + "/" + settingsStore));
    EXPECT_TRUE(fs::is_empty(longHome));

    // A store moved past the limit with its home is refused by name, not as "Access is denied".
    const std::string movedFrom = home_ + "/moved";
    setenv("VELMORA_HOME", movedFrom.c_str(), 1);
    // The store is first made in a short home that is within the limit.
    ASSERT_EQ(runProcess({"add", "HKLM\\Software\\A", "/v", "x", "/d", "1"}).code, 0);
    const std::string movedTo = homeFor(settingsStore, kStoreLimit + 2);
    // rename needs the target's parent folder to exist.
    fs::create_directories(fs::path(movedTo).parent_path());
    fs::rename(movedFrom, movedTo);
    setenv("VELMORA_HOME", movedTo.c_str(), 1);
    // After the move the store path is 506 bytes, and even a plain query is refused with the
    // path-limit message.
    const Result moved = run({"query", "HKLM\\Software\\A", "/v", "x"});
    EXPECT_EQ(moved.code, 1);
    EXPECT_EQ(moved.err, refusal(movedTo + "/" + settingsStore, kStoreLimit + 2, "")) << moved.err;

    // At the limit each store is made and read back; for the settings store that home may be longer than
    // the collector's longest, as the user's store is not needed there.
    for (const auto& [root, store] : {std::pair{"HKLM", settingsStore}, std::pair{"HKCU", userStore}}) {
        SCOPED_TRACE(root);
        // Exactly 504 bytes. For HKLM this home is 504 - 1 - 11 = 492 bytes long, past the 482
        // allowed for a uid of 1000.
        const std::string home = homeFor(store, kStoreLimit);
        setenv("VELMORA_HOME", home.c_str(), 1);
        const std::string key = std::string(root) + "\\Software\\A";
        const Result added = runProcess({"add", key, "/v", "x", "/d", "at the limit"});
        EXPECT_EQ(added.code, 0) << added.err;
        // The add must have created the store as a file at that exact length.
        EXPECT_TRUE(fs::is_regular_file(home + "/" + store));
        const Result read = run({"query", key, "/v", "x"});
        EXPECT_EQ(read.code, 0) << read.err;
        EXPECT_NE(read.out.find("x    REG_SZ    at the limit"), std::string::npos) << read.out;
    }
}

TEST_F(VelmoraReg, ImportOfADirectorySaysSo) {
    Result r = run({"import", home_});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "ERROR: Cannot open \"" + home_ + "\": it is a directory.\n");
}

// With /reg:32 the value goes under Wow6432Node. A plain query of Software\V fails, while the same
// path queried with /reg:32 finds it.
TEST_F(VelmoraReg, ThirtyTwoBitViewOption) {
    ASSERT_EQ(run({"add", "HKLM\\Software\\V", "/v", "x", "/d", "1", "/reg:32"}).code, 0);
    EXPECT_EQ(run({"query", "HKLM\\Software\\V"}).code, 1);
    EXPECT_EQ(run({"query", "HKLM\\Software\\Wow6432Node\\V", "/v", "x"}).code, 0);
    EXPECT_EQ(run({"query", "HKLM\\Software\\V", "/v", "x", "/reg:32"}).code, 0);
}

}  // namespace
