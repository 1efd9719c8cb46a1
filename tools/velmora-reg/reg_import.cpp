/*
 * Applies a .reg file to the registry all or nothing. import parses the whole file first, then
 * opens one RegistryTransaction per root the entries name, before any change is made, and applies
 * the entries in file order. A key line creates or opens its key and keeps it in `section` for the
 * value lines after it, so values always land in the most recently opened key. Any failure throws
 * before a commit; the commits run only once every entry has succeeded.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>

#include "tools/velmora-reg/reg_command.h"

// import: a .reg file in one transaction per store; a file that does not parse imports nothing.

namespace dorvane::velmora::regtool {
namespace {

std::string readFile(const std::string& name) {
    struct stat info {};
    // A directory is refused up front with its own message; other failures to open report errno's
    // text.
    if (::stat(name.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        throw ToolError{"Cannot open \"" + name + "\": it is a directory."};
    std::ifstream file(name, std::ios::binary);
    if (!file) throw ToolError{"Cannot open \"" + name + "\": " + std::strerror(errno) + "."};
    std::ostringstream content;
    content << file.rdbuf();
    if (file.bad()) throw ToolError{"Cannot read \"" + name + "\"."};
    return content.str();
}

}  // namespace

int import(const Options& o, std::ostream& out) {
    expectPositional(o, 1);
    const std::string fileName = o.positional[0];
    std::vector<RegFileEntry> entries;
    RegFileError error;
    if (!parseRegFile(readFile(fileName), entries, error))
        throw ToolError{fileName + ":" + std::to_string(error.line) + ": " + error.what +
                        ". Nothing was imported."};

    // Keyed by root, so each store gets exactly one transaction; the commits run in the map's
    // order.
    std::map<RootKey, std::unique_ptr<win32::RegistryTransaction>> transactions;
    for (const auto& e : entries) {
        if (!transactions.count(e.key.root)) {
            // useStore makes this root's store current so that checkStoreFile examines it; false
            // lets import create a store file.
            useStore(e.key.root);
            checkStoreFile(false);
            auto tx = std::make_unique<win32::RegistryTransaction>(rootHandle(e.key.root));
            check(tx->status());
            transactions[e.key.root] = std::move(tx);
        }
    }
    Key section;
    for (const auto& e : entries) {
        // The first loop left the last root's store current, so fail switches to the entry's store
        // first; systemText then names the file of the failing entry.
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
                // Deleting a key or value that is already absent is not an error.
                if (rc && rc != static_cast<LSTATUS>(win32::ERROR_FILE_NOT_FOUND)) fail(rc);
                break;
            case RegFileEntry::Key:
                // section.out() closes the previous section key before the new handle is written
                // into it.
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

}  // namespace dorvane::velmora::regtool
