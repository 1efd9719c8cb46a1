#include "tools/velmora-reg/reg_tool.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include "platform/win32/codepage.h"
#include "platform/win32/errors.h"
#include "platform/win32/registry.h"
#include "tools/velmora-reg/reg_file.h"

namespace dorvane::velmora::regtool {

namespace {

using win32::HKEY;
using win32::LSTATUS;

// A command failed: the message is printed after "ERROR: ".
struct ToolError {
    std::string message;
};

struct Options {
    std::string command;
    std::vector<std::string> positional;
    std::optional<std::string> valueName;  // /v NAME, or "" for /ve
    bool allValues = false;                // /va
    bool recursive = false;                // /s (query)
    std::optional<std::string> type;       // /t
    std::optional<std::string> separator;  // /s (add)
    std::optional<std::string> data;       // /d
    bool force = false;                    // /f, /y
    uint32_t view = 0;                     // KEY_WOW64_32KEY or KEY_WOW64_64KEY
};

// The store file the command works on, named in the errors that concern the file rather than a key.
std::string currentStore;

void useStore(RootKey root) {
    currentStore = win32::registryStorePath(root == RootKey::LocalMachine ? win32::HKEY_LOCAL_MACHINE
                                                                          : win32::HKEY_CURRENT_USER);
}

// Codes that say something about the store file itself.
bool concernsStoreFile(LSTATUS code) {
    switch (static_cast<uint32_t>(code)) {
        case win32::ERROR_ACCESS_DENIED:
        case win32::ERROR_PATH_NOT_FOUND:
        case win32::ERROR_REGISTRY_CORRUPT:
        case win32::ERROR_BUSY:
        case win32::ERROR_DISK_FULL:
        case win32::ERROR_NOT_ENOUGH_MEMORY:
        case 1016:  // the registry's I/O failed
            return true;
        default:
            return false;
    }
}

std::string systemText(LSTATUS code) {
    if (code == static_cast<LSTATUS>(win32::ERROR_FILE_NOT_FOUND))
        return "The system was unable to find the specified registry key or value.";
    std::string text(win32::systemMessageText(static_cast<uint32_t>(code)));
    if (text.empty()) text = "Registry error " + std::to_string(code) + ".";
    if (!currentStore.empty() && concernsStoreFile(code)) text = currentStore + ": " + text;
    return text;
}

// The store must be a file; commands that only read need it to exist, as they create nothing.
void checkStoreFile(bool mustExist) {
    struct stat info {};
    if (::stat(currentStore.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) throw ToolError{currentStore + ": the registry store is a directory."};
        return;
    }
    if (mustExist && (errno == ENOENT || errno == ENOTDIR))
        throw ToolError{currentStore + ": the registry store does not exist (VELMORA_HOME=" +
                        currentStore.substr(0, currentStore.rfind('/')) + ")."};
}

void check(LSTATUS rc) {
    if (rc != 0) throw ToolError{systemText(rc)};
}

std::u16string wide(const std::string& s) { return win32::utf8ToUtf16(s); }
std::string narrow(const std::u16string& s) { return win32::utf16ToUtf8(s); }

HKEY rootHandle(RootKey root) {
    return root == RootKey::LocalMachine ? win32::HKEY_LOCAL_MACHINE : win32::HKEY_CURRENT_USER;
}

// An open key that closes itself.
class Key {
  public:
    Key() = default;
    explicit Key(HKEY h) : h_(h) {}
    ~Key() {
        if (h_) win32::RegCloseKey(h_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY get() const { return h_; }
    HKEY* out() {
        reset();
        return &h_;
    }
    void reset() {
        if (h_) win32::RegCloseKey(h_);
        h_ = nullptr;
    }

  private:
    HKEY h_ = nullptr;
};

LSTATUS openKey(const KeyPath& key, uint32_t access, uint32_t view, Key& out) {
    return win32::RegOpenKeyExW(rootHandle(key.root), wide(key.path).c_str(), 0, access | view, out.out());
}

bool equalsNoCase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

Options parseOptions(const std::vector<std::string>& args) {
    Options o;
    if (args.empty()) throw ToolError{"No operation given. Use query, add, delete, import or export."};
    o.command = args[0];
    for (auto& c : o.command) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto needValue = [&](size_t& i, const std::string& option) -> std::string {
        if (i + 1 >= args.size()) throw ToolError{"The option " + option + " needs a value."};
        return args[++i];
    };
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.size() < 2 || (a[0] != '/' && a[0] != '-')) {
            o.positional.push_back(a);
            continue;
        }
        std::string opt = a;
        opt[0] = '/';
        if (equalsNoCase(opt, "/v")) {
            o.valueName = needValue(i, opt);
        } else if (equalsNoCase(opt, "/ve")) {
            o.valueName = std::string();
        } else if (equalsNoCase(opt, "/va")) {
            o.allValues = true;
        } else if (equalsNoCase(opt, "/s")) {
            if (o.command == "add")
                o.separator = needValue(i, opt);
            else
                o.recursive = true;
        } else if (equalsNoCase(opt, "/t")) {
            o.type = needValue(i, opt);
        } else if (equalsNoCase(opt, "/d")) {
            o.data = needValue(i, opt);
        } else if (equalsNoCase(opt, "/f") || equalsNoCase(opt, "/y")) {
            o.force = true;
        } else if (equalsNoCase(opt, "/reg:32")) {
            o.view = win32::KEY_WOW64_32KEY;
        } else if (equalsNoCase(opt, "/reg:64")) {
            o.view = win32::KEY_WOW64_64KEY;
        } else {
            o.positional.push_back(a);  // a key or file name that starts with '-' or '/'
        }
    }
    return o;
}

// The key the command names; its store becomes the command's (see checkStoreFile).
KeyPath keyArgument(const Options& o, bool storeMustExist) {
    if (o.positional.empty()) throw ToolError{"No key name given."};
    KeyPath key;
    if (o.positional[0].compare(0, 2, "\\\\") == 0) throw ToolError{"Remote registries are not supported."};
    if (!parseKeyPath(o.positional[0], key))
        throw ToolError{"Invalid key name \"" + o.positional[0] + "\": it must start with HKLM or HKCU."};
    useStore(key.root);
    checkStoreFile(storeMustExist);
    return key;
}

void expectPositional(const Options& o, size_t count) {
    if (o.positional.size() > count) throw ToolError{"Too many arguments: \"" + o.positional[count] + "\"."};
    if (o.positional.size() < count) throw ToolError{"Too few arguments."};
}

bool confirm(const std::string& question, bool force, bool interactive, std::istream& in, std::ostream& out,
             const char* forceOption) {
    if (force) return true;
    if (!interactive) throw ToolError{question + " Add " + forceOption + " to confirm without asking."};
    while (true) {
        out << question << " (Yes/No)? " << std::flush;
        std::string answer;
        if (!std::getline(in, answer)) return false;
        if (equalsNoCase(answer, "y") || equalsNoCase(answer, "yes")) return true;
        if (equalsNoCase(answer, "n") || equalsNoCase(answer, "no")) return false;
    }
}

// --- query ---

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
    return name ? name : "REG_UNKNOWN(" + std::to_string(type) + ")";
}

std::u16string wideData(const std::vector<uint8_t>& data) {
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
            return narrow(w.substr(0, w.find(u'\0')));
        }
        case win32::REG_MULTI_SZ: {
            std::u16string w = wideData(data);
            std::string out;
            size_t start = 0;
            while (start < w.size()) {
                size_t end = w.find(u'\0', start);
                if (end == start) break;
                if (!out.empty()) out += "\\0";
                out +=
                    narrow(w.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start));
                if (end == std::u16string::npos) break;
                start = end + 1;
            }
            return out;
        }
        case win32::REG_DWORD:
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
                for (int i = 7; i >= 0; --i) v = (v << 8) | data[static_cast<size_t>(i)];
                std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
                return buf;
            }
            break;
        default:
            break;
    }
    std::string out;
    for (uint8_t b : data) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        out += buf;
    }
    return out;
}

struct Value {
    std::string name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
};

std::vector<Value> listValues(HKEY key) {
    std::vector<Value> values;
    std::vector<char16_t> name(win32::kMaxValueNameLength + 1);
    for (uint32_t i = 0;; ++i) {
        uint32_t nameLength = static_cast<uint32_t>(name.size());
        uint32_t type = 0, size = 0;
        LSTATUS rc = win32::RegEnumValueW(key, i, name.data(), &nameLength, nullptr, &type, nullptr, &size);
        if (rc == static_cast<LSTATUS>(win32::ERROR_NO_MORE_ITEMS)) break;
        check(rc);
        Value v;
        v.name = narrow(std::u16string(name.data(), nameLength));
        v.type = type;
        v.data.resize(size);
        nameLength = static_cast<uint32_t>(name.size());
        check(win32::RegEnumValueW(key, i, name.data(), &nameLength, nullptr, &type, v.data.data(), &size));
        v.data.resize(size);
        values.push_back(std::move(v));
    }
    return values;
}

std::vector<std::string> listSubKeys(HKEY key) {
    std::vector<std::string> names;
    char16_t name[win32::kMaxKeyNameLength + 1];
    for (uint32_t i = 0;; ++i) {
        uint32_t nameLength = std::size(name);
        LSTATUS rc = win32::RegEnumKeyExW(key, i, name, &nameLength, nullptr, nullptr, nullptr, nullptr);
        if (rc == static_cast<LSTATUS>(win32::ERROR_NO_MORE_ITEMS)) break;
        check(rc);
        names.push_back(narrow(std::u16string(name, nameLength)));
    }
    return names;
}

void printValue(std::ostream& out, const Value& v) {
    out << "    " << (v.name.empty() ? "(Default)" : v.name) << "    " << typeText(v.type) << "    "
        << renderData(v.type, v.data) << "\n";
}

size_t queryRecursive(HKEY key, const std::string& fullName, std::ostream& out) {
    size_t matches = 0;
    out << "\n" << fullName << "\n";
    for (const Value& v : listValues(key)) {
        printValue(out, v);
        ++matches;
    }
    for (const std::string& sub : listSubKeys(key)) {
        Key child;
        check(win32::RegOpenKeyExW(key, wide(sub).c_str(), 0, win32::KEY_READ, child.out()));
        matches += 1 + queryRecursive(child.get(), fullName + "\\" + sub, out);
    }
    return matches;
}

int query(const Options& o, std::ostream& out) {
    KeyPath path = keyArgument(o, true);
    expectPositional(o, 1);
    Key key;
    check(openKey(path, win32::KEY_READ, o.view, key));
    const std::string fullName = fullKeyName(path);
    if (o.valueName) {
        std::u16string name = wide(*o.valueName);
        uint32_t type = 0, size = 0;
        check(win32::RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, nullptr, &size));
        Value v{*o.valueName, type, std::vector<uint8_t>(size)};
        check(win32::RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, v.data.data(), &size));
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
    for (const std::string& sub : listSubKeys(key.get())) out << fullName << "\\" << sub << "\n";
    return 0;
}

// --- add ---

bool parseNumber(const std::string& text, uint64_t max, uint64_t& value) {
    if (text.empty()) return false;
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    if (digits.empty() ||
        digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
        return false;
    errno = 0;
    unsigned long long v = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    if (errno == ERANGE || v > max) return false;
    value = v;
    return true;
}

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

void valueFromOptions(const Options& o, uint32_t& type, std::vector<uint8_t>& bytes) {
    const std::string typeArg = o.type.value_or("REG_SZ");
    const std::string data = o.data.value_or("");
    if (equalsNoCase(typeArg, "REG_SZ") || equalsNoCase(typeArg, "REG_EXPAND_SZ")) {
        type = equalsNoCase(typeArg, "REG_SZ") ? win32::REG_SZ : win32::REG_EXPAND_SZ;
        bytes = textBytes(data);
    } else if (equalsNoCase(typeArg, "REG_MULTI_SZ")) {
        type = win32::REG_MULTI_SZ;
        const std::string sep = o.separator.value_or("\\0");
        if (sep.empty()) throw ToolError{"The separator of /s must not be empty."};
        bytes.clear();
        size_t start = 0;
        while (!data.empty()) {
            size_t end = data.find(sep, start);
            std::string item = data.substr(start, end == std::string::npos ? std::string::npos : end - start);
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
        if (!parseNumber(data.empty() ? "0" : data, qword ? UINT64_MAX : UINT32_MAX, v))
            throw ToolError{"Invalid number \"" + data + "\" for " + typeArg +
                            ": give a decimal number or 0x and hexadecimal digits."};
        bytes.clear();
        for (int i = 0; i < (qword ? 8 : 4); ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    } else if (equalsNoCase(typeArg, "REG_BINARY") || equalsNoCase(typeArg, "REG_NONE")) {
        type = equalsNoCase(typeArg, "REG_BINARY") ? win32::REG_BINARY : win32::REG_NONE;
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

int add(const Options& o, std::istream& in, std::ostream& out, bool interactive) {
    KeyPath path = keyArgument(o, false);
    expectPositional(o, 1);
    if (path.path.empty() && !o.valueName) throw ToolError{"A root key cannot be added."};
    const bool setsValue = o.valueName || o.type || o.data;
    uint32_t type = 0;
    std::vector<uint8_t> bytes;
    if (setsValue) valueFromOptions(o, type, bytes);  // check the data before anything is created

    Key key;
    check(win32::RegCreateKeyExW(rootHandle(path.root), wide(path.path).c_str(), 0, nullptr, 0,
                                 win32::KEY_ALL_ACCESS | o.view, nullptr, key.out(), nullptr));
    if (setsValue) {
        const std::string name = o.valueName.value_or("");
        std::u16string wname = wide(name);
        uint32_t size = 0;
        LSTATUS exists = win32::RegQueryValueExW(key.get(), wname.c_str(), nullptr, nullptr, nullptr, &size);
        if (exists == 0 &&
            !confirm("Value " + (name.empty() ? std::string("(Default)") : name) + " exists, overwrite?",
                     o.force, interactive, in, out, "/f")) {
            out << "The operation was cancelled by the user.\n";
            return 0;
        }
        check(win32::RegSetValueExW(key.get(), wname.c_str(), 0, type, bytes.data(),
                                    static_cast<uint32_t>(bytes.size())));
    }
    out << "The operation completed successfully.\n";
    return 0;
}

// --- delete ---

int remove(const Options& o, std::istream& in, std::ostream& out, bool interactive) {
    KeyPath path = keyArgument(o, false);
    expectPositional(o, 1);
    if (o.valueName || o.allValues) {
        Key key;
        check(openKey(path, win32::KEY_ALL_ACCESS, o.view, key));
        if (o.valueName) {
            const std::string shown = o.valueName->empty() ? "(Default)" : *o.valueName;
            uint32_t size = 0;
            check(win32::RegQueryValueExW(key.get(), wide(*o.valueName).c_str(), nullptr, nullptr, nullptr,
                                          &size));
            if (!confirm("Delete the registry value " + shown + "?", o.force, interactive, in, out, "/f")) {
                out << "The operation was cancelled by the user.\n";
                return 0;
            }
            check(win32::RegDeleteValueW(key.get(), wide(*o.valueName).c_str()));
        } else {
            if (!confirm("Delete all values under the registry key " + fullKeyName(path) + "?", o.force,
                         interactive, in, out, "/f")) {
                out << "The operation was cancelled by the user.\n";
                return 0;
            }
            win32::RegistryTransaction tx(rootHandle(path.root));
            check(tx.status());
            for (const Value& v : listValues(key.get()))
                check(win32::RegDeleteValueW(key.get(), wide(v.name).c_str()));
            check(tx.commit());
        }
    } else {
        if (path.path.empty()) throw ToolError{"A root key cannot be deleted."};
        {
            Key key;
            check(openKey(path, win32::KEY_READ, o.view, key));
        }
        if (!confirm("Permanently delete the registry key " + fullKeyName(path) + "?", o.force, interactive,
                     in, out, "/f")) {
            out << "The operation was cancelled by the user.\n";
            return 0;
        }
        // The view decides which key the path names, so the delete goes through a handle on its parent.
        size_t slash = path.path.rfind('\\');
        KeyPath parentPath{path.root,
                           slash == std::string::npos ? std::string() : path.path.substr(0, slash)};
        std::string leaf = slash == std::string::npos ? path.path : path.path.substr(slash + 1);
        Key parent;
        check(openKey(parentPath, win32::KEY_ALL_ACCESS, o.view, parent));
        check(win32::RegDeleteTreeW(parent.get(), wide(leaf).c_str()));
    }
    out << "The operation completed successfully.\n";
    return 0;
}

// --- import and export ---

std::string readFile(const std::string& name) {
    struct stat info {};
    if (::stat(name.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        throw ToolError{"Cannot open \"" + name + "\": it is a directory."};
    std::ifstream file(name, std::ios::binary);
    if (!file) throw ToolError{"Cannot open \"" + name + "\": " + std::strerror(errno) + "."};
    std::ostringstream content;
    content << file.rdbuf();
    if (file.bad()) throw ToolError{"Cannot read \"" + name + "\"."};
    return content.str();
}

int import(const Options& o, std::ostream& out) {
    expectPositional(o, 1);
    const std::string fileName = o.positional[0];
    std::vector<RegFileEntry> entries;
    RegFileError error;
    if (!parseRegFile(readFile(fileName), entries, error))
        throw ToolError{fileName + ":" + std::to_string(error.line) + ": " + error.what +
                        ". Nothing was imported."};

    std::map<RootKey, std::unique_ptr<win32::RegistryTransaction>> transactions;
    for (const auto& e : entries) {
        if (!transactions.count(e.key.root)) {
            useStore(e.key.root);
            checkStoreFile(false);
            auto tx = std::make_unique<win32::RegistryTransaction>(rootHandle(e.key.root));
            check(tx->status());
            transactions[e.key.root] = std::move(tx);
        }
    }
    Key section;
    for (const auto& e : entries) {
        auto fail = [&](LSTATUS rc) {
            useStore(e.key.root);
            throw ToolError{fileName + ":" + std::to_string(e.line) + ": " + systemText(rc) +
                            " Nothing was imported."};
        };
        const HKEY root = rootHandle(e.key.root);
        LSTATUS rc = 0;
        switch (e.kind) {
            case RegFileEntry::DeleteKey:
                rc = win32::RegDeleteTreeW(root, wide(e.key.path).c_str());
                if (rc && rc != static_cast<LSTATUS>(win32::ERROR_FILE_NOT_FOUND)) fail(rc);
                break;
            case RegFileEntry::Key:
                if ((rc = win32::RegCreateKeyExW(root, wide(e.key.path).c_str(), 0, nullptr, 0,
                                                 win32::KEY_ALL_ACCESS | o.view, nullptr, section.out(),
                                                 nullptr)))
                    fail(rc);
                break;
            case RegFileEntry::SetValue:
                if ((rc = win32::RegSetValueExW(section.get(), wide(e.name).c_str(), 0, e.type, e.data.data(),
                                                static_cast<uint32_t>(e.data.size()))))
                    fail(rc);
                break;
            case RegFileEntry::DeleteValue:
                rc = win32::RegDeleteValueW(section.get(), wide(e.name).c_str());
                if (rc && rc != static_cast<LSTATUS>(win32::ERROR_FILE_NOT_FOUND)) fail(rc);
                break;
        }
    }
    section.reset();
    for (auto& [root, tx] : transactions) check(tx->commit());
    out << "The operation completed successfully.\n";
    return 0;
}

void exportKey(HKEY key, const std::string& fullName, std::string& text) {
    text += formatKeyLine(fullName);
    for (const Value& v : listValues(key)) text += formatValueLine(v.name, v.type, v.data);
    text += "\n";
    for (const std::string& sub : listSubKeys(key)) {
        Key child;
        check(win32::RegOpenKeyExW(key, wide(sub).c_str(), 0, win32::KEY_READ, child.out()));
        exportKey(child.get(), fullName + "\\" + sub, text);
    }
}

int exportCommand(const Options& o, std::istream& in, std::ostream& out, bool interactive) {
    KeyPath path = keyArgument(o, true);
    if (o.positional.size() < 2) throw ToolError{"No file name given."};
    expectPositional(o, 2);
    const std::string fileName = o.positional[1];
    Key key;
    check(openKey(path, win32::KEY_READ, o.view, key));
    std::string text = regFileHeader();
    {
        // One consistent picture of the key, also while another process writes.
        win32::RegistryTransaction snapshot(rootHandle(path.root));
        exportKey(key.get(), fullKeyName(path), text);
    }
    if (FILE* existing = std::fopen(fileName.c_str(), "rb")) {
        std::fclose(existing);
        if (!confirm("File " + fileName + " already exists. Overwrite?", o.force, interactive, in, out,
                     "/y")) {
            out << "The operation was cancelled by the user.\n";
            return 0;
        }
    }
    // Written beside the target and renamed, so a failure never leaves half a file.
    const std::string temp = fileName + ".tmp";
    {
        std::ofstream file(temp, std::ios::binary | std::ios::trunc);
        if (!file) throw ToolError{"Cannot write \"" + temp + "\": " + std::strerror(errno) + "."};
        file << text;
        file.flush();
        if (!file) {
            std::remove(temp.c_str());
            throw ToolError{"Cannot write \"" + temp + "\"."};
        }
    }
    if (std::rename(temp.c_str(), fileName.c_str()) != 0) {
        std::string why = std::strerror(errno);
        std::remove(temp.c_str());
        throw ToolError{"Cannot write \"" + fileName + "\": " + why + "."};
    }
    out << "The operation completed successfully.\n";
    return 0;
}

}  // namespace

int runRegTool(const std::vector<std::string>& args, std::istream& input, std::ostream& out,
               std::ostream& err, bool interactive) {
    currentStore.clear();
    try {
        Options o = parseOptions(args);
        if (o.command == "query") return query(o, out);
        if (o.command == "add") return add(o, input, out, interactive);
        if (o.command == "delete") return remove(o, input, out, interactive);
        if (o.command == "import") return import(o, out);
        if (o.command == "export") return exportCommand(o, input, out, interactive);
        throw ToolError{"Unknown operation \"" + args[0] + "\". Use query, add, delete, import or export."};
    } catch (const ToolError& e) {
        err << "ERROR: " << e.message << "\n";
        return 1;
    }
}

}  // namespace dorvane::velmora::regtool
