/*
 * Reads .reg text into a list of entries and writes keys and values back out in the same text
 * form. parseRegFile decodes the bytes to UTF-8 through decodeFile, splits them into lines and
 * walks them once. The first non-empty line must be a header, a [key] line opens or deletes a
 * section, and each value line is split into a name (parseQuoted) and data: quoted text, dword:, a
 * hex list read by parseHexList, or -. Quoted text is stored as UTF-16LE bytes with a two-byte
 * terminator, so import hands the registry raw data. formatValueLine goes the other way and falls
 * back to a hex list whenever cleanText finds that the bytes would not survive a quoted text.
 */
#include "tools/velmora-reg/reg_file.h"

#include <strings.h>

#include <cctype>
#include <cstdio>

#include "platform/win32/codepage.h"

namespace dorvane::velmora::regtool {

namespace {

constexpr const char* kHeader5 = "Windows Registry Editor Version 5.00";
constexpr const char* kHeader4 = "REGEDIT4";
// The registry type numbers that parsing and formatting treat specially; any other type travels
// only as hex(t).
constexpr uint32_t kRegSz = 1, kRegExpandSz = 2, kRegBinary = 3, kRegDword = 4, kRegMultiSz = 7;

// Only blanks and tabs are cut, so a line of nothing but blanks becomes empty and is skipped as
// blank.
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// strcasecmp ignores case, so "hklm" matches "HKLM".
bool equalsNoCase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Each unit is written low byte first, so u"A" becomes 41 00; no terminator is added, and callers
// append one where they need it.
std::vector<uint8_t> utf16leBytes(const std::u16string& text) {
    std::vector<uint8_t> out;
    out.reserve(text.size() * 2);
    for (char16_t c : text) {
        out.push_back(static_cast<uint8_t>(c & 0xff));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    return out;
}

// The file as UTF-8 text; false when it is not valid UTF-8 / UTF-16.
bool decodeFile(const std::string& bytes, std::string& text) {
    // A UTF-16LE file is recognised only by its leading FF FE mark; everything else is read as
    // UTF-8.
    if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF &&
        static_cast<uint8_t>(bytes[1]) == 0xFE) {
        // An odd trailing byte is dropped from the units here, and the return below then reports
        // the file as invalid.
        std::u16string wide((bytes.size() - 2) / 2, u'\0');
        for (size_t i = 0; i < wide.size(); ++i)
            wide[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 + 2 * i]) |
                                            (static_cast<uint8_t>(bytes[3 + 2 * i]) << 8));
        bool valid = true;
        text = win32::utf16ToUtf8(wide, &valid);
        return valid && bytes.size() % 2 == 0;
    }
    // A UTF-8 mark is dropped, and text without a mark is taken as it is.
    size_t start = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    text = bytes.substr(start);
    bool valid = true;
    // The conversion runs only for its validity flag; its result is not kept.
    win32::utf8ToUtf16(text, &valid);
    return valid;
}

// A quoted text starting at s[pos] == '"'; on success pos is just past the closing quote.
bool parseQuoted(const std::string& s, size_t& pos, std::string& out, std::string& what) {
    out.clear();
    for (size_t i = pos + 1; i < s.size(); ++i) {
        char c = s[i];
        if (c == '\\') {
            if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != '"')) {
                what = "a backslash in a quoted text must be written \\\\ (or \\\" for a quote)";
                return false;
            }
            out += s[++i];
        } else if (c == '"') {
            pos = i + 1;
            return true;
        } else {
            out += c;
        }
    }
    what = "a quoted text has no closing quote";
    return false;
}

bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Comma-separated bytes of one or two hex digits, with blanks allowed around each: " 01, 2,ff,"
// gives 01 02 ff. An empty list gives no bytes and is not an error.
bool parseHexList(const std::string& s, std::vector<uint8_t>& out, std::string& what) {
    out.clear();
    std::string list = trim(s);
    if (list.empty()) return true;
    size_t pos = 0;
    while (true) {
        size_t comma = list.find(',', pos);
        std::string item =
            trim(list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
        // A lone "," fails here, because a trailing comma is accepted only after at least one
        // byte.
        if (item.empty() && comma == std::string::npos && !out.empty()) break;  // a trailing comma
        if (item.empty() || item.size() > 2 || !isHexDigit(item[0]) ||
            (item.size() == 2 && !isHexDigit(item[1]))) {
            what = "\"" + item + "\" is not a hexadecimal byte";
            return false;
        }
        // The item was checked to be one or two hex digits, so stoul cannot throw here.
        out.push_back(static_cast<uint8_t>(std::stoul(item, nullptr, 16)));
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return true;
}

// The inverse of parseQuoted: each backslash and quote gets a backslash in front.
std::string escapeQuoted(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

// A text-typed value that "..." can carry exactly: valid UTF-16, one terminator at the end and nowhere else,
// and no line break (which would split the line).
bool cleanText(const std::vector<uint8_t>& data, std::string& text) {
    // Fewer than two bytes cannot hold a terminator, and an odd count is not whole UTF-16 units.
    if (data.size() < 2 || data.size() % 2 != 0) return false;
    std::u16string wide(data.size() / 2, u'\0');
    for (size_t i = 0; i < wide.size(); ++i)
        wide[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    // "hi" stored as 68 00 69 00 00 00 gives three units; the last one must be the zero, and it is
    // removed before the check below.
    if (wide.back() != u'\0') return false;
    wide.pop_back();
    for (char16_t c : wide)
        if (c == u'\0' || c == u'\n' || c == u'\r') return false;
    bool valid = true;
    text = win32::utf16ToUtf8(wide, &valid);
    return valid;
}

}  // namespace

bool parseKeyPath(const std::string& text, KeyPath& out) {
    // A leading backslash is refused, which rules out remote names of the form "\\host\...".
    if (text.empty() || text[0] == '\\') return false;
    std::string s = text;
    while (!s.empty() && s.back() == '\\') s.pop_back();
    size_t slash = s.find('\\');
    std::string root = s.substr(0, slash);
    if (equalsNoCase(root, "HKLM") || equalsNoCase(root, "HKEY_LOCAL_MACHINE")) {
        out.root = RootKey::LocalMachine;
    } else if (equalsNoCase(root, "HKCU") || equalsNoCase(root, "HKEY_CURRENT_USER")) {
        out.root = RootKey::CurrentUser;
    } else {
        return false;
    }
    out.path = slash == std::string::npos ? std::string() : s.substr(slash + 1);
    // A doubled backslash would name an empty key component, so the path is refused.
    if (out.path.find("\\\\") != std::string::npos) return false;
    return true;
}

const char* rootName(RootKey root) {
    return root == RootKey::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

std::string fullKeyName(const KeyPath& key) {
    // An empty path names the root itself, with no backslash after it.
    return key.path.empty() ? rootName(key.root) : std::string(rootName(key.root)) + "\\" + key.path;
}

bool parseRegFile(const std::string& bytes, std::vector<RegFileEntry>& entries, RegFileError& error) {
    entries.clear();
    std::string text;
    if (!decodeFile(bytes, text)) {
        error = {1, "the file is neither UTF-8 nor UTF-16LE text"};
        return false;
    }
    // Each line loses a '\r' before its '\n', so "\r\n" and "\n" files split alike; text ending in
    // '\n' adds one empty last line, which the loop skips as blank.
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        if (end == std::string::npos) break;
        start = end + 1;
    }

    // regedit4 decides how text-typed hex data is widened. inSection is false after a [-key] line,
    // so a value line can never attach to a key that is being deleted.
    bool headerSeen = false, regedit4 = false, inSection = false;
    KeyPath section;
    auto fail = [&](size_t line, std::string what) {
        error = {line, std::move(what)};
        return false;
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        const size_t lineNo = i + 1;
        std::string line = trim(lines[i]);
        if (line.empty()) continue;
        // The header must be the first non-empty line and is compared exactly, case included; even
        // a ';' comment before it fails.
        if (!headerSeen) {
            if (line == kHeader5) {
                regedit4 = false;
            } else if (line == kHeader4) {
                regedit4 = true;
            } else {
                return fail(lineNo, std::string("the file does not start with \"") + kHeader5 + "\" or \"" +
                                        kHeader4 + "\"");
            }
            headerSeen = true;
            continue;
        }
        if (line[0] == ';') continue;
        if (line[0] == '[') {
            if (line.back() != ']') return fail(lineNo, "a key line must end with ']'");
            // "[-HKCU\x]" gives a delete entry for "HKCU\x", and "[HKCU\x]" a key entry; "[]" and
            // "[-]" leave an empty name, which parseKeyPath refuses.
            bool remove = line.size() > 1 && line[1] == '-';
            std::string name = line.substr(remove ? 2 : 1, line.size() - (remove ? 3 : 2));
            KeyPath key;
            if (!parseKeyPath(name, key))
                return fail(lineNo,
                            "\"" + name + "\" is not a key of HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER");
            if (key.path.empty()) return fail(lineNo, "a root key cannot be created or deleted");
            RegFileEntry entry;
            entry.kind = remove ? RegFileEntry::DeleteKey : RegFileEntry::Key;
            entry.line = lineNo;
            entry.key = key;
            entries.push_back(entry);
            // Entries keep the file's order, which is the order import applies them in.
            inSection = !remove;
            section = key;
            continue;
        }
        if (line[0] != '"' && line[0] != '@')
            return fail(lineNo, "expected a key in [ ] or a value, found \"" + line + "\"");
        if (!inSection) return fail(lineNo, "a value must follow the key it belongs to");

        RegFileEntry entry;
        entry.kind = RegFileEntry::SetValue;
        entry.line = lineNo;
        entry.key = section;
        size_t pos = 0;
        std::string what;
        // "@" and a quoted empty name both give an empty name, the default value.
        if (line[0] == '@') {
            pos = 1;
        } else if (!parseQuoted(line, pos, entry.name, what)) {
            return fail(lineNo, what);
        }
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
        if (pos >= line.size() || line[pos] != '=') return fail(lineNo, "expected '=' after the value name");
        // For an "=", the value part is taken from after it; trimming allows blanks on both sides
        // of the '='.
        std::string data = trim(line.substr(pos + 1));

        // A "-" deletes the value; type and data stay empty.
        if (data == "-") {
            entry.kind = RegFileEntry::DeleteValue;
        } else if (!data.empty() && data[0] == '"') {
            size_t end = 0;
            std::string value;
            if (!parseQuoted(data, end, value, what)) return fail(lineNo, what);
            // Only a ';' comment may follow the closing quote.
            std::string rest = trim(data.substr(end));
            if (!rest.empty() && rest[0] != ';')
                return fail(lineNo, "unexpected text after the closing quote");
            entry.type = kRegSz;
            bool valid = true;
            // decodeFile has already checked the whole text, and a part cut at ASCII quotes stays
            // valid, so the flag is not consulted.
            entry.data = utf16leBytes(win32::utf8ToUtf16(value, &valid));
            // Two zero bytes end the text: "ab" becomes 61 00 62 00 00 00.
            entry.data.push_back(0);
            entry.data.push_back(0);
        } else if (data.compare(0, 6, "dword:") == 0) {
            std::string digits = trim(data.substr(6));
            if (digits.empty() || digits.size() > 8 ||
                digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                return fail(lineNo, "dword: needs one to eight hexadecimal digits");
            // At most eight hex digits always fit in 32 bits; the bytes go low first, so "dword:1"
            // gives 01 00 00 00.
            uint32_t v = static_cast<uint32_t>(std::stoul(digits, nullptr, 16));
            entry.type = kRegDword;
            entry.data = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
        } else if (data.compare(0, 3, "hex") == 0) {
            size_t colon = data.find(':');
            if (colon == std::string::npos) return fail(lineNo, "hex data needs a ':'");
            std::string kind = data.substr(0, colon);
            // "hex:" means binary, while "hex(2):" gives type 2 and "hex(a):" type 10; the type
            // inside the parentheses is read in hexadecimal.
            if (kind == "hex") {
                entry.type = kRegBinary;
            } else if (kind.size() > 5 && kind.compare(0, 4, "hex(") == 0 && kind.back() == ')') {
                std::string t = kind.substr(4, kind.size() - 5);
                if (t.empty() || t.size() > 8 ||
                    t.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                    return fail(lineNo, "\"" + kind + "\" is not a type: write hex(t) with t in hexadecimal");
                entry.type = static_cast<uint32_t>(std::stoul(t, nullptr, 16));
            } else {
                return fail(lineNo, "\"" + kind + "\" is not a data type");
            }
            // The list may continue on the following lines, each line but the last ending in '\'.
            std::string list = data.substr(colon + 1);
            // Each trailing '\' is cut and the next raw line appended; i moves past the
            // continuation lines, so the outer loop resumes after them, but errors still name the
            // value's first line.
            while (!trim(list).empty() && trim(list).back() == '\\') {
                list = trim(list);
                list.pop_back();
                if (++i >= lines.size() || trim(lines[i]).empty())
                    return fail(lineNo, "the hex list ends in '\\' but no continuation line follows");
                list += lines[i];
            }
            if (!parseHexList(list, entry.data, what)) return fail(lineNo, what);
            // The bytes of a REGEDIT4 text are read as UTF-8 and widened, terminator included:
            // 41,42,00 becomes 41 00 42 00 00 00.
            if (regedit4 &&
                (entry.type == kRegSz || entry.type == kRegExpandSz || entry.type == kRegMultiSz)) {
                bool valid = true;
                std::u16string wide = win32::utf8ToUtf16(
                    std::string(reinterpret_cast<const char*>(entry.data.data()), entry.data.size()), &valid);
                entry.data = utf16leBytes(wide);
            }
        } else {
            return fail(lineNo, "\"" + data + "\" is not value data: expected \"text\", dword:, hex: or -");
        }
        entries.push_back(std::move(entry));
    }
    if (!headerSeen) return fail(1, "the file is empty");
    return true;
}

// The header line is followed by one blank line, matching the blank line exportKey writes after
// each key.
std::string regFileHeader() { return std::string(kHeader5) + "\n\n"; }

std::string formatKeyLine(const std::string& fullName) {
    std::string line(1, '[');
    line += fullName;
    line += "]\n";
    return line;
}

// An empty name is written as @=. Of the text types, only type 1 with clean data becomes "...";
// the other text types are always written as hex(t) lists.
std::string formatValueLine(const std::string& name, uint32_t type, const std::vector<uint8_t>& data) {
    std::string line;
    if (name.empty()) {
        line = "@=";
    } else {
        line += '"';
        line += escapeQuoted(name);
        line += "\"=";
    }
    std::string text;
    if (type == kRegSz && cleanText(data, text)) return line + "\"" + escapeQuoted(text) + "\"\n";
    // A dword is written as eight lowercase digits only when the data is exactly four bytes: 01 00
    // 00 00 becomes dword:00000001; any other length falls through to hex(4):.
    if (type == kRegDword && data.size() == 4) {
        char buf[16];
        uint32_t v = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<uint32_t>(data[3]) << 24);
        std::snprintf(buf, sizeof buf, "dword:%08x", v);
        return line + buf + "\n";
    }
    if (type == kRegBinary) {
        line += "hex:";
    } else {
        char buf[24];
        // Types other than binary are written as hex(t) with t in lowercase hexadecimal, e.g.
        // hex(7):; empty data gives a bare "hex:" or "hex(t):", which parseHexList reads back as
        // no bytes.
        std::snprintf(buf, sizeof buf, "hex(%x):", type);
        line += buf;
    }
    // regedit's layout: lines of at most 80 columns, continued with '\' and two blanks.
    size_t column = line.size();
    for (size_t i = 0; i < data.size(); ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, "%02x", data[i]);
        bool last = i + 1 == data.size();
        // A byte that is not the last needs three columns for its comma, so at column 76 it breaks
        // the line (76 + 3 > 78); the last byte needs only two columns and never forces a break.
        if (column + (last ? 2 : 3) > 78 && !last) {
            line += "\\\n  ";
            column = 2;
        }
        line += byte;
        column += 2;
        if (!last) {
            line += ',';
            ++column;
        }
    }
    return line + "\n";
}

}  // namespace dorvane::velmora::regtool
