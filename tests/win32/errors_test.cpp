/*
 * Tests the error layer that gives POSIX code Win32-style errors. FormatMessageA and
 * FormatMessageW return the same built-in English texts by code in narrow and wide form, and
 * one-line formatting swaps the CR LF ending for a single space. Failures name their cause through
 * the last-error value, which is kept per thread and is the same value WSASetLastError writes.
 * Listed errno values map to Win32 or Winsock codes that have texts. Registered texts add codes
 * without overriding built-in ones, and WNetGetLastErrorA answers with no error and empty text.
 */
#include "platform/win32/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

namespace win32 {
namespace {

constexpr uint32_t kOneLineFlags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_MAX_WIDTH_MASK;  // 0x10FF
// Passed as the language argument in the one-line calls. The last checks show that it and an
// explicit English id give the same result.
constexpr uint32_t kSysDefault = 0x0800;

TEST(FormatMessage, EveryCodeTheLayerProducesHasAOneLineText) {
    // Codes the layer produces. Each must have a text, which FormatMessage returns with one
    // trailing space in place of the line ending and with no CR or LF.
    const uint32_t codes[] = {0,   2,   3,   5,    6,    13,   32,   50,   87,    112,   122,
                              183, 234, 259, 1018, 1060, 1063, 1073, 1208, 10035, 10054, 10061};
    for (uint32_t code : codes) {
        SCOPED_TRACE(code);
        char text[256] = {};
        const uint32_t n =
            FormatMessageA(kOneLineFlags, nullptr, code, kSysDefault, text, sizeof text, nullptr);
        // The count excludes the NUL. Requiring more than 2 rules out an empty text that carries
        // only its ending.
        ASSERT_GT(n, 2u);
        const std::string s(text, n);
        EXPECT_EQ(s, std::string(systemMessageText(code)) + " ");
        EXPECT_EQ(s.find('\r'), std::string::npos);
        EXPECT_EQ(s.find('\n'), std::string::npos);

        char16_t wide[256] = {};
        // The wide call must give the same count and the same characters widened one by one, which
        // also shows these texts are plain ASCII.
        ASSERT_EQ(FormatMessageW(kOneLineFlags, nullptr, code, kSysDefault, wide, 256, nullptr), n);
        EXPECT_EQ(std::u16string(wide, n), std::u16string(s.begin(), s.end()));
    }
}

TEST(FormatMessage, StandardTexts) {
    EXPECT_EQ(systemMessageText(2), "The system cannot find the file specified.");
    EXPECT_EQ(systemMessageText(5), "Access is denied.");
    EXPECT_EQ(systemMessageText(1060), "The specified service does not exist as an installed service.");
}

TEST(FormatMessage, WithoutWidthTheLineEndStays) {
    char text[256];
    // Without the width mask the stored CR LF ending is kept, and language 0 is accepted.
    const uint32_t n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 2,
                                      0, text, sizeof text, nullptr);
    EXPECT_EQ(std::string(text, n), "The system cannot find the file specified.\r\n");
}

TEST(FormatMessage, Failures) {
    struct Case {
        const char* name;
        uint32_t flags;
        uint32_t code;
        uint32_t language;
        uint32_t size;
        uint32_t error;
    };
    const std::string text2(systemMessageText(2));
    // For code 2 the text is 42 characters, so exact is 44.
    const uint32_t exact = static_cast<uint32_t>(text2.size() + 2);  // text, blank, NUL
    // Each case must return 0 from both forms and leave this last error. The causes are an unknown
    // code, a buffer one slot short, a language with no texts, and the FROM_STRING and
    // ALLOCATE_BUFFER flags, which are refused.
    const Case cases[] = {
        {"no text for the code", kOneLineFlags, 0xDEADBEEF, kSysDefault, 256, ERROR_MR_MID_NOT_FOUND},
        {"buffer one too small", kOneLineFlags, 2, kSysDefault, exact - 1, ERROR_INSUFFICIENT_BUFFER},
        {"German", kOneLineFlags, 2, MAKELANGID(0x07, SUBLANG_DEFAULT), 256, ERROR_RESOURCE_LANG_NOT_FOUND},
        {"from a string", FORMAT_MESSAGE_FROM_STRING, 2, 0, 256, ERROR_INVALID_PARAMETER},
        {"allocate", kOneLineFlags | FORMAT_MESSAGE_ALLOCATE_BUFFER, 2, 0, 256, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[256] = {};
        SetLastError(0);
        EXPECT_EQ(FormatMessageA(c.flags, nullptr, c.code, c.language, buffer, c.size, nullptr), 0u);
        EXPECT_EQ(GetLastError(), c.error);
        char16_t wide[256] = {};
        SetLastError(0);
        EXPECT_EQ(FormatMessageW(c.flags, nullptr, c.code, c.language, wide, c.size, nullptr), 0u);
        EXPECT_EQ(GetLastError(), c.error);
    }
    char buffer[256];
    // With exactly 44 slots the text fits and the call returns 43, the characters without the NUL,
    // where 43 slots failed above.
    EXPECT_EQ(FormatMessageA(kOneLineFlags, nullptr, 2, kSysDefault, buffer, exact, nullptr), exact - 1);
    EXPECT_EQ(FormatMessageA(kOneLineFlags, nullptr, 2, MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), buffer,
                             exact, nullptr),
              exact - 1);
}

TEST(LastError, IsPerThreadAndSharedWithWinsock) {
    SetLastError(5);
    uint32_t seen = 99;
    // A new thread starts with last error 0, and its own SetLastError(87) does not reach the main
    // thread's 5.
    std::thread([&] {
        seen = GetLastError();
        SetLastError(87);
    }).join();
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(GetLastError(), 5u);
    // WSASetLastError writes the same value that GetLastError reads.
    WSASetLastError(WSAEWOULDBLOCK);
    EXPECT_EQ(GetLastError(), WSAEWOULDBLOCK);
}

TEST(ErrnoMap, Win32AndWinsock) {
    // Each errno must map to the listed code, and that code must have a text; EOWNERDEAD is
    // expected as ERROR_GEN_FAILURE.
    const std::pair<int, uint32_t> win32Cases[] = {
        {0, 0},       {ENOENT, 2},   {ENOTDIR, 3},  {EACCES, 5},      {EBADF, 6},
        {EINVAL, 87}, {ENOSPC, 112}, {EEXIST, 183}, {ENOTEMPTY, 145}, {EOWNERDEAD, ERROR_GEN_FAILURE}};
    for (const auto& [err, code] : win32Cases) {
        SCOPED_TRACE(err);
        EXPECT_EQ(errnoToWin32(err), code);
        EXPECT_FALSE(systemMessageText(code).empty());
    }
    const std::pair<int, uint32_t> winsockCases[] = {
        {EAGAIN, 10035},   {EINPROGRESS, 10036}, {ECONNREFUSED, 10061}, {ECONNRESET, 10054},
        {ENOTCONN, 10057}, {ETIMEDOUT, 10060},   {EADDRINUSE, 10048},   {EHOSTUNREACH, 10065}};
    for (const auto& [err, code] : winsockCases) {
        SCOPED_TRACE(err);
        EXPECT_EQ(errnoToWinsock(err), code);
        EXPECT_FALSE(systemMessageText(code).empty());
    }
    // setLastErrorFromErrno returns the mapped code and also stores it as the last error.
    EXPECT_EQ(setLastErrorFromErrno(ENOENT), 2u);
    EXPECT_EQ(GetLastError(), 2u);
}

TEST(FormatMessage, RegisteredTextsAddButNeverReplace) {
    const MessageText texts[] = {{0x80090308u, "The token supplied to the function is invalid"},
                                 {2u, "replaced"}};
    // Code 0x80090308 gains a text, while the entry for 2 is ignored and the built-in text stays.
    registerMessageTexts(texts, 2);
    EXPECT_EQ(systemMessageText(0x80090308u), "The token supplied to the function is invalid");
    EXPECT_EQ(systemMessageText(2), "The system cannot find the file specified.");
}

TEST(WNetGetLastError, AnswersNothing) {
    uint32_t code = 77;
    char text[512] = "junk";
    char provider[512] = "junk";
    // The call succeeds and overwrites every output: the code becomes 0, and both strings, filled
    // with junk beforehand, become empty.
    EXPECT_EQ(WNetGetLastErrorA(&code, text, 512, provider, 512), NO_ERROR);
    EXPECT_EQ(code, 0u);
    EXPECT_STREQ(text, "");
    EXPECT_STREQ(provider, "");
}

}  // namespace
}  // namespace win32
