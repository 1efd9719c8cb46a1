#include <iostream>

#include "tools/velmora-reg/reg_command.h"

// delete: one value (/v, /ve), every value of a key (/va, one transaction) or a key with everything below it.
// Each asks first (see confirm); a "no" changes nothing.

namespace dorvane::velmora::regtool {
namespace {

constexpr const char* kCancelled = "The operation was cancelled by the user.\n";

// False when the user said no.
bool deleteValue(const Options& o, const Key& key, std::istream& in, std::ostream& out, bool interactive) {
    const std::string shown = o.valueName->empty() ? "(Default)" : *o.valueName;
    uint32_t size = 0;
    check(win32::RegQueryValueExW(key.get(), wide(*o.valueName).c_str(), nullptr, nullptr, nullptr, &size));
    if (!confirm("Delete the registry value " + shown + "?", o.force, interactive, in, out, "/f"))
        return false;
    check(win32::RegDeleteValueW(key.get(), wide(*o.valueName).c_str()));
    return true;
}

bool deleteAllValues(const Options& o, const KeyPath& path, const Key& key, std::istream& in,
                     std::ostream& out, bool interactive) {
    if (!confirm("Delete all values under the registry key " + fullKeyName(path) + "?", o.force, interactive,
                 in, out, "/f"))
        return false;
    win32::RegistryTransaction tx(rootHandle(path.root));
    check(tx.status());
    for (const Value& v : listValues(key.get()))
        check(win32::RegDeleteValueW(key.get(), wide(v.name).c_str()));
    check(tx.commit());
    return true;
}

bool deleteKey(const Options& o, const KeyPath& path, std::istream& in, std::ostream& out, bool interactive) {
    if (path.path.empty()) throw ToolError{"A root key cannot be deleted."};
    {
        Key key;
        check(openKey(path, win32::KEY_READ, o.view, key));
    }
    if (!confirm("Permanently delete the registry key " + fullKeyName(path) + "?", o.force, interactive, in,
                 out, "/f"))
        return false;
    // The view decides which key the path names, so the delete goes through a handle on its parent.
    size_t slash = path.path.rfind('\\');
    KeyPath parentPath{path.root, slash == std::string::npos ? std::string() : path.path.substr(0, slash)};
    std::string leaf = slash == std::string::npos ? path.path : path.path.substr(slash + 1);
    Key parent;
    check(openKey(parentPath, win32::KEY_ALL_ACCESS, o.view, parent));
    check(win32::RegDeleteTreeW(parent.get(), wide(leaf).c_str()));
    return true;
}

}  // namespace

int remove(const Options& o, std::istream& in, std::ostream& out, bool interactive) {
    KeyPath path = keyArgument(o, false);
    expectPositional(o, 1);
    bool done;
    if (o.valueName || o.allValues) {
        Key key;
        check(openKey(path, win32::KEY_ALL_ACCESS, o.view, key));
        done = o.valueName ? deleteValue(o, key, in, out, interactive)
                           : deleteAllValues(o, path, key, in, out, interactive);
    } else {
        done = deleteKey(o, path, in, out, interactive);
    }
    out << (done ? "The operation completed successfully.\n" : kCancelled);
    return 0;
}

}  // namespace dorvane::velmora::regtool
