/*
 * Implements the add command, which turns /v or /ve, /t, /s and /d into a registry type code and
 * little-endian bytes and writes them. add first resolves the key argument, which also checks the
 * store file. It then builds the value with valueFromOptions before RegCreateKeyExW runs, so bad
 * data throws ToolError and leaves the registry untouched. Next it creates or opens the key and,
 * when a value is asked for, asks before overwriting an existing one. Text is stored as UTF-16LE,
 * with a zero unit ending each string.
 */
#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "tools/velmora-reg/reg_command.h"

// add: a key, and a value from /v or /ve, /t, /s and /d; the data is checked before anything is created.

namespace dorvane::velmora::regtool {
namespace {

// The character check rejects signs, spaces and stray letters that strtoull alone would accept.
// For example, "0x1F" gives 31, "0x" fails the decimal check, and "4294967296" fails when max is
// UINT32_MAX.
bool parseNumber(const std::string& text, uint64_t max, uint64_t& value) {
    if (text.empty()) return false;
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    if (digits.empty() ||
        digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
        return false;
    // errno is cleared so that ERANGE reflects only this call, which reports it for numbers above
    // 2^64-1.
    errno = 0;
    unsigned long long v = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    if (errno == ERANGE || v > max) return false;
    value = v;
    return true;
}

// Each UTF-16 unit is written low byte first, then a zero unit is appended, so "A" becomes 41 00
// 00 00.
std::vector<uint8_t> textBytes(const std::string& text) {
    std::vector<uint8_t> out;
    for (char16_t c : wide(text)) {
        out.push_back(static_cast<uint8_t>(c & 0xff));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

// Each branch either sets both type and bytes or throws. With no /t the type is REG_SZ, and with
// no /d the data is empty text.
void valueFromOptions(const Options& o, uint32_t& type, std::vector<uint8_t>& bytes) {
    const std::string typeArg = o.type.value_or("REG_SZ");
    const std::string data = o.data.value_or("");
    if (equalsNoCase(typeArg, "REG_SZ") || equalsNoCase(typeArg, "REG_EXPAND_SZ")) {
        type = equalsNoCase(typeArg, "REG_SZ") ? win32::REG_SZ : win32::REG_EXPAND_SZ;
        bytes = textBytes(data);
    } else if (equalsNoCase(typeArg, "REG_MULTI_SZ")) {
        type = win32::REG_MULTI_SZ;
        // The default separator is the two characters backslash and 0, not a NUL byte.
        const std::string sep = o.separator.value_or("\\0");
        if (sep.empty()) throw ToolError{"The separator of /s must not be empty."};
        bytes.clear();
        size_t start = 0;
        // Each item carries its own terminator, and one more zero unit closes the list. "a\0b"
        // gives 61 00 00 00 62 00 00 00 00 00, while empty data gives only the closing 00 00.
        while (!data.empty()) {
            size_t end = data.find(sep, start);
            std::string item = data.substr(start, end == std::string::npos ? std::string::npos : end - start);
            // A trailing or doubled separator produces an empty item, so "a\0" is rejected.
            if (item.empty()) throw ToolError{"A REG_MULTI_SZ text cannot hold an empty item."};
            auto b = textBytes(item);
            bytes.insert(bytes.end(), b.begin(), b.end());
            if (end == std::string::npos) break;
            start = end + sep.size();
        }
        bytes.push_back(0);
        bytes.push_back(0);
    } else if (equalsNoCase(typeArg, "REG_DWORD") || equalsNoCase(typeArg, "REG_QWORD")) {
        const bool qword = equalsNoCase(typeArg, "REG_QWORD");
        type = qword ? win32::REG_QWORD : win32::REG_DWORD;
        uint64_t v = 0;
        // An empty /d counts as 0, and DWORD values are limited to 32 bits.
        if (!parseNumber(data.empty() ? "0" : data, qword ? UINT64_MAX : UINT32_MAX, v))
            throw ToolError{"Invalid number \"" + data + "\" for " + typeArg +
                            ": give a decimal number or 0x and hexadecimal digits."};
        bytes.clear();
        // Bytes are written least significant first, so DWORD 0x12345678 becomes 78 56 34 12.
        for (int i = 0; i < (qword ? 8 : 4); ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    } else if (equalsNoCase(typeArg, "REG_BINARY") || equalsNoCase(typeArg, "REG_NONE")) {
        type = equalsNoCase(typeArg, "REG_BINARY") ? win32::REG_BINARY : win32::REG_NONE;
        // Empty data passes this check and produces a value with zero bytes.
        if (data.size() % 2 != 0 || data.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            throw ToolError{"Invalid binary data \"" + data + "\": give pairs of hexadecimal digits."};
        bytes.clear();
        for (size_t i = 0; i < data.size(); i += 2)
            bytes.push_back(static_cast<uint8_t>(std::stoul(data.substr(i, 2), nullptr, 16)));
    } else {
        throw ToolError{
            "Invalid type \"" + typeArg +
            "\". Valid types are REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD, REG_BINARY "
            "and REG_NONE."};
    }
}

}  // namespace

int add(const Options& o, std::istream& in, std::ostream& out, bool interactive) {
    KeyPath path = keyArgument(o, false);
    expectPositional(o, 1);
    // A bare root is rejected unless a value name is given; /t or /d alone do not lift this.
    if (path.path.empty() && !o.valueName) throw ToolError{"A root key cannot be added."};
    // Any of /v, /t or /d means a value is written, and without /v the value name is empty and
    // shown as (Default).
    const bool setsValue = o.valueName || o.type || o.data;
    uint32_t type = 0;
    std::vector<uint8_t> bytes;
    if (setsValue) valueFromOptions(o, type, bytes);  // check the data before anything is created

    Key key;
    // The key is opened if it exists and created otherwise. o.view is ORed into the access mask to
    // pick the registry view.
    check(win32::RegCreateKeyExW(rootHandle(path.root), wide(path.path).c_str(), 0, nullptr, 0,
                                 win32::KEY_ALL_ACCESS | o.view, nullptr, key.out(), nullptr));
    if (setsValue) {
        const std::string name = o.valueName.value_or("");
        std::u16string wname = wide(name);
        uint32_t size = 0;
        // This is a size-only query, and only a 0 status counts as "exists". Any other status,
        // failures included, is treated as absent, and the write goes ahead.
        LSTATUS exists = win32::RegQueryValueExW(key.get(), wname.c_str(), nullptr, nullptr, nullptr, &size);
        if (exists == 0 &&
            !confirm("Value " + (name.empty() ? std::string("(Default)") : name) + " exists, overwrite?",
                     o.force, interactive, in, out, "/f")) {
            // A refused overwrite still returns exit code 0.
            out << "The operation was cancelled by the user.\n";
            return 0;
        }
        check(win32::RegSetValueExW(key.get(), wname.c_str(), 0, type, bytes.data(),
                                    static_cast<uint32_t>(bytes.size())));
    }
    out << "The operation completed successfully.\n";
    return 0;
}

}  // namespace dorvane::velmora::regtool
