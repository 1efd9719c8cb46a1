/*
 * Tests the exception types. ExceptionWin32Wrapper builds its message from the context, the system
 * message text for the code and the code in hexadecimal. For certain codes its constructor throws
 * a dedicated subclass instead. The tests also check where each type sits under std::exception and
 * the messages the non-Win32 types keep.
 */
#include "common/exceptions.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/win32/errors.h"

using dorvane::exceptions::ExceptionIllegalState;
using dorvane::exceptions::ExceptionInvalidArgument;
using dorvane::exceptions::ExceptionUnsupportedOperation;
using dorvane::windows_specific::ExceptionWin32ServiceDoesNotExist;
using dorvane::windows_specific::ExceptionWin32ServiceExists;
using dorvane::windows_specific::ExceptionWin32Wrapper;

namespace {

// Expectations follow whatever text the platform layer gives for a code, so the tests do not
// depend on its exact wording.
std::string systemText(uint32_t code) { return std::string(win32::systemMessageText(code)); }

TEST(Exceptions, Win32MessageIsContextSystemTextAndHexCode) {
    struct Case {
        const char* name;
        const char* context;
        uint32_t code;
        std::string expected;
    };
    // The hex is lowercase and unpadded, so 234 shows as "0xea". An empty context drops the
    // leading word and space, and a code with no system text leaves just "context (0x...)".
    const Case cases[] = {
        {"file not found", "RegOpenKeyExW", 2, "RegOpenKeyExW " + systemText(2) + " (0x2)"},
        {"no context", "", 2, systemText(2) + " (0x2)"},
        {"success", "RegSetValueEx", 0, "RegSetValueEx " + systemText(0) + " (0x0)"},
        {"more data", "RegQueryValueEx", 234, "RegQueryValueEx " + systemText(234) + " (0xea)"},
        {"top bit set", "X", 0x80090308u, "X (0x80090308)"},
        {"no system text", "RegDeleteKey", 0x7fffabcdu, "RegDeleteKey (0x7fffabcd)"},
        {"extended error", "WNetAddConnection", 1208, "WNetAddConnection : (0x4b8)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExceptionWin32Wrapper e(c.context, c.code);
        EXPECT_EQ(std::string(e.what()), c.expected);
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(e.context(), c.context);
    }
    // The one-argument constructor behaves as an empty context.
    EXPECT_EQ(std::string(ExceptionWin32Wrapper(2).what()), systemText(2) + " (0x2)");
}

// Constructing a wrapper with 1060 or 1073 throws the matching subclass out of the constructor,
// and the given context is dropped. FAIL is reached only if construction returns normally.
TEST(Exceptions, ServiceCodesThrowTheirSubclassWithoutContext) {
    try {
        ExceptionWin32Wrapper e("RegOpenKeyExW", 1060);
        FAIL() << "no throw";
    } catch (const ExceptionWin32ServiceDoesNotExist& e) {
        EXPECT_EQ(e.code(), 1060u);
        EXPECT_TRUE(e.context().empty());
        EXPECT_EQ(std::string(e.what()), systemText(1060) + " (0x424)");
    }
    try {
        ExceptionWin32Wrapper e(1073);
        FAIL() << "no throw";
    } catch (const ExceptionWin32ServiceExists& e) {
        EXPECT_EQ(e.code(), 1073u);
        EXPECT_EQ(std::string(e.what()), systemText(1073) + " (0x431)");
    }
    // The subclasses themselves do not check again, and copies keep every field.
    ExceptionWin32ServiceExists exists;
    ExceptionWin32ServiceExists copy = exists;
    EXPECT_STREQ(copy.what(), exists.what());
}

TEST(Exceptions, PlaceInTheStandardTree) {
    // The catch order (runtime_error, then logic_error, then exception) reports the first of those
    // bases the thrown type derives from.
    auto caughtAs = [](auto thrower) {
        std::string kinds;
        try {
            thrower();
        } catch (const std::runtime_error&) {
            kinds += "runtime ";
        } catch (const std::logic_error&) {
            kinds += "logic ";
        } catch (const std::exception&) {
            kinds += "exception ";
        }
        return kinds;
    };
    EXPECT_EQ(caughtAs([] { throw ExceptionWin32Wrapper("x", 5); }), "runtime ");
    EXPECT_EQ(caughtAs([] { throw ExceptionWin32ServiceExists(); }), "runtime ");
    EXPECT_EQ(caughtAs([] { throw ExceptionIllegalState("state"); }), "logic ");
    EXPECT_EQ(caughtAs([] { throw ExceptionInvalidArgument(""); }), "logic ");
    // ExceptionUnsupportedOperation reaches only the std::exception branch, so it derives from
    // neither runtime_error nor logic_error.
    EXPECT_EQ(caughtAs([] { throw ExceptionUnsupportedOperation(); }), "exception ");

    EXPECT_STREQ(ExceptionUnsupportedOperation().what(), "Unsupported operation");
    EXPECT_STREQ(ExceptionIllegalState("Key: a already exists").what(), "Key: a already exists");
    EXPECT_STREQ(ExceptionInvalidArgument("").what(), "");
}

}  // namespace
