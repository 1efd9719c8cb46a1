// The ".reg" text format: parsing a file into entries, and formatting keys and values for export.
//
// Accepted: the header "Windows Registry Editor Version 5.00" or "REGEDIT4" as the first non-empty line;
// files in UTF-8 (with or without a byte-order mark) or UTF-16LE with its mark; "\r\n" or "\n" line ends;
// comments starting with ';'; sections "[ROOT\path]" and "[-ROOT\path]" (delete the key and everything below
// it); in a section "name"= or @= (the default value) followed by "text", dword:hhhhhhhh, hex:bb,bb,...,
// hex(t):bb,... (type t in hex; a hex list may continue over lines ending in '\') or - (delete the value).
// Roots: HKEY_LOCAL_MACHINE (HKLM) and HKEY_CURRENT_USER (HKCU). In a REGEDIT4 file the bytes of text types
// are 8-bit and become UTF-16LE. Names and texts inside entries are UTF-8; data is the registry's raw bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dorvane::velmora::regtool {

enum class RootKey { LocalMachine, CurrentUser };

struct KeyPath {
    RootKey root = RootKey::LocalMachine;
    std::string path;  // below the root, backslash separated, no leading or trailing backslash; may be empty
};

// "HKLM\Software\x", "HKEY_CURRENT_USER\..." (root names without case). False for other roots, empty names
// and remote names ("\\host\...").
bool parseKeyPath(const std::string& text, KeyPath& out);
const char* rootName(RootKey root);  // "HKEY_LOCAL_MACHINE" or "HKEY_CURRENT_USER"
std::string fullKeyName(const KeyPath& key);

struct RegFileEntry {
    enum Kind { DeleteKey, Key, SetValue, DeleteValue };
    Kind kind = Key;
    size_t line = 0;  // 1-based line of the entry in the file
    KeyPath key;
    std::string name;  // value name; empty: the default value
    uint32_t type = 0;
    std::vector<uint8_t> data;
};

struct RegFileError {
    size_t line = 0;
    std::string what;
};

// Parses a whole file. On failure `error` names the first faulty line and what is wrong with it.
bool parseRegFile(const std::string& bytes, std::vector<RegFileEntry>& entries, RegFileError& error);

// Export form: the header line, then per key "[full name]" followed by its values, a blank line after each
// key. Lines end with "\n"; the file is UTF-8.
std::string regFileHeader();
std::string formatKeyLine(const std::string& fullName);
// One value as a line: texts as "..." when the data is one clean terminated text, dword:, else hex(t): lists
// wrapped at 80 columns. The result ends with "\n".
std::string formatValueLine(const std::string& name, uint32_t type, const std::vector<uint8_t>& data);

}  // namespace dorvane::velmora::regtool
