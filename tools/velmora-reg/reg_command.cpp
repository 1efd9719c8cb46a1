/*
 * Holds the helpers shared by the subcommands: key-argument parsing, store-file checks,
 * status-to-message text, the confirmation prompt, and listing values and subkeys. keyArgument has
 * to run before the store-related helpers, because it calls useStore to record the root's store
 * file in currentStore. systemText and checkStoreFile then read that path so that file-level
 * errors name the file. check turns every nonzero status into a ToolError, which lets commands
 * treat failures as exceptions. forgetStore empties the path, after which no message carries a
 * file prefix.
 */
#include "tools/velmora-reg/reg_command.h"

#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <iostream>

#include "platform/win32/codepage.h"

namespace dorvane::velmora::regtool {

namespace {

// The store file the command works on, named in the errors that concern the file rather than a key.
std::string currentStore;

}  // namespace

void forgetStore() { currentStore.clear(); }

void useStore(RootKey root) {
    // LocalMachine maps to the machine store, and every other root maps to the current user's
    // store.
    currentStore = win32::registryStorePath(root == RootKey::LocalMachine ? win32::HKEY_LOCAL_MACHINE
                                                                          : win32::HKEY_CURRENT_USER);
}

namespace {

// Codes that say something about the store file itself.
bool concernsStoreFile(LSTATUS code) {
    // Only the codes listed here get the store path prefixed in systemText; key-level codes are
    // left as they are.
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

}  // namespace

std::string systemText(LSTATUS code) {
    // File-not-found gets a fixed text about the key or value and never carries the store prefix.
    if (code == static_cast<LSTATUS>(win32::ERROR_FILE_NOT_FOUND))
        return "The system was unable to find the specified registry key or value.";
    std::string text(win32::systemMessageText(static_cast<uint32_t>(code)));
    // When the system has no text for a code, the number is shown instead, for example "Registry
    // error 1234.".
    if (text.empty()) text = "Registry error " + std::to_string(code) + ".";
    if (!currentStore.empty() && concernsStoreFile(code)) text = currentStore + ": " + text;
    return text;
}

void checkStoreFile(bool mustExist) {
    struct stat info {};
    // An existing path that is a directory is always rejected, and a missing store fails only when
    // mustExist is set. Other stat failures fall through to the path-problem check below.
    if (::stat(currentStore.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) throw ToolError{currentStore + ": the registry store is a directory."};
    } else if (mustExist && (errno == ENOENT || errno == ENOTDIR)) {
        throw ToolError{currentStore + ": the registry store does not exist (VELMORA_HOME=" +
                        currentStore.substr(0, currentStore.rfind('/')) + ")."};
    }
    // Before anything opens the store: opening it would make its folders and an empty file that SQLite then
    // refuses.
    std::string problem = win32::registryStorePathProblem(currentStore);
    if (!problem.empty()) {
        // The first letter is raised to upper case so the problem reads as a sentence.
        problem[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(problem[0])));
        throw ToolError{problem};
    }
}

void check(LSTATUS rc) {
    if (rc != 0) throw ToolError{systemText(rc)};
}

std::u16string wide(const std::string& s) { return win32::utf8ToUtf16(s); }
std::string narrow(const std::u16string& s) { return win32::utf16ToUtf8(s); }

HKEY rootHandle(RootKey root) {
    return root == RootKey::LocalMachine ? win32::HKEY_LOCAL_MACHINE : win32::HKEY_CURRENT_USER;
}

LSTATUS openKey(const KeyPath& key, uint32_t access, uint32_t view, Key& out) {
    return win32::RegOpenKeyExW(rootHandle(key.root), wide(key.path).c_str(), 0, access | view, out.out());
}

bool equalsNoCase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

KeyPath keyArgument(const Options& o, bool storeMustExist) {
    if (o.positional.empty()) throw ToolError{"No key name given."};
    KeyPath key;
    // A leading double backslash marks a remote machine name.
    if (o.positional[0].compare(0, 2, "\\\\") == 0) throw ToolError{"Remote registries are not supported."};
    if (!parseKeyPath(o.positional[0], key)) {
        const std::string& name = o.positional[0];
        // The usual cause: a shell took the backslashes of an unquoted key (HKLM\Software → HKLMSoftware).
        if (name.find('\\') == std::string::npos)
            throw ToolError{
                "Invalid key name \"" + name +
                "\": it holds no backslash (a shell drops the backslashes of a key that is not "
                "quoted: put the key in single quotes, e.g. 'HKLM\\Software\\dorvanesoft\\velmora'); "
                "a key name is HKLM or HKCU, a backslash and the path."};
        throw ToolError{"Invalid key name \"" + name + "\": it must start with HKLM or HKCU."};
    }
    useStore(key.root);
    // The store is checked as soon as the root is known, before any command opens it.
    checkStoreFile(storeMustExist);
    return key;
}

void expectPositional(const Options& o, size_t count) {
    // The first extra word is named: with count 1 and positionals "K" and "x", the message is Too
    // many arguments: "x".
    if (o.positional.size() > count) throw ToolError{"Too many arguments: \"" + o.positional[count] + "\"."};
    if (o.positional.size() < count) throw ToolError{"Too few arguments."};
}

bool confirm(const std::string& question, bool force, bool interactive, std::istream& in, std::ostream& out,
             const char* forceOption) {
    if (force) return true;
    // Without a terminal and without the force option, the question becomes the error text, so a
    // script never waits for input.
    if (!interactive) throw ToolError{question + " Add " + forceOption + " to confirm without asking."};
    while (true) {
        out << question << " (Yes/No)? " << std::flush;
        std::string answer;
        // End of input counts as No, and any other answer repeats the question.
        if (!std::getline(in, answer)) return false;
        if (equalsNoCase(answer, "y") || equalsNoCase(answer, "yes")) return true;
        if (equalsNoCase(answer, "n") || equalsNoCase(answer, "no")) return false;
    }
}

std::vector<Value> listValues(HKEY key) {
    std::vector<Value> values;
    // One name buffer is reused for every index. nameLength is reset before each call because the
    // call overwrites it with the name's length.
    std::vector<char16_t> name(win32::kMaxValueNameLength + 1);
    for (uint32_t i = 0;; ++i) {
        uint32_t nameLength = static_cast<uint32_t>(name.size());
        uint32_t type = 0, size = 0;
        // The first call passes no data buffer and only learns the name, the type and the data
        // size. The second call fills v.data at that size.
        LSTATUS rc = win32::RegEnumValueW(key, i, name.data(), &nameLength, nullptr, &type, nullptr, &size);
        if (rc == static_cast<LSTATUS>(win32::ERROR_NO_MORE_ITEMS)) break;
        check(rc);
        Value v;
        v.name = narrow(std::u16string(name.data(), nameLength));
        v.type = type;
        v.data.resize(size);
        nameLength = static_cast<uint32_t>(name.size());
        check(win32::RegEnumValueW(key, i, name.data(), &nameLength, nullptr, &type, v.data.data(), &size));
        // The buffer is trimmed to the size the second call reports.
        v.data.resize(size);
        values.push_back(std::move(v));
    }
    return values;
}

std::vector<std::string> listSubKeys(HKEY key) {
    std::vector<std::string> names;
    char16_t name[win32::kMaxKeyNameLength + 1];
    for (uint32_t i = 0;; ++i) {
        // std::size counts the array's elements, kMaxKeyNameLength + 1.
        uint32_t nameLength = std::size(name);
        LSTATUS rc = win32::RegEnumKeyExW(key, i, name, &nameLength, nullptr, nullptr, nullptr, nullptr);
        if (rc == static_cast<LSTATUS>(win32::ERROR_NO_MORE_ITEMS)) break;
        check(rc);
        names.push_back(narrow(std::u16string(name, nameLength)));
    }
    return names;
}

}  // namespace dorvane::velmora::regtool
