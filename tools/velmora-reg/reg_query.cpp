/*
 * Prints registry values in the layout of the Windows "reg query" command: each value shows its
 * name, type name and data, indented under its key's full name. query opens the key with read
 * access and then takes one of three paths. A named value is read with two RegQueryValueExW calls,
 * one for the size and one for the data. The /s path walks the tree through queryRecursive, which
 * counts matches for the closing "End of search" line. Otherwise it lists the key's values and
 * then its direct subkeys' full names. renderData turns each value's raw little-endian bytes into
 * text according to its type.
 */
#include <cstdio>
#include <iostream>

#include "tools/velmora-reg/reg_command.h"

// query: one value, a key's values and subkeys, or (/s) everything below the key.

namespace dorvane::velmora::regtool {
namespace {

// The table is indexed by the numeric type, so its order must follow the type codes 0 through 11;
// a type past the end gives null.
const char* typeName(uint32_t type) {
    static const char* const kNames[] = {"REG_NONE",
                                         "REG_SZ",
                                         "REG_EXPAND_SZ",
                                         "REG_BINARY",
                                         "REG_DWORD",
                                         "REG_DWORD_BIG_ENDIAN",
                                         "REG_LINK",
                                         "REG_MULTI_SZ",
                                         "REG_RESOURCE_LIST",
                                         "REG_FULL_RESOURCE_DESCRIPTOR",
                                         "REG_RESOURCE_REQUIREMENTS_LIST",
                                         "REG_QWORD"};
    return type < std::size(kNames) ? kNames[type] : nullptr;
}

std::string typeText(uint32_t type) {
    const char* name = typeName(type);
    // A type outside the table still prints, e.g. type 20 gives "REG_UNKNOWN(20)".
    return name ? name : "REG_UNKNOWN(" + std::to_string(type) + ")";
}

std::u16string wideData(const std::vector<uint8_t>& data) {
    // Pairs the bytes as UTF-16 little-endian units, low byte first; an odd trailing byte is
    // dropped because the size is halved rounding down.
    std::u16string w(data.size() / 2, u'\0');
    for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    return w;
}

std::string renderData(uint32_t type, const std::vector<uint8_t>& data) {
    char buf[32];
    switch (type) {
        case win32::REG_SZ:
        case win32::REG_EXPAND_SZ: {
            std::u16string w = wideData(data);
            // Cuts at the first NUL; when there is none, find gives npos and substr keeps the
            // whole string.
            return narrow(w.substr(0, w.find(u'\0')));
        }
        case win32::REG_MULTI_SZ: {
            std::u16string w = wideData(data);
            std::string out;
            size_t start = 0;
            // Pieces are split at each NUL and joined with a literal backslash-zero, stopping at
            // the first empty piece, e.g. "a\0b\0\0" prints as a\0b; empty data prints nothing.
            while (start < w.size()) {
                size_t end = w.find(u'\0', start);
                if (end == start) break;
                if (!out.empty()) out += "\\0";
                out +=
                    narrow(w.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start));
                // The last piece has no terminator here, so it is taken whole and the loop ends.
                if (end == std::u16string::npos) break;
                start = end + 1;
            }
            return out;
        }
        case win32::REG_DWORD:
            // Only exactly 4 bytes render as a number; other sizes fall through to the hex dump.
            // The top byte is widened before the shift by 24, so the shift never reaches int's
            // sign bit; bytes 01 00 00 00 print 0x1.
            if (data.size() == 4) {
                std::snprintf(
                    buf, sizeof buf, "0x%x",
                    data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<uint32_t>(data[3]) << 24));
                return buf;
            }
            break;
        case win32::REG_QWORD:
            if (data.size() == 8) {
                uint64_t v = 0;
                // Going from byte 7 down to byte 0 leaves byte 0 in the lowest position, which is
                // little-endian order.
                for (int i = 7; i >= 0; --i) v = (v << 8) | data[static_cast<size_t>(i)];
                std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
                return buf;
            }
            break;
        default:
            break;
    }
    // REG_BINARY, unknown types and wrong-sized DWORD or QWORD data print as uppercase hex pairs
    // with no separator; empty data prints nothing.
    std::string out;
    for (uint8_t b : data) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        out += buf;
    }
    return out;
}

void printValue(std::ostream& out, const Value& v) {
    // An empty name is the key's default value.
    out << "    " << (v.name.empty() ? "(Default)" : v.name) << "    " << typeText(v.type) << "    "
        << renderData(v.type, v.data) << "\n";
}

// Each value and each subkey counts as one match, plus everything below it. A key with 2 values
// and one subkey holding 1 value gives 2 + 1 + 1 = 4.
size_t queryRecursive(HKEY key, const std::string& fullName, std::ostream& out) {
    size_t matches = 0;
    out << "\n" << fullName << "\n";
    for (const Value& v : listValues(key)) {
        printValue(out, v);
        ++matches;
    }
    for (const std::string& sub : listSubKeys(key)) {
        Key child;
        // The subkey is opened relative to its parent with read access; child is scoped to one
        // iteration, so only one handle per depth is held at a time.
        check(win32::RegOpenKeyExW(key, wide(sub).c_str(), 0, win32::KEY_READ, child.out()));
        matches += 1 + queryRecursive(child.get(), fullName + "\\" + sub, out);
    }
    return matches;
}

}  // namespace

int query(const Options& o, std::ostream& out) {
    KeyPath path = keyArgument(o, true);
    expectPositional(o, 1);
    Key key;
    check(openKey(path, win32::KEY_READ, o.view, key));
    const std::string fullName = fullKeyName(path);
    // /v is checked before /s, so a named value query never recurses.
    if (o.valueName) {
        std::u16string name = wide(*o.valueName);
        uint32_t type = 0, size = 0;
        // The first call passes no buffer and only learns the type and the size the data needs.
        check(win32::RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, nullptr, &size));
        Value v{*o.valueName, type, std::vector<uint8_t>(size)};
        check(win32::RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, v.data.data(), &size));
        // The second call reports the size it actually wrote, which may be smaller than the first
        // answer.
        v.data.resize(size);
        out << "\n" << fullName << "\n";
        printValue(out, v);
        out << "\n";
        return 0;
    }
    if (o.recursive) {
        size_t matches = queryRecursive(key.get(), fullName, out);
        out << "\nEnd of search: " << matches << " match(es) found.\n";
        return 0;
    }
    out << "\n" << fullName << "\n";
    for (const Value& v : listValues(key.get())) printValue(out, v);
    out << "\n";
    // Without /s, only the direct subkeys are listed, as full paths after a blank line and without
    // a match count.
    for (const std::string& sub : listSubKeys(key.get())) out << fullName << "\\" << sub << "\n";
    return 0;
}

}  // namespace dorvane::velmora::regtool
