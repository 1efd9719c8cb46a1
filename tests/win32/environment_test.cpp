/*
 * Tests the environment layer: %NAME% references expand from the process environment with names
 * matched regardless of case, and the A and W expansion calls report the needed size including the
 * terminating NUL. Those calls write nothing when the buffer is too small, and VELMORA_HOME falls
 * back to a default when unset or empty. The fixture sets three variables before each test, and
 * TearDown removes them and VELMORA_HOME, so no test sees values left by an earlier one. Variables
 * a test adds itself, it unsets itself.
 */
#include "platform/win32/environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "platform/win32/errors.h"

namespace win32 {
namespace {

class Environment : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("VT_PATH_ONE", "/opt/one", 1);
        setenv("vt_Mixed", "mixed", 1);
        setenv("VT_EMPTY", "", 1);
    }
    void TearDown() override {
        unsetenv("VT_PATH_ONE");
        unsetenv("vt_Mixed");
        unsetenv("VT_EMPTY");
        unsetenv("VELMORA_HOME");
    }
};

TEST_F(Environment, Expansion) {
    struct Case {
        const char* in;
        const char* out;
    };
    // An unknown name keeps its text and both percent signs, and scanning resumes after its
    // closing percent, so in "%VT_UNKNOWN_NAME%%VT_PATH_ONE%" the next percent opens a new
    // reference. "%%" names the empty name, which is not found and stays as written. In the "50%"
    // line the percent before VT_MIXED is already used, so the one after it has no partner and
    // VT_MIXED stays unexpanded.
    const Case cases[] = {
        {"%VT_PATH_ONE%/logs", "/opt/one/logs"},
        {"%vt_path_one%", "/opt/one"},  // names compare without case
        {"%VT_MIXED%-%vt_mixed%", "mixed-mixed"},
        {"%VT_UNKNOWN_NAME%\\x", "%VT_UNKNOWN_NAME%\\x"},
        {"%VT_UNKNOWN_NAME%%VT_PATH_ONE%", "%VT_UNKNOWN_NAME%/opt/one"},
        {"a%VT_EMPTY%b", "ab"},
        {"100%", "100%"},
        {"%%", "%%"},
        {"50% of %VT_MIXED%", "50% of %VT_MIXED%"},  // the first pair names " of "
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(expandEnvironmentString(c.in), c.out);
        char buffer[260];
        const uint32_t n = ExpandEnvironmentStringsA(c.in, buffer, sizeof buffer);
        // The returned count includes the terminating NUL: "/opt/one/logs" is 13 characters, so 14
        // is expected, and "" gives 1.
        EXPECT_EQ(n, std::string(c.out).size() + 1);
        EXPECT_STREQ(buffer, c.out);
    }
}

TEST_F(Environment, ResultThatDoesNotFitIsNeverCut) {
    const char* source = "%VT_PATH_ONE%";  // expands to 8 characters, 9 with the NUL
    char buffer[16];
    std::fill(std::begin(buffer), std::end(buffer), 'x');
    // With 8 slots the call still answers 9, the size needed, and writes nothing, as the untouched
    // 'x' shows; a caller retries with that size.
    EXPECT_EQ(ExpandEnvironmentStringsA(source, buffer, 8), 9u);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(ExpandEnvironmentStringsA(source, buffer, 9), 9u);
    EXPECT_STREQ(buffer, "/opt/one");
    // A null buffer with size 0 works as a pure size query.
    EXPECT_EQ(ExpandEnvironmentStringsA(source, nullptr, 0), 9u);

    char16_t wide[16];
    std::fill(std::begin(wide), std::end(wide), u'x');
    // The wide form follows the same rule, counting char16_t units.
    EXPECT_EQ(ExpandEnvironmentStringsW(u"%VT_PATH_ONE%", wide, 8), 9u);
    EXPECT_EQ(wide[0], u'x');
    EXPECT_EQ(ExpandEnvironmentStringsW(u"%VT_PATH_ONE%", wide, 9), 9u);
    EXPECT_EQ(std::u16string(wide), u"/opt/one");

    SetLastError(0);
    // A null source yields 0 and sets ERROR_INVALID_PARAMETER.
    EXPECT_EQ(ExpandEnvironmentStringsA(nullptr, buffer, 16), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(Environment, WideFormKeepsNonAscii) {
    setenv("VT_UMLAUT",
           "Gr\xC3\xBC\xC3\x9F"
           "e",
           1);
    char16_t wide[64];
    const std::u16string source = u"\u00C4-%vt_umlaut%";
    // The value is stored as UTF-8 bytes and comes back as one UTF-16 unit per character. 'Ä', '-'
    // and the five letters of the value make 7 units, 8 with the NUL. The reference is written in
    // lower case while the variable is upper case.
    EXPECT_EQ(ExpandEnvironmentStringsW(source.c_str(), wide, 64), 8u);
    EXPECT_EQ(std::u16string(wide), u"\u00C4-Gr\u00FC\u00DFe");
    unsetenv("VT_UMLAUT");
}

TEST_F(Environment, VelmoraHomeHasADefault) {
    unsetenv("VELMORA_HOME");
    // With VELMORA_HOME unset, both the direct lookup and a %VELMORA_HOME% reference yield the
    // default folder.
    EXPECT_EQ(velmoraHome(), "/var/lib/velmora");
    EXPECT_EQ(expandEnvironmentString("%VELMORA_HOME%/logs"), "/var/lib/velmora/logs");
    setenv("VELMORA_HOME", "/tmp/vt-home", 1);
    // Once set, the variable's value replaces the default, and a lower-case reference finds it
    // too.
    EXPECT_EQ(velmoraHome(), "/tmp/vt-home");
    EXPECT_EQ(expandEnvironmentString("%velmora_home%/secure"), "/tmp/vt-home/secure");
}

// Set but empty, it is no folder: the default everywhere, never "" (which would put "/logs" at the root).
TEST_F(Environment, AnEmptyVelmoraHomeCountsAsUnset) {
    setenv("VELMORA_HOME", "", 1);
    EXPECT_EQ(velmoraHome(), "/var/lib/velmora");
    EXPECT_EQ(environmentValue("VELMORA_HOME"), "/var/lib/velmora");
    EXPECT_EQ(expandEnvironmentString("%VELMORA_HOME%/logs"), "/var/lib/velmora/logs");
    char buffer[260];
    EXPECT_EQ(ExpandEnvironmentStringsA("%VELMORA_HOME%/temp/collector", buffer, sizeof buffer),
              sizeof "/var/lib/velmora/temp/collector");
    EXPECT_STREQ(buffer, "/var/lib/velmora/temp/collector");
    // Other empty variables stay empty.
    EXPECT_EQ(environmentValue("VT_EMPTY"), "");
}

TEST_F(Environment, ExactCaseWinsOverOtherCase) {
    setenv("VT_CASE", "upper", 1);
    setenv("vt_case", "lower", 1);
    // With both spellings present, each exact spelling gets its own value. A third spelling
    // matches neither exactly but still finds a value; which one is not checked. An absent name
    // gives an empty optional rather than an empty string.
    EXPECT_EQ(environmentValue("VT_CASE"), "upper");
    EXPECT_EQ(environmentValue("vt_case"), "lower");
    EXPECT_TRUE(environmentValue("Vt_Case").has_value());
    EXPECT_FALSE(environmentValue("VT_NOT_THERE").has_value());
    unsetenv("VT_CASE");
    unsetenv("vt_case");
}

}  // namespace
}  // namespace win32
