// The charset-name table and the code pages behind it: lookups, which names this system converts, and a
// sample text through MultiByteToWideChar and WideCharToMultiByte for every convertible name, checked against
// Python's codec for the same code page in both directions.

#include "components/mail/charset_names.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "components/runtime/result_codes.h"
#include "components/runtime/string_buffer.h"
#include "platform/win32/codepage.h"
#include "platform/win32/errors.h"
#include "tests/components/mail/encoder_test_support.h"

using namespace dorvane::components;
using namespace velmora_test;

TEST(CharsetNames, Lookups) {
    struct Case {
        const char* name;
        int32_t codePage;
    } cases[] = {
        {"utf-8", 65001},
        {"UTF-8", 65001},
        {"Shift_JIS", 932},
        {"shift_jis", 932},
        {"iso-8859-1", 28591},
        {"ISO-8859-8-i", 38598},
        {"x-mac-ce", 10029},
        {"ibm-thai", 20838},
        {"ks_c_5601-1987", 949},
        {"IBM00858", 858},
        {"ibm037", 37},
        {"X-CP50227", 50227},
        {"", -1},
        {"utf8", -1},
        {"UTF-8 ", -1},
        {"latin1", -1},
        {"UTF-8\xC3\xA4", -1},
        {"X-MAC-UKRAINIANX", -1},
        {"A", -1},
        {"ZZZ", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(codePageByName(c.name), c.codePage) << c.name;
    EXPECT_EQ(codePageByName(nullptr), -1);
    ASSERT_EQ(charsetNameCount(), 138);
    EXPECT_EQ(charsetName(138), nullptr);
    EXPECT_EQ(charsetName(-1), nullptr);
    // Every name finds its own row, in any letter case.
    std::set<int32_t> seen;
    for (int32_t i = 0; i < charsetNameCount(); ++i) {
        std::string lower = charsetName(i);
        for (auto& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_GE(codePageByName(lower.c_str()), 0) << lower;
        EXPECT_EQ(codePageByName(lower.c_str()), codePageByName(charsetName(i)));
        seen.insert(codePageByName(charsetName(i)));
    }
    EXPECT_EQ(seen.size(), 138u);  // one code page per name
}

namespace {

// The names whose character set glibc's iconv has no converter for.
const std::set<std::string> kUnconverted = {
    "DOS-720",           "HZ-GB-2312",
    "IBM00924",          "IBM-THAI",
    "X-CHINESE-CNS",     "X-CHINESE-ETEN",
    "X-CP20001",         "X-CP20003",
    "X-CP50227",         "X-CP20004",
    "X-CP20005",         "X-EBCDIC-KOREANEXTENDED",
    "X-EUROPA",          "X-IA5",
    "X-ISCII-AS",        "X-ISCII-BE",
    "X-ISCII-DE",        "X-ISCII-GU",
    "X-ISCII-KA",        "X-ISCII-MA",
    "X-ISCII-OR",        "X-ISCII-PA",
    "X-ISCII-TA",        "X-ISCII-TE",
    "X-MAC-ARABIC",      "X-MAC-CHINESESIMP",
    "X-MAC-CHINESETRAD", "X-MAC-CROATIAN",
    "X-MAC-GREEK",       "X-MAC-HEBREW",
    "X-MAC-JAPANESE",    "X-MAC-KOREAN",
    "X-MAC-ROMANIAN",    "X-MAC-THAI",
    "X-MAC-TURKISH",
};

const char* const kPool =
    "Hello, World 0123 "
    "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F\xC3\xA9\xC3\xA8\xC3\xA7\xC3\xB1\xC3\x85\xC3\x98\xC3\x86"
    "\xE2\x82\xAC\xC2\xA3\xC2\xA9\xC2\xAE\xC2\xB0\xC2\xB1\xC2\xB5\xC2\xBC\xC2\xBD"  // Latin-1 and the euro
    "\xCE\x91\xCE\x92\xCE\x93\xCE\xB1\xCE\xB2\xCE\xB3"                              // Greek
    "\xD0\x90\xD0\x91\xD0\x92\xD0\xB0\xD0\xB1\xD0\xB2\xD0\x81\xD1\x91\xD0\x87\xD1\x97"      // Cyrillic
    "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"                                                      // Hebrew
    "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7"                                              // Arabic
    "\xE0\xB8\x81\xE0\xB8\x82\xE0\xB8\x84"                                                  // Thai
    "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88"  // Japanese
    "\xE4\xB8\xAD\xE6\x96\x87\xE7\xAE\x80\xE4\xBD\x93"                                      // Chinese
    "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4"                                                  // Korean
    "\xC5\x81\xC5\x82\xC5\x9A\xC5\x9B\xC5\xBD\xC5\xBE\xC4\x8C\xC4\x8D";  // Central European

std::string encodeWith(uint32_t codePage, const std::u16string& wide, bool& exact) {
    bool usedDefault = false;
    const bool utf = codePage == win32::CP_UTF8 || codePage == win32::CP_UTF7;
    const int size = win32::WideCharToMultiByte(codePage, 0, wide.data(), int(wide.size()), nullptr, 0,
                                                nullptr, utf ? nullptr : &usedDefault);
    std::string out(size_t(size > 0 ? size : 0), '\0');
    if (size > 0)
        win32::WideCharToMultiByte(codePage, 0, wide.data(), int(wide.size()), out.data(), size, nullptr,
                                   utf ? nullptr : &usedDefault);
    exact = size > 0 && !usedDefault;
    return out;
}

std::u16string decodeWith(uint32_t codePage, const std::string& bytes) {
    const int units = win32::MultiByteToWideChar(codePage, 0, bytes.data(), int(bytes.size()), nullptr, 0);
    std::u16string out(size_t(units > 0 ? units : 0), u'\0');
    if (units > 0)
        win32::MultiByteToWideChar(codePage, 0, bytes.data(), int(bytes.size()), out.data(), units);
    return out;
}

// The sample of one code page: the pool's characters that convert there and back on their own.
std::string sampleFor(uint32_t codePage, const std::string& poolUtf8) {
    const std::u16string pool = win32::utf8ToUtf16(poolUtf8);
    std::u16string sample;
    for (size_t i = 0; i < pool.size(); ++i) {
        const std::u16string one(1, pool[i]);
        bool exact = false;
        const std::string bytes = encodeWith(codePage, one, exact);
        if (exact && decodeWith(codePage, bytes) == one) sample += one;
    }
    return win32::utf16ToUtf8(sample);
}

// Python's codec for the code page behind each name: the name itself, or the codec of the same Windows code
// page where Python's codec of that name is a different character set (its strict Shift-JIS, GB2312 and KS X
// 1001, UTF-16 with a byte-order mark) or where Python lacks the name.
const char* const kPythonCodecs = R"(
import codecs
OVERRIDES = {'SHIFT_JIS': 'cp932', 'GB2312': 'gbk', 'KS_C_5601-1987': 'cp949', 'BIG5': 'cp950',
             'UTF-16': 'utf-16-le', 'UTF-32': 'utf-32-le', 'UNICODEFFFE': 'utf-16-be', 'ISO-8859-8-I': 'iso8859-8',
             'WINDOWS-874': 'cp874', 'IBM00858': 'cp858', 'IBM01140': 'cp1140', 'IBM737': 'cp737',
             'DOS-862': 'cp862', 'X-MAC-CE': 'mac-latin2', 'X-MAC-CYRILLIC': 'mac-cyrillic',
             'X-MAC-ICELANDIC': 'mac-iceland', 'X-CP20936': 'gb2312', 'X-CP20949': 'euc_kr'}
def codec(name):
    if name in OVERRIDES: return OVERRIDES[name]
    try: return codecs.lookup(name).name
    except LookupError: return None
)";

}  // namespace

TEST(CharsetNames, ConvertibleNamesAgreeWithPython) {
    TempDir folder;
    // The pool's characters that Python's codec of each name can hold ("-": no codec; the whole pool).
    std::map<std::string, std::string> pythonPools;
    {
        std::string script = std::string(kPythonCodecs) + "POOL = bytes.fromhex('" + toHex(kPool) +
                             "').decode('utf-8')\nNAMES = [";
        for (int32_t i = 0; i < charsetNameCount(); ++i) script += "'" + std::string(charsetName(i)) + "', ";
        script += R"(]
for name in NAMES:
    c = codec(name)
    if c is None:
        print(name, '-')
        continue
    kept = ''
    for ch in POOL:
        try:
            ch.encode(c)
            kept += ch
        except UnicodeEncodeError:
            pass
    print(name, kept.encode('utf-8').hex())
)";
        std::istringstream lines(runPython(folder, script));
        std::string name, pool;
        while (lines >> name >> pool) pythonPools[name] = pool == "-" ? std::string(kPool) : fromHex(pool);
        ASSERT_EQ(pythonPools.size(), 138u);
    }
    std::map<std::string, std::string> samples;  // name -> UTF-8 sample
    std::map<std::string, std::string> ours;     // name -> our bytes
    for (int32_t i = 0; i < charsetNameCount(); ++i) {
        const std::string name = charsetName(i);
        const uint32_t codePage = uint32_t(codePageByName(name.c_str()));
        const bool convertible = win32::IsValidCodePage(codePage);
        EXPECT_EQ(convertible, kUnconverted.count(name) == 0) << name;
        if (!convertible) {
            // Unknown to this system: the conversion fails and the string buffer reports 434.
            EXPECT_EQ(win32::MultiByteToWideChar(codePage, 0, "a", 1, nullptr, 0), 0) << name;
            EXPECT_EQ(win32::GetLastError(), win32::ERROR_INVALID_PARAMETER) << name;
            StringBuffer b;
            EXPECT_EQ(b.fromWideN(u"abc", 3, int32_t(codePage)), kCodePageFailed) << name;
            continue;
        }
        const std::string sample = sampleFor(codePage, pythonPools[name]);
        EXPECT_GE(sample.size(), 10u) << name;
        bool exact = false;
        const std::string bytes = encodeWith(codePage, win32::utf8ToUtf16(sample), exact);
        EXPECT_TRUE(exact) << name;
        EXPECT_EQ(win32::utf16ToUtf8(decodeWith(codePage, bytes)), sample) << name;
        samples[name] = sample;
        ours[name] = bytes;
    }
    // Python decodes our bytes and encodes the sample; we decode Python's bytes.
    std::string script = std::string(kPythonCodecs) + "CASES = [\n";
    for (const auto& [name, sample] : samples)
        script += "  ('" + name + "', bytes.fromhex('" + toHex(sample) + "'), bytes.fromhex('" +
                  toHex(ours[name]) + "')),\n";
    script += R"(]
for name, sample, ours in CASES:
    c = codec(name)
    if c is None:
        print(name, '-', '-')
        continue
    text = sample.decode('utf-8')
    theirs = text.encode(c).hex() or 'empty'
    print(name, 'same' if ours.decode(c, 'replace') == text else 'differs', theirs)
)";
    std::istringstream lines(runPython(folder, script));
    std::string name, verdict, theirs;
    int checked = 0;
    while (lines >> name >> verdict >> theirs) {
        if (verdict == "-") continue;
        SCOPED_TRACE(name);
        const uint32_t codePage = uint32_t(codePageByName(name.c_str()));
        EXPECT_EQ(verdict, "same");
        EXPECT_EQ(win32::utf16ToUtf8(decodeWith(codePage, fromHex(theirs))), samples[name]);
        ++checked;
    }
    EXPECT_GT(checked, 70);
}
