/*
 * Maps mail charset names to Windows code page numbers and back through one constant table sorted
 * by name. Name lookup upper-cases the input's ASCII letters while comparing, so a binary search
 * over the upper-case table finds a name in logarithmic steps. The reverse lookup scans the table
 * in order and returns the first row with the code page. Index access exposes the same rows in
 * table order, which is also the order the binary search relies on.
 */
#include "components/mail/charset_names.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace dorvane::components {

namespace {

// One table row: an upper-case name and its code page; rows must stay in byte order of name, or
// the search misses names.
struct CharsetName {
    const char* name;
    int32_t codePage;
};

// Sorted by name (byte order), for the binary search.
constexpr CharsetName kCharsets[] = {
    {"ASMO-708", 708},
    {"BIG5", 950},
    {"CP1025", 21025},
    {"CP866", 866},
    {"CP875", 875},
    {"CSISO2022JP", 50221},
    {"DOS-720", 720},
    {"DOS-862", 862},
    {"EUC-CN", 51936},
    {"EUC-JP", 20932},
    {"EUC-KR", 51949},
    {"GB18030", 54936},
    {"GB2312", 936},
    {"HZ-GB-2312", 52936},
    {"IBM-THAI", 20838},
    {"IBM00858", 858},
    {"IBM00924", 20924},
    {"IBM01047", 1047},
    {"IBM01140", 1140},
    {"IBM01141", 1141},
    {"IBM01142", 1142},
    {"IBM01143", 1143},
    {"IBM01144", 1144},
    {"IBM01145", 1145},
    {"IBM01146", 1146},
    {"IBM01147", 1147},
    {"IBM01148", 1148},
    {"IBM01149", 1149},
    {"IBM037", 37},
    {"IBM1026", 1026},
    {"IBM273", 20273},
    {"IBM277", 20277},
    {"IBM278", 20278},
    {"IBM280", 20280},
    {"IBM284", 20284},
    {"IBM285", 20285},
    {"IBM290", 20290},
    {"IBM297", 20297},
    {"IBM420", 20420},
    {"IBM423", 20423},
    {"IBM424", 20424},
    {"IBM437", 437},
    {"IBM500", 500},
    {"IBM737", 737},
    {"IBM775", 775},
    {"IBM850", 850},
    {"IBM852", 852},
    {"IBM855", 855},
    {"IBM857", 857},
    {"IBM860", 860},
    {"IBM861", 861},
    {"IBM863", 863},
    {"IBM864", 864},
    {"IBM865", 865},
    {"IBM869", 869},
    {"IBM870", 870},
    {"IBM871", 20871},
    {"IBM880", 20880},
    {"IBM905", 20905},
    {"ISO-2022-JP", 50220},
    {"ISO-2022-KR", 50225},
    {"ISO-8859-1", 28591},
    {"ISO-8859-13", 28603},
    {"ISO-8859-15", 28605},
    {"ISO-8859-2", 28592},
    {"ISO-8859-3", 28593},
    {"ISO-8859-4", 28594},
    {"ISO-8859-5", 28595},
    {"ISO-8859-6", 28596},
    {"ISO-8859-7", 28597},
    {"ISO-8859-8", 28598},
    {"ISO-8859-8-I", 38598},
    {"ISO-8859-9", 28599},
    {"JOHAB", 1361},
    {"KOI8-R", 20866},
    {"KOI8-U", 21866},
    {"KS_C_5601-1987", 949},
    {"MACINTOSH", 10000},
    {"SHIFT_JIS", 932},
    {"UNICODEFFFE", 1201},
    {"US-ASCII", 20127},
    {"UTF-16", 1200},
    {"UTF-32", 12000},
    {"UTF-32BE", 12001},
    {"UTF-7", 65000},
    {"UTF-8", 65001},
    {"WINDOWS-1250", 1250},
    {"WINDOWS-1251", 1251},
    {"WINDOWS-1252", 1252},
    {"WINDOWS-1253", 1253},
    {"WINDOWS-1254", 1254},
    {"WINDOWS-1255", 1255},
    {"WINDOWS-1256", 1256},
    {"WINDOWS-1257", 1257},
    {"WINDOWS-1258", 1258},
    {"WINDOWS-874", 874},
    {"X-CHINESE-CNS", 20000},
    {"X-CHINESE-ETEN", 20002},
    {"X-CP20001", 20001},
    {"X-CP20003", 20003},
    {"X-CP20004", 20004},
    {"X-CP20005", 20005},
    {"X-CP20261", 20261},
    {"X-CP20269", 20269},
    {"X-CP20936", 20936},
    {"X-CP20949", 20949},
    {"X-CP50227", 50227},
    {"X-EBCDIC-KOREANEXTENDED", 20833},
    {"X-EUROPA", 29001},
    {"X-IA5", 20105},
    {"X-IA5-GERMAN", 20106},
    {"X-IA5-NORWEGIAN", 20108},
    {"X-IA5-SWEDISH", 20107},
    {"X-ISCII-AS", 57006},
    {"X-ISCII-BE", 57003},
    {"X-ISCII-DE", 57002},
    {"X-ISCII-GU", 57010},
    {"X-ISCII-KA", 57008},
    {"X-ISCII-MA", 57009},
    {"X-ISCII-OR", 57007},
    {"X-ISCII-PA", 57011},
    {"X-ISCII-TA", 57004},
    {"X-ISCII-TE", 57005},
    {"X-MAC-ARABIC", 10004},
    {"X-MAC-CE", 10029},
    {"X-MAC-CHINESESIMP", 10008},
    {"X-MAC-CHINESETRAD", 10002},
    {"X-MAC-CROATIAN", 10082},
    {"X-MAC-CYRILLIC", 10007},
    {"X-MAC-GREEK", 10006},
    {"X-MAC-HEBREW", 10005},
    {"X-MAC-ICELANDIC", 10079},
    {"X-MAC-JAPANESE", 10001},
    {"X-MAC-KOREAN", 10003},
    {"X-MAC-ROMANIAN", 10010},
    {"X-MAC-THAI", 10021},
    {"X-MAC-TURKISH", 10081},
    {"X-MAC-UKRAINIAN", 10017},
};

// Only 'a' to 'z' change; digits, punctuation and bytes above 127 pass through, so they match only
// the identical byte.
char upperAscii(char c) noexcept { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// Compares the table name with the upper-cased input of length n.
int compareName(const char* tableName, const char* name, size_t n) noexcept {
    // Gives the sign of the table name against the upper-cased input, as strcmp would, comparing
    // at most n input bytes.
    for (size_t i = 0; i < n; ++i) {
        const unsigned char a = static_cast<unsigned char>(tableName[i]);
        const unsigned char b = static_cast<unsigned char>(upperAscii(name[i]));
        // The table name ended first, so it is shorter and sorts before the input; the input holds
        // no zero byte within n because n is its strlen.
        if (a == 0) return -1;
        if (a != b) return a < b ? -1 : 1;
    }
    // All n bytes matched: equal only if the table name ends here, otherwise it is longer and
    // sorts after, as "UTF-32BE" does against "utf-32".
    return tableName[n] == 0 ? 0 : 1;
}

}  // namespace

int32_t codePageByName(const char* name) noexcept {
    // Null and empty names are refused before strlen is called.
    if (name == nullptr || *name == 0) return -1;
    const size_t n = std::strlen(name);
    const auto* end = std::end(kCharsets);
    // The first row not below the input; it may be a larger name or the end. "utf8" passes "UTF-8"
    // (since '-' is below '8') and lands on "WINDOWS-1250".
    const auto* at = std::lower_bound(
        std::begin(kCharsets), end, name,
        [n](const CharsetName& row, const char* key) { return compareName(row.name, key, n) < 0; });
    // The equality check rejects such landing rows, so "utf8" gives -1.
    return at != end && compareName(at->name, name, n) == 0 ? at->codePage : -1;
}

const char* charsetNameByCodePage(int32_t codePage) noexcept {
    // Linear scan in name order, so a code page named by several rows returns the alphabetically
    // first one.
    for (const CharsetName& row : kCharsets)
        if (row.codePage == codePage) return row.name;
    return nullptr;
}

int32_t charsetNameCount() noexcept { return int32_t(std::size(kCharsets)); }

const char* charsetName(int32_t i) noexcept {
    // Indexes outside 0 .. count-1, negatives included, give null instead of reading past the
    // table.
    return i >= 0 && i < charsetNameCount() ? kCharsets[i].name : nullptr;
}

}  // namespace dorvane::components
